// MappedRegion: owns one shared, readable and writable memory map of a file
// and unmaps it on destruction.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/error.h"

namespace mivo {

class MappedRegion {
 public:
  MappedRegion() = default;
  ~MappedRegion() { reset(); }
  MappedRegion(MappedRegion&& o) noexcept : data_(o.data_), size_(o.size_) {
    o.data_ = nullptr;
    o.size_ = 0;
  }
  MappedRegion& operator=(MappedRegion&& o) noexcept;
  MappedRegion(const MappedRegion&) = delete;
  MappedRegion& operator=(const MappedRegion&) = delete;

  // Maps bytes [0, size) of fd shared and read-write. size must be > 0.
  static Result<MappedRegion> map_shared(int fd, size_t size);

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool valid() const { return data_ != nullptr; }

  // Writes dirty pages back and waits for the writes (msync with MS_SYNC).
  Status sync() const;
  // Access hints; failures are ignored since they change no result.
  void advise_will_need() const;
  void advise_random() const;

  void reset();

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace mivo
