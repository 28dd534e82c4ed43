// The exact writer: layout bytes of both styles, the number texts (shortest
// round trip, ".0" on integral values, scientific outside the plain window,
// float precision for f32), string escaping and key-sorted JSON values.
#include "json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/number_text.h"
#include "json/reader.h"

namespace mivo {
namespace {

TEST(JsonWriter, PrettyLayout) {
  // Pretty style indents by two spaces per level and puts ": " after keys. Empty containers stay
  // on one line, and an empty optional is written as null.
  json::Writer w(json::Style::kPretty);
  w.begin_object();
  w.member("a", uint64_t{1});
  w.key("empty");
  w.begin_array();
  w.end_array();
  w.key("obj");
  w.begin_object();
  w.end_object();
  w.member("list", std::vector<uint32_t>{3, 17});
  w.member("none", std::optional<std::string>());
  w.end_object();
  EXPECT_EQ(w.text(),
            "{\n  \"a\": 1,\n  \"empty\": [],\n  \"obj\": {},\n  \"list\": [\n    3,\n    17\n  ],\n"
            "  \"none\": null\n}");
  // The 13 bytes are "[\n  3,\n  17\n]": each element sits on its own line under a two-space
  // indent.
  EXPECT_EQ(json::encode(std::vector<uint32_t>{3, 17}, json::Style::kPretty).size(), 13u);
  EXPECT_EQ(json::encode(std::vector<uint32_t>{}, json::Style::kPretty), "[]");
}

TEST(JsonWriter, CompactLayout) {
  json::Writer w;
  w.begin_object();
  w.member("a", std::vector<int64_t>{-1, 2});
  w.member("b", true);
  w.end_object();
  EXPECT_EQ(w.text(), R"({"a":[-1,2],"b":true})");
}

TEST(JsonWriter, NumberTexts) {
  struct F64 {
    double v;
    const char* text;
  };
  // The plain window ends between 1e15 and 1e16 and below 0.00001. Outside it, numbers take a bare
  // exponent with no "+" and no leading zeros.
  const F64 f64s[] = {
      {2.0, "2.0"},       {0.1, "0.1"},         {-0.0, "-0.0"},          {1e15, "1000000000000000.0"},
      {1e16, "1e16"},     {1.5e16, "1.5e16"},   {0.0001, "0.0001"},      {0.00001, "0.00001"}, {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"}, {123.456, "123.456"}, {5e-324, "5e-324"},      {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (const F64& c : f64s) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json::encode(c.v), c.text);
    EXPECT_EQ(*json::decode<double>(c.text), c.v);
  }
  struct F32 {
    float v;
    const char* text;
  };
  // f32 values get the shortest float text, so 0.1f writes "0.1". Their plain window differs from
  // f64: 1e12 is written plain, 1e13 is not, 1e-6 is plain and 1e-7 is not.
  const F32 f32s[] = {
      {0.1f, "0.1"}, {1.0f, "1.0"}, {0.10009765625f, "0.100097656"}, {1e13f, "1e13"}, {1e12f, "1000000000000.0"},
      {1e-6f, "0.000001"}, {1e-7f, "1e-7"}, {-3.5f, "-3.5"},
  };
  for (const F32& c : f32s) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json::encode(c.v), c.text);
    EXPECT_EQ(*json::decode<float>(c.text), c.v);
  }
  // Infinity and NaN have no JSON form, so they are written as null.
  EXPECT_EQ(json::encode(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(json::encode(std::nanf("")), "null");
}

TEST(JsonWriter, EscapesExactlyTheRequiredCharacters) {
  const std::string s = std::string("q\"b\\\b\f\n\r\t\x01\x1f\x7f/\xc3\xa9", 15);
  EXPECT_EQ(json::encode(s), std::string("\"q\\\"b\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f/\xc3\xa9\""));
  EXPECT_EQ(*json::decode<std::string>(json::encode(s)), s);
}

TEST(JsonWriter, ValuesWriteNestedObjectsKeySorted) {
  const JsonValue v = *json::parse(R"({"b": [1, -2, 2.5, null, "x"], "a": {"d": true, "c": {}}, "B": 1e16})");
  // Keys are sorted by byte value, so "B" comes before "a". The 1e16 read as a float is written
  // back as 1e16.
  EXPECT_EQ(json::to_text(v), R"({"B":1e16,"a":{"c":{},"d":true},"b":[1,-2,2.5,null,"x"]})");
  EXPECT_EQ(json::to_text(v, json::Style::kPretty),
            "{\n  \"B\": 1e16,\n  \"a\": {\n    \"c\": {},\n    \"d\": true\n  },\n  \"b\": [\n    1,\n"
            "    -2,\n    2.5,\n    null,\n    \"x\"\n  ]\n}");
  EXPECT_EQ(json::to_text(JsonValue(std::nan(""))), "null");
}

}  // namespace
}  // namespace mivo
