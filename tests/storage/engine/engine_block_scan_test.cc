// The engine's scan layout against the record file it copies, and the
// exhaustive scan through it against the scan that reads the record file
// alone. Faults caught: a write, delete, log replay or compaction that leaves
// the layout out of step with live_codes.bin (a stale code scored, a deleted
// slot still live, slots shifted by compaction); a block road whose hits or
// score bits differ from the record road on any width, mode, metric, filter
// shape (long runs, scattered slots, a caller's list), road (sequential,
// parallel in chunks that cut blocks, long runs at d >= 512) or thread count; and a
// scan that silently ignores the layout.
#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine_search_test_util.h"
#include "quantizer/code_record.h"
#include "quantizer/scan_layout.h"

namespace mivo::search_test {
namespace {

// The layout must equal one built from scratch out of the record file, and
// its live slots must be exactly the id pool's.
void expect_layout_matches(const Engine& e) {
  ASSERT_TRUE(e.scan_layout);
  const ScanLayout& have = *e.scan_layout;
  const size_t slots = static_cast<size_t>(e.id_pool.slot_count());
  ScanLayout fresh(*e.quantizer);
  fresh.rebuild(slots == 0 ? nullptr : e.live_codes.record(0), slots);
  ASSERT_EQ(have.size(), slots);
  ASSERT_EQ(have.memory_bytes(), fresh.memory_bytes());
  size_t wrong_live = 0;
  for (size_t s = 0; s < slots; ++s) wrong_live += have.live(s) != e.id_pool.is_live(static_cast<uint32_t>(s));
  EXPECT_EQ(wrong_live, 0u);
  for (size_t b = 0; b < have.blocks(); ++b) {
    ASSERT_EQ(std::memcmp(have.block(b), fresh.block(b), have.shape().block_bytes), 0) << "block " << b;
  }
  // The norms beside the layout: the record's, bit for bit, for every slot
  // (a caller's candidate list may name a dead one).
  ASSERT_EQ(e.scan_norms.size(), slots);
  const size_t norm_offset = static_cast<size_t>(CodeRecordLayout::of(*e.quantizer).norm_offset());
  size_t wrong_norms = 0;
  for (size_t s = 0; s < slots; ++s)
    wrong_norms += std::memcmp(&e.scan_norms[s], e.live_codes.record(s) + norm_offset, 4) != 0;
  EXPECT_EQ(wrong_norms, 0u);
}

struct Width {
  const char* name;
  uint64_t bits;
  bool fast;
};
const Width kWidths[] = {
    {"fast b=1", 1, true},   {"fast b=2", 2, true},   {"fast b=3", 3, true},
    {"fast b=4", 4, true},   {"fast b=5", 5, true},   {"fast b=8", 8, true},
    {"normal b=2", 2, false}, {"normal b=4", 4, false}, {"normal b=6", 6, false},
};

OpenOptions width_options(const ScratchDir& dir, uint64_t d, const Width& w) {
  OpenOptions o = options(dir, d, Metric::ip, w.fast);
  o.bits = w.bits;
  return o;
}

// Rows "v<i>": `g` = i % 3 (a filter on it leaves scattered slots), `band` =
// i / 100 % 2 (runs of 100 consecutive slots).
std::vector<BatchRow> rows(size_t first, size_t count, size_t d, uint64_t seed) {
  ChaChaRng rng(seed);
  std::vector<BatchRow> out;
  for (size_t i = first; i < first + count; ++i) {
    BatchRow r;
    r.id = id_for(i);
    r.vector = gaussian(rng, d, false);
    r.properties = parse_props("{\"g\": " + std::to_string(i % 3) + ", \"band\": " + std::to_string(i / 100 % 2) + "}");
    out.push_back(std::move(r));
  }
  return out;
}

void insert(Engine& e, size_t first, size_t count, uint64_t seed) {
  const Status s = e.insert_batch(rows(first, count, static_cast<size_t>(e.d), seed), WriteMode::upsert);
  ASSERT_TRUE(s.ok()) << s.error().text();
}

// Deletes every 7th id below `count` and the ids 40..139 (a whole band of
// blocks), rewrites every 11th with a new vector, appends 50 new ids.
void churn(Engine& e, size_t count, uint64_t seed) {
  std::vector<std::string> gone;
  for (size_t i = 0; i < count; ++i) {
    if (i % 7 == 3 || (i >= 40 && i < 140)) gone.push_back(id_for(i));
  }
  ASSERT_TRUE(e.delete_batch(gone).ok());
  std::vector<BatchRow> again;
  for (BatchRow& r : rows(0, count, static_cast<size_t>(e.d), seed)) {
    const size_t i = std::stoul(r.id.substr(1));
    if (i % 11 == 5 && i % 7 != 3 && !(i >= 40 && i < 140)) again.push_back(std::move(r));
  }
  ASSERT_TRUE(e.insert_batch(std::move(again), WriteMode::upsert).ok());
  insert(e, count, 50, seed + 1);
}

TEST(EngineBlockScan, LayoutFollowsWritesDeletesReplayAndCompaction) {
  for (const Width& w : kWidths) {
    SCOPED_TRACE(w.name);
    ScratchDir dir;
    const OpenOptions o = width_options(dir, 40, w);
    {
      auto e = open_engine(o);
      ASSERT_TRUE(e);
      expect_layout_matches(*e);  // empty
      insert(*e, 0, 300, 1);
      expect_layout_matches(*e);
      churn(*e, 300, 2);
      expect_layout_matches(*e);
      // Dropped without close: the next open replays the log.
    }
    {
      auto e = open_engine(o);
      ASSERT_TRUE(e);
      expect_layout_matches(*e);
      insert(*e, 1000, 40, 3);
      ASSERT_TRUE(e->delete_id(id_for(1001)).ok());
      ASSERT_TRUE(e->compact_live_files().ok());
      EXPECT_EQ(e->id_pool.slot_count(), e->id_pool.live_count());
      expect_layout_matches(*e);
      insert(*e, 2000, 33, 4);
      expect_layout_matches(*e);
      ASSERT_TRUE(e->close().ok());
      EXPECT_FALSE(e->scan_layout);  // released with the maps
    }
    auto e = open_engine(o);
    ASSERT_TRUE(e);
    expect_layout_matches(*e);
  }
}

// Every search below, once through the layout and once through the record
// file: the same ids in the same order with the same score bits.
void expect_roads_agree(Engine& e, uint64_t seed) {
  const MetadataFilter scattered = *json::parse(R"({"g": 1})");
  const MetadataFilter runs = *json::parse(R"({"band": 1})");
  const MetadataFilter* filters[] = {nullptr, &scattered, &runs};
  const char* filter_names[] = {"no filter", "scattered", "runs of 100"};
  // A caller's list (as the delta and IVF roads pass): runs of odd lengths
  // with gaps, including slots that are no longer live.
  std::vector<uint32_t> listed;
  for (uint32_t s = 5; s < e.id_pool.slot_count(); s += 97) {
    for (uint32_t t = s; t < std::min<uint64_t>(s + 45, e.id_pool.slot_count()); ++t) listed.push_back(t);
  }
  ChaChaRng rng(seed);
  const Metric metric = e.metric;
  for (const Metric m : {Metric::ip, Metric::cosine}) {
    e.metric = m;
    const std::vector<double> q = widen(gaussian(rng, static_cast<size_t>(e.d), false));
    for (int f = 0; f <= 3; ++f) {
      for (const uint64_t k : {uint64_t{10}, uint64_t{100}}) {
        for (const int threads : {1, 8}) {
          SCOPED_TRACE(testing::Message() << "metric " << int(m) << ", " << (f < 3 ? filter_names[f] : "listed")
                                          << ", k " << k << ", threads " << threads);
          tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
          Result<std::vector<SearchHit>> road[2] = {Error("unset"), Error("unset")};
          for (int through : {0, 1}) {
            e.scan_through_layout = through == 1;
            road[through] = f < 3 ? e.brute_force_search(q, k, filters[f], nullptr, {}, true, false, false)
                                  : e.brute_force_search(q, k, nullptr, &listed, {}, true, false, false);
          }
          e.scan_through_layout = true;
          ASSERT_TRUE(road[0].ok() && road[1].ok());
          ASSERT_FALSE(road[0]->empty());
          expect_same_hits(*road[0], *road[1]);
        }
      }
    }
  }
  e.metric = metric;
}

struct Shape {
  const char* name;
  uint64_t d;
  size_t count;
  bool fast_b4_only;  // the shape exists for a road only fast b=4 codes take
};
const Shape kShapes[] = {
    // Below the sequential threshold: one pool over every candidate.
    {"d=64 sequential", 64, 1500, false},
    // Threshold 2441 and chunks of 976 slots, which end inside blocks.
    {"d=2048 parallel", 2048, 3000, false},
    // 5000 candidates or more at d >= 512, where long runs are scanned
    // whole (the first pass on, no sign prefilter).
    {"d=768 sign prefilter", 768, 5200, true},
};

TEST(EngineBlockScan, SearchesMatchTheRecordFileRoad) {
  for (const Shape& shape : kShapes) {
    for (const Width& w : kWidths) {
      if (shape.fast_b4_only && !(w.fast && w.bits == 4)) continue;
      SCOPED_TRACE(testing::Message() << shape.name << ", " << w.name);
      ScratchDir dir;
      const OpenOptions o = width_options(dir, shape.d, w);
      {
        auto e = open_engine(o);
        ASSERT_TRUE(e);
        insert(*e, 0, shape.count, 10);
        churn(*e, shape.count, 11);  // deletes and inserts after open
        expect_roads_agree(*e, 20);
        // Dropped without close: the reopened engine's layout comes from
        // the file plus the replayed log.
      }
      auto e = open_engine(o);
      ASSERT_TRUE(e);
      expect_roads_agree(*e, 21);
      ASSERT_TRUE(e->compact_live_files().ok());
      expect_roads_agree(*e, 22);
    }
  }
}

// The block road is taken: a code planted in the layout alone (not in the
// record file) changes what the scan returns.
TEST(EngineBlockScan, ScanReadsTheLayout) {
  ScratchDir dir;
  auto e = open_engine(options(dir, 64));
  ASSERT_TRUE(e);
  insert(*e, 0, 500, 30);
  ChaChaRng rng(31);
  const std::vector<double> q = widen(gaussian(rng, 64, false));
  auto before = e->brute_force_search(q, 1, nullptr, nullptr, {}, true, false, false);
  ASSERT_TRUE(before.ok() && before->size() == 1);
  const uint32_t top = *e->id_pool.lookup(before->front().id);
  // Slot `top` gets another slot's code in the layout only.
  const uint32_t other = top == 0 ? 1 : 0;
  e->scan_layout->store(top, {e->live_codes.record(other), static_cast<size_t>(e->code_stride())});
  auto after = e->brute_force_search(q, 1, nullptr, nullptr, {}, true, false, false);
  ASSERT_TRUE(after.ok() && after->size() == 1);
  EXPECT_NE(bits_of(after->front().score), bits_of(before->front().score));
  e->scan_through_layout = false;
  auto record_road = e->brute_force_search(q, 1, nullptr, nullptr, {}, true, false, false);
  ASSERT_TRUE(record_road.ok() && record_road->size() == 1);
  EXPECT_EQ(bits_of(record_road->front().score), bits_of(before->front().score));
}

}  // namespace
}  // namespace mivo::search_test
