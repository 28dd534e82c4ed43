#include "storage/wal_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/coding.h"
#include "common/crc32.h"
#include "quantizer/packing.h"
#include "quantizer/prod.h"
#include "storage/storage_core_messages.h"
#include "storage/wal_format.h"

namespace mivo {

namespace fmt = wal_format;

namespace {

constexpr unsigned kFileMode = 0666;

std::string header_bytes() {
  std::string header(fmt::kMagic);
  put_u32(header, fmt::kVersion);
  return header;
}

// Magic and version go out in one write, so a killed process leaves either no
// header or all of it.
Status write_header(int fd) { return write_all(fd, header_bytes()); }

uint64_t payload_size(size_t id, size_t packed, size_t signs, size_t meta, size_t raw) {
  return fmt::kPayloadFixed + id + packed + signs + meta + raw;
}

std::string_view bytes_of(std::span<const uint8_t> b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace

Result<Wal> Wal::open(const std::string& path) {
  struct stat st;
  const bool existed = ::stat(path.c_str(), &st) == 0;
  MIVO_ASSIGN_OR_RETURN(UniqueFd fd, open_fd(path, O_WRONLY | O_APPEND | O_CREAT, kFileMode));
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  if (!existed || st.st_size == 0) MIVO_TRY(write_header(fd.get()));
  return Wal(path, std::move(fd));
}

void Wal::attach_quantizer(std::shared_ptr<const ProdQuantizer> quantizer) {
  quantizer_ = std::move(quantizer);
}

void Wal::begin_batch(uint64_t bytes) {
  buffer_.clear();
  buffer_.reserve(std::max<uint64_t>(fmt::kWriteBuffer, bytes));
}

void Wal::finish_entry(size_t start) {
  const uint64_t len = buffer_.size() - start - fmt::kLengthSize;
  store_u64(buffer_.data() + start, len);
  put_u32(buffer_, crc32_ieee(buffer_.data() + start, fmt::kLengthSize + len));
}

Status Wal::write_batch() {
  Status s = write_all(fd_.get(), buffer_);
  // A batch larger than the buffer grew it; give the excess back.
  if (buffer_.capacity() > fmt::kWriteBuffer) std::string().swap(buffer_);
  buffer_.clear();
  return s;
}

Status Wal::append_batch(std::span<const WalEntry> entries) {
  if (entries.empty()) return ok_status();
  // Refuse the whole batch before writing anything when an entry would exceed
  // what replay accepts: replay stops at such an entry, losing it and every
  // later one.
  const uint64_t packed_len = quantizer_ ? packed_indices_len(*quantizer_) : 0;
  uint64_t batch_bytes = 0;
  for (const WalEntry& e : entries) {
    const uint64_t size = payload_size(e.id.size(), e.deleted ? 0 : packed_len, e.qjl_signs.size(),
                                       e.metadata_json.size(), e.raw_vector.size());
    if (size > fmt::kMaxPayload) return Error(storage_msg::wal_entry_too_large(e.id, size));
    batch_bytes += fmt::kLengthSize + size + fmt::kCrcSize;
  }
  // Sized once: a chunk's entries with their raw-vector records run to tens
  // of megabytes, which growing by doubling would copy over and over.
  begin_batch(batch_bytes);
  for (const WalEntry& e : entries) {
    std::string_view packed;
    if (!e.deleted) {
      MIVO_CHECK(quantizer_ != nullptr, "Wal::append_batch: no quantizer attached");
      // pack_mse_indices owns the check (and its text) that a code holds
      // exactly n indices; the good path packs into a scratch buffer reused
      // across entries instead of allocating one per entry.
      if (e.indices.size() != quantizer_->n) (void)pack_mse_indices(*quantizer_, e.indices);
      scratch_.assign(packed_indices_len(*quantizer_), 0);
      pack_indices(e.indices, quantizer_->index_bits(), scratch_);
      packed = std::string_view(reinterpret_cast<const char*>(scratch_.data()), scratch_.size());
    }
    const size_t start = buffer_.size();
    buffer_.append(fmt::kLengthSize, '\0');
    encode_wal_payload(e.id, packed, bytes_of(e.qjl_signs), e.gamma, e.norm, e.metadata_json, e.deleted,
                       bytes_of(e.raw_vector), buffer_);
    finish_entry(start);
  }
  return write_batch();
}

Status Wal::append_packed_batch(std::span<const WalEntryPacked> entries) {
  if (entries.empty()) return ok_status();
  uint64_t batch_bytes = 0;
  for (const WalEntryPacked& e : entries) {
    const uint64_t size = payload_size(e.id.size(), e.packed_indices.size(), e.qjl_signs.size(),
                                       e.metadata_json.size(), e.raw_vector.size());
    if (size > fmt::kMaxPayload) return Error(storage_msg::wal_entry_too_large(e.id, size));
    batch_bytes += fmt::kLengthSize + size + fmt::kCrcSize;
  }
  begin_batch(batch_bytes);
  for (const WalEntryPacked& e : entries) {
    const size_t start = buffer_.size();
    buffer_.append(fmt::kLengthSize, '\0');
    encode_wal_payload(e, buffer_);
    finish_entry(start);
  }
  return write_batch();
}

Result<WalReplay> Wal::replay(const std::string& path, const ProdQuantizer& quantizer, uint64_t raw_len) {
  return replay_wal(path, quantizer, raw_len);
}

Status Wal::truncate(const std::string& path) {
  MIVO_ASSIGN_OR_RETURN(UniqueFd fd, open_fd(path, O_RDWR | O_CREAT, kFileMode));
  // A log that starts with the current header is cut right behind it: that
  // needs no new disk space, so on a full disk the log never passes through
  // a moment without its header, when appends would land at offset 0.
  char head[fmt::kHeaderSize];
  const ssize_t got = ::pread(fd.get(), head, sizeof head, 0);
  if (got == static_cast<ssize_t>(sizeof head) && std::string_view(head, sizeof head) == header_bytes()) {
    if (::ftruncate(fd.get(), fmt::kHeaderSize) != 0) return os_error(errno);
  } else {
    if (::ftruncate(fd.get(), 0) != 0) return os_error(errno);
    MIVO_TRY(write_header(fd.get()));
  }
  if (::close(fd.release()) != 0) return os_error(errno);
  return ok_status();
}

}  // namespace mivo
