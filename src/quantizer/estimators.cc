/*
 * Scores unpacked index codes without lookup tables. prepare_query_lite rotates a query and,
 * outside fast mode, also projects it. centroid_values turns a code into the same prepared form.
 * score_ip_encoded_lite checks the code's sizes and indices, then dispatches to the AVX2 or
 * portable body. qjl_sign_agreement compares two sign sketches by popcount. sign_sum_portable
 * reproduces the AVX2 lane order, so both bodies give the same bits.
 */
#include "quantizer/estimators.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/cpu_features.h"
#include "common/error.h"
#include "quantizer/prod.h"

namespace mivo {
namespace {

constexpr float kSqrtHalfPi = 1.2533141f;

float qjl_factor_of(const ProdQuantizer& q) {
  // m is the QJL quantizer's n; the factor later scales the sign sum T into the estimate.
  return kSqrtHalfPi / std::sqrt(static_cast<float>(q.qjl_quantizer.n));
}

}  // namespace

PreparedQueryLite prepare_query_lite(const ProdQuantizer& q, std::span<const double> query) {
  MIVO_CHECK(query.size() == q.d, "prepare_query_lite: query.len() must equal quantizer.d (" +
                                      std::to_string(q.d) + ")");
  const size_t n = static_cast<size_t>(q.n);
  const std::vector<float> x(query.begin(), query.end());
  PreparedQueryLite p;
  p.rotated.resize(n);
  q.mse_quantizer.rotate(x, p.rotated);
  p.projected.assign(n, 0.0f);
  // Fast mode leaves projected all zero, so any sign term T would be zero.
  if (!q.fast_mode) q.qjl_quantizer.project(x, p.projected);
  p.qjl_factor = qjl_factor_of(q);
  return p;
}

PreparedQueryLite centroid_values(const ProdQuantizer& q, std::span<const uint16_t> indices) {
  const size_t n = static_cast<size_t>(q.n);
  const std::vector<float>& centroids = q.mse_quantizer.centroids;
  // More than n indices is accepted; only the first n are read.
  if (indices.size() < n) {
    fatal("centroid_values: index out of range: " + std::to_string(indices.size()) +
          " indices for n = " + std::to_string(n));
  }
  PreparedQueryLite p;
  p.rotated.resize(n);
  for (size_t j = 0; j < n; ++j) {
    if (indices[j] >= centroids.size()) {
      fatal("centroid_values: index out of range: " + std::to_string(indices[j]) + " with " +
            std::to_string(centroids.size()) + " levels");
    }
    p.rotated[j] = centroids[indices[j]];
  }
  // Zero projections make T zero, so scoring another code against this yields only S, the estimate
  // between the two codes' reconstructions.
  p.projected.assign(n, 0.0f);
  p.qjl_factor = qjl_factor_of(q);
  return p;
}

double score_ip_encoded_lite(const ProdQuantizer& q, const PreparedQueryLite& p,
                             std::span<const uint16_t> indices, std::span<const uint8_t> signs,
                             double gamma) {
  if (indices.size() != q.n) {
    fatal("score_ip_encoded_lite: idx.len() must equal quantizer.n (" + std::to_string(q.n) +
          ")");
  }
  const bool with_signs = gamma != 0.0;  // NaN counts as non-zero
  if (with_signs && signs.size() != q.sign_bytes()) {
    fatal("score_ip_encoded_lite: qjl.len() must equal ceil(n/8) (" +
          std::to_string(q.sign_bytes()) + ") when gamma is non-zero");
  }
  const std::vector<float>& centroids = q.mse_quantizer.centroids;
  // One pass finds the largest index, so a single compare checks them all; the empty guard covers
  // n = 0.
  uint16_t largest = 0;
  for (uint16_t i : indices) largest = std::max(largest, i);
  if (!indices.empty() && largest >= centroids.size()) {
    fatal("score_ip_encoded_lite: index out of range: " + std::to_string(largest) + " with " +
          std::to_string(centroids.size()) + " levels");
  }
  // e is rounded to float here, so both bodies multiply by the same factor.
  const float e = static_cast<float>(gamma) * p.qjl_factor;
  if (use_avx2()) {
    return detail::score_lite_avx2(centroids.data(), centroids.size(), p, indices.data(),
                                   signs.data(), with_signs, e);
  }
  return detail::score_lite_portable(centroids.data(), p, indices.data(), signs.data(), with_signs,
                                     e);
}

double qjl_sign_agreement(uint64_t m, std::span<const uint8_t> a, std::span<const uint8_t> b) {
  const uint64_t bytes = std::min(a.size(), b.size());
  const uint64_t bits = std::min(m, 8 * bytes);
  if (bits == 0) return 0.5;
  uint64_t agree = 0;
  const size_t whole = static_cast<size_t>(bits / 8);
  size_t i = 0;
  // Eight bytes at a time through memcpy, which needs no alignment; ~(x ^ y) has a 1 wherever the
  // bits agree.
  for (; i + 8 <= whole; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    agree += std::popcount(~(x ^ y));
  }
  for (; i < whole; ++i) agree += std::popcount(static_cast<uint8_t>(~(a[i] ^ b[i])));
  // Example: with a = {0xFF, 0x01}, b = {0x0F, 0x03} and m = 10, byte 0 agrees in 4 bits and the
  // low two bits of byte 1 agree in 1, giving 5/10 = 0.5.
  if (const unsigned rest = bits % 8; rest != 0) {
    const unsigned mask = (1u << rest) - 1;
    agree += std::popcount(static_cast<unsigned>(~(a[whole] ^ b[whole])) & mask);
  }
  return static_cast<double>(agree) / static_cast<double>(bits);
}

namespace detail {

float score_lite_portable(const float* centroids, const PreparedQueryLite& p,
                          const uint16_t* idx, const uint8_t* signs, bool with_signs, float e) {
  const size_t n = p.rotated.size();
  float s = 0.0f;
  for (size_t j = 0; j < n; ++j) s = s + centroids[idx[j]] * p.rotated[j];
  if (!with_signs) return s;
  float t = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    // Bit i % 8 of byte i / 8 maps a set bit to +1 and a clear bit to -1.
    const float su = 2.0f * static_cast<float>((signs[i / 8] >> (i % 8)) & 1) - 1.0f;
    t = t + su * p.projected[i];
  }
  return s + e * t;
}


float sign_sum_portable(const float* projected, size_t n, const uint8_t* signs) {
  const size_t groups = n / 8;
  float lanes[8] = {};
  for (size_t g = 0; g < groups; ++g) {
    for (size_t t = 0; t < 8; ++t) {
      const float su = ((signs[g] >> t) & 1) ? 1.0f : -1.0f;
      // Lane t takes coordinate 8g + t by fused multiply-add, matching sign_sum_avx2 bit for bit.
      lanes[t] = std::fma(su, projected[8 * g + t], lanes[t]);
    }
  }
  float part = 0.0f;
  for (size_t j = groups * 8; j < n; ++j) {
    // Every tail coordinate lies in byte `groups`, at bit position j % 8.
    const float su = ((signs[groups] >> (j % 8)) & 1) ? 1.0f : -1.0f;
    part = part + su * projected[j];
  }
  float s = lanes[0];
  for (size_t t = 1; t < 8; ++t) s = s + lanes[t];
  return part + s;
}

}  // namespace detail
}  // namespace mivo
