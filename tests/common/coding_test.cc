// The record encoding: little-endian layout pinned by bytes, and a decoder that
// refuses short or lying input without moving on and without allocating.
#include "common/coding.h"

#include <gtest/gtest.h>

namespace mivo {
namespace {

TEST(Coding, LittleEndianBytes) {
  std::string out;
  put_u16(out, 0x0102);
  put_u32(out, 0x03040506);
  put_u64(out, 0x0708090a0b0c0d0eull);
  put_bool(out, true);
  put_f32(out, 1.0f);
  EXPECT_EQ(out, std::string("\x02\x01\x06\x05\x04\x03\x0e\x0d\x0c\x0b\x0a\x09\x08\x07\x01\x00\x00\x80\x3f", 19));
}

TEST(Coding, RoundTripAndEveryTruncationFails) {
  std::string out;
  put_u8(out, 7);
  put_i64(out, -5);
  put_f64(out, 2.5);
  put_string(out, "hello");
  put_f32_seq(out, std::vector<float>{1.5f, -2.0f});
  put_u32_seq(out, std::vector<uint32_t>{3, 17});

  auto decode_all = [](std::string_view in, bool& ok) {
    Decoder d(in);
    uint8_t a;
    int64_t b;
    double c;
    std::string s;
    std::vector<float> f;
    std::vector<uint32_t> u;
    ok = d.get_u8(a) && d.get_i64(b) && d.get_f64(c) && d.get_string(s) && d.get_f32_seq(f) &&
         d.get_u32_seq(u) && d.empty();
    if (ok) {
      EXPECT_EQ(a, 7);
      EXPECT_EQ(b, -5);
      EXPECT_EQ(c, 2.5);
      EXPECT_EQ(s, "hello");
      EXPECT_EQ(f, (std::vector<float>{1.5f, -2.0f}));
      EXPECT_EQ(u, (std::vector<uint32_t>{3, 17}));
    }
  };
  bool ok = false;
  decode_all(out, ok);
  EXPECT_TRUE(ok);
  for (size_t len = 0; len < out.size(); ++len) {
    decode_all(std::string_view(out).substr(0, len), ok);
    EXPECT_FALSE(ok) << "len=" << len;
  }
}

TEST(Coding, FailedGetLeavesInputUnchanged) {
  std::string out;
  put_u64(out, 3);
  out += "ab";  // says 3 bytes, has 2
  Decoder d(out);
  std::string s;
  EXPECT_FALSE(d.get_string(s));
  EXPECT_EQ(d.remaining(), out.size());
  uint64_t n;
  EXPECT_TRUE(d.get_u64(n));
  EXPECT_EQ(n, 3u);
}

TEST(Coding, HugeCountIsRefusedBeforeAllocation) {
  // A count of 2^62 floats would ask for exabytes; it must fail on the size check.
  std::string out;
  put_u64(out, uint64_t{1} << 62);
  out += std::string(16, '\0');
  Decoder d(out);
  std::vector<float> f;
  EXPECT_FALSE(d.get_f32_seq(f));
  EXPECT_TRUE(f.empty());
  uint64_t count = 0;
  EXPECT_FALSE(d.get_count(4, count));
  EXPECT_TRUE(d.get_count(0, count));  // zero-sized elements: any count fits
}

TEST(Coding, BoolTagMustBeZeroOrOne) {
  const std::string in("\x02", 1);
  Decoder d(in);
  bool b;
  EXPECT_FALSE(d.get_bool(b));
  EXPECT_EQ(d.remaining(), 1u);
}

}  // namespace
}  // namespace mivo
