// A full disk. A forked child runs every kind of call (inserts, one-row
// writes, upserts, metadata updates, deletes, flush with live-file
// compaction, graph and IVF builds, close and open) with the file system
// driven to a few bytes, pages and megabytes from full before each call.
// Every call must return (an error or success): the process must not die of
// SIGBUS from a store through a shared map into space the file system cannot
// back, and every failure must carry the operating system's text. After the
// space is freed the parent opens the collection as the child left it (no
// close, as after a kill) and checks every id against what the calls allow:
// a call that returned success is there, bit for bit; a failed call is there
// whole or not at all.
//
// The small disk is a 16 MiB tmpfs mounted for the test where that is
// allowed (root). Elsewhere a file size limit (RLIMIT_FSIZE) of the margin
// stands in: every file that would grow beyond it fails to, with "File too
// large" (EFBIG) instead of ENOSPC.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/file.h"
#include "common/parallel.h"
#include "engine_write_test_util.h"

namespace mivo {
namespace {

using test::make_row;
using test::numbered;
using test::open_engine;
using test::ReferenceWrites;
using test::ScratchDir;
using test::seeded_vector;

constexpr size_t kD = 64;
constexpr uint64_t kDiskBytes = 16u << 20;
// How far from full each call runs: nothing, a few bytes, a page, tens and
// hundreds of KiB, megabytes (the record files grow by 16384 records:
// 4 MiB for the raw vectors here, 1.4 MiB for the codes).
constexpr uint64_t kMargins[] = {0, 100, 4096, 40'000, 300'000, 2'500'000};

OpenOptions disk_options(const std::string& dir) {
  OpenOptions o;
  o.storage_uri = o.local_dir = dir;
  o.d = kD;
  o.bits = 4;
  o.seed = 5;
  o.fast_mode = false;
  o.rerank = true;
  o.rerank_precision = RerankPrecision::f32;
  o.wal_flush_threshold = 1'000'000;  // flushes only when asked
  return o;
}

// Keeps the file system `margin` bytes from full before each call (or, with
// a file size limit, files from growing beyond `margin` bytes).
class Pressure {
 public:
  Pressure(bool tmpfs, const std::string& mount) : tmpfs_(tmpfs), filler_(join_path(mount, "filler")) {}

  void set(uint64_t margin) {
    if (tmpfs_) {
      set_filler(margin);
    } else {
      rlimit lim{};
      ::getrlimit(RLIMIT_FSIZE, &lim);
      lim.rlim_cur = margin;
      ::setrlimit(RLIMIT_FSIZE, &lim);
    }
  }

  void lift() {
    if (tmpfs_) {
      ::unlink(filler_.c_str());
    } else {
      rlimit lim{};
      ::getrlimit(RLIMIT_FSIZE, &lim);
      lim.rlim_cur = lim.rlim_max;
      ::setrlimit(RLIMIT_FSIZE, &lim);
    }
  }

 private:
  // The filler takes whatever is free beyond the margin.
  void set_filler(uint64_t margin) {
    const int fd = ::open(filler_.c_str(), O_RDWR | O_CREAT, 0644);
    if (fd < 0) return;
    struct stat st {};
    ::fstat(fd, &st);
    struct statvfs vfs {};
    ::fstatvfs(fd, &vfs);
    const int64_t free_bytes = static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
    const int64_t want = std::max<int64_t>(0, st.st_size + free_bytes - static_cast<int64_t>(margin));
    if (want < st.st_size) {
      (void)::ftruncate(fd, want);
    } else if (want > st.st_size) {
      (void)::posix_fallocate(fd, 0, want);
    }
    ::close(fd);
  }

  bool tmpfs_;
  std::string filler_;
};

// One state an id may be in after the calls: absent, or live with the
// vector seeded_vector(seed) and metadata {"t": tag}, document "tok<tag> words".
struct State {
  bool live = false;
  int seed = 0;
  int tag = 0;
  bool operator==(const State&) const = default;
};

std::string tag_props(int tag) { return R"({"t":)" + std::to_string(tag) + "}"; }
std::string tag_doc(int tag) { return numbered("tok", tag) + " words"; }

// The child's account of what the calls allow, per id.
class Model {
 public:
  // A call that returned success: the id is in `s` now. A failed call may
  // have left it as it was or as the call would have.
  void record(const std::string& id, const State& s, bool acked) {
    std::vector<State>& v = states_.try_emplace(id, std::vector<State>{State{}}).first->second;
    if (acked) v.clear();
    if (std::find(v.begin(), v.end(), s) == v.end()) v.push_back(s);
  }
  // Up to n ids certainly live (one possible state), after the first `skip`
  // of them, for the calls that need live ids.
  std::vector<std::string> certain_live(size_t n, size_t skip) const {
    std::vector<std::string> out;
    for (const auto& [id, v] : states_) {
      if (v.size() != 1 || !v[0].live) continue;
      if (skip > 0) {
        --skip;
        continue;
      }
      out.push_back(id);
      if (out.size() == n) break;
    }
    return out;
  }
  const State& only(const std::string& id) const { return states_.at(id).front(); }
  const std::map<std::string, std::vector<State>>& states() const { return states_; }

 private:
  std::map<std::string, std::vector<State>> states_;
};

struct Child {
  std::string dir;
  Pressure pressure;
  std::unique_ptr<Engine> e;
  Model model;
  std::vector<std::string> failures;      // "<call>: <text>"
  std::map<std::string, int> ok, failed;  // per kind of call
  int tag = 0;

  void note(const std::string& kind, const Status& s) {
    if (s.ok()) {
      ++ok[kind];
    } else {
      ++failed[kind];
      failures.push_back(kind + ": " + s.error().text());
    }
  }

  // Opens the collection when it is not open, or closes and reopens one a
  // failure left refusing everything but close.
  bool usable() {
    if (e && (e->close_failed || e->unusable_reason)) {
      Status s = e->close();
      note("close", s);
      if (!s.ok()) return false;
      e.reset();
    }
    if (!e) {
      Result<std::unique_ptr<Engine>> r = Engine::open(disk_options(dir));
      note("open", r.ok() ? ok_status() : Status(r.error()));
      if (!r.ok()) return false;
      e = std::move(r).value();
    }
    return true;
  }

  void insert(int rows) {
    const int t = tag++;
    std::vector<BatchRow> batch;
    std::vector<std::string> ids;
    for (int j = 0; j < rows; ++j) {
      ids.push_back(numbered("i", t) + "_" + std::to_string(j));
      batch.push_back(make_row(ids.back(), seeded_vector(t * 1000 + j, kD), tag_props(t), tag_doc(t)));
    }
    const Status s = e->insert_batch(std::move(batch), WriteMode::insert);
    note("insert_batch", s);
    for (int j = 0; j < rows; ++j) model.record(ids[j], {true, t * 1000 + j, t}, s.ok());
  }

  void write_one() {
    const int t = tag++;
    const std::string id = numbered("w", t);
    const Status s = e->write_vector(id, test::widen(seeded_vector(t * 1000, kD)), test::props(tag_props(t)),
                                     tag_doc(t));
    note("write_vector", s);
    model.record(id, {true, t * 1000, t}, s.ok());
  }

  void upsert() {
    const int t = tag++;
    const std::vector<std::string> ids = model.certain_live(20, t % 7);
    std::vector<BatchRow> batch;
    for (size_t j = 0; j < ids.size(); ++j)
      batch.push_back(make_row(ids[j], seeded_vector(t * 1000 + int(j), kD), tag_props(t), tag_doc(t)));
    const Status s = e->insert_batch(std::move(batch), WriteMode::upsert);
    note("upsert", s);
    for (size_t j = 0; j < ids.size(); ++j) model.record(ids[j], {true, t * 1000 + int(j), t}, s.ok());
  }

  void update() {
    const int t = tag++;
    for (const std::string& id : model.certain_live(3, t % 5)) {
      const Status s = e->update_metadata(id, test::props(tag_props(t)), tag_doc(t));
      note("update_metadata", s);
      model.record(id, {true, model.only(id).seed, t}, s.ok());
    }
  }

  void remove() {
    const int t = tag++;
    const std::vector<std::string> ids = model.certain_live(8, t % 3);
    const Result<uint64_t> r = e->delete_batch(ids);
    note("delete_batch", r.ok() ? ok_status() : Status(r.error()));
    for (const std::string& id : ids) model.record(id, State{}, r.ok());
  }

  void close_and_open() {
    Status s = e->close();
    note("close", s);
    if (s.ok()) e.reset();
    (void)usable();
  }

  // Every kind of call, each at every margin.
  void run() {
    ::signal(SIGXFSZ, SIG_IGN);  // the file size limit answers EFBIG instead
    if (!usable()) ::_exit(20);
    for (int k = 0; k < 8; ++k) insert(60);
    if (!e->flush().ok()) ::_exit(21);
    const std::vector<std::pair<const char*, std::function<void()>>> calls = {
        {"insert", [&] { insert(60); }},
        {"write", [&] { write_one(); }},
        {"upsert", [&] { upsert(); }},
        {"update", [&] { update(); }},
        {"delete", [&] { remove(); }},
        {"flush", [&] { note("flush", e->flush()); }},
        {"graph", [&] { note("create_index", e->create_index(16, 64, 64, 1, 1.2)); }},
        {"ivf", [&] { note("create_coarse_index", e->create_coarse_index(8)); }},
        {"close", [&] { close_and_open(); }},
    };
    for (const auto& [name, call] : calls) {
      for (const uint64_t margin : kMargins) {
        pressure.set(margin);
        if (!usable()) continue;
        call();
        // A delete and an insert at every margin keep compaction and growth busy.
        if (std::string(name) == "flush") {
          remove();
          insert(60);
        }
      }
    }
  }

  void report(const std::string& path) const {
    std::ofstream out(path);
    for (const auto& [id, states] : model.states()) {
      for (const State& s : states) out << "S " << id << ' ' << s.live << ' ' << s.seed << ' ' << s.tag << '\n';
    }
    for (const std::string& f : failures) out << "E " << f << '\n';
    for (const auto& [kind, n] : ok) out << "K " << kind << ' ' << n << ' ' << (failed.count(kind) ? failed.at(kind) : 0) << '\n';
    for (const auto& [kind, n] : failed) {
      if (!ok.count(kind)) out << "K " << kind << " 0 " << n << '\n';
    }
  }
};

// Unmounts the test's tmpfs when the test ends, however it ends.
struct Mount {
  std::string path;
  bool mounted = false;
  ~Mount() {
    if (mounted) ::umount2(path.c_str(), MNT_DETACH);
  }
};

// Runs the calls on the prepared disk and checks what the parent finds.
void check_full_disk(const Mount& disk) {
  const std::string dir = join_path(disk.path, "c");
  ScratchDir scratch;  // off the small disk
  const std::string report = scratch.file("report.txt");
  const char* const full_text = disk.mounted ? "No space left on device" : "File too large";

  (void)stop_pool_workers();  // the child starts a pool of its own
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Child c{dir, Pressure(disk.mounted, disk.path), nullptr, {}, {}, {}, {}, 0};
    c.run();
    c.pressure.lift();
    c.report(report);
    ::_exit(0);  // killed: no close
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_FALSE(WIFSIGNALED(status)) << "the child died of signal " << WTERMSIG(status) << " ("
                                    << strsignal(WTERMSIG(status)) << ")";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ::unlink(join_path(disk.path, "filler").c_str());

  std::ifstream in(report);
  std::map<std::string, std::vector<State>> allowed;
  std::map<std::string, std::pair<int, int>> counts;
  std::string line;
  int failures = 0;
  while (std::getline(in, line)) {
    std::istringstream ls(line.substr(2));
    if (line[0] == 'S') {
      std::string id;
      State s;
      ls >> id >> s.live >> s.seed >> s.tag;
      allowed[id].push_back(s);
    } else if (line[0] == 'E') {
      ++failures;
      EXPECT_NE(line.find(full_text), std::string::npos) << line;
    } else if (line[0] == 'K') {
      std::string kind;
      ls >> kind >> counts[kind].first >> counts[kind].second;
    }
  }
  for (const auto& [kind, n] : counts) std::printf("%-20s %3d returned ok, %3d failed\n", kind.c_str(), n.first, n.second);
  // The margins must have made calls fail, and left room for some to pass.
  EXPECT_GE(failures, 10);
  for (const char* kind : {"insert_batch", "write_vector", "upsert", "update_metadata", "delete_batch", "flush",
                           "create_index", "create_coarse_index", "close"}) {
    EXPECT_GT(counts[kind].first + counts[kind].second, 0) << kind << " never ran";
  }
  EXPECT_GT(counts["insert_batch"].second, 0);
  EXPECT_GT(counts["flush"].second, 0);

  auto e = open_engine(disk_options(dir));
  ASSERT_TRUE(e);
  ScratchDir ref_dir;
  ReferenceWrites ref(disk_options(ref_dir.path()));
  for (const auto& [id, states] : allowed) {
    SCOPED_TRACE("id " + id);
    const std::optional<VectorRecord> got = e->get(id);
    bool matched = false;
    for (const State& s : states) {
      if (got.has_value() != s.live) continue;
      if (!s.live) {
        matched = true;
        break;
      }
      const uint32_t slot = *e->id_pool.lookup(id);
      const std::vector<float> v = seeded_vector(s.seed, kD);
      if (test::as_json(got->properties) == *json::parse(tag_props(s.tag)) && got->document == tag_doc(s.tag) &&
          test::raw_bytes(*e, slot) == ref.raw(v) && test::code_bytes(*e, slot) == ref.code(v)) {
        matched = true;
        break;
      }
    }
    EXPECT_TRUE(matched) << "live " << got.has_value() << ", " << states.size() << " allowed states";
  }
  EXPECT_EQ(e->count(nullptr),
            static_cast<uint64_t>(std::count_if(allowed.begin(), allowed.end(), [&](const auto& kv) {
              return e->get(kv.first).has_value();
            })));
  ASSERT_TRUE(e->close().ok());
}

TEST(EngineFullDisk, OnASmallTmpfsEveryCallReturnsAndEveryReturnedWriteSurvives) {
  ScratchDir scratch;
  Mount disk{scratch.file("disk")};
  ASSERT_EQ(::mkdir(disk.path.c_str(), 0755), 0);
  const std::string options = "size=" + std::to_string(kDiskBytes);
  disk.mounted = ::mount("tmpfs", disk.path.c_str(), "tmpfs", 0, options.c_str()) == 0;
  if (!disk.mounted) GTEST_SKIP() << "mounting a tmpfs is not allowed here";
  check_full_disk(disk);
}

TEST(EngineFullDisk, UnderAFileSizeLimitEveryCallReturnsAndEveryReturnedWriteSurvives) {
  ScratchDir scratch;
  Mount disk{scratch.file("disk")};
  ASSERT_EQ(::mkdir(disk.path.c_str(), 0755), 0);
  rlimit lim{};
  if (::getrlimit(RLIMIT_FSIZE, &lim) != 0 || lim.rlim_max == 0) GTEST_SKIP() << "no file size limit to lower";
  check_full_disk(disk);
}

}  // namespace
}  // namespace mivo
