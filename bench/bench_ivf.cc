// IVF coarse index: build time (k-means in the coded domain, at most 20
// Lloyd iterations) and file size, then, per nprobe, the time of an IVF query
// next to the exhaustive scan of the same collection measured in the same run.
//
// Per nprobe, on one thread: the share of the vectors the probed lists hold,
// the query time through the lists' own codes (the engine's road) and
// through the candidate list and the exhaustive scan (the road without them,
// ivf_through_lists = false), and the figure that says whether a probe costs
// what its share of the scan costs: (IVF time / share) / scan time, which
// should come near 1 plus the centre scoring's part (printed apart, and
// taken out in the last column). Both roads must return the same hits and
// score bits ("same" column). Queries per second on the pool beside it.
//
// Data: seeded unit vectors around 1000 random centres ("random": plain
// random unit vectors, the hardest case), d = 128, 4-bit fast-mode codes, ip,
// no rerank. Recall is given against the exhaustive road (same codes: the
// index's own loss) and against exact float search. Default run: 100,000
// vectors and 256 clusters; "bench_ivf 1m" runs 1,000,000 vectors and 1024
// clusters. The machine's load average is printed before and after.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "index_bench_util.h"
#include "quantizer/prod.h"
#include "quantizer/query.h"
#include "quantizer/scan_layout.h"
#include "storage/ivf/ivf_build.h"
#include "storage/ivf/ivf_index.h"
#include "storage/ivf/ivf_probe_data.h"

using namespace index_bench;

namespace {

void print_load(const char* when) {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  std::printf("load average %s: %s %s %s (%zu CPUs)\n", when, a.c_str(), b.c_str(), c.c_str(), mivo::pool_size());
}

bool same_hits(const std::vector<mivo::SearchHit>& a, const std::vector<mivo::SearchHit>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].id != b[i].id || std::memcmp(&a[i].score, &b[i].score, sizeof(double)) != 0) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const bool big = has_arg(argc, argv, "1m");
  g_random_data = has_arg(argc, argv, "random");
  const size_t n = static_cast<size_t>(arg_value(argc, argv, "n", big ? 1000000 : 100000));
  g_spread = arg_value(argc, argv, "noise", g_spread);
  g_centres = static_cast<size_t>(arg_value(argc, argv, "centres", double(g_centres)));
  const size_t d = 128;
  const size_t nq = 200;
  const uint64_t clusters = static_cast<uint64_t>(arg_value(argc, argv, "clusters", big ? 1024 : 256));
  print_environment("bench_ivf", n, d);
  print_load("at start");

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
  const double scan_us = 1e6 / scan.qps_one_thread;

  const auto copy_t0 = Clock::now();
  const mivo::IvfProbeData* data = e.ivf_probe_data();
  const double copy_s = seconds_since(copy_t0);
  std::printf("memory per vector: record file %.1f B, exhaustive scan layout %.1f B + 4 B norms, IVF lists' copy "
              "%.1f B (made by the first probe in %.1f ms)\n",
              double(e.code_stride()), double(e.scan_layout->memory_bytes()) / double(n),
              double(data->memory_bytes()) / double(n), copy_s * 1e3);

  // The rotated queries, and the centre scoring alone: coordinate-major
  // (the probe's) and row by row (as before it had the copy).
  const mivo::ProdQuantizer& q = *e.quantizer;
  std::vector<std::vector<float>> rotated(nq, std::vector<float>(q.n));
  for (size_t i = 0; i < nq; ++i) {
    std::vector<float> x(queries[i].begin(), queries[i].end());
    q.mse_quantizer.rotate(x, rotated[i]);
  }
  double centres_us = 1e300, rows_us = 1e300;
  for (int rep = 0; rep < 3; ++rep) {
    auto a = Clock::now();
    for (size_t i = 0; i < nq; ++i) (void)mivo::ivf_probe_lists(*e.ivf, rotated[i], 1, data);
    centres_us = std::min(centres_us, seconds_since(a) / nq * 1e6);
    a = Clock::now();
    for (size_t i = 0; i < nq; ++i) (void)mivo::ivf_probe_lists(*e.ivf, rotated[i], 1, nullptr);
    rows_us = std::min(rows_us, seconds_since(a) / nq * 1e6);
  }
  std::printf("choosing the lists (%llu centres): %.1f us a query (row by row: %.1f us); the exhaustive scan: %.1f us "
              "a query on one thread\n\n",
              static_cast<unsigned long long>(e.ivf->n_clusters), centres_us, rows_us, scan_us);

  // "profile=<nprobe>": only queries at that nprobe on one thread for about
  // ten seconds, for a profiler to watch.
  if (const double profiled = arg_value(argc, argv, "profile", 0); profiled > 0) {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
    size_t done = 0;
    const auto start = Clock::now();
    while (seconds_since(start) < 10) {
      mivo::SearchParams p;
      p.top_k = 10;
      if (!e.ivf_search(queries[done++ % nq], static_cast<uint64_t>(profiled), p).ok()) std::exit(1);
    }
    std::printf("profile: %.1f us a query at nprobe=%.0f\n", seconds_since(start) / double(done) * 1e6, profiled);
    return 0;
  }

  std::printf("%-10s %7s %7s %7s %9s %9s %7s %10s %7s %9s %9s %6s\n", "road", "share%", "rec/scn", "rec/ex", "us 1thr",
              "old us", "x old", "(t/sh)/sc", "-centr", "QPS pool", "x scan", "same");
  std::printf("%-10s %7.2f %7.3f %7.3f %9.1f %9s %7s %10.2f %7s %9.0f %9.2f %6s\n", "scan", 100.0, 1.0,
              recall(scan.ids, truth), scan_us, "-", "-", 1.0, "-", scan.qps_pool, 1.0, "-");
  for (uint64_t nprobe : {1, 2, 4, 8, 16, 32, 64, 128}) {
    if (nprobe > e.ivf->n_clusters) break;
    double listed = 0;
    for (size_t i = 0; i < nq; ++i) {
      for (const uint32_t l : mivo::ivf_probe_lists(*e.ivf, rotated[i], nprobe, data)) listed += double(e.ivf->lists[l].size());
    }
    const double share = listed / double(nq) / double(n);
    std::vector<std::vector<mivo::SearchHit>> hits_new(nq), hits_old(nq);
    const auto probe = [&](size_t qi, std::vector<std::vector<mivo::SearchHit>>& keep) {
      mivo::SearchParams p;
      p.top_k = 10;
      auto r = e.ivf_search(queries[qi], nprobe, p);
      if (!r.ok()) die("ivf_search", r.error());
      keep[qi] = *r;
      return std::move(r).value();
    };
    e.ivf_through_lists = true;
    const auto [ids1, qps1] = run_queries(nq, true, [&](size_t qi) { return probe(qi, hits_new); });
    const double qps_pool = run_queries(nq, false, [&](size_t qi) { return probe(qi, hits_new); }).second;
    e.ivf_through_lists = false;
    const double qps_old = run_queries(nq, true, [&](size_t qi) { return probe(qi, hits_old); }).second;
    e.ivf_through_lists = true;
    bool same = true;
    for (size_t i = 0; i < nq; ++i) same = same && same_hits(hits_new[i], hits_old[i]);
    const double us = 1e6 / qps1;
    const std::string name = "nprobe=" + std::to_string(nprobe);
    std::printf("%-10s %7.2f %7.3f %7.3f %9.1f %9.1f %7.2f %10.2f %7.2f %9.0f %9.2f %6s\n", name.c_str(), share * 100,
                recall(ids1, scan.ids), recall(ids1, truth), us, 1e6 / qps_old, qps1 / qps_old, us / share / scan_us,
                (us - centres_us) / share / scan_us, qps_pool, qps_pool / scan.qps_pool, same ? "yes" : "NO");
  }
  // Where an nprobe = 1 query's time goes on one thread: choosing the list,
  // preparing the query's tables, the scan of the list with the hits, and
  // the whole search (which adds normalising and rotating the query).
  {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
    double choose = 1e300, prep = 1e300, lists = 1e300, whole = 1e300;
    for (int rep = 0; rep < 3; ++rep) {
      double t_choose = 0, t_prep = 0, t_lists = 0, t_whole = 0;
      for (size_t i = 0; i < nq; ++i) {
        auto a = Clock::now();
        const std::vector<uint32_t> chosen = mivo::ivf_probe_lists(*e.ivf, rotated[i], 1, data);
        t_choose += seconds_since(a);
        a = Clock::now();
        const mivo::PreparedQuery prepared = mivo::prepare_query(q, queries[i], mivo::QueryTables::scan_layout);
        t_prep += seconds_since(a);
        a = Clock::now();
        if (!e.scan_ivf_lists(queries[i], prepared, 10, *data, chosen, nullptr, {}, true, true, true).ok()) std::exit(1);
        t_lists += seconds_since(a);
        mivo::SearchParams p;
        p.top_k = 10;
        a = Clock::now();
        if (!e.ivf_search(queries[i], 1, p).ok()) std::exit(1);
        t_whole += seconds_since(a);
      }
      choose = std::min(choose, t_choose / nq * 1e6);
      prep = std::min(prep, t_prep / nq * 1e6);
      lists = std::min(lists, t_lists / nq * 1e6);
      whole = std::min(whole, t_whole / nq * 1e6);
    }
    std::printf("\nnprobe=1 on one thread: choosing the list %.1f us, preparing the query %.1f us, scanning the list "
                "with its hits %.1f us (a mean list's share of the scan: %.1f us), whole search %.1f us\n",
                choose, prep, lists, scan_us * double(n) / double(e.ivf->n_clusters) / double(n), whole);
  }
  print_load("at end");
  return 0;
}
