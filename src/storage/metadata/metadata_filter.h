// The metadata filter language: a JSON object whose entries are "$and",
// "$or", or a (dotted) field path mapped to a value (equality) or to an
// operator object ("$eq", "$ne", "$gt", "$gte", "$lt", "$lte", "$in", "$nin",
// "$exists", "$contains"). All functions are pure.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/error.h"
#include "json/value.h"
#include "storage/metadata/metadata_entries.h"

namespace mivo {

// A filter is a JSON object; null is taken as the empty filter.
using MetadataFilter = JsonValue;

// Filter objects nested in "$and"/"$or" deeper than this are refused by
// validation and never hold.
inline constexpr size_t MAX_FILTER_DEPTH = 32;

// Checks the whole filter and returns the first problem as an error with its
// fixed text. Operands are not examined.
Status validate_filter(const MetadataFilter& filter);

// Whether the properties of one vector satisfy `filter` at nesting `depth`
// (callers pass 0). Defined for every filter, valid or not; never fails.
bool filter_matches(const MetadataProperties& properties, const MetadataFilter& filter, size_t depth);

// The value at a dotted path ("a.b" is key b inside the object under a), or
// null when the path does not resolve. Arrays are never entered. The result
// points into `properties`.
const JsonValue* filter_field_path(const MetadataProperties& properties, std::string_view path);

// Value equality of the filter language: types must match, an integer never
// equals a float, floats compare as IEEE doubles (0.0 == -0.0), arrays and
// objects element by element.
bool metadata_values_equal(const JsonValue& a, const JsonValue& b);

}  // namespace mivo
