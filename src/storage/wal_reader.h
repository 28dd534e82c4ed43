// Replay of wal.log: the entries logged since the last truncate, plus a
// verdict on how the log ended, so the caller can decide whether the file is
// fit to be appended to.
//
// Replay stops at the first entry it cannot take and keeps everything before
// it. After a stop the damaged entry's length cannot be trusted, so nothing
// behind it is read: what follows may be a fragment of another entry.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "storage/wal_entry.h"

namespace mivo {

struct ProdQuantizer;

// The sizes a logged code must have for the collection's quantizer. An entry
// whose CRC holds but whose sizes differ cannot be stored (its record would
// overrun or underfill the slot), so replay treats it as damage.
struct WalCodeShape {
  uint64_t n = 0;           // indices per code
  uint64_t packed_len = 0;  // ceil(n*b/8)
  uint64_t signs_len = 0;   // ceil(n/8)
  // Fast mode stores no sign bytes, so an entry may carry none or signs_len.
  bool fast_mode = false;
  // The record length of live_vectors.bin; a live entry carrying a record of
  // another length is damage. 0: no check (the caller ignores records when
  // the collection keeps no raw vectors).
  uint64_t raw_len = 0;

  static WalCodeShape of(const ProdQuantizer& quantizer, uint64_t raw_len = 0);
};

// How replay ended. Every value but `clean` means the log must be reset to
// its header after the entries have been applied: appending behind a torn or
// damaged entry, behind a foreign header, or with CRCs into a file whose
// header says version 4 would make the next replay stop at (or misread) the
// appended entries.
enum class WalEnd {
  clean,        // read to the end of the file; all entries taken
  torn_tail,    // the file ends inside an entry: the normal trace of a crash mid-append
  damaged,      // an entry fails a check: length cap, CRC, decoding, code sizes
  old_version,  // a clean log of an older version (4 or 5)
  foreign,      // shorter than the magic, or another magic: nothing read
};

const char* wal_end_name(WalEnd end);

// Reads wal.log entry by entry without unpacking codes. It prints nothing;
// the reason for a stop is kept for the caller.
class WalReader {
 public:
  // A missing file yields no entries and ends clean. Fails on an open error,
  // a header cut inside its version ("failed to fill whole buffer") and an
  // unsupported version.
  static Result<WalReader> open(const std::string& path, const WalCodeShape& shape);
  // The same over bytes in memory (which must outlive the reader).
  static Result<WalReader> from_bytes(std::string_view bytes, const WalCodeShape& shape);

  WalReader(WalReader&&) noexcept;
  WalReader& operator=(WalReader&&) noexcept;
  ~WalReader();

  // Reads the next entry into `out`. False once replay stops; end(), reason()
  // and stop_offset() then say why and where. Fails only on an I/O error
  // other than end of file while reading a length.
  Result<bool> next(WalEntryPacked& out);

  WalEnd end() const { return end_; }
  // The one line replay prints for this stop; empty when there is none (a
  // clean end, a cut inside a length field, a foreign or version-4 header).
  const std::string& reason() const { return reason_; }
  // Offset of the entry that could not be taken, or of the end of the file.
  uint64_t stop_offset() const { return offset_; }
  // The header's version; 0 when no header was read.
  uint32_t version() const { return version_; }
  uint64_t entries_read() const { return entries_; }

  class Source;

 private:
  WalReader(std::unique_ptr<Source> source, const WalCodeShape& shape);
  Status read_header();
  bool stop(WalEnd end, std::string reason);
  bool fits_shape(const WalEntryPacked& e) const;

  std::unique_ptr<Source> source_;
  WalCodeShape shape_;
  WalEnd end_ = WalEnd::clean;
  std::string reason_;
  uint64_t offset_ = 0;
  uint32_t version_ = 0;
  uint64_t entries_ = 0;
  bool done_ = false;
  std::string payload_;
};

// The outcome of replaying a log.
struct WalReplay {
  std::vector<WalEntry> entries;  // every entry before the stop, in log order
  WalEnd end = WalEnd::clean;
  uint32_t version = 0;           // the header's version, 0 when none was read
  uint64_t stop_offset = 0;
  std::string reason;             // the line printed to standard error, if any

  bool needs_reset() const { return end != WalEnd::clean; }
};

// Replays the log at path: live entries get their indices unpacked with the
// quantizer. `raw_len` is the collection's live_vectors.bin record length (0
// when it keeps none; WalCodeShape). A stop's reason is printed to standard
// error as one line.
Result<WalReplay> replay_wal(const std::string& path, const ProdQuantizer& quantizer,
                             uint64_t raw_len = 0);

}  // namespace mivo
