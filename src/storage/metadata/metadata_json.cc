#include "storage/metadata/metadata_json.h"

namespace mivo {

void append_properties_json(std::string& out, const MetadataProperties& properties) {
  out.push_back('{');
  bool first = true;
  for (const auto& [name, value] : properties) {
    if (!first) out.push_back(',');
    first = false;
    out += JsonValue(name).dump(-1, ' ', false, JsonValue::error_handler_t::replace);
    out.push_back(':');
    out += value.dump(-1, ' ', false, JsonValue::error_handler_t::replace);
  }
  out.push_back('}');
}

Result<MetadataProperties> properties_from_json(std::string_view text) {
  JsonValue v = JsonValue::parse(text.begin(), text.end(), nullptr, false);
  if (v.is_discarded()) return Error("invalid JSON");
  if (!v.is_object()) return Error("invalid type: expected a map");
  MetadataProperties out;
  for (auto& [k, x] : v.items()) out.emplace(k, std::move(x));
  return out;
}

Result<VectorMetadata> metadata_record_from_json(std::string_view text) {
  JsonValue v = JsonValue::parse(text.begin(), text.end(), nullptr, false);
  if (v.is_discarded() || !v.is_object()) return Error("invalid JSON");
  if (!v.contains("properties") || !v["properties"].is_object()) return Error("missing field `properties`");
  VectorMetadata m;
  for (auto& [k, x] : v["properties"].items()) m.properties.emplace(k, std::move(x));
  if (v.contains("document") && v["document"].is_string()) m.document = v["document"].get<std::string>();
  return m;
}

}  // namespace mivo
