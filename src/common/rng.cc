#include "common/rng.h"

#include <sys/random.h>

#include <cmath>
#include <cstring>

namespace mivo {
namespace {

constexpr uint32_t rotl(uint32_t v, int c) { return (v << c) | (v >> (32 - c)); }

inline void quarter(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) {
  a += b; d ^= a; d = rotl(d, 16);
  c += d; b ^= c; b = rotl(b, 12);
  a += b; d ^= a; d = rotl(d, 8);
  c += d; b ^= c; b = rotl(b, 7);
}

uint32_t pcg32_xsh_rr(uint64_t state) {
  const uint32_t xorshifted = static_cast<uint32_t>(((state >> 18) ^ state) >> 27);
  const uint32_t rot = static_cast<uint32_t>(state >> 59);
  return (xorshifted >> rot) | (xorshifted << ((32 - rot) & 31));
}

}  // namespace

void chacha_block(const std::array<uint32_t, 16>& input, int rounds,
                  std::array<uint32_t, 16>& out) {
  std::array<uint32_t, 16> x = input;
  for (int r = 0; r < rounds; r += 2) {
    quarter(x[0], x[4], x[8], x[12]);
    quarter(x[1], x[5], x[9], x[13]);
    quarter(x[2], x[6], x[10], x[14]);
    quarter(x[3], x[7], x[11], x[15]);
    quarter(x[0], x[5], x[10], x[15]);
    quarter(x[1], x[6], x[11], x[12]);
    quarter(x[2], x[7], x[8], x[13]);
    quarter(x[3], x[4], x[9], x[14]);
  }
  for (int i = 0; i < 16; ++i) out[i] = x[i] + input[i];
}

ChaChaRng ChaChaRng::from_key(const std::array<uint32_t, 8>& key) {
  ChaChaRng r;
  // "expand 32-byte k"
  r.state_[0] = 0x61707865;
  r.state_[1] = 0x3320646e;
  r.state_[2] = 0x79622d32;
  r.state_[3] = 0x6b206574;
  for (int i = 0; i < 8; ++i) r.state_[4 + i] = key[i];
  // Words 12-13: 64-bit block counter; 14-15: nonce. All start at zero.
  r.index_ = 16;
  return r;
}

ChaChaRng::ChaChaRng(uint64_t seed) {
  std::array<uint32_t, 8> key{};
  uint64_t state = seed;
  for (auto& word : key) {
    state = state * 6364136223846793005ULL + 11634580027462260723ULL;
    word = pcg32_xsh_rr(state);
  }
  *this = from_key(key);
}

void ChaChaRng::refill() {
  chacha_block(state_, 12, block_);
  if (++state_[12] == 0) ++state_[13];
  index_ = 0;
}

uint32_t ChaChaRng::next_u32() {
  if (index_ >= 16) refill();
  return block_[index_++];
}

uint64_t ChaChaRng::next_u64() {
  const uint64_t lo = next_u32();
  const uint64_t hi = next_u32();
  return (hi << 32) | lo;
}

double ChaChaRng::next_f64() { return static_cast<double>(next_u64() >> 11) * 0x1.0p-53; }

double ChaChaRng::next_f64_52() {
  const uint64_t bits = (next_u64() >> 12) | 0x3FF0000000000000ULL;
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v - 1.0;
}

uint64_t ChaChaRng::next_below(uint64_t bound) {
  // Reject the top partial stripe so every residue is equally likely.
  const uint64_t limit = UINT64_MAX - (UINT64_MAX % bound + 1) % bound;
  for (;;) {
    const uint64_t v = next_u64();
    if (v <= limit) return v % bound;
  }
}

ChaChaRng& thread_rng() {
  thread_local ChaChaRng rng = [] {
    uint64_t seed = 0;
    if (getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) {
      // getrandom only fails on kernels older than 3.17; fall back to the address
      // of a thread-local and the clock, which is still distinct per thread.
      seed = reinterpret_cast<uintptr_t>(&seed) ^ static_cast<uint64_t>(__builtin_ia32_rdtsc());
    }
    return ChaChaRng(seed);
  }();
  return rng;
}

// Ziggurat for the standard normal (Marsaglia and Tsang, 256 layers of equal
// area kV under exp(-x^2/2); kR is where the base layer meets the tail).
namespace {

constexpr double kR = 3.654152885361008796;
constexpr double kV = 0.00492867323399;

struct ZigguratTables {
  double x[257];
  double f[257];
  ZigguratTables() {
    auto pdf = [](double v) { return std::exp(-0.5 * v * v); };
    x[0] = kV / pdf(kR);
    x[1] = kR;
    for (int i = 2; i < 256; ++i) x[i] = std::sqrt(-2.0 * std::log(kV / x[i - 1] + pdf(x[i - 1])));
    x[256] = 0.0;
    for (int i = 0; i < 257; ++i) f[i] = pdf(x[i]);
  }
};

const ZigguratTables& tables() {
  static const ZigguratTables t;
  return t;
}

// Uniform in (0, 1): never exactly 0, so its logarithm is finite.
double open01(ChaChaRng& rng) {
  const uint64_t bits = (rng.next_u64() >> 12) | 0x3FF0000000000000ULL;
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v - (1.0 - 0x1.0p-53);
}

}  // namespace

double standard_normal(ChaChaRng& rng) {
  const ZigguratTables& t = tables();
  for (;;) {
    const uint64_t bits = rng.next_u64();
    const int i = static_cast<int>(bits & 0xff);
    // 52 bits above the layer index give u uniform in (-1, 1).
    const uint64_t mant = (bits >> 12) | 0x3FF0000000000000ULL;
    double one_two;
    std::memcpy(&one_two, &mant, sizeof one_two);
    const double u = 2.0 * one_two - 3.0;
    const double x = u * t.x[i];
    if (std::fabs(x) < t.x[i + 1]) return x;
    if (i == 0) {
      // Base layer outside the rectangle: sample the tail beyond kR.
      double tx, ty;
      do {
        tx = std::log(open01(rng)) / kR;
        ty = std::log(open01(rng));
      } while (-2.0 * ty < tx * tx);
      return u < 0.0 ? tx - kR : kR - tx;
    }
    if (t.f[i + 1] + (t.f[i] - t.f[i + 1]) * rng.next_f64() < std::exp(-0.5 * x * x)) return x;
  }
}

}  // namespace mivo
