// Hybrid search: the fusion arithmetic at its worked values (exact doubles),
// the settings' defaults and clamps, and on a small collection the fused
// score of every hit recomputed from its provenance, each leg alone, the
// weights 0 and 1, filters on text-only hits, ties by slot, and the two entry
// points agreeing.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine_search_test_util.h"
#include "storage/engine/search_rules.h"

namespace mivo::search_test {
namespace {

using search::rrf_term;

// Checks rrf_term(weight, rank, k) against weight / (rank + k) computed in float: halves at ranks
// 1 and 3 give 0.5/61 + 0.5/63 rounded to float, and two halves at rank 1 add up to exactly 1/61.
TEST(HybridFusion, WorkedValues) {
  const float both = rrf_term(0.5f, 1, 60.0f) + rrf_term(0.5f, 3, 60.0f);
  EXPECT_EQ(static_cast<double>(both), 0.016133230179548264);
  EXPECT_EQ(static_cast<double>(rrf_term(0.5f, 2, 60.0f)), static_cast<double>(0.5f / 62.0f));
  EXPECT_EQ(rrf_term(0.5f, 1, 60.0f) + rrf_term(0.5f, 1, 60.0f), 1.0f / 61.0f);
  // An infinite k drives every term to zero, which the slot-order test relies on.
  EXPECT_EQ(rrf_term(0.5f, 1, std::numeric_limits<float>::infinity()), 0.0f);
}

// settle_fusion(weight, rrf_k, oversample, top_k): unset values default to weight 0.5, k 60 and
// oversample 4, and fetch is top_k times oversample, 10 × 4 = 40.
TEST(HybridFusion, Settings) {
  search::FusionSettings s = search::settle_fusion({}, {}, {}, 10);
  EXPECT_EQ(s.weight, 0.5f);
  EXPECT_EQ(s.rrf_k, 60.0f);
  EXPECT_EQ(s.oversample, 4u);
  EXPECT_EQ(s.fetch, 40u);
  // A k below 1 is raised to 1 and an oversample of 0 is raised to 1, so fetch is 10 × 1.
  s = search::settle_fusion(0.2f, 0.5f, 0, 10);
  EXPECT_EQ(s.rrf_k, 1.0f);
  EXPECT_EQ(s.oversample, 1u);
  EXPECT_EQ(s.fetch, 10u);
  // A NaN k also settles at 1, and fetch saturates at the uint64 maximum instead of wrapping when
  // oversample times top_k overflows.
  s = search::settle_fusion({}, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<uint64_t>::max(), 3);
  EXPECT_EQ(s.rrf_k, 1.0f);
  EXPECT_EQ(s.fetch, std::numeric_limits<uint64_t>::max());
  // text_leg_weight clamps to [0, 1] but lets NaN through.
  EXPECT_EQ(search::text_leg_weight(1.5f), 1.0f);
  EXPECT_EQ(search::text_leg_weight(-2.0f), 0.0f);
  EXPECT_TRUE(std::isnan(search::text_leg_weight(std::numeric_limits<float>::quiet_NaN())));
}

// Twenty rows of dimension 16 with ids v0 to v19, metadata {"even": bool} by slot parity, and text
// on seven slots; "apple" occurs in v2, v5, v7 and v12. The query is row 3's vector, widened to
// double.
struct HybridFixture {
  ScratchDir dir;
  std::unique_ptr<Engine> e;
  std::vector<std::vector<float>> vectors;
  std::vector<double> q;

  HybridFixture() {
    e = open_engine(options(dir, 16));
    const char* docs[] = {"", "pear", "apple banana cherry", "", "plum", "apple", "", "apple banana", "", "kiwi",
                          "", "", "apple apple kiwi", "", "", "", "", "", "", ""};
    vectors = fill(*e, 20, 31, true,
                   [](size_t i) { return std::string("{\"even\": ") + (i % 2 ? "false" : "true") + "}"; },
                   [&](size_t i) { return docs[i][0] ? std::optional<std::string>(docs[i]) : std::nullopt; });
    q = widen(vectors[3]);
  }

  // A failed search is recorded as a test failure and yields an empty list, so callers see no hits
  // instead of dereferencing an error.
  std::vector<ExplainHit> explain(uint64_t top_k, HybridParams h, const MetadataFilter* filter = nullptr) {
    auto r = e->hybrid_search_explained(q, params(top_k, filter), h);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : std::vector<ExplainHit>();
  }
};

// Leaving weight or k unset lets settle_fusion pick its defaults.
HybridParams text(std::string t, std::optional<float> weight = {}, std::optional<float> k = {}) {
  HybridParams h;
  h.text = std::move(t);
  h.weight = weight;
  h.rrf_k = k;
  return h;
}

// At the default weight 0.5, each leg adds 0.5 / (rank + 60) for the hits it found: a hit ranked 1
// by both legs scores 1/61, and one found only by text at rank 1 scores 0.5/61. Scores must not
// increase down the list.
TEST(HybridSearch, FusedScoresFollowFromProvenance) {
  HybridFixture f;
  const auto hits = f.explain(6, text("apple"));
  ASSERT_EQ(hits.size(), 6u);
  for (size_t i = 0; i < hits.size(); ++i) {
    const ExplainHit& h = hits[i];
    float want = 0.0f;
    if (h.dense_rank) want += rrf_term(0.5f, *h.dense_rank, 60.0f);
    if (h.sparse_rank) want += rrf_term(0.5f, *h.sparse_rank, 60.0f);
    EXPECT_EQ(h.score, static_cast<double>(want)) << h.id;
    EXPECT_EQ(h.dense_rank.has_value(), h.dense_score.has_value());
    if (i > 0) {
      EXPECT_GE(hits[i - 1].score, h.score);
    }
  }
  // Shorter documents rank higher in BM25: "apple" first.
  bool saw_text = false;
  for (const ExplainHit& h : hits) {
    if (h.id == "v5") {
      saw_text = true;
      EXPECT_EQ(h.sparse_rank, 1u);
    }
  }
  EXPECT_TRUE(saw_text);
}

TEST(HybridSearch, WeightsZeroAndOne) {
  HybridFixture f;
  // Weight 1: only text hits, with dense provenance where the vector leg found them.
  auto hits = f.explain(10, text("apple", 1.0f));
  ASSERT_FALSE(hits.empty());
  for (const ExplainHit& h : hits) {
    ASSERT_TRUE(h.sparse_rank.has_value()) << h.id;
    EXPECT_EQ(h.score, static_cast<double>(rrf_term(1.0f, *h.sparse_rank, 60.0f)));
  }
  EXPECT_TRUE(std::any_of(hits.begin(), hits.end(), [](const ExplainHit& h) { return h.dense_rank.has_value(); }));
  // Weight 0: the vector leg's order, 1 / (rank + 60).
  hits = f.explain(5, text("apple", 0.0f));
  ASSERT_EQ(hits.size(), 5u);
  for (size_t i = 0; i < hits.size(); ++i) {
    EXPECT_EQ(hits[i].dense_rank, i + 1);
    EXPECT_EQ(hits[i].score, static_cast<double>(rrf_term(1.0f, i + 1, 60.0f)));
  }
  // A text without terms leaves the vector ranking, scaled by 1 - weight;
  // with weight 1 as well, nothing.
  hits = f.explain(3, text(""));
  ASSERT_EQ(hits.size(), 3u);
  // The top hit carries only the vector term for dense rank 1, 0.5 / 61.
  EXPECT_EQ(hits[0].score, static_cast<double>(rrf_term(0.5f, 1, 60.0f)));
  EXPECT_TRUE(f.explain(3, text("", 1.0f)).empty());
}

// With every term zero, all scores tie, and the ties come out in ascending slot order, read here
// from the number after the id's "v".
TEST(HybridSearch, InfiniteRrfKGivesSlotOrder) {
  HybridFixture f;
  const auto hits = f.explain(30, text("apple", 0.5f, std::numeric_limits<float>::infinity()));
  ASSERT_FALSE(hits.empty());
  for (size_t i = 0; i < hits.size(); ++i) {
    EXPECT_EQ(hits[i].score, 0.0);
    if (i > 0) {
      EXPECT_LT(std::stoi(hits[i - 1].id.substr(1)), std::stoi(hits[i].id.substr(1)));
    }
  }
}

TEST(HybridSearch, FilterAppliesToTextOnlyHitsAfterTheCut) {
  HybridFixture f;
  const MetadataFilter even = *json::parse(R"({"even": true})");
  // The vector leg is filtered; "plum" is slot 4 (even) and "pear" slot 1
  // (odd): only the even text hit may come back.
  for (const ExplainHit& h : f.explain(40, text("plum pear", 1.0f), &even)) {
    EXPECT_EQ(std::stoi(h.id.substr(1)) % 2, 0) << h.id;
  }
  // Only v4 survives: v1 matches "pear" but is odd, and no other document holds either term.
  const auto hits = f.explain(40, text("plum pear", 1.0f), &even);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, "v4");
}

// top_k 0 returns nothing. The plain and explained calls must agree on ids and scores, and
// switching the include flags off empties id, metadata and document without changing any score.
TEST(HybridSearch, IncludeFlagsTopKZeroAndTheTwoEntryPoints) {
  HybridFixture f;
  EXPECT_TRUE(f.explain(0, text("apple")).empty());
  SearchParams p = params(5);
  auto plain = f.e->hybrid_search(f.q, p, text("apple"));
  auto explained = f.e->hybrid_search_explained(f.q, p, text("apple"));
  ASSERT_TRUE(plain.ok() && explained.ok());
  ASSERT_EQ(plain->size(), explained->size());
  for (size_t i = 0; i < plain->size(); ++i) {
    EXPECT_EQ((*plain)[i].id, (*explained)[i].id);
    EXPECT_EQ((*plain)[i].score, (*explained)[i].score);
  }
  p.include_id = false;
  p.include_metadata = false;
  p.include_document = false;
  auto bare = f.e->hybrid_search(f.q, p, text("apple"));
  ASSERT_TRUE(bare.ok());
  ASSERT_EQ(bare->size(), plain->size());
  for (size_t i = 0; i < bare->size(); ++i) {
    EXPECT_EQ((*bare)[i].id, "");
    EXPECT_TRUE((*bare)[i].metadata.empty());
    EXPECT_FALSE((*bare)[i].document);
    EXPECT_EQ((*bare)[i].score, (*plain)[i].score);
  }
}

// A closed engine fails the whole call with the vector leg's error text.
TEST(HybridSearch, ClosedEngineFailsThroughTheVectorLeg) {
  HybridFixture f;
  ASSERT_TRUE(f.e->close().ok());
  auto r = f.e->hybrid_search(f.q, params(3), text("apple"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "database is closed: reopen it before running queries");
}

}  // namespace
}  // namespace mivo::search_test
