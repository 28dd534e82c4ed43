// Helpers shared by bench_graph and bench_ivf: a collection of seeded random
// unit vectors in a scratch directory, exact ground truth over the float
// vectors, recall, timing on one thread or on the pool, file sizes.
#pragma once

#include <stdlib.h>
#include <tbb/global_control.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "common/cpu_features.h"
#include "common/file.h"
#include "common/parallel.h"
#include "common/rng.h"
#include "storage/engine/batch_row.h"
#include "storage/engine/engine.h"
#include "storage/engine/search_types.h"
#include "storage/engine/write_mode.h"

namespace index_bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// CPU seconds of the whole process so far (all threads): on a shared
// machine a build's CPU time varies less than its wall time.
inline double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// CPU seconds of the calling thread so far.
inline double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

[[noreturn]] inline void die(const std::string& what, const mivo::Error& e) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), e.text().c_str());
  std::exit(1);
}

inline std::string data_name();

inline void print_environment(const char* name, size_t n, size_t d) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // lines appear as they are measured
  std::printf("%s  n=%zu d=%zu b=4 fast_mode ip  data: %s\ncpu=%s  threads=%zu  build=%s\n", name, n, d, data_name().c_str(),
              mivo::use_avx2() ? "avx2+fma+f16c" : "portable-only", mivo::pool_size(),
#ifdef NDEBUG
              "release"
#else
              "debug (figures not representative)"
#endif
  );
}

// The data: unit vectors drawn around kCentres seeded random centres (each a
// centre plus Gaussian noise of norm about kSpread, normalised), so that
// neighbourhoods exist as in real embeddings; with `random` set, plain random
// unit vectors instead, the hardest case for any index (every vector is
// nearly orthogonal to every other).
inline bool g_random_data = false;
inline size_t g_centres = 1000;
inline double g_spread = 0.75;

inline std::vector<float> unit_vector(uint64_t seed, size_t i, size_t d) {
  mivo::ChaChaRng rng(seed * 1000003 + i);
  std::vector<double> v(d);
  for (double& x : v) x = mivo::standard_normal(rng);
  if (!g_random_data) {
    const uint64_t k = rng.next_below(g_centres);
    mivo::ChaChaRng crng(77000000 + k);
    std::vector<double> centre(d);
    double cs = 0;
    for (double& x : centre) {
      x = mivo::standard_normal(crng);
      cs += x * x;
    }
    for (size_t j = 0; j < d; ++j) v[j] = centre[j] / std::sqrt(cs) + g_spread * v[j] / std::sqrt(double(d));
  }
  double s = 0;
  for (double x : v) s += x * x;
  std::vector<float> out(d);
  for (size_t j = 0; j < d; ++j) out[j] = static_cast<float>(v[j] / std::sqrt(s));
  return out;
}

inline std::string data_name() {
  return g_random_data ? std::string("random unit vectors")
                       : "unit vectors around " + std::to_string(g_centres) + " random centres (noise " +
                             std::to_string(g_spread).substr(0, 4) + ")";
}

// Arguments: "1m" for 1,000,000 vectors, "random" for random data,
// "n=<count>" for another count, "noise=<x>" for another spread,
// "centres=<count>" for another number of centres.
inline bool has_arg(int argc, char** argv, const char* a) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], a) == 0) return true;
  }
  return false;
}
inline double arg_value(int argc, char** argv, const char* key, double fallback) {
  const size_t len = std::strlen(key);
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], key, len) == 0 && argv[i][len] == '=') return std::atof(argv[i] + len + 1);
  }
  return fallback;
}

struct Collection {
  std::string dir;
  std::unique_ptr<mivo::Engine> engine;
  std::vector<float> data;  // n rows of d, the inserted vectors
  size_t n = 0, d = 0;
  double insert_s = 0;
  ~Collection() {
    if (engine) (void)engine->close();
    engine.reset();
    if (!dir.empty()) (void)mivo::remove_tree_if_exists(dir);
  }
};

// With `rerank`, the collection keeps its raw vectors as f32 and reranks.
inline std::unique_ptr<Collection> make_collection(size_t n, size_t d, bool rerank = false) {
  auto c = std::make_unique<Collection>();
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/mivo-bench-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) std::exit(1);
  c->dir = templ;
  c->n = n;
  c->d = d;
  mivo::OpenOptions o;
  o.storage_uri = c->dir;
  o.local_dir = c->dir;
  o.d = d;
  o.bits = 4;
  o.fast_mode = true;
  o.rerank = rerank;
  o.rerank_precision = rerank ? mivo::RerankPrecision::f32 : mivo::RerankPrecision::disabled;
  o.wal_flush_threshold = 1'000'000'000;
  auto opened = mivo::Engine::open(o);
  if (!opened.ok()) die("open", opened.error());
  c->engine = std::move(opened).value();
  c->data.resize(n * d);
  mivo::parallel_for(0, n, [&](size_t i) {
    const std::vector<float> v = unit_vector(1, i, d);
    std::copy(v.begin(), v.end(), c->data.begin() + i * d);
  }, 1024);
  const auto t0 = Clock::now();
  for (size_t start = 0; start < n; start += 5000) {
    std::vector<mivo::BatchRow> rows;
    for (size_t i = start; i < std::min(n, start + 5000); ++i) {
      mivo::BatchRow r;
      r.id = "v" + std::to_string(i);
      r.vector.assign(c->data.begin() + i * d, c->data.begin() + (i + 1) * d);
      rows.push_back(std::move(r));
    }
    if (mivo::Status s = c->engine->insert_batch(std::move(rows), mivo::WriteMode::insert); !s.ok()) die("insert", s.error());
  }
  if (mivo::Status s = c->engine->flush(); !s.ok()) die("flush", s.error());
  c->insert_s = seconds_since(t0);
  return c;
}

inline std::vector<std::vector<double>> make_queries(size_t count, size_t d) {
  std::vector<std::vector<double>> q(count);
  for (size_t i = 0; i < count; ++i) {
    const std::vector<float> v = unit_vector(2, i, d);
    q[i].assign(v.begin(), v.end());
  }
  return q;
}

// Exact top 10 ids by inner product over the float vectors (parallel).
inline std::vector<std::vector<std::string>> exact_top10(const Collection& c,
                                                         const std::vector<std::vector<double>>& queries) {
  std::vector<std::vector<std::string>> out(queries.size());
  mivo::parallel_for(0, queries.size(), [&](size_t qi) {
    std::vector<std::pair<double, size_t>> s(c.n);
    for (size_t i = 0; i < c.n; ++i) {
      double dot = 0;
      for (size_t j = 0; j < c.d; ++j) dot += queries[qi][j] * c.data[i * c.d + j];
      s[i] = {dot, i};
    }
    std::partial_sort(s.begin(), s.begin() + 10, s.end(), [](auto& a, auto& b) { return a.first > b.first; });
    for (size_t k = 0; k < 10; ++k) out[qi].push_back("v" + std::to_string(s[k].second));
  });
  return out;
}

inline double recall(const std::vector<std::vector<std::string>>& got, const std::vector<std::vector<std::string>>& truth) {
  size_t found = 0, total = 0;
  for (size_t q = 0; q < got.size(); ++q) {
    const std::set<std::string> g(got[q].begin(), got[q].end());
    for (const std::string& id : truth[q]) found += g.count(id);
    total += truth[q].size();
  }
  return total ? double(found) / double(total) : 0.0;
}

// Runs one search per query and returns (ids per query, queries per second).
// One thread: the pool is limited to one worker for the duration; pool:
// queries spread over the pool.
inline std::pair<std::vector<std::vector<std::string>>, double> run_queries(
    size_t count, bool one_thread, const std::function<std::vector<mivo::SearchHit>(size_t)>& search) {
  std::vector<std::vector<std::string>> ids(count);
  const auto body = [&](size_t q) {
    const std::vector<mivo::SearchHit> hits = search(q);
    ids[q].clear();
    for (const auto& h : hits) ids[q].push_back(h.id);
  };
  double best = 0;
  for (int rep = 0; rep < 3; ++rep) {
    const auto t0 = Clock::now();
    if (one_thread) {
      tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
      for (size_t q = 0; q < count; ++q) body(q);
    } else {
      mivo::parallel_for(0, count, body, 1);
    }
    best = std::max(best, double(count) / seconds_since(t0));
  }
  return {ids, best};
}

// The exhaustive road over the same queries: the baseline every index road is
// compared with (its hits, and its queries per second on one thread and on
// the pool).
struct ScanBaseline {
  std::vector<std::vector<std::string>> ids;
  double qps_one_thread = 0;
  double qps_pool = 0;
};

inline ScanBaseline measure_scan(mivo::Engine& e, const std::vector<std::vector<double>>& queries) {
  const auto search = [&](size_t q) {
    mivo::SearchParams p;
    p.top_k = 10;
    auto r = e.search(queries[q], p);
    if (!r.ok()) die("search", r.error());
    return std::move(r).value();
  };
  ScanBaseline out;
  std::tie(out.ids, out.qps_one_thread) = run_queries(queries.size(), true, search);
  out.qps_pool = run_queries(queries.size(), false, search).second;
  return out;
}

inline uint64_t size_of(const Collection& c, const char* name) {
  mivo::Result<uint64_t> s = mivo::file_size(mivo::join_path(c.dir, name));
  return s.ok() ? *s : 0;
}

}  // namespace index_bench
