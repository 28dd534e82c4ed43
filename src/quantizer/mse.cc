#include "quantizer/mse.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/error.h"
#include "common/rng.h"
#include "linalg/hadamard.h"
#include "quantizer/codebook.h"
#include "quantizer/matvec.h"

namespace mivo {

namespace {

constexpr uint64_t kSignBit = uint64_t{1} << 63;

// One random sign per 64-bit output: +1 when its top bit is clear.
std::vector<float> draw_signs(ChaChaRng& rng, size_t count) {
  std::vector<float> signs(count);
  for (auto& s : signs) s = rng.next_u64() < kSignBit ? 1.0f : -1.0f;
  return signs;
}

// Modified Gram-Schmidt over the rows of the row-major d x d matrix g, in
// single precision and strictly in index order so every build gives the same
// bits. A row too short to normalise is kept as it is and still subtracted.
void orthonormalise_rows(std::vector<float>& g, size_t d) {
  std::vector<float> dots(d);
  for (size_t j = 0; j < d; ++j) {
    float* row_j = g.data() + j * d;
    float sum = 0.0f;
    for (size_t l = 0; l < d; ++l) sum += row_j[l] * row_j[l];
    const float norm = std::sqrt(sum);
    if (norm > 1e-10f) {
      for (size_t l = 0; l < d; ++l) row_j[l] /= norm;
    }
    // Row j is final now and the later rows do not touch each other, so all
    // their dot products with it can be taken before any subtraction.
    const size_t later = d - j - 1;
    if (later == 0) continue;
    float* rest = row_j + d;
    matvec_in_order(rest, later, d, d, row_j, dots.data());
    for (size_t k = 0; k < later; ++k) {
      float* row_k = rest + k * d;
      const float dot = dots[k];
      for (size_t l = 0; l < d; ++l) row_k[l] -= row_j[l] * dot;
    }
  }
}

}  // namespace

std::vector<float> codebook_levels_f32(uint64_t bits, uint64_t dim) {
  // Refuse before building: 2^bits doubles would be allocated first.
  if (bits >= 64 || (uint64_t{1} << bits) > kMaxCodebookLevels) {
    fatal("codebook too large for u16 indices; reduce bits");
  }
  const std::vector<double> levels = build_codebook(static_cast<uint32_t>(bits), dim);
  MIVO_CHECK(levels.size() <= kMaxCodebookLevels,
             "codebook too large for u16 indices; reduce bits");
  std::vector<float> out(levels.size());
  for (size_t i = 0; i < levels.size(); ++i) out[i] = static_cast<float>(levels[i]);
  return out;
}

MseQuantizer MseQuantizer::new_srht(uint64_t d, uint64_t b, uint64_t seed) {
  ChaChaRng rng(seed);
  MseQuantizer q;
  q.d = d;
  q.n = next_pow2(static_cast<size_t>(d));
  q.b = b;
  q.rotation_signs = draw_signs(rng, static_cast<size_t>(q.n));
  q.centroids = codebook_levels_f32(b, q.n);
  return q;
}

MseQuantizer MseQuantizer::new_dense(uint64_t d, uint64_t b, uint64_t seed) {
  ChaChaRng rng(seed);
  const size_t dd = static_cast<size_t>(d);
  std::vector<float> g(dd * dd);
  for (auto& v : g) v = static_cast<float>(standard_normal(rng));
  orthonormalise_rows(g, dd);
  // The orthonormal rows become the columns of M.
  std::vector<float> m(dd * dd);
  for (size_t i = 0; i < dd; ++i) {
    for (size_t j = 0; j < dd; ++j) m[i * dd + j] = g[j * dd + i];
  }
  MseQuantizer q;
  q.d = d;
  q.n = d;
  q.b = b;
  q.centroids = codebook_levels_f32(b, d);
  q.rotation_matrix = std::move(m);
  return q;
}

namespace detail {

struct RotationPanelsCache::Entry {
  static constexpr size_t kSamples = 8;
  const float* source = nullptr;
  size_t size = 0;
  uint32_t sampled[kSamples] = {};
  bool has_panels = false;
  ColumnPanels panels;

  const ColumnPanels* result() const { return has_panels ? &panels : nullptr; }

  static size_t sample_at(size_t s, size_t size) { return s * (size - 1) / (kSamples - 1); }
  bool matches(const std::vector<float>& m) const {
    if (m.data() != source || m.size() != size) return false;
    for (size_t s = 0; s < kSamples && size > 0; ++s) {
      uint32_t bits;
      std::memcpy(&bits, &m[sample_at(s, size)], 4);
      if (bits != sampled[s]) return false;
    }
    return true;
  }
};

RotationPanelsCache::RotationPanelsCache() noexcept = default;

RotationPanelsCache::RotationPanelsCache(const RotationPanelsCache&) noexcept {}

RotationPanelsCache& RotationPanelsCache::operator=(const RotationPanelsCache&) {
  const std::lock_guard<std::mutex> lock(mutex_);
  current_.store(nullptr, std::memory_order_release);
  made_.clear();
  return *this;
}

RotationPanelsCache::~RotationPanelsCache() = default;

const ColumnPanels* RotationPanelsCache::get(const std::vector<float>& matrix, size_t d) const {
  const Entry* e = current_.load(std::memory_order_acquire);
  if (e != nullptr && e->matches(matrix)) return e->result();
  const std::lock_guard<std::mutex> lock(mutex_);
  e = current_.load(std::memory_order_acquire);
  if (e != nullptr && e->matches(matrix)) return e->result();
  MIVO_CHECK(matrix.size() == d * d, "MseQuantizer::rotate: the matrix must hold d*d values");
  auto made = std::make_unique<Entry>();
  made->source = matrix.data();
  made->size = matrix.size();
  for (size_t s = 0; s < Entry::kSamples && made->size > 0; ++s) {
    std::memcpy(&made->sampled[s], &matrix[Entry::sample_at(s, made->size)], 4);
  }
  made->has_panels = matrix.size() * sizeof(float) <= kMaxF32PanelBytes ||
                     ColumnPanels::all_bf16(matrix.data(), d, d, d);
  if (made->has_panels) made->panels = ColumnPanels(matrix.data(), d, d, d);
  e = made.get();
  made_.push_back(std::move(made));
  current_.store(e, std::memory_order_release);
  return e->result();
}

size_t RotationPanelsCache::memory_bytes() const {
  const Entry* e = current_.load(std::memory_order_acquire);
  return e == nullptr || !e->has_panels ? 0 : e->panels.memory_bytes();
}

}  // namespace detail

void MseQuantizer::rotate(std::span<const float> x, std::span<float> out) const {
  MIVO_CHECK(out.size() == n, "MseQuantizer::rotate: out.len() must equal n");
  if (!rotation_matrix) {
    hadamard_rotate(x, rotation_signs, out);
    return;
  }
  const size_t dd = static_cast<size_t>(d);
  const size_t cols = std::min(x.size(), dd);
  if (const ColumnPanels* panels = rotation_panels.get(*rotation_matrix, dd)) {
    matvec_panels_in_order(*panels, cols, x.data(), out.data());
  } else {
    matvec_in_order(rotation_matrix->data(), dd, cols, dd, x.data(), out.data());
  }
}

uint16_t nearest_level(float v, std::span<const float> levels) {
  const size_t k = levels.size();
  if (k <= 1) return 0;
  // below = the number of levels strictly less than v, by a bisection whose
  // steps are selects rather than branches: the outcome of every comparison
  // is data-dependent noise, which branch prediction cannot learn. NaN
  // compares false everywhere and so gives 0.
  const float* first = levels.data();
  size_t len = k;
  while (len > 1) {
    const size_t half = len / 2;
    first += half & (size_t{0} - static_cast<size_t>(first[half - 1] < v));
    len -= half;
  }
  const size_t below = static_cast<size_t>(first - levels.data()) + (*first < v ? 1 : 0);
  if (below == 0) return 0;
  if (below == k) return static_cast<uint16_t>(k - 1);
  const float upper = std::fabs(levels[below] - v);
  const float lower = std::fabs(levels[below - 1] - v);
  return static_cast<uint16_t>(upper >= lower ? below - 1 : below);
}

void nearest_levels(std::span<const float> values, std::span<const float> levels, uint16_t* out) {
  const size_t k = levels.size();
  // Small codebooks: count the levels below each value by comparing it with
  // every level. The loop over values has no dependence between iterations
  // and is vectorised; it beats a search once searches mispredict.
  constexpr size_t kLinearMaxLevels = 32;
  constexpr size_t kChunk = 256;
  if (k <= 1 || k > kLinearMaxLevels) {
    for (size_t i = 0; i < values.size(); ++i) out[i] = nearest_level(values[i], levels);
    return;
  }
  // Sixteen values at a time, their counts held in registers across all
  // levels.
  constexpr size_t kLanes = 16;
  uint32_t below[kChunk];
  for (size_t start = 0; start < values.size(); start += kChunk) {
    const size_t len = std::min(kChunk, values.size() - start);
    const float* v = values.data() + start;
    size_t i = 0;
    for (; i + kLanes <= len; i += kLanes) {
      uint32_t count[kLanes] = {};
      for (size_t l = 0; l < k; ++l) {
        const float level = levels[l];
        for (size_t t = 0; t < kLanes; ++t) count[t] += level < v[i + t] ? 1u : 0u;
      }
      for (size_t t = 0; t < kLanes; ++t) below[i + t] = count[t];
    }
    for (; i < len; ++i) {
      uint32_t count = 0;
      for (size_t l = 0; l < k; ++l) count += levels[l] < v[i] ? 1u : 0u;
      below[i] = count;
    }
    // The two levels around each value; below the first or above the last
    // both are that end level, so the choice needs no branch.
    for (i = 0; i < len; ++i) {
      const size_t b = below[i];
      const size_t lo = b - (b != 0 ? 1 : 0);
      const size_t hi = b - (b == k ? 1 : 0);
      const float upper = std::fabs(levels[hi] - v[i]);
      const float lower = std::fabs(levels[lo] - v[i]);
      out[start + i] = static_cast<uint16_t>(upper >= lower ? lo : hi);
    }
  }
}

std::vector<double> MseQuantizer::dequantize(std::span<const uint16_t> indices) const {
  std::vector<double> out(static_cast<size_t>(d));
  dequantize_into(indices, out);
  return out;
}

void MseQuantizer::dequantize_into(std::span<const uint16_t> indices,
                                   std::span<double> out) const {
  MIVO_CHECK(indices.size() == n, "MseQuantizer::dequantize: indices.len() must equal n");
  MIVO_CHECK(out.size() == d, "MseQuantizer::dequantize: out.len() must equal d");
  const size_t nn = static_cast<size_t>(n);
  const size_t dd = static_cast<size_t>(d);
  const size_t k = centroids.size();
  thread_local std::vector<float> y;
  thread_local std::vector<float> x;
  y.resize(nn);
  x.resize(dd);
  for (size_t i = 0; i < nn; ++i) {
    MIVO_CHECK(indices[i] < k, "MseQuantizer::dequantize: index out of range of the codebook");
    y[i] = centroids[indices[i]];
  }
  if (rotation_matrix) {
    matvec_transposed_in_order(rotation_matrix->data(), dd, dd, y.data(), x.data());
  } else {
    hadamard_rotate_inverse(y, rotation_signs, x);
  }
  for (size_t i = 0; i < dd; ++i) out[i] = static_cast<double>(x[i]);
}

}  // namespace mivo
