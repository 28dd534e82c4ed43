// Processor features that select the accelerated kernels. Detected once per
// process and cached.
#pragma once

#include <cstdint>

namespace mivo {

struct CpuFeatures {
  bool avx2 = false;  // AVX2 and the OS saves the YMM register state
  bool fma = false;
  bool f16c = false;
  // AVX-512 F, BW, VL, DQ, VBMI and VNNI, and the OS saves the ZMM and mask
  // register state.
  bool avx512 = false;
  // Size of the largest cache the operating system reports (0 when unknown).
  uint64_t last_level_cache_bytes = 0;
};

// The kernel families, in increasing order: a level is only used when every
// level below it is usable too.
enum class KernelLevel : uint8_t { portable = 0, avx2 = 1, avx512 = 2 };
const char* kernel_level_name(KernelLevel level);

// What the processor and operating system offer, regardless of overrides.
const CpuFeatures& detected_cpu_features();

// What the kernels should use: the detected features, without those above the
// current cap (see cap_kernel_level); none at all while the portable paths are
// forced.
CpuFeatures active_cpu_features();

// True when AVX2, FMA and F16C are all usable and not forced off.
bool use_avx2();

// The highest level both the processor and the current cap allow: avx512 only
// when use_avx2() holds as well.
KernelLevel active_kernel_level();
// The highest level the processor offers, ignoring the cap.
KernelLevel detected_kernel_level();

// Test switch: forces every dispatching kernel onto its portable twin, so one
// machine can compare both paths. Also set at start-up by the environment
// variable MIVO_FORCE_PORTABLE=1 (for Python tests and benchmarks).
void force_portable_kernels(bool on);
bool portable_kernels_forced();

// Test switch: caps the level every dispatching kernel may use, so one
// machine can run each level in turn; capping at portable is
// force_portable_kernels(true), and force_portable_kernels(false) lifts any
// cap. Also set at start-up by the environment variable MIVO_KERNEL_LEVEL
// (portable, avx2 or avx512); MIVO_FORCE_PORTABLE=1 takes precedence.
void cap_kernel_level(KernelLevel cap);
KernelLevel kernel_level_cap();

// RAII form of force_portable_kernels for tests.
class ScopedPortableKernels {
 public:
  explicit ScopedPortableKernels(bool on = true);
  ~ScopedPortableKernels();
  ScopedPortableKernels(const ScopedPortableKernels&) = delete;
  ScopedPortableKernels& operator=(const ScopedPortableKernels&) = delete;

 private:
  KernelLevel previous_;
};

// RAII form of cap_kernel_level for tests and benchmarks.
class ScopedKernelLevel {
 public:
  explicit ScopedKernelLevel(KernelLevel cap);
  ~ScopedKernelLevel();
  ScopedKernelLevel(const ScopedKernelLevel&) = delete;
  ScopedKernelLevel& operator=(const ScopedKernelLevel&) = delete;

 private:
  KernelLevel previous_;
};

}  // namespace mivo
