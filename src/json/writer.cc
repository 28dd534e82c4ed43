/*
 * Streams JSON text into one string. Each value-writing call first runs before_value, which adds a
 * comma and, in pretty style, a newline with indentation. It decides using a stack with one flag
 * per open container that records whether that container already has a member. key sets after_key_
 * so the value after it gets no separator of its own. Containers must be closed in the order they
 * were opened, since end_object and end_array pop the innermost flag. write_value walks a
 * JsonValue recursively through the same calls.
 */
#include "json/writer.h"

#include <cmath>

#include "json/number_text.h"

namespace mivo::json {

// Bytes that need no escape are copied in runs with one append each; a byte that needs one flushes
// the run before it and moves run past itself. For s = a, newline, b the loop appends "a" and then
// backslash-n, and the final append copies "b".
void append_quoted(std::string& out, std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  out.push_back('"');
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const char* esc = nullptr;
    switch (c) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case '\b': esc = "\\b"; break;
      case '\f': esc = "\\f"; break;
      case '\n': esc = "\\n"; break;
      case '\r': esc = "\\r"; break;
      case '\t': esc = "\\t"; break;
      default:
        // Bytes from 0x20 up, non-ASCII included, skip the flush; only control bytes without a
        // short escape fall through with esc still null.
        if (c >= 0x20) continue;
    }
    out.append(s.substr(run, i - run));
    run = i + 1;
    if (esc != nullptr) {
      out += esc;
    } else {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(s.substr(run));
  out.push_back('"');
}

void Writer::newline_indent() {
  out_.push_back('\n');
  // Called while a container is open, it indents a member one level deeper; called after a pop, it
  // lines the closing bracket up with its opener.
  out_.append(2 * has_member_.size(), ' ');
}

void Writer::before_value() {
  // A value right after its key stays on the key's line, and the key already handled the
  // separator, so only the flag is cleared.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // A top-level value has nothing to separate.
  if (has_member_.empty()) return;
  if (has_member_.back()) out_.push_back(',');
  if (style_ == Style::kPretty) newline_indent();
  has_member_.back() = true;
}

void Writer::key(std::string_view name) {
  before_value();
  append_quoted(out_, name);
  out_ += style_ == Style::kPretty ? ": " : ":";
  after_key_ = true;
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  has_member_.push_back(false);
}

void Writer::end_object() {
  // The flag is read before the pop; a container with no member closes right after its opener,
  // giving {} or [].
  const bool any = has_member_.back();
  has_member_.pop_back();
  if (style_ == Style::kPretty && any) newline_indent();
  out_.push_back('}');
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  has_member_.push_back(false);
}

void Writer::end_array() {
  const bool any = has_member_.back();
  has_member_.pop_back();
  if (style_ == Style::kPretty && any) newline_indent();
  out_.push_back(']');
}

void Writer::write_null() {
  before_value();
  out_ += "null";
}

void Writer::write_bool(bool v) {
  before_value();
  out_ += v ? "true" : "false";
}

void Writer::write_u64(uint64_t v) {
  before_value();
  out_ += std::to_string(v);
}

void Writer::write_i64(int64_t v) {
  before_value();
  out_ += std::to_string(v);
}

void Writer::write_f64(double v) {
  before_value();
  if (std::isfinite(v)) {
    append_f64(out_, v);
  } else {
    out_ += "null";
  }
}

void Writer::write_f32(float v) {
  before_value();
  if (std::isfinite(v)) {
    append_f32(out_, v);
  } else {
    out_ += "null";
  }
}

void Writer::write_string(std::string_view s) {
  before_value();
  append_quoted(out_, s);
}

void Writer::write_value(const JsonValue& v) {
  switch (v.type()) {
    case JsonValue::value_t::boolean: write_bool(v.get<bool>()); return;
    case JsonValue::value_t::number_unsigned: write_u64(v.get<uint64_t>()); return;
    case JsonValue::value_t::number_integer: write_i64(v.get<int64_t>()); return;
    case JsonValue::value_t::number_float: write_f64(v.get<double>()); return;
    case JsonValue::value_t::string: write_string(v.get_ref<const std::string&>()); return;
    case JsonValue::value_t::array:
      begin_array();
      for (const JsonValue& e : v) write_value(e);
      end_array();
      return;
    case JsonValue::value_t::object:
      begin_object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        key(it.key());
        write_value(it.value());
      }
      end_object();
      return;
    // Null and the library's remaining kinds, such as binary, are written as null.
    default: write_null(); return;
  }
}

std::string to_text(const JsonValue& v, Style style) {
  Writer w(style);
  w.write_value(v);
  return w.take();
}

}  // namespace mivo::json
