// The multi-query kernel must return, for every query and record, exactly
// the bits score_ip_packed returns for them: on the AVX2 kernel (widths 1, 2
// and 4 of fast-mode codes), on its per-query fallback (every other shape),
// and on the portable twin, across block tails (counts around 32), coded
// dimensions around the 256-coordinate flush and not a multiple of 8, and
// tables of several queries.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "common/cpu_features.h"
#include "quantizer/multi_query_scan.h"
#include "quantizer/query.h"
#include "scoring_test_util.h"

namespace mivo {
namespace {

using scoring_test::append_record;
using scoring_test::make_code;
using scoring_test::random_unit;
using scoring_test::same_bits;
using scoring_test::test_quantizer;

// With `entry`, the public entry point; otherwise the AVX2 kernel alone where
// it serves the shape.
void check_shape(const ProdQuantizer& q, size_t count, size_t queries, uint64_t seed, bool entry) {
  ChaChaRng rng(seed);
  std::vector<uint8_t> records;
  for (size_t c = 0; c < count; ++c) {
    append_record(records, make_code(q, random_unit(rng, static_cast<size_t>(q.d))), 1.5f);
  }
  const CodeRecordLayout layout = CodeRecordLayout::of(q);
  const size_t stride = static_cast<size_t>(layout.stride());
  std::vector<PreparedQuery> prepared;
  for (size_t i = 0; i < queries; ++i) prepared.push_back(prepare_query(q, random_unit(rng, static_cast<size_t>(q.d))));
  std::vector<const PreparedQuery*> ptrs;
  for (const auto& p : prepared) ptrs.push_back(&p);
  const size_t out_stride = count + 3;
  std::vector<double> out(queries * out_stride, -1.0);
  size_t checked = count;
  if (!entry && use_avx2() && detail::multi_avx2_supports(q, layout)) {
    // The kernel itself, on the whole blocks it takes.
    checked = detail::score_multi_i16_avx2(q.index_bits(), ptrs, records.data(), stride, count, out.data(),
                                           out_stride);
    EXPECT_EQ(checked, count / 32 * 32);
  } else {
    score_ip_packed_multi(q, ptrs, records.data(), stride, layout, count, out.data(), out_stride);
  }
  for (size_t i = 0; i < queries; ++i) {
    for (size_t c = 0; c < checked; ++c) {
      const uint8_t* rec = records.data() + c * stride;
      float gamma;
      std::memcpy(&gamma, rec + layout.gamma_offset(), 4);
      const double want = score_ip_packed(q, prepared[i], {rec, layout.packed_len},
                                          {rec + layout.packed_len, layout.signs_len}, gamma);
      ASSERT_TRUE(same_bits(out[i * out_stride + c], want))
          << "query " << i << " record " << c << ": " << out[i * out_stride + c] << " vs " << want;
    }
  }
}

TEST(MultiQueryScan, EqualsOneQueryScoringBitForBit) {
  struct Shape {
    size_t d;
    bool dense;
  } shapes[] = {{8, true}, {12, true}, {120, true}, {128, false}, {136, true}, {264, true}, {520, true}};
  for (const bool portable : {false, true}) {
    ScopedPortableKernels force(portable);
    for (uint64_t bits = 1; bits <= 8; ++bits) {
      for (const bool fast : {true, false}) {
        for (const Shape& s : shapes) {
          if (s.d > 200 && bits != 4 && bits != 1) continue;  // keep the table small
          const ProdQuantizer& q = test_quantizer(s.d, bits, fast, s.dense);
          for (const size_t count : {size_t{1}, size_t{31}, size_t{32}, size_t{33}, size_t{65}}) {
            SCOPED_TRACE(testing::Message() << (portable ? "portable" : "dispatched") << " bits " << bits
                                            << (fast ? " fast" : " normal") << " d " << s.d << " count " << count);
            check_shape(q, count, count == 33 ? 8 : 3, bits * 1000 + s.d + count, false);
            check_shape(q, count, 3, bits * 1000 + s.d + count, true);
          }
        }
      }
    }
  }
}

// The floor variant: every score that comes back is the exact product; a
// record comes back as -inf only when its exact score is below the floor.
TEST(MultiQueryScan, FloorSkipsOnlyRecordsBelowIt) {
  for (const bool portable : {false, true}) {
    ScopedPortableKernels force(portable);
    for (const uint64_t bits : {uint64_t{1}, uint64_t{2}, uint64_t{3}, uint64_t{4}}) {
      for (const size_t d : {size_t{64}, size_t{264}}) {
        SCOPED_TRACE(testing::Message() << (portable ? "portable" : "dispatched") << " bits " << bits << " d " << d);
        const ProdQuantizer& q = test_quantizer(d, bits, true, true);
        ChaChaRng rng(bits * 31 + d);
        const size_t count = 70;
        std::vector<uint8_t> records;
        std::vector<double> record_factors(count);
        for (size_t c = 0; c < count; ++c) {
          record_factors[c] = c == 5 ? -1.0 : 0.5 + rng.next_f64();  // one negative factor: scored exactly
          append_record(records, make_code(q, random_unit(rng, d)), 1.0f);
        }
        const CodeRecordLayout layout = CodeRecordLayout::of(q);
        const size_t stride = static_cast<size_t>(layout.stride());
        std::vector<PreparedQuery> prepared;
        for (int i = 0; i < 4; ++i) prepared.push_back(prepare_query(q, random_unit(rng, d)));
        std::vector<const PreparedQuery*> ptrs;
        for (const auto& p : prepared) ptrs.push_back(&p);
        const double floors[4] = {-INFINITY, 0.0, 0.15, INFINITY};
        const double query_factors[4] = {1.0, 2.0, 1.0, 0.5};
        std::vector<double> out(4 * count);
        score_ip_packed_multi_floor(q, ptrs, records.data(), stride, layout, count, floors, query_factors,
                                    record_factors.data(), out.data(), count);
        size_t skipped = 0;
        for (size_t i = 0; i < 4; ++i) {
          for (size_t c = 0; c < count; ++c) {
            const uint8_t* rec = records.data() + c * stride;
            const double want = score_ip_packed(q, prepared[i], {rec, layout.packed_len}, {}, 0.0) *
                                query_factors[i] * record_factors[c];
            const double got = out[i * count + c];
            if (got == -INFINITY && want != -INFINITY) {
              EXPECT_LT(want, floors[i]) << "query " << i << " record " << c;
              ++skipped;
            } else {
              EXPECT_TRUE(same_bits(got, want)) << "query " << i << " record " << c << ": " << got << " vs " << want;
            }
          }
        }
        if (!portable && use_avx2() && bits != 3) {
          EXPECT_GT(skipped, 0u) << "the infinite floor skips whole blocks";
        }
      }
    }
  }
}

TEST(MultiQueryScan, NothingToScore) {
  const ProdQuantizer& q = test_quantizer(16, 4, true, true);
  std::vector<const PreparedQuery*> none;
  double out = 7.0;
  score_ip_packed_multi(q, none, nullptr, 0, CodeRecordLayout::of(q), 5, &out, 5);
  EXPECT_EQ(out, 7.0);
}

}  // namespace
}  // namespace mivo
