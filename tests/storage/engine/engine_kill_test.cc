// Kill tests. A forked child writes, deletes, flushes, compacts, closes and
// reopens a collection and reports every call that returned through a pipe;
// it dies at a crash point armed at one injected step of flush, close or
// live-file compaction, or by SIGKILL at a random moment. The parent then
// reopens the collection and checks that it opens, that every write and
// delete whose call returned is there, that nothing deleted came back and
// that no id appears that was never written.
//
// Each runs under two snapshot schedules: snapshots rewritten by every flush
// (a small collection's), and snapshots deferred as long as the log's share
// allows, with deletes (whose compaction forces a snapshot) only now and then,
// so most flushes leave wal.log holding what the snapshots lack.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/parallel.h"
#include "engine_write_test_util.h"
#include "storage/crash_point.h"

namespace mivo {
namespace {

using test::make_row;
using test::ScratchDir;
using test::seeded_vector;

constexpr size_t kD = 8;

enum class Schedule { every_flush, deferred };

OpenOptions kill_options(const ScratchDir& dir, Schedule schedule = Schedule::every_flush) {
  OpenOptions o = test::small_options(dir, kD);
  o.fast_mode = false;
  o.rerank = true;
  o.rerank_precision = RerankPrecision::int8;
  o.wal_flush_threshold = 45;  // writes flush on their own now and then
  if (schedule == Schedule::deferred) o.snapshot_floor_bytes = 0;
  return o;
}

// Rounds that delete: every one, or under the deferred schedule a few (each
// delete's compaction writes the snapshots): some closed in the same round,
// some flushed.
bool deletes_in_round(const OpenOptions& o, int round) {
  return !o.snapshot_floor_bytes || round % 4 == 2 || round % 8 == 5;
}

void report(int fd, const std::string& line) {
  const std::string l = line + "\n";
  ssize_t ignored = ::write(fd, l.data(), l.size());
  (void)ignored;
}

std::string id_name(int prefix, int n) {
  std::string id = "p";
  id += std::to_string(prefix);
  id += '-';
  id += std::to_string(n);
  return id;
}

// The child's work; never returns. Ids are never written twice, and only ids
// reported written are deleted.
[[noreturn]] void workload(const OpenOptions& o, int fd, int prefix, uint64_t seed, const char* point,
                           int arm_round, int rounds) {
  std::mt19937_64 rng(seed);
  Result<std::unique_ptr<Engine>> opened = Engine::open(o);
  if (!opened.ok()) ::_exit(2);
  std::unique_ptr<Engine> e = std::move(opened).value();
  std::vector<std::string> written;
  int next = 0;
  for (int round = 0; round < rounds; ++round) {
    if (point != nullptr && round == arm_round) arm_crash_point(point);
    std::vector<BatchRow> rows;
    const int count = 12;
    for (int i = 0; i < count; ++i, ++next) {
      BatchRow r = make_row(id_name(prefix, next), seeded_vector(static_cast<uint64_t>(prefix * 100000 + next), kD),
                            "{\"i\": " + std::to_string(next) + "}");
      if (next % 3 == 0) r.document = "word" + std::to_string(next % 7) + " common";
      rows.push_back(std::move(r));
    }
    report(fd, "i " + id_name(prefix, next - count) + " " + std::to_string(count));
    if (!e->insert_batch(std::move(rows), WriteMode::insert).ok()) ::_exit(5);
    for (int i = next - count; i < next; ++i) {
      written.push_back(id_name(prefix, i));
      report(fd, "I " + id_name(prefix, i));
    }
    for (int k = 0; k < 3 && !written.empty() && deletes_in_round(o, round); ++k) {
      const size_t at = rng() % written.size();
      const std::string victim = written[at];
      written.erase(written.begin() + static_cast<std::ptrdiff_t>(at));
      report(fd, "d " + victim);
      Result<bool> deleted = e->delete_id(victim);
      if (!deleted.ok() || !*deleted) ::_exit(6);
      report(fd, "D " + victim);
    }
    if (round % 2 == 1 && !e->flush().ok()) ::_exit(7);
    if (round % 4 == 2) {
      if (!e->close().ok()) ::_exit(8);
      e.reset();
      opened = Engine::open(o);
      if (!opened.ok()) ::_exit(9);
      e = std::move(opened).value();
    }
  }
  if (!e->close().ok()) ::_exit(8);
  ::_exit(0);
}

// What the parent learned from the reports.
struct Model {
  std::set<std::string> written;   // insert returned
  std::set<std::string> deleted;   // delete returned
  std::set<std::string> in_flight_delete;
  std::set<std::string> maybe_written;  // batches in flight at a death

  void read_reports(const std::string& text) {
    size_t start = 0;
    while (start < text.size()) {
      const size_t end = text.find('\n', start);
      if (end == std::string::npos) break;  // a torn last line: never happens below PIPE_BUF
      const std::string line = text.substr(start, end - start);
      start = end + 1;
      const char op = line[0];
      const std::string arg = line.substr(2);
      if (op == 'I') {
        written.insert(arg);
      } else if (op == 'd') {
        in_flight_delete.insert(arg);
      } else if (op == 'D') {
        deleted.insert(arg);
        in_flight_delete.erase(arg);
      } else if (op == 'i') {
        const size_t space = arg.find(' ');
        const std::string first = arg.substr(0, space);
        const int count = std::stoi(arg.substr(space + 1));
        const size_t dash = first.find('-');
        const std::string prefix = first.substr(0, dash + 1);
        const int n0 = std::stoi(first.substr(dash + 1));
        for (int i = n0; i < n0 + count; ++i) maybe_written.insert(prefix + std::to_string(i));
      }
    }
  }

  void check(Engine& e) const {
    for (const std::string& id : written) {
      if (deleted.count(id) || in_flight_delete.count(id)) continue;
      std::optional<VectorRecord> r = e.get(id);
      ASSERT_TRUE(r) << "lost write " << id;
      const std::string n = id.substr(id.find('-') + 1);
      EXPECT_EQ(test::as_json(r->properties).dump(), "{\"i\":" + n + "}") << id;
    }
    for (const std::string& id : deleted) EXPECT_FALSE(e.get(id)) << "deleted id came back: " << id;
    for (const std::string& id : e.list_all()) {
      EXPECT_TRUE(written.count(id) || maybe_written.count(id)) << "unknown id appeared: " << id;
    }
    EXPECT_TRUE(e.check_open().ok());
  }
};

std::string drain(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Runs the workload in a child until it dies; returns the child's status.
int run_child(const OpenOptions& o, Model& model, int prefix, uint64_t seed, const char* point, int arm_round,
              int rounds, int kill_after_us) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  (void)stop_pool_workers();  // the child starts a pool of its own
  const pid_t child = ::fork();
  EXPECT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    workload(o, fds[1], prefix, seed, point, arm_round, rounds);
  }
  ::close(fds[1]);
  if (kill_after_us > 0) {
    ::usleep(static_cast<useconds_t>(kill_after_us));
    ::kill(child, SIGKILL);
  }
  const std::string text = drain(fds[0]);
  ::close(fds[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  model.read_reports(text);
  return status;
}

void reopen_and_check(const OpenOptions& o, const Model& model) {
  Result<std::unique_ptr<Engine>> r = Engine::open(o);
  ASSERT_TRUE(r.ok()) << r.error().text();
  model.check(**r);
  ASSERT_TRUE((*r)->close().ok());
}

void crash_at_every_step(Schedule schedule) {
  const char* const kPoints[] = {
      "flush.after_segment",     "flush.after_compaction",     "flush.after_sync",
      "flush.after_metadata",    "flush.after_bm25",           "flush.after_id_pool",
      "flush.after_wal_truncate", "close.after_compaction",    "close.after_sync",
      "close.after_metadata",    "close.after_bm25",           "close.after_id_pool",
      "close.after_wal_truncate", "close.after_truncate",      "close.after_state",
      "live_compaction.after_codes", "live_compaction.after_metadata", "live_compaction.before_commit",
      "live_compaction.after_commit", "live_compaction.after_rename", "live_compaction.before_marker_removal",
      "replace_file.mid_write",  "replace_file.before_rename", "insert_batch.after_log",
      "insert_batch.after_store", "delete.after_log",      "flush.after_state",
  };
  // The deferred schedule arms each point once, late enough that the log
  // holds entries the snapshots lack.
  const std::vector<int> arm_rounds = schedule == Schedule::every_flush ? std::vector<int>{0, 5} : std::vector<int>{5};
  for (const char* point : kPoints) {
    for (const int arm_round : arm_rounds) {
      SCOPED_TRACE(std::string(point) + " armed at round " + std::to_string(arm_round));
      ScratchDir dir;
      const OpenOptions o = kill_options(dir, schedule);
      Model model;
      const int status = run_child(o, model, 0, 11, point, arm_round, 12, 0);
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 86) << "the crash point was not reached";
      reopen_and_check(o, model);
      // The reopened collection takes further work and survives a clean run.
      const int again = run_child(o, model, 1, 12, nullptr, 0, 4, 0);
      ASSERT_TRUE(WIFEXITED(again));
      EXPECT_EQ(WEXITSTATUS(again), 0);
      reopen_and_check(o, model);
    }
  }
}

void random_kills(Schedule schedule, int kills) {
  // Bounded: the kills fall on one collection that accumulates across them.
  ScratchDir dir;
  const OpenOptions o = kill_options(dir, schedule);
  Model model;
  std::mt19937_64 rng(20261212);
  for (int round = 0; round < kills; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int delay_us = 2000 + static_cast<int>(rng() % 40000);
    const int status = run_child(o, model, round + 2, rng(), nullptr, 0, 1000000, delay_us);
    ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
        << "child failed with status " << status;
    reopen_and_check(o, model);
  }
  EXPECT_GT(model.written.size(), 100u);
}

TEST(EngineKill, CrashAtEveryStepOfFlushCloseAndCompaction) { crash_at_every_step(Schedule::every_flush); }

TEST(EngineKill, CrashAtEveryStepWithDeferredSnapshots) { crash_at_every_step(Schedule::deferred); }

TEST(EngineKill, RandomKillsLoseNothingThatReturned) { random_kills(Schedule::every_flush, 24); }

TEST(EngineKill, RandomKillsWithDeferredSnapshotsLoseNothingThatReturned) { random_kills(Schedule::deferred, 16); }

}  // namespace
}  // namespace mivo
