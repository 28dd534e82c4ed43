// The product quantizer: constructor refusals and the rotation rule, code
// shapes in both modes, determinism (a pinned fingerprint guards against any
// change in how the random structures are drawn), the batch paths against
// one-by-one quantization, and reconstruction.
#include "quantizer/prod.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/rng.h"
#include "quantizer/codes_test_util.h"

namespace mivo {
namespace {

using testing_util::fatal_text;
using testing_util::random_unit;

// FNV-1a over every field in stored order.
class Fingerprint {
 public:
  void u64(uint64_t v) { bytes(&v, 8); }
  void floats(const std::vector<float>& v) {
    u64(v.size());
    bytes(v.data(), v.size() * 4);
  }
  void bytes(const void* p, size_t len) {
    const auto* c = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < len; ++i) h_ = (h_ ^ c[i]) * 0x100000001b3ULL;
  }
  uint64_t value() const { return h_; }

 private:
  uint64_t h_ = 0xcbf29ce484222325ULL;
};

uint64_t fingerprint(const ProdQuantizer& q) {
  Fingerprint f;
  f.u64(q.d);
  f.u64(q.n);
  f.u64(q.b);
  const MseQuantizer& m = q.mse_quantizer;
  f.u64(m.d);
  f.u64(m.n);
  f.u64(m.b);
  f.floats(m.rotation_signs);
  f.floats(m.centroids);
  f.u64(m.rotation_matrix.has_value());
  if (m.rotation_matrix) f.floats(*m.rotation_matrix);
  const QjlQuantizer& j = q.qjl_quantizer;
  f.u64(j.d);
  f.u64(j.n);
  f.floats(j.projection_signs);
  f.u64(j.projection_matrix.has_value());
  if (j.projection_matrix) f.floats(*j.projection_matrix);
  f.u64(q.fast_mode);
  return f.value();
}

std::vector<std::vector<float>> random_rows(size_t count, size_t d, uint64_t seed) {
  ChaChaRng rng(seed);
  std::vector<std::vector<float>> rows;
  for (size_t i = 0; i < count; ++i) rows.push_back(random_unit(rng, d));
  return rows;
}

TEST(ProdQuantizer, WidthRefusals) {
  struct Case {
    const char* name;
    ProdQuantizer (*make)(uint64_t, uint64_t, uint64_t);
    uint64_t bits;
    const char* text;
  } cases[] = {
      {"dense b=1", &ProdQuantizer::new_dense, 1, "ProdQuantizer requires at least b=2"},
      {"dense b=0", &ProdQuantizer::new_dense, 0, "ProdQuantizer requires at least b=2"},
      {"srht b=1", &ProdQuantizer::new_srht, 1, "ProdQuantizer requires at least b=2"},
      {"dense fast b=0", &ProdQuantizer::new_dense_fast, 0,
       "ProdQuantizer requires at least b=1 in fast mode"},
      {"srht b=18", &ProdQuantizer::new_srht, 18, "codebook too large for u16 indices; reduce bits"},
      {"srht fast b=17", &ProdQuantizer::new_srht_fast, 17,
       "codebook too large for u16 indices; reduce bits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fatal_text([&] { (void)c.make(8, c.bits, 1); }), c.text);
  }
}

TEST(ProdQuantizer, RotationRule) {
  struct Case {
    uint64_t d;
    std::optional<std::string_view> type;
    bool dense;
  } cases[] = {
      {1000, std::nullopt, true}, {1023, std::nullopt, true},  {1024, std::nullopt, false},
      {1025, std::nullopt, false}, {4096, "dense", true},      {4096, "exact", true},
      {10, "srht", false},         {10, "something", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "d=" << c.d << " type=" << c.type.value_or("<none>"));
    EXPECT_EQ(ProdQuantizer::uses_dense_rotation(c.d, c.type), c.dense);
  }
  // The rule reaches the built quantizer, including the mode.
  const ProdQuantizer exact = ProdQuantizer::for_collection(10, 4, 1, "exact", false);
  EXPECT_TRUE(exact.mse_quantizer.is_dense());
  EXPECT_FALSE(exact.fast_mode);
  const ProdQuantizer other = ProdQuantizer::for_collection(10, 4, 1, "other", true);
  EXPECT_FALSE(other.mse_quantizer.is_dense());
  EXPECT_EQ(other.n, 16u);
  EXPECT_TRUE(other.fast_mode);
}

TEST(ProdQuantizer, ShapesPerConstructor) {
  struct Case {
    const char* name;
    ProdQuantizer q;
    uint64_t n, mse_bits;
    bool fast, dense_rotation, dense_sketch, sketch_signs;
  } cases[] = {
      {"dense", ProdQuantizer::new_dense(100, 4, 1), 100, 3, false, true, true, false},
      {"dense fast", ProdQuantizer::new_dense_fast(100, 4, 1), 100, 4, true, true, false, false},
      {"srht", ProdQuantizer::new_srht(100, 4, 1), 128, 3, false, false, false, true},
      {"srht fast", ProdQuantizer::new_srht_fast(100, 4, 1), 128, 4, true, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.q.d, 100u);
    EXPECT_EQ(c.q.b, 4u);
    EXPECT_EQ(c.q.n, c.n);
    EXPECT_EQ(c.q.mse_quantizer.b, c.mse_bits);
    EXPECT_EQ(c.q.mse_quantizer.centroids.size(), size_t{1} << c.mse_bits);
    EXPECT_EQ(c.q.fast_mode, c.fast);
    EXPECT_EQ(c.q.mse_quantizer.is_dense(), c.dense_rotation);
    EXPECT_EQ(c.q.qjl_quantizer.is_dense(), c.dense_sketch);
    EXPECT_EQ(c.q.qjl_quantizer.projection_signs.size(), c.sketch_signs ? c.n : 0);
    EXPECT_EQ(c.q.qjl_quantizer.n, c.n);

    ChaChaRng rng(2);
    const std::vector<float> x = random_unit(rng, 100);
    const EncodedVector code = c.q.quantize(x);
    EXPECT_EQ(code.indices.size(), c.n);
    EXPECT_EQ(code.qjl_signs.size(), (c.n + 7) / 8);
    for (const uint16_t i : code.indices) EXPECT_LT(i, c.q.mse_quantizer.centroids.size());
    if (c.fast) {
      EXPECT_EQ(code.gamma, 0.0);
      EXPECT_EQ(code.qjl_signs, std::vector<uint8_t>(code.qjl_signs.size(), 0));
      EXPECT_EQ(c.q.dequantize(code.indices, {}, 123.0), c.q.mse_quantizer.dequantize(code.indices));
    } else {
      EXPECT_GT(code.gamma, 0.0);
      const std::vector<double> rec = c.q.mse_quantizer.dequantize(code.indices);
      double r2 = 0.0;
      for (size_t i = 0; i < 100; ++i) r2 += (x[i] - rec[i]) * (x[i] - rec[i]);
      EXPECT_DOUBLE_EQ(code.gamma, std::sqrt(r2));
    }
  }
}

// The same (d, b, seed) must give the same quantizer in every process: codes
// written by one run are scored by the next, which rebuilds nothing but reads
// the stored form; a collection created twice from the same settings must
// agree too. The fingerprints pin the exact draws.
TEST(ProdQuantizer, DeterministicAndPinned) {
  struct Case {
    const char* name;
    ProdQuantizer (*make)(uint64_t, uint64_t, uint64_t);
    uint64_t pinned;
  } cases[] = {
      {"dense", &ProdQuantizer::new_dense, 0x5c43917b462d5c6aULL},
      {"dense fast", &ProdQuantizer::new_dense_fast, 0x020c3e140e64e111ULL},
      {"srht", &ProdQuantizer::new_srht, 0xd9890ecfed8c2130ULL},
      {"srht fast", &ProdQuantizer::new_srht_fast, 0xea791e30bd7a17f0ULL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProdQuantizer a = c.make(24, 3, 7);
    const ProdQuantizer b = c.make(24, 3, 7);
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a == c.make(24, 3, 8));
    EXPECT_EQ(fingerprint(a), c.pinned) << std::hex << fingerprint(a);
  }
}

TEST(ProdQuantizer, ZeroResidualSetsEverySign) {
  // d = 1: the rotation is +-1, so a vector equal to a level is coded exactly.
  const ProdQuantizer q = ProdQuantizer::new_dense(1, 3, 5);
  const float m = (*q.mse_quantizer.rotation_matrix)[0];
  const std::vector<float> x = {q.mse_quantizer.centroids[2] * m};
  const EncodedVector code = q.quantize(x);
  EXPECT_EQ(code.indices, std::vector<uint16_t>{2});
  EXPECT_EQ(code.gamma, 0.0);
  EXPECT_EQ(code.qjl_signs, std::vector<uint8_t>{0x01});
}

TEST(ProdQuantizer, LengthChecksAreFatal) {
  const ProdQuantizer q = ProdQuantizer::new_srht(16, 3, 1);
  const std::vector<float> short_x(15, 0.1f);
  EXPECT_NE(fatal_text([&] { (void)q.quantize(short_x); }), "<returned normally>");
  const std::vector<uint16_t> idx(16, 0);
  const std::vector<uint8_t> one_byte(1, 0);
  EXPECT_NE(fatal_text([&] { (void)q.dequantize(idx, one_byte, 0.5); }), "<returned normally>");
}

TEST(ProdQuantizer, BatchWithAShortRowStopsBeforeAnyWork) {
  std::vector<std::vector<float>> rows = random_rows(100, 32, 4);
  rows[99].pop_back();
  for (const bool dense : {true, false}) {
    const ProdQuantizer q = dense ? ProdQuantizer::new_dense(32, 3, 1) : ProdQuantizer::new_srht(32, 3, 1);
    EXPECT_EQ(fatal_text([&] { (void)q.quantize_batch(rows); }),
              "quantize_batch: vector length must equal d");
  }
}

// Compares a batch with one-by-one quantization. The matrix path may round a
// rotated value differently, which can move an index only where the value
// sits on a decision boundary, so a tiny share of index differences is
// allowed.
void expect_batch_matches_single(const ProdQuantizer& q, size_t count, bool exact) {
  const auto rows = random_rows(count, q.d, count);
  const std::vector<EncodedVector> batch = q.quantize_batch(rows);
  ASSERT_EQ(batch.size(), count);
  size_t differing = 0, total = 0;
  for (size_t r = 0; r < count; ++r) {
    const EncodedVector one = q.quantize(rows[r]);
    if (exact) {
      ASSERT_EQ(batch[r], one) << "row " << r;
      continue;
    }
    for (size_t i = 0; i < q.n; ++i) differing += batch[r].indices[i] != one.indices[i];
    total += q.n;
    // The residual depends on the indices alone, so equal indices must give
    // the very same gamma and signs.
    if (batch[r].indices == one.indices) {
      ASSERT_EQ(batch[r], one) << "row " << r;
    }
  }
  EXPECT_LE(differing, total / 1000) << differing << " of " << total;
}

TEST(ProdQuantizer, BatchPathsMatchOneByOne) {
  struct Case {
    const char* name;
    ProdQuantizer q;
    size_t rows;
    bool exact;
  } cases[] = {
      {"dense 63 rows, one-row path", ProdQuantizer::new_dense(48, 4, 3), 63, true},
      {"dense 64 rows, matrix path", ProdQuantizer::new_dense(48, 4, 3), 64, false},
      {"dense fast 64 rows", ProdQuantizer::new_dense_fast(48, 4, 3), 64, false},
      {"dense 600 rows", ProdQuantizer::new_dense(48, 4, 3), 600, false},
      {"srht 63 rows", ProdQuantizer::new_srht(48, 4, 3), 63, true},
      {"srht 64 rows", ProdQuantizer::new_srht(48, 4, 3), 64, true},
      {"srht 600 rows, on the pool", ProdQuantizer::new_srht(48, 4, 3), 600, true},
      {"srht fast 600 rows", ProdQuantizer::new_srht_fast(48, 4, 3), 600, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_batch_matches_single(c.q, c.rows, c.exact);
  }
}

// From 256 rows on, the matrix path runs on the worker pool in blocks of 128
// rows; chunks of 64 to 255 rows take the serial matrix path. The product of
// a row must not depend on which thread or block computed it, nor on whether
// the rows lie one after another in memory.
TEST(ProdQuantizer, DenseBatchOnThePoolMatchesTheSerialMatrixPath) {
  struct Case {
    const char* name;
    ProdQuantizer q;
    size_t rows;
    size_t chunk_rows;
    size_t chunk_step;
  } cases[] = {
      {"more than 4,999,999 coefficients", ProdQuantizer::new_dense(64, 3, 9), 5'000'000 / 64 + 1, 64,
       64 * 97},
      {"256 rows, the first pooled batch", ProdQuantizer::new_dense(48, 4, 3), 256, 255, 1},
      {"d 768 fast, blocks and a short tail", ProdQuantizer::new_dense_fast(768, 4, 42), 1000, 200, 200},
      {"d 768, blocks and a short tail", ProdQuantizer::new_dense(768, 4, 42), 700, 255, 222},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto rows = random_rows(c.rows, c.q.d, 12);
    const std::vector<EncodedVector> all = c.q.quantize_batch(rows);
    ASSERT_EQ(all.size(), rows.size());
    for (size_t first = 0; first + c.chunk_rows <= rows.size(); first += c.chunk_step) {
      const std::vector<std::vector<float>> chunk(rows.begin() + first, rows.begin() + first + c.chunk_rows);
      const std::vector<EncodedVector> part = c.q.quantize_batch(chunk);
      for (size_t r = 0; r < c.chunk_rows; ++r) ASSERT_EQ(part[r], all[first + r]) << "row " << first + r;
    }
    // The same rows in one contiguous array, read in place.
    std::vector<float> flat;
    for (const auto& row : rows) flat.insert(flat.end(), row.begin(), row.end());
    std::vector<std::span<const float>> views;
    for (size_t r = 0; r < rows.size(); ++r) views.emplace_back(flat.data() + r * c.q.d, c.q.d);
    const std::vector<EncodedVector> in_place = c.q.quantize_batch(std::span<const std::span<const float>>(views));
    for (size_t r = 0; r < rows.size(); ++r) ASSERT_EQ(in_place[r], all[r]) << "row " << r;
  }
}

}  // namespace
}  // namespace mivo
