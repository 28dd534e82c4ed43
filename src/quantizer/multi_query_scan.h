// Scoring a block of code records against several prepared queries at once,
// for scans that answer many queries over the same records (the engine's
// batched query scan). Each record is loaded, and its indices extracted,
// once for all queries of the block; each query then costs only its own
// table lookups. Every score is exactly what score_ip_packed returns for
// that query and record, bit for bit, on every processor.
//
// On AVX2 with fast-mode records of index width 1, 2 or 4 (a coded dimension
// that is a multiple of 8), blocks of 32 records are transposed into index
// planes and every query adds its 16-bit table entries by byte shuffles,
// exactly (an integer sum, times the table's scale, as the one-query integer
// kernels compute it). Other shapes run the one-query batch kernel per query
// over the block while it is in cache. Without AVX2 the portable twin unpacks
// each record once and runs the portable sum per query.
//
// Callers keep the tables of all queries of one call in the first-level
// cache: about n * 32 bytes per query (8 queries at n = 128 take 32 KiB).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "quantizer/code_record.h"

namespace mivo {

struct ProdQuantizer;
struct PreparedQuery;

// out[q * out_stride + c] = score_ip_packed(quantizer, *queries[q], record c)
// for the `count` records from `records` (record c at records + c * stride).
// out_stride >= count.
void score_ip_packed_multi(const ProdQuantizer& quantizer, std::span<const PreparedQuery* const> queries,
                           const uint8_t* records, size_t stride, const CodeRecordLayout& layout,
                           size_t count, double* out, size_t out_stride);

// Scores with their factors, skipping work that cannot matter to a caller
// that keeps only scores at or above a floor per query: out[q * out_stride + c]
// = score_ip_packed(...) * query_factors[q] * record_factors[c] (multiplied in
// that order), or -inf for a record whose score is certainly below floors[q].
// A record is skipped only when an upper bound of its exact score lies below
// the floor, so every score that could reach it is exact. Factors must be
// non-negative for the bound to hold; a block with any other factor is
// scored exactly.
void score_ip_packed_multi_floor(const ProdQuantizer& quantizer, std::span<const PreparedQuery* const> queries,
                                 const uint8_t* records, size_t stride, const CodeRecordLayout& layout,
                                 size_t count, const double* floors, const double* query_factors,
                                 const double* record_factors, double* out, size_t out_stride);

namespace detail {
// The AVX2 form of score_ip_packed_multi_floor, on whole blocks of 32 (see
// score_multi_i16_avx2): the high bytes of the 16-bit entries are summed
// first, which bounds the exact sum within 255 per coordinate; the low
// bytes are added only for blocks where some record's bound reaches the floor.
size_t score_multi_i16_floor_avx2(uint64_t bits, std::span<const PreparedQuery* const> queries,
                                  const uint8_t* records, size_t stride, size_t count, const double* floors,
                                  const double* query_factors, const double* record_factors, double* out,
                                  size_t out_stride);
// The portable twin: unpack each record once, then the portable sum of
// every query (what score_ip_packed computes without AVX2).
void score_multi_portable(const ProdQuantizer& quantizer, std::span<const PreparedQuery* const> queries,
                          const uint8_t* records, size_t stride, const CodeRecordLayout& layout,
                          size_t count, double* out, size_t out_stride);
// Whether the AVX2 multi-query kernel serves records of this quantizer.
bool multi_avx2_supports(const ProdQuantizer& quantizer, const CodeRecordLayout& layout);
// The AVX2 kernel for index width `bits` (1, 2 or 4). Scores the records in
// whole blocks of 32 and returns how many it scored (count rounded down to
// 32); the caller scores the rest. Only call when use_avx2() is true and
// multi_avx2_supports holds.
size_t score_multi_i16_avx2(uint64_t bits, std::span<const PreparedQuery* const> queries,
                            const uint8_t* records, size_t stride, size_t count, double* out,
                            size_t out_stride);
}  // namespace detail

}  // namespace mivo
