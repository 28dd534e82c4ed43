// Kill tests around the graph files. A forked child opens a collection that
// has a graph, writes vectors, and builds or extends the graph; it dies at
// a crash point armed at one step of the build, or by SIGKILL at a random
// moment. The parent reopens the collection and checks that every write whose
// call returned is there, and that the graph either matches its id list
// (node count, graph_ids.json and the manifest's index state agree, and a
// search through it finds each vector under its own id) or is out of use.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "common/parallel.h"
#include "engine_search_test_util.h"
#include "storage/crash_point.h"
#include "storage/graph/graph_index.h"

namespace mivo {
namespace {

using search_test::id_for;
using search_test::ScratchDir;
using search_test::widen;

constexpr size_t kD = 8;
constexpr size_t kBase = 300;
constexpr size_t kNew = 30;

std::vector<float> vector_of(const std::string& id) {
  ChaChaRng rng(fnv1a64(id));
  return search_test::gaussian(rng, kD, true);
}

Status write(Engine& e, const std::string& id) {
  BatchRow r;
  r.id = id;
  r.vector = vector_of(id);
  return e.insert_batch({r}, WriteMode::upsert);
}

std::string new_id(int round, size_t i) { return "n" + std::to_string(round) + "-" + std::to_string(i); }

void setup(const OpenOptions& o) {
  Result<std::unique_ptr<Engine>> e = Engine::open(o);
  ASSERT_TRUE(e.ok());
  for (size_t i = 0; i < kBase; ++i) ASSERT_TRUE(write(**e, id_for(i)).ok());
  ASSERT_TRUE((*e)->create_index(16, 100, 64, 3, 1.2).ok());
  ASSERT_TRUE((*e)->close().ok());
}

// The child: writes kNew vectors (each reported through the pipe once its
// call returned), then builds or extends the graph; exits 0 when done.
[[noreturn]] void child_work(const OpenOptions& o, int fd, int round, const char* point, bool extend, bool loop) {
  Result<std::unique_ptr<Engine>> opened = Engine::open(o);
  if (!opened.ok()) ::_exit(2);
  Engine& e = **opened;
  int batch = 0;
  do {
    for (size_t i = 0; i < kNew; ++i) {
      const std::string id = new_id(round * 100 + batch, i);
      if (!write(e, id).ok()) ::_exit(3);
      const std::string line = id + "\n";
      if (::write(fd, line.data(), line.size()) < 0) ::_exit(4);
    }
    if (point != nullptr) arm_crash_point(point);
    const Status s = extend ? e.update_index(16, 100, 64, 3, 1.2) : e.create_index(16, 100, 64, 3, 1.2);
    if (!s.ok()) ::_exit(5);
    ++batch;
  } while (loop);
  ::_exit(0);
}

std::vector<std::string> run_child(const OpenOptions& o, int round, const char* point, bool extend, int kill_after_us) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  (void)stop_pool_workers();  // the child starts a pool of its own
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    child_work(o, fds[1], round, point, extend, kill_after_us > 0);
  }
  ::close(fds[1]);
  if (kill_after_us > 0) {
    ::usleep(static_cast<useconds_t>(kill_after_us));
    ::kill(pid, SIGKILL);
  }
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  if (kill_after_us == 0) {
    EXPECT_TRUE(WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 86)) << status;
  }
  std::vector<std::string> written;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    written.push_back(text.substr(start, end - start));
  }
  return written;
}

void check_after_kill(const OpenOptions& o, const std::vector<std::string>& written) {
  Result<std::unique_ptr<Engine>> opened = Engine::open(o);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  Engine& e = **opened;
  for (size_t i = 0; i < kBase; ++i) ASSERT_TRUE(e.id_pool.lookup(id_for(i)).has_value()) << id_for(i);
  for (const std::string& id : written) ASSERT_TRUE(e.id_pool.lookup(id).has_value()) << id;

  const bool claimed = e.manifest.index_state.has_value() && !e.graph_ids.slots.empty();
  if (claimed) {
    // The manifest claims a graph: it must be the one graph.bin holds.
    ASSERT_TRUE(e.graph->mapped());
    ASSERT_EQ(e.graph->node_count(), e.graph_ids.slots.size());
    ASSERT_EQ(e.manifest.index_state->indexed_nodes, e.graph_ids.slots.size());
    for (uint32_t slot : e.graph_ids.slots) ASSERT_TRUE(e.id_pool.is_live(slot));
    int found = 0;
    for (size_t i = 0; i < kBase; i += 15) {
      SearchParams p = search_test::params(1);
      p.use_ann = true;
      Result<std::vector<SearchHit>> hits = e.search(widen(vector_of(id_for(i))), p);
      ASSERT_TRUE(hits.ok());
      found += !hits->empty() && (*hits)[0].id == id_for(i);
    }
    EXPECT_GE(found, 18);
  }
  // Whatever the kill left, the next extension or build gives a whole graph.
  ASSERT_TRUE(e.update_index(16, 100, 64, 3, 1.2).ok());
  EXPECT_EQ(e.graph->node_count(), e.id_pool.live_count());
  EXPECT_EQ(e.graph_ids.slots.size(), e.id_pool.live_count());
  EXPECT_TRUE(e.stats().has_index);
  ASSERT_TRUE(e.close().ok());
}

TEST(EngineIndexKill, CrashAtEveryStepOfTheGraphFiles) {
  const char* const kPoints[] = {
      "graph_build.before_graph_bin", "replace_file.mid_write",      "replace_file.before_rename",
      "graph_index.after_rename",     "graph_build.after_graph_bin", "graph_build.after_delta_ids",
      "flush.after_segment",          "flush.after_id_pool",
  };
  int round = 0;
  for (const char* point : kPoints) {
    for (bool extend : {false, true}) {
      SCOPED_TRACE(std::string(point) + (extend ? " (update_index)" : " (create_index)"));
      ScratchDir dir;
      OpenOptions o = search_test::options(dir, kD);
      setup(o);
      const std::vector<std::string> written = run_child(o, ++round, point, extend, 0);
      EXPECT_EQ(written.size(), kNew);
      check_after_kill(o, written);
    }
  }
}

TEST(EngineIndexKill, RandomKillsDuringBuildsAndExtensions) {
  std::mt19937_64 rng(20261212);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    ScratchDir dir;
    OpenOptions o = search_test::options(dir, kD);
    setup(o);
    const int after_us = 20000 + static_cast<int>(rng() % 200000);
    const std::vector<std::string> written = run_child(o, round, nullptr, round % 2 == 1, after_us);
    check_after_kill(o, written);
  }
}

}  // namespace
}  // namespace mivo
