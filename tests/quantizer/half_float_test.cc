// f16 conversions. Faults caught: a rounding, overflow, subnormal or NaN rule
// that differs from IEEE round-to-nearest-even, and the F16C and software roads
// disagreeing on any bit (every one of the 65,536 halves decoded; encoded
// floats cover every exponent with many mantissas, both signs, the rounding
// boundaries and NaN payloads). An exhaustive sweep over all 2^32 floats was
// run once outside the suite and agreed too.
#include "quantizer/half_float.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "common/cpu_features.h"
#include "common/rng.h"

namespace mivo {
namespace {

float from_bits(uint32_t x) {
  float f;
  std::memcpy(&f, &x, 4);
  return f;
}
uint32_t bits_of(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  return x;
}

std::vector<uint16_t> encode_all(const std::vector<float>& in, bool portable) {
  ScopedPortableKernels force(portable);
  std::vector<uint8_t> bytes(2 * in.size());
  encode_f16(in, bytes.data());
  std::vector<uint16_t> out(in.size());
  for (size_t i = 0; i < in.size(); ++i) out[i] = uint16_t(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  return out;
}

TEST(HalfFloat, KnownValues) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    float in;
    uint16_t half;
  };
  const Case cases[] = {
      {"one", 1.0f, 0x3c00},
      {"minus two", -2.0f, 0xc000},
      {"zero", 0.0f, 0x0000},
      {"minus zero", -0.0f, 0x8000},
      {"largest finite", 65504.0f, 0x7bff},
      {"just below the overflow tie", 65519.996f, 0x7bff},
      {"65520 overflows", 65520.0f, 0x7c00},
      {"minus 65520 overflows", -65520.0f, 0xfc00},
      {"infinity", inf, 0x7c00},
      {"smallest normal", std::ldexp(1.0f, -14), 0x0400},
      {"smallest subnormal", std::ldexp(1.0f, -24), 0x0001},
      {"2^-25 ties to even zero", std::ldexp(1.0f, -25), 0x0000},
      {"minus 2^-25 is minus zero", -std::ldexp(1.0f, -25), 0x8000},
      {"just above 2^-25 rounds up", from_bits(0x33000001), 0x0001},
      {"1.5 * 2^-24 ties up to even", 1.5f * std::ldexp(1.0f, -24), 0x0002},
      {"1 + 2^-11 ties to even", 1.0f + std::ldexp(1.0f, -11), 0x3c00},
      {"1 + 3 * 2^-11 ties up", 1.0f + 3 * std::ldexp(1.0f, -11), 0x3c02},
      {"quiet NaN keeps its top bits", from_bits(0x7fc12345), 0x7e09},
      {"signalling NaN comes out quiet", from_bits(0xff802000), 0xfe01},
      {"NaN whose payload is all low bits", from_bits(0x7f800001), 0x7e00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(f32_to_f16(c.in), c.half);
    for (bool portable : {false, true}) EXPECT_EQ(encode_all({c.in}, portable)[0], c.half);
  }
}

TEST(HalfFloat, AllHalvesDecodeExactlyAndIdenticallyOnBothRoads) {
  std::vector<uint8_t> bytes(2 * 65536);
  for (uint32_t h = 0; h < 65536; ++h) {
    bytes[2 * h] = uint8_t(h);
    bytes[2 * h + 1] = uint8_t(h >> 8);
  }
  std::vector<float> fast(65536), soft(65536);
  if (use_avx2()) decode_f16(bytes.data(), 65536, fast.data());
  {
    ScopedPortableKernels portable;
    decode_f16(bytes.data(), 65536, soft.data());
  }
  for (uint32_t h = 0; h < 65536; ++h) {
    SCOPED_TRACE(h);
    const float f = f16_to_f32(uint16_t(h));
    ASSERT_EQ(bits_of(f), bits_of(soft[h]));
    if (use_avx2()) {
      ASSERT_EQ(bits_of(f), bits_of(fast[h]));
    }
    const uint32_t e = (h >> 10) & 0x1f, m = h & 0x3ff;
    if (e == 0x1f && m != 0) {
      ASSERT_TRUE(std::isnan(f));
      ASSERT_NE(bits_of(f) & 0x00400000u, 0u) << "comes back quiet";
    } else {
      // Value check by arithmetic: (-1)^s * m * 2^-24 or (1024 + m) * 2^(e - 25).
      const double mag = e == 0 ? std::ldexp(double(m), -24)
                                : (e == 0x1f ? INFINITY : std::ldexp(double(1024 + m), int(e) - 25));
      ASSERT_EQ(double(f), (h & 0x8000) ? -mag : mag);
      // Every finite half and infinity round-trips.
      ASSERT_EQ(f32_to_f16(f), h);
    }
  }
}

TEST(HalfFloat, F16cAndSoftwareEncodeIdentically) {
  if (!use_avx2()) GTEST_SKIP() << "no F16C on this machine";
  std::vector<float> in;
  // Every exponent and sign with a fixed spread of mantissas, including the
  // bit patterns around each rounding position (13 dropped bits).
  const uint32_t mantissas[] = {0, 1, 0x0fff, 0x1000, 0x1001, 0x1fff, 0x2000, 0x3000, 0x400000,
                                0x401000, 0x7fe000, 0x7fefff, 0x7ff000, 0x7fffff};
  for (uint32_t sign = 0; sign < 2; ++sign) {
    for (uint32_t e = 0; e < 256; ++e) {
      for (uint32_t m : mantissas) in.push_back(from_bits((sign << 31) | (e << 23) | m));
      for (uint32_t m = 0; m < (1u << 23); m += 4099) in.push_back(from_bits((sign << 31) | (e << 23) | m));
    }
  }
  ChaChaRng rng(3);
  for (int i = 0; i < 200000; ++i) in.push_back(from_bits(rng.next_u32()));
  // A length that is not a multiple of eight exercises the padded tail.
  in.push_back(1.0f);
  const std::vector<uint16_t> fast = encode_all(in, false);
  const std::vector<uint16_t> soft = encode_all(in, true);
  for (size_t i = 0; i < in.size(); ++i) {
    ASSERT_EQ(fast[i], soft[i]) << std::hex << bits_of(in[i]);
    ASSERT_EQ(soft[i], f32_to_f16(in[i]));
  }
}

}  // namespace
}  // namespace mivo
