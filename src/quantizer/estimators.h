// Table-free estimators against codes given as unpacked indices, for comparing
// a node with its candidate neighbours while a graph is built: a query
// prepared without a lookup table (or a code turned into such a query), the
// inner-product estimate against a code, and the agreement of two sign
// sketches.
//
// The estimate is S + e * T with S = sum_j centroids[idx_j] * rotated[j],
// T = sum_i s_i * projected[i] over the sign bits (s_i = +1 set, -1 clear) and
// e = f32(gamma) * qjl_factor; with gamma exactly 0 it is S alone. The AVX2+FMA
// body accumulates full groups of eight by fused multiply-add in eight lanes;
// the portable body sums in index order, each product rounded, and returns the
// same bits as score_ip_encoded's portable body for the same code and query.
//
// All functions are pure; a PreparedQueryLite may be read by many threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "quantizer/aligned_buffer.h"

namespace mivo {

struct ProdQuantizer;

struct PreparedQueryLite {
  KernelVector<float> rotated;    // n values: the rotated query, or a code's levels
  KernelVector<float> projected;  // n values; zero in fast mode and for centroid_values
  float qjl_factor = 0.0f;        // sqrt(pi/2) / sqrt(m)
};

// The query must hold exactly d values (fatal otherwise).
PreparedQueryLite prepare_query_lite(const ProdQuantizer& quantizer, std::span<const double> query);

// rotated[j] = centroids[indices[j]]: the code's reconstruction in the rotated
// domain, so scoring another code against it estimates the inner product of
// two codes. Fewer than n indices, or an index at or above k, is fatal.
PreparedQueryLite centroid_values(const ProdQuantizer& quantizer,
                                  std::span<const uint16_t> indices);

// n indices, each below k; with gamma other than exactly 0 the signs must be
// ceil(n/8) bytes. Violations are fatal.
double score_ip_encoded_lite(const ProdQuantizer& quantizer, const PreparedQueryLite& prepared,
                             std::span<const uint16_t> indices, std::span<const uint8_t> signs,
                             double gamma);

// The fraction of equal bits among the first min(m, 8 * min(|a|, |b|)) bits
// (bit i is bit i % 8 of byte i / 8); 0.5 when that is no bit at all.
double qjl_sign_agreement(uint64_t m, std::span<const uint8_t> a, std::span<const uint8_t> b);

namespace detail {
// S + e * T in the orders described above; `signs` holds ceil(n/8) bytes when
// with_signs. Indices are already checked against k.
float score_lite_portable(const float* centroids, const PreparedQueryLite& prepared,
                          const uint16_t* indices, const uint8_t* signs, bool with_signs, float e);
// The sign term of the estimate against one code: sum over j < n of
// (bit j of signs ? 1 : -1) * projected[j], summed as score_lite_avx2 sums it:
// lane t of eight takes j = 8g + t by fused multiply-add in order of g,
// the tail j >= 8 * (n / 8) is summed in order, then added to the lanes
// summed left to right. Both bodies give the same bits; the AVX2 body may
// only be called when use_avx2() holds.
float sign_sum_portable(const float* projected, size_t n, const uint8_t* signs);
float sign_sum_avx2(const float* projected, size_t n, const uint8_t* signs);
// Only call when use_avx2() is true.
float score_lite_avx2(const float* centroids, size_t k, const PreparedQueryLite& prepared,
                      const uint16_t* indices, const uint8_t* signs, bool with_signs, float e);
}  // namespace detail

}  // namespace mivo
