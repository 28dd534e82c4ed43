#include "storage/live_record_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>

#include "common/platform.h"
#include "storage/storage_backend.h"
#include "storage/storage_core_messages.h"

namespace mivo {

namespace {

constexpr unsigned kFileMode = 0666;

// records * stride, or nothing when the product does not fit a signed 64-bit
// file offset.
bool file_bytes(uint64_t records, uint64_t stride, uint64_t& bytes) {
  if (stride != 0 && records > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / stride)
    return false;
  bytes = records * stride;
  return true;
}

Result<uint64_t> fd_size(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return os_error(errno);
  return static_cast<uint64_t>(st.st_size);
}

Status set_length(int fd, uint64_t bytes) {
  for (;;) {
    if (::ftruncate(fd, static_cast<off_t>(bytes)) == 0) return ok_status();
    if (errno != EINTR) return os_error(errno);
  }
}

// Disk blocks for bytes [offset, offset + len), past the end of the file
// too, without changing its length: stores through the map there cannot fail
// for want of space, and a file grown over reserved blocks later needs none.
// A file system that cannot reserve leaves stores as they always were (space
// taken when a page is first written).
Status reserve_blocks(int fd, uint64_t offset, uint64_t len) {
  if (len == 0) return ok_status();
  for (;;) {
    if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset), static_cast<off_t>(len)) == 0)
      return ok_status();
    if (errno == EINTR) continue;
    if (errno == EOPNOTSUPP) return ok_status();
    return os_error(errno);
  }
}

}  // namespace

LiveRecordFile& LiveRecordFile::operator=(LiveRecordFile&& o) noexcept {
  if (this != &o) {
    map_ = std::move(o.map_);
    mapped_records_ = std::exchange(o.mapped_records_, 0);
    path_ = std::move(o.path_);
    stride_ = std::exchange(o.stride_, 0);
    capacity_ = std::exchange(o.capacity_, 0);
    len_ = std::exchange(o.len_, 0);
    reserved_ = std::exchange(o.reserved_, 0);
    fd_ = std::move(o.fd_);
  }
  return *this;
}

Result<LiveRecordFile> LiveRecordFile::open(const std::string& path, uint64_t stride) {
  LiveRecordFile f;
  f.path_ = path;
  f.stride_ = stride;
  MIVO_ASSIGN_OR_RETURN(f.fd_, open_fd(path, O_RDWR | O_CREAT, kFileMode));
  MIVO_ASSIGN_OR_RETURN(const uint64_t size, fd_size(f.fd_.get()));
  f.capacity_ = f.len_ = stride == 0 ? 0 : size / stride;
  if (size != 0) MIVO_TRY(f.map());
  return f;
}

Status LiveRecordFile::reopen_if_closed() {
  if (fd_.valid()) return ok_status();
  MIVO_ASSIGN_OR_RETURN(fd_, open_fd(path_, O_RDWR | O_CREAT, kFileMode));
  return ok_status();
}

void LiveRecordFile::release_map() {
  map_.reset();
  mapped_records_ = 0;
}

Status LiveRecordFile::map() {
  release_map();
  MIVO_TRY(reopen_if_closed());
  if (capacity_ == 0) return ok_status();
  MIVO_ASSIGN_OR_RETURN(const uint64_t size, fd_size(fd_.get()));
  if (size == 0) return ok_status();
  MIVO_ASSIGN_OR_RETURN(map_, MappedRegion::map_shared(fd_.get(), static_cast<size_t>(size)));
  mapped_records_ = stride_ == 0 ? 0 : size / stride_;
  return ok_status();
}

void LiveRecordFile::unmap() {
  release_map();
  fd_.reset();
}

Status LiveRecordFile::set_file_records(uint64_t records) {
  uint64_t bytes = 0;
  if (!file_bytes(records, stride_, bytes))
    return Error(storage_msg::record_file_too_long(path_, records, stride_), EINVAL);
  return set_length(fd_.get(), bytes);
}

Status LiveRecordFile::reserve(uint64_t count) {
  MIVO_TRY(reopen_if_closed());
  const uint64_t need = len_ + count;
  const uint64_t from = std::max(len_, reserved_);
  if (from < need) {
    uint64_t end = 0;
    if (!file_bytes(need, stride_, end))
      return Error(storage_msg::record_file_too_long(path_, need, stride_), EINVAL);
    MIVO_TRY(reserve_blocks(fd_.get(), from * stride_, end - from * stride_));
    reserved_ = need;
  }
  return ok_status();
}

Result<uint64_t> LiveRecordFile::push_slot() {
  MIVO_TRY(reserve(1));
  if (len_ < capacity_) {
    if (!map_.valid()) MIVO_TRY(map());
    return len_++;
  }
  // Grow by a fixed step: the remap costs the same whatever the step, and
  // close cuts the file back to len. The growth itself takes no space (the
  // new records are a hole until written, and the ones handed out are
  // reserved). The map of the old length stays valid while the file grows,
  // so a failed growth (a file size limit) leaves the file as it was.
  MIVO_TRY(set_file_records(capacity_ + kGrowRecords));
  capacity_ += kGrowRecords;
  MIVO_TRY(map());
  return len_++;
}

Status LiveRecordFile::truncate_to(uint64_t k) {
  unmap();
  MIVO_TRY(reopen_if_closed());
  MIVO_ASSIGN_OR_RETURN(const uint64_t old_bytes, fd_size(fd_.get()));
  MIVO_TRY(set_file_records(k));
  const uint64_t new_bytes = k * stride_;
  if (new_bytes > old_bytes) {
    if (Status s = reserve_blocks(fd_.get(), old_bytes, new_bytes - old_bytes); !s.ok()) {
      (void)set_length(fd_.get(), old_bytes);
      return s;
    }
  }
  capacity_ = len_ = reserved_ = k;
  return map();
}

Status LiveRecordFile::clear() {
  release_map();
  MIVO_TRY(reopen_if_closed());
  MIVO_TRY(set_length(fd_.get(), 0));
  capacity_ = len_ = reserved_ = 0;
  return ok_status();
}

Status LiveRecordFile::flush() const { return map_.sync(); }

const uint8_t* LiveRecordFile::record_ptr(uint64_t slot) const {
  if (MIVO_UNLIKELY(slot >= mapped_records_)) {
    MIVO_CHECK(map_.valid(), storage_msg::mmap_not_initialized());
    fatal(storage_msg::record_out_of_map(slot, mapped_records_));
  }
  return map_.data() + slot * stride_;
}

uint8_t* LiveRecordFile::record(uint64_t slot) { return const_cast<uint8_t*>(record_ptr(slot)); }

const uint8_t* LiveRecordFile::record(uint64_t slot) const { return record_ptr(slot); }

void LiveRecordFile::set_len(uint64_t len) {
  MIVO_CHECK(len <= capacity_, "LiveRecordFile::set_len: len beyond the file's capacity");
  len_ = len;
}

Status check_slot_file(const std::string& dir, const std::string& name, uint64_t needed,
                       uint64_t stride, uint64_t held) {
  if (held >= needed) return ok_status();
  const auto product = [](uint64_t a, uint64_t b) {
    uint64_t r = 0;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
  };
  return Error(storage_msg::corrupt_store(dir, name, held, product(held, stride), needed,
                                          product(needed, stride), stride));
}

Status restore_slot_file(StorageBackend& backend, const std::string& dir, const std::string& name,
                         uint64_t needed, LiveRecordFile& file) {
  if (file.capacity() >= needed) return ok_status();
  Result<std::string> copy = backend.get(name);
  if (!copy.ok()) return ok_status();
  uint64_t want = 0;
  if (__builtin_mul_overflow(needed, file.stride(), &want) || copy->size() < want)
    return ok_status();
  const uint64_t stride = file.stride();
  file.unmap();
  const std::string path = join_path(dir, name);
  MIVO_TRY(write_file_atomic(path, *copy));
  MIVO_ASSIGN_OR_RETURN(file, LiveRecordFile::open(path, stride));
  return ok_status();
}

}  // namespace mivo
