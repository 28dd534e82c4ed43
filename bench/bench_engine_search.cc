// Engine::search on the exhaustive road: queries per second on one thread and
// on the worker pool, through the scan layout against the record file alone,
// without and with reranking, and the code bytes scanned
// per second as a share of a plain sequential read of the same mapped
// live_codes.bin in the same run; then a 1%-selective filter the metadata
// index answers, against the unfiltered scan. Recall@10 against exact search
// is printed beside each figure so a fast wrong variant shows. Reranking
// rescores the pool against int8 raw vectors.
//
// Shapes: b = 4, fast mode, ip, top_k 10. The default run is short
// (200k x 128 and 40k x 768); `bench_engine_search full` (or
// MIVO_BENCH_FULL=1) runs 1M x 128 and 200k x 768.
#include <oneapi/tbb/global_control.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/cpu_features.h"
#include "common/file.h"
#include "common/parallel.h"
#include "common/rng.h"
#include "json/reader.h"
#include "quantizer/exact_distance.h"
#include "storage/engine/batch_row.h"
#include "storage/engine/engine.h"
#include "storage/engine/search_types.h"
#include "storage/engine/write_mode.h"

#include "bench_util.h"

namespace {

using namespace mivo;
using namespace bench_util;

// Runs `once` until `min_seconds` have passed (at least `min_runs` times);
// returns runs per second.
double rate(double min_seconds, int min_runs, const std::function<void()>& once) {
  once();  // warm-up
  int runs = 0;
  const auto t0 = Clock::now();
  do {
    once();
    ++runs;
  } while (runs < min_runs || seconds_since(t0) < min_seconds);
  return runs / seconds_since(t0);
}

uint64_t g_sink = 0;

// A plain sequential read of the bytes, 8 at a time.
uint64_t read_all(const uint8_t* p, size_t bytes) {
  uint64_t a = 0, b = 0;
  for (size_t i = 0; i + 16 <= bytes; i += 16) {
    uint64_t x, y;
    std::memcpy(&x, p + i, 8);
    std::memcpy(&y, p + i + 8, 8);
    a ^= x;
    b += y;
  }
  return a ^ b;
}

void run_shape(size_t d, size_t count) {
  const std::string dir = scratch_dir();
  OpenOptions o;
  o.storage_uri = dir;
  o.local_dir = dir;
  o.d = d;
  o.bits = 4;
  o.fast_mode = true;
  // Raw vectors kept as int8 for the rerank rows; the other rows search
  // with reranking switched off.
  o.rerank = true;
  o.rerank_precision = RerankPrecision::int8;
  o.wal_flush_threshold = uint64_t{1} << 40;
  std::unique_ptr<Engine> e = value_or_exit(Engine::open(o), "open");

  ChaChaRng rng(7);
  std::vector<std::vector<float>> sample;  // the first 2000 vectors, for recall
  const auto t_fill = Clock::now();
  for (size_t first = 0; first < count; first += 50000) {
    std::vector<BatchRow> rows;
    for (size_t i = first; i < std::min(count, first + 50000); ++i) {
      BatchRow r;
      r.id = "v" + std::to_string(i);
      r.vector = unit_vector(rng, d);
      r.properties.emplace("bucket", JsonValue(static_cast<uint64_t>(i % 100)));
      rows.push_back(std::move(r));
    }
    check(e->insert_batch(std::move(rows), WriteMode::upsert), "insert");
  }
  const double fill_s = seconds_since(t_fill);

  const size_t stride = static_cast<size_t>(e->code_stride());
  const size_t bytes = count * stride;
  const uint8_t* codes = e->live_codes.record(0);
  const double read_bps = bytes * rate(0.3, 3, [&] { g_sink += read_all(codes, bytes); });

  std::vector<std::vector<double>> queries;
  for (int i = 0; i < 16; ++i) {
    const auto v = unit_vector(rng, d);
    queries.emplace_back(v.begin(), v.end());
  }
  // Exact top 10 over the whole collection for the recall column.
  std::vector<std::vector<std::string>> truth;
  {
    std::vector<std::vector<float>> all;  // not kept: rebuilt from the seed
    ChaChaRng again(7);
    std::vector<std::vector<std::pair<double, size_t>>> best(queries.size());
    for (size_t i = 0; i < count; ++i) {
      const auto v = unit_vector(again, d);
      const std::vector<double> w(v.begin(), v.end());
      for (size_t qi = 0; qi < queries.size(); ++qi) {
        auto& b = best[qi];
        b.push_back({exact_distance(Metric::ip, queries[qi], w), i});
        if (b.size() > 64) {
          std::nth_element(b.begin(), b.begin() + 10, b.end(), [](auto& x, auto& y) { return x.first > y.first; });
          b.resize(10);
        }
      }
    }
    for (auto& b : best) {
      std::sort(b.begin(), b.end(), [](auto& x, auto& y) { return x.first > y.first; });
      std::vector<std::string> ids;
      for (size_t k = 0; k < 10 && k < b.size(); ++k) ids.push_back("v" + std::to_string(b[k].second));
      truth.push_back(ids);
    }
  }

  auto measure = [&](const char* name, bool rerank, const MetadataFilter* filter, int threads, double base_qps) {
    e->rerank = rerank;
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, static_cast<size_t>(threads));
    SearchParams p;
    p.top_k = 10;
    p.filter = filter;
    p.include_metadata = false;
    p.include_document = false;
    size_t qi = 0;
    size_t found = 0, total = 0;
    for (size_t i = 0; i < queries.size(); ++i) {
      auto hits = e->search(queries[i], p);
      if (filter != nullptr) continue;
      for (const SearchHit& h : *hits) found += std::count(truth[i].begin(), truth[i].end(), h.id);
      total += 10;
    }
    const double qps = rate(1.0, 3, [&] {
      auto hits = e->search(queries[qi++ % queries.size()], p);
      g_sink += hits->size();
    });
    const double scanned = filter != nullptr ? 0.01 : 1.0;
    const double bps = qps * bytes * scanned;
    char recall[32] = "-";
    if (total > 0) std::snprintf(recall, sizeof recall, "%.3f", double(found) / double(total));
    char ratio[32] = "";
    if (base_qps > 0) std::snprintf(ratio, sizeof ratio, "%.2fx", qps / base_qps);
    std::printf("%-5zu %-8zu %-26s %3d %10.1f %8.2f %11.1f%%  %-8s %s\n", d, count, name, threads, qps, bps / 1e9,
                100.0 * bps / read_bps, recall, ratio);
    e->rerank = false;
    return qps;
  };

  std::printf("\nd=%zu  vectors=%zu  stride=%zu B  live_codes=%.1f MiB  fill %.1f s  seq-read %.2f GB/s (one thread)\n",
              d, count, stride, bytes / 1048576.0, fill_s, read_bps / 1e9);
  std::printf("%-5s %-8s %-26s %3s %10s %8s %12s  %-8s %s\n", "d", "n", "variant", "thr", "queries/s", "GB/s",
              "of seq-read", "recall", "ratio");
  const int pool = static_cast<int>(pool_size());
  // The scan reading code records only, as before the engine kept its scan
  // layout, is the baseline of the layout rows. The two roads alternate for
  // two rounds (the machine's load drifts from row to row); each layout row's
  // ratio is against the record-file row just before it.
  double one = 0.0, all = 0.0;
  for (int round = 0; round < 2; ++round) {
    for (const int threads : {1, pool}) {
      e->scan_through_layout = false;
      const double record = measure("exhaustive, record file", false, nullptr, threads, 0);
      e->scan_through_layout = true;
      const double layout = measure("exhaustive", false, nullptr, threads, record);
      (threads == 1 ? one : all) = std::max(threads == 1 ? one : all, layout);
    }
  }
  measure("exhaustive + rerank", true, nullptr, 1, 0);
  measure("exhaustive + rerank", true, nullptr, pool, one);
  const MetadataFilter bucket = *json::parse(R"({"bucket": 7})");
  measure("1% indexed filter", false, &bucket, 1, one);
  measure("1% indexed filter", false, &bucket, pool, all);
  std::printf("(ratio: exhaustive rows vs the record-file row before them; other pool rows vs one thread;\n"
              " filter rows vs the best unfiltered scan with as many threads, their GB/s counting the 1%% of\n"
              " records they score; GB/s counts record-file bytes on every road)\n");

  e.reset();
  (void)remove_tree_if_exists(dir);
}

}  // namespace

int main(int argc, char** argv) {
  const bool full = full_run(argc, argv);
  std::printf("Engine::search exhaustive  %s  pool=%zu threads  b=4 fast ip top_k=10  %s\n", build_label().c_str(),
              pool_size(), full ? "full shapes" : "short shapes (pass 'full' for 1M x 128 and 200k x 768)");
  run_shape(128, full ? 1'000'000 : 200'000);
  run_shape(768, full ? 200'000 : 40'000);
  std::printf("sink %llu\n", static_cast<unsigned long long>(g_sink % 10));
  return 0;
}
