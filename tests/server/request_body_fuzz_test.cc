// Seeded mutation loop over the body reader of every JSON route and over the
// Content-Type check: whatever the bytes, extraction gives a request value or
// a rejection with one of the fixed prefixes and a 400/415/422 status, never a
// crash (this program also runs under AddressSanitizer and UBSan). A failure
// prints its seed row and round.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "api/request_body.h"
#include "server/request_body_cases.h"

namespace mivo::server {
namespace {

using testing::BodyRoute;
using testing::extract;

struct Seed {
  BodyRoute route;
  const char* body;
};

const Seed kSeeds[] = {
    {BodyRoute::kCreate, R"({"name":"c\u00e9\"","dimension":8,"bits":4,"seed":7,"metric":"cosine","x":[{}]})"},
    {BodyRoute::kAdd,
     R"({"ids":["a","b"],"embeddings":[[1,-2.5e-3],[0,1e300]],"metadatas":[{"k":[1,{"z":null}]},{}],"documents":["d","e"],"report":true})"},
    {BodyRoute::kUpsert, R"([["a"],[[1,2]],null,["doc"],false])"},
    {BodyRoute::kDelete, R"({"ids":["a"],"filter":{"k":{"$in":[1,2]}},"where_filter":null})"},
    {BodyRoute::kGet, R"({"ids":null,"include":["metadatas"],"offset":0,"limit":18446744073709551615})"},
    {BodyRoute::kQuery, R"({"query_embeddings":[[0.5,1]],"top_k":3,"filter":{"a":"b"},"include":["distances"]})"},
    {BodyRoute::kCompact, "[]"},
    {BodyRoute::kIndex, R"({"unknown":[[[{"a":"\ud83d\ude00"}]]]})"},
    {BodyRoute::kSnapshot, R"({"snapshot_name":"s1"} trailing)"},
    {BodyRoute::kRestore, R"(["s1"])"},
};

bool starts_with(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

void check(BodyRoute route, const std::string& body) {
  const std::optional<BodyRejection> r = extract(route, body);
  if (!r) return;
  if (r->status == 400) {
    EXPECT_TRUE(starts_with(r->text, testing::kSyntax)) << r->text;
  } else {
    EXPECT_EQ(r->status, 422u);
    EXPECT_TRUE(starts_with(r->text, testing::kShape)) << r->text;
  }
  EXPECT_NE(r->text.find(" at line "), std::string::npos) << r->text;
}

void mutate(std::string& s, std::mt19937_64& rng) {
  static const char kBytes[] = "{}[],:\"\\-+.eE0123456789 \nntfu";
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    if (s.empty()) {
      s.push_back(kBytes[rng() % (sizeof kBytes - 1)]);
      continue;
    }
    const size_t at = rng() % s.size();
    switch (rng() % 6) {
      case 0: s[at] = static_cast<char>(rng()); break;
      case 1: s[at] = kBytes[rng() % (sizeof kBytes - 1)]; break;
      case 2: s.erase(at, 1 + rng() % 4); break;
      case 3: s.insert(at, 1, kBytes[rng() % (sizeof kBytes - 1)]); break;
      case 4: s.insert(at, s.substr(rng() % s.size(), 1 + rng() % 8)); break;
      case 5: s.insert(at, std::string(1 + rng() % 200, "[{"[rng() % 2])); break;  // deep nesting
    }
  }
}

TEST(RequestBodyFuzz, EveryTruncationIsRejectedCleanly) {
  for (const Seed& seed : kSeeds) {
    const std::string good = seed.body;
    ASSERT_FALSE(extract(seed.route, good).has_value()) << good;
    for (size_t len = 0; len < good.size(); ++len) {
      SCOPED_TRACE(good.substr(0, len));
      check(seed.route, good.substr(0, len));
    }
  }
}

TEST(RequestBodyFuzz, MutatedBodiesNeverCrash) {
  std::mt19937_64 rng(20261212);
  for (int round = 0; round < 30'000; ++round) {
    const Seed& seed = kSeeds[static_cast<size_t>(round) % std::size(kSeeds)];
    std::string body = seed.body;
    mutate(body, rng);
    SCOPED_TRACE(::testing::Message() << "round " << round << " body " << body);
    check(seed.route, body);
    // The same bytes on every other route too: the reader must not depend on
    // the shape it was built for to stay safe.
    check(static_cast<BodyRoute>(rng() % 10), body);
  }
}

TEST(RequestBodyFuzz, RandomBytesNeverCrash) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 10'000; ++round) {
    std::string body(rng() % 64, '\0');
    for (char& c : body) c = static_cast<char>(rng());
    SCOPED_TRACE(round);
    check(static_cast<BodyRoute>(round % 10), body);
  }
}

TEST(RequestBodyFuzz, MutatedContentTypesNeverCrash) {
  std::mt19937_64 rng(99);
  const std::string seeds[] = {"application/json", "application/vnd.x+json; charset=\"utf-8\"; q=1"};
  for (int round = 0; round < 20'000; ++round) {
    std::string value = seeds[round % 2];
    mutate(value, rng);
    const auto r = check_json_content_type(value);
    if (r) {
      EXPECT_EQ(r->status, 415u);
    }
  }
}

}  // namespace
}  // namespace mivo::server
