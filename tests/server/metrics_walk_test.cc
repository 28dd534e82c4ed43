// The collection gauges of GET /metrics. Faults caught:
//   - a walk that opens a collection another caller holds (a second engine on
//     one directory) instead of skipping it with its previous values;
//   - series from the snapshot tree, the data root's store files, directories
//     without manifest.json, links, or a damaged manifest stopping the walk;
//   - a label value that is not escaped (a collection name with a quote);
//   - walking more often than every 10 s, or a second walk while one runs;
//   - gauges removed when their collection goes away.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "api/pipeline.h"
#include "base/app_state.h"
#include "collections/collection_directories.h"
#include "collections/collection_registry.h"
#include "common/file.h"
#include "metrics/collection_gauges.h"
#include "storage/engine/batch_row.h"
#include "storage/engine/write_mode.h"
#include "test_support.h"

namespace mivo::server {
namespace {

using Lease = CollectionRegistry::Lease;

struct Fixture {
  Fixture() {
    app.local_root = root.path();
    app.storage_uri = root.path();
    app.auth = std::make_shared<const AuthState>(build_auth_state(default_auth_store()));
    app.quotas = std::make_shared<const QuotaState>();
    app.metrics = std::make_shared<MetricsRegistry>(default_histogram_buckets());
    app.metrics_last_refresh = std::make_shared<MetricsRefresh>();
    app.collections = std::make_shared<CollectionRegistry>(RegistryOptions{root.path(), root.path()});
  }

  void create(const std::string& tenant, const std::string& name, int vectors) {
    ASSERT_TRUE(create_collection_dir(root.path(), tenant, "db", name).ok());
    Lease lease = app.collections->acquire({tenant, "db", name}, LockMode::kExclusive);
    ASSERT_FALSE(lease.create(CollectionSettings{3, 4, 42, Metric::ip}, std::nullopt));
    add(lease, 0, vectors);
  }

  static void add(Lease& lease, int from, int to) {
    std::vector<BatchRow> rows;
    for (int i = from; i < to; ++i) {
      BatchRow r;
      r.id = "v" + std::to_string(i);
      r.vector = {0.5f, 0.25f, static_cast<float>(i)};
      rows.push_back(std::move(r));
    }
    ApiResult<Engine*> e = lease.engine(std::nullopt);
    ASSERT_TRUE(e.ok());
    ASSERT_TRUE(e.value()->insert_batch(std::move(rows), WriteMode::insert).ok());
    ASSERT_FALSE(lease.finish_write(std::nullopt));
  }

  Response scrape() {
    Request r;
    r.method = "GET";
    r.set_target("/metrics");
    r.headers.add("Authorization", "ApiKey mivodev");
    return dispatch(std::move(r), app);
  }

  // The walk is due again, as if 10 s had passed since the last one ended.
  void age_last_walk() {
    std::lock_guard lock(app.metrics_last_refresh->mu);
    app.metrics_last_refresh->last = std::chrono::steady_clock::now() - kGaugeRefreshInterval;
  }

  // The gauge lines of the page, in order.
  std::vector<std::string> gauge_lines() {
    const std::string page = scrape().body;
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < page.size()) {
      const size_t end = page.find('\n', pos);
      const std::string line = page.substr(pos, end - pos);
      if (line.rfind("mivo_vectors_total{", 0) == 0 || line.rfind("mivo_wal_buffer_size{", 0) == 0 ||
          line.rfind("mivo_index_nodes{", 0) == 0) {
        out.push_back(line);
      }
      if (end == std::string::npos) break;
      pos = end + 1;
    }
    return out;
  }

  std::string vectors_line(const std::string& tenant, const std::string& collection_label, int n) {
    return "mivo_vectors_total{tenant=\"" + tenant + "\",database=\"db\",collection=\"" + collection_label +
           "\"} " + std::to_string(n);
  }

  test::ScratchDir root;
  AppState app;
};

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  for (const std::string& l : lines) {
    if (l == line) return true;
  }
  return false;
}

TEST(MetricsWalk, WhatYieldsSeriesAndWhatDoesNot) {
  Fixture f;
  f.create("t", "c", 5);
  f.create("t", "we\"ird", 2);
  // Look-alikes that are no collections of the walk's.
  ASSERT_TRUE(create_collection_dir(f.root.path(), "t", "db", "no_manifest").ok());
  ASSERT_TRUE(create_collection_dir(f.root.path(), "t", "db", "damaged").ok());
  ASSERT_TRUE(write_file(f.root.path() + "/t/db/damaged/manifest.json", "{not json").ok());
  ASSERT_EQ(::symlink((f.root.path() + "/t/db/c").c_str(), (f.root.path() + "/t/db/link").c_str()), 0);
  // The snapshot tree holds flat copies of collections, three and four levels down.
  ASSERT_TRUE(create_collection_dir(f.root.path(), "snapshots", "t", "db").ok());
  ASSERT_TRUE(write_file(f.root.path() + "/snapshots/t/db/manifest.json", "{}").ok());
  ASSERT_TRUE(create_collection_dir(f.root.path(), "snapshots", "db", "c").ok());
  Result<std::string> manifest = read_file(f.root.path() + "/t/db/c/manifest.json");
  ASSERT_TRUE(manifest.ok());
  ASSERT_TRUE(write_file(f.root.path() + "/snapshots/db/c/manifest.json", *manifest).ok());
  ASSERT_TRUE(write_file(f.root.path() + "/auth_store.json", "{}").ok());

  const Response r = f.scrape();
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(*r.headers.find("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::vector<std::string> lines = f.gauge_lines();
  EXPECT_EQ(lines.size(), 6u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(contains(lines, f.vectors_line("t", "c", 5)));
  EXPECT_TRUE(contains(lines, f.vectors_line("t", "we\\\"ird", 2)));  // the quote escaped
  // The writes a cached engine holds in its log since its last flush.
  EXPECT_TRUE(contains(lines, "mivo_wal_buffer_size{tenant=\"t\",database=\"db\",collection=\"c\"} 5"));
  EXPECT_TRUE(contains(lines, "mivo_index_nodes{tenant=\"t\",database=\"db\",collection=\"c\"} 0"));
}

TEST(MetricsWalk, BusyCollectionKeepsItsValuesAndNoSecondEngineOpens) {
  Fixture f;
  f.create("t", "c", 5);
  f.create("t", "d", 1);
  EXPECT_TRUE(contains(f.gauge_lines(), f.vectors_line("t", "c", 5)));
  {
    // A request holds c and has written three more rows.
    Lease held = f.app.collections->acquire({"t", "db", "c"}, LockMode::kExclusive);
    Fixture::add(held, 5, 8);
    ASSERT_TRUE(held.engine(std::nullopt).ok());  // its engine is open while the walk runs
    f.age_last_walk();
    const GaugeWalk walk = walk_collection_gauges(f.app.local_root, *f.app.collections, *f.app.metrics);
    EXPECT_EQ(walk.busy_skipped, 1u);
    EXPECT_EQ(walk.collections_set, 1u);
    EXPECT_TRUE(contains(f.gauge_lines(), f.vectors_line("t", "c", 5)));
  }
  EXPECT_EQ(f.app.collections->counters().max_engines_per_directory, 1u);
  f.age_last_walk();
  EXPECT_TRUE(contains(f.gauge_lines(), f.vectors_line("t", "c", 8)));
}

TEST(MetricsWalk, WalksAtMostEveryTenSecondsAndOneAtATime) {
  Fixture f;
  f.create("t", "c", 5);
  EXPECT_TRUE(contains(f.gauge_lines(), f.vectors_line("t", "c", 5)));
  {
    Lease lease = f.app.collections->acquire({"t", "db", "c"}, LockMode::kExclusive);
    Fixture::add(lease, 5, 6);
  }
  // Within 10 s of the last walk: the previous values.
  EXPECT_TRUE(contains(f.gauge_lines(), f.vectors_line("t", "c", 5)));
  // Due, but a walk is under way: its values so far, no second walk.
  f.age_last_walk();
  {
    std::lock_guard lock(f.app.metrics_last_refresh->mu);
    f.app.metrics_last_refresh->walking = true;
  }
  EXPECT_FALSE(refresh_collection_gauges(f.app));
  EXPECT_TRUE(contains(f.gauge_lines(), f.vectors_line("t", "c", 5)));
  {
    std::lock_guard lock(f.app.metrics_last_refresh->mu);
    f.app.metrics_last_refresh->walking = false;
  }
  // 10.000 s after the last walk ended counts as due.
  EXPECT_TRUE(contains(f.gauge_lines(), f.vectors_line("t", "c", 6)));
}

TEST(MetricsWalk, GaugesOutliveTheirCollectionAndAMissingRootIsEmpty) {
  Fixture f;
  f.create("t", "c", 5);
  EXPECT_TRUE(contains(f.gauge_lines(), f.vectors_line("t", "c", 5)));
  ASSERT_TRUE(remove_tree_if_exists(f.root.path() + "/t").ok());
  f.age_last_walk();
  const std::vector<std::string> lines = f.gauge_lines();
  EXPECT_TRUE(contains(lines, f.vectors_line("t", "c", 5)));
  EXPECT_EQ(lines.size(), 3u);

  Fixture empty;
  empty.app.local_root = empty.root.path() + "/missing";
  EXPECT_TRUE(empty.gauge_lines().empty());
  EXPECT_TRUE(empty.app.metrics_last_refresh->last.has_value());  // the walk still counts as done
}

}  // namespace
}  // namespace mivo::server
