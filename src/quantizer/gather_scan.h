// Scoring codes read from anywhere in the record file with the block kernels
// of the exhaustive scan: up to 32 records, given by pointer, are gathered
// into one block of the scan layout (scan_layout.h) and scored together.
// A graph walk scores each node's neighbours this way: a neighbour list is a
// handful of records scattered over the file, and one block kernel call
// costs far less than one one-code kernel call per record.
//
// The scores are bit for bit what score_ip_packed returns for the same
// records on the active kernel level, as the block kernels' are.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quantizer/aligned_buffer.h"
#include "quantizer/code_record.h"
#include "quantizer/scan_kernels.h"
#include "quantizer/scan_layout.h"

namespace mivo {

struct ProdQuantizer;
struct PreparedQuery;

class GatherScorer {
 public:
  // At most this many records per call.
  static constexpr size_t kMaxRecords = ScanShape::kBlockCodes;

  // Whether the quantizer's codes can be scored so, and `prepared` holds
  // the scan tables of its mode (prepare_query with QueryTables::scan_layout).
  static bool supports(const ProdQuantizer& quantizer, const PreparedQuery& prepared);
  // REQUIRES: supports(quantizer, prepared). Both must outlive the scorer.
  GatherScorer(const ProdQuantizer& quantizer, const PreparedQuery& prepared);

  // out[i] := the estimate of records[i] (a whole code record of the
  // quantizer's layout), for i < count <= kMaxRecords; the estimate in f32,
  // as the kernels return it (score_ip_packed widens it).
  void score(const uint8_t* const* records, size_t count, float* out);

  // Whether the records are gathered by the AVX2 transpose (4- or 8-bit
  // indices on an AVX2 level). Else by the portable gather, a loop over every index
  // of every record, which costs more than the one-code kernels save:
  // callers score code by code then, and need not prepare the scan tables.
  static bool wide_for(const ProdQuantizer& quantizer);
  bool wide() const { return wide_gather_; }

 private:
  const PreparedQuery& prepared_;
  ScanShape shape_;
  CodeRecordLayout records_;
  detail::ScanBlockKernel kernel_ = nullptr;
  bool wide_gather_ = false;  // the AVX2 gather applies
  KernelVector<uint8_t> block_;
};

namespace detail {

// Code i (0..31) of a block: record `rec` into its places (its unit values,
// and in normal mode its sign bytes and gamma). The other codes' bytes stay.
void store_block_code(const ScanShape& shape, const CodeRecordLayout& records, uint8_t* block,
                      size_t i, const uint8_t* rec);

// block (shape.block_bytes) := the codes of recs[0..count), codes count..31
// zero, padding zero. The portable twin and the AVX2 one (4- or 8-bit
// indices, one coordinate per unit; only call when use_avx2() holds).
void gather_block_portable(const ScanShape& shape, const CodeRecordLayout& records,
                           const uint8_t* const* recs, size_t count, uint8_t* block);
void gather_block_avx2(const ScanShape& shape, const CodeRecordLayout& records,
                       const uint8_t* const* recs, size_t count, uint8_t* block);
// Whether gather_block_avx2 takes the shape.
inline bool gather_block_avx2_applies(const ScanShape& s) {
  return (s.bits == 4 || s.bits == 8) && s.unit_coords == 1;
}

}  // namespace detail
}  // namespace mivo
