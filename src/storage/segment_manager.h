// SegmentManager: the list of a collection's segment files and the number the
// next one gets. Built at open from the backend (after an interrupted
// compaction has been settled), grown by one entry per flush with buffered
// writes, rewritten by compaction, emptied at close together with the files.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "storage/segment.h"

namespace mivo {

class StorageBackend;

class SegmentManager {
 public:
  // Lists every "seg-*.bin" key of the backend and reads its header. Files
  // shorter than 8 bytes are left out of the list, but every name that
  // carries a number moves `next` past it, so a number is never handed out
  // twice. The list is sorted by name.
  static Result<SegmentManager> open(std::shared_ptr<StorageBackend> backend);

  // Appends a segment; `next` moves past its number (or up by one when its
  // name carries none).
  void add(SegmentInfo info);
  // Drops the named segments from the list (the files are not touched).
  void forget(const std::vector<std::string>& names);
  // Deletes every listed file, ignoring errors, and empties the list; `next`
  // keeps its value.
  void delete_all();

  // The name of the next segment: "seg-" + next zero-padded to 8 digits + ".bin".
  std::string next_name() const { return segment_name(next_); }
  uint64_t next() const { return next_; }
  const std::vector<SegmentInfo>& segments() const { return segments_; }
  StorageBackend& backend() const { return *backend_; }

 private:
  explicit SegmentManager(std::shared_ptr<StorageBackend> backend) : backend_(std::move(backend)) {}
  void move_next_past(uint64_t number);

  std::vector<SegmentInfo> segments_;
  std::shared_ptr<StorageBackend> backend_;
  uint64_t next_ = 0;
};

}  // namespace mivo
