// IVF coarse index: build time (k-means in the coded domain, at most 20
// Lloyd iterations) and file size, then recall@10 and queries per second of
// the IVF probe over nprobe, on one thread and on the pool, next to the
// exhaustive scan of the same collection measured in the same run (its QPS is
// the baseline of the "x scan" columns).
//
// Data: seeded unit vectors around 1000 random centres ("random": plain
// random unit vectors, the hardest case), d = 128, 4-bit fast-mode codes, ip, no
// rerank. Recall is given against the exhaustive road (same codes: the
// index's own loss) and against exact float search. Default run: 100,000
// vectors and 256 clusters; "bench_ivf 1m" runs 1,000,000 vectors and 1024
// clusters.
#include <cstdlib>
#include <string>

#include "index_bench_util.h"
#include "quantizer/prod.h"
#include "quantizer/query.h"
#include "storage/ivf/ivf_build.h"
#include "storage/ivf/ivf_index.h"

using namespace index_bench;

int main(int argc, char** argv) {
  const bool big = has_arg(argc, argv, "1m");
  g_random_data = has_arg(argc, argv, "random");
  const size_t n = static_cast<size_t>(arg_value(argc, argv, "n", big ? 1000000 : 100000));
  g_spread = arg_value(argc, argv, "noise", g_spread);
  g_centres = static_cast<size_t>(arg_value(argc, argv, "centres", double(g_centres)));
  const size_t d = 128;
  const size_t nq = 200;
  const uint64_t clusters = big ? 1024 : 256;
  print_environment("bench_ivf", n, d);

  auto c = make_collection(n, d);
  mivo::Engine& e = *c->engine;
  std::printf("insert %zu vectors: %.2f s\n", n, c->insert_s);

  const auto t0 = Clock::now();
  if (mivo::Status s = e.create_coarse_index(clusters); !s.ok()) die("create_coarse_index", s.error());
  const double build_s = seconds_since(t0);
  size_t largest = 0;
  for (const auto& list : e.ivf->lists) largest = std::max(largest, list.size());
  std::printf("create_coarse_index(%llu): %.2f s on %zu threads; ivf.bin %.1f bytes per vector; largest list %zu "
              "(mean %.0f)\n",
              static_cast<unsigned long long>(clusters), build_s, mivo::pool_size(),
              double(size_of(*c, "ivf.bin")) / double(n), largest, double(n) / double(e.ivf->n_clusters));

  const auto queries = make_queries(nq, d);
  const auto truth = exact_top10(*c, queries);
  const ScanBaseline scan = measure_scan(e, queries);
  const auto& scan_ids = scan.ids;
  const double scan_qps1 = scan.qps_one_thread;
  const double scan_qps_pool = scan.qps_pool;

  std::printf("\n%-12s %12s %12s %12s %10s %12s %10s\n", "road", "recall/scan", "recall/exact", "QPS 1 thr", "x scan",
              "QPS pool", "x scan");
  std::printf("%-12s %12.3f %12.3f %12.0f %10.2f %12.0f %10.2f\n", "scan", 1.0, recall(scan_ids, truth), scan_qps1, 1.0,
              scan_qps_pool, 1.0);
  for (uint64_t nprobe : {1, 2, 4, 8, 16, 32, 64}) {
    const auto probe = [&](size_t q) {
      mivo::SearchParams p;
      p.top_k = 10;
      auto r = e.ivf_search(queries[q], nprobe, p);
      if (!r.ok()) die("ivf_search", r.error());
      return std::move(r).value();
    };
    const auto [ids1, qps1] = run_queries(nq, true, probe);
    const auto [idsp, qpsp] = run_queries(nq, false, probe);
    (void)idsp;
    const std::string name = "nprobe=" + std::to_string(nprobe);
    std::printf("%-12s %12.3f %12.3f %12.0f %10.2f %12.0f %10.2f\n", name.c_str(), recall(ids1, scan_ids),
                recall(ids1, truth), qps1, qps1 / scan_qps1, qpsp, qpsp / scan_qps_pool);
  }
  // Where an nprobe = 1 query's time goes: choosing the lists (centroid
  // scores and the merged slot list), and the whole search.
  {
    const mivo::ProdQuantizer& q = *e.quantizer;
    double probe_s = 0, search_s = 0, prep_s = 0;
    size_t scanned = 0;
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
    for (size_t i = 0; i < nq; ++i) {
      std::vector<float> x(queries[i].begin(), queries[i].end()), rotated(q.n);
      q.mse_quantizer.rotate(x, rotated);
      const auto a = Clock::now();
      scanned += mivo::ivf_probe_candidates(*e.ivf, rotated, 1).size();
      probe_s += seconds_since(a);
      mivo::SearchParams p;
      p.top_k = 10;
      const auto c0 = Clock::now();
      (void)mivo::prepare_query(q, queries[i], mivo::QueryTables::record_batch);
      prep_s += seconds_since(c0);
      const auto b = Clock::now();
      if (!e.ivf_search(queries[i], 1, p).ok()) std::exit(1);
      search_s += seconds_since(b);
    }
    std::printf("\nper query at nprobe=1 on one thread: %.0f slots, choosing the lists %.1f us, preparing the query "
                "%.1f us, whole search %.1f us (%.1f ns per slot scanned)\n",
                double(scanned) / nq, probe_s / nq * 1e6, prep_s / nq * 1e6, search_s / nq * 1e6,
                search_s / double(scanned) * 1e9);
  }
  return 0;
}
