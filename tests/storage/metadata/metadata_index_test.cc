// The value index: index_key texts (integer and float keys apart, shortest
// float digits in the plain/exponent layout), number_key order, posting-list
// merges, incremental updates against a full build, and lookup.
#include "storage/metadata/metadata_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "metadata_test_util.h"
#include "storage/metadata/index_key.h"

namespace mivo {
namespace {

using testing::json;
using testing::meta;
using testing::props;

// One row of the key table: a JSON text and the exact index key it must give, or nullptr when
// index_key must return no key at all.
struct KeyCase {
  const char* value;
  const char* key;  // nullptr: no key
};

// Each scalar type gets its own prefix: z for null, b, s and n. Integers keep their integer text,
// up to the full unsigned 64-bit maximum and down to the signed minimum. Every float row carries a
// fraction or an exponent, so 1.0 gives "n:1.0" and never collides with the integer 1. Floats
// print plainly up to 1.5e15 and switch to exponent form at 1e16. Small ones stay plain down to
// 0.000012 and switch at 1e-6. Arrays and objects give no key.
const KeyCase kKeyCases[] = {
    {"null", "z:"},
    {"false", "b:false"},
    {"true", "b:true"},
    {"\"\"", "s:"},
    {"\"a\\\"b\"", "s:a\"b"},
    {"42", "n:42"},
    {"-7", "n:-7"},
    {"0", "n:0"},
    {"18446744073709551615", "n:18446744073709551615"},
    {"-9223372036854775808", "n:-9223372036854775808"},
    {"1.0", "n:1.0"},
    {"0.5", "n:0.5"},
    {"0.1", "n:0.1"},
    {"100.0", "n:100.0"},
    {"123.25", "n:123.25"},
    {"1e15", "n:1000000000000000.0"},
    {"1.5e15", "n:1500000000000000.0"},
    {"1e16", "n:1e+16"},
    {"1.25e16", "n:1.25e+16"},
    {"0.00001", "n:0.00001"},
    {"0.000012", "n:0.000012"},
    {"0.000001", "n:1e-6"},
    {"2.5e-7", "n:2.5e-7"},
    {"-0.0", "n:-0.0"},
    {"0.0", "n:0.0"},
    {"-1.5", "n:-1.5"},
    {"1.7976931348623157e308", "n:1.7976931348623157e+308"},
    {"5e-324", "n:5e-324"},
    {"[1, 2]", nullptr},
    {"{\"a\": 1}", nullptr},
};

TEST(IndexKey, Table) {
  for (const KeyCase& c : kKeyCases) {
    SCOPED_TRACE(c.value);
    const std::optional<std::string> key = index_key(json(c.value));
    if (c.key == nullptr) {
      EXPECT_FALSE(key.has_value());
    } else {
      ASSERT_TRUE(key.has_value());
      EXPECT_EQ(*key, c.key);
    }
  }
  // Infinity and NaN cannot be written as JSON text, so they are built as doubles directly;
  // neither may produce a key.
  EXPECT_FALSE(index_key(JsonValue(std::numeric_limits<double>::infinity())).has_value());
  EXPECT_FALSE(index_key(JsonValue(std::nan(""))).has_value());
}

TEST(IndexKey, FloatTextReadsBackExactly) {
  // A fixed seed makes the same 20000 bit patterns come up on every run.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = rng();
    double x;
    // Reinterpreting random 64-bit patterns as doubles reaches subnormals, extreme exponents and
    // negative zero. Infinities and NaNs are skipped because they have no key text.
    std::memcpy(&x, &bits, sizeof x);
    if (!std::isfinite(x)) continue;
    const std::string text = float_key_text(x);
    SCOPED_TRACE(text);
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), x);
    // The value check alone cannot catch a lost sign on zero, since -0.0 == 0.0. The sign bit is
    // therefore compared as well.
    EXPECT_EQ(std::signbit(std::strtod(text.c_str(), nullptr)), std::signbit(x));
  }
}

TEST(NumberKey, OrdersByValue) {
  // The sequence crosses every boundary of the mapping: the largest magnitudes, the smallest
  // subnormal on each side, and the two zeros. -0.0 must sort strictly below 0.0.
  const double ordered[] = {-std::numeric_limits<double>::max(), -1.5, -1.0, -5e-324, -0.0, 0.0,
                            5e-324, 1.0, 1.5, std::numeric_limits<double>::max()};
  for (size_t i = 1; i < std::size(ordered); ++i) {
    SCOPED_TRACE(i);
    EXPECT_LT(number_key(ordered[i - 1]), number_key(ordered[i]));
  }
  // The two zeros get adjacent keys, with no key between them.
  EXPECT_EQ(number_key(-0.0) + 1, number_key(0.0));
  // The keys are stored in metadata.idx, so their exact values matter.
  EXPECT_EQ(number_key(0.0), 0x8000000000000000ull);
  // The values match flipping the sign bit of a non-negative double's IEEE 754 bits and inverting
  // every bit of a negative one. 1.0 has bits 0x3FF0000000000000, which gives 0xBFF0000000000000.
  // -1.0 has bits 0xBFF0000000000000, which inverts to 0x400FFFFFFFFFFFFF.
  EXPECT_EQ(number_key(1.0), 0xBFF0000000000000ull);
  EXPECT_EQ(number_key(-1.0), 0x400FFFFFFFFFFFFFull);
  // An integer and the float of the same value share the number key.
  EXPECT_EQ(number_key(*number_as_double(json("3"))), number_key(*number_as_double(json("3.0"))));
  EXPECT_EQ(number_key(*number_as_double(json("-3"))), number_key(-3.0));
}

TEST(PostingList, UnionAndIntersect) {
  // posting_union grows acc in place and keeps it ascending; the 3 present in both lists appears
  // once. posting_intersect returns a new list instead.
  PostingList acc = {1, 3, 5};
  posting_union(acc, {2, 3, 6});
  EXPECT_EQ(acc, (PostingList{1, 2, 3, 5, 6}));
  EXPECT_EQ(posting_intersect({1, 3, 5}, {2, 3, 6}), (PostingList{3}));
  EXPECT_EQ(posting_intersect({}, {1}), PostingList{});
  PostingList empty;
  posting_union(empty, {4, 9});
  EXPECT_EQ(empty, (PostingList{4, 9}));
  posting_union(empty, {});
  EXPECT_EQ(empty, (PostingList{4, 9}));
  // The merge must place new slots both before and after the existing ones, not only append.
  posting_union(empty, {0, 10});
  EXPECT_EQ(empty, (PostingList{0, 4, 9, 10}));
}

TEST(MetadataIndex, OnlyTopLevelScalarsAreIndexed) {
  MetadataIndex index;
  // Slot 1 has only an array and an object, so neither map gains even an empty field entry for it.
  index.add_slot(1, props(R"({"a": [1, 2], "b": {"c": 1}})"));
  EXPECT_TRUE(index.values.empty());
  EXPECT_TRUE(index.numbers.empty());
  // "x.y" is taken as one plain field name. Null is indexed under "z:" in values only, and a
  // string gets no numbers entry.
  index.add_slot(2, props(R"({"x.y": 3, "s": "red", "n": null})"));
  EXPECT_EQ(index.values["x.y"]["n:3"], (PostingList{2}));
  EXPECT_EQ(index.numbers["x.y"][number_key(3.0)], (PostingList{2}));
  EXPECT_EQ(index.values["s"]["s:red"], (PostingList{2}));
  EXPECT_EQ(index.values["n"]["z:"], (PostingList{2}));
  EXPECT_FALSE(index.numbers.contains("s"));
}

TEST(MetadataIndex, AddTwiceKeepsOneAndRemoveLeavesEmptyList) {
  MetadataIndex index;
  const MetadataProperties p = props(R"({"x": 1, "c": "red"})");
  index.add_slot(5, p);
  // Adding the same slot twice must leave one copy of it in each list.
  index.add_slot(5, p);
  index.add_slot(3, p);
  EXPECT_EQ(index.values["x"]["n:1"], (PostingList{3, 5}));
  index.remove_slot(3, p);
  index.remove_slot(5, p);
  // Removal empties a list but keeps its key. A lookup on it therefore finds the field and returns
  // an empty list rather than no result.
  ASSERT_TRUE(index.values["c"].contains("s:red"));
  EXPECT_TRUE(index.values["c"]["s:red"].empty());
  const std::optional<PostingList> hit = index.lookup("c", json(R"(["red"])"));
  ASSERT_TRUE(hit.has_value());
  EXPECT_TRUE(hit->empty());
  // Removing a slot that is not listed changes nothing.
  index.remove_slot(9, p);
  EXPECT_TRUE(index.values["x"]["n:1"].empty());
}

TEST(MetadataIndex, Lookup) {
  MetadataIndex index;
  index.add_slot(1, props(R"({"c": "red"})"));
  index.add_slot(2, props(R"({"c": "blue"})"));
  index.add_slot(3, props(R"({"c": ["red"]})"));
  // A field never indexed gives no result, which is not the same as an empty list.
  EXPECT_FALSE(index.lookup("missing", json(R"(["red"])")).has_value());
  // The candidates form a JSON array, and the hits are the union of their lists. "green" adds
  // nothing. Slot 3 never matches because its value is an array.
  EXPECT_EQ(index.lookup("c", json(R"(["blue", "red", "green"])")), (PostingList{1, 2}));
  // Non-scalar candidates have no key, so they match nothing; the field exists, so the result is
  // an empty list.
  EXPECT_EQ(index.lookup("c", json(R"([["red"], {"a": 1}])")), PostingList{});
}

TEST(MetadataIndex, IncrementalUpdatesMatchABuild) {
  // Random puts and deletes applied through add/remove must leave the same
  // lists as a build over the final entries (empty lists aside).
  std::mt19937_64 rng(11);
  MetadataEntries entries;
  MetadataIndex index;
  // The value pool pairs 1 with 1.0 and -0.0 with 0.0 to exercise shared and neighbouring number
  // keys. "[1]" is a value that is never indexed.
  const char* values[] = {"1", "2", "1.0", "-0.0", "0.0", "\"a\"", "\"b\"", "null", "true", "[1]", "2.5"};
  for (int step = 0; step < 3000; ++step) {
    // Only 64 slots over 3000 steps, so most steps replace or delete a slot that is already used.
    const auto slot = static_cast<uint32_t>(rng() % 64);
    // The old properties are removed first, using the exact map that was added, before any new put
    // for the slot.
    if (auto it = entries.find(slot); it != entries.end()) {
      index.remove_slot(slot, it->second.properties);
      entries.erase(it);
    }
    // One step in four leaves the slot deleted.
    if (rng() % 4 != 0) {
      VectorMetadata m;
      for (const char* field : {"f", "g", "h"}) {
        if (rng() % 2) m.properties[field] = json(values[rng() % std::size(values)]);
      }
      index.add_slot(slot, m.properties);
      entries[slot] = m;
    }
  }
  // drop_empty works on a copy. It erases emptied lists, then any field left without keys, because
  // remove_slot leaves empty lists behind that build never creates.
  auto drop_empty = [](MetadataIndex ix) {
    for (auto& [f, keys] : ix.values) std::erase_if(keys, [](const auto& kv) { return kv.second.empty(); });
    std::erase_if(ix.values, [](const auto& kv) { return kv.second.empty(); });
    for (auto& [f, keys] : ix.numbers) std::erase_if(keys, [](const auto& kv) { return kv.second.empty(); });
    std::erase_if(ix.numbers, [](const auto& kv) { return kv.second.empty(); });
    return ix;
  };
  EXPECT_EQ(drop_empty(index), MetadataIndex::build(entries));
}

TEST(MetadataIndex, BuildListsAreAscending) {
  MetadataEntries entries;
  // The slots are inserted out of order, yet build must produce ascending lists. y is a float, so
  // it also lands in the numbers map under number_key(2.0).
  for (uint32_t s : {9u, 2u, 7u, 0u, 4u}) entries[s] = meta(R"({"x": 1, "y": 2.0})");
  const MetadataIndex index = MetadataIndex::build(entries);
  EXPECT_EQ(index.values.at("x").at("n:1"), (PostingList{0, 2, 4, 7, 9}));
  EXPECT_EQ(index.numbers.at("y").at(number_key(2.0)), (PostingList{0, 2, 4, 7, 9}));
}

}  // namespace
}  // namespace mivo
