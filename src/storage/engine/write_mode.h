// What a write expects of each id it names: insert refuses an id that is
// live, update refuses one that is not, upsert takes either. One byte, with
// the values below; callers select it by the names "insert", "upsert" and
// "update".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace mivo {

enum class WriteMode : uint8_t {
  insert = 0,  // the id must not be live: "ID '{}' already exists"
  upsert = 1,  // either
  update = 2,  // the id must be live: "ID '{}' does not exist"
};

// The mode of one of the names "insert", "upsert", "update" (exact bytes).
inline std::optional<WriteMode> write_mode_from_name(std::string_view name) {
  if (name == "insert") return WriteMode::insert;
  if (name == "upsert") return WriteMode::upsert;
  if (name == "update") return WriteMode::update;
  return std::nullopt;
}

inline std::string_view write_mode_name(WriteMode mode) {
  switch (mode) {
    case WriteMode::insert: return "insert";
    case WriteMode::upsert: return "upsert";
    case WriteMode::update: return "update";
  }
  return "insert";
}

}  // namespace mivo
