/*
 * Converts properties to and from the compact JSON text of the metadata files, and offers a fast
 * check in front of the parser. append_properties_json writes the members sorted by name through
 * json::Writer. properties_from_json reads one object with json::Reader and moves its members into
 * the properties map. PlainScanner passes once over a text without allocating and accepts only a
 * narrow part of JSON. A false answer from it tells the caller to run the full parse.
 */
#include "storage/metadata/metadata_json.h"

#include <algorithm>
#include <vector>

#include "common/sorted_members.h"
#include "json/reader.h"
#include "json/writer.h"

namespace mivo {
namespace {

// Moves each member value out of `object`, leaving it hollow; the caller's object is a local that
// is dropped right after.
MetadataProperties members_of(JsonValue& object) {
  MetadataProperties out;
  auto& members = object.get_ref<JsonValue::object_t&>();
  out.reserve(members.size());
  for (auto& [name, value] : members) out.emplace(name, std::move(value));
  return out;
}

}  // namespace

void append_properties_json(std::string& out, const MetadataProperties& properties) {
  // Members by name, so that equal properties give equal bytes whatever the
  // map's history (a text kept from the file and the same entry parsed and
  // written again must not differ).
  json::Writer w;
  w.begin_object();
  for (const auto* member : members_by_key(properties)) {
    w.key(member->first);
    w.write_value(member->second);
  }
  w.end_object();
  out += w.text();
}

Result<MetadataProperties> properties_from_json(std::string_view text) {
  json::Reader r(text);
  JsonValue object;
  // Both the map read and finish must succeed; on failure the reader's own error text is passed
  // through unchanged.
  if (!r.read_map(object) || !r.finish()) return Error(r.error().text());
  return members_of(object);
}

}  // namespace mivo

namespace mivo {
namespace {

// The outermost object is depth 1 and each nested container adds 1. A container that would reach
// depth 64 is refused, so at most 63 levels pass.
constexpr size_t kPlainMaxDepth = 64;
// Digits before the point; with no exponent, any such number stays finite.
constexpr size_t kPlainMaxIntegerDigits = 300;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The scanner behind is_plain_json_object: `at` moves over one value.
class PlainScanner {
 public:
  explicit PlainScanner(std::string_view text) : s_(text) {}

  bool object(size_t depth, bool* empty) {
    // Only the top-level call passes `empty`; nested objects get nullptr.
    if (depth >= kPlainMaxDepth || !take('{')) return false;
    if (take('}')) {
      if (empty != nullptr) *empty = true;
      return true;
    }
    if (empty != nullptr) *empty = false;
    for (;;) {
      // take matches one exact character, so any white space between tokens makes the scan fail.
      if (!string() || !take(':') || !value(depth)) return false;
      if (take('}')) return true;
      if (!take(',')) return false;
    }
  }

  bool at_end() const { return at_ == s_.size(); }

 private:
  bool take(char c) {
    if (at_ < s_.size() && s_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }

  bool literal(std::string_view word) {
    // substr stops at the end of the text, so a cut-off "tru" compares unequal instead of reading
    // past the end.
    if (s_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  bool string() {
    if (!take('"')) return false;
    while (at_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[at_++]);
      if (c == '"') return true;
      // Control bytes, DEL, any byte of 0x80 or above and the backslash all end the scan. So "é"
      // or an escape gives false, meaning "not sure".
      if (c < 0x20 || c >= 0x7F || c == '\\') return false;
    }
    return false;
  }

  bool number() {
    take('-');
    size_t digits = 0;
    // A leading zero may not be followed by a digit: "01" fails, while "0" and "-0.5" pass.
    if (take('0')) {
      digits = 1;
      if (at_ < s_.size() && is_digit(s_[at_])) return false;
    } else {
      while (at_ < s_.size() && is_digit(s_[at_])) {
        ++at_;
        ++digits;
      }
    }
    // digits == 0 also catches any character that is not a value and fell into number's default
    // case, such as "x" or a lone "-". With at most 300 integer digits the value stays below the
    // largest double.
    if (digits == 0 || digits > kPlainMaxIntegerDigits) return false;
    if (take('.')) {
      size_t fraction = 0;
      while (at_ < s_.size() && is_digit(s_[at_])) {
        ++at_;
        ++fraction;
      }
      // "1." has no fraction digits and is refused.
      if (fraction == 0) return false;
    }
    // Only an exponent is refused here. Any other next character is left to the caller, which
    // expects ',', '}' or ']'.
    return at_ == s_.size() || (s_[at_] != 'e' && s_[at_] != 'E');
  }

  bool array(size_t depth) {
    if (depth >= kPlainMaxDepth || !take('[')) return false;
    if (take(']')) return true;
    for (;;) {
      if (!value(depth)) return false;
      if (take(']')) return true;
      if (!take(',')) return false;
    }
  }

  // A member value or array element inside a container at `depth`.
  bool value(size_t depth) {
    // A text that ends inside a container fails here.
    if (at_ >= s_.size()) return false;
    switch (s_[at_]) {
      case '{': return object(depth + 1, nullptr);
      case '[': return array(depth + 1);
      case '"': return string();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  std::string_view s_;
  size_t at_ = 0;
};

}  // namespace

bool is_plain_json_object(std::string_view text, bool& empty) {
  PlainScanner scan(text);
  // at_end rejects anything after the closing brace, white space included.
  return scan.object(1, &empty) && scan.at_end();
}

}  // namespace mivo
