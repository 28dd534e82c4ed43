// The filter language: each operator on present, missing and mistyped fields,
// nesting and its depth limit, dotted paths, value equality (an integer never
// equals a float) against ordering (which compares both as floats), and the
// three validation messages.
#include "storage/metadata/metadata_filter.h"

#include <gtest/gtest.h>

#include "metadata_test_util.h"

namespace mivo {
namespace {

using testing::json;
using testing::props;

// `properties` is JSON text turned into a property map by props. `filter` is parsed by json.
struct MatchCase {
  const char* name;
  const char* filter;
  const char* properties;
  bool expected;
};

// Rules the table pins down. A missing field fails equality, $eq, $in and ranges, but passes $ne,
// an array $nin, and $exists false. A non-array $in or $nin fails even on a missing field. Inside
// an operator object, an unknown operator or a key without `$` fails the entry. An unknown
// top-level $-key is read as a field path, so {"$not": {}} matches, because an empty operator
// object passes a missing field.
const MatchCase kMatchCases[] = {
    {"empty filter, no metadata", "{}", "{}", true},
    {"null filter", "null", "{}", true},
    {"plain equality", R"({"x": 5})", R"({"x": 5})", true},
    {"plain equality, other value", R"({"x": 5})", R"({"x": 6})", false},
    {"equality on missing field", R"({"x": 5})", R"({})", false},
    {"integer never equals float", R"({"x": 1})", R"({"x": 1.0})", false},
    {"float never equals integer", R"({"x": 1.0})", R"({"x": 1})", false},
    {"negative integers", R"({"x": -3})", R"({"x": -3})", true},
    {"zero float signs are equal", R"({"x": 0.0})", R"({"x": -0.0})", true},
    {"range includes float for integer bounds", R"({"x": {"$gte": 1, "$lte": 1}})", R"({"x": 1.0})", true},
    {"null equality on null field", R"({"x": null})", R"({"x": null})", true},
    {"null equality on missing field", R"({"x": null})", R"({})", false},
    {"exists true on null field", R"({"x": {"$exists": true}})", R"({"x": null})", true},
    {"exists true on missing field", R"({"x": {"$exists": true}})", R"({})", false},
    {"exists false on missing field", R"({"x": {"$exists": false}})", R"({})", true},
    {"exists with non-boolean operand", R"({"x": {"$exists": 1}})", R"({"x": 1})", false},
    {"ne on missing field", R"({"x": {"$ne": 5}})", R"({})", true},
    {"ne on equal value", R"({"x": {"$ne": 5}})", R"({"x": 5})", false},
    {"ne across kinds", R"({"x": {"$ne": 5}})", R"({"x": 5.0})", true},
    {"eq", R"({"x": {"$eq": "a"}})", R"({"x": "a"})", true},
    {"eq on missing field", R"({"x": {"$eq": null}})", R"({})", false},
    {"nin on missing field", R"({"x": {"$nin": [5]}})", R"({})", true},
    {"nin with scalar operand, missing field", R"({"x": {"$nin": 5}})", R"({})", false},
    {"nin with scalar operand", R"({"x": {"$nin": 5}})", R"({"x": 4})", false},
    {"nin empty array", R"({"x": {"$nin": []}})", R"({"x": 4})", true},
    {"nin hit", R"({"x": {"$nin": [4, 5]}})", R"({"x": 4})", false},
    {"in hit", R"({"x": {"$in": [4, 5]}})", R"({"x": 5})", true},
    {"in across kinds", R"({"x": {"$in": [4, 5]}})", R"({"x": 5.0})", false},
    {"in empty array", R"({"x": {"$in": []}})", R"({"x": 5})", false},
    {"in scalar operand", R"({"x": {"$in": 5}})", R"({"x": 5})", false},
    {"in on missing field", R"({"x": {"$in": [null]}})", R"({})", false},
    {"in with array element", R"({"x": {"$in": [["a", "b"]]}})", R"({"x": ["a", "b"]})", true},
    {"array equality, same order", R"({"x": ["a", "b"]})", R"({"x": ["a", "b"]})", true},
    {"array equality, other order", R"({"x": ["a", "b"]})", R"({"x": ["b", "a"]})", false},
    {"array equality vs element", R"({"x": ["a", "b"]})", R"({"x": "a"})", false},
    {"object equality by $eq", R"({"x": {"$eq": {"a": 1, "b": [1]}}})", R"({"x": {"b": [1], "a": 1}})", true},
    {"object equality, integer vs float member", R"({"x": {"$eq": {"a": 1}}})", R"({"x": {"a": 1.0}})", false},
    {"gt numbers", R"({"x": {"$gt": 2}})", R"({"x": 2.5})", true},
    {"gt equal", R"({"x": {"$gt": 2}})", R"({"x": 2.0})", false},
    {"gte equal across kinds", R"({"x": {"$gte": 2}})", R"({"x": 2.0})", true},
    {"lt negative", R"({"x": {"$lt": -1}})", R"({"x": -2})", true},
    {"lte", R"({"x": {"$lte": -1}})", R"({"x": 0})", false},
    {"gt string after", R"({"x": {"$gt": "b"}})", R"({"x": "c"})", true},
    {"gt string with prefix", R"({"x": {"$gt": "b"}})", R"({"x": "ba"})", true},
    {"gt string upper case sorts first", R"({"x": {"$gt": "b"}})", R"({"x": "B"})", false},
    {"gt string against number", R"({"x": {"$gt": "b"}})", R"({"x": 3})", false},
    {"gt number against string", R"({"x": {"$gt": 2}})", R"({"x": "3"})", false},
    {"gt bytes compare unsigned", R"({"x": {"$gt": "z"}})", "{\"x\": \"\xc3\xa9\"}", true},
    {"gt on boolean", R"({"x": {"$gt": false}})", R"({"x": true})", false},
    {"gt on missing", R"({"x": {"$gt": 0}})", R"({})", false},
    {"range inside", R"({"x": {"$gt": 1, "$lte": 5}})", R"({"x": 5})", true},
    {"range outside", R"({"x": {"$gt": 1, "$lte": 5}})", R"({"x": 1})", false},
    {"contains", R"({"x": {"$contains": "ell"}})", R"({"x": "hello"})", true},
    {"contains is case-sensitive", R"({"x": {"$contains": "ELL"}})", R"({"x": "hello"})", false},
    {"contains empty string", R"({"x": {"$contains": ""}})", R"({"x": ""})", true},
    {"contains on array", R"({"x": {"$contains": "a"}})", R"({"x": ["a"]})", false},
    {"contains non-string operand", R"({"x": {"$contains": 1}})", R"({"x": "1"})", false},
    {"empty operator object, missing field", R"({"x": {}})", R"({})", true},
    {"unknown operator fails the entry", R"({"x": {"$like": "a"}})", R"({"x": "a"})", false},
    {"non-operator key fails the entry", R"({"x": {"y": 1}})", R"({"x": {"y": 1}})", false},
    {"two operators both must hold", R"({"x": {"$gt": 1, "$ne": 3}})", R"({"x": 3})", false},
    {"two fields", R"({"x": 1, "y": "a"})", R"({"x": 1, "y": "a"})", true},
    {"two fields, one fails", R"({"x": 1, "y": "a"})", R"({"x": 1, "y": "b"})", false},
    {"dotted path", R"({"a.b": 1})", R"({"a": {"b": 1}})", true},
    {"dotted path does not see literal key", R"({"a.b": 1})", R"({"a.b": 1})", false},
    {"dotted path through non-object", R"({"a.b": 1})", R"({"a": [1]})", false},
    {"deep dotted path", R"({"a.b.c": {"$gt": 1}})", R"({"a": {"b": {"c": 2}}})", true},
    {"path ending in dot", R"({"a.": 1})", R"({"a": {"": 1}})", true},
    {"path starting with dot", R"({".b": 1})", R"({"": {"b": 1}})", true},
    {"empty path", R"({"": 1})", R"({"": 1})", true},
    {"$or empty", R"({"$or": []})", R"({"x": 1})", false},
    {"$and empty", R"({"$and": []})", R"({})", true},
    {"$or skips non-objects", R"({"$or": [1, {"x": 1}]})", R"({"x": 1})", true},
    {"$or skips non-objects, no hit", R"({"$or": [1, {"x": 1}]})", R"({"x": 2})", false},
    {"$and with non-object", R"({"$and": [1]})", R"({})", false},
    {"$and not an array", R"({"$and": {"x": 1}})", R"({"x": 1})", false},
    {"$or not an array", R"({"$or": {"x": 1}})", R"({"x": 1})", false},
    {"$and of two", R"({"$and": [{"x": 1}, {"y": {"$exists": false}}]})", R"({"x": 1})", true},
    {"$or inside $and", R"({"$and": [{"$or": [{"x": 1}, {"x": 2}]}, {"y": 3}]})", R"({"x": 2, "y": 3})", true},
    {"unknown $-key is a field path", R"({"$not": {"x": 1}})", R"({"x": 1})", false},
    {"unknown $-key with empty operator object", R"({"$not": {}})", R"({"x": 1})", true},
};

TEST(FilterMatches, CaseTable) {
  for (const MatchCase& c : kMatchCases) {
    SCOPED_TRACE(c.name);
    // Depth 0 marks a top-level call.
    EXPECT_EQ(filter_matches(props(c.properties), json(c.filter), 0), c.expected);
  }
}

// A chain of `levels` nested "$and" arrays below the top level, innermost
// holding {"x": 1}.
JsonValue and_chain(int levels) {
  // The top-level object is level 0, so and_chain(32) puts the innermost {"x": 1} at level 32 and
  // and_chain(33) one past it.
  JsonValue f = json(R"({"x": 1})");
  for (int i = 0; i < levels; ++i) f = JsonValue::object({{"$and", JsonValue::array({f})}});
  return f;
}

TEST(FilterMatches, DepthLimit) {
  const MetadataProperties p = props(R"({"x": 1})");
  EXPECT_TRUE(filter_matches(p, and_chain(32), 0));
  // Going past the limit makes matching return false rather than report an error, even though the
  // innermost filter would match.
  EXPECT_FALSE(filter_matches(p, and_chain(33), 0));
  // Starting at depth 33 fails even the empty filter, which otherwise matches anything. The depth
  // is checked before the filter is examined.
  EXPECT_FALSE(filter_matches(p, json("{}"), 33));
  // Validation uses the same limit as matching, and reports it with the exact text below.
  EXPECT_TRUE(validate_filter(and_chain(32)).ok());
  const Status s = validate_filter(and_chain(33));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "filter nesting exceeds MAX_FILTER_DEPTH (32); reduce $and/$or nesting");
}

struct ValidateCase {
  const char* name;
  const char* filter;
  const char* error;  // empty: valid
};

// Validation checks operator names only. Operand types ($in 5, $exists "yes"), a non-array $and,
// non-object $or elements and plain values are not examined. Bad operators are reported in key
// byte order, so "$aa" is named before "$zz" although it is written after. Unknown top-level
// $-keys are rejected here even though filter_matches reads them as field paths.
const ValidateCase kValidateCases[] = {
    {"empty", "{}", ""},
    {"plain values", R"({"x": 1, "y": [1, {"$bad": 1}], "z": null})", ""},
    {"all ten operators",
     R"({"x": {"$eq": 1, "$ne": 1, "$gt": 1, "$gte": 1, "$lt": 1, "$lte": 1, "$in": [], "$nin": 2,
               "$exists": true, "$contains": "a"}})",
     ""},
    {"operands are not examined", R"({"x": {"$in": 5, "$exists": "yes"}})", ""},
    {"$and not an array is accepted", R"({"$and": {"x": 1}})", ""},
    {"$or with non-object elements", R"({"$or": [1, "a", {"x": 1}]})", ""},
    {"unknown operator", R"({"x": {"$like": "a"}})", "unknown filter operator '$like' on field 'x'"},
    {"non-operator key", R"({"x": {"y": 1}})", "unknown filter operator 'y' on field 'x'"},
    {"first bad operator in byte order", R"({"a.b": {"$gt": 1, "$zz": 1, "$aa": 2}})",
     "unknown filter operator '$aa' on field 'a.b'"},
    {"unknown top-level key", R"({"$not": {"x": 1}})", "unknown top-level filter operator '$not'"},
    {"unknown top-level key with empty object", R"({"$not": {}})", "unknown top-level filter operator '$not'"},
    {"unknown key inside $or", R"({"$or": [{"x": 1}, {"$nor": []}]})", "unknown top-level filter operator '$nor'"},
    {"bad operator inside $and", R"({"$and": [{"$or": [{"y": {"$regex": "a"}}]}]})",
     "unknown filter operator '$regex' on field 'y'"},
};

TEST(ValidateFilter, CaseTable) {
  for (const ValidateCase& c : kValidateCases) {
    SCOPED_TRACE(c.name);
    const Status s = validate_filter(json(c.filter));
    // An empty error text marks a row that must validate.
    if (std::string(c.error).empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is read only on
      // a failed status.
      EXPECT_TRUE(s.ok()) << s.error().text();
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().text(), c.error);
    }
  }
}

TEST(FilterFieldPath, PointsIntoProperties) {
  const MetadataProperties p = props(R"({"a": {"b": {"c": [1, 2]}}, "n": null})");
  const JsonValue* v = filter_field_path(p, "a.b.c");
  ASSERT_NE(v, nullptr);
  // The result points into p itself: the address equals the nested member's.
  EXPECT_EQ(v, &p.at("a")["b"]["c"]);
  ASSERT_NE(filter_field_path(p, "n"), nullptr);
  // A present null yields a pointer to a null value, which callers can tell apart from a missing
  // field (nullptr).
  EXPECT_TRUE(filter_field_path(p, "n")->is_null());
  // Paths do not index into arrays, so ".0" under an array resolves to nothing.
  EXPECT_EQ(filter_field_path(p, "a.b.c.0"), nullptr);
  EXPECT_EQ(filter_field_path(p, "a.x"), nullptr);
  EXPECT_EQ(filter_field_path(p, "b"), nullptr);
}

TEST(MetadataValuesEqual, SignedAndUnsignedIntegersCompareByValue) {
  // Built in code, 5 is held as a signed integer; read from text, as unsigned.
  EXPECT_TRUE(metadata_values_equal(JsonValue(5), json("5")));
  // Negative integers compare equal whether built in code or parsed.
  EXPECT_TRUE(metadata_values_equal(JsonValue(int64_t{-5}), json("-5")));
  // These two have the same 64-bit pattern but differ in value, so they are unequal.
  EXPECT_FALSE(metadata_values_equal(json("18446744073709551615"), JsonValue(int64_t{-1})));
  // Number and boolean kinds never compare equal.
  EXPECT_FALSE(metadata_values_equal(json("1"), json("true")));
  // NaN is never equal, not even to itself.
  EXPECT_FALSE(metadata_values_equal(JsonValue(std::nan("")), JsonValue(std::nan(""))));
}

}  // namespace
}  // namespace mivo
