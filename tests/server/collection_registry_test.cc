// The collection registry: FIFO grants (a run of shared waiters together),
// try_acquire never jumping the queue, one engine per directory under mixed
// readers and writers, the cache bound (least recently used dropped first,
// held engines never), unheld entries forgotten, the 404 that creates
// nothing, and the rules that keep a cached engine equal to a fresh open:
// writers use the cached engine and leave a directory that recovers every
// returned write, an engine holding writes is closed before its files are
// measured (and before a job begins, while measurements step aside for it), a failed write closes the engine, an open that recovered logged
// writes is closed and opened again before it is kept, and the creating
// engine is never kept; a waiter whose client left gives up its place.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app_test_util.h"
#include "collections/collection_registry.h"
#include "common/file.h"
#include "storage/engine/batch_row.h"
#include "storage/engine/write_mode.h"
#include "test_support.h"

namespace mivo::server {
namespace {

using Lease = CollectionRegistry::Lease;

constexpr uint64_t kDim = 8;

CollectionRef ref_of(const std::string& name) { return {"t", "db", name}; }

std::vector<BatchRow> rows(int first, int count) { return test_app::patterned_rows(first, count, kDim); }

struct Fixture {
  explicit Fixture(uint64_t cache_bytes = uint64_t{1} << 40, bool open_per_request = false)
      : registry(RegistryOptions{dir.path(), dir.path(), cache_bytes, open_per_request}) {}

  void create(const std::string& name) {
    ASSERT_TRUE(create_collection_dir(dir.path(), "t", "db", name).ok());
    Lease lease = registry.acquire(ref_of(name), LockMode::kExclusive);
    ASSERT_FALSE(lease.create(CollectionSettings{kDim, 4, 42, Metric::l2}, std::nullopt).has_value());
  }
  // Writes rows through an exclusive lease; `finish` false ends the lease
  // without finish_write (as a failed request does).
  void write(const std::string& name, int first, int count, bool finish = true) {
    Lease lease = registry.acquire(ref_of(name), LockMode::kExclusive);
    ApiResult<Engine*> e = lease.engine(std::nullopt);
    ASSERT_TRUE(e.ok()) << e.error().message;
    ASSERT_TRUE(e.value()->insert_batch(rows(first, count), WriteMode::upsert).ok());
    if (finish) {
      ASSERT_FALSE(lease.finish_write(std::nullopt).has_value());
    }
  }
  uint64_t count(const std::string& name) {
    Lease lease = registry.acquire(ref_of(name), LockMode::kShared);
    ApiResult<Engine*> e = lease.engine(std::nullopt);
    if (!e.ok()) {
      ADD_FAILURE() << e.error().message;
      return 0;
    }
    return e.value()->count(nullptr);
  }

  test::ScratchDir dir;
  CollectionRegistry registry;
};

// What a close leaves: no segment file.
void expect_closed_state(const std::string& dir) {
  const Result<std::vector<std::string>> names = list_dir(dir);
  ASSERT_TRUE(names.ok());
  for (const std::string& name : names.value()) EXPECT_NE(name.rfind("seg-", 0), 0u) << name;
}

void wait_for_waiters(const CollectionRegistry& r, uint64_t n) {
  for (int i = 0; i < 5000 && r.counters().waiters < n; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(r.counters().waiters, n);
}

TEST(CollectionRegistry, GrantsInArrivalOrderWithSharedRunsTogether) {
  Fixture f;
  std::optional<Lease> held = f.registry.acquire(ref_of("c"), LockMode::kExclusive);
  std::mutex mu;
  std::vector<std::string> order;
  std::atomic<int> shared_inside{0};
  std::atomic<int> max_shared_inside{0};
  std::vector<std::thread> threads;
  const std::vector<std::pair<std::string, LockMode>> arrivals = {
      {"s1", LockMode::kShared}, {"x1", LockMode::kExclusive}, {"s2", LockMode::kShared},
      {"s3", LockMode::kShared}, {"x2", LockMode::kExclusive}};
  for (size_t i = 0; i < arrivals.size(); ++i) {
    threads.emplace_back([&, i] {
      Lease l = f.registry.acquire(ref_of("c"), arrivals[i].second);
      {
        std::lock_guard<std::mutex> g(mu);
        order.push_back(arrivals[i].first);
      }
      if (arrivals[i].second == LockMode::kShared) {
        const int now = ++shared_inside;
        int prev = max_shared_inside.load();
        while (now > prev && !max_shared_inside.compare_exchange_weak(prev, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        --shared_inside;
      }
    });
    wait_for_waiters(f.registry, i + 1);
  }
  // Nobody may jump the queue, not even a compatible shared caller.
  EXPECT_FALSE(f.registry.try_acquire(ref_of("c"), LockMode::kShared).has_value());
  held.reset();
  for (std::thread& t : threads) t.join();
  ASSERT_EQ(order.size(), 5u);
  EXPECT_EQ(order[0], "s1");
  EXPECT_EQ(order[1], "x1");
  EXPECT_TRUE((order[2] == "s2" && order[3] == "s3") || (order[2] == "s3" && order[3] == "s2"));
  EXPECT_EQ(order[4], "x2");
  EXPECT_EQ(max_shared_inside.load(), 2);  // s2 and s3 held the lock together
  EXPECT_EQ(f.registry.counters().entries, 0u);
}

// A waiter whose client left gives up its place: an exclusive waiter that
// held back shared ones lets them in, and it is never granted afterwards.
TEST(CollectionRegistry, WaiterWhoseClientLeftGivesUpItsPlace) {
  Fixture f;
  std::optional<Lease> held = f.registry.acquire(ref_of("c"), LockMode::kShared);
  std::stop_source gone;
  std::atomic<bool> gave_up{false};
  std::thread writer([&] { gave_up = !f.registry.acquire(ref_of("c"), LockMode::kExclusive, gone.get_token()); });
  wait_for_waiters(f.registry, 1);
  std::atomic<bool> reader_in{false};
  std::thread reader([&] {
    Lease l = f.registry.acquire(ref_of("c"), LockMode::kShared);
    reader_in = true;
  });
  wait_for_waiters(f.registry, 2);
  gone.request_stop();
  writer.join();
  EXPECT_TRUE(gave_up);
  reader.join();  // granted beside the held shared lease, which is still held
  EXPECT_TRUE(reader_in);
  EXPECT_EQ(f.registry.counters().waiters, 0u);
  held.reset();
  EXPECT_EQ(f.registry.counters().entries, 0u);

  // A client gone before the call never waits, even for a free lock.
  std::stop_source left_before;
  left_before.request_stop();
  EXPECT_FALSE(f.registry.acquire(ref_of("c"), LockMode::kShared, left_before.get_token()).has_value());
  EXPECT_EQ(f.registry.counters().entries, 0u);
  // A granted waiter keeps its lease whatever happens to the token later.
  std::stop_source stays;
  std::optional<Lease> granted = f.registry.acquire(ref_of("c"), LockMode::kExclusive, stays.get_token());
  ASSERT_TRUE(granted.has_value());
  stays.request_stop();
  EXPECT_FALSE(f.registry.try_acquire(ref_of("c"), LockMode::kShared).has_value());
}

TEST(CollectionRegistry, TryAcquireTable) {
  Fixture f;
  struct Case {
    const char* name;
    LockMode held;
    LockMode wanted;
    bool granted;
  };
  const Case cases[] = {
      {"shared beside shared", LockMode::kShared, LockMode::kShared, true},
      {"exclusive beside shared", LockMode::kShared, LockMode::kExclusive, false},
      {"shared beside exclusive", LockMode::kExclusive, LockMode::kShared, false},
      {"exclusive beside exclusive", LockMode::kExclusive, LockMode::kExclusive, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lease held = f.registry.acquire(ref_of("c"), c.held);
    EXPECT_EQ(f.registry.try_acquire(ref_of("c"), c.wanted).has_value(), c.granted);
    // Another collection is never blocked by this one.
    EXPECT_TRUE(f.registry.try_acquire(ref_of("other"), c.wanted).has_value());
  }
  EXPECT_EQ(f.registry.counters().entries, 0u);
}

// A measurement never waits for a job: it is refused at once while a job
// runs, and leaves the queue when a job it queued behind (or that queued
// before it was served) begins; it waits only for other holders.
TEST(CollectionRegistry, MeasurementsYieldToJobsAndWaitForOthers) {
  Fixture f;
  f.create("c");
  f.write("c", 0, 5);  // the engine holds writes: the job's begin closes them
  std::optional<Lease> request = f.registry.acquire(ref_of("c"), LockMode::kExclusive);
  std::optional<Lease> job;
  std::thread job_thread([&] {
    Lease l = f.registry.acquire(ref_of("c"), LockMode::kExclusive);
    ASSERT_TRUE(l.begin_job().ok());
    job.emplace(std::move(l));
  });
  wait_for_waiters(f.registry, 1);
  std::atomic<int> measured{-1};  // 1: granted, 0: yielded
  std::thread measuring([&] {
    measured = f.registry.acquire_unless_job(ref_of("c"), LockMode::kExclusive).has_value() ? 1 : 0;
  });
  wait_for_waiters(f.registry, 2);
  EXPECT_FALSE(f.registry.job_running(ref_of("c")));
  request.reset();  // the job is served first; its begin sends the measurement away
  job_thread.join();
  measuring.join();
  EXPECT_EQ(measured.load(), 0);
  ASSERT_TRUE(job.has_value());
  EXPECT_TRUE(f.registry.job_running(ref_of("c")));
  EXPECT_FALSE(f.registry.acquire_unless_job(ref_of("c"), LockMode::kShared).has_value());
  // The job closed what the writer buffered: the directory is as a close leaves it.
  expect_closed_state(f.dir.file("t/db/c"));
  EXPECT_EQ(file_size(f.dir.file("t/db/c/wal.log")).value(), 8u);  // the header alone
  // A plain acquire still waits for the job.
  EXPECT_FALSE(f.registry.try_acquire(ref_of("c"), LockMode::kShared).has_value());
  job.reset();
  EXPECT_FALSE(f.registry.job_running(ref_of("c")));
  EXPECT_TRUE(f.registry.acquire_unless_job(ref_of("c"), LockMode::kShared).has_value());
  EXPECT_EQ(f.count("c"), 5u);
  EXPECT_EQ(f.registry.counters().max_engines_per_directory, 1u);
}

TEST(CollectionRegistry, MissingCollectionIsNotFoundAndCreatesNothing) {
  Fixture f;
  for (LockMode mode : {LockMode::kShared, LockMode::kExclusive}) {
    Lease lease = f.registry.acquire({"t", "db", "nope"}, mode);
    ApiResult<Engine*> e = lease.engine("rid-1");
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().status(), 404u);
    EXPECT_EQ(e.error().message, "collection 'nope' does not exist in tenant 't' database 'db'");
    EXPECT_EQ(e.error().request_id, RequestId("rid-1"));
  }
  EXPECT_FALSE(path_exists(f.dir.file("t")));
  // A directory without manifest.json is no collection either.
  ASSERT_TRUE(create_collection_dir(f.dir.path(), "t", "db", "empty").ok());
  Lease lease = f.registry.acquire(ref_of("empty"), LockMode::kShared);
  EXPECT_EQ(lease.engine(std::nullopt).error().status(), 404u);
  EXPECT_EQ(list_dir(f.dir.file("t/db/empty")).value().size(), 0u);
  const RegistryCounters c = f.registry.counters();
  EXPECT_EQ(c.engine_opens, 0u);
}

// The collection as a fresh open of a copy of its directory sees it, which
// is what a process killed now would find.
uint64_t count_in_copy(const std::string& source) {
  test::ScratchDir copy;
  const std::vector<std::string> names = list_dir(source).value();
  for (const std::string& name : names) {
    EXPECT_TRUE(write_file(copy.file(name), read_file(join_path(source, name)).value()).ok());
  }
  OpenOptions options = collection_open_options(copy.path(), copy.path(), "", "", "",
                                                CollectionSettings{kDim, 4, 42, Metric::l2});
  Result<std::unique_ptr<Engine>> e = Engine::open(options);
  if (!e.ok()) {
    ADD_FAILURE() << e.error().text();
    return 0;
  }
  return e.value()->count(nullptr);
}

TEST(CollectionRegistry, ReadsAndWritesReuseTheEngine) {
  Fixture f;
  f.create("c");
  EXPECT_EQ(f.registry.counters().engine_opens, 1u);
  EXPECT_EQ(f.registry.counters().cached_engines, 0u);  // the creating engine is not kept

  EXPECT_EQ(f.count("c"), 0u);
  EXPECT_EQ(f.count("c"), 0u);
  EXPECT_EQ(f.registry.counters().engine_opens, 2u);  // one open for both reads
  EXPECT_EQ(f.registry.counters().cached_engines, 1u);
  const uint64_t clean_bytes = f.registry.counters().cached_bytes;

  // Writes go through the engine the reads used; nothing is closed or opened.
  f.write("c", 0, 300);
  f.write("c", 300, 5);
  RegistryCounters c = f.registry.counters();
  EXPECT_EQ(c.cached_engines, 1u);
  EXPECT_EQ(c.engine_opens, 2u);
  EXPECT_EQ(c.engine_closes, 1u);  // the creating engine only
  // The estimate was taken again after the writes, and covers what they added.
  EXPECT_GT(c.cached_bytes, clean_bytes + 300 * 64);
  EXPECT_EQ(f.count("c"), 305u);
  // What the directory holds now recovers every returned write.
  EXPECT_EQ(count_in_copy(f.dir.file("t/db/c")), 305u);

  // Before its files are measured, the engine holding writes is closed, so the
  // directory is what a close leaves; a clean engine would stay.
  ASSERT_TRUE(f.registry.settle(ref_of("c")).ok());
  c = f.registry.counters();
  EXPECT_EQ(c.cached_engines, 0u);
  EXPECT_EQ(c.engine_closes, c.engine_opens);
  expect_closed_state(f.dir.file("t/db/c"));
  EXPECT_EQ(f.count("c"), 305u);
  ASSERT_TRUE(f.registry.settle(ref_of("c")).ok());
  EXPECT_EQ(f.registry.counters().cached_engines, 1u);
  EXPECT_EQ(f.registry.counters().engine_opens, 3u);
  EXPECT_EQ(f.registry.counters().max_engines_per_directory, 1u);
}

TEST(CollectionRegistry, FailedWriteClosesTheEngine) {
  // A write that failed may hold changes its log lacks: finish_write closes
  // the engine, as the model closes every engine, and the next lease opens.
  Fixture f;
  f.create("c");
  f.write("c", 0, 3);
  {
    Lease lease = f.registry.acquire(ref_of("c"), LockMode::kExclusive);
    ApiResult<Engine*> e = lease.engine(std::nullopt);
    ASSERT_TRUE(e.ok());
    const Status refused = e.value()->insert_batch(rows(2, 2), WriteMode::insert);
    ASSERT_FALSE(refused.ok());
    ASSERT_FALSE(lease.finish_write(std::nullopt, refused).has_value());
  }
  const RegistryCounters c = f.registry.counters();
  EXPECT_EQ(c.cached_engines, 0u);
  EXPECT_EQ(c.engine_closes, c.engine_opens);
  expect_closed_state(f.dir.file("t/db/c"));
  EXPECT_EQ(f.count("c"), 3u);
}

TEST(CollectionRegistry, GraphStaysInUseAcrossWritesAsWhenEveryRequestCloses) {
  // Each request's close keeps a graph in use (its new slots join the delta
  // list); a flush takes it out of use. Writes buffered over many requests
  // in a cached engine must not flush it away once they add up to the flush
  // threshold: the registry closes the engine there instead.
  for (const bool open_per_request : {false, true}) {
    SCOPED_TRACE(open_per_request ? "open per request" : "cached");
    Fixture f(uint64_t{1} << 40, open_per_request);
    f.create("c");
    f.write("c", 0, 300);
    {
      Lease lease = f.registry.acquire(ref_of("c"), LockMode::kExclusive);
      Engine* e = lease.engine(std::nullopt).value();
      ASSERT_TRUE(e->create_index(16, 32, 32, 1, 1.2).ok());
      ASSERT_FALSE(lease.finish_write(std::nullopt).has_value());
    }
    const uint64_t closes = f.registry.counters().engine_closes;
    for (int i = 0; i < 26; ++i) f.write("c", 1000 + 200 * i, 200);  // 5200 rows, 200 a request
    Lease lease = f.registry.acquire(ref_of("c"), LockMode::kShared);
    const EngineStats stats = lease.engine(std::nullopt).value()->stats();
    EXPECT_TRUE(stats.has_index);
    EXPECT_EQ(stats.index_nodes, 300u);
    EXPECT_EQ(stats.vector_count, 5500u);
    if (!open_per_request) {
      EXPECT_EQ(f.registry.counters().engine_closes, closes + 1);
    }
  }
}

TEST(CollectionRegistry, RecoveringOpenIsClosedAndOpenedAgainBeforeItIsKept) {
  Fixture f;
  f.create("c");
  f.write("c", 0, 4);
  // A failed request: written through, dropped without the close.
  f.write("c", 4, 3, /*finish=*/false);
  const uint64_t opens = f.registry.counters().engine_opens;
  {
    Lease lease = f.registry.acquire(ref_of("c"), LockMode::kShared);
    ApiResult<Engine*> e = lease.engine(std::nullopt);
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(e.value()->count(nullptr), 7u);
    // The kept engine is the second open: it recovered nothing, so its state
    // is that of the closed directory.
    EXPECT_EQ(e.value()->stats().segment_count, 0u);
    EXPECT_EQ(e.value()->pending_entries.size(), 0u);
  }
  EXPECT_EQ(f.registry.counters().engine_opens, opens + 2);
  EXPECT_EQ(f.registry.counters().cached_engines, 1u);
  expect_closed_state(f.dir.file("t/db/c"));
  EXPECT_EQ(f.count("c"), 7u);
  EXPECT_EQ(f.registry.counters().engine_opens, opens + 2);
}

TEST(CollectionRegistry, CacheBoundDropsLeastRecentlyUsedAndNeverAHeldEngine) {
  // A bound below one engine's estimate: nothing stays cached once released,
  // but a held engine is never taken away.
  {
    Fixture f(/*cache_bytes=*/1);
    f.create("a");
    Lease held = f.registry.acquire(ref_of("a"), LockMode::kShared);
    ASSERT_TRUE(held.engine(std::nullopt).ok());
    f.create("b");
    EXPECT_EQ(f.count("b"), 0u);
    EXPECT_EQ(f.registry.counters().cached_engines, 1u);  // a, held
    ASSERT_TRUE(held.engine(std::nullopt).ok());
    EXPECT_EQ(f.registry.counters().engine_opens, 4u);  // two creates, a once, b once (dropped at release)
  }
  // Room for two engines: the least recently used of three goes.
  Fixture probe;
  probe.create("a");
  EXPECT_EQ(probe.count("a"), 0u);
  const uint64_t one = probe.registry.counters().cached_bytes;
  ASSERT_GT(one, 0u);
  Fixture f(2 * one);
  for (const char* name : {"a", "b", "c"}) f.create(name);
  EXPECT_EQ(f.count("a"), 0u);
  EXPECT_EQ(f.count("b"), 0u);
  EXPECT_EQ(f.count("a"), 0u);  // a is now more recent than b
  EXPECT_EQ(f.count("c"), 0u);  // b is evicted
  EXPECT_EQ(f.registry.counters().cached_engines, 2u);
  const uint64_t opens = f.registry.counters().engine_opens;
  EXPECT_EQ(f.count("a"), 0u);
  EXPECT_EQ(f.count("c"), 0u);
  EXPECT_EQ(f.registry.counters().engine_opens, opens);
  EXPECT_EQ(f.count("b"), 0u);
  EXPECT_EQ(f.registry.counters().engine_opens, opens + 1);
}

// The engines a registry opens, the one a create leaves and the ones later
// leases open from disk, answer queries under the server's table budget.
TEST(CollectionRegistry, EnginesTakeTheQueryTableBudget) {
  for (const bool per_request : {false, true}) {
    SCOPED_TRACE(per_request ? "open per request" : "cached");
    test::ScratchDir dir;
    RegistryOptions o{dir.path(), dir.path(), uint64_t{1} << 40, per_request};
    o.query_table_budget = 12345;
    CollectionRegistry registry(o);
    ASSERT_TRUE(create_collection_dir(dir.path(), "t", "db", "c").ok());
    {
      Lease lease = registry.acquire(ref_of("c"), LockMode::kExclusive);
      ASSERT_FALSE(lease.create(CollectionSettings{kDim, 4, 42, Metric::ip}, std::nullopt).has_value());
      ApiResult<Engine*> e = lease.engine(std::nullopt);
      ASSERT_TRUE(e.ok()) << e.error().message;
      EXPECT_EQ(e.value()->query_table_budget, 12345u);
    }
    Lease lease = registry.acquire(ref_of("c"), LockMode::kShared);
    ApiResult<Engine*> e = lease.engine(std::nullopt);
    ASSERT_TRUE(e.ok()) << e.error().message;
    EXPECT_EQ(e.value()->query_table_budget, 12345u);
  }
}

TEST(CollectionRegistry, OpenPerRequestKeepsNothing) {
  Fixture f(uint64_t{1} << 40, /*open_per_request=*/true);
  f.create("c");
  f.write("c", 0, 3);
  EXPECT_EQ(f.count("c"), 3u);
  EXPECT_EQ(f.count("c"), 3u);
  const RegistryCounters c = f.registry.counters();
  EXPECT_EQ(c.engine_opens, 4u);
  EXPECT_EQ(c.engine_closes, 4u);
  EXPECT_EQ(c.cached_engines, 0u);
  EXPECT_EQ(c.entries, 0u);
}

TEST(CollectionRegistry, OneEnginePerDirectoryUnderMixedUse) {
  // Readers, writers, failed writers and droppers on three collections at
  // once: no open ever meets another engine on its directory (the engine's
  // own directory lock would refuse it), and nothing written is lost.
  Fixture f(/*cache_bytes=*/uint64_t{1} << 21);
  const std::vector<std::string> names = {"a", "b", "c"};
  for (const std::string& n : names) f.create(n);
  std::atomic<int> next_id{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      for (int i = 0; i < 40; ++i) {
        const std::string& name = names[rng() % names.size()];
        const unsigned op = rng() % 4;
        if (op == 0) {
          Lease lease = f.registry.acquire(ref_of(name), LockMode::kExclusive);
          ApiResult<Engine*> e = lease.engine(std::nullopt);
          if (!e.ok() || !e.value()->insert_batch(rows(next_id.fetch_add(2), 2), WriteMode::upsert).ok() ||
              lease.finish_write(std::nullopt)) {
            ++failures;
          }
        } else if (op == 1) {
          Lease lease = f.registry.acquire(ref_of(name), LockMode::kExclusive);
          if (!lease.drop_engine().ok()) ++failures;
        } else {
          Lease lease = f.registry.acquire(ref_of(name), LockMode::kShared);
          ApiResult<Engine*> e = lease.engine(std::nullopt);
          if (e.ok()) {
            (void)e.value()->count(nullptr);
          } else {
            ++failures;
          }
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  uint64_t total = 0;
  for (const std::string& n : names) total += f.count(n);
  EXPECT_EQ(total, static_cast<uint64_t>(next_id.load()));
  EXPECT_EQ(f.registry.counters().max_engines_per_directory, 1u);
}

using test_app::send;

AppState app_at(const std::string& local_root, const std::string& storage_uri) {
  return test_app::app_at(RegistryOptions{local_root, storage_uri});
}

TEST(CollectionRegistry, DeleteRemovesTheStorageCopyToo) {
  // With the storage location elsewhere, the engine mirrors its files there;
  // a delete that left them would let a later create of the name open the
  // deleted collection again from that copy.
  test::ScratchDir local;
  test::ScratchDir storage;
  AppState app = app_at(local.path(), "file://" + storage.path());
  const std::string collections = "/v1/tenants/dev/databases/db/collections";
  const std::string create = R"({"name":"c","dimension":8,"bits":4})";
  ASSERT_EQ(send(app, "POST", collections, create).status, 201u);
  {
    Lease lease = app.collections->acquire({"dev", "db", "c"}, LockMode::kExclusive);
    ASSERT_TRUE(lease.engine(std::nullopt).value()->insert_batch(rows(0, 3), WriteMode::insert).ok());
    ASSERT_FALSE(lease.finish_write(std::nullopt));
  }
  ASSERT_TRUE(path_exists(storage.file("dev/db/c/manifest.json")));
  EXPECT_EQ(send(app, "DELETE", collections + "/c").status, 200u);
  EXPECT_FALSE(path_exists(storage.file("dev/db/c")));
  EXPECT_FALSE(path_exists(local.file("dev/db/c")));
  ASSERT_EQ(send(app, "POST", collections, create).status, 201u);
  Lease lease = app.collections->acquire({"dev", "db", "c"}, LockMode::kShared);
  EXPECT_EQ(lease.engine(std::nullopt).value()->count(nullptr), 0u);
}

TEST(CollectionRegistry, EmptyDataRootMeansTheWorkingDirectoryEverywhere) {
  // Create, list, open and delete all join paths onto "" the same way.
  test::ScratchDir cwd;
  char old_cwd[4096];
  ASSERT_NE(::getcwd(old_cwd, sizeof(old_cwd)), nullptr);
  ASSERT_EQ(::chdir(cwd.path().c_str()), 0);
  {
    AppState app = app_at("", "");
    const std::string collections = "/v1/tenants/dev/databases/db/collections";
    EXPECT_EQ(send(app, "POST", collections, R"({"name":"c","dimension":8,"bits":4})").status, 201u);
    EXPECT_TRUE(path_exists(cwd.file("dev/db/c/manifest.json")));
    EXPECT_EQ(send(app, "GET", collections).body, R"({"collections":[{"name":"c"}]})");
    Lease lease = app.collections->acquire({"dev", "db", "c"}, LockMode::kShared);
    EXPECT_TRUE(lease.engine(std::nullopt).ok());
  }
  ASSERT_EQ(::chdir(old_cwd), 0);
}

TEST(CollectionRegistry, WritersBesideUsageAndListLoseNothing) {
  // Eight writers call the add route on two collections while the usage and
  // list routes run over the same database: every row arrives, every usage
  // answer counts whole batches only, and no directory ever has two engines
  // open.
  test::ScratchDir dir;
  AppState app = app_at(dir.path(), dir.path());
  const std::string base = "/v1/tenants/dev/databases/db/";
  auto get = [&](const std::string& route) { return send(app, "GET", base + route); };
  for (const char* name : {"a", "b"}) {
    const Response r = send(app, "POST", base + "collections",
                            std::string(R"({"name":")") + name + R"(","dimension":8,"bits":4})");
    ASSERT_EQ(r.status, 201u) << r.body;
  }
  // The add body of rows first..first+count-1, built from the rows() fixture.
  auto add_body = [](int first, int count) {
    std::string ids;
    std::string embeddings;
    for (const BatchRow& row : rows(first, count)) {
      ids += (ids.empty() ? "\"" : ",\"") + row.id + "\"";
      std::string v;
      for (float x : row.vector) v += (v.empty() ? "" : ",") + std::to_string(x);
      embeddings += (embeddings.empty() ? "[" : ",[") + v + "]";
    }
    return R"({"ids":[)" + ids + R"(],"embeddings":[)" + embeddings + "]}";
  };
  constexpr int kWriters = 8;
  constexpr int kBatches = 12;
  constexpr int kRows = 5;
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kBatches; ++i) {
        const std::string collection = (t + i) % 2 ? "a" : "b";
        const Response r = send(app, "POST", base + "collections/" + collection + "/add",
                                add_body((t * kBatches + i) * kRows, kRows));
        if (r.status != 201u) ++failures;
      }
    });
  }
  std::thread reader([&] {
    while (!done) {
      const Response usage = get("quota_usage");
      const Response list = get("collections");
      // Each batch lands whole under its lease: the count moves in steps of kRows.
      const size_t at = usage.body.find(R"("current_vectors":)");
      const uint64_t vectors = at == std::string::npos ? 1 : std::stoull(usage.body.substr(at + 18));
      if (usage.status != 200 || vectors % kRows != 0 ||
          list.body != R"({"collections":[{"name":"a"},{"name":"b"}]})") {
        ++failures;
      }
    }
  });
  for (std::thread& t : threads) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  const Response usage = get("quota_usage");
  EXPECT_NE(usage.body.find(R"("current_collections":2,"current_vectors":)" +
                            std::to_string(kWriters * kBatches * kRows) + ","),
            std::string::npos)
      << usage.body;
  EXPECT_EQ(app.collections->counters().max_engines_per_directory, 1u);
}

}  // namespace
}  // namespace mivo::server
