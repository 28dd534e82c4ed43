/*
 * Gathers up to kMaxRecords scattered code records into one scan block and scores them with a
 * block kernel chosen once at construction. The block buffer belongs to the scorer and is
 * rewritten on every score call, so concurrent calls on one scorer would share it. The portable
 * gather places each code's indices, sign bytes and gamma through store_block_code.
 */
#include "quantizer/gather_scan.h"

#include <cstring>

#include "common/cpu_features.h"
#include "common/error.h"
#include "quantizer/prod.h"
#include "quantizer/query.h"

namespace mivo {

bool GatherScorer::supports(const ProdQuantizer& q, const PreparedQuery& p) {
  if (!ScanLayout::supports(q)) return false;
  return detail::has_scan_tables(ScanShape::of(q), p);
}

bool GatherScorer::wide_for(const ProdQuantizer& q) {
  // The AVX2 gather is used on any non-portable kernel level whose shape it also takes.
  return ScanLayout::supports(q) && active_kernel_level() != KernelLevel::portable &&
         detail::gather_block_avx2_applies(ScanShape::of(q));
}

GatherScorer::GatherScorer(const ProdQuantizer& q, const PreparedQuery& p)
    : prepared_(p), shape_(ScanShape::of(q)), records_(CodeRecordLayout::of(q)) {
  MIVO_CHECK(supports(q, p), "GatherScorer: codes or query without the scan layout's tables");
  kernel_ = detail::scan_kernel_for(active_kernel_level(), shape_, p);
  wide_gather_ = wide_for(q);
  block_.assign(shape_.block_bytes, 0);
}

void GatherScorer::score(const uint8_t* const* records, size_t count, float* out) {
  MIVO_CHECK(count <= kMaxRecords, "GatherScorer::score: more records than a block holds");
  // An empty call skips both the gather and the kernel.
  if (count == 0) return;
  if (wide_gather_) {
    detail::gather_block_avx2(shape_, records_, records, count, block_.data());
  } else {
    detail::gather_block_portable(shape_, records_, records, count, block_.data());
  }
  // The kernel always writes a full block of scores. Codes past count are zeros, and only the
  // first count scores reach out.
  alignas(64) float all[kMaxRecords];
  kernel_(prepared_, shape_, block_.data(), all);
  std::memcpy(out, all, count * sizeof(float));
}

namespace detail {

void store_block_code(const ScanShape& s, const CodeRecordLayout& records, uint8_t* blk, size_t i,
                      const uint8_t* rec) {
  const uint64_t b = s.bits;
  const size_t n = static_cast<size_t>(s.n);
  for (size_t u = 0; u < s.units; ++u) {
    unsigned v = 0;
    for (size_t c = 0; c < s.unit_coords; ++c) {
      const size_t j = u * s.unit_coords + c;
      if (j >= n) break;
      // Index j of the packed stream: bits b j .. b j + b - 1.
      const size_t bit = j * b;
      unsigned x = rec[bit / 8];
      if (bit % 8 + b > 8) x |= unsigned{rec[bit / 8 + 1]} << 8;
      v |= ((x >> (bit % 8)) & ((1u << b) - 1)) << (b * c);
    }
    if (s.nibbles()) {
      // In nibble mode, codes 0..15 fill the low nibbles and codes 16..31 the high nibbles of the
      // same 16 bytes per unit; the masks keep the other code's half.
      uint8_t& byte = blk[u * 16 + i % 16];
      byte = i < 16 ? static_cast<uint8_t>((byte & 0xf0) | v) : static_cast<uint8_t>((byte & 0x0f) | v << 4);
    } else {
      blk[u * 32 + i] = static_cast<uint8_t>(v);
    }
  }
  if (!s.fast_mode) {
    for (size_t t = 0; t < s.sign_len; ++t) {
      // Sign byte t of all codes forms one row of kBlockCodes bytes.
      blk[s.signs_offset + ScanShape::kBlockCodes * t + i] = rec[records.packed_len + t];
    }
    std::memcpy(blk + s.gamma_offset + 4 * i, rec + records.gamma_offset(), 4);
  }
}

void gather_block_portable(const ScanShape& s, const CodeRecordLayout& records,
                           const uint8_t* const* recs, size_t count, uint8_t* block) {
  std::memset(block, 0, s.block_bytes);
  for (size_t i = 0; i < count; ++i) store_block_code(s, records, block, i, recs[i]);
}

}  // namespace detail
}  // namespace mivo
