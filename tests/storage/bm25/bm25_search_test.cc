// BM25 search: the f32 scores of a hand-checked two-document collection, query
// deduplication, best-first order with ties by slot, k limits, allowed-slot
// lists, and that slots without a live id never take one of the k places (a
// deleted document in the middle of the ranking is passed over, not returned
// as a gap).
#include <gtest/gtest.h>

#include <algorithm>
#include <unordered_map>

#include "bm25_test_util.h"
#include "storage/bm25/bm25_index.h"

namespace mivo {
namespace {

using bm25_test::FakeIds;
using bm25_test::live_ids;
using bm25_test::plain_config;

// Slot 0: "apple banana", slot 1: "apple"; N = 2, avgdl = 1.5.
Bm25Index fruit_index() {
  Bm25Index index = Bm25Index::open("", plain_config());
  index.index_document(0, "apple banana");
  index.index_document(1, "apple");
  return index;
}

std::vector<std::string> ids_of(const std::vector<Bm25Row>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

TEST(Bm25Search, HandCheckedScores) {
  const Bm25Index index = fruit_index();
  const FakeIds ids = live_ids(2);
  struct Expected {
    const char* id;
    float score;
  };
  struct Case {
    const char* query;
    std::vector<Expected> rows;
  };
  // banana: idf ln 2, weight 2.2 * 0.693147 / 2.5 for the 2-term document.
  // The f32 results, which read 0.609969, 0.160443, 0.211109 and 0.770412
  // when cut to six decimals. Compared exactly: the same formula evaluated in
  // f64 and rounded at the end gives 0.160442963 and 0.211109176, a few ulps
  // off, and results must not depend on such choices.
  const float banana0 = 0.6099695f, apple0 = 0.160443008f, apple1 = 0.211109206f, both0 = 0.7704125f;
  const Case cases[] = {
      {"banana", {{"id-0", banana0}}},
      {"apple", {{"id-1", apple1}, {"id-0", apple0}}},
      {"apple banana", {{"id-0", both0}, {"id-1", apple1}}},
      {"banana banana apple", {{"id-0", both0}, {"id-1", apple1}}},
      {"APPLE, Banana!", {{"id-0", both0}, {"id-1", apple1}}},
      {"cherry apple", {{"id-1", apple1}, {"id-0", apple0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const std::vector<Bm25Row> rows = index.search(c.query, 10, std::nullopt, ids.lookup());
    ASSERT_EQ(rows.size(), c.rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].id, c.rows[i].id);
      EXPECT_EQ(rows[i].score, c.rows[i].score);
    }
  }
  // A repeated query term counts once: the very same f32 values.
  EXPECT_EQ(index.search("banana banana apple", 10, std::nullopt, ids.lookup()),
            index.search("apple banana", 10, std::nullopt, ids.lookup()));
}

TEST(Bm25Search, NoRows) {
  const Bm25Index index = fruit_index();
  const Bm25Index empty = Bm25Index::open("", plain_config());
  Bm25Index stopping = Bm25Index::open("", AnalyzerConfig());
  stopping.index_document(0, "the apple");
  const FakeIds ids = live_ids(2);
  const std::vector<uint32_t> none;
  struct Case {
    const char* name;
    const Bm25Index* index;
    std::string query;
    size_t k;
    std::optional<std::span<const uint32_t>> allowed;
  };
  const Case cases[] = {
      {"k = 0", &index, "apple", 0, std::nullopt},
      {"no documents", &empty, "apple", 5, std::nullopt},
      {"empty query", &index, "", 5, std::nullopt},
      {"separators only", &index, " ,;- ", 5, std::nullopt},
      {"stop words only", &stopping, "the and of", 5, std::nullopt},
      {"unknown term", &index, "cherry", 5, std::nullopt},
      {"empty allowed list", &index, "apple", 5, std::span<const uint32_t>(none)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.index->search(c.query, c.k, c.allowed, ids.lookup()).empty());
  }
}

TEST(Bm25Search, KeepsTheBestKWithTiesByAscendingSlot) {
  Bm25Index index = Bm25Index::open("", plain_config());
  // Indexed out of slot order; slots 2, 5 and 8 tie.
  for (uint32_t slot : {8u, 5u, 2u}) index.index_document(slot, "apple pie");
  index.index_document(6, "apple apple apple");
  index.index_document(3, "apple tart with cream and more");
  const FakeIds ids = live_ids(10);
  EXPECT_EQ(ids_of(index.search("apple", 10, std::nullopt, ids.lookup())),
            (std::vector<std::string>{"id-6", "id-2", "id-5", "id-8", "id-3"}));
  EXPECT_EQ(ids_of(index.search("apple", 3, std::nullopt, ids.lookup())),
            (std::vector<std::string>{"id-6", "id-2", "id-5"}));
  EXPECT_EQ(ids_of(index.search("apple", 1, std::nullopt, ids.lookup())), std::vector<std::string>{"id-6"});
  EXPECT_EQ(ids_of(fruit_index().search("apple", 1, std::nullopt, ids.lookup())),
            std::vector<std::string>{"id-1"});
}

TEST(Bm25Search, SlotsWithoutALiveIdGiveWayToTheNextBest) {
  Bm25Index index = Bm25Index::open("", plain_config());
  // Fewer "apple"s in a longer text rank lower: slot 0 best, slot 4 worst.
  const char* docs[] = {"apple apple apple apple", "apple apple apple x", "apple apple x x", "apple x x x",
                        "apple x x x x x"};
  for (uint32_t slot = 0; slot < 5; ++slot) index.index_document(slot, docs[slot]);
  struct Case {
    const char* name;
    FakeIds ids;
    size_t k;
    std::vector<std::string> expected;
  };
  FakeIds middle_dead = live_ids(5);
  middle_dead.ids[1].reset();
  FakeIds bad_utf8 = live_ids(5);
  bad_utf8.ids[0] = std::string("id-\xff");
  FakeIds short_pool = live_ids(3);
  const Case cases[] = {
      {"a deleted slot in the middle", middle_dead, 3, {"id-0", "id-2", "id-3"}},
      {"an id that is not UTF-8", bad_utf8, 2, {"id-1", "id-2"}},
      {"slots beyond the pool", short_pool, 4, {"id-0", "id-1", "id-2"}},
      {"all live", live_ids(5), 3, {"id-0", "id-1", "id-2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids_of(index.search("apple", c.k, std::nullopt, c.ids.lookup())), c.expected);
  }
}

TEST(Bm25Search, AllowedSlotsLimitTheDocumentsButNotTheStatistics) {
  const Bm25Index index = fruit_index();
  const FakeIds ids = live_ids(2);
  const std::vector<uint32_t> only_zero = {0};
  const std::vector<Bm25Row> rows = index.search("apple", 10, std::span<const uint32_t>(only_zero), ids.lookup());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "id-0");
  EXPECT_EQ(rows[0].score, 0.160443008f);
}

TEST(Bm25Search, ManyCandidatesMatchAFullSort) {
  Bm25Index index = Bm25Index::open("", plain_config());
  const char* words[] = {"alpha", "beta", "gamma", "delta", "eps"};
  for (uint32_t slot = 0; slot < 500; ++slot) {
    std::string doc;
    for (uint32_t j = 0; j <= slot % 7; ++j) doc += std::string(words[(slot * 3 + j) % 5]) + " ";
    index.index_document(slot, doc);
  }
  FakeIds ids = live_ids(500);
  for (uint32_t slot = 0; slot < 500; slot += 9) ids.ids[slot].reset();
  const std::vector<Bm25Row> all = index.search("alpha gamma eps", 1000, std::nullopt, ids.lookup());
  ASSERT_FALSE(all.empty());
  for (size_t i = 1; i < all.size(); ++i) EXPECT_GE(all[i - 1].score, all[i].score);
  for (size_t k : {1u, 7u, 50u, 200u}) {
    SCOPED_TRACE(k);
    const std::vector<Bm25Row> top = index.search("alpha gamma eps", k, std::nullopt, ids.lookup());
    ASSERT_EQ(top.size(), std::min(k, all.size()));
    EXPECT_TRUE(std::equal(top.begin(), top.end(), all.begin()));
  }
}

// Widely spread slots are scored through a hash map, packed ones through a
// slot-indexed table; both must sum in the same order and rank alike.
TEST(Bm25Search, SparseAndPackedSlotsScoreAlike) {
  Bm25Index packed = Bm25Index::open("", plain_config());
  Bm25Index sparse = Bm25Index::open("", plain_config());
  std::unordered_map<uint32_t, std::string> sparse_ids;
  const char* words[] = {"alpha", "beta", "gamma", "delta"};
  for (uint32_t i = 0; i < 60; ++i) {
    std::string doc;
    for (uint32_t j = 0; j <= i % 5; ++j) doc += std::string(words[(i + j * j) % 4]) + " ";
    packed.index_document(i, doc);
    const uint32_t slot = i * 65521 + 3;
    sparse.index_document(slot, doc);
    sparse_ids[slot] = "id-" + std::to_string(i);
  }
  const SlotIdLookup sparse_lookup = [&](uint32_t slot) -> std::optional<std::string_view> {
    const auto it = sparse_ids.find(slot);
    if (it == sparse_ids.end()) return std::nullopt;
    return std::string_view(it->second);
  };
  const FakeIds ids = live_ids(60);
  for (const char* q : {"alpha beta", "gamma delta alpha", "beta"}) {
    SCOPED_TRACE(q);
    const std::vector<Bm25Row> a = packed.search(q, 100, std::nullopt, ids.lookup());
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(a, sparse.search(q, 100, std::nullopt, sparse_lookup));
  }
}

}  // namespace
}  // namespace mivo
