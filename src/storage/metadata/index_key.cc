/*
 * Turns scalar JSON values into the index's two keys: index_key builds the text key, using
 * float_key_text to give each float one canonical spelling, and number_key maps a double to an
 * unsigned integer whose order is numeric order. number_as_double brings every JSON number to a
 * double, so integers and floats fall on one order scale.
 */
#include "storage/metadata/index_key.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "common/error.h"

namespace mivo {

std::string float_key_text(double x) {
  MIVO_CHECK(std::isfinite(x), "float_key_text: non-finite value");
  std::string out;
  // The sign is written apart from the magnitude, so -0.0 becomes "-0.0" and keeps a key distinct
  // from "0.0".
  if (std::signbit(x)) out.push_back('-');
  const double a = std::fabs(x);
  if (a == 0.0) {
    out += "0.0";
    return out;
  }
  // Scientific form of the shortest round-trip representation: d[.ddd]e±XX.
  char buf[64];
  // Without a precision, to_chars gives the shortest form that reads back to the same double;
  // 1500.0 comes out as "1.5e+03".
  const auto r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  const size_t e_pos = sci.find('e');
  std::string digits;
  for (size_t i = 0; i < e_pos; ++i) {
    if (sci[i] != '.') digits.push_back(sci[i]);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int exp = 0;
  // from_chars does not accept a leading '+', so it is skipped; a '-' is parsed as part of the
  // exponent.
  std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  const int n = static_cast<int>(digits.size());
  // Worked: 1500.0 gives digits "15", exp 3, n 2, and the last branch writes "1500.0"; 12.5 gives
  // "125", exp 1 and "12.5"; 0.00123 gives "0." plus two zeros plus "123".
  if (exp >= -5 && exp <= 15) {
    if (exp < 0) {
      out += "0.";
      out.append(static_cast<size_t>(-exp - 1), '0');
      out += digits;
    } else if (exp < n - 1) {
      out.append(digits, 0, static_cast<size_t>(exp + 1));
      out.push_back('.');
      out.append(digits, static_cast<size_t>(exp + 1));
    } else {
      out += digits;
      out.append(static_cast<size_t>(exp - n + 1), '0');
      out += ".0";
    }
    return out;
  }
  // Outside -5..15 the digits are laid out as d.ddd with an unpadded exponent: 1e20 becomes
  // "1e+20" and 1.5e-7 becomes "1.5e-7".
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  out += std::to_string(exp < 0 ? -exp : exp);
  return out;
}

std::optional<std::string> index_key(const JsonValue& value) {
  switch (value.type()) {
    case JsonValue::value_t::null:
      return std::string("z:");
    case JsonValue::value_t::boolean:
      return std::string(value.get<bool>() ? "b:true" : "b:false");
    case JsonValue::value_t::number_unsigned:
      return "n:" + std::to_string(value.get<uint64_t>());
    case JsonValue::value_t::number_integer:
      return "n:" + std::to_string(value.get<int64_t>());
    case JsonValue::value_t::number_float: {
      const double x = value.get<double>();
      // A NaN equals nothing and an infinity cannot be written as JSON; leaving
      // them unkeyed makes every index lookup of such a value decline.
      if (!std::isfinite(x)) return std::nullopt;
      return "n:" + float_key_text(x);
    }
    case JsonValue::value_t::string:
      return "s:" + value.get_ref<const std::string&>();
    default:
      return std::nullopt;
  }
}

uint64_t number_key(double x) {
  uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  constexpr uint64_t kSign = 0x8000000000000000ull;
  // Non-negative doubles get the sign bit set, so they sort above all negatives; negative ones
  // have every bit inverted, so a larger magnitude sorts lower. 0.0 maps to 0x8000000000000000 and
  // -0.0 to 0x7FFFFFFFFFFFFFFF.
  return (bits & kSign) == 0 ? bits ^ kSign : ~bits;
}

std::optional<double> number_as_double(const JsonValue& value) {
  switch (value.type()) {
    case JsonValue::value_t::number_unsigned:
      return static_cast<double>(value.get<uint64_t>());
    case JsonValue::value_t::number_integer:
      return static_cast<double>(value.get<int64_t>());
    case JsonValue::value_t::number_float:
      return value.get<double>();
    default:
      return std::nullopt;
  }
}

}  // namespace mivo
