// hadamard_rotate throughput, AVX2 path against the portable path, on the same
// inputs in one run. Prints one table with the ratio and checks that both paths
// produce identical bits.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/cpu_features.h"
#include "common/rng.h"
#include "linalg/hadamard.h"

namespace {

using mivo::ChaChaRng;

// Input, sign and output buffers of one length n; every rotation overwrites out.
struct Inputs {
  std::vector<float> x, signs, out;
};

// Seeded by n, so each size gets the same inputs on every run; each sign is +1 when the 64-bit
// draw falls in the lower half of its range, otherwise -1.
Inputs make_inputs(size_t n) {
  ChaChaRng r(n);
  Inputs in;
  in.x.resize(n);
  in.signs.resize(n);
  in.out.resize(n);
  for (auto& v : in.x) v = static_cast<float>(mivo::standard_normal(r));
  for (auto& s : in.signs) s = r.next_u64() < (uint64_t{1} << 63) ? 1.0f : -1.0f;
  return in;
}

// Median of 5 timed runs of `reps` rotations; returns nanoseconds per rotation.
double time_rotate(Inputs& in, bool portable, size_t reps) {
  mivo::ScopedPortableKernels guard(portable);
  std::vector<double> runs;
  for (int k = 0; k < 5; ++k) {
    const auto t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < reps; ++i) {
      mivo::hadamard_rotate(in.x, in.signs, in.out);
      // Both calls keep the compiler from dropping or merging the repeated rotations, whose output
      // is never read.
      benchmark::DoNotOptimize(in.out.data());
      benchmark::ClobberMemory();
    }
    const auto t1 = std::chrono::steady_clock::now();
    runs.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() / double(reps));
  }
  std::sort(runs.begin(), runs.end());
  // The middle of the five sorted runs is the median.
  return runs[2];
}

}  // namespace

int main() {
  const bool avx2 = mivo::use_avx2();
  std::printf("hadamard_rotate  cpu=%s  build=%s\n", avx2 ? "avx2+fma+f16c" : "portable-only",
#ifdef NDEBUG
              "release"
#else
              "debug (figures not representative)"
#endif
  );
  std::printf("%6s  %14s  %14s  %10s  %s\n", "n", "avx2 Mvec/s", "portable Mvec/s", "ratio", "bits equal");
  for (size_t n : {128u, 1024u, 4096u}) {
    Inputs in = make_inputs(n);
    // Each timed run covers about 2^24 elements: n = 128 gives 131072 reps, n = 4096 gives 4096.
    const size_t reps = (size_t{1} << 24) / n;
    const double portable_ns = time_rotate(in, true, reps);
    // The portable output is copied before the AVX2 run overwrites in.out; both runs use the same
    // x and signs.
    std::vector<float> ref = in.out;
    // Without AVX2 the ratio prints 1.00, the bits print "yes" and the AVX2 column prints 0.
    double fast_ns = portable_ns;
    bool equal = true;
    if (avx2) {
      fast_ns = time_rotate(in, false, reps);
      equal = std::memcmp(ref.data(), in.out.data(), n * sizeof(float)) == 0;
    }
    // 1e3 / ns is millions of rotations a second: 200 ns gives 5 Mvec/s.
    std::printf("%6zu  %14.3f  %14.3f  %9.2fx  %s\n", n, avx2 ? 1e3 / fast_ns : 0.0, 1e3 / portable_ns,
                portable_ns / fast_ns, equal ? "yes" : "NO");
  }
  return 0;
}
