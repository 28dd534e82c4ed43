// The strict JSON reader: reads a JSON text straight into typed values.
//
// Strict means: every value must have the type its destination declares;
// integers are range-checked; a record's unknown keys are skipped, a key
// given twice is refused as soon as it is read, and missing required keys are
// reported in declaration order. A record is read from an object or from the
// positional array form (its fields in declaration order). Every error ends
// with " at line L column C" (json_messages.h holds the texts).
//
// Declaring how a type is read: give it a `read_json` overload in its own
// namespace, found by argument-dependent lookup:
//
//   bool read_json(json::Reader& r, IndexState& s) {
//     s = IndexState{};                       // the defaults of absent keys
//     return r.read_record("IndexState", [&](json::Fields& f) {
//       f.required("max_degree", s.max_degree);
//       f.with_default("ef_construction", s.ef_construction);
//       ...
//     });
//   }
//
// and read a whole text with `json::decode<IndexState>(text)`.
//
// Nesting is limited to 127 levels of arrays and objects; values skipped
// under unknown keys are exempt, and are skipped without recursion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/error.h"
#include "json/json_messages.h"
#include "json/value.h"

namespace mivo::json {

struct ReadError {
  std::string message;  // without the position
  uint64_t line = 0;    // counted from 1
  uint64_t column = 0;  // bytes from the start of the line up to the reader's position
  // Where the failing value sits, for example "ids[1]" or "metadatas[2].color";
  // a key that could not be read stands as "?" ("metadatas[0].?"). Empty for
  // failures of the text as a whole (a path of nothing but "?" included), or
  // when path tracking is off. An element's position counts from the moment
  // the reader looks for that element, so a missing "," before the second
  // element of ids is at "ids[1]"; a member's name counts from its key on,
  // so a missing ":" after the key color is at "color".
  std::string path;
  // True when the text is not well-formed JSON (or nests too deep); false when
  // it is well-formed but of the wrong shape.
  bool syntax = false;

  // "<message> at line L column C".
  std::string text() const;
};

struct ReaderOptions {
  // Record the path of the failing value in ReadError::path.
  bool track_path = false;
  // Accept anything after the top-level value instead of failing with
  // "trailing characters" (for inputs such as request bodies whose rest is
  // not examined). Honoured by decode(); Reader::finish() always checks.
  bool ignore_rest = false;
};

class Reader;

template <class T, class Enable = void>
struct Decode;

// How a record's field behaves when its key (object form) or its element
// (array form) is absent.
enum class Presence {
  kRequired,     // object: "missing field"; array: "invalid length"
  kWithDefault,  // both forms: the slot keeps the value it holds
  kOptional,     // object: the slot keeps its value; array: "invalid length"
};

// The fields of one record, in declaration order. Each slot holds its default
// before the read begins.
class Fields {
 public:
  template <class T>
  Fields& required(std::string_view name, T& slot) {
    return add(name, Presence::kRequired, slot);
  }
  template <class T>
  Fields& with_default(std::string_view name, T& slot) {
    return add(name, Presence::kWithDefault, slot);
  }
  template <class T>
  Fields& optional(std::string_view name, std::optional<T>& slot) {
    return add(name, Presence::kOptional, slot);
  }
  // A field read by a function of its own, for example an integer whose
  // messages name another kind: [&](Reader& r) { return r.read_uint(x, "usize"); }.
  Fields& custom(std::string_view name, Presence presence, std::function<bool(Reader&)> read) {
    fields_.push_back(Field{name, presence, nullptr, nullptr, std::move(read)});
    return *this;
  }

  size_t size() const { return fields_.size(); }

 private:
  friend class Reader;
  struct Field {
    std::string_view name;
    Presence presence;
    bool (*read)(Reader&, void*);
    void* slot;
    std::function<bool(Reader&)> custom;
  };

  template <class T>
  Fields& add(std::string_view name, Presence presence, T& slot) {
    fields_.push_back(Field{name, presence, &read_slot<T>, &slot, {}});
    return *this;
  }
  template <class T>
  static bool read_slot(Reader& r, void* slot) {
    return Decode<T>::read(r, *static_cast<T*>(slot));
  }

  std::vector<Field> fields_;
};

// Reads values from one JSON text, front to back. Every read_* consumes one
// value (and the white space before it) and returns true, or records the error
// and returns false; after a false the reader is done and error() tells why.
class Reader {
 public:
  static constexpr int kMaxDepth = 128;

  explicit Reader(std::string_view text, ReaderOptions options = {});
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  bool read_bool(bool& v);
  // An unsigned integer no larger than `max`; `expected` names the kind in
  // messages ("u64", "u32", "usize", ...).
  bool read_uint(uint64_t& v, std::string_view expected, uint64_t max = UINT64_MAX);
  template <class U>
  bool read_uint(U& v, std::string_view expected) {
    uint64_t x = 0;
    if (!read_uint(x, expected, std::numeric_limits<U>::max())) return false;
    v = static_cast<U>(x);
    return true;
  }
  bool read_i64(int64_t& v);
  // Any JSON number.
  bool read_f64(double& v);
  // Any JSON number, rounded to the nearest float.
  bool read_f32(float& v);
  // A JSON array of numbers; the same values and errors as reading each
  // element with read_f64, and several times faster for plain numbers.
  bool read_f64_seq(std::vector<double>& v);
  bool read_string(std::string& v);
  // Any JSON value. A key repeated inside an object keeps its last value.
  bool read_value(JsonValue& v);
  // A JSON object of any values (an error names "a map" when it is not one).
  bool read_map(JsonValue& v);
  // Any well-formed JSON value, discarded, without depth limit or recursion.
  bool skip_value();
  // Consumes a null when one comes next; otherwise consumes nothing but white space.
  bool read_null(bool& was_null);
  // A unit enum: one of `names` as a string, or the one-key object
  // {"<name>": null}. `index` receives the position of the name.
  bool read_variant(std::span<const std::string_view> names, size_t& index);
  template <class E, size_t N>
  bool read_enum(const std::string_view (&names)[N], E& v) {
    size_t i = 0;
    if (!read_variant(std::span<const std::string_view>(names, N), i)) return false;
    v = static_cast<E>(i);
    return true;
  }

  // A JSON array; `element(Reader&)` reads one element and returns false on error.
  template <class F>
  bool read_seq(F&& element, std::string_view expected = "a sequence") {
    if (!begin_seq(expected)) return false;
    bool ok = true;
    bool first = true;
    for (size_t i = 0;; ++i) {
      bool more = false;
      push_index(i);
      if (!next_element(first, more)) {
        ok = false;
        break;
      }
      if (!more) {
        pop_path();
        break;
      }
      const bool read = element(*this);
      pop_path();
      if (!read) {
        ok = false;
        break;
      }
    }
    return end_seq(ok);
  }

  // A record of `type_name` ("Manifest" gives "struct Manifest" in messages).
  bool read_record(std::string_view type_name, const Fields& fields);
  template <class F>
  bool read_record(std::string_view type_name, F&& declare_fields) {
    Fields fields;
    declare_fields(fields);
    return read_record(type_name, static_cast<const Fields&>(fields));
  }

  // Only white space may follow the value read last.
  bool finish();

  bool failed() const { return failed_; }
  const ReadError& error() const { return error_; }

  // ---- building blocks of read_seq ----
  bool begin_seq(std::string_view expected);
  bool next_element(bool& first, bool& more);
  bool end_seq(bool ok);
  void push_index(size_t index);
  void push_name(std::string_view name);
  // A key not (yet) read as a string: "?" in the path.
  void push_unknown_key();
  void pop_path();

 private:
  struct Number {
    enum class Kind { kUnsigned, kSigned, kFloat } kind = Kind::kUnsigned;
    uint64_t u = 0;
    int64_t i = 0;
    double f = 0;
  };

  int peek() const;
  int peek_ws();
  void eat() { ++pos_; }
  int next();

  bool fail_syntax_at(SyntaxCode code, size_t index);
  bool fail_peek(SyntaxCode code);
  bool fail_here(SyntaxCode code);
  bool fail_shape(std::string message);
  void fix_position();
  void record_path();
  bool peek_invalid_type(std::string_view expected);

  bool parse_ident(std::string_view rest);
  bool parse_number(bool positive, bool skipping, Number* out);
  bool read_number(Number& n);
  bool parse_str(std::string& out);
  bool ignore_str();
  bool parse_escape(std::string& out);
  bool decode_hex_escape(uint16_t& v);
  bool enter();
  bool next_key(bool& first, bool& more, std::string& key);
  bool parse_object_colon();
  bool end_map(bool ok);
  bool read_identifier(std::span<const std::string_view> names, size_t& index);
  bool read_object_members(JsonValue& v);

  std::string_view in_;
  size_t pos_ = 0;
  int depth_ = 0;
  ReaderOptions options_;
  bool failed_ = false;
  bool positioned_ = false;
  ReadError error_;
  struct Segment {
    enum class Kind { kIndex, kName, kUnknownKey } kind = Kind::kName;
    std::string name;
    size_t index = 0;
  };
  std::vector<Segment> path_;
};

// ---- how the standard types are read ----

template <class T, class Enable>
struct Decode {
  // Types of the system declare `bool read_json(json::Reader&, T&)`.
  static bool read(Reader& r, T& v) { return read_json(r, v); }
};
template <>
struct Decode<bool> {
  static bool read(Reader& r, bool& v) { return r.read_bool(v); }
};
template <>
struct Decode<uint8_t> {
  static bool read(Reader& r, uint8_t& v) { return r.read_uint(v, "u8"); }
};
template <>
struct Decode<uint16_t> {
  static bool read(Reader& r, uint16_t& v) { return r.read_uint(v, "u16"); }
};
template <>
struct Decode<uint32_t> {
  static bool read(Reader& r, uint32_t& v) { return r.read_uint(v, "u32"); }
};
template <>
struct Decode<uint64_t> {
  static bool read(Reader& r, uint64_t& v) { return r.read_uint(v, "u64"); }
};
template <>
struct Decode<int64_t> {
  static bool read(Reader& r, int64_t& v) { return r.read_i64(v); }
};
template <>
struct Decode<double> {
  static bool read(Reader& r, double& v) { return r.read_f64(v); }
};
template <>
struct Decode<float> {
  static bool read(Reader& r, float& v) { return r.read_f32(v); }
};
template <>
struct Decode<std::string> {
  static bool read(Reader& r, std::string& v) { return r.read_string(v); }
};
template <>
struct Decode<JsonValue> {
  static bool read(Reader& r, JsonValue& v) { return r.read_value(v); }
};
template <class T>
struct Decode<std::vector<T>> {
  static bool read(Reader& r, std::vector<T>& v) {
    v.clear();
    return r.read_seq([&v](Reader& rr) {
      v.emplace_back();
      return Decode<T>::read(rr, v.back());
    });
  }
};
template <>
struct Decode<std::vector<double>> {
  static bool read(Reader& r, std::vector<double>& v) { return r.read_f64_seq(v); }
};
// null reads as absent.
template <class T>
struct Decode<std::optional<T>> {
  static bool read(Reader& r, std::optional<T>& v) {
    bool was_null = false;
    if (!r.read_null(was_null)) return false;
    if (was_null) {
      v.reset();
      return true;
    }
    T value{};
    if (!Decode<T>::read(r, value)) return false;
    v = std::move(value);
    return true;
  }
};

// Reads a whole text as one T. The error is the reader's text with its position.
template <class T>
Result<T> decode(std::string_view text, ReaderOptions options = {}) {
  Reader r(text, options);
  T value{};
  if (!Decode<T>::read(r, value) || (!options.ignore_rest && !r.finish())) {
    return Error(r.error().text());
  }
  return value;
}

// Any JSON text as a value, with the reader's errors.
Result<JsonValue> parse(std::string_view text);

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates).
bool is_valid_utf8(std::string_view bytes);

}  // namespace mivo::json
