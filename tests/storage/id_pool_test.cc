// IdPool: slots handed out in order and never reused, lookups that compare
// bytes within one hash, the dense "id-N" rule, the id limits, and the hash
// index kept right under heavy insert/remove churn (checked against a plain
// map).
#include "storage/id_pool.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

namespace mivo {
namespace {

uint32_t insert(IdPool& pool, std::string_view id) {
  auto r = pool.get_or_insert(id);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
  return r.ok() ? *r : 0xffffffffu;
}

TEST(Fnv1a64, PublishedValues) {
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ull);
}

TEST(IdPool, RepeatedIdKeepsItsSlot) {
  IdPool pool;
  EXPECT_EQ(insert(pool, "a"), 0u);
  EXPECT_EQ(insert(pool, "b"), 1u);
  EXPECT_EQ(insert(pool, "a"), 0u);
  EXPECT_EQ(pool.slot_count(), 2u);
  EXPECT_EQ(pool.live_count(), 2u);
}

TEST(IdPool, RemovedIdComesBackInANewSlot) {
  IdPool pool;
  insert(pool, "a");
  insert(pool, "b");
  EXPECT_EQ(pool.remove("b"), std::optional<uint32_t>(1));
  EXPECT_EQ(pool.lookup("b"), std::nullopt);
  EXPECT_EQ(pool.id_of(1), std::nullopt);
  EXPECT_EQ(pool.live_slots(), std::vector<uint32_t>{0});
  EXPECT_EQ(pool.live_count(), 1u);
  EXPECT_EQ(insert(pool, "b"), 2u);
  EXPECT_FALSE(pool.is_live(1));
  EXPECT_EQ(pool.id_of(2), std::optional<std::string_view>("b"));
  const std::vector<std::pair<std::string, uint32_t>> want = {{"a", 0}, {"b", 2}};
  EXPECT_EQ(pool.live_entries(), want);
}

TEST(IdPool, RemovingAnAbsentIdChangesNothing) {
  IdPool pool;
  insert(pool, "a");
  insert(pool, "b");
  pool.remove("b");
  for (int k = 0; k < 2; ++k) {
    EXPECT_EQ(pool.remove("b"), std::nullopt);
    EXPECT_EQ(pool.remove("zzz"), std::nullopt);
  }
  EXPECT_EQ(pool.live_count(), 1u);
  EXPECT_EQ(pool.slot_count(), 2u);
  EXPECT_EQ(pool.lookup("a"), std::optional<uint32_t>(0));
}

TEST(IdPool, DenseOnlyWhileEveryIdNamesItsSlot) {
  struct Case {
    const char* fourth;
    bool dense;
  };
  const Case cases[] = {
      {"id-3", true}, {"id-7", false}, {"id-03", false}, {"id-+3", false},
      {"id-", false}, {"x", false},    {"ID-3", false},  {"id-3 ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fourth);
    IdPool pool;
    for (const char* id : {"id-0", "id-1", "id-2"}) insert(pool, id);
    EXPECT_TRUE(pool.dense());
    insert(pool, c.fourth);
    EXPECT_EQ(pool.dense(), c.dense);
  }
}

TEST(IdPool, DenseFlagStaysClearedUntilRebuilt) {
  IdPool pool;
  insert(pool, "id-0");
  insert(pool, "x");
  pool.remove("x");
  insert(pool, "id-2");
  EXPECT_FALSE(pool.dense());
  // Slots: id-0 (live), x (dead), id-2 (live). Dead slots are not judged.
  pool.rebuild_index();
  EXPECT_TRUE(pool.dense());
  EXPECT_EQ(pool.live_count(), 2u);
  EXPECT_EQ(pool.lookup("id-2"), std::optional<uint32_t>(2));
  EXPECT_EQ(pool.lookup("x"), std::nullopt);
}

TEST(IdPool, IdLengthLimit) {
  IdPool pool;
  const std::string longest(65535, 'k');
  EXPECT_EQ(insert(pool, longest), 0u);
  EXPECT_EQ(pool.id_of(0)->size(), 65535u);

  const std::string too_long(65536, 'k');
  auto r = pool.get_or_insert(too_long);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "id is too long (65536 bytes, max 65535)");
  EXPECT_EQ(pool.slot_count(), 1u);
  EXPECT_EQ(pool.live_count(), 1u);
  EXPECT_EQ(pool.bytes().size(), 65535u);
}

TEST(IdPool, EmptyIdIsAnOrdinaryId) {
  IdPool pool;
  insert(pool, "a");
  EXPECT_EQ(insert(pool, ""), 1u);
  EXPECT_EQ(pool.lookup(""), std::optional<uint32_t>(1));
  EXPECT_EQ(pool.id_of(1), std::optional<std::string_view>(""));
  EXPECT_EQ(pool.remove(""), std::optional<uint32_t>(1));
  EXPECT_EQ(insert(pool, ""), 2u);
}

// Two different ids under one 64-bit hash: forged through the older file
// form, whose stored hashes are taken as they are.
TEST(IdPool, IdsSharingAHashAreToldApartByTheirBytes) {
  const uint64_t h = fnv1a64("a");
  auto made = IdPool::from_legacy("ba", {0, 1}, {1, 1}, {h, h}, {1, 1});
  ASSERT_TRUE(made.ok()) << made.error().text();
  IdPool pool = std::move(made).value();
  EXPECT_EQ(pool.lookup("a"), std::optional<uint32_t>(1));
  EXPECT_EQ(pool.remove("a"), std::optional<uint32_t>(1));
  EXPECT_EQ(pool.lookup("a"), std::nullopt);
  EXPECT_TRUE(pool.is_live(0));
  EXPECT_EQ(insert(pool, "a"), 2u);
  EXPECT_EQ(pool.lookup("a"), std::optional<uint32_t>(2));
}

// Built with append: g++ 12 warns falsely (-Wrestrict) on "lit" + std::string&&.
std::string key(int i) { return std::string("k").append(std::to_string(i)); }

TEST(IdPool, RebuiltPoolAnswersLikeTheOriginal) {
  IdPool pool;
  for (int i = 0; i < 1000; ++i) insert(pool, key(i));
  for (int i = 0; i < 1000; i += 3) pool.remove(key(i));
  IdPool copy = pool;
  copy.rebuild_index();
  for (int i = 0; i < 1000; ++i) {
    const std::string id = key(i);
    EXPECT_EQ(copy.lookup(id), pool.lookup(id)) << id;
  }
  EXPECT_EQ(copy.live_count(), pool.live_count());
}

// Random inserts and removals over a small id space, so the table sees long
// probe runs, wrap-around and many backward shifts; every lookup must agree
// with a plain map.
TEST(IdPool, HashIndexSurvivesChurn) {
  std::mt19937_64 rng(7);
  IdPool pool;
  std::map<std::string, uint32_t> live;
  uint32_t next = 0;
  for (int op = 0; op < 60000; ++op) {
    const std::string id = "id" + std::to_string(rng() % 3000);
    if (rng() % 3 == 0) {
      const auto removed = pool.remove(id);
      const auto it = live.find(id);
      ASSERT_EQ(removed.has_value(), it != live.end()) << "op " << op;
      if (removed) {
        EXPECT_EQ(*removed, it->second);
        live.erase(it);
      }
    } else {
      const uint32_t s = insert(pool, id);
      auto [it, fresh] = live.emplace(id, next);
      if (fresh) ++next;
      ASSERT_EQ(s, it->second) << "op " << op;
    }
  }
  EXPECT_EQ(pool.live_count(), live.size());
  EXPECT_EQ(pool.slot_count(), next);
  for (int i = 0; i < 3000; ++i) {
    const std::string id = "id" + std::to_string(i);
    const auto it = live.find(id);
    EXPECT_EQ(pool.lookup(id), it == live.end() ? std::nullopt : std::optional(it->second));
  }
}

}  // namespace
}  // namespace mivo
