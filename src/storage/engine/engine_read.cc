// Reads by id and listings: get, get_many, count, list_all, list_ids and the
// value tally of one metadata field. Every read starts from the id pool (its
// lookup, or its live slots in ascending order), so a deleted vector is never
// returned, and answers from memory: none of them fails.
//
// A live slot without a metadata entry reads as empty properties and no
// document; a filter tests it against the empty object.
#include <algorithm>

#include "json/writer.h"
#include "storage/engine/engine.h"

namespace mivo {

namespace {

const MetadataProperties& empty_properties() {
  static const MetadataProperties kEmpty;
  return kEmpty;
}

bool has_keys(const MetadataFilter* filter) { return filter != nullptr && !filter->empty(); }

// The lazy filtered walk of list_ids: live (id, slot) pairs in slot order,
// each tested only when the walk reaches it.
class FilteredIdIter {
 public:
  FilteredIdIter(const std::vector<std::pair<std::string, uint32_t>>& pairs,
                 const std::unordered_map<uint32_t, const MetadataProperties*>& properties,
                 const MetadataFilter& filter)
      : pairs_(pairs), properties_(properties), filter_(filter) {}

  // The next live id whose properties satisfy the filter; none at the end.
  std::optional<std::string> next() {
    while (at_ < pairs_.size()) {
      const auto& [id, slot] = pairs_[at_++];
      const auto it = properties_.find(slot);
      const MetadataProperties& props = it != properties_.end() ? *it->second : empty_properties();
      if (filter_matches(props, filter_, 0)) return id;
    }
    return std::nullopt;
  }

  // Passes over n satisfying ids, then returns the next one.
  std::optional<std::string> advance(uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
      if (!next()) return std::nullopt;
    }
    return next();
  }

 private:
  const std::vector<std::pair<std::string, uint32_t>>& pairs_;
  const std::unordered_map<uint32_t, const MetadataProperties*>& properties_;
  const MetadataFilter& filter_;
  size_t at_ = 0;
};

// The tally text of one value: a string as itself, anything else as its
// compact JSON text (so the string "3" and the number 3 count together).
std::string tally_text(const JsonValue& value) {
  if (value.is_string()) return value.get<std::string>();
  return json::to_text(value);
}

}  // namespace

std::optional<VectorRecord> Engine::get(std::string_view id) const {
  const std::optional<uint32_t> slot = id_pool.lookup(id);
  if (!slot) return std::nullopt;
  VectorRecord record;
  record.id = std::string(id);
  if (std::optional<VectorMetadata> m = metadata.get(*slot)) {
    record.properties = std::move(m->properties);
    record.document = std::move(m->document);
  }
  return record;
}

std::vector<std::optional<VectorRecord>> Engine::get_many(std::span<const std::string> ids) const {
  std::vector<std::optional<VectorRecord>> out(ids.size());
  std::vector<std::pair<uint32_t, size_t>> found;  // (slot, position)
  std::vector<uint32_t> slots;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (const std::optional<uint32_t> slot = id_pool.lookup(ids[i])) {
      found.emplace_back(*slot, i);
      slots.push_back(*slot);
    }
  }
  std::sort(slots.begin(), slots.end());
  slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
  const std::unordered_map<uint32_t, VectorMetadata> fetched = metadata.fetch_results(slots);
  for (const auto& [slot, i] : found) {
    VectorRecord record;
    record.id = ids[i];
    if (const auto it = fetched.find(slot); it != fetched.end()) {
      record.properties = it->second.properties;
      record.document = it->second.document;
    }
    out[i] = std::move(record);
  }
  return out;
}

uint64_t Engine::count(const MetadataFilter* filter) const {
  if (!has_keys(filter)) return id_pool.live_count();
  const std::vector<uint32_t> slots = id_pool.live_slots();
  const auto properties = metadata.get_many(slots);
  uint64_t matched = 0;
  for (const uint32_t slot : slots) {
    const auto it = properties.find(slot);
    const MetadataProperties& props = it != properties.end() ? *it->second : empty_properties();
    if (filter_matches(props, *filter, 0)) ++matched;
  }
  return matched;
}

std::vector<std::string> Engine::list_all() const {
  std::vector<std::pair<std::string, uint32_t>> pairs = id_pool.live_entries();
  std::vector<std::string> ids;
  ids.reserve(pairs.size());
  for (auto& pair : pairs) ids.push_back(std::move(pair.first));
  return ids;
}

std::vector<std::string> Engine::list_ids(const MetadataFilter* filter, uint64_t offset,
                                          std::optional<uint64_t> limit) const {
  std::vector<std::pair<std::string, uint32_t>> pairs = id_pool.live_entries();
  std::vector<std::string> ids;
  if (!has_keys(filter)) {
    const uint64_t first = std::min<uint64_t>(offset, pairs.size());
    const uint64_t take = std::min<uint64_t>(pairs.size() - first, limit.value_or(pairs.size()));
    ids.reserve(static_cast<size_t>(take));
    for (uint64_t i = first; i < first + take; ++i) ids.push_back(std::move(pairs[i].first));
    return ids;
  }
  if (limit && *limit == 0) return ids;
  std::vector<uint32_t> slots;
  slots.reserve(pairs.size());
  for (const auto& pair : pairs) slots.push_back(pair.second);
  const auto properties = metadata.get_many(slots);
  FilteredIdIter walk(pairs, properties, *filter);
  for (std::optional<std::string> id = offset == 0 ? walk.next() : walk.advance(offset); id; id = walk.next()) {
    ids.push_back(std::move(*id));
    if (limit && ids.size() >= *limit) break;
  }
  return ids;
}

std::unordered_map<std::string, uint64_t> Engine::list_metadata_values(std::string_view field) const {
  const std::vector<uint32_t> slots = id_pool.live_slots();
  const auto properties = metadata.get_many(slots);
  std::unordered_map<std::string, uint64_t> tally;
  for (const uint32_t slot : slots) {
    const auto it = properties.find(slot);
    if (it == properties.end()) continue;
    const JsonValue* value = filter_field_path(*it->second, field);
    if (value == nullptr) continue;
    ++tally[tally_text(*value)];
  }
  return tally;
}

}  // namespace mivo
