// IdPool: the map between external string ids and dense u32 slots.
//
// Slots are handed out in insertion order and never reused: removing an id
// only marks its slot dead, and inserting the id again gives it a new slot.
// Every per-slot structure of a collection (record files, metadata, text
// index, graph and IVF membership) is addressed by these slot numbers, so a
// slot's number must stay put until live-file compaction renumbers all of
// them at once.
//
// Ids are packed into one byte string with a u32 offset and a u16 length per
// slot, plus the id's FNV-1a 64 hash and a live byte, so a slot costs 15 bytes
// besides its id and its place in the hash index. The hash index maps each
// live slot's hash to the slot; a lookup hashes the id once and compares bytes
// only with slots of the same 64-bit hash.
//
// Not thread-safe: the engine's caller serialises every operation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace mivo {

class StorageBackend;

// FNV-1a 64 of the bytes (offset basis 0xcbf29ce484222325, prime 0x100000001b3).
uint64_t fnv1a64(std::string_view bytes);

// True when id is "id-" followed by slot in decimal with no sign and no
// leading zeros ("id-0", "id-12").
bool is_dense_id(std::string_view id, uint64_t slot);

class IdPool {
 public:
  static constexpr uint64_t kMaxIdLen = 65535;
  // A new id is appended only while the packed bytes are below this, so every
  // start fits the u32 offset.
  static constexpr uint64_t kMaxBytesBeforeInsert = uint64_t{1} << 32;
  // Slots are u32 and one value is kept free as the hash index's empty mark.
  static constexpr uint64_t kMaxSlots = 0xffffffffu;

  // An empty pool: no slots, live count 0, dense.
  IdPool() = default;

  // The id's live slot.
  std::optional<uint32_t> lookup(std::string_view id) const;
  // The id's live slot, or a new slot for it. Fails (leaving the pool as it
  // was) when the id is longer than 65535 bytes, the packed bytes have
  // reached 4 GiB, or every slot number is taken.
  Result<uint32_t> get_or_insert(std::string_view id);
  // Kills the id's live slot and returns it; none when the id is not live.
  std::optional<uint32_t> remove(std::string_view id);
  // The id of a live slot. The view points into the pool and is valid until
  // the next get_or_insert.
  std::optional<std::string_view> id_of(uint32_t slot) const;
  bool is_live(uint32_t slot) const { return slot < alive_.size() && alive_[slot] == 1; }

  // Live slots, ascending.
  std::vector<uint32_t> live_slots() const;
  // (id, slot) of every live slot, ascending by slot.
  std::vector<std::pair<std::string, uint32_t>> live_entries() const;

  // Recomputes the hash index, the live count and the dense flag from the
  // per-slot lists (stored hashes are trusted, not recomputed).
  void rebuild_index();

  uint64_t slot_count() const { return offsets_.size(); }
  uint64_t live_count() const { return live_count_; }
  // True while every live id is "id-<its slot>"; live_ids.bin is then written
  // in its dense form.
  bool dense() const { return dense_; }

  // The per-slot lists, for live_ids.bin.
  const std::string& bytes() const { return bytes_; }
  const std::vector<uint32_t>& offsets() const { return offsets_; }
  const std::vector<uint16_t>& lens() const { return lens_; }
  const std::vector<uint64_t>& hashes() const { return hashes_; }
  const std::vector<uint8_t>& alive() const { return alive_; }

  // A pool from the stored lists of the sparse form; the hashes are computed.
  // Fails when the lists differ in length or a slot's range lies outside bytes.
  static Result<IdPool> from_sparse(std::string bytes, std::vector<uint32_t> offsets,
                                    std::vector<uint16_t> lens, std::vector<uint8_t> alive);
  // A pool from the lists of the older form, hashes as stored; same checks as
  // from_sparse.
  static Result<IdPool> from_legacy(std::string bytes, std::vector<uint32_t> offsets,
                                    std::vector<uint16_t> lens, std::vector<uint64_t> hashes,
                                    std::vector<uint8_t> alive);
  // The dense pool id-0 .. id-(count-1); slot i is live when bit i of the
  // bitset is set (bit 0 of byte 0 first). The bitset must hold count bits.
  static IdPool from_dense(uint32_t count, std::string_view bitset);

  // Reads live_ids.bin (defined in id_pool_file.cc). When the local file is
  // missing the backend's copy is fetched and written locally first. The
  // returned error's is_not_found() is true exactly when neither copy exists
  // ("live_ids.bin not found"); every other error means a file that exists but
  // is damaged or cannot be read.
  static Result<IdPool> load(const std::string& dir, StorageBackend& backend);
  // Decodes the bytes of live_ids.bin in any of its forms into an indexed
  // pool.
  static Result<IdPool> decode(std::string_view data);

 private:
  // Open-addressing table from hash to live slot. Several entries may share a
  // hash (different ids with the same 64-bit hash); removal shifts entries
  // back instead of leaving tombstones, so probes stay short under churn.
  class HashIndex {
   public:
    void clear();
    void reserve(uint64_t live);
    void insert(uint64_t hash, uint32_t slot);
    void prefetch(uint64_t hash) const;
    void erase(uint64_t hash, uint32_t slot);
    bool empty() const { return size_ == 0; }
    template <class F>
    std::optional<uint32_t> find_if(uint64_t hash, F&& matches) const;

   private:
    struct Entry {
      uint64_t hash;
      uint32_t slot;  // kEmpty marks a free entry
    };
    static constexpr uint32_t kEmpty = 0xffffffffu;
    size_t home(uint64_t hash) const;
    void grow(size_t min_capacity);
    std::vector<Entry> table_;
    size_t size_ = 0;
  };

  // The id of slot s when its range lies within bytes_.
  std::optional<std::string_view> stored_id(uint32_t slot) const;
  void append_slot(std::string_view id, uint64_t hash, uint8_t alive);

  std::string bytes_;
  std::vector<uint32_t> offsets_;
  std::vector<uint16_t> lens_;
  std::vector<uint64_t> hashes_;
  std::vector<uint8_t> alive_;
  HashIndex index_;
  uint64_t live_count_ = 0;
  bool dense_ = true;
};

}  // namespace mivo
