/*
 * Turns a MetadataIndex into the metadata.idx bytes and back. The encoder first works out each
 * block's exact length, so the u64 length prefix can go before its block and the output is
 * reserved once. Fields and index keys are written in members_by_key order, so two equal indexes
 * give equal bytes whatever their hash maps' order. The decoder checks the magic, cuts out the two
 * length-prefixed blocks and decodes them side by side into the two members. It drops the whole
 * file if either block fails or any posting list is not strictly ascending.
 */
#include "storage/metadata/metadata_index_file.h"

#include <vector>

#include "common/coding.h"
#include "common/parallel.h"
#include "common/sorted_members.h"
#include "storage/metadata/metadata_index_format.h"

namespace mivo {
namespace {

namespace fmt = metadata_index_format;

// A u64 count plus 4 bytes per slot: three slots take 8 + 12 = 20 bytes.
size_t list_size(const PostingList& list) { return 8 + 4 * list.size(); }

size_t values_block_size(const ValueIndex& values) {
  size_t n = 8;
  for (const auto& [field, keys] : values) {
    // Per field: u64 name length, the name, u64 key count. One field "a" with one key "k" listing
    // slots 1 and 2 takes 8 + (8 + 1 + 8) + (8 + 1 + 16) = 50 bytes. An empty index gives 8 per
    // block, hence the 36-byte file.
    n += 8 + field.size() + 8;
    for (const auto& [key, list] : keys) n += 8 + key.size() + list_size(list);
  }
  return n;
}

size_t numbers_block_size(const NumberIndex& numbers) {
  size_t n = 8;
  for (const auto& [field, entries] : numbers) {
    n += 8 + field.size() + 8;
    // Per entry: the u64 number key, then its list.
    for (const auto& [key, list] : entries) n += 8 + list_size(list);
  }
  return n;
}

void put_list(std::string& out, const PostingList& list) {
  put_u64(out, list.size());
  for (const uint32_t slot : list) put_u32(out, slot);
}

bool get_list(Decoder& in, PostingList& list) {
  // A list that decodes but repeats a slot or is out of order is refused, because add_slot and
  // remove_slot binary-search these lists.
  return in.get_u32_seq(list) && posting_is_strictly_ascending(list);
}

bool decode_values(std::string_view block, ValueIndex& values) {
  Decoder in(block);
  uint64_t fields = 0;
  // Each field takes at least its name length and key count.
  if (!in.get_count(16, fields)) return false;
  // The reserve comes after get_count's check, so it is sized by a count the remaining bytes can
  // hold.
  values.reserve(fields);
  for (uint64_t f = 0; f < fields; ++f) {
    std::string_view name;
    uint64_t keys = 0;
    if (!in.get_bytes(name) || !in.get_count(16, keys)) return false;
    // A repeated field name reuses the earlier inner map, so its keys merge with the ones already
    // read.
    auto& key_map = values[std::string(name)];
    key_map.reserve(keys);
    for (uint64_t k = 0; k < keys; ++k) {
      std::string_view key;
      PostingList list;
      if (!in.get_bytes(key) || !get_list(in, list)) return false;
      // A repeated key replaces the earlier list.
      key_map[std::string(key)] = std::move(list);
    }
  }
  return true;
}

bool decode_numbers(std::string_view block, NumberIndex& numbers) {
  Decoder in(block);
  uint64_t fields = 0;
  // The same 16-byte minimum per field as in block 1.
  if (!in.get_count(16, fields)) return false;
  numbers.reserve(fields);
  for (uint64_t f = 0; f < fields; ++f) {
    std::string_view name;
    uint64_t entries = 0;
    if (!in.get_bytes(name) || !in.get_count(16, entries)) return false;
    // As in block 1, a repeated field name merges into the map already built.
    auto& ordered = numbers[std::string(name)];
    for (uint64_t e = 0; e < entries; ++e) {
      uint64_t key = 0;
      PostingList list;
      if (!in.get_u64(key) || !get_list(in, list)) return false;
      // The writer lists the keys ascending: appending at the end is O(1)
      // where a search from the root is O(log n) per key. Keys out of order
      // still land in their place, and a repeated key keeps its last list.
      auto hint = ordered.empty() || ordered.rbegin()->first < key ? ordered.end() : ordered.lower_bound(key);
      if (hint != ordered.end() && hint->first == key) {
        hint->second = std::move(list);
      } else {
        ordered.emplace_hint(hint, key, std::move(list));
      }
    }
  }
  return true;
}

}  // namespace

std::string encode_metadata_index(const MetadataIndex& index) {
  const size_t l1 = values_block_size(index.values);
  const size_t l2 = numbers_block_size(index.numbers);
  std::string out;
  // The reserve is exact: the magic, two u64 block lengths and the two blocks.
  out.reserve(fmt::kMagicSize + 2 * fmt::kLengthSize + l1 + l2);
  out.append(fmt::kMagic);
  put_u64(out, l1);
  // l1 already counts this u64 field count.
  put_u64(out, index.values.size());
  for (const auto* field : members_by_key(index.values)) {
    put_bytes(out, field->first);
    put_u64(out, field->second.size());
    for (const auto* key : members_by_key(field->second)) {
      put_bytes(out, key->first);
      put_list(out, key->second);
    }
  }
  put_u64(out, l2);
  put_u64(out, index.numbers.size());
  for (const auto* field : members_by_key(index.numbers)) {
    put_bytes(out, field->first);
    put_u64(out, field->second.size());
    // std::map walks its keys ascending, so the numeric entries need no sort.
    for (const auto& [key, list] : field->second) {
      put_u64(out, key);
      put_list(out, list);
    }
  }
  return out;
}

std::optional<MetadataIndex> decode_metadata_index(std::string_view file) {
  // A file shorter than the magic, or with a different magic, is refused before anything is read.
  if (file.size() < fmt::kMagicSize || file.substr(0, fmt::kMagicSize) != fmt::kMagic) return std::nullopt;
  Decoder in(file.substr(fmt::kMagicSize));
  std::string_view block1;
  std::string_view block2;
  // get_bytes takes a length-prefixed slice; bytes after block 2 are never read.
  if (!in.get_bytes(block1) || !in.get_bytes(block2)) return std::nullopt;
  MetadataIndex index;
  // The two blocks are independent; each decode is mostly allocation.
  bool values_ok = false;
  bool numbers_ok = false;
  parallel_join([&] { values_ok = decode_values(block1, index.values); },
                [&] { numbers_ok = decode_numbers(block2, index.numbers); });
  // One failed block discards both, so a partial index is never returned.
  if (!values_ok || !numbers_ok) return std::nullopt;
  return index;
}

}  // namespace mivo
