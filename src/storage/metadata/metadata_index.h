// The metadata value index: for each top-level field, which slots hold which
// scalar value (by index key) and, for numbers, the slots in numeric order.
// Only the store changes it, so it needs no lock of its own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "json/value.h"
#include "storage/metadata/metadata_entries.h"
#include "storage/metadata/posting_list.h"

namespace mivo {

// Lets the index maps be probed with a string_view without building a string.
struct IndexStringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

template <class V>
using IndexStringMap = std::unordered_map<std::string, V, IndexStringHash, std::equal_to<>>;

// field -> index_key -> slots
using ValueIndex = IndexStringMap<IndexStringMap<PostingList>>;
// field -> number_key (ascending) -> slots
using NumberIndex = IndexStringMap<std::map<uint64_t, PostingList>>;

struct MetadataIndex {
  ValueIndex values;
  NumberIndex numbers;

  // Full builds; every list comes out ascending because slots are visited in
  // ascending order.
  static ValueIndex build_value_index(const MetadataEntries& entries);
  static NumberIndex build_number_index(const MetadataEntries& entries);
  static MetadataIndex build(const MetadataEntries& entries);

  // Files `slot` under every indexable property of `properties`. Adding a slot
  // twice keeps it once.
  void add_slot(uint32_t slot, const MetadataProperties& properties);

  // Takes `slot` out of the lists of its current properties (the ones the
  // store holds for it). Emptied lists and maps stay until the next build.
  void remove_slot(uint32_t slot, const MetadataProperties& current);

  // The union of the lists of `values` (a JSON array; other values are taken
  // as an empty list) under `field`. Values without an index key add nothing.
  // Nothing when the index holds no scalar for `field`.
  std::optional<PostingList> lookup(std::string_view field, const JsonValue& values) const;

  bool operator==(const MetadataIndex&) const = default;
};

}  // namespace mivo
