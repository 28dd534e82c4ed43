// The Walsh-Hadamard transform and the randomized rotation: worked examples,
// round trips at padded and power-of-two lengths, the length contracts, and
// bit-for-bit agreement of the AVX2 and portable paths.
#include "linalg/hadamard.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "common/cpu_features.h"
#include "common/error.h"
#include "common/rng.h"

namespace mivo {
namespace {

std::vector<float> random_signs(size_t n, uint64_t seed) {
  ChaChaRng r(seed);
  std::vector<float> s(n);
  for (auto& v : s) v = r.next_u64() < (uint64_t{1} << 63) ? 1.0f : -1.0f;
  return s;
}

std::vector<float> random_vector(size_t n, uint64_t seed) {
  ChaChaRng r(seed);
  std::vector<float> v(n);
  for (auto& x : v) x = static_cast<float>(standard_normal(r));
  return v;
}

TEST(Fwht, Examples) {
  std::vector<float> a{1, 0, 0, 0};
  fwht(a);
  EXPECT_EQ(a, (std::vector<float>{1, 1, 1, 1}));
  std::vector<float> b{1, 1, 1, 1};
  fwht(b);
  EXPECT_EQ(b, (std::vector<float>{4, 0, 0, 0}));
  std::vector<float> empty;
  fwht(empty);
  std::vector<float> one{3.5f};
  fwht(one);
  EXPECT_EQ(one[0], 3.5f);
}

TEST(Fwht, RefusesLengthsThatAreNotPowersOfTwo) {
  for (size_t len : {3u, 6u, 12u}) {
    std::vector<float> v(len, 1.0f);
    try {
      fwht(v);
      ADD_FAILURE() << len;
    } catch (const InternalError& e) {
      EXPECT_STREQ(e.what(), "FWHT requires power-of-2 length");
    }
  }
}

TEST(Fwht, Avx2AndPortableAreBitIdentical) {
  if (!use_avx2()) GTEST_SKIP() << "no AVX2 on this machine";
  for (size_t n : {8u, 16u, 64u, 128u, 1024u, 4096u}) {
    SCOPED_TRACE(n);
    std::vector<float> a = random_vector(n, n), b = a;
    fwht(a);
    fwht_portable(b);
    ASSERT_EQ(0, std::memcmp(a.data(), b.data(), n * sizeof(float)));
    const auto signs = random_signs(n, 5);
    std::vector<float> x = random_vector(n - 3, 9), r1(n), r2(n);
    hadamard_rotate(x, signs, r1);
    {
      ScopedPortableKernels portable;
      hadamard_rotate(x, signs, r2);
    }
    ASSERT_EQ(0, std::memcmp(r1.data(), r2.data(), n * sizeof(float)));
  }
}

TEST(HadamardRotate, SmallDimensions) {
  const std::vector<float> signs{-1.0f, 1.0f};
  std::vector<float> out(1);
  hadamard_rotate(std::vector<float>{}, signs, out);
  EXPECT_EQ(out[0], 0.0f);
  hadamard_rotate(std::vector<float>{2.5f}, signs, out);
  EXPECT_EQ(out[0], -2.5f);  // n = 1: scale exactly 1
}

// Signs first, then the transform, then 1/sqrt(n): D x = [1, -2, 3, 0],
// H D x = [2, 6, -4, 0]. A rotation that applied the signs after the
// transform would still round-trip and keep lengths, but not give these.
TEST(HadamardRotate, WorkedExample) {
  const std::vector<float> signs{1.0f, -1.0f, 1.0f, -1.0f};
  const std::vector<float> x{1.0f, 2.0f, 3.0f};
  std::vector<float> y(4), back(3);
  hadamard_rotate(x, signs, y);
  EXPECT_EQ(y, (std::vector<float>{1.0f, 3.0f, -2.0f, 0.0f}));
  hadamard_rotate_inverse(y, signs, back);
  EXPECT_EQ(back, x);
}

TEST(HadamardRotate, ForwardThenInverseRoundTrips) {
  for (size_t d : {0u, 1u, 5u, 128u, 1000u}) {
    SCOPED_TRACE(d);
    const size_t n = next_pow2(d);
    const auto signs = random_signs(n + 3, d);  // longer than n is fine
    const auto x = random_vector(d, d + 1);
    std::vector<float> y(n), back(d);
    hadamard_rotate(x, signs, y);
    double norm_x = 0, norm_y = 0;
    for (float v : x) norm_x += double(v) * v;
    for (float v : y) norm_y += double(v) * v;
    EXPECT_NEAR(norm_x, norm_y, 1e-4 * (1 + norm_x));  // an orthogonal map keeps length
    hadamard_rotate_inverse(y, signs, back);
    for (size_t i = 0; i < d; ++i) EXPECT_NEAR(back[i], x[i], 1e-5f * (1 + std::fabs(x[i])));
  }
}

TEST(HadamardRotate, InverseIgnoresStaleScratch) {
  // A larger inverse first leaves values in the scratch buffer past n.
  const auto signs = random_signs(8, 1);
  std::vector<float> y8 = random_vector(8, 2), out8(8);
  hadamard_rotate_inverse(y8, signs, out8);
  const std::vector<float> x{0.5f, -1.0f, 2.0f, 0.25f};
  std::vector<float> y(4), back(4);
  hadamard_rotate(x, signs, y);
  hadamard_rotate_inverse(y, signs, back);
  for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(back[i], x[i], 1e-6f);
}

TEST(HadamardRotate, LengthContracts) {
  const std::vector<float> x(5, 1.0f), short_signs(7, 1.0f), signs(8, 1.0f);
  std::vector<float> out8(8), out7(7), back(5);
  try {
    hadamard_rotate(x, short_signs, out8);
    ADD_FAILURE();
  } catch (const InternalError& e) {
    EXPECT_STREQ(e.what(), "assertion failed: signs.len() >= n");
  }
  EXPECT_THROW(hadamard_rotate(x, signs, out7), InternalError);
  EXPECT_THROW(hadamard_rotate_inverse(out7, signs, back), InternalError);
  EXPECT_THROW(hadamard_rotate_inverse(out8, short_signs, back), InternalError);
}

}  // namespace
}  // namespace mivo
