/*
 * Builds an IVF coarse index by k-means over the decoded code vectors of live slots, and picks the
 * lists a query probes. build_ivf takes seed positions from ivf_seed_positions, decodes those
 * slots with ivf_slot_vector as the first centres, then alternates ivf_assign with averaging each
 * cluster's vectors until the assignment stops changing or kIvfMaxIterations passes run.
 * ivf_assign and the ivf_probe_lists fast path both score through a coordinate-major copy of the
 * centres from ivf_centres_by_coord and one accumulate routine picked by use_avx2, so each
 * centre's sum runs in coordinate order either way. ivf_probe_candidates merges the chosen lists'
 * slots.
 */
#include "storage/ivf/ivf_build.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/cpu_features.h"
#include "common/error.h"
#include "common/parallel.h"
#include "quantizer/code_record.h"
#include "quantizer/packing.h"
#include "quantizer/prod.h"
#include "storage/ivf/ivf_format.h"
#include "storage/ivf/ivf_probe_data.h"

namespace mivo {

namespace {

// Range size handed to parallel_for_ranges; each range allocates its own v and acc once, so larger
// ranges spread that cost over more slots.
constexpr size_t kAssignGrain = 512;

// Up to this many probed lists are chosen by one pass over the centres'
// scores instead of a selection over all of them.
constexpr uint64_t kProbeTopList = 32;

// NaN-lowest order of scores, so a NaN never wins a comparison.
bool higher(float a, float b) {
  // NaN sorts below every number: higher(1, NaN) is true, while higher(NaN, 1) and higher(NaN,
  // NaN) are false, so two NaNs count as tied.
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a > b;
}

}  // namespace

namespace detail {
// The j-outer, c-inner loop order makes every acc[c] add its products in coordinate order, which
// is what keeps this body and the AVX2 one bit-identical.
void ivf_accumulate_portable(const float* v, const float* by_coord, size_t n, uint64_t k, float* acc) {
  for (size_t j = 0; j < n; ++j) {
    const float vj = v[j];
    const float* row = by_coord + j * k;
    for (uint64_t c = 0; c < k; ++c) acc[c] += vj * row[c];
  }
}
}  // namespace detail

// Example: live_count 5, n_clusters 2 gives k 2 and starts from {0, 1}; positions 2..4 each draw j
// and replace r[j] only when j is 0 or 1. With n_clusters >= live_count the result is just
// 0..live_count-1.
std::vector<uint64_t> ivf_seed_positions(uint64_t live_count, uint64_t n_clusters, uint64_t mse_bits) {
  const uint64_t k = std::min(live_count, n_clusters);
  std::vector<uint64_t> r(k);
  for (uint64_t i = 0; i < k; ++i) r[i] = i;
  if (n_clusters < live_count) {
    // The generator depends only on its inputs, so the same live count, cluster count and bit
    // width always give the same seeds.
    uint64_t x = mse_bits * 1234567891ULL;
    for (uint64_t i = k; i < live_count; ++i) {
      x = x * 6364136223846793005ULL + 1442695040888963407ULL;
      const uint64_t j = x % (i + 1);
      if (j < k) r[j] = i;
    }
  }
  return r;
}

void ivf_slot_vector(const ProdQuantizer& quantizer, RecordView codes, uint32_t slot, std::span<float> out) {
  const CodeRecordLayout layout = CodeRecordLayout::of(quantizer);
  const size_t n = static_cast<size_t>(quantizer.n);
  MIVO_CHECK(out.size() >= n, "ivf_slot_vector: output shorter than n");
  const std::span<const uint8_t> rec = codes.record(slot);
  // One buffer per thread, reused across calls, so the parallel workers of ivf_assign neither
  // share it nor allocate per slot.
  thread_local std::vector<uint16_t> idx;
  idx.resize(n);
  unpack_mse_indices(quantizer, rec.subspan(0, layout.packed_len), idx);
  const std::vector<float>& levels = quantizer.mse_quantizer.centroids;
  for (size_t j = 0; j < n; ++j) {
    // A code index at or past the codebook size stops here instead of reading outside levels.
    MIVO_CHECK(idx[j] < levels.size(), "ivf_slot_vector: code index past the codebook");
    out[j] = levels[idx[j]];
  }
}

std::vector<uint32_t> ivf_assign(const ProdQuantizer& quantizer, RecordView codes,
                                 std::span<const uint32_t> live, std::span<const float> centroids, uint64_t k) {
  const size_t n = static_cast<size_t>(quantizer.n);
  MIVO_CHECK(centroids.size() == k * n, "ivf_assign: centroids are not k rows of n values");
  // Centres stored coordinate-major, so one pass over a slot's coordinates
  // updates every centre's sum side by side. Each centre's sum still adds
  // its products in coordinate order, so the result is the plain loop's.
  const std::vector<float> by_coord = ivf_centres_by_coord(centroids, k, n, n);
  const auto accumulate = use_avx2() ? &detail::ivf_accumulate_avx2 : &detail::ivf_accumulate_portable;
  std::vector<uint32_t> out(live.size(), 0);
  // Each range writes only out[begin..end), so the workers need no locking.
  parallel_for_ranges(0, live.size(), kAssignGrain, [&](size_t begin, size_t end) {
    std::vector<float> v(n);
    std::vector<float> acc(k);
    for (size_t i = begin; i < end; ++i) {
      ivf_slot_vector(quantizer, codes, live[i], v);
      // Starting from -0.0 matches the probe's sums and keeps an empty sum at -0.0, since -0.0 + x
      // is exactly x.
      std::fill(acc.begin(), acc.end(), -0.0f);
      accumulate(v.data(), by_coord.data(), n, k, acc.data());
      float best = -std::numeric_limits<float>::infinity();
      uint32_t best_c = 0;
      for (uint64_t c = 0; c < k; ++c) {
        // Strict > keeps the lowest centre among equal scores and never takes a NaN; with all
        // scores -inf or NaN, best_c stays 0.
        if (acc[c] > best) {
          best = acc[c];
          best_c = static_cast<uint32_t>(c);
        }
      }
      out[i] = best_c;
    }
  });
  return out;
}

IvfIndex build_ivf(const ProdQuantizer& quantizer, RecordView codes, std::span<const uint32_t> live,
                   uint64_t n_clusters) {
  MIVO_CHECK(!live.empty() && n_clusters >= 1, "build_ivf: needs live slots and at least one cluster");
  const uint64_t count = live.size();
  const size_t n = static_cast<size_t>(quantizer.n);
  // k never exceeds the live count, so no buffer below grows with a large n_clusters.
  const uint64_t k = std::min<uint64_t>(count, n_clusters);
  const std::vector<uint64_t> seeds = ivf_seed_positions(count, n_clusters, quantizer.index_bits());

  std::vector<float> centres(k * n);
  for (uint64_t c = 0; c < k; ++c) {
    ivf_slot_vector(quantizer, codes, live[seeds[c]], std::span<float>(centres).subspan(c * n, n));
  }

  // prev starts all zeros, so when the first assignment puts every slot in cluster 0 the loop
  // stops at once with the seed centres.
  std::vector<uint32_t> prev(count, 0);
  std::vector<uint32_t> assign;
  std::vector<float> sums(k * n);
  std::vector<uint64_t> counts(k);
  std::vector<float> v(n);
  for (int iter = 1; iter <= kIvfMaxIterations; ++iter) {
    assign = ivf_assign(quantizer, codes, live, centres, k);
    // An unchanged assignment would give the same means, so further passes cannot move anything.
    if (assign == prev) break;
    std::fill(sums.begin(), sums.end(), 0.0f);
    std::fill(counts.begin(), counts.end(), 0);
    for (uint64_t i = 0; i < count; ++i) {
      const uint32_t c = assign[i];
      ivf_slot_vector(quantizer, codes, live[i], v);
      // Widening c before the multiply keeps c * n from wrapping in 32 bits.
      float* s = sums.data() + uint64_t{c} * n;
      for (size_t j = 0; j < n; ++j) s[j] += v[j];
      ++counts[c];
    }
    for (uint64_t c = 0; c < k; ++c) {
      if (counts[c] == 0) continue;  // an empty cluster keeps its centre
      // One reciprocal per cluster, then a multiply per value: a count of 4 gives inv 0.25.
      const float inv = 1.0f / static_cast<float>(counts[c]);
      for (size_t j = 0; j < n; ++j) centres[c * n + j] = sums[c * n + j] * inv;
    }
    prev = assign;
  }

  IvfIndex ix;
  ix.dim = n;
  ix.n_clusters = k;
  ix.centroids = std::move(centres);
  // live is ascending, so its last slot is the largest; every slot not in live maps to kNoList.
  ix.slot_to_list.assign(uint64_t{live.back()} + 1, ivf_format::kNoList);
  ix.lists.resize(k);
  for (uint64_t i = 0; i < count; ++i) {
    ix.slot_to_list[live[i]] = assign[i];
    ix.lists[assign[i]].push_back(live[i]);
  }
  for (auto& list : ix.lists) std::sort(list.begin(), list.end());
  return ix;
}

// Example: k 2, dim 3, width 2 with centres a0 a1 a2 and b0 b1 b2 gives a0 b0 a1 b1.
std::vector<float> ivf_centres_by_coord(std::span<const float> centroids, uint64_t k, uint64_t dim,
                                        uint64_t width) {
  MIVO_CHECK(width <= dim && centroids.size() >= k * dim, "ivf_centres_by_coord: fewer centre values than asked");
  std::vector<float> by_coord(k * width);
  for (uint64_t c = 0; c < k; ++c) {
    for (uint64_t j = 0; j < width; ++j) by_coord[j * k + c] = centroids[c * dim + j];
  }
  return by_coord;
}

std::vector<uint32_t> ivf_probe_lists(const IvfIndex& index, std::span<const float> rotated, uint64_t nprobe,
                                      const IvfProbeData* data) {
  // k is capped by the list count and by data's centres so no later index runs past either.
  uint64_t k = std::min<uint64_t>(index.n_clusters, index.lists.size());
  if (data != nullptr) k = std::min(k, data->centres());
  if (k == 0) return {};
  // Example: nprobe 0 probes 1 list; nprobe 50 with k 8 probes all 8.
  const uint64_t p = std::min<uint64_t>(std::max<uint64_t>(nprobe, 1), k);
  const uint64_t width = std::min<uint64_t>(index.dim, rotated.size());
  std::vector<float> acc(k, -0.0f);
  // data is used only when its width matches; otherwise the row loop gives the same scores.
  if (data != nullptr && data->width() == width) {
    // Every centre at once, each summed in coordinate order: the bits of
    // the row loop below.
    const auto accumulate = use_avx2() ? &detail::ivf_accumulate_avx2 : &detail::ivf_accumulate_portable;
    accumulate(rotated.data(), data->centres_by_coord().data(), width, k, acc.data());
  } else {
    for (uint64_t c = 0; c < k; ++c) {
      float s = -0.0f;
      // decode() guarantees k * dim centroid values.
      const float* row = index.centroids.data() + c * index.dim;
      for (uint64_t j = 0; j < width; ++j) s += rotated[j] * row[j];
      acc[c] = s;
    }
  }
  using Scored = std::pair<float, uint32_t>;
  const auto by_score = [](const Scored& a, const Scored& b) { return higher(a.first, b.first); };
  std::vector<Scored> scored;
  if (p < k && p <= kProbeTopList) {
    // Few lists: one pass keeps the p best in a list ordered best first.
    // When no centre left out scores equal to the worst kept one, that set
    // is the only one the selection below can choose; otherwise it decides.
    scored.reserve(p + 1);
    for (uint64_t c = 0; c < k; ++c) {
      const Scored e{acc[c], static_cast<uint32_t>(c)};
      // A centre must strictly beat the worst kept score to enter a full list, so a NaN never
      // does.
      if (scored.size() == p && !higher(e.first, scored.back().first)) continue;
      if (scored.size() == p) scored.pop_back();
      // upper_bound inserts after equal scores, so among ties the earlier centre stays ahead.
      scored.insert(std::upper_bound(scored.begin(), scored.end(), e, by_score), e);
    }
    // Example: p 2, scores 3 5 5 1 keeps c1 and c2 with cut 5; tied 2 equals tied_kept 2, so the
    // pass result stands. Scores 5 3 3 keep c0 and c1; tied 2 but tied_kept 1, so the full
    // selection decides.
    const float cut = scored.back().first;
    uint64_t tied = 0;
    for (uint64_t c = 0; c < k; ++c) tied += !higher(acc[c], cut) && !higher(cut, acc[c]) ? 1 : 0;
    uint64_t tied_kept = 0;
    for (const Scored& e : scored) tied_kept += !higher(e.first, cut) ? 1 : 0;
    if (tied != tied_kept) scored.clear();
  }
  if (scored.empty()) {
    scored.resize(k);
    for (uint64_t c = 0; c < k; ++c) scored[c] = {acc[c], static_cast<uint32_t>(c)};
    // nth_element only partitions: the p best under by_score end up in front, unordered.
    if (p < k) std::nth_element(scored.begin(), scored.begin() + static_cast<ptrdiff_t>(p - 1), scored.end(), by_score);
  }
  // Best first (the choice above is made already): a scan that visits the
  // likeliest lists first fills its pool with good scores early.
  std::sort(scored.begin(), scored.begin() + static_cast<ptrdiff_t>(p), [&](const auto& a, const auto& b) {
    // Among equal scores the lower list index comes first.
    return by_score(a, b) || (!by_score(b, a) && a.second < b.second);
  });
  std::vector<uint32_t> out(p);
  for (uint64_t i = 0; i < p; ++i) out[i] = scored[i].second;
  return out;
}

std::vector<uint32_t> ivf_probe_candidates(const IvfIndex& index, std::span<const float> rotated,
                                           uint64_t nprobe, const IvfProbeData* data) {
  std::vector<uint32_t> out;
  for (const uint32_t c : ivf_probe_lists(index, rotated, nprobe, data)) {
    const auto& list = index.lists[c];
    out.insert(out.end(), list.begin(), list.end());
  }
  // Sorting and unique give ascending slots and drop any slot met in more than one list.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace mivo
