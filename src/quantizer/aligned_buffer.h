// Buffers for kernel tables: 64-byte aligned (one cache line, two AVX2
// registers) and followed by 64 bytes of slack that belong to the allocation,
// so a vector load or a 4-byte gather at the last element never leaves it.
// The slack travels with every copy because every allocation adds it.
#pragma once

#include <cstddef>
#include <new>
#include <vector>

namespace mivo {

template <class T>
struct KernelAllocator {
  using value_type = T;
  static constexpr size_t kAlign = 64;
  static constexpr size_t kSlack = 64;

  KernelAllocator() = default;
  template <class U>
  KernelAllocator(const KernelAllocator<U>&) {}  // NOLINT: rebinding

  T* allocate(size_t count) {
    return static_cast<T*>(::operator new(count * sizeof(T) + kSlack, std::align_val_t{kAlign}));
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
