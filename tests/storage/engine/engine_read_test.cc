// Reads by id and listings: get, get_many, count, list_all, list_ids with
// paging, and the value tally of a metadata field.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_write_test_util.h"

namespace mivo {
namespace {

using test::make_row;
using test::open_engine;
using test::ScratchDir;
using test::seeded_vector;
using test::small_options;

// Vector dimension shared by every engine in these tests.
constexpr size_t kD = 8;

// Twelve vectors with varied metadata, two of them bare, one deleted ("d3").
std::unique_ptr<Engine> populated(const ScratchDir& dir) {
  auto e = open_engine(small_options(dir, kD));
  // A failed open is returned as a null engine; each caller asserts on it before use.
  if (!e) return e;
  const char* metas[] = {
      R"({"k":1,"tag":"x"})", R"({"k":2,"tag":"y"})", "{}", R"({"k":1})",
      R"({"k":3,"nested":{"x":2}})", R"({"nested":{"x":0}})", R"({"k":"3"})", "{}",
      R"({"k":1,"tag":"z"})", R"({"tag":["x","y"]})", R"({"k":null})", R"({"k":2.5})",
  };
  std::vector<BatchRow> rows;
  for (size_t i = 0; i < std::size(metas); ++i) {
    rows.push_back(make_row(test::numbered("d", i), seeded_vector(i + 1, kD), metas[i]));
  }
  EXPECT_TRUE(e->insert_batch(std::move(rows), WriteMode::insert).ok());
  // d3 had {"k":1}, so the deletion lowers the k = 1 counts from 3 to 2.
  EXPECT_TRUE(*e->delete_id("d3"));
  return e;
}

TEST(EngineRead, GetAndGetMany) {
  ScratchDir dir;
  auto e = populated(dir);
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->get("d3").has_value());     // deleted
  EXPECT_FALSE(e->get("never").has_value());  // never inserted
  const std::optional<VectorRecord> bare = e->get("d2");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->id, "d2");
  EXPECT_TRUE(bare->properties.empty());
  EXPECT_FALSE(bare->document.has_value());

  const std::vector<std::string> ids = {"d1", "x", "d1", "d3"};
  const std::vector<std::optional<VectorRecord>> many = e->get_many(ids);
  ASSERT_EQ(many.size(), 4u);
  ASSERT_TRUE(many[0] && many[2]);
  EXPECT_FALSE(many[1]);
  EXPECT_FALSE(many[3]);
  EXPECT_EQ(many[0]->id, "d1");
  EXPECT_EQ(test::as_json(many[0]->properties), *json::parse(R"({"k":2,"tag":"y"})"));
  EXPECT_EQ(test::as_json(many[2]->properties), test::as_json(many[0]->properties));
  EXPECT_TRUE(e->get_many({}).empty());
}

TEST(EngineRead, CountAgreesWithTheFilteredListing) {
  ScratchDir dir;
  auto e = populated(dir);
  ASSERT_TRUE(e);
  struct Case {
    const char* filter;
    // Worked counts over the 11 live ids. $exists false counts d2, d5, d7 and d9, but not d10,
    // whose k is null. $ne 1 keeps the 9 ids without k = 1, bare ones included. $in on tag counts
    // only d0 and d8, not d9's array. $gt 1 counts d1, d4 and d11 but not the string "3" in d6.
    // The last case counts d4, d6, d10 and d11.
    uint64_t count;
  } cases[] = {
      {"{}", 11},
      {R"({"k":1})", 2},
      {R"({"k":{"$exists":false}})", 4},  // bare vectors count against {}
      {R"({"k":{"$ne":1}})", 9},
      {R"({"$or":[{"k":2},{"tag":"z"}]})", 2},
      {R"({"nested.x":{"$gte":1}})", 1},
      {R"({"tag":{"$in":["x","z"]}})", 2},
      {R"({"k":{"$gt":1}})", 3},
      {R"({"$and":[{"k":{"$exists":true}},{"tag":{"$exists":false}}]})", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    const MetadataFilter f = *json::parse(c.filter);
    EXPECT_EQ(e->count(&f), c.count);
    EXPECT_EQ(e->list_ids(&f, 0, std::nullopt).size(), c.count);
  }
  // A null filter counts the same 11 as the empty filter {}.
  EXPECT_EQ(e->count(nullptr), 11u);
}

TEST(EngineRead, ListIdsPagesConcatenateToTheWholeListing) {
  ScratchDir dir;
  auto e = populated(dir);
  ASSERT_TRUE(e);
  const MetadataFilter has_k = *json::parse(R"({"k":{"$exists":true}})");
  for (const MetadataFilter* f : {static_cast<const MetadataFilter*>(nullptr), &has_k}) {
    SCOPED_TRACE(f ? "filtered" : "unfiltered");
    const std::vector<std::string> all = e->list_ids(f, 0, std::nullopt);
    if (!f) {
      EXPECT_EQ(all, e->list_all());
    }
    for (const uint64_t page : {1u, 3u, 4u}) {
      std::vector<std::string> joined;
      // Pages are read until one comes back empty. Their concatenation must equal the unpaged
      // listing, so no id is skipped or repeated at page edges.
      for (uint64_t offset = 0;; offset += page) {
        const std::vector<std::string> ids = e->list_ids(f, offset, page);
        EXPECT_LE(ids.size(), page);
        if (ids.empty()) break;
        joined.insert(joined.end(), ids.begin(), ids.end());
      }
      EXPECT_EQ(joined, all);
    }
    EXPECT_TRUE(e->list_ids(f, all.size(), std::nullopt).empty());
    EXPECT_TRUE(e->list_ids(f, all.size() + 5, 2).empty());
    // A limit of 0 returns nothing, unlike nullopt, which means no limit.
    EXPECT_TRUE(e->list_ids(f, 0, 0).empty());
    EXPECT_TRUE(e->list_ids(f, 2, 0).empty());
  }
  // Slot order, deleted ids left out.
  EXPECT_EQ(e->list_ids(&has_k, 0, 3), (std::vector<std::string>{"d0", "d1", "d4"}));
}

TEST(EngineRead, MetadataValueTally) {
  ScratchDir dir;
  auto e = populated(dir);
  ASSERT_TRUE(e);
  // The string "3" and the number 3 count together; null and 2.5 by their
  // JSON text; d3's 1 is deleted.
  const std::unordered_map<std::string, uint64_t> k = e->list_metadata_values("k");
  EXPECT_EQ(k, (std::unordered_map<std::string, uint64_t>{{"1", 2}, {"2", 1}, {"3", 2}, {"null", 1}, {"2.5", 1}}));
  EXPECT_EQ(e->list_metadata_values("tag"),
            (std::unordered_map<std::string, uint64_t>{{"x", 1}, {"y", 1}, {"z", 1}, {R"(["x","y"])", 1}}));
  EXPECT_EQ(e->list_metadata_values("nested.x"), (std::unordered_map<std::string, uint64_t>{{"2", 1}, {"0", 1}}));
  // A field no live vector has gives an empty tally, not an error.
  EXPECT_TRUE(e->list_metadata_values("missing").empty());
}

TEST(EngineRead, ADottedPathNeverReachesATopLevelKeyWithADot) {
  ScratchDir dir;
  auto e = open_engine(small_options(dir, kD));
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->insert_batch({make_row("flat", seeded_vector(1, kD), R"({"a.b":1})"),
                               make_row("deep", seeded_vector(2, kD), R"({"a":{"b":2}})")},
                              WriteMode::insert)
                  .ok());
  // The dotted path reads only the nested a.b of "deep" (value 2); the flat key "a.b" of "flat" is
  // neither tallied nor matched by $exists.
  EXPECT_EQ(e->list_metadata_values("a.b"), (std::unordered_map<std::string, uint64_t>{{"2", 1}}));
  const MetadataFilter f = *json::parse(R"({"a.b":{"$exists":true}})");
  EXPECT_EQ(e->list_ids(&f, 0, std::nullopt), std::vector<std::string>{"deep"});
}

}  // namespace
}  // namespace mivo
