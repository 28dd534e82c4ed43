// Reads by id and listings: get, get_many, count, list_all, list_ids and the
// value tally of one metadata field. Every read starts from the id pool (its
// lookup, or its live slots in ascending order), so a deleted vector is never
// returned, and answers from memory: none of them fails.
//
// A live slot without a metadata entry reads as empty properties and no
// document; a filter tests it against the empty object. The listings walk
// the pool's slots in order and look each slot's metadata up as they go, so a
// page costs what it skips and takes, not a copy of every id.
#include "json/writer.h"
#include "storage/engine/engine.h"

namespace mivo {

namespace {

const MetadataProperties& empty_properties() {
  static const MetadataProperties kEmpty;
  return kEmpty;
}

bool has_keys(const MetadataFilter* filter) { return filter != nullptr && !filter->empty(); }

// The properties a filter sees for a slot: its entry's, or the empty object.
const MetadataProperties& properties_of(const MetadataStore& store, uint32_t slot) {
  const auto it = store.entries().find(slot);
  return it != store.entries().end() ? it->second.properties : empty_properties();
}

// The lazy filtered walk of list_ids: live slots in ascending order, each
// tested only when the walk reaches it, and only the ids taken are copied.
class FilteredIdIter {
 public:
  FilteredIdIter(const IdPool& pool, const MetadataStore& store, const MetadataFilter& filter)
      : pool_(pool), store_(store), filter_(filter) {}

  // The next live id whose properties satisfy the filter; none at the end.
  std::optional<std::string> next() {
    if (std::optional<std::string_view> id = next_id()) return std::string(*id);
    return std::nullopt;
  }

  // Passes over n satisfying ids, then returns the next one.
  std::optional<std::string> advance(uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
      if (!next_id()) return std::nullopt;
    }
    return next();
  }

 private:
  std::optional<std::string_view> next_id() {
    while (at_ < pool_.slot_count()) {
      const auto slot = static_cast<uint32_t>(at_++);
      const std::optional<std::string_view> id = pool_.id_of(slot);
      if (id && filter_matches(properties_of(store_, slot), filter_, 0)) return id;
    }
    return std::nullopt;
  }

  const IdPool& pool_;
  const MetadataStore& store_;
  const MetadataFilter& filter_;
  uint64_t at_ = 0;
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
  // One lookup per id, one copy of the metadata per position (an id given
  // twice gets two records).
  std::vector<std::optional<VectorRecord>> out(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    const std::optional<uint32_t> slot = id_pool.lookup(ids[i]);
    if (!slot) continue;
    VectorRecord& record = out[i].emplace();
    record.id = ids[i];
    if (const auto it = metadata.entries().find(*slot); it != metadata.entries().end()) {
      record.properties = it->second.properties;
      record.document = it->second.document;
    }
  }
  return out;
}

uint64_t Engine::count(const MetadataFilter* filter) const {
  if (!has_keys(filter)) return id_pool.live_count();
  uint64_t matched = 0;
  for (uint64_t s = 0; s < id_pool.slot_count(); ++s) {
    const auto slot = static_cast<uint32_t>(s);
    if (id_pool.is_live(slot) && filter_matches(properties_of(metadata, slot), *filter, 0)) ++matched;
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
  std::vector<std::string> ids;
  if (limit && *limit == 0) return ids;
  if (!has_keys(filter)) {
    // Only the ids of the page are copied.
    uint64_t skipped = 0;
    for (uint64_t s = 0; s < id_pool.slot_count(); ++s) {
      const auto slot = static_cast<uint32_t>(s);
      if (!id_pool.is_live(slot)) continue;
      if (skipped < offset) {
        ++skipped;
        continue;
      }
      if (const std::optional<std::string_view> id = id_pool.id_of(slot)) ids.emplace_back(*id);
      if (limit && ids.size() >= *limit) break;
    }
    return ids;
  }
  FilteredIdIter walk(id_pool, metadata, *filter);
  for (std::optional<std::string> id = offset == 0 ? walk.next() : walk.advance(offset); id; id = walk.next()) {
    ids.push_back(std::move(*id));
    if (limit && ids.size() >= *limit) break;
  }
  return ids;
}

std::unordered_map<std::string, uint64_t> Engine::list_metadata_values(std::string_view field) const {
  std::unordered_map<std::string, uint64_t> tally;
  for (uint64_t s = 0; s < id_pool.slot_count(); ++s) {
    const auto slot = static_cast<uint32_t>(s);
    if (!id_pool.is_live(slot)) continue;
    const auto it = metadata.entries().find(slot);
    if (it == metadata.entries().end()) continue;  // no entry: nothing to tally
    const JsonValue* value = filter_field_path(it->second.properties, field);
    if (value != nullptr) ++tally[tally_text(*value)];
  }
  return tally;
}

}  // namespace mivo
