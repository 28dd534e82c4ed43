// Filter shapes that the metadata value index answers without testing each
// slot: top-level equalities, a single "$in", a single "$nin", a single
// numeric range, and a "$or" of equalities on one field.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "storage/metadata/metadata_filter.h"
#include "storage/metadata/metadata_index.h"
#include "storage/metadata/posting_list.h"

namespace mivo {

// Names and values point into the filter they were recognised in.
struct FieldEquality {
  std::string_view field;
  const JsonValue* value;
};

struct NumberBound {
  uint64_t key;  // number_key of the bound
  bool inclusive;
};

struct NumberRange {
  std::string_view field;
  std::optional<NumberBound> lower;
  std::optional<NumberBound> upper;
};

struct FieldOperand {
  std::string_view field;
  const JsonValue* operand;  // the operand array
};

struct OrEqualities {
  std::string_view field;
  std::vector<const JsonValue*> values;
};

// One (field, value) per entry of a filter made only of plain values and
// single "$eq" operator objects.
std::optional<std::vector<FieldEquality>> filter_equalities(const MetadataFilter& filter);
// One field with "$gt"/"$gte"/"$lt"/"$lte" on finite numbers, tightest bounds
// combined. A -0.0 operand is taken as 0.0, which orders the same.
std::optional<NumberRange> filter_single_range(const MetadataFilter& filter);
// One field with a lone "$in" on a non-empty array.
std::optional<FieldOperand> filter_single_in(const MetadataFilter& filter);
// One field with a lone "$nin" on an array (possibly empty).
std::optional<FieldOperand> filter_single_nin(const MetadataFilter& filter);
// A lone "$or" whose elements are each one equality on the same field.
std::optional<OrEqualities> filter_or_equalities(const MetadataFilter& filter);

// True when the filter has one of the five shapes.
bool filter_is_index_exact(const MetadataFilter& filter);

// The slots of `live` (ascending) that satisfy `filter`, taken from the index,
// or nothing when the filter has none of the five shapes or the index cannot
// answer it exactly; the caller then tests every live slot with
// filter_matches. An answer always equals that slot-by-slot test: the index
// declines dotted field names (they resolve through nested objects, the index
// keys top-level names literally), operands without an index key (arrays,
// objects) where the shape would need one, and covers both signs of a zero
// operand, which compare equal.
std::optional<PostingList> index_prefilter(const MetadataIndex& index, const MetadataFilter& filter,
                                           const PostingList& live);

}  // namespace mivo
