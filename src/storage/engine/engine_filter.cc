// Filter candidates: the live slots whose metadata matches a filter, from the
// metadata value index when the filter has a shape the index answers exactly,
// else by testing each live slot.
#include <optional>
#include <string>
#include <string_view>

#include "storage/engine/engine.h"
#include "storage/metadata/filter_prefilter.h"
#include "storage/metadata/index_key.h"
#include "storage/metadata/metadata_index.h"
#include "storage/metadata/metadata_filter.h"

namespace mivo {

std::optional<PostingList> Engine::prefilter(const MetadataFilter& filter, const PostingList& live) const {
  return index_prefilter(metadata.index(), filter, live);
}

PostingList Engine::retain_matching(std::span<const uint32_t> slots, const MetadataFilter& filter) const {
  const auto properties = metadata.get_many(slots);
  static const MetadataProperties kEmpty;
  PostingList out;
  for (const uint32_t slot : slots) {
    const auto it = properties.find(slot);
    if (filter_matches(it == properties.end() ? kEmpty : *it->second, filter, 0)) out.push_back(slot);
  }
  return out;
}

namespace {

// The postings of `value` under a top-level `field` when the index's list is
// exactly the set of slots holding a value equal to it: a string, a boolean,
// null or an integer (one index key each; floats are left to the general
// road, where 0.0 and -0.0 share equality but not a key), on a field name
// without a dot (a dotted name is a path into nested objects, which the index
// does not hold). Nothing otherwise, or when the index has no such field.
std::optional<const PostingList*> exact_postings(const MetadataIndex& index, std::string_view field,
                                                 const JsonValue& value) {
  static const PostingList kNone;
  if (field.find('.') != std::string_view::npos) return std::nullopt;
  if (!(value.is_string() || value.is_boolean() || value.is_null() || value.is_number_integer())) {
    return std::nullopt;
  }
  const auto f = index.values.find(field);
  if (f == index.values.end()) return std::nullopt;
  const std::optional<std::string> key = index_key(value);
  if (!key) return std::nullopt;
  const auto k = f->second.find(*key);
  return k == f->second.end() ? &kNone : &k->second;
}

}  // namespace

// The index answer for the shapes whose lists are exact without the live
// list: equalities and single-field "$in" lists of such values. Taking
// liveness slot by slot costs the answer's length instead of a walk over
// every live slot, which is what makes a selective filter cheap on a large
// collection. Every other filter goes the general way.
std::optional<PostingList> Engine::selective_prefilter(const MetadataFilter& filter) const {
  const MetadataIndex& index = metadata.index();
  if (index.values.empty()) return std::nullopt;
  std::optional<PostingList> acc;
  if (const auto eqs = filter_equalities(filter)) {
    for (const FieldEquality& eq : *eqs) {
      const std::optional<const PostingList*> list = exact_postings(index, eq.field, *eq.value);
      if (!list) return std::nullopt;
      acc = acc ? posting_intersect(*acc, **list) : **list;
    }
  } else if (const auto in = filter_single_in(filter)) {
    acc.emplace();
    for (const JsonValue& v : *in->operand) {
      const std::optional<const PostingList*> list = exact_postings(index, in->field, v);
      if (!list) return std::nullopt;
      posting_union(*acc, **list);
    }
  } else {
    return std::nullopt;
  }
  PostingList out;
  out.reserve(acc->size());
  for (const uint32_t slot : *acc) {
    if (id_pool.is_live(slot)) out.push_back(slot);
  }
  return out;
}

PostingList Engine::filter_candidates(const MetadataFilter& filter) const {
  if (std::optional<PostingList> answer = selective_prefilter(filter)) return std::move(*answer);
  PostingList live = id_pool.live_slots();
  // The index answers are exact (filter_prefilter.h): taken without a second
  // test.
  if (std::optional<PostingList> answer = prefilter(filter, live)) return std::move(*answer);
  return retain_matching(live, filter);
}

}  // namespace mivo
