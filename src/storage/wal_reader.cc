/*
 * Reads wal.log entry by entry from either an in-memory or a buffered file source. Each entry is
 * checked against the length cap, its CRC, payload decoding and the sizes in a WalCodeShape. open
 * and from_bytes build the reader and read the header; next then yields entries until stop records
 * why replay ended and sets done_, after which next only returns false. offset_ advances past
 * checked entries only, so stop_offset names the first entry not taken. replay_wal drives next,
 * unpacks live codes and copies the reader's verdict into a WalReplay.
 */
#include "storage/wal_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>

#include "common/coding.h"
#include "common/crc32.h"
#include "common/file.h"
#include "quantizer/packing.h"
#include "quantizer/prod.h"
#include "storage/storage_core_messages.h"
#include "storage/wal_format.h"

namespace mivo {

namespace fmt = wal_format;

WalCodeShape WalCodeShape::of(const ProdQuantizer& q, uint64_t raw_len) {
  // Both sizes come from the same quantizer the writer packs with, so the reader checks entries
  // against exactly what an append produces.
  return WalCodeShape{q.n, packed_indices_len(q), q.sign_bytes(), q.fast_mode, raw_len};
}

const char* wal_end_name(WalEnd end) {
  switch (end) {
    case WalEnd::clean: return "clean";
    case WalEnd::torn_tail: return "torn tail";
    case WalEnd::damaged: return "damaged";
    case WalEnd::old_version: return "old version";
    case WalEnd::foreign: return "foreign";
  }
  // Reached only for a value outside the enumerators, since every named case returns.
  return "unknown";
}

// Sequential bytes of the log.
class WalReader::Source {
 public:
  virtual ~Source() = default;
  // Reads up to n bytes; fewer only at the end of the input. `got` tells how
  // many arrived, also when an error is returned.
  virtual Status read(char* dst, size_t n, size_t& got) = 0;
  // Bytes left, as far as the source knows it.
  virtual uint64_t remaining() const = 0;
};

namespace {

class MemorySource final : public WalReader::Source {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  // Never fails; got is short only once the view is exhausted, and dropping the consumed prefix
  // keeps remaining() exact.
  Status read(char* dst, size_t n, size_t& got) override {
    got = std::min(n, bytes_.size());
    std::memcpy(dst, bytes_.data(), got);
    bytes_.remove_prefix(got);
    return ok_status();
  }
  uint64_t remaining() const override { return bytes_.size(); }

 private:
  std::string_view bytes_;
};

// Buffered reads through the log's own read-only handle.
class FileSource final : public WalReader::Source {
 public:
  FileSource(UniqueFd fd, uint64_t size) : fd_(std::move(fd)), left_(size), buf_(1 << 16) {}

  // Serves from the buffer first; once it is empty, a request of at least the buffer size reads
  // straight into dst and a smaller one refills the buffer. A zero-byte file read ends the loop
  // with got below n, which callers take as end of input.
  Status read(char* dst, size_t n, size_t& got) override {
    got = 0;
    while (got < n) {
      if (pos_ == end_) {
        if (n - got >= buf_.size()) {
          // Large reads (payloads) skip the buffer.
          size_t r = 0;
          Status s = raw_read(dst + got, n - got, r);
          got += r;
          // On an error or end of file, got still counts the bytes already copied.
          if (!s.ok() || r == 0) return s;
          continue;
        }
        size_t r = 0;
        MIVO_TRY(raw_read(buf_.data(), buf_.size(), r));
        if (r == 0) return ok_status();
        pos_ = 0;
        end_ = r;
      }
      const size_t take = std::min(n - got, end_ - pos_);
      std::memcpy(dst + got, buf_.data() + pos_, take);
      pos_ += take;
      got += take;
    }
    return ok_status();
  }
  // File bytes not yet read plus buffered bytes not yet taken. In a 102400-byte file, after one
  // 65536-byte refill with 8 bytes taken, that is 36864 + 65528 = 102392.
  uint64_t remaining() const override { return left_ + (end_ - pos_); }

 private:
  Status raw_read(char* dst, size_t n, size_t& got) {
    got = 0;
    for (;;) {
      const ssize_t r = ::read(fd_.get(), dst, n);
      if (r < 0) {
        if (errno == EINTR) continue;
        return os_error(errno);
      }
      got = static_cast<size_t>(r);
      // The min keeps left_ from wrapping below zero if the file yields more than its fstat size.
      left_ -= std::min<uint64_t>(left_, got);
      return ok_status();
    }
  }

  UniqueFd fd_;
  uint64_t left_;
  std::vector<char> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

}  // namespace

WalReader::WalReader(std::unique_ptr<Source> source, const WalCodeShape& shape)
    : source_(std::move(source)), shape_(shape) {}
WalReader::WalReader(WalReader&&) noexcept = default;
WalReader& WalReader::operator=(WalReader&&) noexcept = default;
WalReader::~WalReader() = default;

Result<WalReader> WalReader::open(const std::string& path, const WalCodeShape& shape) {
  struct stat st;
  // When stat fails, the reader is already done, ends clean and reports version 0 with no entries.
  if (::stat(path.c_str(), &st) != 0) {
    WalReader r(std::make_unique<MemorySource>(std::string_view()), shape);
    r.done_ = true;  // nothing logged yet
    return r;
  }
  MIVO_ASSIGN_OR_RETURN(UniqueFd fd, open_fd(path, O_RDONLY));
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  WalReader r(std::make_unique<FileSource>(std::move(fd), static_cast<uint64_t>(st.st_size)),
              shape);
  MIVO_TRY(r.read_header());
  return r;
}

Result<WalReader> WalReader::from_bytes(std::string_view bytes, const WalCodeShape& shape) {
  WalReader r(std::make_unique<MemorySource>(bytes), shape);
  MIVO_TRY(r.read_header());
  return r;
}

// A short or wrong magic marks the log foreign and still returns success, so replay yields nothing
// and offset_ stays 0. A cut version field or an unsupported version is an error instead.
Status WalReader::read_header() {
  char magic[4];
  size_t got = 0;
  Status s = source_->read(magic, sizeof magic, got);
  if (!s.ok() || got < sizeof magic || std::string_view(magic, 4) != fmt::kMagic) {
    // Not a log this program wrote: nothing in it is replayed.
    stop(WalEnd::foreign, "");
    return ok_status();
  }
  char v[4];
  MIVO_TRY(source_->read(v, sizeof v, got));
  if (got < sizeof v) return Error(storage_msg::wal_header_cut());
  version_ = load_u32(v);
  if (version_ < fmt::kVersionWithoutCrc || version_ > fmt::kVersion)
    return Error(storage_msg::wal_unsupported_version(version_));
  offset_ = fmt::kHeaderSize;
  return ok_status();
}

// Returns false so next can return stop(...) directly as its no-more-entries result.
bool WalReader::stop(WalEnd end, std::string reason) {
  end_ = end;
  reason_ = std::move(reason);
  done_ = true;
  return false;
}

// For example, with signs_len 16, fast mode accepts 0 or 16 sign bytes, and otherwise only 16.
bool WalReader::fits_shape(const WalEntryPacked& e) const {
  if (e.deleted) return true;  // a delete's code fields are never used
  if (e.packed_indices.size() != shape_.packed_len) return false;
  const uint64_t signs = e.qjl_signs.size();
  return signs == shape_.signs_len || (shape_.fast_mode && signs == 0);
}

Result<bool> WalReader::next(WalEntryPacked& out) {
  if (done_) return false;
  // Captured before any read, so messages and stop_offset refer to this entry even after a partial
  // read.
  const uint64_t i = entries_;
  const uint64_t entry_start = offset_;

  char len_bytes[fmt::kLengthSize];
  size_t got = 0;
  MIVO_TRY(source_->read(len_bytes, sizeof len_bytes, got));
  if (got == 0) {
    // The end of the log at an entry boundary. An older header must be
    // replaced before anything is appended: this writer's entries would be
    // read with the older layout.
    return stop(version_ != fmt::kVersion ? WalEnd::old_version : WalEnd::clean, "");
  }
  // A length cut after 1 to 7 bytes gives a torn tail with an empty reason.
  if (got < sizeof len_bytes) return stop(WalEnd::torn_tail, "");
  const uint64_t len = load_u64(len_bytes);
  if (len > fmt::kMaxPayload)
    return stop(WalEnd::damaged, storage_msg::wal_entry_over_cap(i, len));

  // A length beyond the bytes left is a cut payload; don't allocate for it.
  if (len > source_->remaining())
    return stop(WalEnd::torn_tail, storage_msg::wal_payload_truncated(i, len));
  // payload_ is reused across calls, so its capacity from earlier entries is kept.
  payload_.resize(static_cast<size_t>(len));
  Status s = source_->read(payload_.data(), payload_.size(), got);
  if (!s.ok() || got < len)
    return stop(WalEnd::torn_tail, storage_msg::wal_payload_truncated(i, len));

  // Only version 4 lacks the CRC; versions 5 and 6 carry it.
  const bool with_crc = version_ != fmt::kVersionWithoutCrc;
  if (with_crc) {
    char crc_bytes[fmt::kCrcSize];
    s = source_->read(crc_bytes, sizeof crc_bytes, got);
    if (!s.ok() || got < sizeof crc_bytes)
      return stop(WalEnd::torn_tail, storage_msg::wal_crc_truncated(i));
    // The CRC runs over the stored length bytes and then the payload, the same contiguous range
    // finish_entry hashes in the writer.
    uint32_t crc = crc32_ieee(len_bytes, sizeof len_bytes);
    crc = crc32_extend(crc, payload_.data(), payload_.size());
    if (crc != load_u32(crc_bytes)) return stop(WalEnd::damaged, storage_msg::wal_crc_mismatch(i));
  }

  std::string why;
  if (!decode_wal_payload(payload_, version_, out, why))
    return stop(WalEnd::damaged, storage_msg::wal_entry_undecodable(i, why));
  if (!fits_shape(out)) {
    const std::string signs_expected =
        shape_.fast_mode ? "0 or " + std::to_string(shape_.signs_len)
                         : std::to_string(shape_.signs_len);
    return stop(WalEnd::damaged,
                storage_msg::wal_entry_wrong_code_size(i, out.packed_indices.size(),
                                                       shape_.packed_len, out.qjl_signs.size(),
                                                       signs_expected));
  }
  // The raw record is checked only for a live entry that carries one when raw_len is nonzero.
  if (!out.deleted && !out.raw_vector.empty() && shape_.raw_len != 0 && out.raw_vector.size() != shape_.raw_len)
    return stop(WalEnd::damaged, storage_msg::wal_entry_wrong_raw_size(i, out.raw_vector.size(), shape_.raw_len));
  // For example, a version-6 entry with length 52 at offset 8 moves offset_ to 8 + 8 + 52 + 4 =
  // 72.
  offset_ = entry_start + fmt::kLengthSize + len + (with_crc ? fmt::kCrcSize : 0);
  ++entries_;
  return true;
}

Result<WalReplay> replay_wal(const std::string& path, const ProdQuantizer& quantizer, uint64_t raw_len) {
  MIVO_ASSIGN_OR_RETURN(WalReader reader, WalReader::open(path, WalCodeShape::of(quantizer, raw_len)));
  WalReplay replay;
  WalEntryPacked packed;
  for (;;) {
    // An I/O error from next returns the error and drops the entries gathered so far.
    MIVO_ASSIGN_OR_RETURN(const bool more, reader.next(packed));
    if (!more) break;
    WalEntry e;
    e.id = std::move(packed.id);
    // Deletes, and live entries with no packed bytes (possible only when packed_len is 0), keep
    // indices empty.
    if (!packed.deleted && !packed.packed_indices.empty()) {
      e.indices.assign(static_cast<size_t>(quantizer.n), 0);
      unpack_mse_indices(quantizer,
                         std::span(reinterpret_cast<const uint8_t*>(packed.packed_indices.data()),
                                   packed.packed_indices.size()),
                         e.indices);
    }
    // Sign bytes and the raw record are copied from strings into byte vectors; id and metadata can
    // be moved because the next decode assigns every field again.
    e.qjl_signs.assign(packed.qjl_signs.begin(), packed.qjl_signs.end());
    e.metadata_json = std::move(packed.metadata_json);
    e.gamma = packed.gamma;
    e.norm = packed.norm;
    e.deleted = packed.deleted;
    e.raw_vector.assign(packed.raw_vector.begin(), packed.raw_vector.end());
    replay.entries.push_back(std::move(e));
  }
  // The verdict is read only after next has returned false, when end, reason and offset are final.
  replay.end = reader.end();
  replay.version = reader.version();
  replay.stop_offset = reader.stop_offset();
  replay.reason = reader.reason();
  if (!replay.reason.empty()) std::fprintf(stderr, "%s\n", replay.reason.c_str());
  return replay;
}

}  // namespace mivo
