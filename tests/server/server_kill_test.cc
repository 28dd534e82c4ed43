// SIGKILL of the server at random moments while writers add and delete rows
// (over HTTP/1.1 and HTTP/2) and compact and index jobs run, then a restart
// on the same data root, at least 20 times. After each restart: the server
// starts (job_store.json loads), every collection answers, every write whose
// answer arrived before the kill is there and no acknowledged delete is back;
// at the end every job has reached a terminal state (jobs interrupted while
// running are queued again at start and run to the end). Rows whose answer
// never came may or may not be there: they leave the model.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "server/soak_support.h"
#include "test_support.h"

namespace mivo::server {
namespace {

using test::Answer;
using test::ServerClient;
using test::WriterModel;

constexpr int kKills = 20;
constexpr int kWriters = 4;
constexpr int kCollections = 2;
constexpr int kDim = 8;
const std::string kBase = "/v1/tenants/dev/databases/db/collections";

std::string collection_path(int c) { return kBase + "/c" + std::to_string(c); }

TEST(ServerKill, AcknowledgedWritesSurviveKills) {
  test::ScratchDir dir;
  const test::ServerProcess::Env env = {{"MV_LOCAL_ROOT", "data"}, {"NO_COLOR", "1"}};
  std::mt19937_64 rng(20261212);
  std::vector<std::vector<WriterModel>> models(kWriters, std::vector<WriterModel>(kCollections));
  std::vector<std::string> job_ids;
  std::mutex job_mu;
  bool jobs_served = true;
  uint64_t acknowledged = 0;

  for (int round = 0; round <= kKills; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int port = test::free_port();
    test::ServerProcess::Env e = env;
    e["MV_SERVER_ADDR"] = test::addr_of(port);
    test::ServerProcess server(dir.path(), e);
    ASSERT_TRUE(server.wait_ready(port, 30'000)) << server.err();
    ServerClient check(port, false);
    if (round == 0) {
      for (int c = 0; c < kCollections; ++c) {
        std::optional<Answer> a = check.call(
            "POST", kBase, "{\"name\":\"c" + std::to_string(c) + "\",\"dimension\":" + std::to_string(kDim) + ",\"bits\":4}");
        ASSERT_TRUE(a && a->status == 201);
      }
    }
    // What the killed server acknowledged is all there.
    for (int w = 0; w < kWriters; ++w) {
      for (int c = 0; c < kCollections; ++c) {
        test::expect_model_matches(check, collection_path(c), models[w][c],
                                   "writer " + std::to_string(w) + " c" + std::to_string(c));
      }
    }
    if (::testing::Test::HasFailure()) return;
    if (round == kKills) {
      // The last start: every job runs to a terminal state.
      for (const std::string& id : job_ids) {
        std::string status;
        for (int i = 0; i < 3000 && status.empty(); ++i) {
          std::optional<Answer> a = check.call("GET", "/v1/jobs/" + id);
          ASSERT_TRUE(a && a->status == 200) << id;
          for (const char* end : {"succeeded", "failed", "canceled"}) {
            if (a->body.find(std::string("\"status\":\"") + end + "\"") != std::string::npos) status = end;
          }
          if (status.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(status, "succeeded") << id;
      }
      break;
    }

    // Writers and a job submitter until the kill.
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    const uint64_t seed = rng();
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([&, w] {
        ServerClient client(port, w % 2 == 1);
        std::mt19937_64 wrng(seed + static_cast<uint64_t>(w));
        uint64_t next = 0;
        const std::string prefix = "r" + std::to_string(round) + "w" + std::to_string(w) + "n";
        while (!stop) {
          const int c = static_cast<int>(wrng() % kCollections);
          WriterModel& m = models[w][c];
          std::vector<std::string> ids;
          if (wrng() % 4 != 0 || m.present.empty()) {
            for (int i = 0, n = 1 + static_cast<int>(wrng() % 3); i < n; ++i) ids.push_back(prefix + std::to_string(next++));
            std::optional<Answer> a = client.call("POST", collection_path(c) + "/add", test::add_body(ids, w, kDim, wrng), 5000);
            if (a && a->status == 201) {
              m.acknowledge_add(ids);
            } else {
              m.lose(ids);
            }
          } else {
            auto it = m.present.begin();
            std::advance(it, static_cast<std::ptrdiff_t>(wrng() % m.present.size()));
            ids.push_back(*it);
            std::optional<Answer> a = client.call("POST", collection_path(c) + "/delete", "{\"ids\":" + test::json_ids(ids) + "}", 5000);
            if (a && a->status == 200) {
              m.acknowledge_delete(ids);
            } else {
              m.lose(ids);
            }
          }
        }
      });
    }
    threads.emplace_back([&] {
      ServerClient client(port, false);
      std::mt19937_64 jrng(seed + kWriters);
      while (!stop && jobs_served) {
        const std::string kind = jrng() % 2 ? "/compact" : "/index";
        std::optional<Answer> a = client.call("POST", collection_path(static_cast<int>(jrng() % kCollections)) + kind, "{}", 5000);
        if (a && a->status == 501) {
          jobs_served = false;
          return;
        }
        if (a && a->status == 202) {
          const size_t at = a->body.find("\"job_id\":\"");
          std::lock_guard lock(job_mu);
          job_ids.push_back(a->body.substr(at + 10, a->body.find('"', at + 10) - at - 10));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + static_cast<int>(rng() % 300)));
    server.stop();  // SIGKILL
    stop = true;
    for (std::thread& t : threads) t.join();
  }
  for (const auto& per_writer : models) {
    for (const WriterModel& m : per_writer) acknowledged += m.present.size() + m.deleted.size();
  }
  std::printf("kill: %d kills, %llu acknowledged ids checked, %zu jobs, jobs %s\n", kKills,
              static_cast<unsigned long long>(acknowledged), job_ids.size(), jobs_served ? "served" : "not built");
  EXPECT_GT(acknowledged, 0u);
}

}  // namespace
}  // namespace mivo::server
