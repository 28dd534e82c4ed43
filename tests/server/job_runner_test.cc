// Jobs that really run, on the job threads, against collections of the
// registry: compaction and index builds on the cached engine, snapshot and
// restore round trips (extra files gone, a deleted collection recreated, a
// neighbour named "c.tmp" untouched, no stale cached engine), the failure
// texts, and an internal error that fails its job and frees its slot.
#include <gtest/gtest.h>

#include <future>

#include "collections/collection_directories.h"
#include "common/file.h"
#include "job_test_util.h"
#include "jobs/dir_replace.h"
#include "jobs/job_dispatch.h"
#include "jobs/job_runner.h"
#include "jobs/job_store.h"
#include "test_support.h"

namespace mivo::server {
namespace {

using test::call;
using test::wait_for_end;

const std::string kDb = "/v1/tenants/dev/databases/db/collections/";

class JobRunner : public ::testing::Test {
 protected:
  void SetUp() override { app_ = test::job_app(dir_.path(), 2, true); }
  void TearDown() override { test::stop_jobs(app_); }

  void create(const std::string& name) { test::create_collection(app_, name); }
  void write(const std::string& name, int first, int count) { test::write_rows(app_, name, first, count); }
  uint64_t count(const std::string& name) { return test::live_count(app_, name); }
  JobRecord run(const std::string& collection, const std::string& route, const std::string& body = "{}") {
    const std::string id = test::submitted_id(call(app_, "POST", kDb + collection + "/" + route, test::kDevKey, body));
    return wait_for_end(app_, id);
  }
  std::string dir(const std::string& name) { return collection_path(dir_.path(), "dev", "db", name); }

  test::ScratchDir dir_;
  AppState app_;
};

TEST_F(JobRunner, CompactAndIndexUseTheCollection) {
  create("c");
  for (int i = 0; i < 12; ++i) write("c", i * 10, 10);  // a dozen flushes: segments to merge
  EXPECT_EQ(count("c"), 120u);  // leaves an engine cached
  JobRecord compact = run("c", "compact");
  EXPECT_EQ(compact.status, JobStatus::kSucceeded) << compact.error.value_or("");
  EXPECT_EQ(compact.attempts, 1u);
  EXPECT_TRUE(compact.started_at && compact.completed_at);
  JobRecord index = run("c", "index");
  EXPECT_EQ(index.status, JobStatus::kSucceeded) << index.error.value_or("");
  EXPECT_EQ(count("c"), 120u);
  EXPECT_EQ(app_.collections->counters().max_engines_per_directory, 1u);

  JobRecord missing = run("nope", "compact");
  EXPECT_EQ(missing.status, JobStatus::kFailed);
  EXPECT_EQ(missing.error, "collection 'nope' does not exist in tenant 'dev' database 'db'");
  EXPECT_FALSE(path_exists(dir("nope")));

  // The file shows every outcome.
  Result<std::vector<JobRecord>> file = load_job_store(app_.job_store_path);
  ASSERT_TRUE(file.ok());
  ASSERT_EQ(file->size(), 3u);
  EXPECT_EQ((*file)[0].status, JobStatus::kSucceeded);
  EXPECT_EQ((*file)[2].status, JobStatus::kFailed);
}

TEST_F(JobRunner, SnapshotRestoreRoundTrip) {
  create("c");
  write("c", 0, 100);
  create("c.tmp");
  write("c.tmp", 0, 10);

  JobRecord snap = run("c", "snapshot", R"({"snapshot_name":"s1"})");
  ASSERT_EQ(snap.status, JobStatus::kSucceeded) << snap.error.value_or("");
  const std::string s1 = dir_.path() + "/snapshots/dev/db/c/s1";
  EXPECT_TRUE(path_exists(s1 + "/manifest.json"));

  // Changes after the snapshot, read once so an engine is cached.
  write("c", 100, 50);
  ASSERT_TRUE(write_file(dir("c") + "/extra.bin", "x").ok());
  EXPECT_EQ(count("c"), 150u);

  JobRecord restore = run("c", "restore", R"({"snapshot_name":"s1"})");
  ASSERT_EQ(restore.status, JobStatus::kSucceeded) << restore.error.value_or("");
  EXPECT_EQ(count("c"), 100u);
  EXPECT_FALSE(path_exists(dir("c") + "/extra.bin"));
  EXPECT_EQ(count("c.tmp"), 10u);
  EXPECT_FALSE(path_exists(job_staging_root(dir_.path()) + "/" + restore.job_id));

  // A deleted collection comes back.
  {
    CollectionRegistry::Lease lease = app_.collections->acquire({"dev", "db", "c"}, LockMode::kExclusive);
    ASSERT_TRUE(lease.drop_engine().ok());
    ASSERT_TRUE(remove_tree_if_exists(dir("c")).ok());
  }
  EXPECT_EQ(run("c", "restore", R"({"snapshot_name":"s1"})").status, JobStatus::kSucceeded);
  EXPECT_EQ(count("c"), 100u);

  // Without a name the snapshot is named after the job; the record keeps none.
  JobRecord unnamed = run("c", "snapshot");
  ASSERT_EQ(unnamed.status, JobStatus::kSucceeded) << unnamed.error.value_or("");
  EXPECT_EQ(unnamed.snapshot_name, std::nullopt);
  EXPECT_TRUE(path_exists(dir_.path() + "/snapshots/dev/db/c/snapshot_" + unnamed.created_at + "_" +
                          unnamed.job_id + "/manifest.json"));

  const std::pair<JobRecord, std::string> failures[] = {
      {run("c", "restore", R"({"snapshot_name":"nope"})"),
       "snapshot 'nope' not found for collection 'c' in tenant 'dev' database 'db'"},
      {run("zz", "snapshot"), "collection 'zz' does not exist in tenant 'dev' database 'db'"},
  };
  for (const auto& [record, text] : failures) {
    EXPECT_EQ(record.status, JobStatus::kFailed);
    EXPECT_EQ(record.error, text);
  }
  EXPECT_EQ(count("c.tmp"), 10u);

  // A copy that cannot be put in place (the snapshot area holds a file where
  // the collection's directory goes) fails its job and leaves no copy behind.
  ASSERT_TRUE(write_file(dir_.path() + "/snapshots/dev/db/c.tmp", "").ok());
  JobRecord blocked = run("c.tmp", "snapshot", R"({"snapshot_name":"s"})");
  EXPECT_EQ(blocked.status, JobStatus::kFailed);
  EXPECT_FALSE(path_exists(job_staging_root(dir_.path()) + "/" + blocked.job_id));
}

// A broken invariant inside a job fails that job with its text; its slot goes
// to the next job.
TEST_F(JobRunner, InternalErrorFailsTheJob) {
  app_.job_workers = 1;
  create("c");
  {
    SharedJobTable::Guard g = app_.jobs->lock();
    for (const char* id : {"job_1", "job_2"}) {
      g.table().records.emplace(id, test::job_record(id, JobType::kCompact, JobStatus::kQueued));
    }
    g.table().next_job_number = 3;
    bool free = false;
    ASSERT_EQ(start_queued_jobs(g.table(), 1, free), std::vector<std::string>{"job_1"});
  }
  run_job(app_, "job_1", [](AppState&, const JobRecord&) -> Status { fatal("engine invariant broken"); });
  JobRecord bad = wait_for_end(app_, "job_1");
  EXPECT_EQ(bad.status, JobStatus::kFailed);
  EXPECT_EQ(bad.error, "engine invariant broken");
  EXPECT_EQ(wait_for_end(app_, "job_2").status, JobStatus::kSucceeded);
  EXPECT_EQ(run("c", "compact").status, JobStatus::kSucceeded);
}

// A broken invariant outside a job's work (while its outcome is recorded, or
// in the dispatch after it) ends that task only: the job thread goes on with
// the next one and the process keeps serving.
TEST(JobWorkers, ThrowingTaskEndsAlone) {
  JobWorkers workers(1);
  std::promise<void> ran;
  workers.post([] { fatal("broken while recording"); });
  workers.post([&ran] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

}  // namespace
}  // namespace mivo::server
