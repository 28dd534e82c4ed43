// Graph index: build time and bytes per vector, then recall@10 and queries
// per second of the graph road over ann_search_list_size, on one thread and
// on the pool, next to the exhaustive scan of the same collection measured
// in the same run (its QPS is the baseline of the "x scan" column).
//
// Data: seeded unit vectors around 1000 random centres ("centres=256
// noise=0.25" for tight clusters, "random": plain random unit vectors, the
// hardest case), d = 128, 4-bit fast-mode codes, ip, no rerank ("rerank":
// raw vectors kept as f32 and every road reranks). Recall is given against
// the exhaustive road (same codes and rerank, so it is the graph's own loss)
// and against exact float search. The build prints its wall time and its CPU
// time over all threads (steadier on a shared machine), then a same-run
// yardstick: 4,000 f32 dot products per node against random other nodes on
// the same pool, and the build's cost as a ratio of it; "ef_construction=<w>"
// builds with another width. Default run: 100,000 vectors; "bench_graph 1m"
// runs 1,000,000.
// "ref" also builds the graph directly (no engine) twice from the same codes,
// with the batched code-to-code kernel and with the one-code-at-a-time kernel
// the build used before it, and prints the ratio; "build-only" stops after
// the build figures.
#include <immintrin.h>

#include <cstdlib>
#include <numeric>
#include <string>

#include "index_bench_util.h"
#include "quantizer/prod.h"
#include "quantizer/query.h"
#include "common/cpu_features.h"
#include "common/parallel.h"
#include "common/platform.h"
#include "common/rng.h"
#include "storage/graph/graph_build.h"
#include "storage/graph/graph_codes.h"
#include "storage/graph/graph_index.h"
#include "storage/graph/graph_search.h"

namespace {

using namespace index_bench;

// f32 dot products for the build's yardstick, as float graphs compute them:
// eight lanes by fused multiply-add where the CPU has it.
MIVO_TARGET_AVX2 float dot_avx2(const float* a, const float* b, size_t d) {
  __m256 acc = _mm256_setzero_ps();
  const size_t full = d / 8 * 8;
  for (size_t j = 0; j < full; j += 8) acc = _mm256_fmadd_ps(_mm256_loadu_ps(a + j), _mm256_loadu_ps(b + j), acc);
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, acc);
  float s = 0.0f;
  for (int t = 0; t < 8; ++t) s += lanes[t];
  for (size_t j = full; j < d; ++j) s += a[j] * b[j];
  return s;
}

float dot_portable(const float* a, const float* b, size_t d) {
  float s = 0.0f;
  for (size_t j = 0; j < d; ++j) s += a[j] * b[j];
  return s;
}

// Counts the nodes a walk scores.
class CountingScorer : public mivo::GraphNodeScorer {
 public:
  explicit CountingScorer(mivo::GraphNodeScorer& inner) : inner_(inner) {}
  double score(uint32_t node) override {
    ++count;
    return inner_.score(node);
  }
  void prefetch(uint32_t node) override { inner_.prefetch(node); }
  void score_many(std::span<const uint32_t> nodes, double* out) override {
    count += nodes.size();
    inner_.score_many(nodes, out);
  }
  uint64_t count = 0;

 private:
  mivo::GraphNodeScorer& inner_;
};

}  // namespace

int main(int argc, char** argv) {
  const bool big = has_arg(argc, argv, "1m");
  g_random_data = has_arg(argc, argv, "random");
  const size_t n = static_cast<size_t>(arg_value(argc, argv, "n", big ? 1000000 : 100000));
  g_spread = arg_value(argc, argv, "noise", g_spread);
  g_centres = static_cast<size_t>(arg_value(argc, argv, "centres", double(g_centres)));
  const size_t d = 128;
  const size_t nq = 200;
  print_environment("bench_graph", n, d);

  const bool rerank = has_arg(argc, argv, "rerank");
  if (rerank) std::printf("raw vectors kept as f32, every road reranks\n");
  auto c = make_collection(n, d, rerank);
  mivo::Engine& e = *c->engine;
  std::printf("insert %zu vectors: %.2f s\n", n, c->insert_s);

  const uint64_t ef_construction = static_cast<uint64_t>(arg_value(argc, argv, "ef_construction", 400));
  const auto t0 = Clock::now();
  const double cpu0 = process_cpu_seconds();
  if (mivo::Status s = e.create_index(32, ef_construction, 128, 5, 1.2); !s.ok()) die("create_index", s.error());
  const double build_s = seconds_since(t0);
  const double build_cpu = process_cpu_seconds() - cpu0;
  std::printf("create_index (max_degree 32, ef_construction %llu, alpha 1.2): %.2f s on %zu threads, %.0f nodes/s, "
              "%.1f CPU s (%.0f us per node)\n",
              static_cast<unsigned long long>(ef_construction), build_s, mivo::pool_size(), double(n) / build_s,
              build_cpu, build_cpu / double(n) * 1e6);

  {
    // Same-run yardstick of the machine's speed at the build's kind of work:
    // kYardstickDots plain f32 dot products (d 128) per node, each against
    // another node's raw vector picked at random, on the same pool, over at
    // most kYardstickNodes nodes; compared per node. The ratio follows the
    // build's cost, not the load of the moment.
    constexpr size_t kYardstickDots = 4000;
    constexpr size_t kYardstickNodes = 100000;
    const size_t m = std::min(n, kYardstickNodes);
    const auto t1 = Clock::now();
    const double cpu1 = process_cpu_seconds();
    std::vector<float> sums(m);
    const bool avx2 = mivo::use_avx2();
    mivo::parallel_for_ranges(0, m, 64, [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) {
        const float* a = c->data.data() + i * d;
        uint64_t x = i * 0x9E3779B97F4A7C15ull + 1;
        float total = 0.0f;
        for (size_t k = 0; k < kYardstickDots; ++k) {
          x ^= x << 13, x ^= x >> 7, x ^= x << 17;
          const float* b = c->data.data() + (x % n) * d;
          total += avx2 ? dot_avx2(a, b, d) : dot_portable(a, b, d);
        }
        sums[i] = total;
      }
    });
    const double base_s = seconds_since(t1) / double(m) * double(n);
    const double base_cpu = (process_cpu_seconds() - cpu1) / double(m) * double(n);
    std::printf("yardstick (%zu f32 dot products per node, random pairs, same pool; %zu nodes, scaled to %zu): "
                "%.2f s, %.1f CPU s; build / yardstick: %.2fx wall, %.2fx CPU  (checksum %.0f)\n",
                kYardstickDots, m, n, base_s, base_cpu, build_s / base_s, build_cpu / base_cpu,
                static_cast<double>(std::accumulate(sums.begin(), sums.end(), 0.0f)));
  }

  // The record files grow 16384 records at a time until close cuts them, so
  // their share is counted from the records in use.
  const uint64_t slots = e.id_pool.slot_count();
  const uint64_t codes = e.code_stride() * slots, graph = size_of(*c, "graph.bin"),
                 vectors = e.live_vraw ? e.vector_stride() * slots : 0, ids = size_of(*c, "live_ids.bin"),
                 graph_ids = size_of(*c, "graph_ids.json");
  const double per = 1.0 / double(n);
  std::printf("bytes per vector: codes %.1f  graph %.1f  raw vectors %.1f  ids %.1f  graph_ids.json %.1f  "
              "total %.1f  (raw floats %zu, ratio %.3f)\n",
              codes * per, graph * per, vectors * per, ids * per, graph_ids * per,
              (codes + graph + vectors + ids + graph_ids) * per, 4 * d,
              (codes + graph + vectors + ids + graph_ids) * per / double(4 * d));

  if (has_arg(argc, argv, "ref")) {
    // Same codes, same parameters, same seeded draws: the two builds give the
    // same graph, so the ratio is the kernel's alone.
    mivo::GraphBuildContext ctx = mivo::make_graph_build_context(
        *e.quantizer, mivo::Metric::ip, mivo::RerankPrecision::disabled, e.raw_vectors().codes, std::nullopt,
        std::vector<uint32_t>(e.graph_ids.slots.begin(), e.graph_ids.slots.end()));
    mivo::ChaChaRng rng(7);
    uint32_t top = 0, entry = 0;
    const std::vector<uint32_t> levels = mivo::draw_graph_levels(n, 0, mivo::graph_upper_degree(32), rng, top, entry);
    mivo::GraphBuildParams params{32, 400, 5};
    params.draw_seed = 1;
    const auto build = [&] {
      const auto t = Clock::now();
      const std::string bytes = mivo::serialize_graph(mivo::build_graph(
          levels, entry, top, params,
          [&](uint32_t v, std::span<const uint32_t> c) { return mivo::score_build_candidates(ctx, v, c); }));
      return std::make_pair(seconds_since(t), bytes);
    };
    const auto [fast_s, fast_bytes] = build();
    ctx.nibbles.clear();  // back to the one-code kernel
    const auto [ref_s, ref_bytes] = build();
    std::printf("direct build: batched kernel %.2f s, one-code kernel %.2f s, ratio %.2fx, same graph.bin: %s\n",
                fast_s, ref_s, ref_s / fast_s, fast_bytes == ref_bytes ? "yes" : "NO");
  }
  if (has_arg(argc, argv, "build-only")) return 0;

  const auto queries = make_queries(nq, d);
  const auto truth = exact_top10(*c, queries);
  const ScanBaseline scan = measure_scan(e, queries);
  const auto& scan_ids = scan.ids;
  const double scan_qps1 = scan.qps_one_thread;
  const double scan_qps_pool = scan.qps_pool;

  std::printf("\n%-10s %12s %12s %12s %10s %12s %10s\n", "road", "recall/scan", "recall/exact", "QPS 1 thr",
              "x scan", "QPS pool", "x scan");
  std::printf("%-10s %12.3f %12.3f %12.0f %10.2f %12.0f %10.2f\n", "scan", 1.0, recall(scan_ids, truth), scan_qps1, 1.0,
              scan_qps_pool, 1.0);
  for (uint64_t list : {16, 32, 64, 128, 256, 512}) {
    const auto graph_search = [&](size_t q) {
      mivo::SearchParams p;
      p.top_k = 10;
      p.use_ann = true;
      p.ann_search_list_size = list;
      auto r = e.search(queries[q], p);
      if (!r.ok()) die("search", r.error());
      return std::move(r).value();
    };
    const auto [g1, qps1] = run_queries(nq, true, graph_search);
    const auto [gp, qpsp] = run_queries(nq, false, graph_search);
    (void)gp;
    const std::string name = "L=" + std::to_string(list);
    std::printf("%-10s %12.3f %12.3f %12.0f %10.2f %12.0f %10.2f\n", name.c_str(), recall(g1, scan_ids),
                recall(g1, truth), qps1, qps1 / scan_qps1, qpsp, qpsp / scan_qps_pool);
  }

  // Where a walk's time goes: preparing the query, and scoring nodes. The
  // walk is timed in wall and in this thread's CPU time (steadier on a
  // shared machine), once with the lists scored by the block kernel and once
  // code by code (a query without the scan tables), the baseline.
  const mivo::ProdQuantizer& q = *e.quantizer;
  double prep_s = 0, walk_s = 0, walk_cpu = 0, one_cpu = 0;
  uint64_t scored = 0;
  const size_t repeat = static_cast<size_t>(arg_value(argc, argv, "walk-repeat", 1));
  for (size_t i = 0; i < nq * repeat; ++i) {
    const auto a = Clock::now();
    const mivo::PreparedQuery prepared = mivo::prepare_query(q, queries[i % nq]);
    prep_s += seconds_since(a);
    mivo::CodeGraphScorer inner(q, prepared, mivo::Metric::ip, queries[i % nq], 1.0, e.raw_vectors().codes, e.graph_ids.slots);
    CountingScorer counting(inner);
    const auto b = Clock::now();
    const double c0 = thread_cpu_seconds();
    (void)mivo::search_graph(*e.graph, counting, 128, {});
    walk_cpu += thread_cpu_seconds() - c0;
    walk_s += seconds_since(b);
    scored += counting.count;
  }
  // The baseline in a loop of its own, so neither walk finds the other's
  // records in the caches.
  for (size_t i = 0; i < nq * repeat; ++i) {
    const mivo::PreparedQuery one_code = mivo::prepare_query(q, queries[i % nq], mivo::QueryTables::one_code);
    mivo::CodeGraphScorer by_code(q, one_code, mivo::Metric::ip, queries[i % nq], 1.0, e.raw_vectors().codes,
                                  e.graph_ids.slots);
    const double c1 = thread_cpu_seconds();
    (void)mivo::search_graph(*e.graph, by_code, 128, {});
    one_cpu += thread_cpu_seconds() - c1;
  }
  const double queries_run = double(nq * repeat);
  std::printf("\nper query at L=128: prepare_query %.1f us, walk %.1f us, %.0f nodes scored, %.1f ns per node "
              "(CPU %.1f ns; code by code %.1f ns, ratio %.2fx)\n",
              prep_s / queries_run * 1e6, walk_s / queries_run * 1e6, double(scored) / queries_run,
              walk_s / double(scored) * 1e9, walk_cpu / double(scored) * 1e9, one_cpu / double(scored) * 1e9,
              one_cpu / walk_cpu);
  return 0;
}
