// In-process job tests: a server state on a scratch data root with the job
// table, the collection registry and (optionally) the job threads, requests
// through the real pipeline, and a bounded wait for a job's end.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "api/pipeline.h"
#include "app_test_util.h"
#include "base/app_state.h"
#include "collections/collection_directories.h"
#include "collections/collection_registry.h"
#include "jobs/job_table.h"
#include "jobs/job_workers.h"
#include "storage/engine/batch_row.h"
#include "storage/engine/write_mode.h"
#include "stores/auth_store.h"
#include "stores/quota_store.h"

namespace mivo::test {

using namespace mivo::server;  // NOLINT: test helpers speak the server's types

inline constexpr char kDevKey[] = "mivodev";
inline constexpr char kOtherKey[] = "otherkey";  // bound to tenant "other"

inline AppState job_app(const std::string& root, uint64_t workers, bool run_jobs,
                        std::string_view quota_text = R"({"tenant_quotas":[],"database_quotas":[]})") {
  AuthStoreFile auth = default_auth_store();
  auth.api_keys.push_back({kOtherKey, "other"});
  auth.principals.push_back(Principal{"other", std::string("other"), {}, {"read", "write"}});
  auth.role_bindings.push_back(
      RoleBinding{"other", std::string("other"), std::nullopt, std::nullopt, {"read", "write"}});
  AppState app = test_app::app_at(RegistryOptions{root, root});
  app.auth = std::make_shared<const AuthState>(build_auth_state(std::move(auth)));
  app.quotas = std::make_shared<const QuotaState>(build_quota_state(*parse_quota_store(quota_text)));
  app.job_store_path = root + "/job_store.json";
  app.job_workers = workers;
  app.jobs = std::make_shared<SharedJobTable>(JobTable{});
  if (run_jobs) app.job_runner = std::make_shared<JobWorkers>(workers);
  return app;
}

// A record as the table holds it, for dev/db/<collection>.
inline JobRecord job_record(std::string id, JobType type, JobStatus status, std::string collection = "c",
                            std::optional<std::string> snapshot = std::nullopt) {
  JobRecord r;
  r.job_id = std::move(id);
  r.job_type = type;
  r.status = status;
  r.tenant = "dev";
  r.database = "db";
  r.collection = std::move(collection);
  r.snapshot_name = std::move(snapshot);
  r.created_at = "1";
  return r;
}

// Collections of dev/db with d=8 and seeded rows "id<N>", through the registry.
inline constexpr uint64_t kJobTestDim = 8;

inline void create_collection(AppState& app, const std::string& name) {
  ASSERT_TRUE(create_collection_dir(app.local_root, "dev", "db", name).ok());
  CollectionRegistry::Lease lease = app.collections->acquire({"dev", "db", name}, LockMode::kExclusive);
  ASSERT_FALSE(lease.create(CollectionSettings{kJobTestDim, 4, 42, Metric::l2}, std::nullopt).has_value());
}

inline void write_rows(AppState& app, const std::string& name, int first, int count) {
  CollectionRegistry::Lease lease = app.collections->acquire({"dev", "db", name}, LockMode::kExclusive);
  ApiResult<Engine*> e = lease.engine(std::nullopt);
  ASSERT_TRUE(e.ok()) << e.error().message;
  ASSERT_TRUE(e.value()->insert_batch(test_app::patterned_rows(first, count, kJobTestDim), WriteMode::upsert).ok());
  ASSERT_FALSE(lease.finish_write(std::nullopt).has_value());
}

// The live count through a shared lease (the cached engine when there is one).
inline uint64_t live_count(AppState& app, const std::string& name) {
  CollectionRegistry::Lease lease = app.collections->acquire({"dev", "db", name}, LockMode::kShared);
  ApiResult<Engine*> e = lease.engine(std::nullopt);
  return e.ok() ? e.value()->count(nullptr) : UINT64_MAX;
}

inline Response call(AppState& app, const std::string& method, const std::string& target,
                     const std::string& key = kDevKey, const std::string& body = "") {
  Request r;
  r.method = method;
  r.set_target(target);
  r.headers.add("Authorization", "ApiKey " + key);
  if (method == "POST" && target.rfind("/v1/jobs/", 0) != 0) {
    r.headers.add("Content-Type", "application/json");
    r.body = body.empty() ? "{}" : body;
  }
  return dispatch(std::move(r), app);
}

// The record once it is terminal (or as it stands after the time runs out).
inline JobRecord wait_for_end(AppState& app, const std::string& id, int timeout_ms = 30000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    JobRecord r;
    {
      SharedJobTable::Guard g = app.jobs->lock();
      r = g.table().records.at(id);
    }
    if (is_terminal(r.status) || std::chrono::steady_clock::now() > deadline) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Lets go of the job threads and waits until the last job task is over (a
// task holds the threads through its own copy of the state, and its last
// dispatch still rewrites job_store.json after the record shows the end).
inline void stop_jobs(AppState& app) {
  std::weak_ptr<JobWorkers> workers = app.job_runner;
  app.job_runner.reset();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!workers.expired() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(workers.expired());
}

// "job_N" of a 202 answer {"job_id":"job_N","status":"queued"}.
inline std::string submitted_id(const Response& r) {
  EXPECT_EQ(r.status, 202u) << r.body;
  const std::string key = R"("job_id":")";
  const size_t a = r.body.find(key);
  if (a == std::string::npos) return "";
  const size_t from = a + key.size();
  return r.body.substr(from, r.body.find('"', from) - from);
}

}  // namespace mivo::test
