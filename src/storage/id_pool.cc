/*
 * Maps string ids to uint32 slots. Each new id is appended to one byte buffer, and its slot gets
 * an offset, a length, an FNV-1a hash and a live flag. An open-addressing table keyed by the
 * stored hashes finds candidate slots, and every hit is confirmed against the stored bytes.
 * Removing an id only clears its live flag and drops its table entry; get_or_insert always hands
 * out the next slot at slot_count(). Each loader fills the per-slot vectors and then calls
 * rebuild_index, which recomputes the table, the live count and the flag saying whether every live
 * id reads "id-<its slot>".
 */
#include "storage/id_pool.h"

#include <algorithm>

#include "storage/storage_core_messages.h"

namespace mivo {

// Standard 64-bit FNV-1a: starting from the offset basis, it xors in each byte and then multiplies
// by the FNV prime.
uint64_t fnv1a64(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

// True only for "id-" followed by the canonical decimal of slot: "id-12" at slot 12 passes, but
// "id-012", "id-", "id-1x" and "id-12" at slot 13 do not.
bool is_dense_id(std::string_view id, uint64_t slot) {
  if (id.size() < 4 || id.substr(0, 3) != "id-") return false;
  const std::string_view digits = id.substr(3);
  // A leading zero is rejected unless the number is the single digit "0".
  if (digits.size() > 1 && digits[0] == '0') return false;
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    // The check stops before v * 10 + 9 could pass UINT64_MAX, so an over-long digit string
    // returns false instead of wrapping around into a false match.
    if (v > (UINT64_MAX - 9) / 10) return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v == slot;
}

// ---- hash index ---------------------------------------------------------------

namespace {
// FNV-1a's low bits are weak for ids that differ only in their last bytes
// ("id-1", "id-2", ...), so the table position comes from a finalizer that
// spreads every input bit over the whole word.
uint64_t mix64(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h;
}
}  // namespace

size_t IdPool::HashIndex::home(uint64_t hash) const {
  // The table size is always a power of two, so the mask keeps the low bits of the mixed hash; a
  // 16-entry table uses 4 bits.
  return static_cast<size_t>(mix64(hash)) & (table_.size() - 1);
}

void IdPool::HashIndex::clear() {
  table_.clear();
  size_ = 0;
}

// Doubles from 16 until three quarters of the size covers live. For 100 live slots, 128 allows
// only 96, so want becomes 256. The table is never shrunk.
void IdPool::HashIndex::reserve(uint64_t live) {
  // Keep the load at or below 3/4.
  size_t want = 16;
  while (want / 4 * 3 < live) want *= 2;
  if (want > table_.size()) grow(want);
}

// Every entry is reinserted, because an entry's home depends on the table size. size_ is reset
// because insert counts the entries again.
void IdPool::HashIndex::grow(size_t min_capacity) {
  std::vector<Entry> old = std::move(table_);
  table_.assign(min_capacity, Entry{0, kEmpty});
  size_ = 0;
  for (const Entry& e : old)
    if (e.slot != kEmpty) insert(e.hash, e.slot);
}

void IdPool::HashIndex::prefetch(uint64_t hash) const {
  if (!table_.empty()) __builtin_prefetch(&table_[home(hash)], 1);
}

void IdPool::HashIndex::insert(uint64_t hash, uint32_t slot) {
  // Grows before the new entry would push the load past 3/4: a 16-entry table holds 12, and the
  // 13th insert doubles it to 32. Because the load stays below 1, the probe loop always finds an
  // empty cell.
  if (table_.empty() || (size_ + 1) > table_.size() / 4 * 3)
    grow(table_.empty() ? 16 : table_.size() * 2);
  const size_t mask = table_.size() - 1;
  size_t i = home(hash);
  while (table_[i].slot != kEmpty) i = (i + 1) & mask;
  table_[i] = Entry{hash, slot};
  ++size_;
}

void IdPool::HashIndex::erase(uint64_t hash, uint32_t slot) {
  if (table_.empty()) return;
  const size_t mask = table_.size() - 1;
  size_t i = home(hash);
  // An entry must match both hash and slot, because several slots can share one hash.
  while (table_[i].slot != kEmpty && !(table_[i].hash == hash && table_[i].slot == slot))
    i = (i + 1) & mask;
  if (table_[i].slot == kEmpty) return;
  // Backward-shift deletion: pull later entries of the probe run into the hole
  // when their home position does not lie cyclically in (hole, entry].
  size_t hole = i;
  size_t j = i;
  for (;;) {
    j = (j + 1) & mask;
    if (table_[j].slot == kEmpty) break;
    const size_t h = home(table_[j].hash);
    // An entry stays when its home lies in the cyclic range (hole, j]. With 8 cells, hole 6 and j
    // 1, that range is {7, 0, 1}: an entry with home 0 stays, because moving it to 6 would place
    // it before its home, while an entry with home 5 moves into 6.
    const bool stays = hole <= j ? (hole < h && h <= j) : (hole < h || h <= j);
    if (stays) continue;
    table_[hole] = table_[j];
    hole = j;
  }
  table_[hole] = Entry{0, kEmpty};
  --size_;
}

template <class F>
std::optional<uint32_t> IdPool::HashIndex::find_if(uint64_t hash, F&& matches) const {
  // This also covers an empty table, where the mask would wrap around to all ones.
  if (size_ == 0) return std::nullopt;
  const size_t mask = table_.size() - 1;
  for (size_t i = home(hash); table_[i].slot != kEmpty; i = (i + 1) & mask) {
    if (table_[i].hash == hash && matches(table_[i].slot)) return table_[i].slot;
  }
  return std::nullopt;
}

// ---- pool -------------------------------------------------------------------------

std::optional<std::string_view> IdPool::stored_id(uint32_t slot) const {
  // The sum is taken in 64 bits, so offset plus length cannot wrap. A range that runs past the
  // bytes yields nullopt.
  const uint64_t start = offsets_[slot];
  const uint64_t end = start + lens_[slot];
  if (end > bytes_.size()) return std::nullopt;
  return std::string_view(bytes_).substr(static_cast<size_t>(start), lens_[slot]);
}

std::optional<uint32_t> IdPool::lookup(std::string_view id) const {
  const uint64_t h = fnv1a64(id);
  // The stored bytes are compared, not just hashes, because different ids can collide.
  return index_.find_if(h, [&](uint32_t s) {
    if (!is_live(s)) return false;
    const auto stored = stored_id(s);
    return stored && *stored == id;
  });
}

void IdPool::append_slot(std::string_view id, uint64_t hash, uint8_t alive) {
  offsets_.push_back(static_cast<uint32_t>(bytes_.size()));
  lens_.push_back(static_cast<uint16_t>(id.size()));
  hashes_.push_back(hash);
  alive_.push_back(alive);
  bytes_.append(id);
}

Result<uint32_t> IdPool::get_or_insert(std::string_view id) {
  // An id already present returns its slot before any size or capacity check is made.
  if (auto s = lookup(id)) return *s;
  if (id.size() > kMaxIdLen) return Error(storage_msg::id_too_long(id.size()));
  if (bytes_.size() >= kMaxBytesBeforeInsert) return Error(storage_msg::id_pool_full());
  if (slot_count() >= kMaxSlots) return Error(storage_msg::id_pool_slots_exhausted());
  const auto s = static_cast<uint32_t>(slot_count());
  const uint64_t h = fnv1a64(id);
  append_slot(id, h, 1);
  // The dense flag can only be cleared here. One id that breaks the pattern keeps it false until
  // rebuild_index recomputes it.
  if (dense_ && !is_dense_id(id, s)) dense_ = false;
  index_.insert(h, s);
  ++live_count_;
  return s;
}

std::optional<uint32_t> IdPool::remove(std::string_view id) {
  const auto s = lookup(id);
  if (!s) return std::nullopt;
  // The slot's bytes, offset and hash stay in place. The table entry is removed by its stored
  // hash, so the id is not hashed again.
  alive_[*s] = 0;
  if (live_count_ > 0) --live_count_;
  index_.erase(hashes_[*s], *s);
  return s;
}

std::optional<std::string_view> IdPool::id_of(uint32_t slot) const {
  if (!is_live(slot)) return std::nullopt;
  return stored_id(slot);
}

std::vector<uint32_t> IdPool::live_slots() const {
  std::vector<uint32_t> out;
  out.reserve(static_cast<size_t>(live_count_));
  for (size_t s = 0; s < alive_.size(); ++s)
    if (alive_[s] == 1) out.push_back(static_cast<uint32_t>(s));
  return out;
}

std::vector<std::pair<std::string, uint32_t>> IdPool::live_entries() const {
  std::vector<std::pair<std::string, uint32_t>> out;
  out.reserve(static_cast<size_t>(live_count_));
  for (size_t s = 0; s < alive_.size(); ++s) {
    if (alive_[s] != 1) continue;
    if (auto id = stored_id(static_cast<uint32_t>(s)))
      out.emplace_back(std::string(*id), static_cast<uint32_t>(s));
  }
  return out;
}

// Only a live flag equal to 1 counts as live. The live slots are gathered first so that reserve
// sizes the table once and no insert has to grow it.
void IdPool::rebuild_index() {
  index_.clear();
  live_count_ = 0;
  dense_ = true;
  std::vector<uint32_t> live;
  for (size_t i = 0; i < alive_.size(); ++i)
    if (alive_[i] == 1) live.push_back(static_cast<uint32_t>(i));
  index_.reserve(live.size());
  // Each insert lands at a random spot of a table far larger than the cache;
  // fetching the spot a few inserts ahead hides most of that latency.
  constexpr size_t kAhead = 16;
  for (size_t k = 0; k < live.size(); ++k) {
    if (k + kAhead < live.size()) index_.prefetch(hashes_[live[k + kAhead]]);
    const uint32_t s = live[k];
    index_.insert(hashes_[s], s);
    // Only live slots decide density, so a dead slot holding an odd id does not clear the flag.
    if (dense_) {
      const auto id = stored_id(s);
      if (!id || !is_dense_id(*id, s)) dense_ = false;
    }
  }
  live_count_ = live.size();
}

namespace {
// Slot ranges must lie within the id bytes; the per-slot lists are checked by
// the caller to have the same length.
template <class OutOfBounds>
std::optional<Error> check_ranges(const std::string& bytes, const std::vector<uint32_t>& offsets,
                                  const std::vector<uint16_t>& lens, OutOfBounds&& message) {
  for (size_t i = 0; i < offsets.size(); ++i) {
    const uint64_t start = offsets[i];
    const uint64_t end = start + lens[i];
    if (end > bytes.size()) return Error(message(i, start, end, bytes.size()));
  }
  return std::nullopt;
}
}  // namespace

Result<IdPool> IdPool::from_sparse(std::string bytes, std::vector<uint32_t> offsets,
                                   std::vector<uint16_t> lens, std::vector<uint8_t> alive) {
  // All the lengths and ranges are validated before hashing, so each substr in the loop below
  // stays within bytes.
  if (offsets.size() != lens.size() || offsets.size() != alive.size())
    return Error(
        storage_msg::id_pool_sparse_length_mismatch(offsets.size(), lens.size(), alive.size()));
  if (offsets.size() > kMaxSlots) return Error(storage_msg::id_pool_too_many_slots(offsets.size()));
  if (auto e = check_ranges(bytes, offsets, lens, storage_msg::id_pool_sparse_out_of_bounds))
    return std::move(*e);
  IdPool pool;
  pool.hashes_.reserve(offsets.size());
  for (size_t i = 0; i < offsets.size(); ++i)
    pool.hashes_.push_back(fnv1a64(std::string_view(bytes).substr(offsets[i], lens[i])));
  pool.bytes_ = std::move(bytes);
  pool.offsets_ = std::move(offsets);
  pool.lens_ = std::move(lens);
  pool.alive_ = std::move(alive);
  pool.rebuild_index();
  return pool;
}

Result<IdPool> IdPool::from_legacy(std::string bytes, std::vector<uint32_t> offsets,
                                   std::vector<uint16_t> lens, std::vector<uint64_t> hashes,
                                   std::vector<uint8_t> alive) {
  const size_t n = offsets.size();
  if (lens.size() != n || hashes.size() != n || alive.size() != n)
    return Error(storage_msg::id_pool_legacy_length_mismatch(n, lens.size(), hashes.size(),
                                                             alive.size()));
  if (n > kMaxSlots) return Error(storage_msg::id_pool_too_many_slots(n));
  if (auto e = check_ranges(bytes, offsets, lens, storage_msg::id_pool_legacy_out_of_bounds))
    return std::move(*e);
  IdPool pool;
  pool.bytes_ = std::move(bytes);
  pool.offsets_ = std::move(offsets);
  pool.lens_ = std::move(lens);
  pool.hashes_ = std::move(hashes);
  pool.alive_ = std::move(alive);
  pool.rebuild_index();
  return pool;
}

// Builds the ids "id-0" through "id-(count-1)". Slot i is live when bit i % 8 of byte i / 8 is
// set, counting from the least significant bit.
IdPool IdPool::from_dense(uint32_t count, std::string_view bitset) {
  MIVO_CHECK(bitset.size() >= (uint64_t{count} + 7) / 8,
             "IdPool::from_dense: bitset shorter than the slot count");
  IdPool pool;
  uint64_t id_bytes = 0;
  // Sums 3 + d bytes for each number from 1 to count that has d digits, one decade at a time. The
  // + 4 below adds room for "id-0".
  for (uint64_t from = 1, digits = 1; from <= count; from *= 10, ++digits)
    id_bytes += (3 + digits) * (std::min<uint64_t>(count, from * 10 - 1) - from + 1);
  pool.bytes_.reserve(static_cast<size_t>(id_bytes + 4));
  pool.offsets_.reserve(count);
  pool.lens_.reserve(count);
  pool.hashes_.reserve(count);
  pool.alive_.reserve(count);
  // buf keeps the "id-" prefix, and its digits are overwritten on each pass. append_slot copies
  // the view into bytes_ before the next overwrite.
  char buf[16] = {'i', 'd', '-'};
  for (uint32_t i = 0; i < count; ++i) {
    // Decimal digits of i after "id-", without going through std::string.
    char digits[10];
    int nd = 0;
    uint32_t v = i;
    do {
      digits[nd++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    for (int k = 0; k < nd; ++k) buf[3 + k] = digits[nd - 1 - k];
    const std::string_view id(buf, static_cast<size_t>(3 + nd));
    const uint8_t alive = (static_cast<uint8_t>(bitset[i / 8]) >> (i % 8)) & 1;
    pool.append_slot(id, fnv1a64(id), alive);
  }
  // Every id built here equals "id-" plus its slot, so the rebuild leaves the dense flag set.
  pool.rebuild_index();
  return pool;
}

}  // namespace mivo
