// The job routes and the submission routes through the real pipeline, with
// jobs that never run (no job threads): started jobs stay running and hold
// their slot, so busy slots, quotas and every conflict answer are exact.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/file.h"
#include "job_test_util.h"
#include "jobs/job_record.h"
#include "jobs/job_store.h"
#include "test_support.h"

namespace mivo::server {
namespace {

using test::call;
using test::kDevKey;
using test::kOtherKey;

const std::string kC = "/v1/tenants/dev/databases/db/collections/c";

TEST(JobRoutes, Table) {
  test::ScratchDir dir;
  AppState app = test::job_app(dir.path(), 1, false);
  {
    // A failed job whose budget is spent.
    SharedJobTable::Guard g = app.jobs->lock();
    JobRecord spent = test::job_record("job_9", JobType::kCompact, JobStatus::kFailed);
    spent.attempts = 3;
    g.table().records.emplace(spent.job_id, spent);
    g.table().next_job_number = 1;
  }
  struct Step {
    const char* name;
    std::string method;
    std::string target;
    std::string key;
    std::string body;
    unsigned status;
    std::string answer;  // the whole body, or a part of it when it starts with "~"
  };
  const std::string err = R"({"error":{"code":")";
  const std::vector<Step> steps = {
      {"compact starts at once", "POST", kC + "/compact", kDevKey, "{}", 202, R"({"job_id":"job_1","status":"queued"})"},
      {"index waits for the slot", "POST", kC + "/index", kDevKey, R"({"snapshot_name":"ignored"})", 202,
       R"({"job_id":"job_2","status":"queued"})"},
      {"get running", "GET", "/v1/jobs/job_1", kDevKey, "", 200, R"(~"status":"running")"},
      {"get queued", "GET", "/v1/jobs/job_2", kDevKey, "", 200,
       R"(~"job_type":"index_build","status":"queued","tenant":"dev","database":"db","collection":"c","snapshot_name":null)"},
      {"unknown id, any key", "GET", "/v1/jobs/nope", kOtherKey, "", 404,
       err + R"(not_found","message":"job 'nope' not found","request_id":null}})"},
      {"another tenant's job", "GET", "/v1/jobs/job_1", kOtherKey, "", 403,
       err + R"(forbidden","message":"subject 'other' is bound to tenant 'other' and cannot access tenant 'dev'","request_id":null}})"},
      {"another tenant's cancel", "POST", "/v1/jobs/job_2/cancel", kOtherKey, "", 403, "~forbidden"},
      {"cancel running", "POST", "/v1/jobs/job_1/cancel", kDevKey, "", 409,
       err + R"(conflict","message":"running jobs are not cancelable in this phase","request_id":null}})"},
      {"cancel queued", "POST", "/v1/jobs/job_2/cancel", kDevKey, "", 200,
       R"(~"status":"canceled")"},
      {"cancel again", "POST", "/v1/jobs/job_2/cancel", kDevKey, "", 409,
       err + R"(conflict","message":"job 'job_2' is already terminal","request_id":null}})"},
      {"retry canceled, slots busy", "POST", "/v1/jobs/job_2/retry", kDevKey, "", 200,
       R"(~"status":"queued","tenant":"dev","database":"db","collection":"c","snapshot_name":null,"created_at")"},
      {"retry running", "POST", "/v1/jobs/job_1/retry", kDevKey, "", 409,
       err + R"(conflict","message":"job 'job_1' is not retryable unless failed/canceled","request_id":null}})"},
      {"retry spent", "POST", "/v1/jobs/job_9/retry", kDevKey, "", 409,
       err + R"(conflict","message":"job 'job_9' retry budget exhausted","request_id":null}})"},
      {"restore without name", "POST", kC + "/restore", kDevKey, "{}", 422, "~snapshot_name"},
      {"restore with a slash", "POST", kC + "/restore", kDevKey, R"({"snapshot_name":"a/b"})", 400,
       err + R"(invalid_argument","message":"snapshot_name contains invalid characters or path traversal sequences","request_id":null}})"},
      {"restore with an empty name", "POST", kC + "/restore", kDevKey, R"({"snapshot_name":""})", 400,
       "~snapshot_name contains invalid"},
      {"snapshot with a null name", "POST", kC + "/snapshot", kDevKey, R"({"snapshot_name":null})", 202,
       R"({"job_id":"job_3","status":"queued"})"},
      {"submission for another tenant", "POST", kC + "/compact", kOtherKey, "{}", 403, "~forbidden"},
      {"list", "GET", kC + "/jobs", kDevKey, "", 200, R"(~{"jobs":[{"job_id":"job_1")"},
      {"list of a collection never seen", "GET", "/v1/tenants/dev/databases/db/collections/zz/jobs", kDevKey, "",
       200, R"({"jobs":[]})"},
      {"list, bad name, unauthorized", "GET", "/v1/tenants/dev/databases/db/collections/../jobs", kOtherKey, "",
       403, "~forbidden"},
      {"list, bad name", "GET", "/v1/tenants/dev/databases/db/collections/../jobs", kDevKey, "", 400,
       "~collection contains invalid"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    const Response r = call(app, s.method, s.target, s.key, s.body);
    EXPECT_EQ(r.status, s.status) << r.body;
    if (!s.answer.empty() && s.answer.front() == '~') {
      EXPECT_NE(r.body.find(s.answer.substr(1)), std::string::npos) << r.body;
    } else {
      EXPECT_EQ(r.body, s.answer);
    }
  }
  // The list holds this collection's four jobs; the file holds them all, in id order.
  const Response list = call(app, "GET", kC + "/jobs");
  size_t n = 0;
  for (size_t at = 0; (at = list.body.find("\"job_id\"", at)) != std::string::npos; ++at) ++n;
  EXPECT_EQ(n, 4u);
  Result<std::vector<JobRecord>> file = load_job_store(app.job_store_path);
  ASSERT_TRUE(file.ok());
  ASSERT_EQ(file->size(), 4u);
  EXPECT_EQ((*file)[2].job_id, "job_3");
  EXPECT_EQ((*file)[3].job_id, "job_9");
}

// Twenty submissions at once against a limit of 2: the quota check and the
// enqueue are one step, so exactly two get in.
TEST(JobRoutes, ParallelSubmissionsRespectTheJobQuota) {
  test::ScratchDir dir;
  AppState app = test::job_app(
      dir.path(), 1, false,
      R"({"tenant_quotas":[],"database_quotas":[{"tenant":"dev","database":"db","max_concurrent_jobs":2}]})");
  std::atomic<int> accepted{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&] {
      const Response r = call(app, "POST", kC + "/compact");
      if (r.status == 202u) ++accepted;
      if (r.status == 429u &&
          r.body.find("job quota exceeded for tenant='dev' database='db' (active=2, limit=2)") != std::string::npos) {
        ++refused;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(accepted.load(), 2);
  EXPECT_EQ(refused.load(), 18);
  // Another collection of the database has its own count.
  EXPECT_EQ(call(app, "POST", "/v1/tenants/dev/databases/db/collections/c2/compact").status, 202u);
}

// A job store that cannot be written: the 500 leaves the table as it was, so
// nothing the client was told failed runs later or is queued twice.
TEST(JobRoutes, FailedPersistIsUndone) {
  test::ScratchDir dir;
  AppState app = test::job_app(dir.path(), 0, false);  // no worker slot: jobs stay queued
  app.job_workers = 0;
  ASSERT_EQ(call(app, "POST", kC + "/compact").status, 202u);
  ASSERT_EQ(call(app, "POST", "/v1/jobs/job_1/cancel").status, 200u);
  ASSERT_TRUE(create_dir_all(app.job_store_path + ".tmp").ok());  // every rewrite fails now

  const Response submit = call(app, "POST", kC + "/index");
  EXPECT_EQ(submit.status, 500u);
  EXPECT_NE(submit.body.find("(os error 21)"), std::string::npos) << submit.body;
  const Response retry = call(app, "POST", "/v1/jobs/job_1/retry");
  EXPECT_EQ(retry.status, 500u);
  {
    SharedJobTable::Guard g = app.jobs->lock();
    EXPECT_EQ(g.table().records.size(), 1u);
    EXPECT_EQ(g.table().next_job_number, 2u);
    EXPECT_EQ(g.table().records.at("job_1").status, JobStatus::kCanceled);
  }
  ASSERT_TRUE(remove_tree_if_exists(app.job_store_path + ".tmp").ok());
  EXPECT_EQ(test::submitted_id(call(app, "POST", kC + "/index")), "job_2");
}

}  // namespace
}  // namespace mivo::server
