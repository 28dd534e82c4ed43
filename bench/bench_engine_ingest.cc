// A bulk load through insert_batch as a collection grows: batches of 10,000
// rows, each with three metadata fields (a 10-value string, an integer, a
// float) and a short document, at the default flush threshold, on the worker
// pool. Printed, each beside a baseline from the same run:
//   - the rate of every 100,000 rows, and the last 100,000 against the first
//     (a flush that rewrote the whole collection's files made it fall);
//   - the whole load in vectors/s beside a plain sequential write of the
//     same bytes as the collection's files;
//   - the resident size after the load against the sum of the files.
//
// Usage: bench_engine_ingest [full]   (default 200,000 x 128; "full" or
// MIVO_BENCH_FULL=1 runs 1,000,000 x 128 and 5,000,000 x 32; MIVO_BENCH_ROWS
// sets the rows of the d = 128 run). MIVO_BENCH_EVERY_FLUSH=1 writes the
// snapshots at every flush, as before the log-share rule, for comparison.
// Files go to $TMPDIR (or /tmp).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/file.h"
#include "common/parallel.h"
#include "storage/engine/batch_row.h"
#include "storage/engine/engine.h"
#include "storage/engine/write_mode.h"

#include "bench_util.h"

namespace {

using namespace bench_util;
using mivo::Engine;

constexpr size_t kBatch = 10000;
constexpr size_t kWindow = 100000;

std::vector<mivo::BatchRow> make_rows(size_t first, size_t count, size_t d, std::mt19937_64& rng) {
  std::normal_distribution<float> normal;
  std::vector<mivo::BatchRow> rows(count);
  for (size_t k = 0; k < count; ++k) {
    const size_t i = first + k;
    mivo::BatchRow& r = rows[k];
    r.id = "doc-" + std::to_string(i);
    r.vector.resize(d);
    for (float& x : r.vector) x = normal(rng);
    r.properties.emplace("category", mivo::JsonValue("c" + std::to_string(i % 10)));
    r.properties.emplace("n", mivo::JsonValue(static_cast<uint64_t>(i)));
    r.properties.emplace("score", mivo::JsonValue(static_cast<double>(i % 1000) / 7.0));
    r.document = "item " + std::to_string(i) + " word" + std::to_string(i % 50) + " colour" + std::to_string(i % 7);
  }
  return rows;
}

// The process's resident bytes (VmRSS).
uint64_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return 0;
}

uint64_t files_bytes(const std::string& dir) {
  uint64_t bytes = 0;
  for (const std::string& path : regular_files(dir)) {
    if (auto size = mivo::file_size(path); size.ok()) bytes += *size;
  }
  return bytes;
}

// Writes `bytes` to a new file of the directory in 4 MiB writes (then
// removes it); returns the seconds taken.
double plain_write(const std::string& dir, uint64_t bytes) {
  const std::string path = mivo::join_path(dir, "plain.copy");
  const std::string chunk(4u << 20, 'x');
  const auto t0 = Clock::now();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) std::exit(1);
  for (uint64_t done = 0; done < bytes;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), bytes - done));
    if (::write(fd, chunk.data(), n) != static_cast<ssize_t>(n)) std::exit(1);
    done += n;
  }
  ::close(fd);
  const double s = seconds_since(t0);
  (void)mivo::remove_file_if_exists(path);
  return s;
}

void run(size_t vectors, size_t d) {
  const std::string dir = scratch_dir();
  mivo::OpenOptions o;
  o.storage_uri = dir;
  o.local_dir = dir;
  o.d = d;
  o.bits = 4;
  o.seed = 42;
  if (const char* every = std::getenv("MIVO_BENCH_EVERY_FLUSH"); every != nullptr && std::string(every) == "1")
    o.snapshot_floor_bytes = UINT64_MAX;
  const uint64_t rss_before = resident_bytes();
  auto e = value_or_exit(Engine::open(o), "open");

  std::printf("\n%zu x %zu, batches of %zu, 3 metadata fields + a document, flush threshold %llu, threads %d, %s\n",
              vectors, d, kBatch, static_cast<unsigned long long>(e->wal_flush_threshold),
              static_cast<int>(mivo::pool_size()),
              e->snapshot_floor_bytes == UINT64_MAX ? "snapshots at every flush" : "snapshots by the log share");
  std::printf("%-22s %12s %12s\n", "rows", "vectors/s", "vs first");
  std::mt19937_64 rng(7);
  double total = 0.0, window = 0.0, first_rate = 0.0, last_rate = 0.0;
  for (size_t done = 0; done < vectors;) {
    const size_t n = std::min(kBatch, vectors - done);
    std::vector<mivo::BatchRow> rows = make_rows(done, n, d, rng);
    const auto t0 = Clock::now();
    check(e->insert_batch(std::move(rows), mivo::WriteMode::insert), "insert_batch");
    const double s = seconds_since(t0);
    total += s;
    window += s;
    done += n;
    if (done % kWindow == 0 || done == vectors) {
      const size_t rows_in = done % kWindow == 0 ? kWindow : done % kWindow;
      const double rate = static_cast<double>(rows_in) / window;
      if (first_rate == 0.0) first_rate = rate;
      last_rate = rate;
      char label[64];
      std::snprintf(label, sizeof label, "%zu-%zu", done - rows_in, done);
      std::printf("%-22s %12.0f %11.2fx\n", label, rate, rate / first_rate);
      window = 0.0;
    }
  }
  std::printf("last 100k vs first 100k: %.2fx (target >= 0.80)\n", last_rate / first_rate);

  // The load's share of the files is what flush and close made durable: close
  // is counted in, as the end of a load.
  const auto tc = Clock::now();
  check(e->flush(), "flush");
  const double flush_s = seconds_since(tc);
  total += flush_s;
  ::malloc_trim(0);  // what the engine holds, not what the allocator kept
  const uint64_t rss = resident_bytes() - std::min(rss_before, resident_bytes());
  const uint64_t files = files_bytes(dir);
  const double plain = plain_write(dir, files);
  std::printf("whole load %.2f s: %.0f vectors/s; a plain write of the same %.1f MB: %.3f s (%.0f MB/s); load %.1fx the write\n",
              total, static_cast<double>(vectors) / total, static_cast<double>(files) / 1e6, plain,
              static_cast<double>(files) / 1e6 / plain, total / plain);
  std::printf("resident after the load %.1f MB against files %.1f MB: %.2fx (target <= 1.50)\n",
              static_cast<double>(rss) / 1e6, static_cast<double>(files) / 1e6,
              static_cast<double>(rss) / static_cast<double>(std::max<uint64_t>(files, 1)));
  const auto tclose = Clock::now();
  check(e->close(), "close");
  std::printf("close after the load: %.3f s\n", seconds_since(tclose));
  e.reset();
  (void)mivo::remove_tree_if_exists(dir);
}

}  // namespace

int main(int argc, char** argv) {
  std::printf("bench_engine_ingest  %s\n", build_label().c_str());
  if (full_run(argc, argv)) {
    run(1000000, 128);
    run(5000000, 32);
  } else {
    const char* rows = std::getenv("MIVO_BENCH_ROWS");
    run(rows != nullptr && *rows != 0 ? std::strtoull(rows, nullptr, 10) : 200000, 128);
  }
  return 0;
}
