#include "storage/metadata/metadata_json.h"

#include "json/reader.h"
#include "json/writer.h"

namespace mivo {
namespace {

MetadataProperties members_of(JsonValue& object) {
  MetadataProperties out;
  auto& members = object.get_ref<JsonValue::object_t&>();
  out.reserve(members.size());
  for (auto& [name, value] : members) out.emplace(name, std::move(value));
  return out;
}

}  // namespace

void append_properties_json(std::string& out, const MetadataProperties& properties) {
  json::Writer w;
  w.begin_object();
  for (const auto& [name, value] : properties) {
    w.key(name);
    w.write_value(value);
  }
  w.end_object();
  out += w.text();
}

Result<MetadataProperties> properties_from_json(std::string_view text) {
  json::Reader r(text);
  JsonValue object;
  if (!r.read_map(object) || !r.finish()) return Error(r.error().text());
  return members_of(object);
}

}  // namespace mivo
