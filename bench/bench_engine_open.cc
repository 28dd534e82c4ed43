// Opening and closing a collection, measured in one run over one d=128, b=4
// collection whose vectors carry 5-field metadata (a 10-value string, an
// integer, a float, a 100-value string and a boolean) and a short document:
//  - open after close (every state file loaded, nothing to replay) and close;
//  - the first filtered search after open against a later one (what open
//    left for the first query to load);
//  - the scan layout's share of open: its build from live_codes.bin, against
//    a plain read of that file, and its memory beside the file's size;
//  - open after a kill with 5000 logged entries to replay (and flush);
//  - flush of 5000 buffered entries;
//  - flush with live-file compaction of a collection with 10% dead slots.
// Each figure is set against a plain read of the collection's files (open)
// or a plain copy of the bytes the operation rewrites (close, flush,
// compaction), measured in the same run, as seconds, MB/s and a ratio
// (operation time / baseline time). Files are warm in the page cache for both.
//
// Usage: bench_engine_open [vectors]   (default 100000; the full shape is
// 1000000, also via MIVO_BENCH_VECTORS). Files go to $TMPDIR (or /tmp);
// MIVO_BENCH_DIR names a directory to keep the collection in instead, built
// by the first run and reused (not removed) by later ones; with
// MIVO_BENCH_OPEN_ONLY=1 only the open figures are measured.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/cpu_features.h"
#include "common/file.h"
#include "quantizer/scan_layout.h"
#include "storage/engine/batch_row.h"
#include "storage/engine/engine.h"
#include "storage/engine/search_types.h"
#include "storage/engine/write_mode.h"

#include "bench_util.h"

namespace {

using namespace bench_util;
using mivo::Engine;

constexpr size_t kD = 128;
constexpr size_t kBatch = 5000;

std::unique_ptr<Engine> open_or_die(const mivo::OpenOptions& o) { return value_or_exit(Engine::open(o), "open"); }

// prefix followed by n in decimal.
std::string numbered(const char* prefix, size_t n) {
  std::string s(prefix);
  s += std::to_string(n);
  return s;
}

std::vector<mivo::BatchRow> make_rows(size_t first, size_t count, std::mt19937_64& rng) {
  std::normal_distribution<float> normal;
  std::vector<mivo::BatchRow> rows(count);
  for (size_t k = 0; k < count; ++k) {
    const size_t i = first + k;
    mivo::BatchRow& r = rows[k];
    r.id = numbered("vec-", i);
    r.vector.resize(kD);
    for (float& x : r.vector) x = normal(rng);
    r.properties.emplace("category", mivo::JsonValue(numbered("c", i % 10)));
    r.properties.emplace("n", mivo::JsonValue(static_cast<uint64_t>(i)));
    r.properties.emplace("score", mivo::JsonValue(static_cast<double>(i % 1000) / 7.0));
    r.properties.emplace("tag", mivo::JsonValue(numbered("tag-", i % 100)));
    r.properties.emplace("flag", mivo::JsonValue(i % 2 == 0));
    r.document = numbered("item ", i) + numbered(" word", i % 50) + numbered(" colour", i % 7);
  }
  return rows;
}

void insert(Engine& e, size_t first, size_t count, std::mt19937_64& rng) {
  for (size_t done = 0; done < count; done += kBatch) {
    const size_t n = std::min(kBatch, count - done);
    check(e.insert_batch(make_rows(first + done, n, rng), mivo::WriteMode::insert), "insert_batch");
  }
}

// Every regular file of the directory, read whole; returns the bytes read.
uint64_t read_all_files(const std::string& dir) {
  uint64_t bytes = 0;
  for (const std::string& path : regular_files(dir)) {
    auto data = mivo::read_file(path);
    if (data.ok()) bytes += data->size();
  }
  return bytes;
}

// Reads the named files and writes copies of them (then removes the copies);
// returns the bytes copied.
uint64_t copy_files(const std::string& dir, const std::vector<std::string>& names) {
  uint64_t bytes = 0;
  for (const std::string& name : names) {
    const std::string path = mivo::join_path(dir, name);
    auto data = mivo::read_file(path);
    if (!data.ok()) continue;
    check(mivo::write_file(path + ".copy", *data), "copy");
    bytes += data->size();
  }
  for (const std::string& name : names) (void)mivo::remove_file_if_exists(mivo::join_path(dir, name + ".copy"));
  return bytes;
}

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Row {
  const char* what;
  double seconds;
  double mb;  // megabytes the operation stands for
  double baseline_seconds;
};

void print(const Row& r) {
  std::printf("%-34s %9.3f %10.1f %12.3f %9.2fx\n", r.what, r.seconds, r.mb / r.seconds, r.baseline_seconds,
              r.seconds / r.baseline_seconds);
}

}  // namespace

int main(int argc, char** argv) {
  size_t vectors = 100000;
  if (const char* env = std::getenv("MIVO_BENCH_VECTORS")) vectors = std::strtoull(env, nullptr, 10);
  if (argc > 1) vectors = std::strtoull(argv[1], nullptr, 10);
  const int repeats = vectors >= 500000 ? 3 : 5;

  const char* kept = std::getenv("MIVO_BENCH_DIR");
  const std::string dir = kept != nullptr && *kept != 0 ? std::string(kept) : scratch_dir();
  const bool reuse = kept != nullptr && *kept != 0 && mivo::path_exists(mivo::join_path(dir, "manifest.json"));
  mivo::OpenOptions o;
  o.storage_uri = dir;
  o.local_dir = dir;
  o.d = kD;
  o.bits = 4;
  o.seed = 42;
  o.fast_mode = true;
  o.wal_flush_threshold = uint64_t{1} << 40;  // flushes only when asked

  std::mt19937_64 rng(7);
  if (!reuse) {
    auto e = open_or_die(o);
    insert(*e, 0, vectors, rng);
    check(e->close(), "close");
  }
  std::printf("bench_engine_open  vectors=%zu d=%zu b=4 fast_mode metadata=5 fields + document  cpu=%s  build=%s\n", vectors,
              kD, mivo::kernel_level_name(mivo::active_kernel_level()),
#ifdef NDEBUG
              "release"
#else
              "debug (figures not representative)"
#endif
  );
  std::printf("%-34s %9s %10s %12s %10s\n", "operation", "seconds", "MB/s", "baseline s", "vs base");

  // Open after close, against one read of every file of the collection.
  uint64_t collection_bytes = 0;
  std::vector<double> base_runs, open_runs, close_runs, codes_runs, layout_runs, first_query_runs, later_query_runs;
  const mivo::MetadataFilter filter = mivo::JsonValue::object({{"category", "c3"}});
  std::vector<double> query(kD, 0.0);
  for (size_t i = 0; i < kD; ++i) query[i] = static_cast<double>(i % 7) - 3.0;
  auto filtered_search = [&](Engine& e) {
    mivo::SearchParams p;
    p.top_k = 10;
    p.filter = &filter;
    const auto t0 = Clock::now();
    auto hits = e.search(query, p);
    if (!hits.ok() || hits->size() != 10) {
      std::fprintf(stderr, "filtered search failed\n");
      std::exit(1);
    }
    return seconds_since(t0);
  };
  uint64_t codes_bytes = 0, layout_bytes = 0;
  for (int k = 0; k < repeats; ++k) {
    auto t0 = Clock::now();
    collection_bytes = read_all_files(dir);
    base_runs.push_back(seconds_since(t0));
    t0 = Clock::now();
    auto e = open_or_die(o);
    open_runs.push_back(seconds_since(t0));
    t0 = Clock::now();
    codes_bytes = mivo::read_file(mivo::join_path(dir, "live_codes.bin"))->size();
    codes_runs.push_back(seconds_since(t0));
    t0 = Clock::now();
    e->rebuild_scan_layout();  // the same build open ran
    layout_runs.push_back(seconds_since(t0));
    layout_bytes = (e->scan_layout ? e->scan_layout->memory_bytes() : 0) + e->scan_norms.size() * sizeof(float);
    first_query_runs.push_back(filtered_search(*e));
    later_query_runs.push_back(filtered_search(*e));
    t0 = Clock::now();
    check(e->close(), "close");
    close_runs.push_back(seconds_since(t0));
  }
  const double base_read = median_of(base_runs);
  const double mb = static_cast<double>(collection_bytes) / 1e6;
  print({"open (after close)", median_of(open_runs), mb, base_read});
  print({"  of which scan layout build", median_of(layout_runs), static_cast<double>(codes_bytes) / 1e6,
         median_of(codes_runs)});
  std::printf("  (baseline: a read of live_codes.bin; the layout and its norms hold %.1f MB, %.2fx the file's %.1f MB)\n",
              static_cast<double>(layout_bytes) / 1e6,
              static_cast<double>(layout_bytes) / static_cast<double>(std::max<uint64_t>(codes_bytes, 1)),
              static_cast<double>(codes_bytes) / 1e6);

  print({"first filtered search after open", median_of(first_query_runs), 0.0, median_of(later_query_runs)});
  std::printf("  (baseline: the same search once more; target <= 2.00x)\n");
  // MIVO_BENCH_OPEN_ONLY=1 stops here (with MIVO_BENCH_DIR, the kept
  // collection stays as built).
  if (const char* only = std::getenv("MIVO_BENCH_OPEN_ONLY"); only != nullptr && std::string(only) == "1") return 0;

  // Close rewrites live_ids.bin and the manifest; its baseline copies them.
  std::vector<double> copy_runs;
  uint64_t close_bytes = 0;
  for (int k = 0; k < repeats; ++k) {
    const auto t0 = Clock::now();
    close_bytes = copy_files(dir, {"live_ids.bin", "manifest.json"});
    copy_runs.push_back(seconds_since(t0));
  }
  print({"close (nothing buffered)", median_of(close_runs), static_cast<double>(close_bytes) / 1e6,
         median_of(copy_runs)});

  // Close after a small write (what a server that closes after every write
  // request pays): the snapshots the write changed are rewritten whole.
  {
    std::vector<double> runs;
    size_t next = 3000000000;  // ids apart from every other section's
    for (int k = 0; k < repeats; ++k) {
      auto e = open_or_die(o);
      insert(*e, next, 10, rng);
      next += 10;
      const auto t0 = Clock::now();
      check(e->close(), "close");
      runs.push_back(seconds_since(t0));
    }
    const auto t1 = Clock::now();
    const uint64_t bytes =
        copy_files(dir, {"metadata.bin", "metadata.docs.zst", "metadata.idx", "bm25.idx", "live_ids.bin"});
    print({"close after a 10-row write", median_of(runs), static_cast<double>(bytes) / 1e6, seconds_since(t1)});
    std::printf("  (baseline: a copy of the snapshot files close rewrites)\n");
  }

  // Open after a kill: 5000 logged entries to replay and flush.
  {
    std::vector<double> runs;
    size_t next = 1000000000;
    for (int k = 0; k < repeats; ++k) {
      {
        auto e = open_or_die(o);
        insert(*e, next, kBatch, rng);
        next += kBatch;
        // Dropped without close, as a killed process leaves it.
      }
      const auto t0 = Clock::now();
      auto e = open_or_die(o);
      runs.push_back(seconds_since(t0));
      check(e->close(), "close");
    }
    collection_bytes = read_all_files(dir);
    print({"open (kill, 5000 to replay)", median_of(runs), static_cast<double>(collection_bytes) / 1e6, base_read});
  }

  // Flush of 5000 buffered entries: it rewrites the metadata files, the id
  // list and the text index and syncs the record files.
  const std::vector<std::string> state_files = {"metadata.bin", "metadata.idx", "live_ids.bin", "live_codes.bin"};
  {
    std::vector<double> runs, copies;
    size_t next = 2000000000;
    uint64_t bytes = 0;
    for (int k = 0; k < repeats; ++k) {
      auto e = open_or_die(o);
      insert(*e, next, kBatch, rng);
      next += kBatch;
      const auto t0 = Clock::now();
      check(e->flush(), "flush");
      runs.push_back(seconds_since(t0));
      check(e->close(), "close");
      const auto t1 = Clock::now();
      bytes = copy_files(dir, state_files);
      copies.push_back(seconds_since(t1));
    }
    print({"flush (5000 buffered)", median_of(runs), static_cast<double>(bytes) / 1e6, median_of(copies)});
  }

  // Live-file compaction with 10% dead slots (inside a flush).
  {
    auto e = open_or_die(o);
    std::vector<std::string> ids;
    const std::vector<std::pair<std::string, uint32_t>> live = e->id_pool.live_entries();
    for (size_t i = 0; i < live.size(); i += 10) ids.push_back(live[i].first);
    auto del = e->delete_batch(std::move(ids));
    if (!del.ok()) {
      std::fprintf(stderr, "delete_batch failed: %s\n", del.error().text().c_str());
      return 1;
    }
    const auto t0 = Clock::now();
    check(e->flush(), "flush");
    const double compaction = seconds_since(t0);
    check(e->close(), "close");
    const auto t1 = Clock::now();
    const uint64_t bytes =
        copy_files(dir, {"live_codes.bin", "live_ids.bin", "metadata.bin", "metadata.idx", "bm25.idx"});
    print({"flush + compaction (10% dead)", compaction, static_cast<double>(bytes) / 1e6, seconds_since(t1)});
  }

  if (kept == nullptr || *kept == 0) (void)mivo::remove_tree_if_exists(dir);
  return 0;
}
