/*
 * Wraps mmap, msync, madvise and munmap for one shared read-write mapping that starts at offset 0
 * of a file. A region with null data is empty, and sync, the advice calls and reset do nothing on
 * it.
 */
#include "storage/mapped_file.h"

#include <sys/mman.h>

#include <cerrno>

namespace mivo {

MappedRegion& MappedRegion::operator=(MappedRegion&& o) noexcept {
  // A self-move must skip reset, which would otherwise unmap the region being kept.
  if (this != &o) {
    reset();
    data_ = o.data_;
    size_ = o.size_;
    o.data_ = nullptr;
    o.size_ = 0;
  }
  return *this;
}

Result<MappedRegion> MappedRegion::map_shared(int fd, size_t size) {
  // mmap refuses a zero length, so an empty mapping counts as a broken invariant rather than an OS
  // error.
  MIVO_CHECK(size > 0, "MappedRegion::map_shared: empty mapping");
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return os_error(errno);
  MappedRegion r;
  r.data_ = static_cast<uint8_t*>(p);
  r.size_ = size;
  return r;
}

Status MappedRegion::sync() const {
  if (data_ == nullptr) return ok_status();
  if (::msync(data_, size_, MS_SYNC) != 0) return os_error(errno);
  return ok_status();
}

void MappedRegion::advise_will_need() const {
  if (data_ != nullptr) (void)::madvise(data_, size_, MADV_WILLNEED);
}

void MappedRegion::advise_random() const {
  if (data_ != nullptr) (void)::madvise(data_, size_, MADV_RANDOM);
}

void MappedRegion::reset() {
  if (data_ != nullptr) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace mivo
