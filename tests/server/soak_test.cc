// The whole server under mixed load for a bounded time (MIVO_SOAK_SECONDS,
// default 45; longer runs by setting it), against the built program:
//   - 8 writers adding new rows and deleting some of their own, half of them
//     over HTTP/2, each keeping a model of what the server acknowledged;
//   - 2 readers querying (with and without a filter) and getting by filter;
//   - a poller reading quota usage and /metrics;
//   - a jobs thread running compact and index jobs on the writers'
//     collections, and snapshot and restore on a collection it writes alone
//     (a restore rolls its model back to the snapshot's);
// Faults caught: a lost acknowledged write or a resurrected acknowledged
// delete (the end check compares every model with what get returns), any 500,
// a failed job, and a second engine on one directory: the engine locks its
// directory per open (flock), so a second open in the process fails, and that
// failure surfaces as a 500, a failed job or a logged storage error.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "server/soak_support.h"
#include "test_support.h"

namespace mivo::server {
namespace {

using test::Answer;
using test::ServerClient;
using test::WriterModel;
using Clock = std::chrono::steady_clock;

constexpr int kWriters = 8;
constexpr int kCollections = 3;
constexpr int kDim = 8;
const std::string kBase = "/v1/tenants/dev/databases/db/collections";

std::string collection_path(int c) { return kBase + "/c" + std::to_string(c); }

double soak_seconds() {
  const char* s = std::getenv("MIVO_SOAK_SECONDS");
  return s != nullptr ? std::max(1.0, std::atof(s)) : 45.0;
}

struct Tally {
  std::atomic<uint64_t> requests{0};
  std::atomic<uint64_t> server_errors{0};
  std::atomic<uint64_t> no_answer{0};
  std::atomic<uint64_t> jobs_succeeded{0};
  std::mutex mu;
  std::vector<std::string> failures;  // first few unexpected answers

  // Counts the answer; false when it is not one of `ok`.
  bool note(const std::optional<Answer>& a, std::initializer_list<int> ok, const std::string& what) {
    ++requests;
    if (!a) {
      ++no_answer;
      return false;
    }
    if (a->status >= 500) ++server_errors;
    for (int s : ok) {
      if (a->status == s) return true;
    }
    std::lock_guard lock(mu);
    if (failures.size() < 10) failures.push_back(what + " -> " + std::to_string(a->status) + " " + a->body.substr(0, 200));
    return false;
  }
};

// Waits for a job to end; its final status ("" when it never ended).
std::string wait_job(ServerClient& client, const std::string& submitted_body, Tally& tally) {
  const size_t at = submitted_body.find("\"job_id\":\"");
  if (at == std::string::npos) return "";
  const std::string id = submitted_body.substr(at + 10, submitted_body.find('"', at + 10) - at - 10);
  for (int i = 0; i < 6000; ++i) {
    std::optional<Answer> a = client.call("GET", "/v1/jobs/" + id);
    if (!tally.note(a, {200}, "get job")) return "";
    for (const char* end : {"succeeded", "failed", "canceled"}) {
      if (a->body.find(std::string("\"status\":\"") + end + "\"") != std::string::npos) return end;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "";
}

TEST(Soak, MixedLoadKeepsEveryAcknowledgedWrite) {
  test::ScratchDir dir;
  const int port = test::free_port();
  test::ServerProcess server(dir.path(), {{"MV_LOCAL_ROOT", "data"}, {"MV_SERVER_ADDR", test::addr_of(port)}});
  ASSERT_TRUE(server.wait_ready(port)) << server.err();
  Tally tally;
  {
    ServerClient setup(port, false);
    for (int c = 0; c <= kCollections; ++c) {  // the last one belongs to the jobs thread
      const std::string body = "{\"name\":\"c" + std::to_string(c) + "\",\"dimension\":" + std::to_string(kDim) + ",\"bits\":4}";
      ASSERT_TRUE(tally.note(setup.call("POST", kBase, body), {201}, "create"));
    }
  }
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(soak_seconds()));

  std::vector<std::vector<WriterModel>> models(kWriters, std::vector<WriterModel>(kCollections));
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      ServerClient client(port, w % 2 == 1);
      std::mt19937_64 rng(1000 + w);
      uint64_t next = 0;
      while (Clock::now() < deadline) {
        const int c = static_cast<int>(rng() % kCollections);
        WriterModel& m = models[w][c];
        if (rng() % 10 < 7 || m.present.empty()) {
          std::vector<std::string> ids;
          for (int i = 0, n = 1 + static_cast<int>(rng() % 4); i < n; ++i) {
            ids.push_back("w" + std::to_string(w) + "n" + std::to_string(next++));
          }
          const std::optional<Answer> a = client.call("POST", collection_path(c) + "/add", test::add_body(ids, w, kDim, rng));
          if (tally.note(a, {201}, "add")) {
            m.acknowledge_add(ids);
          } else {
            m.lose(ids);
          }
        } else {
          std::vector<std::string> ids;
          auto it = m.present.begin();
          std::advance(it, static_cast<std::ptrdiff_t>(rng() % m.present.size()));
          ids.push_back(*it);
          const std::optional<Answer> a = client.call("POST", collection_path(c) + "/delete", "{\"ids\":" + test::json_ids(ids) + "}");
          if (tally.note(a, {200}, "delete")) {
            m.acknowledge_delete(ids);
          } else {
            m.lose(ids);
          }
        }
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&, r] {
      ServerClient client(port, r == 1);
      std::mt19937_64 rng(2000 + r);
      while (Clock::now() < deadline) {
        const std::string path = collection_path(static_cast<int>(rng() % kCollections));
        const std::string filter = "{\"w\":" + std::to_string(rng() % kWriters) + "}";
        switch (rng() % 3) {
          case 0:
            tally.note(client.call("POST", path + "/query", "{\"query_embeddings\":[" + test::json_vector(rng, kDim) + "],\"top_k\":5}"),
                       {200}, "query");
            break;
          case 1:
            tally.note(client.call("POST", path + "/query",
                                   "{\"query_embeddings\":[" + test::json_vector(rng, kDim) + "],\"top_k\":5,\"filter\":" + filter + "}"),
                       {200}, "filtered query");
            break;
          default:
            tally.note(client.call("POST", path + "/get", "{\"filter\":" + filter + ",\"limit\":20}"), {200}, "get by filter");
        }
      }
    });
  }
  threads.emplace_back([&] {
    ServerClient client(port, false);
    while (Clock::now() < deadline) {
      tally.note(client.call("GET", "/v1/tenants/dev/databases/db/quota_usage"), {200}, "quota usage");
      tally.note(client.call("GET", "/metrics"), {200}, "metrics");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  // The jobs thread: compact and index on the writers' collections; on its own
  // collection, writes, a snapshot, more writes, a restore.
  WriterModel job_model;
  bool jobs_served = true;
  threads.emplace_back([&] {
    ServerClient client(port, true);
    std::mt19937_64 rng(3000);
    const std::string own = collection_path(kCollections);
    uint64_t next = 0, round = 0;
    while (Clock::now() < deadline) {
      const std::string target = collection_path(static_cast<int>(rng() % kCollections));
      const char* kind = rng() % 2 ? "/compact" : "/index";
      std::optional<Answer> a = client.call("POST", target + kind, "{}");
      if (a && a->status == 501) {  // no job routes in this build
        jobs_served = false;
        return;
      }
      if (tally.note(a, {202}, kind)) {
        if (wait_job(client, a->body, tally) == "succeeded") ++tally.jobs_succeeded;
        else tally.note(Answer{599, std::string(kind) + " job did not succeed"}, {}, "job");
      }
      std::vector<std::string> ids = {"j" + std::to_string(next++), "j" + std::to_string(next++)};
      if (!tally.note(client.call("POST", own + "/add", test::add_body(ids, 99, kDim, rng)), {201}, "job add")) return;
      job_model.acknowledge_add(ids);
      const std::string snap = "s" + std::to_string(round++);
      a = client.call("POST", own + "/snapshot", "{\"snapshot_name\":\"" + snap + "\"}");
      if (!tally.note(a, {202}, "snapshot") || wait_job(client, a->body, tally) != "succeeded") return;
      ++tally.jobs_succeeded;
      const WriterModel at_snapshot = job_model;
      ids = {"j" + std::to_string(next++)};
      if (!tally.note(client.call("POST", own + "/add", test::add_body(ids, 99, kDim, rng)), {201}, "job add")) return;
      job_model.acknowledge_add(ids);
      a = client.call("POST", own + "/restore", "{\"snapshot_name\":\"" + snap + "\"}");
      if (!tally.note(a, {202}, "restore") || wait_job(client, a->body, tally) != "succeeded") return;
      ++tally.jobs_succeeded;
      // The row added after the snapshot is gone again.
      job_model = at_snapshot;
      job_model.deleted.insert(ids.begin(), ids.end());
    }
  });
  for (std::thread& t : threads) t.join();
  // A server that died under the load shows only as requests without an
  // answer; say so, with what it wrote last.
  if (const std::optional<int> status = server.exit_status()) {
    const auto tail = [](const std::string& text) { return text.substr(text.size() > 3000 ? text.size() - 3000 : 0); };
    ADD_FAILURE() << "the server ended during the soak, status " << *status << "\nlog:\n"
                  << tail(server.out()) << "\nstandard error:\n" << tail(server.err());
  }

  ServerClient check(port, false);
  uint64_t checked = 0;
  for (int w = 0; w < kWriters; ++w) {
    for (int c = 0; c < kCollections; ++c) {
      test::expect_model_matches(check, collection_path(c), models[w][c],
                                 "writer " + std::to_string(w) + " c" + std::to_string(c));
      checked += models[w][c].present.size() + models[w][c].deleted.size();
    }
  }
  if (jobs_served) test::expect_model_matches(check, collection_path(kCollections), job_model, "jobs collection");
  std::printf("soak: %.0f s, %llu requests, %llu ids checked, %llu jobs succeeded, %llu without answer, jobs %s\n",
              soak_seconds(), static_cast<unsigned long long>(tally.requests.load()),
              static_cast<unsigned long long>(checked), static_cast<unsigned long long>(tally.jobs_succeeded.load()),
              static_cast<unsigned long long>(tally.no_answer.load()), jobs_served ? "served" : "not built");
  EXPECT_EQ(tally.server_errors.load(), 0u);
  EXPECT_EQ(tally.no_answer.load(), 0u);
  EXPECT_TRUE(tally.failures.empty()) << ::testing::PrintToString(tally.failures);
  EXPECT_GT(checked, 0u);
  EXPECT_EQ(server.out().find("storage operation failed"), std::string::npos) << server.out();
}

}  // namespace
}  // namespace mivo::server
