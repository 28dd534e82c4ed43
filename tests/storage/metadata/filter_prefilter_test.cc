// The prefilter: which filters have an index shape, what the index answers,
// and, as a property over random stores and filters, that an answer always
// equals testing every live slot with filter_matches (dotted fields, operands
// without an index key and signed zeros included).
#include "storage/metadata/filter_prefilter.h"

#include <gtest/gtest.h>

#include <random>

#include "metadata_test_util.h"
#include "storage/metadata/index_key.h"

namespace mivo {
namespace {

using testing::json;
using testing::meta;

// The slots of `live` whose properties satisfy the filter, one by one.
PostingList brute_force(const MetadataEntries& entries, const JsonValue& filter, const PostingList& live) {
  // Live slots with no entry are tested against this empty map. For example, slot 7 of small_store
  // fails `{"x": 1}` but passes `{"x": {"$nin": [1]}}`. Being static, the reference stays valid
  // for every call.
  static const MetadataProperties kEmpty;
  PostingList out;
  // Walking `live` in order keeps the result in live's order, so it can be compared whole against
  // index_prefilter's list.
  for (const uint32_t slot : live) {
    const auto it = entries.find(slot);
    if (filter_matches(it == entries.end() ? kEmpty : it->second.properties, filter, 0)) out.push_back(slot);
  }
  return out;
}

// Slots 0..7; slot 7 has no metadata.
MetadataEntries small_store() {
  MetadataEntries e;
  e[0] = meta(R"({"x": 1, "y": "a"})");
  e[1] = meta(R"({"x": 2, "y": "b"})");
  // Slot 2 holds the float 1.0 and slot 0 the integer 1, so an equality on one never returns the
  // other.
  e[2] = meta(R"({"x": 1.0, "y": "a"})");
  e[3] = meta(R"({"x": [1], "y": "a"})");
  // Slots 4 and 5 hold the two signed float zeros. Slot 4 has the literal key "a.b" and slot 5 a
  // nested a.b, and filter_matches reaches only slot 5 through the dotted path.
  e[4] = meta(R"({"x": -0.0, "a.b": 1})");
  e[5] = meta(R"({"x": 0.0, "a": {"b": 1}})");
  e[6] = meta(R"({"x": 5, "y": null})");
  return e;
}

// Slot 7 is live but has no metadata, so answers that pass a missing field, such as $nin, include
// it.
const PostingList kAllLive = {0, 1, 2, 3, 4, 5, 6, 7};

// When answered is false the prefilter must decline (return no value), and expected is not read.
struct PrefilterCase {
  const char* name;
  const char* filter;
  bool answered;
  PostingList expected;  // when answered
};

// Worked cases: {"x": 0.0} and {"x": -0.0} both give {4, 5} because the two float zeros are equal.
// {"x": 0} gives nothing because no slot holds an integer zero. {"$nin": [0.0]} keeps 3 (an array)
// and 7 (missing) but drops 4 and 5. {"$gte": 0} takes integers 1, 2 and 5 and both zeros, but not
// the array in slot 3.
const PrefilterCase kPrefilterCases[] = {
    {"equality", R"({"x": 1})", true, {0}},
    {"equality through $eq", R"({"x": {"$eq": 1.0}})", true, {2}},
    {"two equalities", R"({"x": 1, "y": "a"})", true, {0}},
    {"equality, field never indexed", R"({"z": 5})", false, {}},
    {"equality, value absent", R"({"x": 99})", true, {}},
    {"equality with array value", R"({"x": [1]})", false, {}},
    {"equality with object value", R"({"x": {"$eq": {"a": 1}}})", false, {}},
    {"equality on null", R"({"y": null})", true, {6}},
    {"zero equality covers both signs", R"({"x": 0.0})", true, {4, 5}},
    {"negative zero equality covers both signs", R"({"x": -0.0})", true, {4, 5}},
    {"integer zero is not a float zero", R"({"x": 0})", true, {}},
    {"dotted field declines", R"({"a.b": 1})", false, {}},
    {"equality plus operator is no shape", R"({"x": 5, "y": {"$gt": 1}})", false, {}},
    {"$eq with a second operator is no shape", R"({"x": {"$eq": 5, "$ne": 6}})", false, {}},
    {"$and is no shape", R"({"$and": [{"x": 1}]})", false, {}},
    {"$in", R"({"x": {"$in": [1, 2]}})", true, {0, 1}},
    {"$in with zero", R"({"x": {"$in": [0.0]}})", true, {4, 5}},
    {"$in empty is no shape", R"({"x": {"$in": []}})", false, {}},
    {"$in with array operand declines", R"({"x": {"$in": [[1]]}})", false, {}},
    {"$in on dotted field declines", R"({"a.b": {"$in": [1]}})", false, {}},
    {"$nin", R"({"x": {"$nin": [1, 2]}})", true, {2, 3, 4, 5, 6, 7}},
    {"$nin empty", R"({"x": {"$nin": []}})", true, {0, 1, 2, 3, 4, 5, 6, 7}},
    {"$nin on unindexed field", R"({"z": {"$nin": [1]}})", true, {0, 1, 2, 3, 4, 5, 6, 7}},
    {"$nin with array operand declines", R"({"x": {"$nin": [[1]]}})", false, {}},
    {"$nin with zero", R"({"x": {"$nin": [0.0]}})", true, {0, 1, 2, 3, 6, 7}},
    {"$or of equalities", R"({"$or": [{"x": 1}, {"x": {"$eq": 2}}]})", true, {0, 1}},
    {"$or on two fields is no shape", R"({"$or": [{"x": 1}, {"y": "b"}]})", false, {}},
    {"$or with array value declines", R"({"$or": [{"x": 1}, {"x": [1]}]})", false, {}},
    {"range", R"({"x": {"$gt": 1, "$lte": 5}})", true, {1, 6}},
    {"range includes integer and float", R"({"x": {"$gte": 1, "$lte": 1}})", true, {0, 2}},
    {"range inverted", R"({"x": {"$gt": 5, "$lt": 3}})", true, {}},
    {"range meeting exclusively", R"({"x": {"$gt": 2, "$lt": 2}})", true, {}},
    {"range from zero takes negative zero", R"({"x": {"$gte": 0}})", true, {0, 1, 2, 4, 5, 6}},
    {"range above zero", R"({"x": {"$gt": -0.0}})", true, {0, 1, 2, 6}},
    {"range below zero", R"({"x": {"$lt": 0}})", true, {}},
    {"range up to zero", R"({"x": {"$lte": 0.0}})", true, {4, 5}},
    {"range at zero", R"({"x": {"$gte": 0, "$lte": -0.0}})", true, {4, 5}},
    {"range on string operand is no shape", R"({"x": {"$gt": "a"}})", false, {}},
    {"range on field without numbers", R"({"y": {"$gt": 1}})", false, {}},
    {"range on dotted field declines", R"({"a.b": {"$gt": 0}})", false, {}},
};

TEST(IndexPrefilter, CaseTable) {
  const MetadataEntries entries = small_store();
  const MetadataIndex index = MetadataIndex::build(entries);
  for (const PrefilterCase& c : kPrefilterCases) {
    // Names the failing row, since the loop runs every case inside one test.
    SCOPED_TRACE(c.name);
    const JsonValue filter = json(c.filter);
    const std::optional<PostingList> got = index_prefilter(index, filter, kAllLive);
    // A shape mismatch returns from the test at once, so later rows are not run until it is
    // resolved.
    ASSERT_EQ(got.has_value(), c.answered);
    if (got) {
      EXPECT_EQ(*got, c.expected);
      // Ties each hand-written expectation to filter_matches, so a wrong table row fails here as
      // well as a wrong index.
      EXPECT_EQ(*got, brute_force(entries, filter, kAllLive));
    }
  }
}

TEST(IndexPrefilter, AnswersAreIntersectedWithLiveSlots) {
  const MetadataEntries entries = small_store();
  const MetadataIndex index = MetadataIndex::build(entries);
  // Slots 0, 3, 4 and 5 are dropped, and 7 (no metadata) is kept.
  const PostingList live = {1, 2, 6, 7};
  // The index yields {0, 1, 2} for 1, 2 and 1.0. Intersected with live this leaves {1, 2}, each
  // slot once.
  EXPECT_EQ(index_prefilter(index, json(R"({"x": {"$in": [1, 2, 1.0]}})"), live), (PostingList{1, 2}));
  // Slot 6 holds 5 and is removed. Slots 1 and 2 differ from 5, and 7 has no x, so both kinds
  // pass.
  EXPECT_EQ(index_prefilter(index, json(R"({"x": {"$nin": [5]}})"), live), (PostingList{1, 2, 7}));
  // Slots 0, 1, 2 and 6 hold numbers ≥ 1, and live keeps 1, 2 and 6.
  EXPECT_EQ(index_prefilter(index, json(R"({"x": {"$gte": 1}})"), live), (PostingList{1, 2, 6}));
}

TEST(FilterShapes, Recognisers) {
  // Two lower bounds at the same value and two upper bounds: the checks below expect the strict
  // $gt to win at 1, and the tighter inclusive $lte 8 to win over $lt 9.
  const JsonValue range_filter = json(R"({"x": {"$gt": 1, "$gte": 1, "$lt": 9, "$lte": 8}})");
  const auto range = filter_single_range(range_filter);
  ASSERT_TRUE(range.has_value());
  EXPECT_EQ(range->field, "x");
  EXPECT_EQ(range->lower->key, number_key(1.0));
  EXPECT_FALSE(range->lower->inclusive);
  EXPECT_EQ(range->upper->key, number_key(8.0));
  EXPECT_TRUE(range->upper->inclusive);
  // Any operator other than the four bounds, here $ne, makes it not a range. An empty operator
  // object has no bound at all.
  EXPECT_FALSE(filter_single_range(json(R"({"x": {"$gt": 1, "$ne": 2}})")).has_value());
  EXPECT_FALSE(filter_single_range(json(R"({"x": {}})")).has_value());

  // The $or elements may use either equality spelling and values of different kinds. The values
  // are dereferenced and compared in element order.
  const JsonValue or_filter = json(R"({"$or": [{"x": 1}, {"x": {"$eq": "a"}}]})");
  const auto ors = filter_or_equalities(or_filter);
  ASSERT_TRUE(ors.has_value());
  EXPECT_EQ(ors->field, "x");
  ASSERT_EQ(ors->values.size(), 2u);
  EXPECT_EQ(*ors->values[1], json("\"a\""));
  // An empty $or, and an element keyed by a $-name, are not equality lists.
  EXPECT_FALSE(filter_or_equalities(json(R"({"$or": []})")).has_value());
  EXPECT_FALSE(filter_or_equalities(json(R"({"$or": [{"$x": 1}]})")).has_value());

  struct ExactCase {
    const char* filter;
    bool exact;
  };
  // Exact here means one of the five prefilter shapes. An empty $nin counts while an empty $in
  // does not, matching the case table, where $in [] declines and $nin [] answers every live slot.
  // An empty filter, $and, $exists and unknown top-level keys are not exact.
  const ExactCase cases[] = {
      {R"({"x": 1, "y": [2]})", true},       {R"({"x": {"$in": [1]}})", true},
      {R"({"x": {"$nin": []}})", true},      {R"({"$or": [{"x": 1}]})", true},
      {R"({"x": {"$lt": 1}})", true},        {R"({})", false},
      {R"({"x": {"$in": []}})", false},      {R"({"$and": []})", false},
      {R"({"x": {"$exists": true}})", false}, {R"({"$foo": 1})", false},
  };
  for (const ExactCase& c : cases) {
    SCOPED_TRACE(c.filter);
    EXPECT_EQ(filter_is_index_exact(json(c.filter)), c.exact);
  }
}

// ---- property: the prefilter never disagrees with filter_matches ----------

const char* const kValues[] = {"0",    "1",    "2",     "-1",     "1.0",   "2.5",   "0.0", "-0.0",
                               "1e16", "null", "true",  "false",  "\"a\"", "\"b\"", "\"\"", "[1]",
                               "[]",   "{}",   "{\"b\": 1}", "-2.5", "3"};
// "a.b" appears both as a literal key in stores and as a dotted path in filters. "z" is often
// absent.
const char* const kFields[] = {"x", "y", "a", "a.b", "z"};

// The value pool mixes integers, floats, both signed zeros, null, booleans, strings, arrays and
// objects. Filters therefore often carry operands without an index key.
JsonValue random_value(std::mt19937_64& rng) { return json(kValues[rng() % std::size(kValues)]); }
std::string random_field(std::mt19937_64& rng) { return kFields[rng() % std::size(kFields)]; }

JsonValue random_equality_value(std::mt19937_64& rng) {
  JsonValue v = random_value(rng);
  // One draw in three is wrapped in $eq, so both equality spellings are tested.
  if (rng() % 3 == 0) return JsonValue::object({{"$eq", v}});
  return v;
}

// Arrays hold min_size to min_size + 2 values. $in passes 1 to stay clear of the empty $in that is
// no shape, while $nin passes 0 so an empty $nin is drawn.
JsonValue random_array(std::mt19937_64& rng, size_t min_size) {
  JsonValue a = JsonValue::array();
  const size_t n = min_size + rng() % 3;
  for (size_t i = 0; i < n; ++i) a.push_back(random_value(rng));
  return a;
}

// Range operands come only from numbers, so the range case never builds the string-operand near
// miss.
JsonValue random_number(std::mt19937_64& rng) {
  const char* numbers[] = {"0", "1", "2", "-1", "1.0", "2.5", "0.0", "-0.0", "1e16", "-2.5", "3"};
  return json(numbers[rng() % std::size(numbers)]);
}

// A filter of one of the five shapes, or a near miss of one.
JsonValue random_filter(std::mt19937_64& rng) {
  JsonValue f = JsonValue::object();
  // Cases 0 to 4 build the five shapes, and their random fields and values give the near misses:
  // dotted or unindexed fields, and array or object operands. The default case builds $ne, which
  // none of the five shapes covers.
  switch (rng() % 6) {
    case 0: {
      const size_t n = 1 + rng() % 2;
      // Two draws can pick the same field, and the second then overwrites the first, so n = 2 may
      // still give one key.
      for (size_t i = 0; i < n; ++i) f[random_field(rng)] = random_equality_value(rng);
      break;
    }
    case 1:
      f[random_field(rng)] = JsonValue::object({{"$in", random_array(rng, 1)}});
      break;
    case 2:
      f[random_field(rng)] = JsonValue::object({{"$nin", random_array(rng, 0)}});
      break;
    case 3: {
      JsonValue ops = JsonValue::object();
      const char* names[] = {"$gt", "$gte", "$lt", "$lte"};
      const size_t n = 1 + rng() % 3;
      // A repeated operator name overwrites the earlier one, and bounds may come out inverted or
      // meeting.
      for (size_t i = 0; i < n; ++i) ops[names[rng() % 4]] = random_number(rng);
      f[random_field(rng)] = ops;
      break;
    }
    case 4: {
      const std::string field = random_field(rng);
      JsonValue elems = JsonValue::array();
      const size_t n = 1 + rng() % 3;
      // Every element uses the same field, as the $or-of-equalities shape requires.
      for (size_t i = 0; i < n; ++i) elems.push_back(JsonValue::object({{field, random_equality_value(rng)}}));
      f["$or"] = elems;
      break;
    }
    default:
      f[random_field(rng)] = JsonValue::object({{"$ne", random_value(rng)}});
      break;
  }
  return f;
}

MetadataProperties random_properties(std::mt19937_64& rng) {
  MetadataProperties p;
  for (const char* field : kFields) {
    // Each field is present with probability one half.
    if (rng() % 2) p[field] = random_value(rng);
  }
  // Sometimes the dotted path "a.b" resolves through a nested object.
  if (rng() % 4 == 0) p["a"] = JsonValue::object({{"b", random_value(rng)}});
  return p;
}

TEST(IndexPrefilter, NeverDisagreesWithFilterMatches) {
  // A fixed seed makes a failure reproducible from the store number and the filter dump in the
  // traces.
  std::mt19937_64 rng(20240611);
  size_t answered = 0;
  for (int store = 0; store < 200; ++store) {
    SCOPED_TRACE(store);
    // Built incrementally, so the index also holds lists emptied by updates.
    MetadataEntries entries;
    // The index is kept in step with entries by hand, not built from it at the end.
    MetadataIndex index;
    for (int op = 0; op < 60; ++op) {
      // Slots come from 0..39. Any existing entry is first removed with its old properties, so the
      // index drops exactly its postings. Four times in five a fresh entry replaces it; otherwise
      // the op acts as a delete, or a no-op on an empty slot.
      const auto slot = static_cast<uint32_t>(rng() % 40);
      if (auto it = entries.find(slot); it != entries.end()) {
        index.remove_slot(slot, it->second.properties);
        entries.erase(it);
      }
      if (rng() % 5 != 0) {
        VectorMetadata m{random_properties(rng), {}};
        index.add_slot(slot, m.properties);
        entries[slot] = std::move(m);
      }
    }
    PostingList live;
    // Live covers 0..43, past the 40 store slots, so slots 40 to 43 are live with no metadata,
    // like slot 7 in the small store.
    for (uint32_t s = 0; s < 44; ++s) {
      if (rng() % 5 != 0) live.push_back(s);
    }
    for (int q = 0; q < 100; ++q) {
      const JsonValue filter = random_filter(rng);
      SCOPED_TRACE(filter.dump());
      const std::optional<PostingList> got = index_prefilter(index, filter, live);
      // Declines are allowed; only answers are compared.
      if (!got) continue;
      ++answered;
      ASSERT_EQ(*got, brute_force(entries, filter, live));
    }
  }
  // The property must be exercised, not vacuously true.
  EXPECT_GT(answered, 5000u);
}

}  // namespace
}  // namespace mivo
