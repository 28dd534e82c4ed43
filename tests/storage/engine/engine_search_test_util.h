// Helpers of the search tests: a collection in a scratch directory filled
// with seeded vectors (and optional metadata), the exact scores a search is
// checked against, and the hit fields the tests compare. Opening a collection
// and parsing properties come from engine_write_test_util.h.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/rng.h"
#include "engine_write_test_util.h"
#include "quantizer/exact_distance.h"
#include "storage/engine/batch_row.h"
#include "storage/engine/engine.h"
#include "storage/engine/search_types.h"
#include "storage/engine/write_mode.h"
#include "test_support.h"

namespace mivo::search_test {

using ::mivo::test::open_engine;
using ::mivo::test::ScratchDir;
using ::mivo::test::widen;

inline OpenOptions options(const ScratchDir& dir, uint64_t d, Metric metric = Metric::ip, bool fast = true,
                           bool rerank = false, RerankPrecision precision = RerankPrecision::disabled) {
  OpenOptions o;
  o.storage_uri = dir.path();
  o.local_dir = dir.path();
  o.d = d;
  o.bits = 4;
  o.seed = 7;
  o.metric = metric;
  o.fast_mode = fast;
  o.rerank = rerank;
  o.rerank_precision = precision;
  o.wal_flush_threshold = 1'000'000'000;
  return o;
}

inline std::vector<float> gaussian(ChaChaRng& rng, size_t d, bool unit) {
  std::vector<float> v(d);
  double s = 0.0;
  for (float& x : v) {
    x = static_cast<float>(standard_normal(rng));
    s += double(x) * double(x);
  }
  if (unit) {
    const double inv = 1.0 / std::sqrt(s);
    for (float& x : v) x = static_cast<float>(x * inv);
  }
  return v;
}

// "v<i>": built by appending, which gcc 12's -Wrestrict does not misjudge.
inline std::string id_for(size_t i) {
  std::string s = "v";
  s += std::to_string(i);
  return s;
}

inline MetadataProperties parse_props(const std::string& json_text) { return ::mivo::test::props(json_text); }

// `count` vectors "v<i>" (slot i), drawn from `seed`; `props(i)` gives row
// i's properties as JSON text ("{}" for none) and `doc(i)` its document.
template <class Props, class Doc>
std::vector<std::vector<float>> fill(Engine& e, size_t count, uint64_t seed, bool unit, Props props, Doc doc) {
  ChaChaRng rng(seed);
  std::vector<std::vector<float>> vectors;
  std::vector<BatchRow> rows;
  for (size_t i = 0; i < count; ++i) {
    BatchRow r;
    r.id = id_for(i);
    r.vector = gaussian(rng, static_cast<size_t>(e.d), unit);
    r.properties = parse_props(props(i));
    r.document = doc(i);
    vectors.push_back(r.vector);
    rows.push_back(std::move(r));
  }
  const Status s = e.insert_batch(std::move(rows), WriteMode::upsert);
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().text());
  return vectors;
}

inline std::vector<std::vector<float>> fill(Engine& e, size_t count, uint64_t seed, bool unit = true) {
  return fill(e, count, seed, unit, [](size_t) { return std::string("{}"); },
              [](size_t) { return std::optional<std::string>(); });
}

inline std::vector<std::string> ids_of(const std::vector<SearchHit>& hits) {
  std::vector<std::string> out;
  for (const SearchHit& h : hits) out.push_back(h.id);
  return out;
}

// The ids of the k vectors with the highest exact similarity to q.
inline std::vector<std::string> exact_top(const std::vector<std::vector<float>>& vectors,
                                          const std::vector<double>& q, Metric metric, size_t k) {
  std::vector<std::pair<double, size_t>> s;
  for (size_t i = 0; i < vectors.size(); ++i) s.push_back({exact_distance(metric, q, widen(vectors[i])), i});
  std::sort(s.begin(), s.end(), [](auto& a, auto& b) { return a.first > b.first || (a.first == b.first && a.second < b.second); });
  std::vector<std::string> out;
  for (size_t i = 0; i < std::min(k, s.size()); ++i) out.push_back(id_for(s[i].second));
  return out;
}

inline uint64_t bits_of(double v) {
  uint64_t u;
  std::memcpy(&u, &v, 8);
  return u;
}

// The same ids in the same order with the same score bits.
inline void expect_same_hits(const std::vector<SearchHit>& want, const std::vector<SearchHit>& got) {
  ASSERT_EQ(ids_of(got), ids_of(want));
  for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(bits_of(got[i].score), bits_of(want[i].score)) << "hit " << i;
}

inline SearchParams params(uint64_t top_k, const MetadataFilter* filter = nullptr) {
  SearchParams p;
  p.top_k = top_k;
  p.filter = filter;
  return p;
}

}  // namespace mivo::search_test
