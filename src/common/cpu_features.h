// Processor features that select the accelerated kernels. Detected once per
// process and cached.
#pragma once

namespace mivo {

struct CpuFeatures {
  bool avx2 = false;  // AVX2 and the OS saves the YMM register state
  bool fma = false;
  bool f16c = false;
};

// What the processor and operating system offer, regardless of overrides.
const CpuFeatures& detected_cpu_features();

// What the kernels should use: the detected features, or none at all while the
// portable paths are forced (see force_portable_kernels).
CpuFeatures active_cpu_features();

// True when AVX2, FMA and F16C are all usable and not forced off.
bool use_avx2();

// Test switch: forces every dispatching kernel onto its portable twin, so one
// machine can compare both paths. Also set at start-up by the environment
// variable MIVO_FORCE_PORTABLE=1 (for Python tests and benchmarks).
void force_portable_kernels(bool on);
bool portable_kernels_forced();

// RAII form of force_portable_kernels for tests.
class ScopedPortableKernels {
 public:
  explicit ScopedPortableKernels(bool on = true);
  ~ScopedPortableKernels();
  ScopedPortableKernels(const ScopedPortableKernels&) = delete;
  ScopedPortableKernels& operator=(const ScopedPortableKernels&) = delete;

 private:
  bool previous_;
};

}  // namespace mivo
