// filter_candidates against testing every live slot with filter_matches, over
// a table of filters (the five shapes the index answers and shapes it must
// leave to evaluation) on a random store with deleted slots and slots
// without metadata. A wrong index answer, a deleted slot, a duplicate or an
// unsorted list fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "engine_search_test_util.h"

namespace mivo::search_test {
namespace {

// Reference answer: tests every live slot in the order live_slots yields it, so the equality check
// below also requires filter_candidates to return that same order. A slot with no metadata entry
// is tested against one shared empty property set.
PostingList by_evaluation(const Engine& e, const MetadataFilter& filter) {
  PostingList out;
  static const MetadataProperties kEmpty;
  for (uint32_t slot : e.id_pool.live_slots()) {
    const auto md = e.metadata.get(slot);
    if (filter_matches(md ? md->properties : kEmpty, filter, 0)) out.push_back(slot);
  }
  return out;
}

TEST(EngineFilter, CandidatesEqualSlotBySlotEvaluation) {
  ScratchDir dir;
  auto e = open_engine(options(dir, 8));
  ASSERT_TRUE(e);
  const char* colors[] = {"red", "blue", "green"};
  std::mt19937_64 rng(5);
  std::vector<std::string> props(400);
  for (size_t i = 0; i < props.size(); ++i) {
    // About one row in seven gets the empty object; such slots must still match filters that
    // accept a missing field, such as {"size": {"$exists": false}}.
    if (rng() % 7 == 0) {
      props[i] = "{}";  // no metadata entry
      continue;
    }
    // Prices run 0 to 19, size 3 is present on about half the rows, and nested.k runs 0 to 2.
    props[i] = std::string("{\"color\": \"") + colors[rng() % 3] + "\", \"price\": " + std::to_string(rng() % 20) +
               (rng() % 2 ? ", \"size\": 3" : "") + ", \"nested\": {\"k\": " + std::to_string(rng() % 3) + "}}";
  }
  fill(*e, props.size(), 3, true, [&](size_t i) { return props[i]; },
       [](size_t) { return std::optional<std::string>(); });
  // Deletes ids 0, 9, ..., 396 (45 of them) after the fill, so the store holds dead slots that the
  // candidates must skip.
  for (int i = 0; i < 400; i += 9) ASSERT_TRUE(e->delete_id(id_for(i)).ok());

  // Besides plain equality and ranges, the table holds bound pairs where one bound is tighter ($gt
  // 5 with $gte 5 keeps prices 6 to 19), empty $in and $nin lists, mixed-type $in lists, integer
  // against float equality, null, arrays, dotted paths and an unknown field.
  const char* filters[] = {
      R"({})",
      R"({"color": "red"})",
      R"({"color": "red", "size": {"$eq": 3}})",
      R"({"color": "purple"})",
      R"({"price": {"$gt": 5, "$lte": 10}})",
      R"({"price": {"$gt": 5, "$gte": 5}})",
      R"({"price": {"$lte": 3, "$lt": 3}})",
      R"({"price": {"$gt": 100}})",
      R"({"price": {"$gt": 5, "$ne": 7}})",
      R"({"color": {"$in": ["red", "blue"]}})",
      R"({"color": {"$in": []}})",
      R"({"color": {"$nin": ["red"]}})",
      R"({"color": {"$nin": []}})",
      R"({"$or": [{"color": "red"}, {"color": {"$eq": "blue"}}]})",
      R"({"$or": [{"color": "red"}, {"price": 3}]})",
      R"({"$and": [{"color": "red"}, {"price": {"$lt": 10}}]})",
      R"({"nested.k": 1})",
      R"({"nested.k": {"$nin": [1]}})",
      R"({"tags": ["a", "b"]})",
      R"({"size": {"$exists": false}})",
      R"({"price": 3})",
      R"({"price": 3.0})",
      R"({"price": {"$in": [3, 4, "x", true, null, 5.0]}})",
      R"({"price": {"$in": [3, 4, "x", true, null]}})",
      R"({"color": null})",
      R"({"color": "red", "nested.k": 1})",
      R"({"color": "red", "missing": 1})",
  };
  for (const char* text : filters) {
    SCOPED_TRACE(text);
    const MetadataFilter f = *json::parse(text);
    const PostingList got = e->filter_candidates(f);
    // A sorted list with no adjacent equal pair is ascending and has no duplicates.
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end());
    EXPECT_EQ(got, by_evaluation(*e, f));
  }
}

TEST(EngineFilter, StoreWithoutIndexedFieldsIsEvaluated) {
  ScratchDir dir;
  auto e = open_engine(options(dir, 8));
  ASSERT_TRUE(e);
  fill(*e, 20, 1);
  const MetadataFilter f = *json::parse(R"({"color": "red"})");
  // No row carries a color, so equality matches none of the 20 rows.
  EXPECT_TRUE(e->filter_candidates(f).empty());
  const MetadataFilter missing = *json::parse(R"({"color": {"$ne": "red"}})");
  // $ne is true for a missing field, so all 20 rows come back.
  EXPECT_EQ(e->filter_candidates(missing).size(), 20u) << "no metadata is tested as the empty object";
}

}  // namespace
}  // namespace mivo::search_test
