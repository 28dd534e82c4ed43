// The snapshot schedule: a flush rewrites the snapshots (metadata files,
// bm25.idx, live_ids.bin) and empties wal.log only once the log has grown by
// a share of their size, or when something renumbered or rebuilt the slots;
// until then open replays the log. A collection reopened with snapshots
// pending answers exactly as one that was closed, whichever schedule wrote it
// and whichever reads it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "engine_write_test_util.h"
#include "storage/engine/search_types.h"

namespace mivo {
namespace {

using test::make_row;
using test::ScratchDir;
using test::seeded_vector;

constexpr size_t kD = 16;
constexpr uint64_t kEveryFlush = std::numeric_limits<uint64_t>::max();

OpenOptions options(const ScratchDir& dir, uint64_t floor) {
  OpenOptions o = test::small_options(dir, kD);
  o.fast_mode = false;
  o.rerank = true;
  o.rerank_precision = RerankPrecision::int8;
  o.snapshot_floor_bytes = floor;
  return o;
}

// Rows "<prefix><i>" with two properties, every other one a document.
std::vector<BatchRow> rows(size_t first, size_t count, std::string_view prefix = "r") {
  std::vector<BatchRow> out;
  for (size_t i = first; i < first + count; ++i) {
    BatchRow r = make_row(test::numbered(prefix, i), seeded_vector(i + 1, kD),
                          R"({"group": )" + std::to_string(i % 5) + R"(, "tag": "t)" + std::to_string(i % 3) + "\"}");
    if (i % 2 == 0) r.document = "word" + std::to_string(i % 7) + " shared text " + std::to_string(i);
    out.push_back(std::move(r));
  }
  return out;
}

uint64_t wal_bytes(const ScratchDir& dir) { return test::file_size(dir.file("wal.log")); }

TEST(EngineSnapshot, FlushDefersTheSnapshotsUntilTheLogReachesItsShare) {
  ScratchDir dir;
  auto e = test::open_engine(options(dir, 0));
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->insert_batch(rows(0, 300), WriteMode::insert).ok());
  ASSERT_TRUE(e->flush().ok());  // no snapshot yet: this one writes them
  EXPECT_EQ(wal_bytes(dir), 8u);
  const uint64_t snapshot = e->snapshot_bytes;
  const uint64_t metadata_bin = test::file_size(dir.file("metadata.bin"));
  ASSERT_GT(snapshot, 0u);

  // A few rows: the log keeps them, the snapshots stay as they were.
  ASSERT_TRUE(e->insert_batch(rows(300, 10), WriteMode::insert).ok());
  EXPECT_FALSE(e->snapshot_due());
  ASSERT_TRUE(e->flush().ok());
  EXPECT_GT(wal_bytes(dir), 8u);
  EXPECT_EQ(test::file_size(dir.file("metadata.bin")), metadata_bin);
  EXPECT_EQ(e->snapshot_bytes, snapshot);
  EXPECT_TRUE(e->pending_entries.empty());

  // Rows until the log holds the share: the next flush writes them all.
  size_t next = 310;
  while (static_cast<double>(e->log_bytes_since_snapshot()) < kSnapshotLogShare * static_cast<double>(snapshot)) {
    EXPECT_FALSE(e->snapshot_due());
    ASSERT_TRUE(e->insert_batch(rows(next, 10), WriteMode::insert).ok());
    next += 10;
  }
  EXPECT_TRUE(e->snapshot_due());
  ASSERT_TRUE(e->flush().ok());
  EXPECT_EQ(wal_bytes(dir), 8u);
  EXPECT_GT(test::file_size(dir.file("metadata.bin")), metadata_bin);
  EXPECT_GT(e->snapshot_bytes, snapshot);
}

TEST(EngineSnapshot, RenumberingIndexBuildsAndCloseWriteTheSnapshotsAtOnce) {
  enum class Op { delete_one, create_index, create_coarse_index, close };
  struct Case {
    const char* name;
    Op op;
  };
  const Case cases[] = {
      {"a delete's compaction", Op::delete_one},
      {"a graph build", Op::create_index},
      {"a coarse index build", Op::create_coarse_index},
      {"close", Op::close},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    auto e = test::open_engine(options(dir, 0));
    ASSERT_TRUE(e);
    ASSERT_TRUE(e->insert_batch(rows(0, 300), WriteMode::insert).ok());
    ASSERT_TRUE(e->flush().ok());
    ASSERT_TRUE(e->insert_batch(rows(300, 5), WriteMode::insert).ok());
    ASSERT_TRUE(e->flush().ok());
    ASSERT_GT(wal_bytes(dir), 8u);  // pending
    switch (c.op) {
      case Op::delete_one:
        ASSERT_TRUE(e->delete_id("r3").ok());
        ASSERT_TRUE(e->flush().ok());
        break;
      case Op::create_index:
        ASSERT_TRUE(e->create_index(8, 32, 32, 1, 1.2).ok());
        break;
      case Op::create_coarse_index:
        ASSERT_TRUE(e->create_coarse_index(4).ok());
        break;
      case Op::close:
        ASSERT_TRUE(e->close().ok());
        break;
    }
    EXPECT_EQ(wal_bytes(dir), 8u);
  }
}

// Everything a reader can see of the collection, in a fixed order.
struct Answers {
  std::vector<std::string> ids;
  std::vector<std::string> records;      // id, properties, document
  std::vector<std::string> raw_vectors;  // the decoded raw vector of each id
  std::vector<std::string> hits;         // searches: ids and score bits
  uint64_t filtered = 0;
  bool has_index = false;

  bool operator==(const Answers&) const = default;
};

// The exact bits of a double, as text.
std::string exact(double x) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%a", x);
  return buf;
}

std::string hits_text(const std::vector<SearchHit>& hits) {
  std::string out;
  for (const SearchHit& h : hits) out += h.id + "@" + exact(h.score) + ";";
  return out;
}

Answers answers(Engine& e) {
  Answers a;
  a.ids = e.list_all();
  std::sort(a.ids.begin(), a.ids.end());
  for (const std::string& id : a.ids) {
    std::optional<VectorRecord> r = e.get(id);
    a.records.push_back(id + " " + test::as_json(r->properties).dump() + " " + r->document.value_or("<none>"));
    std::string raw;
    for (const double x : e.decode_raw_vector(*e.id_pool.lookup(id))) raw += exact(x) + ",";
    a.raw_vectors.push_back(raw);
  }
  const MetadataFilter filter = *json::parse(R"({"group": 2})");
  for (uint64_t q = 0; q < 3; ++q) {
    const std::vector<float> v = seeded_vector(1000 + q, kD);
    const std::vector<double> query(v.begin(), v.end());
    SearchParams p;
    p.top_k = 7;
    a.hits.push_back(hits_text(*e.search(query, p)));
    p.filter = &filter;
    a.hits.push_back(hits_text(*e.search(query, p)));
    HybridParams h;
    h.text = "word3 shared";
    a.hits.push_back(hits_text(*e.hybrid_search(query, SearchParams{}, h)));
  }
  a.filtered = e.count(&filter);
  a.has_index = e.stats().has_index;
  return a;
}

// The same writes in every run: a load in two flushes, upserts, a metadata
// update and a last batch left buffered, so the log holds writes of every kind.
void load(Engine& e) {
  ASSERT_TRUE(e.insert_batch(rows(0, 400), WriteMode::insert).ok());
  ASSERT_TRUE(e.flush().ok());
  ASSERT_TRUE(e.insert_batch(rows(400, 60), WriteMode::insert).ok());
  ASSERT_TRUE(e.flush().ok());
  ASSERT_TRUE(e.insert_batch(rows(10, 5), WriteMode::upsert).ok());
  ASSERT_TRUE(e.update_metadata("r20", test::props(R"({"group": 2, "tag": "new"})"), "word3 updated").ok());
  ASSERT_TRUE(e.insert_batch(rows(460, 7), WriteMode::insert).ok());
}

TEST(EngineSnapshot, ReopenWithSnapshotsPendingAnswersAsAfterClose) {
  // The writer's and the reader's schedules: every flush (the old rule, and
  // a small collection's), or deferred.
  struct Case {
    const char* name;
    uint64_t writer_floor;
    uint64_t reader_floor;
  };
  const Case cases[] = {
      {"deferred, reopened deferred", 0, 0},
      {"deferred, reopened with snapshots at every flush", 0, kEveryFlush},
      {"snapshots at every flush, reopened deferred", kEveryFlush, 0},
  };
  ScratchDir closed_dir;
  Answers closed;
  {
    auto e = test::open_engine(options(closed_dir, 0));
    ASSERT_TRUE(e);
    load(*e);
    ASSERT_TRUE(e->close().ok());
    auto again = test::open_engine(options(closed_dir, 0));
    ASSERT_TRUE(again);
    closed = answers(*again);
  }
  ASSERT_EQ(closed.ids.size(), 467u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    {
      auto e = test::open_engine(options(dir, c.writer_floor));
      ASSERT_TRUE(e);
      load(*e);
      // Dropped without close, as a killed process leaves it.
    }
    ASSERT_GT(wal_bytes(dir), 8u);
    {
      auto e = test::open_engine(options(dir, c.reader_floor));
      ASSERT_TRUE(e);
      EXPECT_TRUE(answers(*e) == closed);
      // Dropped again: a second replay of the same log changes nothing.
    }
    auto e = test::open_engine(options(dir, c.reader_floor));
    ASSERT_TRUE(e);
    EXPECT_TRUE(answers(*e) == closed);
    ASSERT_TRUE(e->close().ok());
    EXPECT_EQ(wal_bytes(dir), 8u);
  }
}

}  // namespace
}  // namespace mivo
