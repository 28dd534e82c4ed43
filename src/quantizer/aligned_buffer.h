// Buffers for kernel tables, aligned to 64 bytes (one cache line, two AVX2
// registers) so the scan kernels can use aligned loads on them. Copies keep
// the alignment because every allocation goes through the allocator.
#pragma once

#include <cstddef>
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
    return static_cast<T*>(::operator new(count * sizeof(T), std::align_val_t{kAlign}));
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
