/*
 * Recognises a few metadata filter shapes and answers them directly from the MetadataIndex:
 * objects whose entries are all equalities, numeric bounds on one field, a single $in or $nin, and
 * a top-level $or of equalities on one field. Each filter_* recogniser returns nullopt for any
 * other shape. index_prefilter tries the shapes in turn and intersects what the index gives with
 * the live list it is passed. When the index cannot give the exact answer, for example for a
 * dotted field or an array value, the result is nullopt.
 */
#include "storage/metadata/filter_prefilter.h"

#include <algorithm>
#include <iterator>
#include <cmath>
#include <string>

#include "storage/metadata/index_key.h"

namespace mivo {
namespace {

// A key that starts with $ names an operator, not a field, so the field-based shapes refuse it.
bool is_dollar_key(std::string_view key) { return !key.empty() && key.front() == '$'; }

bool has_logical_key(const MetadataFilter& filter) {
  return filter.contains("$or") || filter.contains("$and");
}

// The single entry of a one-entry object.
std::pair<std::string_view, const JsonValue*> only_entry(const JsonValue& object) {
  // Every caller checks that size() == 1 first, because on an empty object begin() is end() and
  // must not be read.
  const auto it = object.begin();
  return {it.key(), &it.value()};
}

// The value of an equality: a plain value, or the operand of a lone "$eq".
const JsonValue* equality_value(const JsonValue& value) {
  // For example, {"a": 5} and {"a": {"$eq": 5}} both yield 5, while {"a": {"$gt": 5}} or {"a":
  // {"$eq": 5, "$ne": 3}} yields null and the shape is refused.
  if (!value.is_object()) return &value;
  if (value.size() != 1) return nullptr;
  const auto [op, operand] = only_entry(value);
  return op == "$eq" ? operand : nullptr;
}

std::optional<FieldOperand> single_membership(const MetadataFilter& filter, std::string_view name,
                                              bool allow_empty) {
  if (!filter.is_object() || has_logical_key(filter) || filter.size() != 1) return std::nullopt;
  const auto [field, value] = only_entry(filter);
  if (is_dollar_key(field) || !value->is_object() || value->size() != 1) return std::nullopt;
  const auto [op, operand] = only_entry(*value);
  if (op != name || !operand->is_array()) return std::nullopt;
  // An empty $in is refused, but an empty $nin passes; index_prefilter then returns the whole live
  // list, since nothing is excluded.
  if (!allow_empty && operand->empty()) return std::nullopt;
  return FieldOperand{field, operand};
}

// The index keys holding exactly the values equal to `value` under filter
// equality, or nothing when such values are not in the index (arrays,
// objects, non-finite floats). 0.0 and -0.0 are equal but keyed apart.
std::optional<std::vector<std::string>> equal_keys(const JsonValue& value) {
  std::optional<std::string> key = index_key(value);
  if (!key) return std::nullopt;
  // A float zero of either sign looks up both keys, so {"x": 0.0} also finds ids stored as -0.0;
  // any other value keeps its single key.
  if (value.is_number_float() && value.get<double>() == 0.0) return std::vector<std::string>{"n:0.0", "n:-0.0"};
  return std::vector<std::string>{std::move(*key)};
}

bool is_dotted(std::string_view field) { return field.find('.') != std::string_view::npos; }

// The union of the lists of every key equal to one of `values` under `field`,
// or nothing when the index cannot give it exactly.
std::optional<PostingList> exact_union(const MetadataIndex& index, std::string_view field,
                                       const std::vector<const JsonValue*>& values) {
  if (is_dotted(field)) return std::nullopt;
  const auto f = index.values.find(field);
  // A field the index has no entry for gives nullopt, not an empty list; only the $nin path turns
  // that into an empty exclusion.
  if (f == index.values.end()) return std::nullopt;
  PostingList out;
  for (const JsonValue* v : values) {
    const std::optional<std::vector<std::string>> keys = equal_keys(*v);
    // A single value without an index key, such as an array, spoils the whole union.
    if (!keys) return std::nullopt;
    for (const std::string& k : *keys) {
      if (const auto it = f->second.find(k); it != f->second.end()) posting_union(out, it->second);
    }
  }
  return out;
}

std::vector<const JsonValue*> array_elements(const JsonValue& array) {
  std::vector<const JsonValue*> out;
  out.reserve(array.size());
  for (const JsonValue& e : array) out.push_back(&e);
  return out;
}

std::optional<PostingList> answer_equalities(const MetadataIndex& index, const std::vector<FieldEquality>& eqs,
                                             const PostingList& live) {
  if (index.values.empty()) return std::nullopt;
  std::optional<PostingList> acc;
  for (const FieldEquality& eq : eqs) {
    std::optional<PostingList> list = exact_union(index, eq.field, {eq.value});
    if (!list) return std::nullopt;
    // The first list seeds acc and each later list is intersected into it. eqs is never empty,
    // because filter_equalities refuses an empty filter, so acc is always set when it is
    // dereferenced below.
    acc = acc ? posting_intersect(*acc, *list) : std::move(*list);
  }
  return posting_intersect(*acc, live);
}

std::optional<PostingList> answer_range(const MetadataIndex& index, const NumberRange& range,
                                        const PostingList& live) {
  if (is_dotted(range.field)) return std::nullopt;
  const auto f = index.numbers.find(range.field);
  if (f == index.numbers.end()) return std::nullopt;
  if (range.lower && range.upper) {
    const NumberBound& lo = *range.lower;
    const NumberBound& hi = *range.upper;
    // For example, {"$gt": 5, "$lt": 5} or {"$gte": 7, "$lte": 3} gets an empty list here, before
    // the zero adjustment below can move a bound.
    if (lo.key > hi.key || (lo.key == hi.key && !(lo.inclusive && hi.inclusive))) return PostingList();
  }
  // Bounds come from operands with -0.0 taken as 0.0; a stored -0.0 is keyed
  // one below 0.0 yet compares equal to it, so a bound at zero is widened or
  // narrowed across both keys.
  const uint64_t pos_zero = number_key(0.0);
  const uint64_t neg_zero = number_key(-0.0);
  const auto& numbers = f->second;
  auto begin = numbers.begin();
  if (range.lower) {
    NumberBound lo = *range.lower;
    // For example, {"$gte": 0} starts at the -0.0 key, so stored -0.0 values are included, and an
    // exclusive upper bound of 0 ends before the -0.0 key, so they are excluded. An exclusive
    // lower bound or an inclusive upper bound at zero needs no change.
    if (lo.key == pos_zero && lo.inclusive) lo.key = neg_zero;
    begin = lo.inclusive ? numbers.lower_bound(lo.key) : numbers.upper_bound(lo.key);
  }
  auto end = numbers.end();
  if (range.upper) {
    NumberBound hi = *range.upper;
    if (hi.key == pos_zero && !hi.inclusive) hi.key = neg_zero;
    end = hi.inclusive ? numbers.upper_bound(hi.key) : numbers.lower_bound(hi.key);
  }
  PostingList gathered;
  // begin never passes end: an empty or inverted range was answered above.
  for (auto it = begin; it != end; ++it) {
    gathered.insert(gathered.end(), it->second.begin(), it->second.end());
  }
  // Lists taken from several keys are not in order relative to each other and may share ids, so
  // they are sorted and deduplicated before the intersection.
  std::sort(gathered.begin(), gathered.end());
  gathered.erase(std::unique(gathered.begin(), gathered.end()), gathered.end());
  return posting_intersect(gathered, live);
}

}  // namespace

std::optional<std::vector<FieldEquality>> filter_equalities(const MetadataFilter& filter) {
  // A non-object, an empty filter or one with $or or $and is refused; otherwise each entry must be
  // a plain equality on a field.
  if (!filter.is_object() || filter.empty() || has_logical_key(filter)) return std::nullopt;
  std::vector<FieldEquality> out;
  out.reserve(filter.size());
  for (auto it = filter.begin(); it != filter.end(); ++it) {
    if (is_dollar_key(it.key())) return std::nullopt;
    const JsonValue* v = equality_value(it.value());
    if (v == nullptr) return std::nullopt;
    out.push_back({it.key(), v});
  }
  return out;
}

std::optional<NumberRange> filter_single_range(const MetadataFilter& filter) {
  if (!filter.is_object() || has_logical_key(filter) || filter.size() != 1) return std::nullopt;
  const auto [field, value] = only_entry(filter);
  if (is_dollar_key(field) || !value->is_object() || value->empty()) return std::nullopt;
  NumberRange range{field, std::nullopt, std::nullopt};
  // Operator objects iterate in byte order: "$gt", "$gte", "$lt", "$lte".
  for (auto it = value->begin(); it != value->end(); ++it) {
    const std::string& op = it.key();
    const std::optional<double> x = number_as_double(it.value());
    if (!x || !std::isfinite(*x)) return std::nullopt;
    const uint64_t key = number_key(*x == 0.0 ? 0.0 : *x);
    if (op == "$gt") {
      range.lower = NumberBound{key, false};
    } else if (op == "$gte") {
      // $gt is iterated first, so $gte can only tighten the bound. {"$gt": 3, "$gte": 5} becomes 5
      // inclusive, while {"$gt": 5, "$gte": 5} and {"$gt": 5, "$gte": 3} both stay 5 exclusive.
      // The upper side does the same for $lt and $lte.
      if (!range.lower || range.lower->key < key) {
        range.lower = NumberBound{key, true};
      } else if (range.lower->key == key) {
        range.lower->inclusive = false;
      }
    } else if (op == "$lt") {
      range.upper = NumberBound{key, false};
    } else if (op == "$lte") {
      if (!range.upper || range.upper->key > key) {
        range.upper = NumberBound{key, true};
      } else if (range.upper->key == key) {
        range.upper->inclusive = false;
      }
    } else {
      // Any other operator, such as $eq or $ne, means the object is not a pure range.
      return std::nullopt;
    }
  }
  return range;
}

std::optional<FieldOperand> filter_single_in(const MetadataFilter& filter) {
  return single_membership(filter, "$in", false);
}

std::optional<FieldOperand> filter_single_nin(const MetadataFilter& filter) {
  return single_membership(filter, "$nin", true);
}

std::optional<OrEqualities> filter_or_equalities(const MetadataFilter& filter) {
  if (!filter.is_object() || filter.size() != 1) return std::nullopt;
  const auto [key, elements] = only_entry(filter);
  if (key != "$or" || !elements->is_array() || elements->empty()) return std::nullopt;
  OrEqualities out;
  out.values.reserve(elements->size());
  for (const JsonValue& e : *elements) {
    if (!e.is_object() || e.size() != 1) return std::nullopt;
    const auto [field, value] = only_entry(e);
    if (is_dollar_key(field)) return std::nullopt;
    if (out.values.empty()) {
      // The first element fixes the field. For example, {"$or": [{"c": "red"}, {"c": {"$eq":
      // "blue"}}]} gives field c with the values red and blue, while an element on a second field
      // refuses the shape.
      out.field = field;
    } else if (field != out.field) {
      return std::nullopt;
    }
    const JsonValue* v = equality_value(*value);
    if (v == nullptr) return std::nullopt;
    out.values.push_back(v);
  }
  return out;
}

bool filter_is_index_exact(const MetadataFilter& filter) {
  if (const auto eqs = filter_equalities(filter)) return eqs->size() == filter.size();
  // Only the shape is judged here: index_prefilter can still return nullopt for one of these
  // filters, for example one with a dotted field or an array value.
  return filter_single_in(filter) || filter_single_nin(filter) || filter_or_equalities(filter) ||
         filter_single_range(filter);
}

std::optional<PostingList> index_prefilter(const MetadataIndex& index, const MetadataFilter& filter,
                                           const PostingList& live) {
  if (const auto eqs = filter_equalities(filter)) return answer_equalities(index, *eqs, live);
  if (const auto range = filter_single_range(filter)) return answer_range(index, *range, live);
  if (const auto in = filter_single_in(filter)) {
    std::optional<PostingList> hits = exact_union(index, in->field, array_elements(*in->operand));
    if (!hits) return std::nullopt;
    return posting_intersect(*hits, live);
  }
  if (const auto nin = filter_single_nin(filter)) {
    if (is_dotted(nin->field)) return std::nullopt;
    const std::vector<const JsonValue*> operands = array_elements(*nin->operand);
    for (const JsonValue* v : operands) {
      // This is checked up front because exact_union returns nullopt both for an unindexable value
      // and for an unknown field. Without it, the value_or below would treat an unindexable
      // operand as excluding nothing.
      if (!equal_keys(*v)) return std::nullopt;
    }
    // A field the index has never seen as a scalar excludes nothing.
    const PostingList excluded = exact_union(index, nin->field, operands).value_or(PostingList());
    PostingList out;
    out.reserve(live.size());
    // set_difference walks both lists in ascending order, so live and excluded must both be
    // sorted.
    std::set_difference(live.begin(), live.end(), excluded.begin(), excluded.end(), std::back_inserter(out));
    return out;
  }
  if (const auto ors = filter_or_equalities(filter)) {
    std::optional<PostingList> hits = exact_union(index, ors->field, ors->values);
    if (!hits) return std::nullopt;
    return posting_intersect(*hits, live);
  }
  return std::nullopt;
}

}  // namespace mivo
