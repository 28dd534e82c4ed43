// Killed processes and the job system: a restore cut at each step of its
// directory swap (crash points in a forked child), and the real server
// killed with SIGKILL during a stream of submissions and during restores.
// After every kill the next start loads job_store.json and finds the
// collection whole: the tree before the restore or the restored one.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "collections/collection_directories.h"
#include "common/file.h"
#include "common/parallel.h"
#include "job_test_util.h"
#include "jobs/dir_replace.h"
#include "jobs/job_dispatch.h"
#include "jobs/job_runner.h"
#include "jobs/job_store.h"
#include "server_process.h"
#include "storage/crash_point.h"
#include "test_support.h"

namespace mivo::server {
namespace {

constexpr int kCrashExit = 86;

JobRecord restore_record(const std::string& snapshot) {
  return test::job_record("job_1", JobType::kRestore, JobStatus::kQueued, "c", snapshot);
}

uint64_t live_count(AppState& app) { return test::live_count(app, "c"); }

TEST(JobKill, RestoreCutAtEachStep) {
  test::ScratchDir dir;
  const std::string root = dir.path();
  const std::string store = root + "/job_store.json";
  {
    AppState app = test::job_app(root, 1, false);
    test::create_collection(app, "c");
    test::write_rows(app, "c", 0, 100);
    JobRecord snap = restore_record("s100");
    snap.job_type = JobType::kSnapshot;
    ASSERT_TRUE(run_job_work(app, snap).ok());
    test::write_rows(app, "c", 100, 50);
    snap.snapshot_name = "s150";
    ASSERT_TRUE(run_job_work(app, snap).ok());
  }
  const std::string target = collection_path(root, "dev", "db", "c");
  struct Case {
    const char* point;
    bool target_present;
  };
  const Case cases[] = {
      {"job_copy_partial", true},   {"job_copy_staged", true},   {"job_copy_exchanged", true},
      {"job_copy_partial", false},  {"job_copy_staged", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.point) + (c.target_present ? ", collection present" : ", collection deleted"));
    // The state before the restore: 150 rows, or no directory at all.
    ASSERT_TRUE(remove_tree_if_exists(target).ok());
    if (c.target_present) {
      ASSERT_TRUE(replace_dir_with_copy(root + "/snapshots/dev/db/c/s150", target, root + "/scratch").ok());
    }
    ASSERT_TRUE(persist_job_store(store, {{"job_1", restore_record("s100")}}).ok());

    ASSERT_TRUE(stop_pool_workers());
    const pid_t pid = ::fork();
    if (pid == 0) {
      Result<JobTable> table = open_job_table(store);
      if (!table.ok()) ::_exit(2);
      AppState app = test::job_app(root, 1, false);
      app.jobs = std::make_shared<SharedJobTable>(std::move(table).value());
      dispatch_jobs(app);  // running, written to the file
      arm_crash_point(c.point, kCrashExit);
      run_job(app, "job_1");
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), kCrashExit);

    // The next start: the store loads and re-queues the job; staging goes.
    Result<JobTable> table = open_job_table(store);
    ASSERT_TRUE(table.ok()) << table.error().text();
    const JobRecord& rec = table->records.at("job_1");
    EXPECT_EQ(rec.status, JobStatus::kQueued);
    EXPECT_EQ(rec.error, "recovered after restart");
    ASSERT_TRUE(clean_job_staging(root).ok());
    EXPECT_FALSE(path_exists(job_staging_root(root)));

    AppState app = test::job_app(root, 1, true);
    app.jobs = std::make_shared<SharedJobTable>(std::move(table).value());
    const bool exchanged = std::string_view(c.point) == "job_copy_exchanged";
    if (c.target_present || exchanged) {
      EXPECT_EQ(live_count(app), exchanged ? 100u : 150u);
    } else {
      EXPECT_FALSE(path_exists(target));
    }
    // The recovered job finishes the restore.
    dispatch_jobs(app);
    EXPECT_EQ(test::wait_for_end(app, "job_1").status, JobStatus::kSucceeded);
    EXPECT_EQ(live_count(app), 100u);
    test::stop_jobs(app);
  }
}

// The real server, killed with SIGKILL while it takes submissions and runs
// their jobs: every job whose 202 arrived is in the store the next start loads.
TEST(JobKill, ServerKilledDuringSubmissions) {
  test::ScratchDir dir;
  const int port = test::free_port();
  const test::ServerProcess::Env env = {{"MV_LOCAL_ROOT", "data"}, {"MV_SERVER_ADDR", test::addr_of(port)}};
  std::set<std::string> acknowledged;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    test::ServerProcess server(dir.path(), env);
    ASSERT_TRUE(server.wait_ready(port)) << server.err();
    std::atomic<bool> stop{false};
    std::vector<std::string> ids;
    std::thread sender([&] {
      for (int i = 0; i < 200 && !stop; ++i) {
        test::HttpConn c(port);
        const std::string body = "{}";
        if (!c.send("POST /v1/tenants/dev/databases/db/collections/c/compact HTTP/1.1\r\nHost: x\r\n"
                    "Authorization: ApiKey mivodev\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                    "Connection: close\r\n\r\n" + body)) {
          return;
        }
        auto r = c.read_response(false, 2000);
        if (!r || r->status != 202) return;
        const size_t at = r->body.find("job_", 8);
        ids.push_back(r->body.substr(at, r->body.find('"', at) - at));
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + 60 * round));
    server.stop();  // SIGKILL
    stop = true;
    sender.join();
    acknowledged.insert(ids.begin(), ids.end());
  }
  ASSERT_FALSE(acknowledged.empty());
  test::ServerProcess server(dir.path(), env);
  ASSERT_TRUE(server.wait_ready(port)) << server.err();
  Result<std::vector<JobRecord>> file = load_job_store(dir.path() + "/data/job_store.json");
  ASSERT_TRUE(file.ok()) << file.error().text();
  std::set<std::string> stored;
  for (const JobRecord& r : *file) stored.insert(r.job_id);
  for (const std::string& id : acknowledged) EXPECT_TRUE(stored.count(id)) << id;
}

// The set of file names directly in a directory.
std::set<std::string> names_in(const std::string& path) {
  Result<std::vector<std::string>> names = list_dir(path);
  return names.ok() ? std::set<std::string>(names->begin(), names->end()) : std::set<std::string>{};
}

// The real server killed at assorted moments of a restore of a collection
// holding a large file: the next start finds the collection before or after
// the restore, never without it, and then finishes the job.
TEST(JobKill, ServerKilledDuringRestore) {
  test::ScratchDir dir;
  const int port = test::free_port();
  const test::ServerProcess::Env env = {{"MV_LOCAL_ROOT", "data"}, {"MV_SERVER_ADDR", test::addr_of(port)}};
  const std::string coll = dir.path() + "/data/dev/db/c";
  auto call = [&](const std::string& method, const std::string& target, const std::string& body) {
    test::HttpConn c(port);
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: x\r\nAuthorization: ApiKey mivodev\r\n";
    if (method == "POST" && !body.empty()) {
      req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    EXPECT_TRUE(c.send(req + "Connection: close\r\n\r\n" + body));
    auto r = c.read_response(false, 20000);
    return r ? *r : test::HttpConn::Response{};
  };
  auto wait_job = [&](const std::string& id) {
    for (int i = 0; i < 2000; ++i) {
      const std::string body = call("GET", "/v1/jobs/" + id, "").body;
      if (body.find("\"succeeded\"") != std::string::npos || body.find("\"failed\"") != std::string::npos) {
        return body;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::string("timed out");
  };
  const std::string c = "/v1/tenants/dev/databases/db/collections";
  std::set<std::string> before;
  std::set<std::string> after;
  {
    test::ServerProcess server(dir.path(), env);
    ASSERT_TRUE(server.wait_ready(port)) << server.err();
    ASSERT_EQ(call("POST", c, R"({"name":"c","dimension":4,"bits":4})").status, 201);
    ASSERT_TRUE(write_file(coll + "/pad_snapshot.bin", std::string(32 << 20, 's')).ok());
    const auto snap = call("POST", c + "/c/snapshot", R"({"snapshot_name":"s"})");
    ASSERT_EQ(snap.status, 202);
    EXPECT_NE(wait_job("job_1").find("succeeded"), std::string::npos);
    after = names_in(coll);
    ASSERT_TRUE(remove_file_if_exists(coll + "/pad_snapshot.bin").ok());
    ASSERT_TRUE(write_file(coll + "/pad_live.bin", std::string(32 << 20, 'l')).ok());
    before = names_in(coll);
  }
  for (int delay_us : {0, 2000, 8000, 20000, 60000}) {
    SCOPED_TRACE(delay_us);
    test::ServerProcess server(dir.path(), env);
    ASSERT_TRUE(server.wait_ready(port)) << server.err();
    // Back to the state before the restore, through the server's own files.
    if (names_in(coll) != before) {
      ASSERT_TRUE(remove_file_if_exists(coll + "/pad_snapshot.bin").ok());
      ASSERT_TRUE(write_file(coll + "/pad_live.bin", std::string(32 << 20, 'l')).ok());
    }
    ASSERT_EQ(names_in(coll), before);
    const auto r = call("POST", c + "/c/restore", R"({"snapshot_name":"s"})");
    ASSERT_EQ(r.status, 202);
    ::usleep(static_cast<useconds_t>(delay_us));
    server.stop();
    const std::set<std::string> found = names_in(coll);
    EXPECT_TRUE(found == before || found == after) << "collection neither old nor new";

    test::ServerProcess again(dir.path(), env);
    ASSERT_TRUE(again.wait_ready(port)) << again.err();
    const size_t at = r.body.find("job_", 8);
    const std::string id = r.body.substr(at, r.body.find('"', at) - at);
    EXPECT_NE(wait_job(id).find("succeeded"), std::string::npos);
    EXPECT_EQ(names_in(coll), after);
    EXPECT_FALSE(path_exists(dir.path() + "/data/.jobs\\staging/" + id));
  }
}

}  // namespace
}  // namespace mivo::server
