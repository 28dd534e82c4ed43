// What the job system costs, measured in one run against the plain work:
//  - a snapshot job and a restore job of a d=128 collection (the collection's
//    directory copied flat, staged and swapped in by one exchange; a restore
//    also removes the tree it replaced) against a plain recursive copy of the
//    same files; target ratio <= 1.5;
//  - the round trip of a compact job on an idle server (submitted through the
//    request pipeline, dispatched to a job thread, run, recorded, seen as
//    succeeded) against the same compaction done directly on the collection;
//  - a quota usage request while an index job builds the collection's graph,
//    against the same request on the idle server (the usage reads a job's
//    collection from its files instead of waiting for the job).
// Each line prints both figures and the ratio (job / plain).
//
// Usage: bench_jobs [full]   (default 100000 vectors; full: 1000000, also via
// MIVO_BENCH_FULL=1). Files go to $TMPDIR (or /tmp).
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/pipeline.h"
#include "base/app_state.h"
#include "collections/collection_directories.h"
#include "collections/collection_registry.h"
#include "common/file.h"
#include "jobs/job_record.h"
#include "jobs/job_runner.h"
#include "jobs/job_table.h"
#include "jobs/job_workers.h"
#include "storage/engine/batch_row.h"
#include "storage/engine/write_mode.h"
#include "stores/auth_store.h"
#include "stores/quota_store.h"

#include "bench_util.h"

namespace {

using namespace bench_util;
using namespace mivo::server;

constexpr uint64_t kD = 128;
constexpr size_t kBatch = 10000;

void fill(AppState& app, const std::string& name, size_t vectors) {
  std::mt19937_64 rng(7);
  std::normal_distribution<float> normal;
  check(create_collection_dir(app.local_root, "dev", "db", name), "mkdir");
  CollectionRegistry::Lease lease = app.collections->acquire({"dev", "db", name}, LockMode::kExclusive);
  if (auto err = lease.create(CollectionSettings{kD, 4, 42, mivo::Metric::ip}, std::nullopt)) {
    std::fprintf(stderr, "create failed: %s\n", err->message.c_str());
    std::exit(1);
  }
  ApiResult<mivo::Engine*> engine = lease.engine(std::nullopt);
  if (!engine.ok()) {
    std::fprintf(stderr, "open failed: %s\n", engine.error().message.c_str());
    std::exit(1);
  }
  for (size_t first = 0; first < vectors; first += kBatch) {
    std::vector<mivo::BatchRow> rows(std::min(kBatch, vectors - first));
    for (size_t k = 0; k < rows.size(); ++k) {
      rows[k].id = "v" + std::to_string(first + k);
      rows[k].vector.resize(kD);
      for (float& x : rows[k].vector) x = normal(rng);
    }
    check(engine.value()->insert_batch(std::move(rows), mivo::WriteMode::insert), "insert_batch");
  }
  if (auto err = lease.finish_write(std::nullopt)) {
    std::fprintf(stderr, "close failed: %s\n", err->message.c_str());
    std::exit(1);
  }
}

JobRecord record(JobType type, const std::string& collection, const std::string& snapshot) {
  JobRecord r;
  r.job_id = "job_1";
  r.job_type = type;
  r.tenant = "dev";
  r.database = "db";
  r.collection = collection;
  r.snapshot_name = snapshot;
  r.created_at = "1";
  return r;
}

// The best of `rounds` runs of f, in seconds.
template <class F>
double best_of(int rounds, F f) {
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, seconds_since(t0));
  }
  return best;
}

void plain_copy(const std::string& from, const std::string& to) {
  std::filesystem::remove_all(to);
  std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
}

uint64_t dir_bytes(const std::string& path) {
  uint64_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(path)) {
    if (e.is_regular_file()) n += e.file_size();
  }
  return n;
}

std::string load_average() {
  mivo::Result<std::string> text = mivo::read_file("/proc/loadavg");
  if (!text.ok()) return "?";
  return text->substr(0, text->find(' '));
}

void print(const char* what, double job, double plain) {
  std::printf("%-44s %10.3f ms   plain %10.3f ms   ratio %.2f\n", what, job * 1e3, plain * 1e3, job / plain);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t vectors = full_run(argc, argv) ? 1000000 : 100000;
  std::printf("bench_jobs  %s  vectors=%zu d=%llu\n", build_label().c_str(), vectors,
              static_cast<unsigned long long>(kD));
  const std::string root = scratch_dir();
  AppState app;
  app.auth = std::make_shared<const AuthState>(build_auth_state(default_auth_store()));
  app.quotas = std::make_shared<const QuotaState>();
  app.local_root = root;
  app.storage_uri = root;
  app.job_store_path = root + "/job_store.json";
  app.job_workers = 2;
  app.collections = std::make_shared<CollectionRegistry>(RegistryOptions{root, root});
  app.jobs = std::make_shared<SharedJobTable>(JobTable{});

  fill(app, "big", vectors);
  const std::string big = collection_path(root, "dev", "db", "big");
  std::printf("collection: %.1f MB in its directory\n", static_cast<double>(dir_bytes(big)) / 1e6);
  const std::string plain_target = root + "/plain_copy";
  constexpr int kRounds = 5;

  const double copy = best_of(kRounds, [&] { plain_copy(big, plain_target); });
  const double snapshot = best_of(kRounds, [&] {
    check(run_job_work(app, record(JobType::kSnapshot, "big", "s")), "snapshot");
  });
  print("snapshot job work", snapshot, copy);
  const double copy2 = best_of(kRounds, [&] { plain_copy(big, plain_target); });
  const double restore = best_of(kRounds, [&] {
    check(run_job_work(app, record(JobType::kRestore, "big", "s")), "restore");
  });
  print("restore job work", restore, copy2);

  // Round trip of a compact job on an idle server, against the compaction alone.
  fill(app, "small", 10000);
  const double direct = best_of(20, [&] {
    CollectionRegistry::Lease lease = app.collections->acquire({"dev", "db", "small"}, LockMode::kExclusive);
    ApiResult<mivo::Engine*> e = lease.engine(std::nullopt);
    if (!e.ok()) {
      std::fprintf(stderr, "open failed: %s\n", e.error().message.c_str());
      std::exit(1);
    }
    check(e.value()->flush(), "flush");
    check(e.value()->compact_segments(), "compact_segments");
    if (auto err = lease.finish_write(std::nullopt)) {
      std::fprintf(stderr, "close failed: %s\n", err->message.c_str());
      std::exit(1);
    }
  });
  app.job_runner = std::make_shared<JobWorkers>(app.job_workers);
  const double round_trip = best_of(20, [&] {
    Request req;
    req.method = "POST";
    req.set_target("/v1/tenants/dev/databases/db/collections/small/compact");
    req.headers.add("Authorization", "ApiKey mivodev");
    req.headers.add("Content-Type", "application/json");
    req.body = "{}";
    const Response r = dispatch(std::move(req), app);
    if (r.status != 202) {
      std::fprintf(stderr, "submission failed: %u %s\n", r.status, r.body.c_str());
      std::exit(1);
    }
    const size_t at = r.body.find("job_", 8);
    const std::string id = r.body.substr(at, r.body.find('"', at) - at);
    for (;;) {
      {
        SharedJobTable::Guard g = app.jobs->lock();
        const JobStatus s = g.table().records.at(id).status;
        if (s == JobStatus::kSucceeded) break;
        if (s == JobStatus::kFailed) {
          std::fprintf(stderr, "compact job failed: %s\n", g.table().records.at(id).error->c_str());
          std::exit(1);
        }
      }
      std::this_thread::yield();
    }
  });
  print("compact job round trip (submit -> succeeded)", round_trip, direct);

  // Quota usage of the database while an index job builds the big
  // collection's graph, against the same request on the idle server.
  auto request = [&](const char* method, const std::string& target) {
    Request req;
    req.method = method;
    req.set_target(target);
    req.headers.add("Authorization", "ApiKey mivodev");
    if (std::string(method) == "POST") {
      req.headers.add("Content-Type", "application/json");
      req.body = "{}";
    }
    return dispatch(std::move(req), app);
  };
  const std::string usage_target = "/v1/tenants/dev/databases/db/quota_usage";
  const Response index = request("POST", "/v1/tenants/dev/databases/db/collections/big/index");
  const size_t at = index.body.find("job_", 8);
  const std::string index_id = index.body.substr(at, index.body.find('"', at) - at);
  auto index_status = [&] {
    SharedJobTable::Guard g = app.jobs->lock();
    return g.table().records.at(index_id).status;
  };
  while (index_status() == JobStatus::kQueued) std::this_thread::yield();
  std::string usage_during_body;
  const double usage_during = best_of(1, [&] { usage_during_body = request("GET", usage_target).body; });
  const bool still_running = index_status() == JobStatus::kRunning;
  while (!is_terminal(index_status())) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const double usage_idle = best_of(kRounds, [&] { (void)request("GET", usage_target); });
  print("quota usage during an index job / idle", usage_during, usage_idle);
  std::printf("  (the job was %s when the usage answered: %s)\n", still_running ? "still running" : "over",
              usage_during_body.c_str());
  std::printf("load average %s\n", load_average().c_str());

  std::weak_ptr<JobWorkers> workers = app.job_runner;
  app.job_runner.reset();
  while (!workers.expired()) std::this_thread::yield();
  app.collections.reset();
  check(mivo::remove_tree_if_exists(root), "cleanup");
  return 0;
}
