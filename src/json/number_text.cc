/*
 * Formats floating-point numbers as the shortest decimal text that reads back to the same value.
 * append_shortest writes NaN, the infinities and the zeros itself. For other values it takes the
 * shortest digits and the decimal exponent from std::to_chars in scientific form and passes them
 * to layout. layout chooses plain or exponent notation using a window supplied by the public
 * functions: [-5, 16) for doubles and [-6, 13) for floats. The format_ functions only wrap the
 * append_ ones in a fresh string.
 */
#include "json/number_text.h"

#include <charconv>
#include <cmath>
#include <string_view>

namespace mivo::json {

namespace {

// Appends shortest digits d1 d2 ... dn with value 0.d1..dn * 10^kk (kk is the
// position of the decimal point relative to the first digit).
void layout(std::string& out, bool negative, std::string_view digits, int kk, int max_plain, int min_plain) {
  if (negative) out.push_back('-');
  const int length = static_cast<int>(digits.size());
  const int k = kk - length;  // value = digits * 10^k
  // Integral values inside the window get trailing zeros plus ".0": digits "15" with kk = 3 give
  // "150.0".
  if (k >= 0 && kk <= max_plain) {
    out.append(digits);
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= max_plain) {
    out.append(digits.substr(0, static_cast<size_t>(kk)));
    out.push_back('.');
    out.append(digits.substr(static_cast<size_t>(kk)));
  } else if (kk > min_plain && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out.append(digits);
  } else {
    // Outside the window, one digit goes before the point and the exponent kk - 1 is written
    // without '+': "15" with kk = 17 gives "1.5e16".
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits.substr(1));
    }
    out.push_back('e');
    char exp[16];
    const auto res = std::to_chars(exp, exp + sizeof exp, kk - 1);
    out.append(exp, res.ptr);
  }
}

// No temporary strings: answers write many numbers.
template <class F>
void append_shortest(std::string& out, F v, int max_plain, int min_plain) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  const bool negative = std::signbit(v);
  if (v == 0) {
    out += negative ? "-0.0" : "0.0";
    return;
  }
  char buf[64];
  // Without a precision argument, to_chars gives the shortest digits that read back as the same F,
  // so a float is not widened to a double's digits.
  const auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  // "d.ddde+XX" or "de-XX"
  const size_t e = sci.find('e');
  char digits[32];
  size_t n = 0;
  for (size_t i = 0; i < e; ++i) {
    if (sci[i] != '.') digits[n++] = sci[i];
  }
  size_t exp_at = e + 1;
  if (sci[exp_at] == '+') ++exp_at;  // from_chars takes a '-' but no '+'
  int exp10 = 0;
  std::from_chars(sci.data() + exp_at, sci.data() + sci.size(), exp10);
  // The scientific exponent counts from after the first digit, so kk is exp10 + 1: 1.5e-7 gives kk
  // = -6.
  layout(out, negative, std::string_view(digits, n), exp10 + 1, max_plain, min_plain);
}

}  // namespace

void append_f64(std::string& out, double v) { append_shortest(out, v, 16, -5); }

void append_f32(std::string& out, float v) { append_shortest(out, v, 13, -6); }

std::string format_f64(double v) {
  std::string out;
  append_f64(out, v);
  return out;
}

std::string format_f32(float v) {
  std::string out;
  append_f32(out, v);
  return out;
}

}  // namespace mivo::json
