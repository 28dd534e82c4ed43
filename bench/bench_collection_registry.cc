// What the collection registry's engine cache buys the server, measured in one
// run against the open-per-request model it replaces (the same registry with
// open_per_request set: every lease opens the collection from disk and closes
// it at the end):
//  - one read (a top-10 query) of a d=128 collection whose vectors carry
//    3-field metadata: per request vs through the cached engine;
//  - the usage of a database of 20 such smaller collections (what the quota
//    usage route and the disk check measure): cold (every collection opened
//    and closed) vs with the engines cached.
// Each line prints both figures and the ratio (per-request time / cached time).
//
// Usage: bench_collection_registry [full]   (default 100000 vectors for the
// read and 20 x 5000 for the usage; full: 1000000 and 20 x 50000, also via
// MIVO_BENCH_FULL=1). Files go to $TMPDIR (or /tmp).
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/app_state.h"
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

int main(int argc, char** argv) {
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
  check(mivo::remove_tree_if_exists(root), "cleanup");
  return 0;
}
