/*
 * Builds every error text the JSON reader reports. syntax_text maps each SyntaxCode to a fixed
 * phrase, and the unexpected_* functions describe the value that was found. invalid_type,
 * invalid_value, invalid_length, missing_field, duplicate_field and unknown_variant wrap such a
 * description together with what was expected. with_position appends the line and column last, so
 * a caller builds the message first and positions it afterwards. ticked supplies the backticks and
 * joined the four-part concatenation. Floats are described with format_f64, so a number reads
 * exactly as the writer would print it.
 */
#include "json/json_messages.h"

#include "json/number_text.h"

namespace mivo::json {

// Each enumerator returns its own phrase. The return after the switch is reached only for a value
// outside the enumerators, such as an arbitrary integer cast to SyntaxCode.
std::string_view syntax_text(SyntaxCode code) {
  switch (code) {
    case SyntaxCode::kEofWhileParsingList: return "EOF while parsing a list";
    case SyntaxCode::kEofWhileParsingObject: return "EOF while parsing an object";
    case SyntaxCode::kEofWhileParsingString: return "EOF while parsing a string";
    case SyntaxCode::kEofWhileParsingValue: return "EOF while parsing a value";
    case SyntaxCode::kExpectedColon: return "expected `:`";
    case SyntaxCode::kExpectedListCommaOrEnd: return "expected `,` or `]`";
    case SyntaxCode::kExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case SyntaxCode::kExpectedSomeIdent: return "expected ident";
    case SyntaxCode::kExpectedSomeValue: return "expected value";
    case SyntaxCode::kInvalidEscape: return "invalid escape";
    case SyntaxCode::kInvalidNumber: return "invalid number";
    case SyntaxCode::kNumberOutOfRange: return "number out of range";
    case SyntaxCode::kInvalidUnicodeCodePoint: return "invalid unicode code point";
    case SyntaxCode::kControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case SyntaxCode::kKeyMustBeAString: return "key must be a string";
    case SyntaxCode::kLoneLeadingSurrogateInHexEscape: return "lone leading surrogate in hex escape";
    case SyntaxCode::kTrailingComma: return "trailing comma";
    case SyntaxCode::kTrailingCharacters: return "trailing characters";
    case SyntaxCode::kUnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case SyntaxCode::kRecursionLimitExceeded: return "recursion limit exceeded";
  }
  return "unknown JSON error";
}

std::string unexpected_null() { return "null"; }
std::string unexpected_bool(bool v) { return v ? "boolean `true`" : "boolean `false`"; }
namespace {

// Puts text in backticks after the prefix: ticked("integer ", "5") gives "integer `5`".
std::string ticked(std::string_view prefix, std::string_view text) {
  std::string out(prefix);
  out.push_back('`');
  out += text;
  out.push_back('`');
  return out;
}

}  // namespace

// Signed and unsigned integers share the "integer" wording, so 3 and -3 differ only in their
// digits.
std::string unexpected_unsigned(uint64_t v) { return ticked("integer ", std::to_string(v)); }
std::string unexpected_signed(int64_t v) { return ticked("integer ", std::to_string(v)); }
// format_f64 keeps the ".0" on integral values, so 2.0 reads "floating point `2.0`" and cannot be
// mistaken for "integer `2`".
std::string unexpected_float(double v) { return ticked("floating point ", format_f64(v)); }
std::string unexpected_sequence() { return "sequence"; }
std::string unexpected_map() { return "map"; }

namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the bytes
// there are not a well-formed sequence.
size_t utf8_sequence(std::string_view s, size_t i, uint32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t len;
  // The lead byte's high bits give the length: 110xxxxx means two bytes, 1110xxxx three and
  // 11110xxx four. A continuation byte (10xxxxxx) or a byte of 0xF8 and above takes the failing
  // branch.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  // A sequence that is cut off by the end of s is not well formed.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    // Each continuation byte must have the form 10xxxxxx and adds six bits to cp.
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  return len;
}

void append_hex_escape(std::string& out, uint32_t cp) {
  static const char* kHex = "0123456789abcdef";
  out += "\\u{";
  bool started = false;
  for (int shift = 20; shift >= 0; shift -= 4) {
    const unsigned nib = (cp >> shift) & 0xF;
    if (nib != 0 || started || shift == 0) {
      out.push_back(kHex[nib]);
      started = true;
    }
  }
  out.push_back('}');
}

}  // namespace

// A string as a debugging display quotes it: in double quotes, with quotes,
// backslashes and control characters escaped so the message stays one line.
std::string unexpected_string(std::string_view s) {
  std::string out = "string \"";
  // Walks s one UTF-8 sequence at a time, so multi-byte characters are copied whole rather than
  // escaped byte by byte.
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    const size_t len = utf8_sequence(s, i, cp);
    if (len == 0) {  // cannot happen for reader strings, which are valid UTF-8
      // A byte that starts no well-formed sequence is escaped by its own value, and the walk
      // resumes at the next byte.
      append_hex_escape(out, static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        // The remaining C0 controls, DEL and the C1 range 0x80-0x9F become hex escapes. Every
        // other character is copied as its original bytes.
        if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) {
          append_hex_escape(out, cp);
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

namespace {

std::string joined(std::string_view a, std::string_view b, std::string_view c, std::string_view d) {
  std::string out(a);
  out += b;
  out += c;
  out += d;
  return out;
}

}  // namespace

std::string invalid_type(std::string_view unexpected, std::string_view expected) {
  return joined("invalid type: ", unexpected, ", expected ", expected);
}

std::string invalid_value(std::string_view unexpected, std::string_view expected) {
  return joined("invalid value: ", unexpected, ", expected ", expected);
}

std::string invalid_length(uint64_t length, std::string_view expected) {
  return joined("invalid length ", std::to_string(length), ", expected ", expected);
}

std::string missing_field(std::string_view name) { return ticked("missing field ", name); }

std::string duplicate_field(std::string_view name) { return ticked("duplicate field ", name); }

std::string unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
  std::string out = "unknown variant `";
  out += variant;
  out += "`, ";
  // With no variants the message ends after the comma: "unknown variant `x`, there are no
  // variants".
  if (expected.empty()) return out + "there are no variants";
  out += "expected ";
  auto quoted = [&out](std::string_view name) {
    out.push_back('`');
    out += name;
    out.push_back('`');
  };
  // One name is quoted alone and two are joined by "or". Three or more follow "one of" and are
  // separated by commas: [a, b, c] gives "expected one of `a`, `b`, `c`".
  if (expected.size() == 1) {
    quoted(expected[0]);
  } else if (expected.size() == 2) {
    quoted(expected[0]);
    out += " or ";
    quoted(expected[1]);
  } else {
    out += "one of ";
    for (size_t i = 0; i < expected.size(); ++i) {
      if (i > 0) out += ", ";
      quoted(expected[i]);
    }
  }
  return out;
}

// The two empty parts leave just "struct " followed by the name.
std::string struct_expectation(std::string_view type_name) { return joined("struct ", type_name, "", ""); }

std::string struct_length_expectation(std::string_view type_name, uint64_t fields) {
  // The singular is chosen only for exactly one field: 1 gives "with 1 element", while 0 and 15
  // give "elements".
  return joined("struct ", type_name, " with ", std::to_string(fields)) +
         (fields == 1 ? " element" : " elements");
}

std::string with_position(std::string_view message, uint64_t line, uint64_t column) {
  return joined(message, " at line ", std::to_string(line), " column ") + std::to_string(column);
}

std::string_view not_utf8_stream() { return "stream did not contain valid UTF-8"; }

}  // namespace mivo::json
