// The JSON value type used for metadata values, filters and request bodies.
// Numbers keep their kind as read: an unsigned integer, a negative integer or
// a double. Object members are kept sorted by key (byte-wise).
#pragma once

#include <nlohmann/json.hpp>

namespace mivo {

using JsonValue = nlohmann::json;

}  // namespace mivo
