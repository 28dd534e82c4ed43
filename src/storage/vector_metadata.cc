/*
 * Converts one vector's metadata to and from its compact JSON record. The writer emits the
 * properties object and then the document. The reader first collects the properties into a single
 * JSON value and then moves its members into the metadata.
 */
#include "storage/vector_metadata.h"

#include <optional>

#include "json/reader.h"
#include "json/writer.h"

namespace mivo {

std::string vector_metadata_to_json(const VectorMetadata& m) {
  json::Writer w;
  w.begin_object();
  w.key("properties");
  w.begin_object();
  for (const auto& [name, value] : m.properties) {
    w.key(name);
    w.write_value(value);
  }
  w.end_object();
  w.member("document", m.document);
  w.end_object();
  return w.take();
}

Result<VectorMetadata> vector_metadata_from_json(std::string_view text) {
  json::Reader r(text);
  JsonValue properties;
  VectorMetadata m;
  const bool ok = r.read_record("VectorMetadata", [&](json::Fields& f) {
    f.custom("properties", json::Presence::kRequired, [&](json::Reader& rr) { return rr.read_map(properties); });
    f.with_default("document", m.document);
  });
  if (!ok || !r.finish()) return Error(r.error().text());
  // Both the record read and finish() passed, so the required "properties" field was read by
  // read_map; its members are moved into m rather than copied.
  auto& members = properties.get_ref<JsonValue::object_t&>();
  m.properties.reserve(members.size());
  for (auto& [name, value] : members) m.properties.emplace(name, std::move(value));
  return m;
}

}  // namespace mivo
