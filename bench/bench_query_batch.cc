// The query batch against a loop of single searches, both on the worker
// pool: queries per second of Engine::query_batch (which takes the batched
// scan: every code record read once for all rows, scored by the multi-query
// kernel) and of one Engine::search per query spread over the pool, with the
// ratio and whether both returned the same hits. Then hybrid search latency
// (median, p99) over documents with text, against its two legs alone.
//
// Shapes: b = 4, fast mode, ip, no rerank, top_k 10. The default run is
// short (500k x 128 with 200 queries, hybrid over 20k documents);
// `bench_query_batch full` (or MIVO_BENCH_FULL=1) runs 1M x 128 with 1000
// queries and hybrid over 100k documents.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "common/cpu_features.h"
#include "common/file.h"
#include "common/parallel.h"
#include "common/rng.h"
#include "storage/engine/batch_row.h"
#include "storage/engine/engine.h"
#include "storage/engine/search_types.h"
#include "storage/engine/write_mode.h"

#include "bench_util.h"

namespace {

using namespace mivo;
using namespace bench_util;

std::unique_ptr<Engine> open_collection(const std::string& dir, size_t d) {
  OpenOptions o;
  o.storage_uri = dir;
  o.local_dir = dir;
  o.d = d;
  o.bits = 4;
  o.fast_mode = true;
  o.wal_flush_threshold = uint64_t{1} << 40;
  return value_or_exit(Engine::open(o), "open");
}

// `count` unit vectors; with `words`, each row gets a document of 12 words
// drawn from a vocabulary of that many.
void fill(Engine& e, size_t count, ChaChaRng& rng, size_t words) {
  for (size_t first = 0; first < count; first += 50000) {
    std::vector<BatchRow> rows;
    for (size_t i = first; i < std::min(count, first + 50000); ++i) {
      BatchRow r;
      r.id = "v" + std::to_string(i);
      r.vector = unit_vector(rng, static_cast<size_t>(e.d));
      if (words > 0) {
        std::string doc;
        for (int w = 0; w < 12; ++w) {
          // Zipf-like: low word numbers are common.
          const double u = rng.next_f64();
          doc += "w" + std::to_string(static_cast<uint64_t>(std::pow(double(words), u)) - 1) + " ";
        }
        r.document = doc;
      }
      rows.push_back(std::move(r));
    }
    check(e.insert_batch(std::move(rows), WriteMode::upsert), "insert");
  }
}

void bench_batch(size_t count, size_t nq) {
  const std::string dir = scratch_dir();
  auto e = open_collection(dir, 128);
  ChaChaRng rng(11);
  const auto t0 = Clock::now();
  fill(*e, count, rng, 0);
  const double fill_s = seconds_since(t0);

  std::vector<std::vector<double>> queries;
  for (size_t i = 0; i < nq; ++i) {
    const auto v = unit_vector(rng, 128);
    queries.emplace_back(v.begin(), v.end());
  }
  std::vector<std::span<const double>> rows(queries.begin(), queries.end());
  QueryBatchParams bp;
  bp.search.top_k = 10;
  bp.search.include_metadata = false;
  bp.search.include_document = false;
  bp.use_ann = false;

  (void)e->query_batch(std::span<const std::span<const double>>(rows).first(8), bp);  // warm-up
  auto t1 = Clock::now();
  auto batch = e->query_batch(rows, bp);
  const double batch_s = seconds_since(t1);

  std::vector<std::vector<SearchHit>> single(nq);
  t1 = Clock::now();
  parallel_for(0, nq, [&](size_t i) { single[i] = *e->search(queries[i], bp.search); });
  const double single_s = seconds_since(t1);

  size_t same = 0;
  for (size_t i = 0; i < nq; ++i) {
    bool eq = (*batch)[i].size() == single[i].size();
    for (size_t k = 0; eq && k < single[i].size(); ++k) {
      eq = (*batch)[i][k].id == single[i][k].id && (*batch)[i][k].score == single[i][k].score;
    }
    same += eq;
  }
  const size_t stride = static_cast<size_t>(e->code_stride());
  std::printf("\nquery batch  vectors=%zu d=128 stride=%zu B  queries=%zu  fill %.1f s  pool=%zu threads\n", count,
              stride, nq, fill_s, pool_size());
  std::printf("%-34s %12s %10s %s\n", "variant", "queries/s", "ratio", "check");
  std::printf("%-34s %12.1f %10s %s\n", "single searches (parallel_for)", nq / single_s, "1.00", "baseline");
  std::printf("%-34s %12.1f %9.2fx %zu/%zu rows equal to single searches\n", "query_batch (batched scan)",
              nq / batch_s, single_s / batch_s, same, nq);
  e.reset();
  (void)remove_tree_if_exists(dir);
}

struct Latency {
  double median_ms, p99_ms;
};

template <class F>
Latency latency(size_t runs, F&& once) {
  std::vector<double> ms;
  for (size_t i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    once(i);
    ms.push_back(seconds_since(t0) * 1e3);
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

void bench_hybrid(size_t count) {
  const std::string dir = scratch_dir();
  auto e = open_collection(dir, 128);
  ChaChaRng rng(13);
  fill(*e, count, rng, 5000);
  std::vector<std::vector<double>> queries;
  std::vector<std::string> texts;
  for (int i = 0; i < 64; ++i) {
    const auto v = unit_vector(rng, 128);
    queries.emplace_back(v.begin(), v.end());
    texts.push_back("w" + std::to_string(rng.next_u64() % 200) + " w" + std::to_string(rng.next_u64() % 2000));
  }
  SearchParams p;
  p.top_k = 10;
  const size_t runs = 200;
  const auto id_of = [&](uint32_t slot) { return e->id_pool.id_of(slot); };
  const Latency hybrid = latency(runs, [&](size_t i) {
    HybridParams h;
    h.text = texts[i % texts.size()];
    (void)e->hybrid_search(queries[i % queries.size()], p, h);
  });
  SearchParams vp = p;
  vp.top_k = 40;  // the vector leg fetches top_k x oversample
  const Latency vec = latency(runs, [&](size_t i) { (void)e->search(queries[i % queries.size()], vp); });
  const Latency text = latency(runs, [&](size_t i) { (void)e->bm25.search(texts[i % texts.size()], 40, std::nullopt, id_of); });
  std::printf("\nhybrid search  documents=%zu d=128 top_k=10 oversample=4  %zu runs each\n", count, runs);
  std::printf("%-24s %10s %10s\n", "variant", "median ms", "p99 ms");
  std::printf("%-24s %10.3f %10.3f\n", "hybrid_search", hybrid.median_ms, hybrid.p99_ms);
  std::printf("%-24s %10.3f %10.3f\n", "vector leg alone (40)", vec.median_ms, vec.p99_ms);
  std::printf("%-24s %10.3f %10.3f\n", "text leg alone (40)", text.median_ms, text.p99_ms);
  e.reset();
  (void)remove_tree_if_exists(dir);
}

}  // namespace

int main(int argc, char** argv) {
  const bool full = full_run(argc, argv);
  std::printf("query batch and hybrid search  %s  b=4 fast ip, no rerank  %s\n", build_label().c_str(),
              full ? "full shapes" : "short shapes (pass 'full' for 1M vectors, 1000 queries, 100k documents)");
  bench_batch(full ? 1'000'000 : 500'000, full ? 1000 : 200);
  bench_hybrid(full ? 100'000 : 20'000);
  return 0;
}
