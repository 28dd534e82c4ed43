// Packed index stream throughput: pack_indices and unpack_indices for every
// width 1..16 at n = 768 (a 768-d code), in nanoseconds per index, on the
// portable path and, where the processor has AVX2, on the dispatched path.
// Each figure is the best of 5 rounds over 256 codes (inputs stay in cache,
// so this measures the coder, not memory).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "common/cpu_features.h"
#include "common/rng.h"
#include "quantizer/packing.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kN = 768;
constexpr size_t kCodes = 256;

// Best of 5 rounds of `reps` calls of f over all codes, in ns per index.
template <typename F>
double ns_per_index(F&& f, size_t reps) {
  double best = 1e300;
  for (int round = 0; round < 5; ++round) {
    const auto t0 = Clock::now();
    for (size_t r = 0; r < reps; ++r) {
      for (size_t c = 0; c < kCodes; ++c) f(c);
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    best = std::min(best, s);
  }
  return best * 1e9 / double(reps * kCodes * kN);
}

struct Figures {
  double pack = 0, unpack = 0;
};

Figures measure(uint64_t b) {
  mivo::ChaChaRng rng(b);
  const size_t bytes = mivo::packed_indices_len(kN, b);
  std::vector<uint16_t> indices(kCodes * kN), out(kCodes * kN);
  for (auto& v : indices) v = static_cast<uint16_t>(rng.next_below(uint64_t{1} << b));
  std::vector<uint8_t> packed(kCodes * bytes);
  const size_t reps = 20;
  Figures f;
  f.pack = ns_per_index(
      [&](size_t c) {
        std::span<uint8_t> dst(&packed[c * bytes], bytes);
        mivo::pack_indices(std::span<const uint16_t>(&indices[c * kN], kN), b, dst);
        benchmark::ClobberMemory();
      },
      reps);
  f.unpack = ns_per_index(
      [&](size_t c) {
        mivo::unpack_indices(std::span<const uint8_t>(&packed[c * bytes], bytes), b, kN,
                             &out[c * kN]);
        benchmark::ClobberMemory();
      },
      reps);
  if (out != indices) std::printf("  b=%llu: ROUND TRIP MISMATCH\n", (unsigned long long)b);
  return f;
}

}  // namespace

int main() {
  const bool avx2 = mivo::use_avx2();
  std::printf("index packing  n=%zu  codes=%zu  cpu=%s  build=%s\n", kN, kCodes,
              avx2 ? "avx2" : "portable-only",
#ifdef NDEBUG
              "release"
#else
              "debug (figures not representative)"
#endif
  );
  std::printf("%4s %14s %14s %14s %14s\n", "b", "pack ns/idx", "unpack ns/idx", "pack avx2",
              "unpack avx2");
  for (uint64_t b = 1; b <= 16; ++b) {
    Figures portable;
    {
      mivo::ScopedPortableKernels force;
      portable = measure(b);
    }
    if (avx2) {
      const Figures fast = measure(b);
      std::printf("%4llu %14.3f %14.3f %14.3f %14.3f\n", (unsigned long long)b, portable.pack,
                  portable.unpack, fast.pack, fast.unpack);
    } else {
      std::printf("%4llu %14.3f %14.3f %14s %14s\n", (unsigned long long)b, portable.pack,
                  portable.unpack, "-", "-");
    }
  }
  return 0;
}
