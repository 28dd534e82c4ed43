// The strict reader: exact error texts and positions (they are part of the
// HTTP contract and of every file reader), both record forms, enum forms,
// integer ranges, the nesting limit and skipping without recursion; the fast
// road for arrays of numbers against reading each element on its own.
#include "json/reader.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

namespace mivo {
namespace {

// read_enum matches the text against kColors by position, so kColors must list the names in
// enumerator order. For example, "blue" at index 2 becomes kBlue.
enum class Color { kRed, kGreen, kBlue };
constexpr std::string_view kColors[] = {"red", "green", "blue"};

bool read_json(json::Reader& r, Color& c) { return r.read_enum(kColors, c); }

struct Inner {
  uint64_t a = 0;
  bool b = true;
};

// Resetting s first means a reused object keeps nothing from an earlier read. A with_default field
// that is absent keeps its initializer, such as b = true.
bool read_json(json::Reader& r, Inner& s) {
  s = Inner{};
  // Inner is also accepted in array form, where the order of the calls sets the positions: a
  // first, then b. That is why the short-array message says "with 2 elements".
  return r.read_record("Inner", [&](json::Fields& f) {
    f.required("a", s.a);
    f.with_default("b", s.b);
  });
}

struct Rec {
  uint32_t x = 0;
  std::optional<std::string> label;
  bool flag = false;
  Color color = Color::kRed;
  std::vector<uint16_t> v;
  std::optional<Inner> inner;
};

// The six calls give the six positions of the array form: x, label, flag, color, v, inner. In that
// form, elements may be left off only after the last required or optional field. "[1,null]"
// passes, while "[1]" fails with length 1.
bool read_json(json::Reader& r, Rec& s) {
  s = Rec{};
  return r.read_record("Rec", [&](json::Fields& f) {
    f.required("x", s.x);
    f.optional("label", s.label);
    f.with_default("flag", s.flag);
    f.with_default("color", s.color);
    f.with_default("v", s.v);
    f.with_default("inner", s.inner);
  });
}

// A double read on the general road, element by element.
struct SlowF64 {
  // Wrapping the double in a struct keeps std::vector<SlowF64> off the special road that
  // std::vector<double> takes. Each element is then read through read_json(SlowF64), one at a
  // time.
  double v = 0;
};
bool read_json(json::Reader& r, SlowF64& s) { return r.read_f64(s.v); }

struct Case {
  const char* name;
  std::string text;
  // A null error means the text must decode. Otherwise the decode must fail with exactly this
  // text.
  const char* error;  // nullptr: accepted
};

TEST(JsonReader, RecordErrorsCarryExactTextAndPosition) {
  // Columns count the last character consumed, starting at 1 on each line, so empty input reports
  // column 0. In {"x":1,"x": the duplicate is reported at column 10, its closing quote, before any
  // value is read. A huge exponent fails at the digit that passes the i32 range (column 18 in the
  // second such case), unless the mantissa is zero or the exponent is negative; then the number
  // becomes 0.0.
  const Case cases[] = {
      {"empty input", "", "EOF while parsing a value at line 1 column 0"},
      {"white space only", " \n ", "EOF while parsing a value at line 2 column 1"},
      {"open object", "{", "EOF while parsing an object at line 1 column 1"},
      {"missing required", "{}", "missing field `x` at line 1 column 2"},
      {"missing after unknown keys", "{\"q\": [1, {\"r\": 2}]}", "missing field `x` at line 1 column 20"},
      {"duplicate refused before its value", "{\"x\":1,\"x\":", "duplicate field `x` at line 1 column 10"},
      {"duplicate of optional null", "{\"x\":1,\"label\":null,\"label\":\"a\"}",
       "duplicate field `label` at line 1 column 27"},
      {"string for integer", "{\"x\": \"a\"}", "invalid type: string \"a\", expected u32 at line 1 column 9"},
      {"negative integer", "{\"x\":-1}", "invalid value: integer `-1`, expected u32 at line 1 column 7"},
      {"above u32", "{\"x\":4294967296}",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 15"},
      {"fraction", "{\"x\":1.5}", "invalid type: floating point `1.5`, expected u32 at line 1 column 8"},
      {"exponent", "{\"x\":1e3}", "invalid type: floating point `1000.0`, expected u32 at line 1 column 8"},
      {"null for required", "{\"x\":null}", "invalid type: null, expected u32 at line 1 column 9"},
      {"array for integer", "{\"x\":[1]}", "invalid type: sequence, expected u32 at line 1 column 5"},
      {"null for bool", "{\"x\":1,\"flag\":null}", "invalid type: null, expected a boolean at line 1 column 18"},
      {"u16 element", "{\"x\":1,\"v\":[1,65536]}",
       "invalid value: integer `65536`, expected u16 at line 1 column 19"},
      {"whole value of wrong type", "5", "invalid type: integer `5`, expected struct Rec at line 1 column 1"},
      {"escaped string in message", "\"a\\\"b\\n\"",
       "invalid type: string \"a\\\"b\\n\", expected struct Rec at line 1 column 8"},
      {"array too short", "[]", "invalid length 0, expected struct Rec with 6 elements at line 1 column 2"},
      {"array with one", "[1]", "invalid length 1, expected struct Rec with 6 elements at line 1 column 3"},
      {"array too long", "[1,null,true,\"red\",[],null,7]", "trailing characters at line 1 column 28"},
      {"array trailing comma", "[1,null,true,\"red\",[],null,]", "trailing comma at line 1 column 28"},
      {"nested array too short", "{\"x\":1,\"inner\":[]}",
       "invalid length 0, expected struct Inner with 2 elements at line 1 column 17"},
      {"nested missing field", "{\"x\":1,\"inner\":{}}", "missing field `a` at line 1 column 17"},
      {"unknown variant", "{\"x\":1,\"color\":\"Red\"}",
       "unknown variant `Red`, expected one of `red`, `green`, `blue` at line 1 column 20"},
      {"enum as number", "{\"x\":1,\"color\":3}", "expected value at line 1 column 16"},
      {"enum as null", "{\"x\":1,\"color\":null}", "expected value at line 1 column 16"},
      {"enum object with value", "{\"x\":1,\"color\":{\"red\":1}}",
       "invalid type: integer `1`, expected unit at line 1 column 23"},
      {"trailing characters", "{\"x\":1} x", "trailing characters at line 1 column 9"},
      {"second value", "{\"x\":1}{}", "trailing characters at line 1 column 8"},
      {"trailing comma in object", "{\"x\":1,}", "trailing comma at line 1 column 8"},
      {"missing colon", "{\"x\" 1}", "expected `:` at line 1 column 6"},
      {"missing comma", "{\"x\":1 \"y\":2}", "expected `,` or `}` at line 1 column 8"},
      {"key not a string", "{x:1}", "key must be a string at line 1 column 2"},
      {"leading zero", "{\"x\":01}", "invalid number at line 1 column 7"},
      {"out of range", "{\"x\":1e400}", "number out of range at line 1 column 10"},
      {"exponent beyond i32 stops at its overflowing digit", "{\"x\":1e214748364700}",
       "number out of range at line 1 column 18"},
      {"exponent beyond i32 on zero", "{\"x\":0.0e214748364700}",
       "invalid type: floating point `0.0`, expected u32 at line 1 column 21"},
      {"negative exponent beyond i32", "{\"x\":1e-214748364700}",
       "invalid type: floating point `0.0`, expected u32 at line 1 column 20"},
      {"bad literal", "{\"x\":1,\"flag\":tru}", "expected ident at line 1 column 18"},
      {"cut literal", "{\"x\":1,\"flag\":tr", "EOF while parsing a value at line 1 column 16"},
      {"cut string", "{\"x\":1,\"label\":\"ab", "EOF while parsing a string at line 1 column 18"},
      {"control character", "{\"x\":1,\"label\":\"a\tb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 18"},
      {"bad escape", "{\"x\":1,\"label\":\"\\q\"}", "invalid escape at line 1 column 18"},
      {"bad hex escape", "{\"x\":1,\"label\":\"\\u12G4\"}", "invalid escape at line 1 column 22"},
      {"lone surrogate", "{\"x\":1,\"label\":\"\\ud800x\"}", "unexpected end of hex escape at line 1 column 23"},
      {"trailing surrogate", "{\"x\":1,\"label\":\"\\udc00\"}",
       "lone leading surrogate in hex escape at line 1 column 22"},
      {"invalid UTF-8 in a string", "{\"x\":1,\"label\":\"\xff\"}", "invalid unicode code point at line 1 column 18"},
      {"error on a later line", "{\n  \"x\": 1,\n  \"flag\": 3\n}",
       "invalid type: integer `3`, expected a boolean at line 3 column 11"},
      {"bad value under unknown key", "{\"x\":1,\"zz\":[1,}]}", "expected value at line 1 column 16"},
      {"cut under unknown key", "{\"x\":1,\"zz\":{\"a\":[", "EOF while parsing a list at line 1 column 18"},
      {"all defaults", "{\"x\":7}", nullptr},
      {"object form, every field", "{\"inner\":{\"a\":1},\"v\":[1,2],\"color\":{\"blue\":null},\"flag\":true,"
                                   "\"label\":\"l\",\"x\":3,\"extra\":{\"deep\":[[[null]]]}}", nullptr},
      {"array form, short with defaults", "[1,null]", nullptr},
      {"array form, full", "[1,\"l\",true,\"green\",[3],[5]]", nullptr},
      {"optional null", "{\"x\":1,\"label\":null}", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // decode reads one Rec and then refuses anything but white space after it, as the
    // trailing-characters cases show.
    const Result<Rec> r = json::decode<Rec>(c.text);
    if (c.error == nullptr) {
      // gtest builds the streamed message only when the expectation fails, so error() is called
      // only on a failed Result.
      EXPECT_TRUE(r.ok()) << r.error().text();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST(JsonReader, RecordFormsReadTheSameValues) {
  const Result<Rec> obj = json::decode<Rec>(
      R"({"x": 3, "label": "l", "flag": true, "color": "blue", "v": [1, 2], "inner": {"a": 9}})");
  // The array form writes color as a one-key object with a null value and inner as an array. It
  // must still yield the same values as the object form.
  const Result<Rec> arr = json::decode<Rec>(R"([3, "l", true, {"blue": null}, [1, 2], [9]])");
  for (const Result<Rec>* r : {&obj, &arr}) {
    ASSERT_TRUE(r->ok()) << r->error().text();
    const Rec& v = **r;
    EXPECT_EQ(v.x, 3u);
    EXPECT_EQ(v.label, "l");
    EXPECT_TRUE(v.flag);
    EXPECT_EQ(v.color, Color::kBlue);
    EXPECT_EQ(v.v, (std::vector<uint16_t>{1, 2}));
    ASSERT_TRUE(v.inner.has_value());
    EXPECT_EQ(v.inner->a, 9u);
    // b appears in neither text, so its initializer true must survive in both forms.
    EXPECT_TRUE(v.inner->b);  // default kept
  }
  const Result<Rec> sparse = json::decode<Rec>("[4]");
  // In array form an optional field still needs its element, even if that element is null. A field
  // with a default may be dropped from the end.
  EXPECT_FALSE(sparse.ok());  // label is optional but its element must be there
  const Result<Rec> defaults = json::decode<Rec>("[4, null]");
  ASSERT_TRUE(defaults.ok());
  EXPECT_FALSE(defaults->label.has_value());
  EXPECT_EQ(defaults->color, Color::kRed);
}

TEST(JsonReader, IntegerBoundaries) {
  struct Bound {
    const char* text;
    bool ok;
  };
  // "-0" is refused for u16 because it reads as floating point -0.0 (see the u64 case below), and
  // "1.0" is refused for its fraction.
  const Bound bounds[] = {{"65535", true}, {"65536", false}, {"0", true}, {"-0", false}, {"1.0", false}};
  for (const Bound& b : bounds) {
    SCOPED_TRACE(b.text);
    EXPECT_EQ(json::decode<uint16_t>(b.text).ok(), b.ok);
  }
  EXPECT_EQ(*json::decode<uint64_t>("18446744073709551615"), UINT64_MAX);
  // One past UINT64_MAX is read as a double, so the message names a floating point. Column 20 is
  // its last digit.
  EXPECT_EQ(json::decode<uint64_t>("18446744073709551616").error().text(),
            "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20");
  EXPECT_EQ(*json::decode<int64_t>("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(json::decode<uint64_t>("-0").error().text(),
            "invalid type: floating point `-0.0`, expected u64 at line 1 column 2");
  // Underflow quietly gives 0.0, while overflow such as 1e400 is an out-of-range error.
  EXPECT_EQ(*json::decode<double>("1e-400"), 0.0);
  // A float target must receive the float nearest to 0.1, not the double 0.1 narrowed by some
  // other rounding path.
  EXPECT_EQ(*json::decode<float>("0.1"), 0.1f);
}

TEST(JsonReader, CustomFieldNamesItsOwnKind) {
  struct Req {
    uint64_t top_k = 0;
  } req;
  json::Reader r(R"({"top_k": -3})");
  EXPECT_FALSE(r.read_record("Req", [&](json::Fields& f) {
    // custom lets the caller name the expected kind in the message, here "usize" instead of u64.
    f.custom("top_k", json::Presence::kRequired, [&](json::Reader& rr) { return rr.read_uint(req.top_k, "usize"); });
  }));
  // Column 12 is the digit 3, the last character of -3.
  EXPECT_EQ(r.error().text(), "invalid value: integer `-3`, expected usize at line 1 column 12");
  // The text is well-formed JSON that holds the wrong value, so the error is not marked as syntax.
  EXPECT_FALSE(r.error().syntax);
}

TEST(JsonReader, PathNamesTheFailingValue) {
  struct Case2 {
    std::string text;
    const char* path;
  };
  // Members are joined with ".", and elements are shown as "[n]". In "[5][0]", 5 is the position
  // of inner in Rec's array form and 0 is a inside Inner's array form. A bad value under an
  // unknown key is named by that key, and a missing field leaves the path empty.
  const Case2 cases[] = {
      {R"({"x":1,"v":[1,2,-1]})", "v[2]"},
      {R"({"x":1,"inner":{"a":"s"}})", "inner.a"},
      {R"([1,null,false,"red",[],[true]])", "[5][0]"},
      {R"({"x":1,"zz":[1,}]})", "zz"},
      {R"({})", ""},
      // An element's position holds from the search for it, a member's name
      // from its key; a key that is not read stands as "?".
      {R"({"x":1,"v":[1 2]})", "v[1]"},
      {R"({"x":1,"v":[1,)", "v[1]"},
      {R"([1 2])", "[1]"},
      {R"({"x":1,"inner" 5})", "inner"},
      {R"({"x":1,"inner":{"a":1,}})", "inner.?"},
      {R"({"x":1,"inner":{"a":1 "b":2}})", "inner.?"},
      {R"({"x":1,"inner":[1,{}]})", "inner[1]"},
      {R"({"x":1,"inner":{"\q":1}})", "inner.?"},
      // Failures of the whole text: a path of nothing but "?" is left out.
      {R"({"x":1,})", ""},
      {R"({"x":1,"x":2})", ""},
      {R"([])", ""},
      {R"([1,null,true,"red",[],null,7])", ""},
  };
  for (const Case2& c : cases) {
    SCOPED_TRACE(c.text);
    // The path is only recorded when track_path is set.
    json::Reader r(c.text, json::ReaderOptions{.track_path = true});
    Rec rec;
    ASSERT_FALSE(read_json(r, rec));
    EXPECT_EQ(r.error().path, c.path);
  }
}

TEST(JsonReader, IgnoreRestStopsAfterTheValue) {
  // With ignore_rest the reader stops after the first value and leaves the text that follows
  // unread.
  EXPECT_TRUE(json::decode<Rec>("{\"x\":1} trailing", json::ReaderOptions{.ignore_rest = true}).ok());
  EXPECT_FALSE(json::decode<Rec>("{\"x\":1} trailing").ok());
}

TEST(JsonReader, NestingLimit) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // 127 nested arrays parse, but the 128th opening bracket is refused, at column 128.
  EXPECT_TRUE(json::parse(nested(127)).ok());
  const Result<JsonValue> deep = json::parse(nested(128));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().text(), "recursion limit exceeded at line 1 column 128");
  // Typed containers count as levels too.
  std::string spaced(129, '[');
  // The leading space shifts the 128th bracket to column 129. The typed outer vector counts as a
  // level too, so the limit matches untyped parsing.
  spaced[0] = ' ';
  EXPECT_EQ(json::decode<std::vector<JsonValue>>(spaced).error().text(),
            "recursion limit exceeded at line 1 column 129");
  EXPECT_EQ(json::decode<std::vector<JsonValue>>(nested(127)).ok(), true);
}

TEST(JsonReader, SkipsHugeNestingUnderAnUnknownKeyWithoutRecursion) {
  // 2 << 20 is 2,097,152 open brackets under a key Rec does not know. Skipping them must reach EOF
  // and report the last column, equal to deep.size(), without running out of stack.
  const std::string deep = "{\"x\":1,\"unknown\":" + std::string(2 << 20, '[');
  EXPECT_EQ(json::decode<Rec>(deep).error().text(),
            "EOF while parsing a list at line 1 column " + std::to_string(deep.size()));
  // 1 << 20 matched pairs are skipped the same way, and the record still decodes.
  std::string closed = "{\"x\":1,\"unknown\":" + std::string(1 << 20, '[') + std::string(1 << 20, ']') + "}";
  EXPECT_TRUE(json::decode<Rec>(closed).ok());
  // Parsing a value is depth-limited, so the same input fails cleanly there.
  EXPECT_EQ(json::parse(std::string(2 << 20, '[')).error().text(), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonReader, ValuesKeepNumberKindsAndLastDuplicate) {
  const Result<JsonValue> v = json::parse(R"({"u": 5, "i": -5, "f": 5.0, "s": "\u00e9\ud83d\ude00", "d": 1, "d": 2})");
  ASSERT_TRUE(v.ok());
  // 5 stays unsigned, -5 stays signed and 5.0 stays float: the number kind comes from how the text
  // is written.
  EXPECT_TRUE((*v)["u"].is_number_unsigned());
  EXPECT_TRUE((*v)["i"].is_number_integer() && !(*v)["i"].is_number_unsigned());
  EXPECT_TRUE((*v)["f"].is_number_float());
  // The escaped surrogate pair must join into one four-byte UTF-8 character.
  EXPECT_EQ((*v)["s"].get<std::string>(), "\xc3\xa9\xf0\x9f\x98\x80");
  // Untyped parsing keeps the last of two duplicate keys, while a typed record refuses a
  // duplicate.
  EXPECT_EQ((*v)["d"].get<int>(), 2);
  EXPECT_EQ(json::parse("[1,]").error().text(), "trailing comma at line 1 column 4");
  EXPECT_EQ(json::parse("{\"a\" :").error().text(), "EOF while parsing a value at line 1 column 6");
}

}  // namespace
}  // namespace mivo

namespace mivo {
namespace {

// The fast road of std::vector<double> must give the general road's bits for
// every value and its exact error text, path and position for every failure.
void expect_same_roads(const std::string& text) {
  SCOPED_TRACE(text);
  const json::ReaderOptions opt{.track_path = true};
  // Each road gets its own reader, since reading consumes the reader's position and error state.
  json::Reader fast_reader(text, opt);
  std::vector<double> fast;
  const bool fast_ok = json::Decode<std::vector<double>>::read(fast_reader, fast);
  json::Reader slow_reader(text, opt);
  std::vector<SlowF64> slow;
  const bool slow_ok = json::Decode<std::vector<SlowF64>>::read(slow_reader, slow);
  ASSERT_EQ(fast_ok, slow_ok);
  if (!fast_ok) {
    EXPECT_EQ(fast_reader.error().text(), slow_reader.error().text());
    EXPECT_EQ(fast_reader.error().path, slow_reader.error().path);
    EXPECT_EQ(fast_reader.error().syntax, slow_reader.error().syntax);
    return;
  }
  ASSERT_EQ(fast.size(), slow.size());
  for (size_t i = 0; i < fast.size(); ++i) {
    // Bits are compared instead of values, so 0.0 against -0.0 or a one-ulp difference still
    // counts as a mismatch.
    EXPECT_EQ(std::bit_cast<uint64_t>(fast[i]), std::bit_cast<uint64_t>(slow[i].v)) << "element " << i;
  }
  // After a success, both readers must also agree on whether only white space follows.
  EXPECT_EQ(fast_reader.finish(), slow_reader.finish());
}

TEST(JsonReader, NumberArraysReadTheSameOnBothRoads) {
  const char* numbers[] = {
      "0", "-0", "1", "-1", "0.1", "-0.0", "0.0e-0", "1e22", "1e23", "1e-22", "1e-23", "0.1e-22",
      "9007199254740992", "9007199254740993", "9007199254740993.0", "1234567890123456789",
      "9999999999999999999", "12345678901234567890", "-9223372036854775808", "-9223372036854775809",
      "-18446744073709551615", "18446744073709551616", "1.7976931348623157e308", "4.9e-324", "1e-400",
      "2.2250738585072014e-308", "0.000001", "123.456e-5", "1E5", "1e+5", "1e-5", "3.4028235e38", "1e39",
      "0.30000000000000004", "00000.5e1", "1e0000000000000001", "0e99999999999"};
  for (const char* n : numbers) {
    // Each number is tried alone and in the middle of a list with uneven spacing. This covers the
    // first element and later elements after a separator.
    expect_same_roads(std::string("[") + n + "]");
    expect_same_roads(std::string("[ 1.5 , ") + n + " ,-2 ]");
  }
  // Failures: every one must be named as the general road names it.
  for (const char* bad : {"[1,]", "[01]", "[1.]", "[1e]", "[1e+]", "[-]", "[-a]", "[1 2]", "[1,2", "[", "[1",
                          "[\"a\"]", "[null]", "[1e400]", "[-1e400]", "[ ]", "[]", "[1]x", "[1,[2]]", "[.5]",
                          "[+1]", "[1,,2]", "{}", "7", "[1e99999999999]", "[0x10]", "[Infinity]", "[NaN]"}) {
    expect_same_roads(bad);
  }
  // Random texts of numbers, well-formed and not.
  std::mt19937_64 rng(20261212);
  // Random strings over this alphabet are mostly malformed numbers and separators. They exercise
  // the error paths of both roads.
  const std::string alphabet = "0123456789.-+eE ,";
  for (int round = 0; round < 5000; ++round) {
    std::string text = "[";
    const int len = static_cast<int>(rng() % 24);
    for (int i = 0; i < len; ++i) text.push_back(alphabet[rng() % alphabet.size()]);
    text += "]";
    expect_same_roads(text);
  }
  // Random doubles, written with few and with many digits.
  for (int round = 0; round < 2000; ++round) {
    std::string text = "[";
    for (int i = 0; i < 8; ++i) {
      double v;
      // Random bits are taken as a double, and non-finite results are replaced because they cannot
      // be written as JSON numbers.
      const uint64_t bits = rng();
      std::memcpy(&v, &bits, sizeof v);
      if (!std::isfinite(v)) v = 1.0;
      // On odd rounds the value becomes k·2^e, with k below 100000 and e from -40 to 19, since
      // rng() % 60 - 40 spans that range.
      if (round % 2) v = std::ldexp(static_cast<double>(rng() % 100000), static_cast<int>(rng() % 60) - 40);
      char buf[64];
      if (i % 2) {
        // %.17g writes enough digits for any double to round trip. %.*e with 0 to 11 fraction
        // digits writes short, rounded texts.
        std::snprintf(buf, sizeof buf, "%.17g", v);
      } else {
        std::snprintf(buf, sizeof buf, "%.*e", static_cast<int>(rng() % 12), v);
      }
      if (i > 0) text += ",";
      text += buf;
    }
    expect_same_roads(text + "]");
  }
}

}  // namespace
}  // namespace mivo
