#include "common/cpu_features.h"

#include <cpuid.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace mivo {
namespace {

// XGETBV reads XCR0, which says which register states the OS saves on a context
// switch. AVX registers are only usable when bits 1 (SSE) and 2 (AVX) are set.
uint64_t read_xcr0() {
  uint32_t eax = 0, edx = 0;
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return (uint64_t(edx) << 32) | eax;
}

CpuFeatures detect() {
  CpuFeatures f;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return f;
  const bool osxsave = (ecx & bit_OSXSAVE) != 0;
  const bool avx = (ecx & bit_AVX) != 0;
  const bool fma = (ecx & bit_FMA) != 0;
  const bool f16c = (ecx & bit_F16C) != 0;
  bool ymm_state = false;
  if (osxsave && avx) ymm_state = (read_xcr0() & 0x6) == 0x6;
  bool avx2 = false;
  if (__get_cpuid_max(0, nullptr) >= 7) {
    unsigned a7 = 0, b7 = 0, c7 = 0, d7 = 0;
    __cpuid_count(7, 0, a7, b7, c7, d7);
    avx2 = (b7 & bit_AVX2) != 0;
  }
  f.avx2 = avx2 && ymm_state;
  f.fma = fma && ymm_state;
  f.f16c = f16c && ymm_state;
  return f;
}

bool env_forces_portable() {
  const char* v = std::getenv("MIVO_FORCE_PORTABLE");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

std::atomic<bool>& forced() {
  static std::atomic<bool> flag{env_forces_portable()};
  return flag;
}

}  // namespace

const CpuFeatures& detected_cpu_features() {
  static const CpuFeatures f = detect();
  return f;
}

CpuFeatures active_cpu_features() {
  if (forced().load(std::memory_order_relaxed)) return CpuFeatures{};
  return detected_cpu_features();
}

bool use_avx2() {
  const CpuFeatures f = active_cpu_features();
  return f.avx2 && f.fma && f.f16c;
}

void force_portable_kernels(bool on) { forced().store(on, std::memory_order_relaxed); }
bool portable_kernels_forced() { return forced().load(std::memory_order_relaxed); }

ScopedPortableKernels::ScopedPortableKernels(bool on) : previous_(portable_kernels_forced()) {
  force_portable_kernels(on);
}
ScopedPortableKernels::~ScopedPortableKernels() { force_portable_kernels(previous_); }

}  // namespace mivo
