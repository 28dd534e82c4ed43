// The durable core of a collection, measured in one run:
//  - write-ahead log appends of 768-d 4-bit codes with 200-byte metadata, in
//    entries/s and MB/s, against a plain sequential write of the same bytes
//    (the physical baseline), in 5000-entry batches (the engine's chunk) and
//    one-entry batches (single-row writes); then replay of the log;
//  - IdPool inserts and lookups at 1M ids;
//  - live_ids.bin write (encode + write through .tmp and rename) and load
//    (read + decode + index) at 1M ids in its dense, sparse and zstd forms.
// Files go to $TMPDIR (or /tmp) and are removed afterwards. Each figure is the
// median of 5 runs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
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
#include "quantizer/packing.h"
#include "quantizer/prod.h"
#include "storage/id_pool.h"
#include "storage/id_pool_file.h"
#include "storage/id_pool_format.h"
#include "storage/wal_reader.h"
#include "storage/wal_writer.h"

#include "bench_util.h"

namespace {

using namespace bench_util;

// Median of 5 runs of f, in seconds; `setup` runs untimed before each.
double median_time(const std::function<void()>& f, const std::function<void()>& setup = [] {}) {
  // The optional `setup` runs before each of the five runs but outside the timed span, so removing
  // files or resetting state does not count toward the figure.
  std::vector<double> runs;
  for (int k = 0; k < 5; ++k) {
    setup();
    const auto t0 = Clock::now();
    f();
    runs.push_back(seconds_since(t0));
  }
  std::sort(runs.begin(), runs.end());
  // After sorting, index 2 is the middle of five. For example, runs of 1.0, 1.1, 1.2, 1.5 and 3.0
  // s give 1.2 s, so one slow outlier does not move the result.
  return runs[2];
}

// ---- write-ahead log ------------------------------------------------------------

std::vector<mivo::WalEntry> make_entries(const mivo::ProdQuantizer& q, size_t count) {
  // The fixed seed makes every call produce the same codes, so repeated runs and both batch sizes
  // append identical bytes.
  std::mt19937_64 rng(7);
  // `levels` is 2 to the power of the quantizer's index bits; with 3 bits it would be 8, and the
  // modulo below keeps each index in 0..7.
  const uint16_t levels = static_cast<uint16_t>(1u << q.index_bits());
  std::vector<mivo::WalEntry> out(count);
  for (size_t i = 0; i < count; ++i) {
    mivo::WalEntry& e = out[i];
    e.id = "doc-" + std::to_string(i);
    e.indices.resize(q.n);
    for (auto& x : e.indices) x = static_cast<uint16_t>(rng() % levels);
    e.qjl_signs.resize(q.sign_bytes());
    for (auto& b : e.qjl_signs) b = static_cast<uint8_t>(rng());
    e.gamma = 0.1f;
    e.norm = 1.0f;
    // The `{"title":""}` wrapper is 12 characters, so 188 filler letters make exactly 200 bytes.
    // The letter cycles a..z with i % 26.
    e.metadata_json = "{\"title\":\"" + std::string(200 - 12, 'a' + char(i % 26)) + "\"}";
  }
  return out;
}

// Appends all entries in batches of `batch`; returns seconds.
double time_appends(const std::string& path, const std::shared_ptr<const mivo::ProdQuantizer>& q,
                    const std::vector<mivo::WalEntry>& entries, size_t batch) {
  return median_time(
      [&] {
        auto w = mivo::Wal::open(path);
        check(w.ok() ? mivo::ok_status() : mivo::Status(w.error()), "Wal::open");
        w->attach_quantizer(q);
        std::span<const mivo::WalEntry> all(entries);
        // `std::min` trims the last batch when `batch` does not divide the count. 100000 / 5000
        // and 20000 / 1 both divide evenly, so here every batch is full.
        for (size_t i = 0; i < all.size(); i += batch)
          check(w->append_batch(all.subspan(i, std::min(batch, all.size() - i))), "append_batch");
      },
      [&] { check(mivo::remove_file_if_exists(path), "remove"); });
}

// The same bytes written sequentially in 4 MiB pieces.
double time_plain_write(const std::string& path, const std::string& bytes) {
  return median_time(
      [&] {
        // 4 << 20 is 4194304 bytes. `substr` clamps the final piece to whatever remains.
        auto fd = mivo::open_fd(path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND);
        check(fd.ok() ? mivo::ok_status() : mivo::Status(fd.error()), "open");
        for (size_t at = 0; at < bytes.size(); at += 4 << 20)
          check(mivo::write_all(fd->get(), std::string_view(bytes).substr(at, 4 << 20)), "write");
      },
      [&] { check(mivo::remove_file_if_exists(path), "remove"); });
}

void bench_wal(const std::string& dir) {
  auto q = std::make_shared<const mivo::ProdQuantizer>(mivo::ProdQuantizer::new_dense(768, 4, 1));
  const size_t count = 100000;
  const auto entries = make_entries(*q, count);
  const std::string path = mivo::join_path(dir, "wal.log");
  const std::string plain_path = mivo::join_path(dir, "plain.bin");

  const double t_batch = time_appends(path, q, entries, 5000);
  // This reads the log left by the last 5000-per-batch run. Its size sets `mb` and supplies the
  // exact bytes for the plain write.
  auto bytes = mivo::read_file(path);
  check(bytes.ok() ? mivo::ok_status() : mivo::Status(bytes.error()), "read");
  const double mb = double(bytes->size()) / 1e6;
  const double t_plain = time_plain_write(plain_path, *bytes);
  const std::vector<mivo::WalEntry> first(entries.begin(), entries.begin() + 20000);
  // Single-row appends use only the first 20000 entries, to bound the time. `mb_single` scales
  // `mb` by 20000 / 100000, so it covers a fifth of the bytes.
  const double t_single = time_appends(path, q, first, 1);
  const double mb_single = mb * 20000.0 / double(count);
  // Leave the full log for replay.
  (void)time_appends(path, q, entries, 5000);
  size_t replayed = 0;
  const double t_replay = median_time([&] {
    auto r = mivo::Wal::replay(path, *q);
    check(r.ok() ? mivo::ok_status() : mivo::Status(r.error()), "replay");
    replayed = r->entries.size();
  });

  std::printf("\nwal.log  d=768 b=4 (n=%llu, %zu packed + %zu sign bytes)  metadata=200 B  entry=%.0f B\n",
              static_cast<unsigned long long>(q->n), mivo::packed_indices_len(*q), q->sign_bytes(),
              double(bytes->size() - 8) / double(count));
  std::printf("%-28s %12s %10s %14s\n", "variant", "entries/s", "MB/s", "of plain write");
  std::printf("%-28s %12s %10.0f %14s\n", "plain sequential write", "-", mb / t_plain, "1.00");
  std::printf("%-28s %12.0f %10.0f %14.2f\n", "append_batch, 5000/batch", double(count) / t_batch,
              mb / t_batch, t_plain / t_batch);
  std::printf("%-28s %12.0f %10.0f %14.2f\n", "append_batch, 1/batch", 20000.0 / t_single,
              mb_single / t_single, (mb_single / t_single) / (mb / t_plain));
  std::printf("%-28s %12.0f %10.0f %14s\n", "replay (read + unpack)", double(replayed) / t_replay,
              mb / t_replay, "-");
}

// ---- id pool ----------------------------------------------------------------------

void bench_id_pool() {
  const size_t n = 1000000;
  std::vector<std::string> ids(n), misses(n);
  for (size_t i = 0; i < n; ++i) {
    // 100000007 is prime and i stays below it, so multiplying by 7919 modulo it gives a million
    // distinct, scattered ids.
    ids[i] = "user-" + std::to_string(i * 7919 % 100000007);
    misses[i] = "none-" + std::to_string(i);
  }
  std::vector<uint32_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
  // Lookups follow a shuffled order (seed 3) instead of insertion order.
  std::shuffle(order.begin(), order.end(), std::mt19937_64(3));

  mivo::IdPool pool;
  const double t_insert = median_time(
      [&] {
        for (const auto& id : ids) benchmark::DoNotOptimize(pool.get_or_insert(id).ok());
      },
      [&] { pool = mivo::IdPool(); });
  size_t found = 0;
  const double t_hit = median_time([&] {
    // `found` is reset per run, so the check against n reflects one full pass.
    found = 0;
    for (uint32_t i : order) found += pool.lookup(ids[i]).has_value();
  });
  const double t_miss = median_time([&] {
    // The "none-" prefix never appears among the inserted ids, so every lookup misses.
    for (const auto& id : misses) benchmark::DoNotOptimize(pool.lookup(id));
  });
  std::printf("\nIdPool  %zu ids (\"user-N\")\n", n);
  std::printf("%-28s %12s\n", "operation", "Mops/s");
  std::printf("%-28s %12.2f\n", "get_or_insert (new ids)", double(n) / t_insert / 1e6);
  std::printf("%-28s %12.2f%s\n", "lookup, hit (random order)", double(n) / t_hit / 1e6,
              found == n ? "" : "  (MISSED IDS)");
  std::printf("%-28s %12.2f\n", "lookup, miss", double(n) / t_miss / 1e6);
}

// ---- live_ids.bin -------------------------------------------------------------------

void bench_id_pool_file(const std::string& dir) {
  const size_t n = 1000000;
  mivo::IdPool dense, named;
  for (size_t i = 0; i < n; ++i) {
    check(dense.get_or_insert("id-" + std::to_string(i)).ok() ? mivo::ok_status()
                                                                : mivo::Status(mivo::Error("insert")),
          "insert");
    check(named.get_or_insert("user-" + std::to_string(i * 7919 % 100000007)).ok()
              ? mivo::ok_status()
              : mivo::Status(mivo::Error("insert")),
          "insert");
  }
  // This removes 100000 of the million ids from each pool. The load check below still expects
  // `slot_count()` to equal n, with only the live count smaller.
  for (size_t i = 0; i < n; i += 10) {
    dense.remove("id-" + std::to_string(i));
    named.remove("user-" + std::to_string(i * 7919 % 100000007));
  }
  const std::string path = mivo::join_path(dir, std::string(mivo::id_pool_format::kFileName));

  struct Form {
    const char* name;
    const mivo::IdPool* pool;
    // Produces the file bytes.
    std::function<std::string()> encode;
  };
  auto automatic = [](const mivo::IdPool& p) {
    auto r = mivo::encode_id_pool(p);
    check(r.ok() ? mivo::ok_status() : mivo::Status(r.error()), "encode");
    return std::move(r).value();
  };
  // The dense and zstd rows both go through `encode_id_pool`, on the sequential-id and
  // scattered-id pools respectively. The sparse row builds its bytes from `kSparseMagic` plus
  // `encode_sparse_body`, so the scattered pool is measured in two encodings.
  const Form forms[] = {
      {"dense", &dense, [&] { return automatic(dense); }},
      {"sparse", &named,
       [&] { return std::string(mivo::id_pool_format::kSparseMagic) + mivo::encode_sparse_body(named); }},
      {"zstd", &named, [&] { return automatic(named); }},
  };
  std::printf("\nlive_ids.bin  %zu slots, every 10th dead\n", n);
  std::printf("%-8s %12s %12s %12s %8s\n", "form", "file MB", "write ms", "load ms", "check");
  for (const Form& f : forms) {
    std::string bytes;
    // The write time includes encoding as well as the atomic write.
    const double t_write = median_time([&] {
      bytes = f.encode();
      check(mivo::write_file_atomic(path, bytes), "write");
    });
    bool same = false;
    const double t_load = median_time([&] {
      auto data = mivo::read_file(path);
      check(data.ok() ? mivo::ok_status() : mivo::Status(data.error()), "read");
      auto pool = mivo::IdPool::decode(*data);
      check(pool.ok() ? mivo::ok_status() : mivo::Status(pool.error()), "decode");
      // `same` comes from the last of the five loads. It compares the live count with the source
      // pool and the slot count with n.
      same = pool->live_count() == f.pool->live_count() && pool->slot_count() == n;
    });
    std::printf("%-8s %12.2f %12.1f %12.1f %8s\n", f.name, double(bytes.size()) / 1e6,
                t_write * 1e3, t_load * 1e3, same ? "ok" : "WRONG");
  }
}

}  // namespace

int main() {
  // The CPU label reports only whether the AVX2 paths are in use.
  std::printf("storage core  cpu=%s  build=%s\n", mivo::use_avx2() ? "avx2+fma+f16c" : "portable-only",
#ifdef NDEBUG
              "release"
#else
              "debug (figures not representative)"
#endif
  );
  const std::string dir = scratch_dir();
  std::printf("files in %s (page cache; nothing is synced)\n", dir.c_str());
  bench_wal(dir);
  bench_id_pool();
  bench_id_pool_file(dir);
  (void)mivo::remove_tree_if_exists(dir);
  return 0;
}
