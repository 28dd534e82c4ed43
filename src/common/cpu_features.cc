/*
 * Works out once per process which SIMD kernel level the processor and operating system allow, and
 * lets tests lower that level at run time through one shared atomic cap. detect() combines CPUID
 * feature bits with the register state the OS saves, and detected_cpu_features() caches its
 * result. The cap starts from environment variables on the first call to cap().
 * active_cpu_features() and active_kernel_level() clip the detected features to the cap. The
 * scoped classes save the cap and put it back on destruction, so nested scopes restore in reverse
 * order.
 */
#include "common/cpu_features.h"

#include <cpuid.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace mivo {
namespace {

// XGETBV reads XCR0, which says which register states the OS saves on a context
// switch. AVX registers are only usable when bits 1 (SSE) and 2 (AVX) are set;
// AVX-512 ones when bits 5, 6 and 7 (mask registers, upper halves of ZMM0-15,
// ZMM16-31) are set as well.
uint64_t read_xcr0() {
  uint32_t eax = 0, edx = 0;
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return (uint64_t(edx) << 32) | eax;
}

// Prefers the L3 size and falls back to L2; sysconf results of 0 or below are skipped, so a
// machine reporting neither gives 0.
uint64_t largest_cache_bytes() {
  for (const int name : {_SC_LEVEL3_CACHE_SIZE, _SC_LEVEL2_CACHE_SIZE}) {
    const long bytes = sysconf(name);
    if (bytes > 0) return static_cast<uint64_t>(bytes);
  }
  return 0;
}

CpuFeatures detect() {
  CpuFeatures f;
  f.last_level_cache_bytes = largest_cache_bytes();
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  // Without CPUID leaf 1 no feature is claimed, but the cache size already found is kept.
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return f;
  const bool osxsave = (ecx & bit_OSXSAVE) != 0;
  const bool avx = (ecx & bit_AVX) != 0;
  const bool fma = (ecx & bit_FMA) != 0;
  const bool f16c = (ecx & bit_F16C) != 0;
  // XGETBV faults unless OSXSAVE is set, so xcr0 stays 0 otherwise and both state checks below
  // fail.
  const uint64_t xcr0 = osxsave && avx ? read_xcr0() : 0;
  const bool ymm_state = (xcr0 & 0x6) == 0x6;
  // 0xe6 is bits 1, 2, 5, 6 and 7: the YMM state plus the three AVX-512 states.
  const bool zmm_state = (xcr0 & 0xe6) == 0xe6;
  bool avx2 = false, avx512 = false;
  // AVX2 and the AVX-512 bits live in leaf 7; a processor whose highest leaf is lower leaves both
  // false.
  if (__get_cpuid_max(0, nullptr) >= 7) {
    unsigned a7 = 0, b7 = 0, c7 = 0, d7 = 0;
    __cpuid_count(7, 0, a7, b7, c7, d7);
    avx2 = (b7 & bit_AVX2) != 0;
    avx512 = (b7 & bit_AVX512F) != 0 && (b7 & bit_AVX512BW) != 0 && (b7 & bit_AVX512VL) != 0 &&
             (b7 & bit_AVX512DQ) != 0 && (c7 & bit_AVX512VBMI) != 0 &&
             (c7 & bit_AVX512VNNI) != 0;
  }
  // Each flag needs both the instruction bit and the register state the OS saves.
  f.avx2 = avx2 && ymm_state;
  f.fma = fma && ymm_state;
  f.f16c = f16c && ymm_state;
  f.avx512 = avx512 && zmm_state;
  return f;
}

// MIVO_FORCE_PORTABLE=1 wins over MIVO_KERNEL_LEVEL; any other level string, "avx512" included,
// leaves the cap at the top level, which caps nothing.
KernelLevel env_cap() {
  const char* portable = std::getenv("MIVO_FORCE_PORTABLE");
  if (portable != nullptr && std::strcmp(portable, "1") == 0) return KernelLevel::portable;
  const char* level = std::getenv("MIVO_KERNEL_LEVEL");
  if (level != nullptr) {
    if (std::strcmp(level, "portable") == 0) return KernelLevel::portable;
    if (std::strcmp(level, "avx2") == 0) return KernelLevel::avx2;
  }
  return KernelLevel::avx512;
}

std::atomic<KernelLevel>& cap() {
  // A function-local static, so the environment is read once, on first use, with thread-safe
  // initialisation.
  static std::atomic<KernelLevel> level{env_cap()};
  return level;
}

}  // namespace

const char* kernel_level_name(KernelLevel level) {
  switch (level) {
    case KernelLevel::portable:
      return "portable";
    case KernelLevel::avx2:
      return "avx2";
    case KernelLevel::avx512:
      return "avx512";
  }
  return "unknown";
}

const CpuFeatures& detected_cpu_features() {
  static const CpuFeatures f = detect();
  return f;
}

CpuFeatures active_cpu_features() {
  const KernelLevel c = cap().load(std::memory_order_relaxed);
  // Portable returns an empty CpuFeatures, which also zeroes last_level_cache_bytes.
  if (c == KernelLevel::portable) return CpuFeatures{};
  CpuFeatures f = detected_cpu_features();
  if (c == KernelLevel::avx2) f.avx512 = false;
  return f;
}

bool use_avx2() {
  const CpuFeatures f = active_cpu_features();
  return f.avx2 && f.fma && f.f16c;
}

KernelLevel detected_kernel_level() {
  const CpuFeatures& f = detected_cpu_features();
  // avx512 alone is not enough: without AVX2, FMA and F16C the level is portable, which keeps the
  // ordering KernelLevel relies on.
  if (!(f.avx2 && f.fma && f.f16c)) return KernelLevel::portable;
  return f.avx512 ? KernelLevel::avx512 : KernelLevel::avx2;
}

KernelLevel active_kernel_level() {
  const KernelLevel d = detected_kernel_level();
  const KernelLevel c = cap().load(std::memory_order_relaxed);
  // Levels compare by their underlying numbers, so the lower of cap and detection wins; for
  // example, a cap of avx2 on an avx512 machine gives avx2.
  return c < d ? c : d;
}

void force_portable_kernels(bool on) {
  // Switching off does not bring back an earlier cap; it sets the top level, lifting any cap.
  cap().store(on ? KernelLevel::portable : KernelLevel::avx512, std::memory_order_relaxed);
}
bool portable_kernels_forced() {
  return cap().load(std::memory_order_relaxed) == KernelLevel::portable;
}

void cap_kernel_level(KernelLevel level) { cap().store(level, std::memory_order_relaxed); }
KernelLevel kernel_level_cap() { return cap().load(std::memory_order_relaxed); }

// Saves the whole cap, not just whether it was portable, so destruction restores an avx2 cap that
// was set before.
ScopedPortableKernels::ScopedPortableKernels(bool on) : previous_(kernel_level_cap()) {
  force_portable_kernels(on);
}
ScopedPortableKernels::~ScopedPortableKernels() { cap_kernel_level(previous_); }

ScopedKernelLevel::ScopedKernelLevel(KernelLevel level) : previous_(kernel_level_cap()) {
  cap_kernel_level(level);
}
ScopedKernelLevel::~ScopedKernelLevel() { cap_kernel_level(previous_); }

}  // namespace mivo
