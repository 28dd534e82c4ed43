// What an l2 search costs beside an ip search of the same data: two
// collections of one shape (same vectors, same seed), one per metric, and
// the time per query of each on one thread, with their ratio. The l2 road
// that decodes every candidate (Engine::l2_through_estimate false) runs in
// the same process as the baseline the estimate road replaced, and the
// share of top-10 positions (ids and scores) on which the two l2 roads
// agree is printed beside it.
//
// Rows: the exhaustive scan in normal and fast mode, without and with an
// int8 rerank; then the graph road (build time and search time) in fast
// mode, and the time the first l2 search after an open spends on the codes'
// squared lengths. Data: clustered, unnormalised vectors (norms vary), b = 4,
// top_k 10.
// The default run is 100k x 128 for the scans and 50k x 128 for the graph;
// `bench_l2_search full` (or MIVO_BENCH_FULL=1) uses 1M and 200k.
#include <oneapi/tbb/global_control.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/file.h"
#include "common/rng.h"
#include "storage/engine/batch_row.h"
#include "storage/engine/engine.h"
#include "storage/engine/search_types.h"
#include "storage/engine/write_mode.h"

#include "bench_util.h"

namespace {

using namespace mivo;
using namespace bench_util;

constexpr size_t kDim = 128;
constexpr size_t kClusters = 200;

// Clustered rows: a centre per cluster, each row its centre plus noise a
// third of the centre's length, scaled by a length in [0.5, 1.5).
std::vector<std::vector<float>> clustered(size_t count, uint64_t seed) {
  ChaChaRng rng(seed);
  std::vector<std::vector<float>> centres;
  for (size_t c = 0; c < kClusters; ++c) centres.push_back(unit_vector(rng, kDim));
  std::vector<std::vector<float>> rows(count);
  for (size_t i = 0; i < count; ++i) {
    const std::vector<float>& centre = centres[rng.next_u64() % kClusters];
    const double len = 0.5 + static_cast<double>(rng.next_u64() % 1000) / 1000.0;
    std::vector<float>& r = rows[i];
    r.resize(kDim);
    for (size_t j = 0; j < kDim; ++j) {
      r[j] = static_cast<float>(len * (centre[j] + standard_normal(rng) * 0.33 / std::sqrt(double(kDim))));
    }
  }
  return rows;
}

struct Collection {
  std::string dir;
  std::unique_ptr<Engine> engine;
  ~Collection() {
    engine.reset();
    if (!dir.empty()) (void)remove_tree_if_exists(dir);
  }
};

std::unique_ptr<Collection> make(Metric metric, bool fast_mode, const std::vector<std::vector<float>>& rows) {
  auto c = std::make_unique<Collection>();
  c->dir = scratch_dir();
  OpenOptions o;
  o.storage_uri = c->dir;
  o.local_dir = c->dir;
  o.d = kDim;
  o.bits = 4;
  o.metric = metric;
  o.fast_mode = fast_mode;
  o.rerank = true;
  o.rerank_precision = RerankPrecision::int8;
  o.wal_flush_threshold = uint64_t{1} << 40;
  c->engine = value_or_exit(Engine::open(o), "open");
  for (size_t first = 0; first < rows.size(); first += 50000) {
    std::vector<BatchRow> batch;
    for (size_t i = first; i < std::min(rows.size(), first + 50000); ++i) {
      BatchRow r;
      r.id = "v" + std::to_string(i);
      r.vector = rows[i];
      batch.push_back(std::move(r));
    }
    check(c->engine->insert_batch(std::move(batch), WriteMode::upsert), "insert");
  }
  return c;
}

SearchParams params(bool use_ann) {
  SearchParams p;
  p.top_k = 10;
  p.use_ann = use_ann;
  p.include_metadata = false;
  p.include_document = false;
  return p;
}

// Milliseconds per query over the queries, each run `reps` times (at least
// `min_seconds` in all); a first pass warms the caches.
double ms_per_query(Engine& e, const std::vector<std::vector<double>>& queries, bool use_ann, double min_seconds) {
  const SearchParams p = params(use_ann);
  for (const auto& q : queries) (void)e.search(q, p);
  size_t runs = 0;
  const auto t0 = Clock::now();
  do {
    for (const auto& q : queries) {
      auto hits = e.search(q, p);
      runs += hits->empty() ? 0 : 1;
    }
  } while (seconds_since(t0) < min_seconds);
  return 1000.0 * seconds_since(t0) / static_cast<double>(runs);
}

// Share of top-10 positions where both lists hold the same id and score.
double agreement(Engine& e, const std::vector<std::vector<double>>& queries, bool use_ann) {
  const SearchParams p = params(use_ann);
  size_t same = 0, total = 0;
  for (const auto& q : queries) {
    e.l2_through_estimate = false;
    const std::vector<SearchHit> old_hits = *e.search(q, p);
    e.l2_through_estimate = true;
    const std::vector<SearchHit> new_hits = *e.search(q, p);
    for (size_t i = 0; i < old_hits.size(); ++i) {
      ++total;
      if (i < new_hits.size() && new_hits[i].id == old_hits[i].id && new_hits[i].score == old_hits[i].score) ++same;
    }
  }
  return total == 0 ? 1.0 : double(same) / double(total);
}

void row(const char* name, double ip_ms, double l2_ms, double old_ms, double agree) {
  std::printf("%-30s %9.3f %9.3f %6.2fx %10.3f %7.1fx %8.3f\n", name, ip_ms, l2_ms, l2_ms / ip_ms, old_ms,
              old_ms / ip_ms, agree);
}

}  // namespace

int main(int argc, char** argv) {
  const bool full = full_run(argc, argv);
  const size_t count = full ? 1'000'000 : 100'000;
  const size_t graph_count = full ? 200'000 : 50'000;
  tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
  double load[3] = {0, 0, 0};
  (void)getloadavg(load, 3);
  std::printf("l2 against ip, same data  %s  one thread  d=%zu b=4 top_k=10 clustered  load %.2f %.2f %.2f\n",
              build_label().c_str(), kDim, load[0], load[1], load[2]);
  std::printf("(ms per query; 'l2 old' decodes every candidate, as l2 searches did before the estimate;\n"
              " 'agree' is the share of top-10 positions, ids and scores, where the two l2 roads match)\n");
  std::printf("%-30s %9s %9s %7s %10s %8s %8s\n", "road", "ip ms", "l2 ms", "l2/ip", "l2 old ms", "old/ip",
              "agree");

  // The queries are 16 more rows of the same clusters, not stored.
  std::vector<std::vector<float>> rows = clustered(count + 16, 11);
  std::vector<std::vector<double>> queries;
  for (size_t i = count; i < rows.size(); ++i) queries.emplace_back(rows[i].begin(), rows[i].end());
  rows.resize(count);
  // The decoding road takes about half a second a query at 100k: a few
  // queries give its figure.
  const std::vector<std::vector<double>> few(queries.begin(), queries.begin() + 3);

  for (const bool fast_mode : {false, true}) {
    std::unique_ptr<Collection> ip = make(Metric::ip, fast_mode, rows);
    std::unique_ptr<Collection> l2 = make(Metric::l2, fast_mode, rows);
    {
      // What the first l2 search after an open adds: every code's squared
      // length (on one thread here).
      l2->engine->l2_lengths.reset();
      const auto t0 = Clock::now();
      (void)l2->engine->l2_code_lengths();
      std::printf("%-30s %9s %9.1f ms once per open (one thread)\n", fast_mode ? "l2 code lengths fast" : "l2 code lengths normal",
                  "", 1000.0 * seconds_since(t0));
    }
    for (const bool rerank : {false, true}) {
      ip->engine->rerank = rerank;
      l2->engine->rerank = rerank;
      const double ip_ms = ms_per_query(*ip->engine, queries, false, 1.0);
      l2->engine->l2_through_estimate = true;
      const double l2_ms = ms_per_query(*l2->engine, queries, false, 1.0);
      l2->engine->l2_through_estimate = false;
      const double old_ms = ms_per_query(*l2->engine, few, false, 0.0);
      const double agree = agreement(*l2->engine, queries, false);
      char name[64];
      std::snprintf(name, sizeof name, "scan %zuk %s%s", count / 1000, fast_mode ? "fast" : "normal",
                    rerank ? " +rerank" : "");
      row(name, ip_ms, l2_ms, old_ms, agree);
    }
  }

  // The graph road, fast mode, reranking as the collection keeps it (on).
  const std::vector<std::vector<float>> graph_rows(rows.begin(), rows.begin() + graph_count);
  std::unique_ptr<Collection> ip = make(Metric::ip, true, graph_rows);
  std::unique_ptr<Collection> l2 = make(Metric::l2, true, graph_rows);
  double build_s[2];
  for (int i = 0; i < 2; ++i) {
    Engine& e = *(i == 0 ? ip : l2)->engine;
    const auto t0 = Clock::now();
    check(e.create_index(32, 200, 128, 5, 1.2), "create_index");
    build_s[i] = seconds_since(t0);
  }
  std::printf("graph build %zuk fast: ip %.1f s, l2 %.1f s (%.2fx)\n", graph_count / 1000, build_s[0], build_s[1],
              build_s[1] / build_s[0]);
  for (const bool rerank : {false, true}) {
    ip->engine->rerank = rerank;
    l2->engine->rerank = rerank;
    const double ip_ms = ms_per_query(*ip->engine, queries, true, 1.0);
    l2->engine->l2_through_estimate = true;
    const double l2_ms = ms_per_query(*l2->engine, queries, true, 1.0);
    l2->engine->l2_through_estimate = false;
    const double old_ms = ms_per_query(*l2->engine, queries, true, 1.0);
    const double agree = agreement(*l2->engine, queries, true);
    char name[64];
    std::snprintf(name, sizeof name, "graph %zuk fast%s", graph_count / 1000, rerank ? " +rerank" : "");
    row(name, ip_ms, l2_ms, old_ms, agree);
  }
  (void)getloadavg(load, 3);
  std::printf("load after: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  return 0;
}
