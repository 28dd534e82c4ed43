// Seeded mutation loop over the reader: whatever the bytes, reading a value or
// a typed record returns a value or an error, never crashes, and every error
// carries a position inside the input. Run under the sanitizers.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "json/reader.h"
#include "json/writer.h"

namespace mivo {
namespace {

struct Rec {
  uint32_t x = 0;
  std::optional<std::string> s;
  std::vector<float> f;
  JsonValue any;
};

bool read_json(json::Reader& r, Rec& v) {
  v = Rec{};
  return r.read_record("Rec", [&](json::Fields& f) {
    f.required("x", v.x);
    f.optional("s", v.s);
    f.with_default("f", v.f);
    f.with_default("any", v.any);
  });
}

const char* const kSeeds[] = {
    R"({"x": 1, "s": "a\"\u00e9\ud83d\ude00", "f": [1.5, -2e-3, 0], "any": {"k": [null, true, {"z": -1}]}})",
    R"([7, null, [1, 2, 3], [[], {}, "x"]])",
    R"({"unknown": [[[{"a": [1, 2, {"b": "c\n"}]}]]], "x": 0})",
};

void mutate(std::string& s, std::mt19937_64& rng) {
  static const char kBytes[] = "{}[],:\"\\-+.eE0123456789 \nntfu";
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits && !s.empty(); ++e) {
    const size_t at = rng() % s.size();
    switch (rng() % 5) {
      case 0: s[at] = static_cast<char>(rng()); break;
      case 1: s[at] = kBytes[rng() % (sizeof kBytes - 1)]; break;
      case 2: s.erase(at, 1 + rng() % 4); break;
      case 3: s.insert(at, 1, kBytes[rng() % (sizeof kBytes - 1)]); break;
      case 4: s.insert(at, s.substr(rng() % s.size(), 1 + rng() % 8)); break;
    }
  }
}

void check(const std::string& text) {
  json::Reader r(text, json::ReaderOptions{.track_path = true});
  Rec rec;
  if (!read_json(r, rec) || !r.finish()) {
    EXPECT_GE(r.error().line, 1u);
    EXPECT_FALSE(r.error().message.empty());
  }
  const Result<JsonValue> v = json::parse(text);
  if (v.ok()) {
    // What parses writes back to text that parses to the same value.
    const Result<JsonValue> again = json::parse(json::to_text(*v));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(json::to_text(*again), json::to_text(*v));
  }
}

TEST(JsonReaderFuzz, EveryTruncationFailsCleanly) {
  for (const char* seed : kSeeds) {
    const std::string good = seed;
    for (size_t len = 0; len < good.size(); ++len) {
      SCOPED_TRACE(len);
      EXPECT_FALSE(json::parse(good.substr(0, len)).ok());
      check(good.substr(0, len));
    }
  }
}

TEST(JsonReaderFuzz, MutationsNeverCrash) {
  std::mt19937_64 rng(20261212);
  for (int round = 0; round < 20000; ++round) {
    std::string text = kSeeds[round % 3];
    mutate(text, rng);
    SCOPED_TRACE(round);
    check(text);
  }
}

}  // namespace
}  // namespace mivo
