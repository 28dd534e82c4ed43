// Quota checks: the limit rule (database entry, else tenant entry), the vector
// check over distinct new ids (all-stored requests pass even a limit of 0),
// the disk growth of a row and the disk check at its boundary, the snapshot
// check, saturation, and a database measured while one collection is held and
// another busy (its figure then comes from its files, and must match), and
// usage and the snapshot check answering at once while a job holds a
// collection, with the figures an open would give.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "api/request_context.h"
#include "app/collection_routes.h"
#include "base/app_state.h"
#include "collections/collection_registry.h"
#include "jobs/job_table.h"
#include "quotas/quota_checks.h"
#include "storage/engine/write_mode.h"
#include "test_support.h"

namespace mivo::server {
namespace {

using Lease = CollectionRegistry::Lease;

BatchRow row(std::string id, size_t dim = 3) {
  BatchRow r;
  r.id = std::move(id);
  r.vector.assign(dim, 0.5f);
  return r;
}

struct Fixture {
  explicit Fixture(QuotaStoreFile quotas = {}) {
    app.local_root = root.path();
    app.storage_uri = root.path();
    app.quotas = std::make_shared<const QuotaState>(build_quota_state(std::move(quotas)));
    app.collections = std::make_shared<CollectionRegistry>(RegistryOptions{root.path(), root.path()});
  }
  void create(const std::string& name, int vectors) {
    ASSERT_TRUE(create_collection_dir(root.path(), "t", "db", name).ok());
    const CollectionRef ref{"t", "db", name};
    Lease lease = app.collections->acquire(ref, LockMode::kExclusive);
    ASSERT_FALSE(lease.create(CollectionSettings{3, 4, 42, Metric::ip}, std::nullopt));
    std::vector<BatchRow> rows;
    for (int i = 0; i < vectors; ++i) rows.push_back(row("v" + std::to_string(i)));
    ApiResult<Engine*> e = lease.engine(std::nullopt);
    ASSERT_TRUE(e.ok());
    ASSERT_TRUE(e.value()->insert_batch(std::move(rows), WriteMode::insert).ok());
    ASSERT_FALSE(lease.finish_write(std::nullopt));
  }
  test::ScratchDir root;
  AppState app;
};

QuotaStoreFile database_limits(std::optional<uint64_t> max_vectors, std::optional<uint64_t> max_disk_bytes) {
  QuotaStoreFile f;
  f.database_quotas.push_back(DatabaseQuota{"t", "db", std::nullopt, max_vectors, max_disk_bytes, std::nullopt});
  return f;
}

TEST(QuotaChecks, LimitRuleTable) {
  QuotaStoreFile f;
  f.tenant_quotas.push_back(TenantQuota{"t", 1, 5, std::nullopt, 3});
  f.database_quotas.push_back(DatabaseQuota{"t", "unset", std::nullopt, std::nullopt, 77, std::nullopt});
  f.database_quotas.push_back(DatabaseQuota{"t", "set", std::nullopt, 50, std::nullopt, 0});
  const QuotaState q = build_quota_state(std::move(f));
  struct Case {
    const char* tenant;
    const char* database;
    std::optional<uint64_t> collections, vectors, disk, jobs;
  };
  const Case cases[] = {
      {"t", "unset", 1, 5, 77, 3},  // the database entry sets only the disk limit
      {"t", "set", 1, 50, std::nullopt, 0},
      {"t", "other", 1, 5, std::nullopt, 3},  // the tenant's limits, per database
      {"u", "db", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tenant) + "/" + c.database);
    const EffectiveQuota e = effective_quota(q, c.tenant, c.database);
    EXPECT_EQ(e.max_collections, c.collections);
    EXPECT_EQ(e.max_vectors, c.vectors);
    EXPECT_EQ(e.max_disk_bytes, c.disk);
    EXPECT_EQ(e.max_concurrent_jobs, c.jobs);
    EXPECT_EQ(effective_max_disk_bytes(q, c.tenant, c.database), c.disk);
  }
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(saturating_add(kMax, 1), kMax);
  EXPECT_EQ(saturating_add(kMax - 1, 1), kMax);
  EXPECT_EQ(saturating_add(2, 3), 5u);
}

TEST(QuotaChecks, VectorQuotaCountsDistinctNewIds) {
  Fixture f;
  f.create("c", 8);  // v0..v7
  f.create("big", 100);
  Lease lease = f.app.collections->acquire({"t", "db", "c"}, LockMode::kExclusive);
  const Engine& engine = *lease.engine(std::nullopt).value();
  struct Case {
    std::optional<uint64_t> limit;
    std::vector<std::string> ids;
    std::string error;  // empty: passes
  };
  const std::string refused = "vector quota exceeded for tenant='t' database='db' ";
  const Case cases[] = {
      {10, {"a", "b", "a", "v3"}, ""},  // two new ids: projected 10 = limit
      {10, {"a", "b", "a", "v3", "c"}, refused + "(current=8, projected=11, limit=10)"},
      {0, {"v1", "v2", "v1"}, ""},  // nothing new passes even a limit of 0
      {0, {"v1", "new"}, refused + "(current=8, projected=9, limit=0)"},
      {std::nullopt, {"a", "b", "c", "d", "e", "f"}, ""},
  };
  for (const Case& c : cases) {
    const QuotaState q = build_quota_state(database_limits(c.limit, std::nullopt));
    const std::optional<ApiError> e = check_vector_quota(q, "t", "db", engine, c.ids, RequestId("r"));
    if (c.error.empty()) {
      EXPECT_FALSE(e.has_value()) << e->message;
    } else {
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(e->status(), 429u);
      EXPECT_EQ(e->message, c.error);
      EXPECT_EQ(e->request_id, RequestId("r"));
    }
  }
}

TEST(QuotaChecks, RowGrowthBytes) {
  EXPECT_EQ(row_growth_bytes(row("a")), 59u);  // 24 + {} + no document + 1 + 32
  BatchRow r = row("id", 2);
  r.properties["k"] = JsonValue(uint64_t{1});
  r.properties["s"] = JsonValue(std::string("x\n"));
  r.document = "doc";
  // {"k":1,"s":"x\n"} is 17 bytes: braces 2, "k":1 5, "s":"x\n" 9, one comma
  EXPECT_EQ(row_growth_bytes(r), 16u + 17u + 3u + 2u + 32u);
}

TEST(QuotaChecks, DiskQuotaAtItsBoundary) {
  Fixture probe;
  probe.create("c", 2);
  probe.create("d", 1);
  const uint64_t usage = database_usage(probe.app, "t", "db", std::nullopt).value();
  ASSERT_GT(usage, 0u);
  struct Case {
    uint64_t limit;
    std::vector<BatchRow> rows;
    bool passes;
  };
  const Case cases[] = {
      {usage + 59, {row("a")}, true},
      {usage + 58, {row("a")}, false},
      {usage + 59, {row("a"), row("a", 30), row("v0", 3000)}, true},  // repeats and stored ids add nothing
      {usage, {row("v1")}, true},
  };
  for (const Case& c : cases) {
    Fixture f(database_limits(std::nullopt, c.limit));
    f.create("c", 2);
    f.create("d", 1);
    Lease lease = f.app.collections->acquire({"t", "db", "c"}, LockMode::kExclusive);
    // As the write routes do under a disk limit: the writes buffered by
    // earlier requests are closed into the files before they are measured.
    ASSERT_TRUE(lease.settle().ok());
    const Engine& engine = *lease.engine(std::nullopt).value();
    const std::optional<ApiError> e = check_disk_quota(f.app, HeldCollection{lease.ref(), engine}, c.rows, "r");
    EXPECT_EQ(!e.has_value(), c.passes);
    if (e) {
      EXPECT_EQ(e->status(), 429u);
      EXPECT_EQ(e->message, "disk quota exceeded for tenant='t' database='db' (current_bytes=" + std::to_string(usage) +
                                ", estimated_growth_bytes=59, projected_bytes=" + std::to_string(usage + 59) +
                                ", limit_bytes=" + std::to_string(c.limit) + ")");
    }
  }
}

TEST(QuotaChecks, BusyCollectionIsMeasuredFromItsFiles) {
  Fixture f;
  f.create("a", 3);
  f.create("b", 5);
  f.create("c", 1);
  const DatabaseUsage free = measure_database(f.app, "t", "db", std::nullopt).value();
  EXPECT_EQ(free.collections, 3u);
  EXPECT_EQ(free.vectors, 9u);
  Lease held = f.app.collections->acquire({"t", "db", "a"}, LockMode::kExclusive);
  const Engine& engine = *held.engine(std::nullopt).value();
  Lease busy = f.app.collections->acquire({"t", "db", "b"}, LockMode::kExclusive);
  const HeldCollection target{held.ref(), engine};
  EXPECT_EQ(database_usage(f.app, "t", "db", std::nullopt, &target).value(), free.disk_bytes);
}

TEST(QuotaChecks, SnapshotQuotaAddsTheCollectionOnce) {
  Fixture probe;
  probe.create("c", 4);
  const uint64_t usage = database_usage(probe.app, "t", "db", std::nullopt).value();
  for (const uint64_t limit : {2 * usage, 2 * usage - 1}) {
    Fixture f(database_limits(std::nullopt, limit));
    f.create("c", 4);
    const std::optional<ApiError> e = check_snapshot_disk_quota(f.app, "t", "db", "c", std::nullopt);
    EXPECT_EQ(e.has_value(), limit < 2 * usage);
    if (e) {
      EXPECT_EQ(e->message, "disk quota exceeded for snapshot enqueue tenant='t' database='db' (current_bytes=" +
                                std::to_string(usage) + ", estimated_snapshot_growth_bytes=" + std::to_string(usage) +
                                ", projected_bytes=" + std::to_string(2 * usage) +
                                ", limit_bytes=" + std::to_string(limit) + ")");
    }
  }
  // A missing collection is the 404 of every route that opens one.
  Fixture f(database_limits(std::nullopt, 1));
  const std::optional<ApiError> missing = check_snapshot_disk_quota(f.app, "t", "db", "nope", std::nullopt);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status(), 404u);
  EXPECT_FALSE(path_exists(f.root.file("t")));
}

// While a job holds a collection (here as the index job holds it: begun,
// engine open), quota usage and the snapshot's disk check answer without
// waiting for it, with the figures an open of the directory would give: the
// writes a request left buffered count once the job's begin closed them, a
// file's replacement counts only once it is renamed into place, and the
// answers equal those given after the job let go.
TEST(QuotaChecks, UsageAndSnapshotCheckAnswerWhileAJobHoldsTheCollection) {
  Fixture f(database_limits(std::nullopt, 1));
  f.create("a", 3);
  f.create("b", 5);
  {
    Lease writer = f.app.collections->acquire({"t", "db", "b"}, LockMode::kExclusive);
    Engine& e = *writer.engine(std::nullopt).value();
    ASSERT_TRUE(e.insert_batch({row("w1"), row("w2")}, WriteMode::insert).ok());
    ASSERT_FALSE(writer.finish_write(std::nullopt));  // buffered in the cached engine
  }
  AuthStoreFile auth;
  auth.role_bindings.push_back(RoleBinding{"u", std::nullopt, std::nullopt, std::nullopt, {"read"}});
  f.app.auth = std::make_shared<const AuthState>(build_auth_state(std::move(auth)));
  const RequestContext caller{"u", std::nullopt, {"read"}, std::nullopt};
  const PathParams params{"t", "db", "", ""};
  const Request request;
  struct Answers {
    std::string usage;
    std::string snapshot;
  };
  auto answers = [&]() -> Answers {
    HandlerInput in{f.app, request, params, &caller};
    const Response usage = quota_usage_handler(in);
    EXPECT_EQ(usage.status, 200u) << usage.body;
    const std::optional<ApiError> refused = check_snapshot_disk_quota(f.app, "t", "db", "b", std::nullopt);
    return {usage.body, refused ? refused->message : std::string("passed")};
  };

  std::optional<Lease> job = f.app.collections->acquire({"t", "db", "b"}, LockMode::kExclusive);
  ASSERT_TRUE(job->begin_job().ok());
  ASSERT_TRUE(job->engine(std::nullopt).ok());
  // Measured on another thread: one that waited for the job would never end
  // while this thread holds it, so the wait is bounded and then the job ends.
  auto while_held = [&]() -> Answers {
    std::future<Answers> pending = std::async(std::launch::async, answers);
    if (pending.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "the measurement waited for the job";
      job.reset();
    }
    return pending.get();
  };
  const std::string dir = f.root.file("t/db/b");
  const std::string manifest = read_file(dir + "/manifest.json").value();
  const Answers held = while_held();
  EXPECT_NE(held.usage.find(R"("current_collections":2,"current_vectors":10,)"), std::string::npos) << held.usage;
  struct Step {
    const char* name;
    std::string path;    // written with the manifest's text and 4 bytes more
    const char* rename;  // then renamed to this name, or not
    uint64_t more_bytes;
  };
  const Step steps[] = {
      {"the replacement not yet in place", dir + "/manifest.json.tmp", nullptr, 0},
      {"renamed over the manifest", dir + "/manifest.json.tmp", "manifest.json", 4},
  };
  std::string usage_before = held.usage;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(write_file(s.path, manifest + "    ").ok());
    if (s.rename != nullptr) {
      ASSERT_EQ(::rename(s.path.c_str(), (dir + "/" + s.rename).c_str()), 0);
    }
    const Answers now = while_held();
    const uint64_t bytes_then = std::stoull(usage_before.substr(usage_before.find("current_disk_bytes") + 20));
    const uint64_t bytes_now = std::stoull(now.usage.substr(now.usage.find("current_disk_bytes") + 20));
    EXPECT_EQ(bytes_now, bytes_then + s.more_bytes);
    usage_before = now.usage;
  }
  const Answers last_held = while_held();
  job.reset();
  const Answers after = answers();
  EXPECT_EQ(last_held.usage, after.usage);
  EXPECT_EQ(last_held.snapshot, after.snapshot);
  EXPECT_NE(after.snapshot.find("disk quota exceeded for snapshot enqueue"), std::string::npos) << after.snapshot;
}

TEST(QuotaChecks, UsageRouteCountsTheDatabasesActiveJobs) {
  Fixture f(database_limits(7, std::nullopt));
  f.create("c", 3);
  f.create("d", 2);
  AuthStoreFile auth;
  auth.role_bindings.push_back(RoleBinding{"u", std::nullopt, std::nullopt, std::nullopt, {"read"}});
  f.app.auth = std::make_shared<const AuthState>(build_auth_state(std::move(auth)));
  JobTable table;
  auto job = [&](const char* id, JobStatus status, const char* database, const char* collection) {
    JobRecord r;
    r.job_id = id;
    r.status = status;
    r.tenant = "t";
    r.database = database;
    r.collection = collection;
    table.records[id] = r;
  };
  job("job_1", JobStatus::kQueued, "db", "c");
  job("job_2", JobStatus::kQueued, "db", "gone");  // jobs of any collection of the database count
  job("job_3", JobStatus::kRunning, "db", "d");
  job("job_4", JobStatus::kSucceeded, "db", "c");
  job("job_5", JobStatus::kFailed, "db", "c");
  job("job_6", JobStatus::kCanceled, "db", "d");
  job("job_7", JobStatus::kQueued, "other", "c");
  f.app.jobs = std::make_shared<SharedJobTable>(std::move(table));

  const RequestContext caller{"u", std::nullopt, {"read"}, RequestId("r")};
  const PathParams params{"t", "db", "", ""};
  const Request request;
  HandlerInput in{f.app, request, params, &caller};
  const Response r = quota_usage_handler(in);
  EXPECT_EQ(r.status, 200u);
  const uint64_t bytes = database_usage(f.app, "t", "db", std::nullopt).value();
  EXPECT_EQ(r.body, R"({"tenant":"t","database":"db","max_collections":null,"max_vectors":7,"max_disk_bytes":null,)"
                    R"("max_concurrent_jobs":null,"current_collections":2,"current_vectors":5,"current_disk_bytes":)" +
                        std::to_string(bytes) + R"(,"queued_jobs":2,"running_jobs":1})");

  // One collection whose manifest.json cannot be read as one fails the whole
  // answer with that collection's error, classed as the open's error is.
  const struct {
    const char* manifest;
    unsigned status;
    std::string message;
  } broken[] = {
      {"{", 500, "EOF while parsing an object at line 1 column 1"},
      {R"({"d": "3", "b": 4, "seed": 42, "metric": "ip"})", 400,
       R"(invalid type: string \"3\", expected u64 at line 1 column 9)"},
  };
  ASSERT_TRUE(create_collection_dir(f.root.path(), "t", "db", "e").ok());
  for (const auto& c : broken) {
    SCOPED_TRACE(c.manifest);
    ASSERT_TRUE(write_file(f.root.file("t/db/e/manifest.json"), c.manifest).ok());
    const Response bad = quota_usage_handler(in);
    EXPECT_EQ(bad.status, c.status);
    EXPECT_NE(bad.body.find(c.message), std::string::npos) << bad.body;
  }
}

}  // namespace
}  // namespace mivo::server
