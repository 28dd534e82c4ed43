// Codes gathered by pointer into a scan block. Faults caught: a gathered
// block that loses, misplaces or leaves stale an index, sign byte or gamma
// (the AVX2 transpose against the portable gather, byte for byte, at every
// count of records and around the 32-byte chunk bounds of the packed codes
// and of the sign bytes); scores that differ in any bit from
// score_ip_packed of the same records, on any kernel level, width or mode.
#include "quantizer/gather_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/cpu_features.h"
#include "quantizer/query.h"
#include "scoring_test_util.h"

namespace mivo {
namespace {

using scoring_test::Code;
using scoring_test::levels_here;
using scoring_test::make_records;
using scoring_test::Records;
using scoring_test::random_unit;
using scoring_test::same_bits;
using scoring_test::test_quantizer;

// Records picked out of order, some twice, as a neighbour list picks them.
std::vector<const uint8_t*> scattered(const Records& r, size_t count, ChaChaRng& rng) {
  std::vector<const uint8_t*> out;
  for (size_t i = 0; i < count; ++i) out.push_back(r.at(rng.next_u32() % r.codes.size()));
  return out;
}

TEST(GatherScan, ScoresEqualScoreIpPackedBitForBit) {
  ChaChaRng rng(3);
  // Coded dimensions around the unit, group and 64-coordinate chunk bounds.
  const size_t dims[] = {1, 7, 9, 63, 64, 65, 130};
  for (bool fast : {true, false}) {
    for (uint64_t b = 1; b <= 8; ++b) {
      for (size_t d : dims) {
        const ProdQuantizer& q = test_quantizer(d, b, fast, true);
        const Records recs = make_records(q, rng, 40, 0.5f);
        const PreparedQuery p = prepare_query(q, random_unit(rng, d), QueryTables::scan_layout);
        ASSERT_TRUE(GatherScorer::supports(q, p));
        for (KernelLevel level : levels_here()) {
          ScopedKernelLevel cap(level);
          GatherScorer scorer(q, p);
          for (size_t count : {size_t{1}, size_t{5}, size_t{16}, size_t{17}, size_t{32}}) {
            SCOPED_TRACE("d=" + std::to_string(d) + " b=" + std::to_string(b) + (fast ? " fast " : " normal ") +
                         kernel_level_name(level) + " count=" + std::to_string(count));
            const std::vector<const uint8_t*> picked = scattered(recs, count, rng);
            float got[GatherScorer::kMaxRecords];
            scorer.score(picked.data(), count, got);
            for (size_t i = 0; i < count; ++i) {
              const Code& c = recs.codes[static_cast<size_t>(picked[i] - recs.bytes.data()) / recs.stride];
              const double want = score_ip_packed(q, p, c.packed, c.signs, c.gamma);
              ASSERT_TRUE(same_bits(double(got[i]), want)) << "record " << i << ": " << got[i] << " vs " << want;
            }
          }
        }
      }
    }
  }
}

TEST(GatherScan, WideGatherEqualsPortableTwin) {
  if (detected_kernel_level() < KernelLevel::avx2) GTEST_SKIP() << "no AVX2";
  ChaChaRng rng(4);
  // Packed bytes and sign bytes below, at and past 32-byte chunks; an odd n
  // leaves a high nibble of the last 4-bit byte unused.
  const size_t dims[] = {3, 63, 64, 65, 255, 257, 300};
  for (bool fast : {true, false}) {
    for (size_t d : dims) {
      for (uint64_t bits : {4, 8}) {
        const ProdQuantizer& q = test_quantizer(d, bits, fast, true);
        const ScanShape shape = ScanShape::of(q);
        ASSERT_TRUE(detail::gather_block_avx2_applies(shape));
        const CodeRecordLayout layout = CodeRecordLayout::of(q);
        const Records recs = make_records(q, rng, 40);
        for (size_t count = 0; count <= GatherScorer::kMaxRecords; ++count) {
          SCOPED_TRACE("d=" + std::to_string(d) + " b=" + std::to_string(bits) + (fast ? " fast" : " normal") +
                       " count=" + std::to_string(count));
          const std::vector<const uint8_t*> picked = scattered(recs, count, rng);
          // Both start from a block full of stale bytes.
          std::vector<uint8_t> want(shape.block_bytes, 0xa5), got(shape.block_bytes, 0xa5);
          detail::gather_block_portable(shape, layout, picked.data(), count, want.data());
          detail::gather_block_avx2(shape, layout, picked.data(), count, got.data());
          // Bytes between the sections and after the last are padding no kernel reads.
          ASSERT_EQ(0, std::memcmp(want.data(), got.data(), shape.index_bytes));
          if (!fast) {
            const size_t end = shape.gamma_offset + 4 * ScanShape::kBlockCodes;
            ASSERT_EQ(0, std::memcmp(want.data() + shape.signs_offset, got.data() + shape.signs_offset,
                                     end - shape.signs_offset));
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace mivo
