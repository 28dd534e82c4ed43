// The exact JSON writer. Two writes of equal values give equal bytes:
// members come in the order they are written (records: declaration order;
// JSON values: objects key-sorted, since JsonValue keeps them so), numbers as
// their shortest round-trip text (number_text.h), a non-finite float as null.
//
// Compact style has no white space at all. Pretty style puts every member or
// element on its own line, indented two spaces per level, ": " between key and
// value, empty containers as "[]" and "{}", and no newline at the end.
//
// Strings escape the double quote and the backslash with a backslash; \b, \f,
// \n, \r, \t; other characters below 0x20 as \u00XX with lower-case hex; all
// other bytes, non-ASCII included, pass unchanged.
//
// Declaring how a type is written: give it a
// `void write_json(json::Writer&, const T&)` overload in its own namespace.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace mivo::json {

enum class Style { kCompact, kPretty };

class Writer;

template <class T, class Enable = void>
struct Encode {
  static void write(Writer& w, const T& v) { write_json(w, v); }
};

class Writer {
 public:
  explicit Writer(Style style = Style::kCompact) : style_(style) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);

  void write_null();
  void write_bool(bool v);
  void write_u64(uint64_t v);
  void write_i64(int64_t v);
  void write_f64(double v);  // null when not finite
  void write_f32(float v);   // at float precision; null when not finite
  void write_string(std::string_view s);
  void write_value(const JsonValue& v);

  template <class T>
  void write(const T& v) {
    Encode<T>::write(*this, v);
  }
  template <class T>
  void member(std::string_view name, const T& v) {
    key(name);
    Encode<T>::write(*this, v);
  }

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void newline_indent();

  std::string out_;
  Style style_;
  std::vector<bool> has_member_;  // per open container
  bool after_key_ = false;
};

// Appends s as a JSON string literal.
void append_quoted(std::string& out, std::string_view s);

template <>
struct Encode<bool> {
  static void write(Writer& w, bool v) { w.write_bool(v); }
};
template <>
struct Encode<uint8_t> {
  static void write(Writer& w, uint8_t v) { w.write_u64(v); }
};
template <>
struct Encode<uint16_t> {
  static void write(Writer& w, uint16_t v) { w.write_u64(v); }
};
template <>
struct Encode<uint32_t> {
  static void write(Writer& w, uint32_t v) { w.write_u64(v); }
};
template <>
struct Encode<uint64_t> {
  static void write(Writer& w, uint64_t v) { w.write_u64(v); }
};
template <>
struct Encode<int32_t> {
  static void write(Writer& w, int32_t v) { w.write_i64(v); }
};
template <>
struct Encode<int64_t> {
  static void write(Writer& w, int64_t v) { w.write_i64(v); }
};
template <>
struct Encode<double> {
  static void write(Writer& w, double v) { w.write_f64(v); }
};
template <>
struct Encode<float> {
  static void write(Writer& w, float v) { w.write_f32(v); }
};
template <>
struct Encode<std::string> {
  static void write(Writer& w, const std::string& v) { w.write_string(v); }
};
template <>
struct Encode<std::string_view> {
  static void write(Writer& w, std::string_view v) { w.write_string(v); }
};
template <>
struct Encode<JsonValue> {
  static void write(Writer& w, const JsonValue& v) { w.write_value(v); }
};
template <class T>
struct Encode<std::vector<T>> {
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const T& x : v) Encode<T>::write(w, x);
    w.end_array();
  }
};
// Absent is written as null.
template <class T>
struct Encode<std::optional<T>> {
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) {
      Encode<T>::write(w, *v);
    } else {
      w.write_null();
    }
  }
};

template <class T>
std::string encode(const T& v, Style style = Style::kCompact) {
  Writer w(style);
  w.write(v);
  return w.take();
}

// A JSON value as text; nested objects come out with their keys sorted.
std::string to_text(const JsonValue& v, Style style = Style::kCompact);

}  // namespace mivo::json
