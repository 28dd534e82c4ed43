// The write road: chunks, write modes, norms, metadata and text, delta ids,
// and the checks that refuse a chunk whole before anything of it is logged or
// stored.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/parallel.h"
#include "engine_write_test_util.h"
#include "storage/wal_reader.h"

namespace mivo {
namespace {

using test::code_bytes;
using test::file_size;
using test::make_row;
using test::open_engine;
using test::props;
using test::ScratchDir;
using test::seeded_rows;
using test::seeded_vector;
using test::small_options;
using test::stored_norm;
using test::text_hits;
using test::widen;

constexpr size_t kD = 8;

// Reads wal.log back from disk with the engine's quantizer, so the count is what a reopen would
// replay, not what pending_entries holds in memory. A replay that fails records a test failure and
// yields an empty list.
std::vector<WalEntry> logged_entries(const Engine& e) {
  Result<WalReplay> replay = Wal::replay(e.dir + "/wal.log", *e.quantizer);
  EXPECT_TRUE(replay.ok());
  return replay.ok() ? replay->entries : std::vector<WalEntry>{};
}

// seeded_rows(12000) splits into chunks 0-4999, 5000-9999 and 10000-11999. A NaN at row 4999 sits
// in the first chunk, so nothing is kept. At 5000 the first chunk survives whole (5000 visible).
// At 11999 the first two survive (10000 visible).
TEST(EngineWrite, BatchesGoInChunksOfFiveThousandAndAFailingChunkLeavesNothing) {
  // A row that fails its check ends the batch; the chunks before its chunk
  // stay stored and logged, nothing of its own chunk is visible.
  struct Case {
    size_t fail_at;
    size_t visible;
  } cases[] = {{0, 0}, {4999, 0}, {5000, 5000}, {9999, 5000}, {10000, 10000}, {11999, 10000}};
  for (const Case& c : cases) {
    SCOPED_TRACE("fail_at=" + std::to_string(c.fail_at));
    ScratchDir dir;
    auto e = open_engine(small_options(dir, kD));
    ASSERT_TRUE(e);
    std::vector<BatchRow> rows = seeded_rows(12000);
    // A single NaN is enough to fail the finiteness check. The expected text shows the row's id as
    // r<fail_at> and the bad index 3.
    rows[c.fail_at].vector[3] = std::numeric_limits<float>::quiet_NaN();
    const Status s = e->insert_batch(std::move(rows), WriteMode::insert);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), "invalid vector for ID 'r" + std::to_string(c.fail_at) +
                                    "': value NaN at index 3; every value must be a finite number");
    // Live ids, slots, buffered entries and logged entries must all equal the surviving chunks.
    // Equal slot and live counts show the failed chunk left no slot behind, not even a dead one.
    EXPECT_EQ(e->id_pool.live_count(), c.visible);
    EXPECT_EQ(e->id_pool.slot_count(), c.visible);
    EXPECT_EQ(e->pending_entries.size(), c.visible);
    EXPECT_EQ(logged_entries(*e).size(), c.visible);
    // The failing row itself is never readable, even when it is the first row of its chunk.
    EXPECT_FALSE(e->get(test::numbered("r", c.fail_at)).has_value());
  }
}

TEST(EngineWrite, TwelveThousandRowsMeetOneFlushCheck) {
  {
    // Below the threshold after the batch: all 12,000 entries stay buffered.
    ScratchDir dir;
    OpenOptions o = small_options(dir, kD);
    // A threshold of 12001 is one above the batch size, so the single check at the end of the
    // batch finds 12000 pending and does not flush. The manifest count still rises without a
    // flush.
    o.wal_flush_threshold = 12001;
    auto e = open_engine(o);
    ASSERT_TRUE(e);
    ASSERT_TRUE(e->insert_batch(seeded_rows(12000), WriteMode::insert).ok());
    EXPECT_EQ(e->pending_entries.size(), 12000u);
    EXPECT_EQ(e->stats().segment_count, 0u);
    EXPECT_EQ(e->manifest.vector_count, 12000u);
  }
  {
    // At the default threshold of 5000 the batch flushes once, after its
    // last chunk, not once per chunk.
    ScratchDir dir;
    OpenOptions o = small_options(dir, kD);
    // If the check ran after every chunk, the flushes would come at 5000 and 10000 and leave the
    // last 2000 rows buffered. One check after the last chunk sees 12000 ≥ 5000, flushes
    // everything and yields the single segment expected here.
    o.wal_flush_threshold = 5000;
    auto e = open_engine(o);
    ASSERT_TRUE(e);
    ASSERT_TRUE(e->insert_batch(seeded_rows(12000), WriteMode::insert).ok());
    EXPECT_TRUE(e->pending_entries.empty());
    EXPECT_EQ(e->stats().segment_count, 1u);
    EXPECT_EQ(e->count(nullptr), 12000u);
  }
}

// Each case puts a valid row ahead of the bad id ('b', 'c', or the live 'x'). The refusal must
// therefore drop rows that already passed their own check, not just the offender.
TEST(EngineWrite, ModeChecksRefuseTheWholeChunk) {
  struct Case {
    const char* name;
    WriteMode mode;
    std::vector<std::string> ids;
    std::string error;
  } cases[] = {
      {"insert twice in one chunk", WriteMode::insert, {"b", "a", "a"}, "ID 'a' already exists"},
      {"insert over a live id", WriteMode::insert, {"c", "x"}, "ID 'x' already exists"},
      {"update of an unknown id", WriteMode::update, {"x", "zz"}, "ID 'zz' does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    auto e = open_engine(small_options(dir, kD));
    ASSERT_TRUE(e);
    // The live 'x' in slot 0 is what the insert cases collide with and what the update case
    // touches before failing on 'zz'.
    ASSERT_TRUE(e->insert_batch({make_row("x", seeded_vector(100, kD), R"({"k":1})")}, WriteMode::insert).ok());
    // The code and log size are captured here so the checks after the failed write can show slot
    // 0's code and wal.log are byte-for-byte unchanged.
    const std::vector<uint8_t> x_code = code_bytes(*e, 0);
    const uint64_t wal_bytes = file_size(e->dir + "/wal.log");
    std::vector<BatchRow> rows;
    for (size_t i = 0; i < c.ids.size(); ++i) {
      rows.push_back(make_row(c.ids[i], seeded_vector(200 + i, kD), R"({"k":2})"));
    }
    const Status s = e->insert_batch(std::move(rows), c.mode);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), c.error);
    EXPECT_EQ(file_size(e->dir + "/wal.log"), wal_bytes);
    // Only 'x' is listed, so the leading 'b' or 'c' was never added. In the update case, 'x' keeps
    // its old code and its {"k":1} metadata rather than the chunk's {"k":2}.
    EXPECT_EQ(e->list_all(), std::vector<std::string>{"x"});
    EXPECT_EQ(code_bytes(*e, 0), x_code);
    EXPECT_EQ(test::as_json(e->get("x")->properties), *json::parse(R"({"k":1})"));
  }
}

// Two upserts of 'a' in one chunk share one slot but log two entries. The last row must win in the
// code, the properties, the document and the text index, including when the last row is bare.
TEST(EngineWrite, UpsertOfOneIdTwiceInAChunkKeepsTheLastRow) {
  struct Case {
    const char* name;
    std::string first_props;
    std::optional<std::string> first_doc;
    std::string last_props;
    std::optional<std::string> last_doc;
  } cases[] = {
      {"both carry metadata", R"({"v":1})", "first words", R"({"v":2})", "last words"},
      {"the last is bare", R"({"v":1})", "first words", "{}", std::nullopt},
      {"the first is bare", "{}", std::nullopt, R"({"v":2})", "last words"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    auto e = open_engine(small_options(dir, kD));
    ASSERT_TRUE(e);
    const std::vector<float> last = seeded_vector(2, kD);
    ASSERT_TRUE(e->insert_batch({make_row("a", seeded_vector(1, kD), c.first_props, c.first_doc),
                                 make_row("a", last, c.last_props, c.last_doc)},
                                WriteMode::upsert)
                    .ok());
    // One slot but two pending entries: both rows are logged, and replay applies them in order to
    // reach the same end state.
    EXPECT_EQ(e->id_pool.slot_count(), 1u);
    EXPECT_EQ(e->pending_entries.size(), 2u);

    // The code is the one a lone write of the last vector stores.
    ScratchDir other;
    // This reference collection holds only the last vector. Matching its slot-0 code shows the
    // first row's code did not survive in the shared slot.
    auto lone = open_engine(small_options(other, kD));
    ASSERT_TRUE(lone);
    ASSERT_TRUE(lone->insert_batch({make_row("a", last)}, WriteMode::insert).ok());
    EXPECT_EQ(code_bytes(*e, 0), code_bytes(*lone, 0));

    const std::optional<VectorRecord> got = e->get("a");
    ASSERT_TRUE(got);
    EXPECT_EQ(test::as_json(got->properties), *json::parse(c.last_props));
    EXPECT_EQ(got->document, c.last_doc);
    // Even when the first row had a document, a bare last row leaves no metadata entry, and the
    // word "first" is gone from the text index in every case.
    EXPECT_EQ(e->metadata.size(), c.last_doc ? 1u : 0u);
    EXPECT_TRUE(text_hits(*e, "first").empty());
    EXPECT_EQ(text_hits(*e, "last").size(), c.last_doc ? 1u : 0u);
  }
}

TEST(EngineWrite, StoredNormAndRawVectorFollowTheNormalizeSetting) {
  // 3-4-0... scaled: a vector of norm 5.
  std::vector<float> v(kD, 0.0f);
  v[0] = 3.0f;
  v[1] = 4.0f;
  for (const bool normalize : {false, true}) {
    for (const bool batch : {true, false}) {
      SCOPED_TRACE(std::string(normalize ? "normalize" : "as given") + (batch ? ", batch" : ", one row"));
      ScratchDir dir;
      OpenOptions o = small_options(dir, kD);
      o.normalize = normalize;
      o.rerank = true;
      // With rerank set to f32 the engine keeps a raw-vector file, live_vraw. decode_raw_vector
      // below reads from it.
      o.rerank_precision = RerankPrecision::f32;
      auto e = open_engine(o);
      ASSERT_TRUE(e);
      ASSERT_TRUE(e->live_vraw.has_value());
      if (batch) {
        ASSERT_TRUE(e->insert_batch({make_row("a", v)}, WriteMode::insert).ok());
      } else {
        ASSERT_TRUE(e->write_vector("a", widen(v), {}, std::nullopt).ok());
      }
      EXPECT_EQ(stored_norm(*e, 0), normalize ? 1.0f : 5.0f);
      const std::vector<double> raw = e->decode_raw_vector(0);
      // The expected values are float literals (0.6f, not 0.6) because the raw record holds single
      // precision widened to double.
      EXPECT_DOUBLE_EQ(raw[0], normalize ? 0.6f : 3.0f);
      EXPECT_DOUBLE_EQ(raw[1], normalize ? 0.8f : 4.0f);
      // The code is the unit-length direction's either way.
      EXPECT_EQ(e->pending_entries.back().norm, normalize ? 1.0f : 5.0f);
    }
  }
}

// Under normalize, a zero vector has no direction and is refused. The batch road places a valid
// 'ok' row first, and the slot count of 0 shows that row was dropped too. Without normalize, the
// zero vector is stored with norm 0.
TEST(EngineWrite, ZeroVectorIsRefusedUnderNormalizeByBothWrites) {
  const std::vector<float> zero(kD, 0.0f);
  for (const bool normalize : {true, false}) {
    for (const bool batch : {true, false}) {
      SCOPED_TRACE(std::string(normalize ? "normalize" : "as given") + (batch ? ", batch" : ", one row"));
      ScratchDir dir;
      OpenOptions o = small_options(dir, kD);
      o.normalize = normalize;
      auto e = open_engine(o);
      ASSERT_TRUE(e);
      const uint64_t wal_bytes = file_size(e->dir + "/wal.log");
      Status s = batch ? e->insert_batch({make_row("ok", seeded_vector(3, kD)), make_row("z", zero)},
                                         WriteMode::insert)
                       : e->write_vector("z", widen(zero), {}, std::nullopt);
      if (normalize) {
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().text(), "Cannot normalize a zero vector: L2 norm is zero");
        EXPECT_EQ(e->id_pool.slot_count(), 0u);
        EXPECT_EQ(file_size(e->dir + "/wal.log"), wal_bytes);
      } else {
        ASSERT_TRUE(s.ok()) << s.error().text();
        const uint32_t slot = *e->id_pool.lookup("z");
        EXPECT_EQ(stored_norm(*e, slot), 0.0f);
      }
    }
  }
}

// Each of the four bad values is sent down each of the four write roads. Every pair must give the
// same message and leave the log and slots as they were.
TEST(EngineWrite, EveryWriteRefusesNonFiniteVectors) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Bad {
    const char* name;
    size_t index;
    float value;
    std::string error;
  } bads[] = {
      {"NaN", 2, std::numeric_limits<float>::quiet_NaN(),
       "invalid vector for ID 'a': value NaN at index 2; every value must be a finite number"},
      {"+inf", 0, inf, "invalid vector for ID 'a': value inf at index 0; every value must be a finite number"},
      {"-inf", 5, -inf, "invalid vector for ID 'a': value -inf at index 5; every value must be a finite number"},
      {"norm overflow", 1, 3e38f,
       "invalid vector for ID 'a': the sum of its squared values overflows single precision; values must be "
       "small enough for its L2 norm to be finite"},
  };
  struct Road {
    const char* name;
    std::optional<WriteMode> mode;  // none: write_vector
  } roads[] = {{"insert", WriteMode::insert},
               {"upsert", WriteMode::upsert},
               {"update", WriteMode::update},
               {"write_vector", std::nullopt}};
  for (const Bad& bad : bads) {
    for (const Road& road : roads) {
      SCOPED_TRACE(std::string(bad.name) + " via " + road.name);
      ScratchDir dir;
      auto e = open_engine(small_options(dir, kD));
      ASSERT_TRUE(e);
      // update needs a live id; insert needs a free one.
      const bool existing = road.mode == WriteMode::update || road.mode == WriteMode::upsert;
      if (existing) {
        ASSERT_TRUE(e->insert_batch({make_row("a", seeded_vector(9, kD))}, WriteMode::insert).ok());
      }
      const std::vector<uint8_t> before = existing ? code_bytes(*e, 0) : std::vector<uint8_t>{};
      const uint64_t wal_bytes = file_size(e->dir + "/wal.log");
      std::vector<float> v = seeded_vector(10, kD);
      v[bad.index] = bad.value;
      // The overflow case sets two neighbouring entries to 3e38. Each is within float range, but
      // their squares far exceed float's maximum (about 3.4e38), so only the norm check can catch
      // them.
      if (bad.value == 3e38f) v[bad.index + 1] = 3e38f;
      const Status s = road.mode ? e->insert_batch({make_row("a", v)}, *road.mode)
                                 : e->write_vector("a", widen(v), {}, std::nullopt);
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().text(), bad.error);
      EXPECT_EQ(file_size(e->dir + "/wal.log"), wal_bytes);
      // A failed upsert or update keeps the one pre-existing slot. A failed insert or write_vector
      // allocates none.
      EXPECT_EQ(e->id_pool.slot_count(), existing ? 1u : 0u);
      if (existing) {
        EXPECT_EQ(code_bytes(*e, 0), before);
      }
    }
  }
}

// write_vector takes doubles, so a value that is finite as a double but beyond float's range, like
// -1e300, gets its own message naming that range. Nothing is allocated.
TEST(EngineWrite, OneRowWriteRefusesDoublesBeyondTheFloatRange) {
  ScratchDir dir;
  auto e = open_engine(small_options(dir, kD));
  ASSERT_TRUE(e);
  std::vector<double> v = widen(seeded_vector(1, kD));
  v[4] = -1e300;
  const Status s = e->write_vector("a", v, {}, std::nullopt);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(),
            "invalid vector for ID 'a': value -1e+300 at index 4 is outside the single-precision range; every value "
            "must be a finite number below 3.4e38 in magnitude");
  EXPECT_EQ(e->id_pool.slot_count(), 0u);
}

// 65536 bytes is one past the 65535 limit. "a\xff" "b" is three bytes containing a lone 0xff,
// which is not valid UTF-8. In the batch case the valid 'fine' row goes first and must not be
// stored either.
TEST(EngineWrite, IdsThePoolWouldRefuseNeverReachTheLog) {
  struct Case {
    const char* name;
    std::string id;
    std::string error;
  } cases[] = {
      {"65536 bytes", std::string(65536, 'i'), "id is too long (65536 bytes, max 65535)"},
      {"not UTF-8", std::string("a\xff" "b"),
       "invalid id: an id of 3 bytes is not valid UTF-8; ids must be valid UTF-8 text"},
  };
  for (const Case& c : cases) {
    for (const bool batch : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (batch ? ", batch" : ", one row"));
      ScratchDir dir;
      {
        auto e = open_engine(small_options(dir, kD));
        ASSERT_TRUE(e);
        const uint64_t wal_bytes = file_size(e->dir + "/wal.log");
        const Status s =
            batch ? e->insert_batch({make_row("fine", seeded_vector(1, kD)), make_row(c.id, seeded_vector(2, kD))},
                                    WriteMode::upsert)
                  : e->write_vector(c.id, widen(seeded_vector(2, kD)), {}, std::nullopt);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().text(), c.error);
        EXPECT_EQ(file_size(e->dir + "/wal.log"), wal_bytes);
        EXPECT_EQ(e->id_pool.slot_count(), 0u);
        // A valid write after the refusal is acknowledged. The engine is then dropped without
        // close, so the reopen must replay wal.log.
        ASSERT_TRUE(e->write_vector("after", widen(seeded_vector(3, kD)), {}, std::nullopt).ok());
        // Dropped without close: the next open replays the log.
      }
      // Only "after" comes back. A refused id that had reached the log would appear here or
      // disturb the replay.
      auto again = open_engine(small_options(dir, kD));
      ASSERT_TRUE(again);
      EXPECT_EQ(again->list_all(), std::vector<std::string>{"after"});
    }
  }
}

// An array nested `levels` deep: [[...[1]...]].
JsonValue nested(size_t levels) {
  // nested(0) is the bare 1 and nested(2) is [[1]]. Each loop wraps the value in one more array
  // level.
  JsonValue v = 1;
  for (size_t i = 0; i < levels; ++i) v = JsonValue::array({v});
  return v;
}

TEST(EngineWrite, MetadataNestedDeeperThanTheLogsReaderAcceptsIsRefused) {
  for (const bool batch : {true, false}) {
    SCOPED_TRACE(batch ? "batch" : "one row");
    ScratchDir dir;
    {
      auto e = open_engine(small_options(dir, kD));
      ASSERT_TRUE(e);
      MetadataProperties deepest;
      // 125 levels is the deepest accepted and 126 the shallowest refused, which brackets the
      // bound the log's reader accepts on replay.
      deepest.emplace("deep", nested(125));
      MetadataProperties too_deep;
      too_deep.emplace("deep", nested(126));
      const uint64_t wal_before = file_size(e->dir + "/wal.log");
      const Status refused =
          batch ? e->insert_batch({BatchRow{"t", seeded_vector(1, kD), std::nullopt, too_deep}}, WriteMode::insert)
                : e->write_vector("t", widen(seeded_vector(1, kD)), too_deep, std::nullopt);
      ASSERT_FALSE(refused.ok());
      EXPECT_EQ(refused.error().text(),
                "invalid metadata for ID 't': field 'deep' nests arrays and objects deeper than 125 levels; "
                "nesting must be at most 125 levels");
      // The refused row leaves wal.log the same size, so the next replay never meets an entry
      // nested too deep.
      EXPECT_EQ(file_size(e->dir + "/wal.log"), wal_before);
      const Status kept =
          batch ? e->insert_batch({BatchRow{"k", seeded_vector(2, kD), std::nullopt, deepest}}, WriteMode::insert)
                : e->write_vector("k", widen(seeded_vector(2, kD)), deepest, std::nullopt);
      ASSERT_TRUE(kept.ok()) << kept.error().text();
    }
    // The accepted one comes back from the log; the collection opens.
    auto again = open_engine(small_options(dir, kD));
    // The first reopen rebuilds 'k' from the log alone. After close, the second reopen reads it
    // from the closed state, and both must return the 125-level value intact.
    ASSERT_TRUE(again);
    ASSERT_EQ(again->list_all(), std::vector<std::string>{"k"});
    EXPECT_EQ(again->get("k")->properties.at("deep"), nested(125));
    ASSERT_TRUE(again->close().ok());
    auto closed_and_opened = open_engine(small_options(dir, kD));
    ASSERT_TRUE(closed_and_opened);
    EXPECT_EQ(closed_and_opened->get("k")->properties.at("deep"), nested(125));
  }
}

TEST(EngineWrite, MetadataNumbersMustBeFinite) {
  ScratchDir dir;
  auto e = open_engine(small_options(dir, kD));
  ASSERT_TRUE(e);
  MetadataProperties p;
  // The NaN is nested inside an array, so the finiteness check must look into array elements and
  // not just top-level numbers.
  p.emplace("score", JsonValue::array({1.0, std::nan("")}));
  const Status s = e->insert_batch({BatchRow{"a", seeded_vector(1, kD), std::nullopt, p}}, WriteMode::insert);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(),
            "invalid metadata for ID 'a': field 'score' holds NaN or an infinite number; numbers must be finite");
  EXPECT_EQ(e->id_pool.slot_count(), 0u);
}

TEST(EngineWrite, EmptyDocumentCarriesMetadataButLeavesTheTextIndex) {
  ScratchDir dir;
  auto e = open_engine(small_options(dir, kD));
  ASSERT_TRUE(e);
  // An empty-string document is different from no document: it is kept as "" and counts toward the
  // two metadata entries. It gets no entry in bm25's document lengths for its slot, so only "text"
  // matches "harbour".
  ASSERT_TRUE(e->insert_batch({make_row("empty", seeded_vector(1, kD), "{}", std::string()),
                               make_row("text", seeded_vector(2, kD), "{}", std::string("quiet harbour"))},
                              WriteMode::insert)
                  .ok());
  const std::optional<VectorRecord> got = e->get("empty");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->document, std::optional<std::string>(""));
  EXPECT_EQ(e->metadata.size(), 2u);
  EXPECT_EQ(e->bm25.doc_lengths().count(*e->id_pool.lookup("empty")), 0u);
  EXPECT_EQ(text_hits(*e, "harbour"), std::vector<std::string>{"text"});
}

TEST(EngineWrite, UpsertWithoutMetadataClearsTheOldMetadataAndText) {
  for (const bool batch : {true, false}) {
    SCOPED_TRACE(batch ? "batch" : "one row");
    ScratchDir dir;
    auto e = open_engine(small_options(dir, kD));
    ASSERT_TRUE(e);
    // 'a' starts with properties and an indexed document, so the bare rewrite that follows has
    // something to clear on both the batch and the one-row road.
    ASSERT_TRUE(e->insert_batch({make_row("a", seeded_vector(1, kD), R"({"k":1})", "old lighthouse")},
                                WriteMode::insert)
                    .ok());
    ASSERT_EQ(text_hits(*e, "lighthouse"), std::vector<std::string>{"a"});
    // Neither the upsert row nor write_vector carries metadata. The old properties, document,
    // metadata entry and indexed text must all be cleared rather than kept.
    const Status s = batch ? e->insert_batch({make_row("a", seeded_vector(2, kD))}, WriteMode::upsert)
                           : e->write_vector("a", widen(seeded_vector(2, kD)), {}, std::nullopt);
    ASSERT_TRUE(s.ok());
    EXPECT_TRUE(e->get("a")->properties.empty());
    EXPECT_FALSE(e->get("a")->document.has_value());
    EXPECT_EQ(e->metadata.size(), 0u);
    EXPECT_TRUE(text_hits(*e, "lighthouse").empty());
  }
}

TEST(EngineWrite, DeltaIdsCollectNewSlotsOnlyWhileAGraphExists) {
  ScratchDir dir;
  auto e = open_engine(small_options(dir, kD));
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->insert_batch({make_row("a", seeded_vector(1, kD))}, WriteMode::insert).ok());
  EXPECT_TRUE(e->delta_ids.slots.empty());  // no graph: nothing collected

  // Setting graph_ids by hand makes the engine see a graph that holds slot 0 without building one.
  e->graph_ids.slots = {0};  // slot 0 ("a") is a graph node
  ASSERT_TRUE(e->insert_batch({make_row("a", seeded_vector(2, kD))}, WriteMode::upsert).ok());
  EXPECT_TRUE(e->delta_ids.slots.empty());  // a graph node keeps its node
  // 'b' is upserted twice in one chunk and then rewritten by write_vector. It still appears once,
  // as slot 1, and 'c' adds slot 2. The expected {1, 2} shows a slot is recorded once, and that
  // graph node 0 is never recorded.
  ASSERT_TRUE(e->insert_batch({make_row("b", seeded_vector(3, kD)), make_row("b", seeded_vector(4, kD))},
                              WriteMode::upsert)
                  .ok());
  ASSERT_TRUE(e->write_vector("b", widen(seeded_vector(5, kD)), {}, std::nullopt).ok());
  ASSERT_TRUE(e->write_vector("c", widen(seeded_vector(6, kD)), {}, std::nullopt).ok());
  EXPECT_EQ(e->delta_ids.slots, (std::vector<uint32_t>{1, 2}));
  // Written out by the write's state step.
  EXPECT_FALSE(e->delta_ids.dirty);
}

TEST(EngineWrite, DeletedIdsComeBackInNewSlotsAndUpdateRefusesThem) {
  ScratchDir dir;
  auto e = open_engine(small_options(dir, kD));
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->insert_batch({make_row("a", seeded_vector(1, kD)), make_row("b", seeded_vector(2, kD))},
                              WriteMode::insert)
                  .ok());
  // Deleting 'a' frees its id but not slot 0.
  ASSERT_TRUE(*e->delete_id("a"));
  const Status update = e->insert_batch({make_row("a", seeded_vector(3, kD))}, WriteMode::update);
  ASSERT_FALSE(update.ok());
  EXPECT_EQ(update.error().text(), "ID 'a' does not exist");
  ASSERT_TRUE(e->insert_batch({make_row("a", seeded_vector(3, kD))}, WriteMode::insert).ok());
  // Slots 0 and 1 are taken by the deleted 'a' and by 'b', so the re-inserted 'a' gets the new
  // slot 2. list_all then lists 'b' (slot 1) before 'a' (slot 2).
  EXPECT_EQ(*e->id_pool.lookup("a"), 2u);
  EXPECT_EQ(e->list_all(), (std::vector<std::string>{"b", "a"}));
}

TEST(EngineWrite, EmptyBatchRunsTheEndOfBatchSteps) {
  ScratchDir dir;
  OpenOptions o = small_options(dir, kD);
  // A threshold of 3 keeps the first two rows buffered. Lowering it to 2 on the open engine means
  // only the end-of-batch check of an empty batch can trigger the flush.
  o.wal_flush_threshold = 3;
  auto e = open_engine(o);
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->insert_batch(seeded_rows(2), WriteMode::insert).ok());
  EXPECT_EQ(e->pending_entries.size(), 2u);
  e->wal_flush_threshold = 2;
  ASSERT_TRUE(e->insert_batch({}, WriteMode::insert).ok());
  EXPECT_TRUE(e->pending_entries.empty());
  EXPECT_EQ(e->manifest.vector_count, 2u);
}

// records[0] holds the one-row road and records[1] the batch road. Each road writes the same 40
// vectors of 24 dimensions under an srht quantizer, and every slot's residualint4 record must be
// equal, byte for byte, across vector_stride bytes.
TEST(EngineWrite, ResidualRerankVectorsMatchTheOneRowWrite) {
  // The batch computes residualint4 records on the pool; they must be the
  // records the one-row write stores for the same vectors.
  std::vector<std::vector<uint8_t>> records[2];
  for (const bool batch : {true, false}) {
    ScratchDir dir;
    OpenOptions o = small_options(dir, 24);
    o.rerank = true;
    o.rerank_precision = RerankPrecision::residualint4;
    o.quantizer_type = "srht";
    auto e = open_engine(o);
    ASSERT_TRUE(e);
    std::vector<BatchRow> rows;
    for (int i = 0; i < 40; ++i) rows.push_back(make_row(test::numbered("v", i), seeded_vector(50 + i, 24)));
    if (batch) {
      ASSERT_TRUE(e->insert_batch(std::move(rows), WriteMode::insert).ok());
    } else {
      for (const BatchRow& r : rows) ASSERT_TRUE(e->write_vector(r.id, widen(r.vector), {}, std::nullopt).ok());
    }
    for (uint32_t s = 0; s < 40; ++s) {
      const uint8_t* rec = e->live_vraw->record(s);
      records[batch].emplace_back(rec, rec + e->vector_stride());
    }
  }
  EXPECT_EQ(records[0], records[1]);
}

TEST(EngineWrite, AFailedLogAppendLeavesNoPartialEntryBehind) {
  // The child's file size limit cuts the chunk's append short. The engine must
  // cut wal.log back: a torn entry left there would end the next replay and
  // hide every write acknowledged after it.
  ScratchDir dir;
  (void)stop_pool_workers();  // the child starts a pool of its own
  // The child runs the whole scenario and reports which step failed through its exit code (10 to
  // 14). Only exit 0 means every in-child check held.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto e = open_engine(small_options(dir, kD));
    if (!e || !e->insert_batch({make_row("first", seeded_vector(1, kD))}, WriteMode::insert).ok()) ::_exit(10);
    const uint64_t wal_bytes = file_size(dir.file("wal.log"));
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{};
    ::getrlimit(RLIMIT_FSIZE, &lim);
    const rlim_t hard = lim.rlim_max;
    // Allowing 1000 bytes past the current log is far less than 50 rows with 300-byte documents
    // each need, so the append fails partway through the chunk.
    lim.rlim_cur = wal_bytes + 1000;
    ::setrlimit(RLIMIT_FSIZE, &lim);
    std::vector<BatchRow> rows;
    for (int i = 0; i < 50; ++i) {
      rows.push_back(make_row(test::numbered("big", i), seeded_vector(i + 2, kD), "{}", std::string(300, 'w')));
    }
    if (e->insert_batch(std::move(rows), WriteMode::insert).ok()) ::_exit(11);
    if (e->count(nullptr) != 1) ::_exit(12);
    // After the failed append, wal.log must be back to its earlier size, not just have the chunk
    // refused.
    if (file_size(dir.file("wal.log")) != wal_bytes) ::_exit(13);
    lim.rlim_cur = hard;
    ::setrlimit(RLIMIT_FSIZE, &lim);
    // With the limit restored, "last" must append cleanly after the truncated spot. The parent
    // then expects exactly "first" and "last" from the replay.
    if (!e->write_vector("last", widen(seeded_vector(99, kD)), {}, std::nullopt).ok()) ::_exit(14);
    ::_exit(0);  // killed: no close
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  auto e = open_engine(small_options(dir, kD));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->list_all(), (std::vector<std::string>{"first", "last"}));
}

TEST(EngineWrite, AStoreFailureInsideAChunkLeavesTheChunkFullyLogged) {
  // live_codes.bin grows 16384 records at a time. With the file size limit
  // just above its first step, the chunk's append succeeds but its store
  // fails part-way: the rows stored so far are visible, and every row of the
  // chunk must be in the log, so the next open has the whole chunk.
  ScratchDir dir;
  (void)stop_pool_workers();  // the child starts a pool of its own
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    OpenOptions o = small_options(dir, kD);
    // The 32 parts of 500 bring pending entries to 16000, which meets this threshold on the last
    // part and flushes. wal.log then holds only its header before the failing chunk.
    o.wal_flush_threshold = 16000;
    auto e = open_engine(o);
    if (!e) ::_exit(10);
    // Batches of at most 512 rows stay off the worker pool, which a forked
    // child must not count on.
    std::vector<BatchRow> base = seeded_rows(16000, "base");
    for (size_t first = 0; first < base.size(); first += 500) {
      std::vector<BatchRow> part(std::make_move_iterator(base.begin() + first),
                                 std::make_move_iterator(base.begin() + first + 500));
      if (!e->insert_batch(std::move(part), WriteMode::insert).ok()) ::_exit(10);
    }
    if (!e->pending_entries.empty()) ::_exit(11);  // flushed: wal.log is back to its header
    const uint64_t codes_bytes = file_size(dir.file("live_codes.bin"));
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{};
    ::getrlimit(RLIMIT_FSIZE, &lim);
    // 16000 records fit in the first 16384-record step of live_codes.bin, and 500 more cross it.
    // The 100000 extra bytes admit only part of the next step, so the store stops partway through
    // the chunk while the log append itself succeeds.
    lim.rlim_cur = codes_bytes + 100000;
    ::setrlimit(RLIMIT_FSIZE, &lim);
    const Status s = e->insert_batch(seeded_rows(500, "more"), WriteMode::insert);
    if (s.ok()) ::_exit(12);
    // What reads see of the chunk is in the log.
    const std::vector<WalEntry> logged = logged_entries(*e);
    // All 500 rows are in the log even though the store failed, and every visible "more" id must
    // be among them.
    if (logged.size() != 500) ::_exit(13);
    for (const std::string& id : e->list_all()) {
      if (id.rfind("more", 0) == 0 && std::none_of(logged.begin(), logged.end(),
                                                    [&](const WalEntry& w) { return w.id == id; })) {
        ::_exit(14);
      }
    }
    // Strictly between 16000 and 16500: some of the chunk was stored and some was not, so the
    // failure really was in the middle.
    if (e->count(nullptr) <= 16000 || e->count(nullptr) >= 16500) ::_exit(15);
    ::_exit(0);  // killed: no close
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  auto e = open_engine(small_options(dir, kD));
  ASSERT_TRUE(e);
  // Replaying the fully logged chunk on reopen restores all 500 rows, including the last one,
  // which the store never reached.
  EXPECT_EQ(e->count(nullptr), 16500u);
  EXPECT_TRUE(e->get("more499").has_value());
}

}  // namespace
}  // namespace mivo
