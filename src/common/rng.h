// Seeded pseudo-random numbers. Every random structure of a collection (the
// rotations, the sign sketch, graph levels) comes from a ChaChaRng seeded with
// a 64-bit value, so the same seed gives the same stream in every run and on
// every machine.
#pragma once

#include <array>
#include <cstdint>

namespace mivo {

// The ChaCha block function: `rounds` rounds (12 or 20) over the 16-word input
// state, feed-forward added. Exposed for known-answer tests.
void chacha_block(const std::array<uint32_t, 16>& input, int rounds,
                  std::array<uint32_t, 16>& out);

// ChaCha with 12 rounds used as a stream of 32-bit words: key from the seed,
// nonce 0, block counter from 0; each block yields its 16 words in order.
class ChaChaRng {
 public:
  // The 256-bit key is eight PCG32 outputs (XSH-RR) of a generator whose state
  // starts at `seed`; each step is state = state * 6364136223846793005 +
  // 11634580027462260723, and the output is taken from the stepped state.
  explicit ChaChaRng(uint64_t seed);
  static ChaChaRng from_key(const std::array<uint32_t, 8>& key);

  uint32_t next_u32();
  // Two consecutive 32-bit outputs, the first as the low word.
  uint64_t next_u64();
  // Uniform in [0, 1): the top 53 bits of next_u64 scaled by 2^-53.
  double next_f64();
  // Uniform in [0, 1) with 52 random bits: the top 52 bits of next_u64 as the
  // mantissa of a number in [1, 2), minus 1.
  double next_f64_52();
  // Uniform in [0, bound) for bound > 0 (rejection sampling, no modulo bias).
  uint64_t next_below(uint64_t bound);

 private:
  ChaChaRng() = default;
  void refill();
  std::array<uint32_t, 16> state_{};
  std::array<uint32_t, 16> block_{};
  unsigned index_ = 16;
};

// A generator of the same kind seeded from the operating system, one per thread.
ChaChaRng& thread_rng();

// One standard normal sample by the ziggurat method (256 layers).
double standard_normal(ChaChaRng& rng);

}  // namespace mivo
