/*
 * Reads JSON text into typed values or a JsonValue tree through one Reader, which holds the input,
 * a byte position, a nesting depth and the first error. Callers drive it with
 * begin_seq/next_element/end_seq and next_key/parse_object_colon/end_map, or with read_record,
 * read_variant and the scalar readers. Every method returns false once the reader has failed, and
 * finish checks that only white space follows. Syntax errors are positioned where they occur and
 * shape errors when the enclosing value closes. With track_path set, the stack of path segments is
 * rendered into a path at the moment of failure.
 */
#include "json/reader.h"

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

#include "json/json_messages.h"

namespace mivo::json {

namespace {

using SC = SyntaxCode;

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Returns -1 for a byte that is not a hex digit. decode_hex_escape checks for it only after
// reading all four digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes cp as one to four UTF-8 bytes according to its range. Callers pass either a BMP unit
// outside the surrogates or a combined supplementary code point. Example: 0xE9 becomes C3 A9.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decimal text to double, correctly rounded. from_chars refuses magnitudes
// outside the double range; strtod in the C locale then tells an overflow
// (infinite) from an underflow (zero or subnormal, which is accepted).
double text_to_double(std::string_view text) {
  double v = 0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars succeeds for every value in range, which is the common case.
  if (res.ec == std::errc()) return v;
  // The C locale is created once and fixes '.' as the decimal point, whatever locale the process
  // has set.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  // strtod_l needs a NUL-terminated string, which a string_view does not guarantee.
  const std::string copy(text);
  // An overflow yields an infinity, which parse_number then reports as out of range.
  return strtod_l(copy.c_str(), nullptr, c_locale);
}

// The double of a JSON number that starts at text[0], when the number is
// plain enough to be read without the general scanner: the digits and the
// exponent are in range and the value is neither infinite nor so small that
// it underflows. Sets `length` to the bytes the number spans. Anything else
// (a malformed number too) returns false, and the caller reads the text
// again on the general road, which finds every error and its position. The
// result is bit for bit the general road's: integers as the cast of their
// value, other numbers correctly rounded.
bool fast_number(std::string_view text, double& v, size_t& length) {
  // 10^0 .. 10^22 are exact doubles; a significand below 2^53 times or over
  // one of them is then rounded once, correctly (the classic fast path).
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* p = begin;
  const bool negative = p != end && *p == '-';
  if (negative) ++p;
  // JSON needs a digit after the optional '-'.
  if (p == end || !is_digit(*p)) return false;
  uint64_t m = 0;
  int digits = 0;  // significant digits taken into m
  int scale = 0;   // decimal exponent contributed by the fraction
  bool is_float = false;
  if (*p == '0') {
    ++p;
    // A leading zero must stand alone. Text such as "01" is refused here and left for the general
    // road to report.
    if (p != end && is_digit(*p)) return false;
  } else {
    for (; p != end && is_digit(*p); ++p) {
      // More than 19 digits could overflow uint64_t, so such numbers go the general way. Nineteen
      // nines still fit.
      if (++digits > 19) return false;
      m = m * 10 + static_cast<uint64_t>(*p - '0');
    }
  }
  if (p != end && *p == '.') {
    ++p;
    if (p == end || !is_digit(*p)) return false;
    for (; p != end && is_digit(*p); ++p) {
      // Zeros before the first significant fraction digit only move the scale: "0.0012" gives m =
      // 12 and scale = -4.
      if (m == 0 && *p == '0') {
        --scale;  // a leading zero of the fraction: no significant digit yet
        continue;
      }
      if (++digits > 19) return false;
      m = m * 10 + static_cast<uint64_t>(*p - '0');
      --scale;
    }
    is_float = true;
  }
  int exponent = 0;
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool negative_exponent = false;
    if (p != end && (*p == '+' || *p == '-')) negative_exponent = *p++ == '-';
    if (p == end || !is_digit(*p)) return false;
    for (; p != end && is_digit(*p); ++p) {
      // Stops once the exponent would grow past five digits, which keeps the int far from
      // overflow. Larger exponents go the general way.
      if (exponent > 9999) return false;
      exponent = exponent * 10 + (*p - '0');
    }
    if (negative_exponent) exponent = -exponent;
    is_float = true;
  }
  // length runs from the sign through the last exponent digit, whichever way the value is computed
  // below.
  length = static_cast<size_t>(p - begin);
  double x;
  if (!is_float) {
    // A plain integer is just the cast of m. This matches read_f64, which casts the integer that
    // the general road produces.
    x = static_cast<double>(m);
  } else {
    const int e = scale + exponent;
    // Example: "1.25" gives m = 125 and e = -2, so the result is 125 / 100, a single correctly
    // rounded division.
    if (m <= (uint64_t{1} << 53) && e >= -22 && e <= 22) {
      x = e >= 0 ? static_cast<double>(m) * kPow10[e] : static_cast<double>(m) / kPow10[-e];
    } else {
      // The general road reads the same text the same way (from_chars); a
      // result out of range is left to it.
      const auto res = std::from_chars(begin + (negative ? 1 : 0), p, x);
      // An infinite result, or any disagreement about where the number ends, sends the text back
      // to the general road.
      if (res.ec != std::errc() || res.ptr != p || std::isinf(x)) return false;
    }
  }
  v = negative ? -x : x;
  return true;
}

}  // namespace

// The message comes first, then " at line L column C".
std::string ReadError::text() const { return with_position(message, line, column); }

// Rejects overlong forms (cp below min), values above 0x10FFFF and surrogate code points. Lead
// bytes 0xC0, 0xC1 and 0xF5 and above fail at once. Examples: C0 AF fails at its lead byte, and E0
// 80 80 fails the min check.
bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t min;
    uint32_t cp;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
      min = 0x80;
      cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3;
      min = 0x800;
      cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      min = 0x10000;
      cp = b0 & 0x07;
    } else {
      return false;
    }
    // Written as n - i < len so that i + len is never computed.
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

Reader::Reader(std::string_view text, ReaderOptions options) : in_(text), options_(options) {}

// ---- input ------------------------------------------------------------------

int Reader::peek() const { return pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_]) : -1; }

// Skips exactly the four JSON white-space bytes and leaves pos_ on the next byte. -1 means the
// input has ended.
int Reader::peek_ws() {
  while (pos_ < in_.size()) {
    const char c = in_[pos_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
    ++pos_;
  }
  return -1;
}

int Reader::next() { return pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_++]) : -1; }

// ---- errors -----------------------------------------------------------------
//
// The first error wins: once the reader has failed, later failures (met while
// closing the containers that were open) are dropped. A shape error is raised
// without a position and takes the reader's position when the value it
// concerns has been closed (fix_position), so "missing field" points just past
// the record's "}" and a wrong scalar just past the scalar.

bool Reader::fail_syntax_at(SyntaxCode code, size_t index) {
  // Only the first failure is recorded; later calls return false without touching error_.
  if (failed_) return false;
  failed_ = true;
  error_.message = std::string(syntax_text(code));
  error_.syntax = true;
  positioned_ = false;
  // The path is captured now, while path_ still describes where the failure happened.
  record_path();
  // The position is computed at index and then pos_ is restored. The error can point wherever the
  // caller chose while scanning continues from the real position.
  const size_t saved = pos_;
  pos_ = index;
  fix_position();
  pos_ = saved;
  return false;
}

// Points one past the current byte, the character that was peeked but not consumed, capped at the
// end of input. A stray byte at 0-based offset 4 on its line reports column 5.
bool Reader::fail_peek(SyntaxCode code) { return fail_syntax_at(code, std::min(pos_ + 1, in_.size())); }

// Points at the current position, which is usually just past the last consumed byte.
bool Reader::fail_here(SyntaxCode code) { return fail_syntax_at(code, pos_); }

// Left unpositioned, so that the next fix_position call, made when the value concerned closes,
// places it.
bool Reader::fail_shape(std::string message) {
  if (failed_) return false;
  failed_ = true;
  positioned_ = false;
  error_.message = std::move(message);
  error_.syntax = false;
  record_path();
  return false;
}

// Index segments print as [i], names are joined by '.', and a key not yet read prints as '?'. A
// path made only of unknown keys becomes empty. Example: name records, index 2, name id gives
// "records[2].id".
void Reader::record_path() {
  if (!options_.track_path) return;
  std::string p;
  bool only_unknown = true;
  for (size_t i = 0; i < path_.size(); ++i) {
    const Segment& s = path_[i];
    if (s.kind == Segment::Kind::kIndex) {
      p.push_back('[');
      p += std::to_string(s.index);
      p.push_back(']');
      only_unknown = false;
      continue;
    }
    if (i > 0) p.push_back('.');
    if (s.kind == Segment::Kind::kUnknownKey) {
      p.push_back('?');
    } else {
      p += s.name;
      only_unknown = false;
    }
  }
  error_.path = only_unknown ? std::string() : std::move(p);
}

void Reader::fix_position() {
  if (!failed_ || positioned_) return;
  positioned_ = true;
  uint64_t line = 1;
  size_t line_start = 0;
  const size_t end = std::min(pos_, in_.size());
  for (size_t i = 0; i < end; ++i) {
    if (in_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  error_.line = line;
  error_.column = end - line_start;
}

void Reader::push_index(size_t index) {
  if (options_.track_path) path_.push_back(Segment{Segment::Kind::kIndex, {}, index});
}

void Reader::push_name(std::string_view name) {
  if (options_.track_path) path_.push_back(Segment{Segment::Kind::kName, std::string(name), 0});
}

void Reader::push_unknown_key() {
  if (options_.track_path) path_.push_back(Segment{Segment::Kind::kUnknownKey, {}, 0});
}

// After a failure nothing is popped, so path_ stays as it was when the failure happened.
void Reader::pop_path() {
  if (options_.track_path && !failed_ && !path_.empty()) path_.pop_back();
}

// Consumes the offending value (a scalar; an array or object stays put) and
// reports it as the wrong type.
bool Reader::peek_invalid_type(std::string_view expected) {
  // Scalars are consumed so that the shape error points just past them. A malformed literal,
  // string or number turns into its own syntax error instead.
  std::string found;
  const int c = peek();
  switch (c) {
    case 'n':
      eat();
      if (!parse_ident("ull")) return false;
      found = unexpected_null();
      break;
    case 't':
      eat();
      if (!parse_ident("rue")) return false;
      found = unexpected_bool(true);
      break;
    case 'f':
      eat();
      if (!parse_ident("alse")) return false;
      found = unexpected_bool(false);
      break;
    case '"': {
      eat();
      std::string s;
      if (!parse_str(s)) return false;
      found = unexpected_string(s);
      break;
    }
    // Containers are not consumed, so the position stays at their opening byte.
    case '[':
      found = unexpected_sequence();
      break;
    case '{':
      found = unexpected_map();
      break;
    default: {
      if (c != '-' && !is_digit(c)) return fail_peek(SC::kExpectedSomeValue);
      Number n;
      if (!read_number(n)) return false;
      switch (n.kind) {
        case Number::Kind::kUnsigned: found = unexpected_unsigned(n.u); break;
        case Number::Kind::kSigned: found = unexpected_signed(n.i); break;
        case Number::Kind::kFloat: found = unexpected_float(n.f); break;
      }
    }
  }
  // The error is positioned at once, at the current position, rather than waiting for the
  // enclosing container to close.
  fail_shape(invalid_type(found, expected));
  fix_position();
  return false;
}

// ---- lexical pieces -------------------------------------------------------

bool Reader::parse_ident(std::string_view rest) {
  // Compares the rest of a literal byte by byte. End of input gives an EOF error; a mismatch gives
  // kExpectedSomeIdent, pointing just past the wrong byte, which next has consumed.
  for (const char expected : rest) {
    const int c = next();
    if (c < 0) return fail_here(SC::kEofWhileParsingValue);
    if (c != static_cast<unsigned char>(expected)) return fail_here(SC::kExpectedSomeIdent);
  }
  return true;
}

// At '-' or a digit.
bool Reader::read_number(Number& n) {
  // The '-' is consumed here, so parse_number always starts at the first digit.
  if (peek() == '-') {
    eat();
    return parse_number(false, false, &n);
  }
  return parse_number(true, false, &n);
}

// Scans one number after its optional '-'. A skipped number (skipping = true)
// is only checked for syntax, and a few malformed tails are named differently,
// as the skipping scanner has always named them.
bool Reader::parse_number(bool positive, bool skipping, Number* out) {
  // start includes a '-' already consumed by the caller, so the text handed to text_to_double
  // carries the sign.
  const size_t start = positive ? pos_ : pos_ - 1;
  const int c = next();
  uint64_t significand = 0;
  bool is_float = false;
  bool nonzero = c >= '1' && c <= '9';  // some digit before the exponent is not 0
  if (c == '0') {
    // A leading zero followed by another digit is an error that points past that digit.
    if (is_digit(peek())) return fail_peek(SC::kInvalidNumber);
  } else if (c >= '1' && c <= '9') {
    significand = static_cast<uint64_t>(c - '0');
    while (is_digit(peek())) {
      const uint64_t digit = static_cast<uint64_t>(peek() - '0');
      // Once the integer no longer fits in 64 bits, the number becomes a float and the remaining
      // digits are only consumed; text_to_double later reads the whole text. Example:
      // 18446744073709551616 (2^64) becomes a float.
      if (!is_float && significand > (UINT64_MAX - digit) / 10) is_float = true;
      if (!is_float) significand = significand * 10 + digit;
      eat();
    }
  } else {
    // While skipping, an end of input here is also named kInvalidNumber.
    if (c < 0 && !skipping) return fail_here(SC::kEofWhileParsingValue);
    return fail_here(SC::kInvalidNumber);
  }
  if (peek() == '.') {
    eat();
    bool any = false;
    while (is_digit(peek())) {
      if (peek() != '0') nonzero = true;
      eat();
      any = true;
    }
    // A '.' must be followed by a digit. "1." at the end of input is an EOF error unless skipping,
    // and "1.x" is an invalid number.
    if (!any) {
      if (peek() < 0 && !skipping) return fail_peek(SC::kEofWhileParsingValue);
      return fail_peek(SC::kInvalidNumber);
    }
    is_float = true;
  }
  if (peek() == 'e' || peek() == 'E') {
    eat();
    bool positive_exp = true;
    // positive_exp is false only for an explicit '-'.
    if (peek() == '+' || peek() == '-') positive_exp = next() == '+';
    const int d = next();
    if (d < 0 && !skipping) return fail_here(SC::kEofWhileParsingValue);
    if (!is_digit(d)) return fail_here(SC::kInvalidNumber);
    // An exponent beyond the i32 range makes a non-zero number too large as
    // soon as its overflowing digit is read, so the error points there.
    int32_t exp = d - '0';
    bool exp_overflow = false;
    while (is_digit(peek())) {
      const int digit = peek() - '0';
      eat();
      if (exp_overflow) continue;
      // exp saturates: further digits are consumed but no longer added. The overflow is fatal only
      // for a non-zero number with a positive exponent that is being read, not skipped. A huge
      // negative exponent or a zero significand is left to text_to_double.
      if (exp > (INT32_MAX - digit) / 10) {
        exp_overflow = true;
        if (!skipping && nonzero && positive_exp) return fail_here(SC::kNumberOutOfRange);
        continue;
      }
      exp = exp * 10 + digit;
    }
    is_float = true;
  }
  // A skipped number stops here, after its syntax has been checked.
  if (out == nullptr) return true;
  if (!is_float) {
    if (positive) {
      out->kind = Number::Kind::kUnsigned;
      out->u = significand;
      return true;
    }
    // -0 and magnitudes beyond the signed range are kept as floats.
    const auto neg = static_cast<int64_t>(0 - significand);
    if (neg >= 0) {
      out->kind = Number::Kind::kFloat;
      out->f = -static_cast<double>(significand);
    } else {
      out->kind = Number::Kind::kSigned;
      out->i = neg;
    }
    return true;
  }
  // Floats are converted from the whole text, sign included, so the value is rounded only once.
  const double v = text_to_double(in_.substr(start, pos_ - start));
  // An infinity means overflow. The error points just past the number.
  if (std::isinf(v)) return fail_here(SC::kNumberOutOfRange);
  out->kind = Number::Kind::kFloat;
  out->f = v;
  return true;
}

// After the opening quote. The text must be valid UTF-8; that is checked once
// the closing quote is reached.
bool Reader::parse_str(std::string& out) {
  // Runs without escapes are scanned first and then appended in one piece; escapes are decoded
  // into out as they are met.
  out.clear();
  size_t start = pos_;
  for (;;) {
    while (pos_ < in_.size()) {
      const auto c = static_cast<unsigned char>(in_[pos_]);
      // Stops at the closing quote, at a backslash, or at a raw control byte, which JSON forbids
      // inside strings.
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    if (pos_ == in_.size()) return fail_here(SC::kEofWhileParsingString);
    const char c = in_[pos_];
    if (c == '"') {
      out.append(in_.substr(start, pos_ - start));
      ++pos_;
      // UTF-8 is checked once, over the decoded result. Escapes only append well-formed sequences,
      // so a failure comes from raw bytes and is reported just past the closing quote.
      if (!is_valid_utf8(out)) return fail_here(SC::kInvalidUnicodeCodePoint);
      return true;
    }
    if (c == '\\') {
      out.append(in_.substr(start, pos_ - start));
      ++pos_;
      if (!parse_escape(out)) return false;
      start = pos_;
      continue;
    }
    // The control byte is counted, so the error points just past it.
    ++pos_;
    return fail_here(SC::kControlCharacterWhileParsingString);
  }
}

bool Reader::decode_hex_escape(uint16_t& v) {
  // With fewer than four bytes left, the position moves to the end and the error is an EOF inside
  // the string.
  if (in_.size() - pos_ < 4) {
    pos_ = in_.size();
    return fail_here(SC::kEofWhileParsingString);
  }
  uint32_t x = 0;
  bool ok = true;
  // All four bytes are consumed even when one of them is not hex, so an invalid escape is reported
  // after the whole group.
  for (int i = 0; i < 4; ++i) {
    const int h = hex_value(in_[pos_ + static_cast<size_t>(i)]);
    if (h < 0) ok = false;
    x = (x << 4) | static_cast<uint32_t>(h < 0 ? 0 : h);
  }
  pos_ += 4;
  if (!ok) return fail_here(SC::kInvalidEscape);
  v = static_cast<uint16_t>(x);
  return true;
}

// After a backslash.
bool Reader::parse_escape(std::string& out) {
  const int c = next();
  switch (c) {
    case -1: return fail_here(SC::kEofWhileParsingString);
    case '"': out.push_back('"'); return true;
    case '\\': out.push_back('\\'); return true;
    case '/': out.push_back('/'); return true;
    case 'b': out.push_back('\b'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case 'u': break;
    default: return fail_here(SC::kInvalidEscape);
  }
  uint16_t n1 = 0;
  if (!decode_hex_escape(n1)) return false;
  // A trailing surrogate that comes first gets the same text as an unpaired leading one.
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) return fail_here(SC::kLoneLeadingSurrogateInHexEscape);
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    append_utf8(out, n1);
    return true;
  }
  // A leading surrogate must be followed by an escaped trailing one.
  for (const char want : {'\\', 'u'}) {
    const int p = peek();
    if (p < 0) return fail_here(SC::kEofWhileParsingString);
    eat();
    if (p != want) return fail_here(SC::kUnexpectedEndOfHexEscape);
  }
  uint16_t n2 = 0;
  if (!decode_hex_escape(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here(SC::kLoneLeadingSurrogateInHexEscape);
  append_utf8(out, ((static_cast<uint32_t>(n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return true;
}

// After the opening quote of a skipped string: escapes are checked, the
// content is not decoded.
bool Reader::ignore_str() {
  // The same scan as parse_str, except that only escape syntax and raw control bytes are checked;
  // nothing is decoded, paired or validated as UTF-8.
  for (;;) {
    while (pos_ < in_.size()) {
      const auto c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    if (pos_ == in_.size()) return fail_here(SC::kEofWhileParsingString);
    const char c = in_[pos_];
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c != '\\') return fail_here(SC::kControlCharacterWhileParsingString);
    ++pos_;
    const int e = next();
    switch (e) {
      case -1: return fail_here(SC::kEofWhileParsingString);
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
      case 'u': {
        uint16_t ignored = 0;
        if (!decode_hex_escape(ignored)) return false;
        break;
      }
      default: return fail_here(SC::kInvalidEscape);
    }
  }
}

// ---- containers ---------------------------------------------------------------

// At '[' or '{'.
bool Reader::enter() {
  // The depth is counted before the bracket is consumed. Reaching kMaxDepth fails with the
  // position just past that bracket.
  if (++depth_ >= kMaxDepth) return fail_peek(SC::kRecursionLimitExceeded);
  eat();
  return true;
}

bool Reader::begin_seq(std::string_view expected) {
  const int c = peek_ws();
  if (c < 0) return fail_peek(SC::kEofWhileParsingValue);
  // Anything other than '[' is reported as the wrong type, and it is consumed if it is a scalar.
  if (c != '[') return peek_invalid_type(expected);
  return enter();
}

// Called before each element. At ']' it sets more to false. Otherwise it consumes the separating
// comma, which is required except before the first element, and leaves the position at the
// element. "[1 2]" fails with kExpectedListCommaOrEnd and "[1,]" with kTrailingComma.
bool Reader::next_element(bool& first, bool& more) {
  int c = peek_ws();
  if (c == ']') {
    more = false;
    return true;
  }
  if (c == ',' && !first) {
    eat();
    c = peek_ws();
  } else if (c >= 0) {
    if (!first) return fail_peek(SC::kExpectedListCommaOrEnd);
    first = false;
  } else {
    return fail_peek(SC::kEofWhileParsingList);
  }
  if (c == ']') return fail_peek(SC::kTrailingComma);
  if (c < 0) return fail_peek(SC::kEofWhileParsingValue);
  more = true;
  return true;
}

// Closes an array whether or not its elements were read successfully, so a
// shape error raised inside takes its position after the "]".
bool Reader::end_seq(bool ok) {
  const int c = peek_ws();
  bool closed = true;
  if (c == ']') {
    eat();
  } else if (c == ',') {
    eat();
    // A comma here means the caller stopped reading elements. ",]" is a trailing comma; anything
    // else after the comma counts as trailing characters.
    closed = peek_ws() == ']' ? fail_peek(SC::kTrailingComma) : fail_peek(SC::kTrailingCharacters);
  } else if (c >= 0) {
    closed = fail_peek(SC::kTrailingCharacters);
  } else {
    closed = fail_peek(SC::kEofWhileParsingList);
  }
  // The depth is released even when closing failed.
  --depth_;
  if (!ok || !closed) {
    fix_position();
    return false;
  }
  return true;
}

// Mirrors next_element for objects and leaves the unescaped key in key. A non-string key, as in
// {1: 2}, fails with kKeyMustBeAString.
bool Reader::next_key(bool& first, bool& more, std::string& key) {
  int c = peek_ws();
  if (c == '}') {
    more = false;
    return true;
  }
  if (c == ',' && !first) {
    eat();
    c = peek_ws();
  } else if (c >= 0) {
    if (!first) return fail_peek(SC::kExpectedObjectCommaOrEnd);
    first = false;
  } else {
    return fail_peek(SC::kEofWhileParsingObject);
  }
  if (c == '"') {
    eat();
    if (!parse_str(key)) return false;
    more = true;
    return true;
  }
  if (c == '}') return fail_peek(SC::kTrailingComma);
  if (c < 0) return fail_peek(SC::kEofWhileParsingValue);
  return fail_peek(SC::kKeyMustBeAString);
}

bool Reader::parse_object_colon() {
  const int c = peek_ws();
  if (c == ':') {
    eat();
    return true;
  }
  if (c < 0) return fail_peek(SC::kEofWhileParsingObject);
  return fail_peek(SC::kExpectedColon);
}

bool Reader::end_map(bool ok) {
  const int c = peek_ws();
  bool closed = true;
  if (c == '}') {
    eat();
  } else if (c == ',') {
    // Unlike end_seq, a comma here is always called a trailing comma.
    closed = fail_peek(SC::kTrailingComma);
  } else if (c >= 0) {
    closed = fail_peek(SC::kTrailingCharacters);
  } else {
    closed = fail_peek(SC::kEofWhileParsingObject);
  }
  --depth_;
  if (!ok || !closed) {
    fix_position();
    return false;
  }
  return true;
}

// ---- typed values ---------------------------------------------------------------

bool Reader::read_bool(bool& v) {
  const int c = peek_ws();
  if (c < 0) return fail_peek(SC::kEofWhileParsingValue);
  if (c == 't') {
    eat();
    if (!parse_ident("rue")) return false;
    v = true;
    return true;
  }
  if (c == 'f') {
    eat();
    if (!parse_ident("alse")) return false;
    v = false;
    return true;
  }
  return peek_invalid_type("a boolean");
}

// max bounds the accepted value so that callers can read narrower unsigned types. With max 255,
// the input 300 fails as an invalid value "integer `300`". A negative integer is also an invalid
// value, and a float is an invalid type.
bool Reader::read_uint(uint64_t& v, std::string_view expected, uint64_t max) {
  const int c = peek_ws();
  if (c < 0) return fail_peek(SC::kEofWhileParsingValue);
  if (c != '-' && !is_digit(c)) return peek_invalid_type(expected);
  Number n;
  if (!read_number(n)) return false;
  switch (n.kind) {
    case Number::Kind::kUnsigned:
      if (n.u <= max) {
        v = n.u;
        return true;
      }
      fail_shape(invalid_value(unexpected_unsigned(n.u), expected));
      break;
    case Number::Kind::kSigned:
      fail_shape(invalid_value(unexpected_signed(n.i), expected));
      break;
    case Number::Kind::kFloat:
      fail_shape(invalid_type(unexpected_float(n.f), expected));
      break;
  }
  // Each shape error here points just past the number.
  fix_position();
  return false;
}

bool Reader::read_i64(int64_t& v) {
  const int c = peek_ws();
  if (c < 0) return fail_peek(SC::kEofWhileParsingValue);
  if (c != '-' && !is_digit(c)) return peek_invalid_type("i64");
  Number n;
  if (!read_number(n)) return false;
  switch (n.kind) {
    case Number::Kind::kUnsigned:
      // Unsigned values above INT64_MAX do not fit. Negative integers already arrive as kSigned,
      // except -0 and magnitudes beyond the signed range, which arrive as floats and so are the
      // wrong type.
      if (n.u <= static_cast<uint64_t>(INT64_MAX)) {
        v = static_cast<int64_t>(n.u);
        return true;
      }
      fail_shape(invalid_value(unexpected_unsigned(n.u), "i64"));
      break;
    case Number::Kind::kSigned:
      v = n.i;
      return true;
    case Number::Kind::kFloat:
      fail_shape(invalid_type(unexpected_float(n.f), "i64"));
      break;
  }
  fix_position();
  return false;
}

bool Reader::read_f64(double& v) {
  const int c = peek_ws();
  if (c < 0) return fail_peek(SC::kEofWhileParsingValue);
  if (c != '-' && !is_digit(c)) return peek_invalid_type("f64");
  Number n;
  if (!read_number(n)) return false;
  switch (n.kind) {
    // Integers are accepted and cast; above 2^53 the cast rounds to the nearest double.
    case Number::Kind::kUnsigned: v = static_cast<double>(n.u); break;
    case Number::Kind::kSigned: v = static_cast<double>(n.i); break;
    case Number::Kind::kFloat: v = n.f; break;
  }
  return true;
}

// A vector is read on a fast road when it is "[", plain numbers separated by
// commas, "]" (white space anywhere between); otherwise, or when a number
// there is not plain, the reader starts over at the "[" on the general road,
// which gives every error with its path and position. Only the position
// changes on the fast road, so starting over needs nothing else undone.
bool Reader::read_f64_seq(std::vector<double>& v) {
  v.clear();
  const size_t start = pos_;
  // The fast road is taken only while the '[' stays within the depth limit; otherwise that error
  // is left to the general road.
  if (peek_ws() == '[' && depth_ + 1 < kMaxDepth) {
    eat();
    bool first = true;
    for (;;) {
      int c = peek_ws();
      // An empty vector is accepted only directly after the '['.
      if (c == ']' && first) {
        eat();
        return true;
      }
      double x = 0;
      size_t length = 0;
      // Any number that fast_number declines, including a malformed one, ends the fast road.
      if (c < 0 || !fast_number(in_.substr(pos_), x, length)) break;
      v.push_back(x);
      pos_ += length;
      first = false;
      c = peek_ws();
      if (c == ']') {
        eat();
        return true;
      }
      if (c != ',') break;
      eat();
      if (peek_ws() == ']') break;  // a trailing comma: the general road names it
    }
    pos_ = start;
    v.clear();
  }
  // Each element is appended as a zero and then overwritten through read_f64.
  return read_seq([&v](Reader& r) {
    v.emplace_back();
    return r.read_f64(v.back());
  });
}

bool Reader::read_f32(float& v) {
  const int c = peek_ws();
  if (c < 0) return fail_peek(SC::kEofWhileParsingValue);
  if (c != '-' && !is_digit(c)) return peek_invalid_type("f32");
  Number n;
  if (!read_number(n)) return false;
  switch (n.kind) {
    // Integers round to the nearest float. No uint64 or int64 value comes near the infinity
    // threshold.
    case Number::Kind::kUnsigned: v = static_cast<float>(n.u); break;
    case Number::Kind::kSigned: v = static_cast<float>(n.i); break;
    case Number::Kind::kFloat:
      // A number that rounds beyond the largest float would be held as an
      // infinity, which has no JSON text: the writer would put null there
      // and the value would never read back. From half an ulp above the
      // largest float on, rounding to nearest gives the infinity.
      if (std::fabs(n.f) >= 0x1.ffffffp+127) {
        fail_shape(invalid_value(unexpected_float(n.f), "f32"));
        fix_position();
        return false;
      }
      v = static_cast<float>(n.f);
      break;
  }
  return true;
}

bool Reader::read_string(std::string& v) {
  const int c = peek_ws();
  if (c < 0) return fail_peek(SC::kEofWhileParsingValue);
  if (c != '"') return peek_invalid_type("a string");
  eat();
  return parse_str(v);
}

// Consumes only a null. Anything else leaves the position unchanged with was_null false, so the
// caller reads the value itself.
bool Reader::read_null(bool& was_null) {
  was_null = false;
  if (peek_ws() != 'n') return true;
  eat();
  if (!parse_ident("ull")) return false;
  was_null = true;
  return true;
}

// After the "{": members until the "}" (not consumed).
bool Reader::read_object_members(JsonValue& v) {
  v = JsonValue::object();
  bool first = true;
  std::string key;
  for (;;) {
    bool more = false;
    // While a key is being read, the path ends in an unknown-key segment, so an error inside the
    // key shows as '?'. Once the key is read, the segment is replaced by the key's name.
    push_unknown_key();
    if (!next_key(first, more, key)) return false;
    pop_path();
    if (!more) return true;
    push_name(key);
    if (!parse_object_colon()) return false;
    JsonValue member;
    if (!read_value(member)) return false;
    pop_path();
    v[key] = std::move(member);
  }
}

bool Reader::read_value(JsonValue& v) {
  const int c = peek_ws();
  switch (c) {
    case -1: return fail_peek(SC::kEofWhileParsingValue);
    case 'n':
      eat();
      if (!parse_ident("ull")) return false;
      v = nullptr;
      return true;
    case 't':
      eat();
      if (!parse_ident("rue")) return false;
      v = true;
      return true;
    case 'f':
      eat();
      if (!parse_ident("alse")) return false;
      v = false;
      return true;
    case '"': {
      eat();
      std::string s;
      if (!parse_str(s)) return false;
      v = std::move(s);
      return true;
    }
    case '[': {
      if (!enter()) return false;
      v = JsonValue::array();
      bool first = true;
      bool ok = true;
      // Each element gets its index segment before next_element runs, so a failure at the
      // separator already names the index that was expected.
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
        JsonValue element;
        if (!read_value(element)) {
          ok = false;
          break;
        }
        pop_path();
        v.push_back(std::move(element));
      }
      return end_seq(ok);
    }
    case '{': {
      if (!enter()) return false;
      const bool ok = read_object_members(v);
      return end_map(ok);
    }
    default: {
      if (c != '-' && !is_digit(c)) return fail_peek(SC::kExpectedSomeValue);
      Number n;
      if (!read_number(n)) return false;
      switch (n.kind) {
        // Integers keep their kind in the tree: unsigned, signed, or float for -0 and negatives
        // beyond the signed range.
        case Number::Kind::kUnsigned: v = n.u; break;
        case Number::Kind::kSigned: v = n.i; break;
        case Number::Kind::kFloat: v = n.f; break;
      }
      return true;
    }
  }
}

bool Reader::read_map(JsonValue& v) {
  const int c = peek_ws();
  if (c < 0) return fail_peek(SC::kEofWhileParsingValue);
  if (c != '{') return peek_invalid_type("a map");
  if (!enter()) return false;
  const bool ok = read_object_members(v);
  return end_map(ok);
}

// One explicit stack of open containers ('[' or '{'), so that any depth of
// nesting costs heap, not call stack.
bool Reader::skip_value() {
  std::string stack;
  int enclosing = 0;  // the container just opened, not yet on the stack
  for (;;) {
    const int c = peek_ws();
    // frame is non-zero only when this iteration opened a container.
    int frame = 0;
    switch (c) {
      case -1: return fail_peek(SC::kEofWhileParsingValue);
      case 'n':
        eat();
        if (!parse_ident("ull")) return false;
        break;
      case 't':
        eat();
        if (!parse_ident("rue")) return false;
        break;
      case 'f':
        eat();
        if (!parse_ident("alse")) return false;
        break;
      // The '-' is consumed here, so parse_number starts at the first digit, as it does under
      // read_number.
      case '-':
        eat();
        if (!parse_number(false, true, nullptr)) return false;
        break;
      case '"':
        eat();
        if (!ignore_str()) return false;
        break;
      case '[':
      case '{':
        // Opening a container pushes the one waiting in enclosing. The stack therefore holds every
        // open container except the innermost, which is kept in enclosing or frame.
        if (enclosing != 0) stack.push_back(static_cast<char>(enclosing));
        enclosing = 0;
        eat();
        frame = c;
        break;
      default:
        if (!is_digit(c)) return fail_peek(SC::kExpectedSomeValue);
        if (!parse_number(true, true, nullptr)) return false;
    }
    bool accept_comma;
    if (frame != 0) {
      accept_comma = false;
    } else if (enclosing != 0) {
      frame = enclosing;
      enclosing = 0;
      accept_comma = true;
    } else if (!stack.empty()) {
      frame = static_cast<unsigned char>(stack.back());
      stack.pop_back();
      accept_comma = true;
    } else {
      return true;
    }
    // Close every container that ends here; stop at a comma or a new member.
    for (;;) {
      const int d = peek_ws();
      // A comma ends the member; the next iteration reads the next value or key.
      if (d == ',' && accept_comma) {
        eat();
        break;
      }
      // A matching close ends that container and moves on to its parent, which may close next:
      // "[[1]]" closes twice here.
      if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
        eat();
        if (stack.empty()) return true;
        frame = static_cast<unsigned char>(stack.back());
        stack.pop_back();
        accept_comma = true;
        continue;
      }
      // After a value, only a comma or the close may follow, so "[1 2]" fails with
      // kExpectedListCommaOrEnd. In a container just opened, any other byte starts its first
      // member.
      if (d >= 0) {
        if (accept_comma) {
          return fail_peek(frame == '[' ? SC::kExpectedListCommaOrEnd : SC::kExpectedObjectCommaOrEnd);
        }
        break;
      }
      return fail_peek(frame == '[' ? SC::kEofWhileParsingList : SC::kEofWhileParsingObject);
    }
    // Each member of an object starts with a string key and a colon, which are consumed here
    // before its value.
    if (frame == '{') {
      const int k = peek_ws();
      if (k < 0) return fail_peek(SC::kEofWhileParsingObject);
      if (k != '"') return fail_peek(SC::kKeyMustBeAString);
      eat();
      if (!ignore_str()) return false;
      const int colon = peek_ws();
      if (colon < 0) return fail_peek(SC::kEofWhileParsingObject);
      if (colon != ':') return fail_peek(SC::kExpectedColon);
      eat();
    }
    // The current container becomes enclosing again for the value that follows.
    enclosing = frame;
  }
}

// Compares the decoded string with names exactly and returns the index of the first match. An
// unknown name is a shape error placed just past the string.
bool Reader::read_identifier(std::span<const std::string_view> names, size_t& index) {
  const int c = peek_ws();
  if (c < 0) return fail_peek(SC::kEofWhileParsingValue);
  if (c != '"') return peek_invalid_type("variant identifier");
  eat();
  std::string s;
  if (!parse_str(s)) return false;
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == s) {
      index = i;
      return true;
    }
  }
  fail_shape(unknown_variant(s, names));
  fix_position();
  return false;
}

// Accepts either a bare name, "a", or a one-member object whose value is null, {"a": null}.
bool Reader::read_variant(std::span<const std::string_view> names, size_t& index) {
  const int c = peek_ws();
  if (c == '"') return read_identifier(names, index);
  if (c < 0) return fail_peek(SC::kEofWhileParsingValue);
  if (c != '{') return fail_peek(SC::kExpectedSomeValue);
  if (!enter()) return false;
  // In the object form the key also goes through read_identifier, so an unknown key gives "unknown
  // variant".
  if (!read_identifier(names, index) || !parse_object_colon()) return false;
  // A unit variant carries null.
  const int u = peek_ws();
  if (u < 0) return fail_peek(SC::kEofWhileParsingValue);
  if (u != 'n') return peek_invalid_type("unit");
  eat();
  if (!parse_ident("ull")) return false;
  --depth_;
  const int close = peek_ws();
  if (close == '}') {
    eat();
    return true;
  }
  if (close < 0) return fail_here(SC::kEofWhileParsingObject);
  return fail_here(SC::kExpectedSomeValue);
}

bool Reader::read_record(std::string_view type_name, const Fields& fields) {
  const auto& list = fields.fields_;
  // Each field is read either by applying its read function to its slot or through its custom
  // reader.
  auto read_field = [this](const Fields::Field& f) {
    return f.read != nullptr ? f.read(*this, f.slot) : f.custom(*this);
  };
  const int c = peek_ws();
  if (c < 0) return fail_peek(SC::kEofWhileParsingValue);
  if (c == '[') {
    if (!enter()) return false;
    bool ok = true;
    bool first = true;
    // Array form: at most list.size() elements are read. A short array is accepted only if every
    // missing field has a default; otherwise a 3-field record given [1] with a required second
    // field fails with "invalid length 1, expected struct T with 3 elements".
    for (size_t i = 0; i < list.size(); ++i) {
      bool more = false;
      push_index(i);
      if (!next_element(first, more)) {
        ok = false;
        break;
      }
      if (!more) {
        pop_path();
        if (list[i].presence == Presence::kWithDefault) continue;
        fail_shape(invalid_length(i, struct_length_expectation(type_name, list.size())));
        ok = false;
        break;
      }
      if (!read_field(list[i])) {
        ok = false;
        break;
      }
      pop_path();
    }
    // Elements beyond the fields leave a ',' that end_seq reports as a trailing comma or trailing
    // characters.
    return end_seq(ok);
  }
  if (c != '{') return peek_invalid_type(struct_expectation(type_name));
  if (!enter()) return false;
  std::vector<bool> seen(list.size(), false);
  bool ok = true;
  bool first = true;
  std::string key;
  for (;;) {
    bool more = false;
    push_unknown_key();
    if (!next_key(first, more, key)) {
      ok = false;
      break;
    }
    pop_path();
    if (!more) break;
    size_t i = 0;
    while (i < list.size() && list[i].name != key) ++i;
    // A second occurrence of a known field is a shape error; unknown keys may repeat.
    if (i < list.size() && seen[i]) {
      fail_shape(duplicate_field(key));
      ok = false;
      break;
    }
    push_name(key);
    if (!parse_object_colon()) {
      ok = false;
      break;
    }
    const bool read = i < list.size() ? read_field(list[i]) : skip_value();
    if (!read) {
      ok = false;
      break;
    }
    pop_path();
    // A field is marked seen only after its value was read.
    if (i < list.size()) seen[i] = true;
  }
  // Required fields are checked only when everything else succeeded. The first missing one in
  // field order is reported, and end_map places it just past the '}'.
  if (ok) {
    for (size_t i = 0; i < list.size(); ++i) {
      if (!seen[i] && list[i].presence == Presence::kRequired) {
        fail_shape(missing_field(list[i].name));
        ok = false;
        break;
      }
    }
  }
  return end_map(ok);
}

// Called after the top-level value. Returns false if any error was recorded; otherwise it fails at
// the first byte other than white space that follows.
bool Reader::finish() {
  if (failed_) return false;
  if (peek_ws() >= 0) return fail_peek(SC::kTrailingCharacters);
  return true;
}

Result<JsonValue> parse(std::string_view text) { return decode<JsonValue>(text); }

}  // namespace mivo::json
