// Building and probing the IVF coarse index apart from the engine: k-means
// over the codes of the live vectors in the rotated, coded domain (a slot's
// vector is the codebook level of each of its n indices, without norm or
// residual), and the choice of the lists a query probes.
//
// Every inner product here is a single-precision sum in coordinate order
// from -0.0, so assignments and probes do not depend on the processor or the
// number of threads. No memory is sized by the caller's n_clusters beyond the
// number of live vectors.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "quantizer/rerank_encoding.h"
#include "storage/ivf/ivf_index.h"

namespace mivo {

struct ProdQuantizer;
class IvfProbeData;

// Lloyd iterations run at most this many times.
inline constexpr int kIvfMaxIterations = 20;

// The seed positions (into the list of live slots) of k = min(live_count,
// n_clusters) clusters: 0..k-1, replaced by a reservoir sample drawn from a
// generator seeded by the MSE bit width when n_clusters < live_count.
std::vector<uint64_t> ivf_seed_positions(uint64_t live_count, uint64_t n_clusters, uint64_t mse_bits);

// The n values of slot's code: centroids[index_j] for each coordinate j.
void ivf_slot_vector(const ProdQuantizer& quantizer, RecordView codes, uint32_t slot, std::span<float> out);

// Per live slot (in order) the first centre with the highest inner product
// with its vector; a slot whose products are all -inf or NaN gets 0.
// `centroids` holds k rows of n values. Parallel on the worker pool.
std::vector<uint32_t> ivf_assign(const ProdQuantizer& quantizer, RecordView codes,
                                 std::span<const uint32_t> live, std::span<const float> centroids, uint64_t k);

// The index of the live slots (ascending, not empty) with at most n_clusters
// (>= 1) clusters.
IvfIndex build_ivf(const ProdQuantizer& quantizer, RecordView codes, std::span<const uint32_t> live,
                   uint64_t n_clusters);

// The centres (k rows of dim values) coordinate-major, their first `width`
// values only: value j of centre c at j * k + c.
std::vector<float> ivf_centres_by_coord(std::span<const float> centroids, uint64_t k, uint64_t dim,
                                        uint64_t width);

// The min(max(nprobe, 1), k) lists whose centres score highest against the
// rotated query (n values), best first (ties by lower list). Only the first
// min(dim, n) values of each centre are read; with `data`, from its
// coordinate-major copy (the same scores, several centres at a time).
std::vector<uint32_t> ivf_probe_lists(const IvfIndex& index, std::span<const float> rotated, uint64_t nprobe,
                                      const IvfProbeData* data = nullptr);

// The slots of those lists, ascending and without repeats.
std::vector<uint32_t> ivf_probe_candidates(const IvfIndex& index, std::span<const float> rotated,
                                           uint64_t nprobe, const IvfProbeData* data = nullptr);

namespace detail {
// acc[c] += v[j] * by_coord[j * k + c] for j = 0..n-1 in order, for every
// centre c: each centre's sum in coordinate order, the centres side by side.
// Both bodies give the same bits (products and sums rounded one by one).
void ivf_accumulate_portable(const float* v, const float* by_coord, size_t n, uint64_t k, float* acc);
// Only call when use_avx2() is true.
void ivf_accumulate_avx2(const float* v, const float* by_coord, size_t n, uint64_t k, float* acc);
}  // namespace detail

}  // namespace mivo
