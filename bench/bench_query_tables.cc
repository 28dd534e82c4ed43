// The memory one query takes, by the shape of its lookup tables (about
// n x 2^b x 6 bytes with n coded dimensions and b index bits). Each shape is
// a tiny collection (a few rows) opened as the server opens it (normal mode,
// reranking from decoded codes) or as the module does by default (fast
// mode); the figure is the peak resident memory during one search, read as
// the process's high-water mark after resetting it, set against the resident
// memory of the open collection just before the search (the baseline), and
// the query's own share against the same share at d=128, b=4. A shape is
// run with the engine's default table budget (32 MiB) and, where the tables
// can be afforded, with tables forced (no budget): the table-free road must
// keep every shape within the budget plus the O(n) vectors of the query.
//
// A second table sets the speed of a search without tables against the same
// search with them, on shapes where both fit (2000 rows, median of 7
// searches each), with whether both return the same hits and score bits.
//
// Usage: bench_query_tables   (Linux only: /proc/self/status, clear_refs)
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/file.h"
#include "quantizer/query.h"
#include "storage/engine/batch_row.h"
#include "storage/engine/engine.h"
#include "storage/engine/search_types.h"
#include "storage/engine/write_mode.h"

#include "bench_util.h"

namespace {

using namespace bench_util;
using mivo::Engine;

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
uint64_t status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1));
  }
  return 0;
}

// Starts a new high-water mark at the current resident size.
bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.close();
  return out.good();
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

struct Shape {
  const char* name;
  uint64_t d;
  uint64_t bits;
  bool fast;       // the module's default mode; else the server's
  bool tables;     // no budget: the tables are built whatever they take
};

struct Figures {
  double before_mib = 0;  // resident, open collection, before the search
  double peak_mib = 0;    // high-water mark during the search
  double seconds = 0;
  uint64_t table_bytes = 0;  // what the tables of the scan's query take
  size_t hits = 0;
};

// A collection of the shape in `dir`, opened as the shape says; the caller
// sets reranking.
mivo::OpenOptions shape_options(const Shape& s, const std::string& dir) {
  mivo::OpenOptions o;
  o.storage_uri = dir;
  o.local_dir = dir;
  o.d = s.d;
  o.bits = s.bits;
  o.fast_mode = s.fast;
  return o;
}

// `count` unit rows of dimension d, ids r0, r1, ...
std::vector<mivo::BatchRow> unit_rows(mivo::ChaChaRng& rng, size_t count, uint64_t d) {
  std::vector<mivo::BatchRow> rows(count);
  for (size_t i = 0; i < count; ++i) {
    rows[i].id = "r" + std::to_string(i);
    rows[i].vector = unit_vector(rng, d);
  }
  return rows;
}

Figures run(const Shape& s) {
  const std::string dir = scratch_dir();
  mivo::OpenOptions o = shape_options(s, dir);
  o.rerank = !s.fast;
  o.rerank_precision = mivo::RerankPrecision::disabled;
  if (s.tables) o.query_table_budget = UINT64_MAX;
  Figures f;
  {
    auto e = value_or_exit(Engine::open(o), "create");
    mivo::ChaChaRng rng(s.d + s.bits);
    check(e->insert_batch(unit_rows(rng, 3, s.d), mivo::WriteMode::upsert), "insert");
    check(e->close(), "close");
  }
  auto e = value_or_exit(Engine::open(o), "open");
  f.table_bytes = mivo::query_table_bytes(*e->quantizer, mivo::QueryTables::record_batch);
  mivo::ChaChaRng rng(99);
  const std::vector<float> qf = unit_vector(rng, s.d);
  const std::vector<double> q(qf.begin(), qf.end());
  mivo::SearchParams p;
  p.top_k = 3;
  f.before_mib = static_cast<double>(status_kib("VmRSS")) / 1024.0;
  if (!reset_peak()) {
    std::fprintf(stderr, "cannot reset the peak resident size (/proc/self/clear_refs)\n");
    std::exit(1);
  }
  const auto t0 = Clock::now();
  f.hits = value_or_exit(e->search(q, p), "search").size();
  f.seconds = seconds_since(t0);
  f.peak_mib = static_cast<double>(status_kib("VmHWM")) / 1024.0;
  check(e->close(), "close");
  e.reset();
  (void)mivo::remove_tree_if_exists(dir);
  return f;
}

struct Speed {
  double table_ms = 0;
  double free_ms = 0;
  bool same = true;
};

// Median milliseconds of one search with tables and without, over `rows` rows.
Speed speed(const Shape& s, size_t rows) {
  const std::string dir = scratch_dir();
  mivo::OpenOptions o = shape_options(s, dir);
  o.rerank = false;
  auto e = value_or_exit(Engine::open(o), "create");
  mivo::ChaChaRng rng(s.d * 7 + s.bits);
  check(e->insert_batch(unit_rows(rng, rows, s.d), mivo::WriteMode::upsert), "insert");
  const std::vector<float> qf = unit_vector(rng, s.d);
  const std::vector<double> q(qf.begin(), qf.end());
  mivo::SearchParams p;
  p.top_k = 10;
  Speed out;
  std::vector<mivo::SearchHit> hits[2];
  for (const int road : {0, 1}) {
    e->query_table_budget = road == 0 ? UINT64_MAX : 0;
    std::vector<double> ms;
    for (int rep = 0; rep < 7; ++rep) {
      const auto t0 = Clock::now();
      hits[road] = value_or_exit(e->search(q, p), "search");
      ms.push_back(seconds_since(t0) * 1e3);
    }
    std::sort(ms.begin(), ms.end());
    (road == 0 ? out.table_ms : out.free_ms) = ms[ms.size() / 2];
  }
  out.same = hits[0].size() == hits[1].size();
  for (size_t i = 0; out.same && i < hits[0].size(); ++i) {
    out.same = hits[0][i].id == hits[1][i].id &&
               std::memcmp(&hits[0][i].score, &hits[1][i].score, sizeof(double)) == 0;
  }
  check(e->close(), "close");
  e.reset();
  (void)mivo::remove_tree_if_exists(dir);
  return out;
}

}  // namespace

int main() {
  std::printf("bench_query_tables  %s  load average %s  (3 rows per collection)\n", build_label().c_str(),
              load_average().c_str());
  const Shape kBaseline = {"d=128 b=4 (baseline)", 128, 4, false, false};
  const Shape kShapes[] = {
      {"d=4096 b=13, tables forced", 4096, 13, false, true},
      {"d=4096 b=13", 4096, 13, false, false},
      {"d=16384 b=14", 16384, 14, false, false},
      {"d=65536 b=8 fast (module)", 65536, 8, true, false},
      {"d=65536 b=17", 65536, 17, false, false},
  };
  const Figures base = run(kBaseline);
  const double base_own = base.peak_mib - base.before_mib;
  std::printf("%-30s %12s %10s %10s %10s %12s %12s %9s\n", "shape", "tables MiB", "RSS MiB", "peak MiB",
              "query MiB", "x baseline", "peak/RSS", "seconds");
  auto print = [&](const char* name, const Figures& f) {
    const double own = f.peak_mib - f.before_mib;
    std::printf("%-30s %12.1f %10.1f %10.1f %10.1f %12.2f %12.2f %9.3f\n", name,
                static_cast<double>(f.table_bytes) / (1 << 20), f.before_mib, f.peak_mib, own,
                base_own > 0 ? own / base_own : 0.0, f.peak_mib / f.before_mib, f.seconds);
  };
  print(kBaseline.name, base);
  for (const Shape& s : kShapes) print(s.name, run(s));
  std::printf("tables MiB: what the query's tables would take; query MiB: peak minus the RSS before the search;\n"
              "x baseline: that against the d=128 b=4 query's; budget %.0f MiB unless forced\n",
              static_cast<double>(mivo::kDefaultQueryTableBudget) / (1 << 20));

  const Shape kSpeedShapes[] = {
      {"d=128 b=4 fast", 128, 4, true, false},
      {"d=1024 b=8 fast", 1024, 8, true, false},
      {"d=1024 b=5", 1024, 5, false, false},
      {"d=1024 b=13", 1024, 13, false, false},
      {"d=16384 b=8 fast (past 32 MiB)", 16384, 8, true, false},
  };
  std::printf("\n%-30s %12s %14s %16s %10s\n", "search, 2000 rows", "tables ms", "table-free ms",
              "x with tables", "same hits");
  for (const Shape& s : kSpeedShapes) {
    const Speed sp = speed(s, 2000);
    std::printf("%-30s %12.3f %14.3f %16.2f %10s\n", s.name, sp.table_ms, sp.free_ms, sp.free_ms / sp.table_ms,
                sp.same ? "yes" : "NO");
  }
  return 0;
}
