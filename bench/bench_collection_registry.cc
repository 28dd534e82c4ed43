// What the collection registry's engine cache buys the server, measured in one
// run against the open-per-request model it replaces (the same registry with
// open_per_request set: every lease opens the collection from disk and closes
// it at the end):
//  - one read (a top-10 query) of a d=128 collection whose vectors carry
//    3-field metadata: per request vs through the cached engine;
//  - the usage of a database of 20 such smaller collections (what the quota
//    usage route and the disk check measure): cold (every collection opened
//    and closed) vs with the engines cached;
//  - one write request (an add of 10 new rows, an upsert of 10 stored ones,
//    with metadata) on collections of 20k and 200k vectors: per request (open,
//    write, close) vs through the cached engine, which keeps the writes in
//    its log and flushes in proportion. The mean over the requests includes
//    the cached engine's flushes; the memory estimate of the cached engine
//    is printed before and after its writes.
// Each line prints both figures and the ratio (per-request time / cached time),
// with the machine's load average.
//
// Usage: bench_collection_registry memory: only the long run of writes into
// one cached engine (100k vectors, then 200k more in adds of 100 rows),
// printing the memory estimate against the resident memory's growth.
//
// Usage: bench_collection_registry [full]   (default 100000 vectors for the
// read and 20 x 5000 for the usage; full: 1000000 and 20 x 50000, also via
// MIVO_BENCH_FULL=1; the writes use 20k and 200k either way). Files go to
// $TMPDIR (or /tmp).
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/app_state.h"
#include "collections/collection_registry.h"
#include "common/file.h"
#include "quotas/quota_checks.h"
#include "storage/engine/batch_row.h"
#include "storage/engine/search_types.h"
#include "storage/engine/write_mode.h"

#include "bench_util.h"

namespace {

using namespace bench_util;
using mivo::server::AppState;
using mivo::server::CollectionRef;
using mivo::server::CollectionRegistry;
using mivo::server::LockMode;
using mivo::server::RegistryOptions;

constexpr uint64_t kD = 128;
constexpr size_t kBatch = 10000;

std::vector<mivo::BatchRow> make_rows(size_t first, size_t count, std::mt19937_64& rng) {
  std::normal_distribution<float> normal;
  std::vector<mivo::BatchRow> rows(count);
  for (size_t k = 0; k < count; ++k) {
    mivo::BatchRow& r = rows[k];
    r.id = "v" + std::to_string(first + k);
    r.vector.resize(kD);
    for (float& x : r.vector) x = normal(rng);
    r.properties["category"] = mivo::JsonValue(std::string("c") + std::to_string((first + k) % 10));
    r.properties["rank"] = mivo::JsonValue(static_cast<uint64_t>(first + k));
    r.properties["flag"] = mivo::JsonValue((first + k) % 2 == 0);
  }
  return rows;
}

void fill(CollectionRegistry& registry, const CollectionRef& ref, size_t vectors, std::mt19937_64& rng) {
  check(mivo::create_dir_all(mivo::server::collection_path(registry.options().local_root, ref.tenant, ref.database,
                                                       ref.collection)),
        "mkdir");
  CollectionRegistry::Lease lease = registry.acquire(ref, LockMode::kExclusive);
  if (lease.create(mivo::server::CollectionSettings{kD, 4, 42, mivo::Metric::ip}, std::nullopt)) {
    std::fprintf(stderr, "create failed\n");
    std::exit(1);
  }
  mivo::server::ApiResult<mivo::Engine*> engine = lease.engine(std::nullopt);
  if (!engine.ok()) std::exit(1);
  for (size_t first = 0; first < vectors; first += kBatch) {
    check(engine.value()->insert_batch(make_rows(first, std::min(kBatch, vectors - first), rng),
                                       mivo::WriteMode::insert),
          "insert_batch");
  }
  if (lease.finish_write(std::nullopt)) std::exit(1);
}

// Seconds per query through a fresh shared lease each time.
double query_seconds(CollectionRegistry& registry, const CollectionRef& ref, int reads, std::mt19937_64& rng) {
  std::normal_distribution<double> normal;
  double total = 0;
  for (int i = 0; i < reads; ++i) {
    std::vector<double> q(kD);
    for (double& x : q) x = normal(rng);
    const auto t0 = Clock::now();
    {
      CollectionRegistry::Lease lease = registry.acquire(ref, LockMode::kShared);
      mivo::server::ApiResult<mivo::Engine*> engine = lease.engine(std::nullopt);
      if (!engine.ok()) std::exit(1);
      mivo::SearchParams p;
      p.top_k = 10;
      p.use_ann = true;
      (void)value_or_exit(engine.value()->search(q, p), "search");
    }
    total += seconds_since(t0);
  }
  return total / reads;
}

std::shared_ptr<CollectionRegistry> registry_at(const std::string& root, bool per_request) {
  RegistryOptions o{root, root};
  o.open_per_request = per_request;
  return std::make_shared<CollectionRegistry>(o);
}

// Mean seconds per write request of `rows` rows through an exclusive lease
// each: adds of new ids from `next_id` on, or upserts of ids below `stored`.
double write_seconds(CollectionRegistry& registry, const CollectionRef& ref, bool add, int requests, size_t rows,
                     size_t& next_id, size_t stored, std::mt19937_64& rng) {
  double total = 0;
  for (int i = 0; i < requests; ++i) {
    const size_t first = add ? next_id : static_cast<size_t>(rng() % (stored - rows));
    std::vector<mivo::BatchRow> batch = make_rows(first, rows, rng);
    if (add) next_id += rows;
    const auto t0 = Clock::now();
    {
      CollectionRegistry::Lease lease = registry.acquire(ref, LockMode::kExclusive);
      mivo::server::ApiResult<mivo::Engine*> engine = lease.engine(std::nullopt);
      if (!engine.ok()) std::exit(1);
      check(engine.value()->insert_batch(std::move(batch), add ? mivo::WriteMode::insert : mivo::WriteMode::upsert),
            "insert_batch");
      if (lease.finish_write(std::nullopt)) std::exit(1);
    }
    total += seconds_since(t0);
  }
  return total / requests;
}

// One resident-size line of /proc/self/status ("VmRSS:", "RssAnon:") in
// bytes (0 when unreadable).
uint64_t resident_bytes(const std::string& field = "VmRSS:") {
  mivo::Result<std::string> text = mivo::read_file("/proc/self/status");
  if (!text.ok()) return 0;
  const size_t at = text->find(field);
  if (at == std::string::npos) return 0;
  return std::strtoull(text->c_str() + at + field.size(), nullptr, 10) * 1024;
}

std::string load_average() {
  mivo::Result<std::string> text = mivo::read_file("/proc/loadavg");
  if (!text.ok()) return "?";
  return text->substr(0, text->find(' '));
}

double usage_seconds(AppState& app, int rounds, uint64_t& bytes) {
  const auto t0 = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    mivo::server::ApiResult<mivo::server::DatabaseUsage> u =
        mivo::server::measure_database(app, "t", "usage", std::nullopt);
    if (!u.ok()) std::exit(1);
    bytes = u.value().disk_bytes;
  }
  return seconds_since(t0) / rounds;
}

}  // namespace

// A cached engine absorbing writes for a long while: the registry's memory
// estimate next to the growth of the process's anonymous resident memory,
// every 20000 rows.
int memory_run() {
  const std::string root = scratch_dir();
  std::mt19937_64 rng(11);
  const CollectionRef ref{"t", "memory", "m"};
  constexpr size_t kStart = 100000;
  auto cached = registry_at(root, false);
  fill(*cached, ref, kStart, rng);
  size_t next_id = kStart;
  (void)write_seconds(*cached, ref, true, 1, 100, next_id, kStart, rng);
  const uint64_t estimate0 = cached->counters().cached_bytes;
  const uint64_t anon0 = resident_bytes("RssAnon:");
  for (int step = 1; step <= 10; ++step) {
    const double s = write_seconds(*cached, ref, true, 200, 100, next_id, kStart, rng);
    std::printf("%zu rows: estimate %+.1f MiB, anonymous resident %+.1f MiB, %.2f ms per 100-row add; load %s\n",
                next_id, (static_cast<double>(cached->counters().cached_bytes) - estimate0) / (1 << 20),
                (static_cast<double>(resident_bytes("RssAnon:")) - static_cast<double>(anon0)) / (1 << 20), s * 1e3,
                load_average().c_str());
  }
  cached.reset();
  check(mivo::remove_tree_if_exists(root), "cleanup");
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "memory") return memory_run();
  const bool full = full_run(argc, argv);
  const size_t read_vectors = full ? 1000000 : 100000;
  const size_t usage_vectors = full ? 50000 : 5000;
  constexpr int kCollections = 20;
  std::printf("bench_collection_registry  %s\n", build_label().c_str());
  const std::string root = scratch_dir();
  std::mt19937_64 rng(7);

  {
    auto writer = registry_at(root, false);
    fill(*writer, {"t", "read", "big"}, read_vectors, rng);
    for (int i = 0; i < kCollections; ++i) fill(*writer, {"t", "usage", "c" + std::to_string(i)}, usage_vectors, rng);
  }

  const CollectionRef big{"t", "read", "big"};
  {
    auto per_request = registry_at(root, true);
    (void)query_seconds(*per_request, big, 1, rng);  // files warm in the page cache
    const double cold = query_seconds(*per_request, big, full ? 5 : 10, rng);
    auto cached = registry_at(root, false);
    (void)query_seconds(*cached, big, 1, rng);  // the one open
    const double warm = query_seconds(*cached, big, 200, rng);
    std::printf("read %zu x %llu top-10 query: open per request %.2f ms, cached engine %.3f ms, ratio %.0fx\n",
                read_vectors, static_cast<unsigned long long>(kD), cold * 1e3, warm * 1e3, cold / warm);
  }

  {
    AppState app;
    app.local_root = root;
    app.storage_uri = root;
    uint64_t bytes_cold = 0;
    uint64_t bytes_cached = 0;
    app.collections = registry_at(root, true);
    (void)usage_seconds(app, 1, bytes_cold);
    const double cold = usage_seconds(app, 3, bytes_cold);
    app.collections = registry_at(root, false);
    (void)usage_seconds(app, 1, bytes_cached);
    const double warm = usage_seconds(app, 20, bytes_cached);
    std::printf("usage of %d collections x %zu: cold %.1f ms, cached %.2f ms, ratio %.0fx (same bytes: %s)\n",
                kCollections, usage_vectors, cold * 1e3, warm * 1e3, cold / warm,
                bytes_cold == bytes_cached ? "yes" : "NO");
  }
  for (const size_t vectors : {size_t{20000}, size_t{200000}}) {
    const CollectionRef ref{"t", "write", "w" + std::to_string(vectors)};
    {
      auto writer = registry_at(root, false);
      fill(*writer, ref, vectors, rng);
    }
    constexpr size_t kRows = 10;
    size_t next_id = vectors;
    const int per_request_requests = vectors > 100000 ? 6 : 20;
    const int cached_requests = 1000;
    for (const bool add : {true, false}) {
      auto per_request = registry_at(root, true);
      (void)write_seconds(*per_request, ref, add, 1, kRows, next_id, vectors, rng);  // files warm
      const double cold = write_seconds(*per_request, ref, add, per_request_requests, kRows, next_id, vectors, rng);
      auto cached = registry_at(root, false);
      (void)write_seconds(*cached, ref, add, 1, kRows, next_id, vectors, rng);  // the one open
      const uint64_t estimate_before = cached->counters().cached_bytes;
      const uint64_t resident_before = resident_bytes();
      const double warm = write_seconds(*cached, ref, add, cached_requests, kRows, next_id, vectors, rng);
      const uint64_t estimate_after = cached->counters().cached_bytes;
      const uint64_t resident_after = resident_bytes();
      std::printf(
          "%s of %zu rows into %zu x %llu: open per request %.2f ms, cached engine %.3f ms (mean of %d, flushes "
          "included), ratio %.0fx; cache estimate %.1f -> %.1f MiB, process resident size %+.1f MiB; load %s\n",
          add ? "add" : "upsert", kRows, vectors, static_cast<unsigned long long>(kD), cold * 1e3, warm * 1e3,
          cached_requests, cold / warm, static_cast<double>(estimate_before) / (1 << 20),
          static_cast<double>(estimate_after) / (1 << 20),
          (static_cast<double>(resident_after) - static_cast<double>(resident_before)) / (1 << 20),
          load_average().c_str());
    }
  }
  check(mivo::remove_tree_if_exists(root), "cleanup");
  return 0;
}
