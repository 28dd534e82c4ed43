// Buffers for kernel tables, aligned to 64 bytes (one cache line, two AVX2
// registers) so the scan kernels can use aligned loads on them. Copies keep
// the alignment because every allocation goes through the allocator.
// Buffers of several megabytes (the scan layout) ask the operating system
// for large pages before their first use: a scan streaming through them then
// misses the address translation cache every 2 MiB instead of every 4 KiB.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace mivo {

template <class T>
struct KernelAllocator {
  using value_type = T;
  static constexpr size_t kAlign = 64;

  KernelAllocator() = default;
  template <class U>
  KernelAllocator(const KernelAllocator<U>&) {}  // NOLINT: rebinding

  T* allocate(size_t count) {
    const size_t bytes = count * sizeof(T);
    void* p = ::operator new(bytes, std::align_val_t{kAlign});
    constexpr size_t kLargePage = size_t{2} << 20;
    if (bytes >= 2 * kLargePage) {
      // The whole large pages inside the buffer; advice only, so a failure
      // changes nothing.
      const uintptr_t first = (reinterpret_cast<uintptr_t>(p) + kLargePage - 1) & ~(kLargePage - 1);
      const uintptr_t last = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(kLargePage - 1);
      if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) { ::operator delete(p, std::align_val_t{kAlign}); }

  template <class U>
  bool operator==(const KernelAllocator<U>&) const {
    return true;
  }
};

template <class T>
using KernelVector = std::vector<T, KernelAllocator<T>>;

}  // namespace mivo
