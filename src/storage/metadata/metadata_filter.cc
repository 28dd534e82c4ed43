/*
 * Evaluates a JSON filter against one slot's top-level properties. filter_matches checks every
 * top-level entry, and entry_holds handles "$and"/"$or" by recursing with depth + 1. A plain value
 * is an equality test, and an operator object holds only when all of its operators hold. Dotted
 * field names resolve through nested objects via filter_field_path. validate_filter walks the same
 * structure beforehand and reports unknown operators and excess depth, which filter_matches only
 * treats as non-matching.
 */
#include "storage/metadata/metadata_filter.h"

#include <string>

#include "storage/metadata/index_key.h"
#include "storage/metadata/metadata_messages.h"

namespace mivo {
namespace {

using value_t = JsonValue::value_t;

// The operators accepted inside a field's operator object; any other name fails validation and
// never holds.
constexpr std::string_view kOperators[] = {"$eq",  "$ne",  "$gt",     "$gte",   "$lt",
                                           "$lte", "$in",  "$nin",    "$exists", "$contains"};

bool is_operator(std::string_view name) {
  for (const std::string_view op : kOperators) {
    if (name == op) return true;
  }
  return false;
}

bool is_dollar_key(std::string_view key) { return !key.empty() && key.front() == '$'; }

bool is_integer(const JsonValue& v) {
  return v.type() == value_t::number_unsigned || v.type() == value_t::number_integer;
}

// Exact integer equality across the unsigned and signed representations.
bool integers_equal(const JsonValue& a, const JsonValue& b) {
  // Only a signed integer can be negative, so differing signs mean unequal; otherwise both values
  // fit in uint64. Worked: signed -1 against unsigned 18446744073709551615 gives a_neg true and
  // b_neg false, and returns false instead of matching bit patterns.
  const bool a_neg = a.type() == value_t::number_integer && a.get<int64_t>() < 0;
  const bool b_neg = b.type() == value_t::number_integer && b.get<int64_t>() < 0;
  if (a_neg != b_neg) return false;
  if (a_neg) return a.get<int64_t>() == b.get<int64_t>();
  const auto au = a.type() == value_t::number_unsigned ? a.get<uint64_t>() : static_cast<uint64_t>(a.get<int64_t>());
  const auto bu = b.type() == value_t::number_unsigned ? b.get<uint64_t>() : static_cast<uint64_t>(b.get<int64_t>());
  return au == bu;
}

// -1, 0, 1 for x against v, or nothing when the pair is not ordered (mixed
// types, non-scalars, or a NaN).
enum class Order { less, equal, greater, none };

Order compare_for_order(const JsonValue& x, const JsonValue& v) {
  if (x.is_number() && v.is_number()) {
    // Both sides are numbers, so the optional always holds a value. Integers and floats compare on
    // one scale here, unlike in metadata_values_equal.
    const double a = *number_as_double(x);
    const double b = *number_as_double(v);
    if (a < b) return Order::less;
    if (a > b) return Order::greater;
    if (a == b) return Order::equal;
    // Only a NaN fails all three comparisons.
    return Order::none;
  }
  if (x.is_string() && v.is_string()) {
    // std::string compares bytes as unsigned char, so this is byte order.
    const int c = x.get_ref<const std::string&>().compare(v.get_ref<const std::string&>());
    return c < 0 ? Order::less : (c > 0 ? Order::greater : Order::equal);
  }
  return Order::none;
}

bool array_has_equal(const JsonValue& array, const JsonValue& x) {
  for (const JsonValue& e : array) {
    if (metadata_values_equal(e, x)) return true;
  }
  return false;
}

// One operator of an operator object; `x` is null when the field is missing.
bool operator_holds(std::string_view op, const JsonValue* x, const JsonValue& v) {
  // A missing field never satisfies "$eq" and always satisfies "$ne".
  if (op == "$eq") return x != nullptr && metadata_values_equal(*x, v);
  if (op == "$ne") return x == nullptr || !metadata_values_equal(*x, v);
  if (op == "$gt" || op == "$gte" || op == "$lt" || op == "$lte") {
    if (x == nullptr) return false;
    const Order o = compare_for_order(*x, v);
    if (o == Order::none) return false;
    if (op == "$gt") return o == Order::greater;
    // With Order::none already rejected, "not less" means equal or greater.
    if (op == "$gte") return o != Order::less;
    if (op == "$lt") return o == Order::less;
    return o != Order::greater;
  }
  if (op == "$in") return x != nullptr && v.is_array() && array_has_equal(v, *x);
  // A missing field satisfies "$nin" only when the operand is an array.
  if (op == "$nin") return v.is_array() && (x == nullptr || !array_has_equal(v, *x));
  if (op == "$exists") return v.is_boolean() && v.get<bool>() == (x != nullptr);
  if (op == "$contains") {
    // A substring test on strings only; an empty operand string matches every string field.
    return x != nullptr && x->is_string() && v.is_string() &&
           x->get_ref<const std::string&>().find(v.get_ref<const std::string&>()) != std::string::npos;
  }
  return false;
}

// filter_field_path without building a key string for the common undotted key.
const JsonValue* field_value(const MetadataProperties& properties, const std::string& key) {
  // Dotted keys go through filter_field_path; undotted keys take a direct hash lookup.
  if (key.find('.') != std::string::npos) return filter_field_path(properties, key);
  const auto it = properties.find(key);
  return it == properties.end() ? nullptr : &it->second;
}

bool entry_holds(const MetadataProperties& properties, const std::string& key, const JsonValue& value,
                 size_t depth) {
  // An empty "$and" array holds; a non-array, or any non-object element, fails.
  if (key == "$and") {
    if (!value.is_array()) return false;
    for (const JsonValue& e : value) {
      if (!e.is_object() || !filter_matches(properties, e, depth + 1)) return false;
    }
    return true;
  }
  // An empty "$or" fails; non-object elements are skipped rather than failing it.
  if (key == "$or") {
    if (!value.is_array()) return false;
    for (const JsonValue& e : value) {
      if (e.is_object() && filter_matches(properties, e, depth + 1)) return true;
    }
    return false;
  }
  const JsonValue* x = field_value(properties, key);
  // A non-object value is an equality test, which a missing field fails. An empty operator object
  // {} holds even for a missing field, because the loop below never runs.
  if (!value.is_object()) return x != nullptr && metadata_values_equal(*x, value);
  // Object members iterate in ascending byte order of their names.
  for (const auto& [op, operand] : value.items()) {
    if (!is_operator(op) || !operator_holds(op, x, operand)) return false;
  }
  return true;
}

Status validate_at(const MetadataFilter& filter, size_t depth) {
  // Depth counts nested "$and"/"$or" levels.
  if (depth > MAX_FILTER_DEPTH) return Error(metadata_msg::filter_too_deep(MAX_FILTER_DEPTH));
  if (!filter.is_object()) return ok_status();
  for (const auto& [key, value] : filter.items()) {
    if (key == "$and" || key == "$or") {
      // A non-array "$and"/"$or" is not a validation error; filter_matches treats it as false.
      if (!value.is_array()) continue;
      for (const JsonValue& e : value) {
        if (e.is_object()) MIVO_TRY(validate_at(e, depth + 1));
      }
    } else if (is_dollar_key(key)) {
      return Error(metadata_msg::unknown_top_level_operator(key));
    } else if (value.is_object()) {
      for (const auto& [op, operand] : value.items()) {
        if (!is_operator(op)) return Error(metadata_msg::unknown_field_operator(op, key));
      }
    }
  }
  return ok_status();
}

}  // namespace

bool metadata_values_equal(const JsonValue& a, const JsonValue& b) {
  // Integers in either representation compare exactly. An integer and a float have different types
  // and never compare equal, so 1 and 1.0 differ. Floats use ==, so -0.0 equals 0.0 and a NaN
  // equals nothing.
  if (is_integer(a) && is_integer(b)) return integers_equal(a, b);
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case value_t::null:
      return true;
    case value_t::boolean:
      return a.get<bool>() == b.get<bool>();
    case value_t::number_float:
      return a.get<double>() == b.get<double>();
    case value_t::string:
      return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case value_t::array: {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i) {
        if (!metadata_values_equal(a[i], b[i])) return false;
      }
      return true;
    }
    case value_t::object: {
      if (a.size() != b.size()) return false;
      // The pairwise walk depends on both objects iterating their members in the same name order.
      for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
        if (ia.key() != ib.key() || !metadata_values_equal(ia.value(), ib.value())) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

// The first segment is looked up in the hash map and the rest in nested objects. Worked: "a.b"
// with a = {"b": 1} yields the 1, and with a = 5 it yields null.
const JsonValue* filter_field_path(const MetadataProperties& properties, std::string_view path) {
  size_t dot = path.find('.');
  const std::string_view head = path.substr(0, dot);
  const auto top = properties.find(std::string(head));
  if (top == properties.end()) return nullptr;
  const JsonValue* cur = &top->second;
  while (dot != std::string_view::npos) {
    path.remove_prefix(dot + 1);
    dot = path.find('.');
    if (!cur->is_object()) return nullptr;
    const auto& obj = cur->get_ref<const JsonValue::object_t&>();
    const auto it = obj.find(path.substr(0, dot));
    if (it == obj.end()) return nullptr;
    cur = &it->second;
  }
  return cur;
}

Status validate_filter(const MetadataFilter& filter) { return validate_at(filter, 0); }

bool filter_matches(const MetadataProperties& properties, const MetadataFilter& filter, size_t depth) {
  // Past the depth bound a filter matches nothing, even when it was never validated.
  if (depth > MAX_FILTER_DEPTH) return false;
  // A null filter matches every slot; any other non-object filter matches none.
  if (filter.is_null()) return true;
  if (!filter.is_object()) return false;
  for (const auto& [key, value] : filter.items()) {
    if (!entry_holds(properties, key, value, depth)) return false;
  }
  return true;
}

}  // namespace mivo
