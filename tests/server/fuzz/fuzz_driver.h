// Drives an LLVMFuzzerTestOneInput entry point from a gtest, so the harness
// runs in CI under AddressSanitizer and UBSan for a bounded number of rounds:
// every seed as it is, then seeded mutations of them (bit flips, cuts,
// splices of another seed, inflated numbers, random bytes). The same target
// file links unchanged into a libFuzzer binary (clang++ -fsanitize=fuzzer)
// for open-ended runs. A failure prints its seed and round.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace mivo::test {

inline void mutate_input(std::string& s, const std::vector<std::string>& seeds, std::mt19937_64& rng) {
  auto pos = [&] { return s.empty() ? size_t{0} : static_cast<size_t>(rng() % s.size()); };
  switch (rng() % 5) {
    case 0:  // flip bits
      for (int i = 0; i < 3 && !s.empty(); ++i) s[pos()] ^= static_cast<char>(1u << (rng() % 8));
      break;
    case 1:  // cut
      s.resize(pos());
      break;
    case 2: {  // splice a piece of another seed in
      const std::string& other = seeds[rng() % seeds.size()];
      const size_t from = other.empty() ? 0 : static_cast<size_t>(rng() % other.size());
      s.insert(pos(), other.substr(from, static_cast<size_t>(rng() % 64)));
      break;
    }
    case 3: {  // inflate a number
      const size_t at = s.find_first_of("0123456789", pos());
      if (at != std::string::npos) s.insert(at, std::to_string(rng()));
      break;
    }
    default:  // random bytes
      for (int i = 0; i < 4; ++i) s.insert(pos(), 1, static_cast<char>(rng()));
  }
}

inline void run_fuzz_rounds(const std::vector<std::string>& seeds, int rounds, uint64_t seed) {
  for (const std::string& s : seeds) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
  std::mt19937_64 rng(seed);
  for (int round = 0; round < rounds; ++round) {
    std::string input = seeds[rng() % seeds.size()];
    const int mutations = 1 + static_cast<int>(rng() % 3);
    for (int m = 0; m < mutations; ++m) mutate_input(input, seeds, rng);
    SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace mivo::test
