/*
 * Builds and maintains the two per-field maps of MetadataIndex: one maps index keys to slot lists,
 * the other maps finite numbers' keys, kept ascending by std::map, to slot lists. Full builds
 * visit entries in ascending slot order, so each list is appended already sorted, and the two maps
 * are built at the same time because each build only reads the entries. add_slot and remove_slot
 * keep lists sorted and free of duplicates by binary search, so single puts and deletes leave the
 * same slots listed as a rebuild, though emptied lists stay. lookup answers a set of values with
 * the union of their lists.
 */
#include "storage/metadata/metadata_index.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "common/parallel.h"
#include "storage/metadata/index_key.h"

namespace mivo {
namespace {

// The entries in ascending slot order.
std::vector<std::pair<uint32_t, const MetadataProperties*>> sorted_slots(const MetadataEntries& entries) {
  std::vector<std::pair<uint32_t, const MetadataProperties*>> slots;
  slots.reserve(entries.size());
  for (const auto& [slot, meta] : entries) slots.emplace_back(slot, &meta.properties);
  // The sort is what lets the builders push_back: a slot is appended only after every smaller
  // slot, so each posting list comes out ascending with no later sort. The pointers point into
  // `entries` and are only good while it is unchanged.
  std::sort(slots.begin(), slots.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return slots;
}

// The number key of a property value, when it is a finite number.
std::optional<uint64_t> finite_number_key(const JsonValue& value) {
  const std::optional<double> x = number_as_double(value);
  // A NaN or infinite value gets no number key, so the numeric map holds only finite numbers; a
  // value with no number form is skipped the same way.
  if (!x || !std::isfinite(*x)) return std::nullopt;
  return number_key(*x);
}

// The inner map of `field`, created empty when missing.
template <class Map>
typename Map::mapped_type& field_map_for(Map& field_map, std::string_view field) {
  auto it = field_map.find(field);
  // The std::string is built only on a miss; the find itself probes with the string_view through
  // the transparent hash.
  if (it == field_map.end()) it = field_map.emplace(std::string(field), typename Map::mapped_type()).first;
  return it->second;
}

void insert_sorted(PostingList& list, uint32_t slot) {
  const auto it = std::lower_bound(list.begin(), list.end(), slot);
  // An equal slot already present is left alone, which keeps duplicates out. The insert shifts the
  // tail, so it costs time linear in the list length.
  if (it == list.end() || *it != slot) list.insert(it, slot);
}

void erase_sorted(PostingList& list, uint32_t slot) {
  // A slot that is not listed leaves the list unchanged.
  const auto it = std::lower_bound(list.begin(), list.end(), slot);
  if (it != list.end() && *it == slot) list.erase(it);
}

}  // namespace

ValueIndex MetadataIndex::build_value_index(const MetadataEntries& entries) {
  ValueIndex values;
  for (const auto& [slot, properties] : sorted_slots(entries)) {
    for (const auto& [field, value] : *properties) {
      std::optional<std::string> key = index_key(value);
      // Values without an index key add nothing to this map.
      if (!key) continue;
      auto& keys = values[field];
      auto it = keys.find(*key);
      // The key is moved into the map only on a miss; on a hit the existing list is reused.
      if (it == keys.end()) it = keys.emplace(std::move(*key), PostingList()).first;
      it->second.push_back(slot);
    }
  }
  return values;
}

NumberIndex MetadataIndex::build_number_index(const MetadataEntries& entries) {
  NumberIndex numbers;
  for (const auto& [slot, properties] : sorted_slots(entries)) {
    for (const auto& [field, value] : *properties) {
      const std::optional<uint64_t> key = finite_number_key(value);
      // operator[] creates the field map and the key's list on first use.
      if (key) numbers[field][*key].push_back(slot);
    }
  }
  return numbers;
}

MetadataIndex MetadataIndex::build(const MetadataEntries& entries) {
  MetadataIndex index;
  // Each lambda writes a different member and only reads `entries`, so the two builds need no
  // locking between them.
  parallel_join([&] { index.values = build_value_index(entries); },
                [&] { index.numbers = build_number_index(entries); });
  return index;
}

void MetadataIndex::add_slot(uint32_t slot, const MetadataProperties& properties) {
  for (const auto& [field, value] : properties) {
    // The two maps are checked separately, so one value can be filed in both.
    if (std::optional<std::string> key = index_key(value)) {
      auto& keys = field_map_for(values, field);
      auto it = keys.find(*key);
      if (it == keys.end()) it = keys.emplace(std::move(*key), PostingList()).first;
      insert_sorted(it->second, slot);
    }
    if (const std::optional<uint64_t> key = finite_number_key(value)) {
      insert_sorted(field_map_for(numbers, field)[*key], slot);
    }
  }
}

// Must be given the properties the slot was filed under; a key not found here leaves the slot
// listed. Only find is used, so no map entries are created.
void MetadataIndex::remove_slot(uint32_t slot, const MetadataProperties& current) {
  for (const auto& [field, value] : current) {
    if (const std::optional<std::string> key = index_key(value)) {
      if (const auto f = values.find(field); f != values.end()) {
        if (const auto k = f->second.find(*key); k != f->second.end()) erase_sorted(k->second, slot);
      }
    }
    if (const std::optional<uint64_t> key = finite_number_key(value)) {
      if (const auto f = numbers.find(field); f != numbers.end()) {
        if (const auto k = f->second.find(*key); k != f->second.end()) erase_sorted(k->second, slot);
      }
    }
  }
}

std::optional<PostingList> MetadataIndex::lookup(std::string_view field, const JsonValue& operand) const {
  const auto f = values.find(field);
  // No entry for the field means nothing is known about it. This returns nothing, which is
  // different from an empty list.
  if (f == values.end()) return std::nullopt;
  PostingList out;
  // Here the field is indexed but the operand is not an array, so the answer is an empty list
  // rather than nothing.
  if (!operand.is_array()) return out;
  for (const JsonValue& v : operand) {
    const std::optional<std::string> key = index_key(v);
    if (!key) continue;
    if (const auto k = f->second.find(*key); k != f->second.end()) posting_union(out, k->second);
  }
  return out;
}

}  // namespace mivo
