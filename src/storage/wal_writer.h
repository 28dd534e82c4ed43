// Wal: the writer of a collection's write-ahead log, wal.log (layout in
// wal_format.h). Every write is appended here before the engine folds it into
// a segment at the next flush; flush and close reset the log to its header.
//
// Appends hand all bytes to the operating system before returning but never
// sync: the log survives a killed process, not a crash of the machine.
//
// Owns its append handle and buffer; not thread-safe (the engine's caller
// serialises access).
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/file.h"
#include "storage/wal_entry.h"
#include "storage/wal_reader.h"

namespace mivo {

struct ProdQuantizer;

class Wal {
 public:
  Wal(Wal&&) noexcept = default;
  Wal& operator=(Wal&&) noexcept = default;
  Wal(const Wal&) = delete;
  Wal& operator=(const Wal&) = delete;

  // Opens or creates the log for appending and writes the header when the
  // file is new or empty. The header of a non-empty file is left as it is.
  static Result<Wal> open(const std::string& path);

  // The quantizer every append packs live entries with.
  void attach_quantizer(std::shared_ptr<const ProdQuantizer> quantizer);

  // Appends one entry per element, in order, as one write. Live entries must
  // hold exactly n indices (fatal otherwise) and need an attached quantizer;
  // their raw-vector records are logged as given.
  // An empty batch writes nothing. On a write error, bytes already written
  // stay; the next replay sees them as a torn entry.
  Status append_batch(std::span<const WalEntry> entries);
  // The same for entries whose indices are already packed.
  Status append_packed_batch(std::span<const WalEntryPacked> entries);

  // Replays the log at path (see replay_wal).
  static Result<WalReplay> replay(const std::string& path, const ProdQuantizer& quantizer,
                                  uint64_t raw_len = 0);

  // Resets the log at path to its 8-byte header. An open writer's appends
  // then land right after the header, since its handle appends.
  static Status truncate(const std::string& path);

  const std::string& path() const { return path_; }

 private:
  Wal(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  // Starts a batch in buffer_ with room for `bytes` bytes of entries.
  void begin_batch(uint64_t bytes);
  // Frames the payload appended to buffer_ since `start` (its length field
  // reserved there) and adds its CRC.
  void finish_entry(size_t start);
  Status write_batch();

  std::string path_;
  UniqueFd fd_;
  std::shared_ptr<const ProdQuantizer> quantizer_;
  // The 4 MiB write buffer; one call's entries are encoded into it and
  // written out together at the end of the call.
  std::string buffer_;
  std::vector<uint8_t> scratch_;  // one entry's packed indices
};

}  // namespace mivo
