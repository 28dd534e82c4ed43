// The packed index stream: golden bytes, round trips through every decoder
// path (the AVX2 b = 4 decoder and its tail included), and the length checks.
#include "quantizer/packing.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/cpu_features.h"
#include "common/rng.h"
#include "quantizer/codes_test_util.h"
#include "quantizer/prod.h"

namespace mivo {
namespace {

using testing_util::fatal_text;

// Only n and the MSE width matter to packing.
ProdQuantizer shape(uint64_t n, uint64_t bits) {
  ProdQuantizer q;
  q.d = n;
  q.n = n;
  q.mse_quantizer.n = n;
  q.mse_quantizer.b = bits;
  return q;
}

TEST(Packing, GoldenBytes) {
  struct Case {
    const char* name;
    uint64_t bits;
    std::vector<uint16_t> indices;
    std::vector<uint8_t> want;
  } cases[] = {
      {"b3", 3, {5, 2, 7}, {0xD5, 0x01}},
      {"b4 odd count", 4, {1, 2, 3, 4, 5}, {0x21, 0x43, 0x05}},
      {"b1", 1, {1, 0, 1, 1, 0, 0, 0, 1, 1}, {0x8D, 0x01}},
      {"b3 drops high bits", 3, {9}, {0x01}},
      {"b8 is a byte copy", 8, {0, 255, 7, 128}, {0x00, 0xFF, 0x07, 0x80}},
      {"b7 straddles bytes", 7, {0x7F, 0x01}, {0xFF, 0x00}},
      {"b16", 16, {0xBEEF}, {0xEF, 0xBE}},
      {"empty", 4, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProdQuantizer q = shape(c.indices.size(), c.bits);
    EXPECT_EQ(pack_mse_indices(q, c.indices), c.want);
  }
}

// Every width, lengths around the AVX2 group of 32, both decoder paths; the
// entries past n must stay untouched.
TEST(Packing, RoundTripAllPathsLeavesTailAlone) {
  ChaChaRng rng(7);
  const size_t lengths[] = {0, 1, 7, 8, 31, 32, 33, 63, 64, 65, 100, 1024};
  for (const bool portable : {false, true}) {
    ScopedPortableKernels force(portable);
    for (uint64_t bits = 1; bits <= 16; ++bits) {
      for (const size_t n : lengths) {
        SCOPED_TRACE(testing::Message() << "portable=" << portable << " b=" << bits << " n=" << n);
        const ProdQuantizer q = shape(n, bits);
        std::vector<uint16_t> indices(n);
        for (auto& v : indices) v = static_cast<uint16_t>(rng.next_below(uint64_t{1} << bits));
        const std::vector<uint8_t> packed = pack_mse_indices(q, indices);
        ASSERT_EQ(packed.size(), (n * bits + 7) / 8);
        if ((n * bits) % 8 != 0) {
          EXPECT_EQ(packed.back() >> ((n * bits) % 8), 0) << "bits past the stream must be 0";
        }
        std::vector<uint16_t> out(n + 40, 0xABCD);
        unpack_mse_indices(q, packed, out);
        EXPECT_EQ(std::vector<uint16_t>(out.begin(), out.begin() + n), indices);
        for (size_t i = n; i < out.size(); ++i) ASSERT_EQ(out[i], 0xABCD) << "entry " << i;
      }
    }
  }
}

// The packer overwrites whatever its output held and stops at the stream's
// last byte, whatever the width and length (its word stores must not spill
// into a caller's neighbouring bytes).
TEST(Packing, PackOverwritesDirtyOutputAndStopsAtStreamEnd) {
  ChaChaRng rng(5);
  const size_t lengths[] = {1, 3, 8, 9, 15, 16, 17, 24, 31, 33, 100, 768};
  for (const bool portable : {false, true}) {
    ScopedPortableKernels force(portable);
    for (uint64_t bits = 1; bits <= 16; ++bits) {
      for (const size_t n : lengths) {
        SCOPED_TRACE(testing::Message() << "portable=" << portable << " b=" << bits << " n=" << n);
        std::vector<uint16_t> indices(n);
        for (auto& v : indices) v = static_cast<uint16_t>(rng.next_u32());  // high bits set too
        const std::vector<uint8_t> want = pack_mse_indices(shape(n, bits), indices);
        std::vector<uint8_t> buffer(want.size() + 24, 0xEE);
        pack_indices(indices, bits, std::span<uint8_t>(buffer.data(), want.size()));
        EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + want.size()), want);
        for (size_t i = want.size(); i < buffer.size(); ++i) {
          ASSERT_EQ(buffer[i], 0xEE) << "byte " << i;
        }
        // The bit-by-bit definition, independent of any fast path.
        std::vector<uint8_t> reference(want.size(), 0);
        for (size_t i = 0; i < n; ++i) {
          for (uint64_t j = 0; j < bits; ++j) {
            const uint64_t bit = i * bits + j;
            if ((indices[i] >> j) & 1) reference[bit / 8] |= uint8_t(1u << (bit % 8));
          }
        }
        EXPECT_EQ(want, reference);
      }
    }
  }
}

// The AVX2 decoder for widths below 8 against the portable one on arbitrary
// streams, lengths around its 16-index step and its read-ahead limit.
TEST(Packing, Avx2NarrowDecoderMatchesPortable) {
  if (!use_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
  ChaChaRng rng(13);
  for (uint64_t bits = 1; bits <= 7; ++bits) {
    for (const size_t n : {16, 32, 47, 128, 200, 768}) {
      SCOPED_TRACE(testing::Message() << "b=" << bits << " n=" << n);
      std::vector<uint8_t> packed((n * bits + 7) / 8);
      for (auto& b : packed) b = static_cast<uint8_t>(rng.next_u32());
      packed.back() &= static_cast<uint8_t>(0xFFu >> ((8 - (n * bits) % 8) % 8));
      std::vector<uint16_t> fast(n, 0xABCD), slow(n);
      const size_t done = detail::unpack_narrow_avx2(packed.data(), bits, n, fast.data());
      EXPECT_EQ(done % 16, 0u);
      EXPECT_LE(done, n);
      {
        ScopedPortableKernels force;
        unpack_indices(packed, bits, n, slow.data());
      }
      EXPECT_EQ(std::vector<uint16_t>(fast.begin(), fast.begin() + done),
                std::vector<uint16_t>(slow.begin(), slow.begin() + done));
      for (size_t i = done; i < n; ++i) ASSERT_EQ(fast[i], 0xABCD) << "entry " << i;
    }
  }
}

TEST(Packing, Avx2NibbleDecoderMatchesPortable) {
  if (!use_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
  ChaChaRng rng(11);
  std::vector<uint8_t> packed(64 * 16);
  for (auto& b : packed) b = static_cast<uint8_t>(rng.next_u32());
  std::vector<uint16_t> fast(packed.size() * 2), slow(packed.size() * 2);
  EXPECT_EQ(detail::unpack4_avx2(packed.data(), fast.size(), fast.data()), fast.size());
  {
    ScopedPortableKernels force;
    unpack_indices(packed, 4, slow.size(), slow.data());
  }
  EXPECT_EQ(fast, slow);
}

TEST(Packing, LengthChecksAreFatalWithTheirTexts) {
  const ProdQuantizer q = shape(5, 3);  // 2 packed bytes
  std::vector<uint16_t> four(4), five(5);
  std::vector<uint8_t> two(2), three(3);
  EXPECT_EQ(fatal_text([&] { (void)pack_mse_indices(q, four); }),
            "pack_mse_indices: indices.len() must equal quantizer.n (5)");
  EXPECT_EQ(fatal_text([&] { unpack_mse_indices(q, three, five); }),
            "unpack_mse_indices: packed.len() must equal ceil(n*b/8) (2)");
  EXPECT_EQ(fatal_text([&] { unpack_mse_indices(q, two, four); }),
            "unpack_mse_indices: out.len() must be at least quantizer.n (5)");
}

}  // namespace
}  // namespace mivo
