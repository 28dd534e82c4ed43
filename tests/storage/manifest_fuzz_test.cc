// Feeds mutated manifests to the reader: every truncated prefix of a few
// valid texts, then seeded rounds of byte edits, spliced pieces, stray JSON
// tokens and numbers at the edges of every field's range (beyond single
// precision, beyond u16/u32/u64, negative, tiny). The reader must return a
// value or an error, and whatever it accepts must survive the writer: the
// text written for it reads back, and writing what was read back gives the
// same bytes. A value that broke this (a float beyond single
// precision held as infinity and written as null) would brick the collection
// at its next close.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "storage/manifest.h"

namespace mivo {
namespace {

constexpr uint64_t kSeed = 20261212;

std::vector<std::string> corpus() {
  Manifest full;
  full.version = 7;
  full.d = 3;
  full.b = 2;
  full.seed = UINT64_MAX;
  full.vector_count = 12;
  full.storage_uri = "file:///tmp/\"q\"\n\xc3\xa9";
  full.metric = Metric::l2;
  full.index_state = *IndexState::make(32, 100, 64, 1.2, 12);
  full.fast_mode = true;
  full.rerank_precision = RerankPrecision::residualint4;
  full.quantizer_type = "dense";
  full.analyzer = AnalyzerConfig{"german", std::vector<std::string>{"der", "die"}, false};
  return {
      R"({"version": 2, "d": 8, "b": 4, "seed": 42, "vector_count": 0, "storage_uri": "/data/c"})",
      full.to_json_pretty(),
      R"([2, 8, 4, 42, 0, "/data/c", null, {"cosine": null}, [1, 2, 3, 1.5, 4], true, false, "f32", true, "srht", ["french", ["le"]]])",
      R"({"version": 2, "d": 2, "b": 2, "seed": 1, "vector_count": 0, "storage_uri": "u", "quantizer": {"d": 2,)"
      R"( "n": 2, "b": 2, "mse_quantizer": {"d": 2, "n": 2, "b": 1, "rotation_signs": [1, -1],)"
      R"( "centroids": [-0.7978846, 0.7978846], "rotation_matrix": [16256, 0, 0, 49024]},)"
      R"( "qjl_quantizer": [2, 2, [0.5, -0.5], [0.25, -1, 2, 3e-39]], "fast_mode": false}})",
  };
}

// Numbers at the edges of the fields' ranges.
const char* const kNumbers[] = {
    "1e39",   "-1e39",  "3.4028235e38", "3.4028236e38", "-3.40282356e38", "1e308", "1e309", "4e-45", "1e-60",
    "0",      "-0",     "-0.0",         "0.1",          "65535",          "65536", "4294967295",    "4294967296",
    "18446744073709551615", "18446744073709551616", "-1", "-9223372036854775809", "2.0", "1E5", "1e+2"};
// Stray tokens a damaged file might hold where a value belongs.
const char* const kTokens[] = {"null", "true", "\"x\"", "{}", "[]", "[null]", "{\"d\": 1}", ",", ":", "\"\\ud800\""};

void mutate(std::string& b, std::mt19937_64& rng, const std::vector<std::string>& all) {
  const int edits = 1 + static_cast<int>(rng() % 3);
  for (int e = 0; e < edits; ++e) {
    const size_t at = b.empty() ? 0 : rng() % b.size();
    switch (rng() % 7) {
      case 0:  // flip one bit
        if (!b.empty()) b[at] = static_cast<char>(b[at] ^ (1 << (rng() % 8)));
        break;
      case 1:  // cut
        b.resize(at);
        break;
      case 2:
      case 3: {  // replace the number under a random digit by an edge number
        size_t i = at;
        while (i < b.size() && !(b[i] >= '0' && b[i] <= '9')) ++i;
        if (i == b.size()) break;
        size_t from = i, to = i;
        auto in_number = [](char c) { return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+'; };
        while (from > 0 && in_number(b[from - 1])) --from;
        while (to < b.size() && in_number(b[to])) ++to;
        b.replace(from, to - from, kNumbers[rng() % std::size(kNumbers)]);
        break;
      }
      case 4: {  // a stray token after a colon, comma or bracket
        size_t i = at;
        while (i < b.size() && b[i] != ':' && b[i] != ',' && b[i] != '[') ++i;
        if (i < b.size()) b.insert(i + 1, std::string(" ") + kTokens[rng() % std::size(kTokens)]);
        break;
      }
      case 5: {  // splice a piece of another valid text in
        const std::string& other = all[rng() % all.size()];
        const size_t from = rng() % other.size();
        b.insert(std::min(at, b.size()), other.substr(from, 1 + rng() % (other.size() - from)));
        break;
      }
      case 6:  // overwrite a byte
        if (!b.empty()) b[at] = static_cast<char>(rng());
        break;
    }
  }
}

// Whatever the reader accepts, the writer writes in a form the reader
// accepts, and what that reads back as is written as the same bytes. (The
// values are compared through their texts: a rotation matrix element may be
// a bf16 NaN pattern, which reads back as a NaN that equals nothing.)
void check_round_trip(std::string_view text) {
  const Result<Manifest> m = Manifest::from_json(text);
  if (!m.ok()) return;
  const std::string written = m->to_json_pretty();
  const Result<Manifest> back = Manifest::from_json(written);
  ASSERT_TRUE(back.ok()) << back.error().text() << "\naccepted: " << text << "\nwritten: " << written;
  EXPECT_EQ(back->to_json_pretty(), written) << "accepted: " << text;
}

TEST(ManifestFuzz, WhatTheReaderAcceptsTheWriterWritesReadably) {
  const std::vector<std::string> all = corpus();
  for (size_t k = 0; k < all.size(); ++k) {
    ASSERT_TRUE(Manifest::from_json(all[k]).ok()) << "corpus " << k << ": " << Manifest::from_json(all[k]).error().text();
    for (size_t len = 0; len <= all[k].size(); ++len) {
      SCOPED_TRACE("corpus " + std::to_string(k) + " prefix " + std::to_string(len));
      check_round_trip(std::string_view(all[k]).substr(0, len));
    }
  }
  std::mt19937_64 rng(kSeed);
  int accepted = 0;
  for (int round = 0; round < 30'000; ++round) {
    SCOPED_TRACE("seed " + std::to_string(kSeed) + " round " + std::to_string(round));
    std::string bytes = all[rng() % all.size()];
    mutate(bytes, rng, all);
    accepted += Manifest::from_json(bytes).ok();
    check_round_trip(bytes);
    if (HasFatalFailure()) return;
  }
  // Enough mutants pass the reader for the property to say something.
  EXPECT_GT(accepted, 1000);
}

}  // namespace
}  // namespace mivo
