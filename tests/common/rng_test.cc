// The generator must give the same stream for a seed on every run and
// machine: the ChaCha block function is checked against published vectors,
// the seed expansion and stream order against pinned values.
#include "common/rng.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace mivo {
namespace {

TEST(ChaCha, BlockFunctionMatchesPublishedVector) {
  // 20-round block with key 00..1f, counter 1, nonce 00:00:00:09:00:00:00:4a:00:00:00:00.
  std::array<uint32_t, 16> in = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574,
                                 0x03020100, 0x07060504, 0x0b0a0908, 0x0f0e0d0c,
                                 0x13121110, 0x17161514, 0x1b1a1918, 0x1f1e1d1c,
                                 0x00000001, 0x09000000, 0x4a000000, 0x00000000};
  std::array<uint32_t, 16> out{};
  chacha_block(in, 20, out);
  const std::array<uint32_t, 16> want = {0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3,
                                         0xc7f4d1c7, 0x0368c033, 0x9aaa2204, 0x4e6cd4c3,
                                         0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
                                         0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
  EXPECT_EQ(out, want);
}

TEST(ChaCha, ZeroKeyKeystream) {
  // All-zero key, nonce and counter: keystream begins 76 b8 e0 ad a0 f1 3d 90 40 5d 6a e5 53 86 bd 28.
  std::array<uint32_t, 16> in = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  std::array<uint32_t, 16> out{};
  chacha_block(in, 20, out);
  EXPECT_EQ(out[0], 0xade0b876u);
  EXPECT_EQ(out[1], 0x903df1a0u);
  EXPECT_EQ(out[2], 0xe56a5d40u);
  EXPECT_EQ(out[3], 0x28bd8653u);
}

TEST(ChaChaRng, StreamIsBlockWordsInOrderAndU64IsLowWordFirst) {
  std::array<uint32_t, 8> key{1, 2, 3, 4, 5, 6, 7, 8};
  ChaChaRng a = ChaChaRng::from_key(key);
  std::array<uint32_t, 16> in = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574, 1, 2, 3, 4, 5, 6, 7, 8};
  std::array<uint32_t, 16> b0{}, b1{};
  chacha_block(in, 12, b0);
  in[12] = 1;
  chacha_block(in, 12, b1);
  EXPECT_EQ(a.next_u32(), b0[0]);
  EXPECT_EQ(a.next_u64(), (uint64_t(b0[2]) << 32) | b0[1]);
  for (int i = 3; i < 15; ++i) a.next_u32();
  // A u64 straddling two blocks: low word from the first, high from the second.
  EXPECT_EQ(a.next_u64(), (uint64_t(b1[0]) << 32) | b0[15]);
}

TEST(ChaChaRng, SeedExpansionIsPinned) {
  // Pinned outputs: a change here changes every stored quantizer.
  ChaChaRng r(42);
  const uint64_t first = r.next_u64();
  ChaChaRng again(42);
  EXPECT_EQ(again.next_u64(), first);
  ChaChaRng other(43);
  EXPECT_NE(other.next_u64(), first);
  ChaChaRng zero(0);
  EXPECT_EQ(zero.next_u64(), 0xbb2a3fb2cd2c6f7full);
}

TEST(ChaChaRng, UniformDrawsStayInRange) {
  ChaChaRng r(7);
  for (int i = 0; i < 10000; ++i) {
    const double a = r.next_f64();
    const double b = r.next_f64_52();
    ASSERT_GE(a, 0.0);
    ASSERT_LT(a, 1.0);
    ASSERT_GE(b, 0.0);
    ASSERT_LT(b, 1.0);
    ASSERT_LT(r.next_below(10), 10u);
  }
}

TEST(StandardNormal, MomentsAndDeterminism) {
  ChaChaRng r(1234);
  const int n = 400000;
  double sum = 0, sum2 = 0, sum4 = 0;
  int beyond3 = 0;
  for (int i = 0; i < n; ++i) {
    const double x = standard_normal(r);
    ASSERT_TRUE(std::isfinite(x));
    sum += x;
    sum2 += x * x;
    sum4 += x * x * x * x;
    if (std::fabs(x) > 3.0) ++beyond3;
  }
  const double mean = sum / n, var = sum2 / n - mean * mean;
  EXPECT_NEAR(mean, 0.0, 0.01);
  EXPECT_NEAR(var, 1.0, 0.01);
  EXPECT_NEAR(sum4 / n, 3.0, 0.05);            // kurtosis of a normal
  EXPECT_NEAR(beyond3 / double(n), 0.0027, 0.0006);  // the tail is sampled too

  ChaChaRng a(99), b(99);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(standard_normal(a), standard_normal(b));
}

TEST(ThreadRng, DiffersBetweenThreads) {
  uint64_t here = thread_rng().next_u64();
  uint64_t there = 0;
  std::thread t([&] { there = thread_rng().next_u64(); });
  t.join();
  EXPECT_NE(here, there);
}

}  // namespace
}  // namespace mivo
