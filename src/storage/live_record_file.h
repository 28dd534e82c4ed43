// LiveRecordFile: a growable file of fixed-size records, kept memory-mapped
// shared and writable, behind live_codes.bin (one CodeRecord per slot) and
// live_vectors.bin (one raw-vector record per slot). The record of slot s
// starts at byte s * stride; the files have no header.
//
// The file grows by 16384 records at a time (never by doubling), so up to
// 16383 unused zero records follow the used ones until close cuts the file
// to len. Durability comes only from flush (a synchronous msync).
//
// A full file system must be an error, not a crash: a store through a shared
// map into a page the file system cannot back kills the process with SIGBUS.
// So disk blocks are reserved (fallocate) for every record before it is
// handed out (reserve, push_slot), beyond the end of the file when need be,
// and for the whole length a file is set to (truncate_to). Growth itself
// stays sparse, so the unused records of the last growth cost no space; and
// reserve leaves the length alone, so a write refused after reserve (or a
// process killed there) leaves no new records behind.
//
// Invariants: len <= capacity; there is no map when capacity is 0; a map
// covers the file's whole length at the time it was made. Reading a record
// without a map or past the map is a broken invariant (fatal).
//
// Not thread-safe: the engine's caller serialises writes; parallel scans only
// read the map while no write runs.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "common/error.h"
#include "common/file.h"
#include "quantizer/code_record.h"
#include "storage/mapped_file.h"

namespace mivo {

class StorageBackend;

class LiveRecordFile {
 public:
  static constexpr uint64_t kGrowRecords = 16384;

  LiveRecordFile() = default;
  LiveRecordFile(LiveRecordFile&& o) noexcept { *this = std::move(o); }
  LiveRecordFile& operator=(LiveRecordFile&& o) noexcept;
  LiveRecordFile(const LiveRecordFile&) = delete;
  LiveRecordFile& operator=(const LiveRecordFile&) = delete;

  // Opens or creates the file (never truncating it). capacity = len = whole
  // records in it; a partial record at the end is ignored and kept.
  static Result<LiveRecordFile> open(const std::string& path, uint64_t stride);

  // Reserves disk blocks for the next `count` slots, so handing them out and
  // storing into them cannot run out of space. Fails with the operating
  // system's error ("No space left on device"); the file's length, records
  // and len are unchanged either way.
  Status reserve(uint64_t count);
  // The next slot (reserve of one when it was not reserved ahead). After a
  // failure no slot is handed out and the next call maps or grows again.
  Result<uint64_t> push_slot();
  // Sets the file to exactly k records: capacity = len = k. Space is
  // reserved for records beyond the old length; when that fails the file
  // keeps its old length (and no map).
  Status truncate_to(uint64_t k);
  // Empties the file: capacity = len = 0, no map.
  Status clear();
  // (Re)maps the file's whole length, reopening the handle when released.
  Status map();
  // Releases the map and closes the handle.
  void unmap();
  // Synchronous msync of the whole map; nothing without a map.
  Status flush() const;
  void advise_will_need() const { map_.advise_will_need(); }
  void advise_random() const { map_.advise_random(); }

  // The stride bytes of slot s. Fatal without a map or past its end.
  uint8_t* record(uint64_t slot);
  const uint8_t* record(uint64_t slot) const;

  // The engine keeps len equal to the id pool's slot count; it must not pass
  // the capacity.
  void set_len(uint64_t len);

  const std::string& path() const { return path_; }
  uint64_t stride() const { return stride_; }
  uint64_t capacity() const { return capacity_; }
  uint64_t len() const { return len_; }
  bool has_map() const { return map_.valid(); }
  // The map's start (null without a map), its length in bytes and the whole
  // records it covers: the view scans and raw-vector code read through.
  uint8_t* map_data() const { return map_.data(); }
  uint64_t mapped_bytes() const { return map_.size(); }
  uint64_t mapped_records() const { return mapped_records_; }

 private:
  void release_map();
  Status reopen_if_closed();
  Status set_file_records(uint64_t records);
  const uint8_t* record_ptr(uint64_t slot) const;

  MappedRegion map_;
  uint64_t mapped_records_ = 0;  // whole records inside map_
  std::string path_;
  uint64_t stride_ = 0;
  uint64_t capacity_ = 0;
  uint64_t len_ = 0;
  // Records [len_, reserved_) have disk space reserved by this object; a
  // record below len_ has been written, so its blocks exist already.
  uint64_t reserved_ = 0;
  UniqueFd fd_;
};

// Passes when the file holds at least `needed` records (held = its capacity);
// otherwise the "corrupt store" error naming both sizes.
Status check_slot_file(const std::string& dir, const std::string& name, uint64_t needed,
                       uint64_t stride, uint64_t held);

// When `file` holds fewer than `needed` records and the backend has a copy
// long enough, replaces the local file by that copy and reopens it. Gives up
// silently when the backend has no usable copy (check_slot_file then reports
// the shortfall).
Status restore_slot_file(StorageBackend& backend, const std::string& dir, const std::string& name,
                         uint64_t needed, LiveRecordFile& file);

}  // namespace mivo
