// The IVF search through its lists' own codes against the search through the
// candidate list and the exhaustive scan, which reads the record file.
// Faults caught: a list road whose hits or score bits differ on any width,
// mode, metric, rerank, filter, nprobe, road (one pool, parallel pools, or
// candidates thinned by signs) or thread count; a copy of the lists' codes left stale by an upsert of an indexed
// slot, a delete, a log replay, a new index or a compaction; a slot written
// after the build found through the lists; and a search that silently
// ignores the copy.
#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine_search_test_util.h"
#include "quantizer/scan_layout.h"
#include "storage/ivf/ivf_index.h"
#include "storage/ivf/ivf_probe_data.h"

namespace mivo::search_test {
namespace {

struct Width {
  const char* name;
  uint64_t bits;
  bool fast;
};
const Width kWidths[] = {
    {"fast b=2", 2, true}, {"fast b=4", 4, true},     {"fast b=8", 8, true},
    {"normal b=4", 4, false}, {"normal b=6", 6, false},
};

void insert(Engine& e, size_t first, size_t count, uint64_t seed) {
  ChaChaRng rng(seed);
  std::vector<BatchRow> rows;
  for (size_t i = first; i < first + count; ++i) {
    BatchRow r;
    r.id = id_for(i);
    r.vector = gaussian(rng, static_cast<size_t>(e.d), false);
    r.properties = parse_props("{\"g\": " + std::to_string(i % 3) + "}");
    rows.push_back(std::move(r));
  }
  const Status s = e.insert_batch(std::move(rows), WriteMode::upsert);
  ASSERT_TRUE(s.ok()) << s.error().text();
}

void put(Engine& e, const std::string& id, std::vector<float> vector) {
  BatchRow r;
  r.id = id;
  r.vector = std::move(vector);
  std::vector<BatchRow> rows;
  rows.push_back(std::move(r));
  const Status s = e.insert_batch(std::move(rows), WriteMode::upsert);
  ASSERT_TRUE(s.ok()) << s.error().text();
}

// The probe's copy must equal one made afresh from the record file.
void expect_copy_matches(const Engine& e) {
  const IvfProbeData* have = e.ivf_probe_data();
  ASSERT_NE(have, nullptr);
  ASSERT_TRUE(have->has_codes());
  const size_t records = static_cast<size_t>(e.id_pool.slot_count());
  const auto fresh = IvfProbeData::make(*e.quantizer, *e.ivf, e.live_codes.record(0), records);
  const ScanLayout& a = have->layout();
  const ScanLayout& b = fresh->layout();
  ASSERT_EQ(a.size(), b.size());
  for (size_t blk = 0; blk < a.blocks(); ++blk) {
    ASSERT_EQ(std::memcmp(a.block(blk), b.block(blk), a.shape().block_bytes), 0) << "block " << blk;
    ASSERT_EQ(a.live_mask(blk), b.live_mask(blk)) << "block " << blk;
  }
  ASSERT_EQ(std::memcmp(have->norms(), fresh->norms(), a.size() * sizeof(float)), 0);
}

// Every probe below, once through the lists' codes and once through the
// candidate list: the same ids in the same order with the same score bits.
// Filters: one the metadata index answers, one tested slot by slot.
void expect_roads_agree(Engine& e, uint64_t seed) {
  ChaChaRng rng(seed);
  const Metric metric = e.metric;
  const uint64_t k_lists = e.ivf->n_clusters;
  const MetadataFilter indexed = *json::parse(R"({"g": 1})");
  const MetadataFilter tested = *json::parse(R"({"g": {"$ne": 2}})");
  const MetadataFilter* filters[] = {nullptr, &indexed, &tested};
  for (const Metric m : {Metric::ip, Metric::cosine}) {
    e.metric = m;
    const std::vector<double> q = widen(gaussian(rng, static_cast<size_t>(e.d), false));
    for (const uint64_t nprobe : {uint64_t{1}, uint64_t{3}, k_lists}) {
      for (const uint64_t k : {uint64_t{10}, uint64_t{100}}) {
        for (int run = 0; run < 6; ++run) {
          const int f = run / 2;
          const int threads = run % 2 == 0 ? 1 : 8;
          SCOPED_TRACE(testing::Message() << "metric " << int(m) << ", nprobe " << nprobe << ", k " << k
                                          << ", filter " << f << ", threads " << threads);
          tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
          Result<std::vector<SearchHit>> road[2] = {Error("unset"), Error("unset")};
          for (int through : {0, 1}) {
            e.ivf_through_lists = through == 1;
            road[through] = e.ivf_search(q, nprobe, params(k, filters[f]));
          }
          e.ivf_through_lists = true;
          ASSERT_TRUE(road[0].ok() && road[1].ok());
          ASSERT_FALSE(road[0]->empty());
          expect_same_hits(*road[0], *road[1]);
        }
      }
    }
  }
  e.metric = metric;
}

// Rewrites every 5th listed id with a new vector (its slot stays in its
// list), deletes every 7th, and appends 40 ids the index does not list.
void churn(Engine& e, size_t count, uint64_t seed) {
  ChaChaRng rng(seed);
  std::vector<BatchRow> again;
  std::vector<std::string> gone;
  for (size_t i = 0; i < count; ++i) {
    if (i % 7 == 2) {
      gone.push_back(id_for(i));
    } else if (i % 5 == 1) {
      BatchRow r;
      r.id = id_for(i);
      r.vector = gaussian(rng, static_cast<size_t>(e.d), false);
      again.push_back(std::move(r));
    }
  }
  ASSERT_TRUE(e.insert_batch(std::move(again), WriteMode::upsert).ok());
  ASSERT_TRUE(e.delete_batch(gone).ok());
  insert(e, count, 40, seed + 1);
}

struct Shape {
  const char* name;
  uint64_t d;
  size_t count;
  uint64_t clusters;
  bool rerank;
  bool fast_only;  // only the fast-mode widths (fast_b4: only fast b=4)
  bool fast_b4;
};
const Shape kShapes[] = {
    // Below the sequential threshold: one pool over every probed list.
    {"d=40 one pool", 40, 1200, 12, false, false, false},
    {"d=40 reranked", 40, 1200, 12, true, false, false},
    // Threshold 2441 and chunks of 976: probes of many lists run as
    // parallel pools over pieces of lists.
    {"d=2048 parallel", 2048, 3000, 6, false, true, true},
    // One of two lists holds 5000 or more scattered slots: the exhaustive
    // scan would thin them by signs, and the probe thins them from the copy.
    {"d=512 thinned by signs", 512, 12000, 2, false, true, true},
};

TEST(EngineIvfLists, ProbesMatchTheCandidateRoadThroughWrites) {
  for (const Shape& shape : kShapes) {
    for (const Width& w : kWidths) {
      if ((shape.fast_only && !w.fast) || (shape.fast_b4 && w.bits != 4)) continue;
      SCOPED_TRACE(testing::Message() << shape.name << ", " << w.name);
      ScratchDir dir;
      OpenOptions o = options(dir, shape.d, Metric::ip, w.fast, shape.rerank,
                              shape.rerank ? RerankPrecision::f32 : RerankPrecision::disabled);
      o.bits = w.bits;
      {
        auto e = open_engine(o);
        ASSERT_TRUE(e);
        insert(*e, 0, shape.count, 10);
        ASSERT_TRUE(e->create_coarse_index(shape.clusters).ok());
        expect_roads_agree(*e, 20);  // makes the copy
        churn(*e, shape.count, 11);  // writes after the copy was made
        expect_copy_matches(*e);
        expect_roads_agree(*e, 21);
        // Dropped without close: the reopened engine replays the log and
        // drops the index, which no longer matches the slot count.
      }
      {
        auto e = open_engine(o);
        ASSERT_TRUE(e);
        ASSERT_EQ(e->ivf, nullptr);
        ASSERT_TRUE(e->create_coarse_index(shape.clusters + 1).ok());
        expect_roads_agree(*e, 22);
        // An upsert of a listed id: the index survives the reopen (a delete
        // would not: the flush after the log's replay compacts the files).
        ChaChaRng rng(12);
        put(*e, id_for(4), gaussian(rng, static_cast<size_t>(e->d), false));
      }
      auto e = open_engine(o);
      ASSERT_TRUE(e);
      ASSERT_NE(e->ivf, nullptr);
      expect_roads_agree(*e, 23);
      expect_copy_matches(*e);
      // A rebuilt index gets a copy of its own.
      ASSERT_TRUE(e->create_coarse_index(shape.clusters).ok());
      expect_copy_matches(*e);
      expect_roads_agree(*e, 24);
      // Compaction renumbers the slots and drops the index with its copy.
      ASSERT_TRUE(e->delete_id(id_for(5)).ok());
      ASSERT_TRUE(e->compact_live_files().ok());
      ASSERT_EQ(e->ivf, nullptr);
      ASSERT_EQ(e->ivf_probe, nullptr);
    }
  }
}

// Slots written after the build belong to no list on either road, and a
// deleted listed slot is never returned.
TEST(EngineIvfLists, UnlistedAndDeletedSlotsStayOut) {
  ScratchDir dir;
  auto e = open_engine(options(dir, 40));
  ASSERT_TRUE(e);
  insert(*e, 0, 300, 30);
  ASSERT_TRUE(e->create_coarse_index(4).ok());
  ChaChaRng rng(31);
  const std::vector<double> q = widen(gaussian(rng, 40, false));
  auto before = e->ivf_search(q, 4, params(1));
  ASSERT_TRUE(before.ok() && before->size() == 1);
  // The query itself, written after the build: the best match of all, in no list.
  std::vector<float> same(q.begin(), q.end());
  put(*e, "new", same);
  ASSERT_TRUE(e->delete_id(before->front().id).ok());
  for (const bool through : {false, true}) {
    e->ivf_through_lists = through;
    auto after = e->ivf_search(q, 4, params(300));
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(after->size(), 299u);
    for (const SearchHit& h : *after) {
      EXPECT_NE(h.id, "new");
      EXPECT_NE(h.id, before->front().id);
    }
  }
}

// The list road is taken: a code planted in the copy alone (not in the
// record file) changes what the probe returns.
TEST(EngineIvfLists, ProbeReadsTheCopy) {
  ScratchDir dir;
  auto e = open_engine(options(dir, 64));
  ASSERT_TRUE(e);
  insert(*e, 0, 500, 40);
  ASSERT_TRUE(e->create_coarse_index(4).ok());
  ChaChaRng rng(41);
  const std::vector<double> q = widen(gaussian(rng, 64, false));
  auto before = e->ivf_search(q, 4, params(1));
  ASSERT_TRUE(before.ok() && before->size() == 1);
  const uint32_t top = *e->id_pool.lookup(before->front().id);
  const uint32_t other = top == 0 ? 1 : 0;
  // Slot `top` gets another slot's code in the copy only.
  const_cast<IvfProbeData*>(e->ivf_probe_data())
      ->store(top, {e->live_codes.record(other), static_cast<size_t>(e->code_stride())});
  auto after = e->ivf_search(q, 4, params(1));
  ASSERT_TRUE(after.ok() && after->size() == 1);
  EXPECT_FALSE(after->front().id == before->front().id &&
               bits_of(after->front().score) == bits_of(before->front().score));
  e->ivf_through_lists = false;
  auto record_road = e->ivf_search(q, 4, params(1));
  ASSERT_TRUE(record_road.ok() && record_road->size() == 1);
  EXPECT_EQ(bits_of(record_road->front().score), bits_of(before->front().score));
}

}  // namespace
}  // namespace mivo::search_test
