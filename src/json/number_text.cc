#include "json/number_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace mivo::json {

namespace {

// Lays out shortest digits d1 d2 ... dn with value 0.d1..dn * 10^kk (kk is the
// position of the decimal point relative to the first digit).
std::string layout(bool negative, std::string_view digits, int kk, int max_plain, int min_plain) {
  std::string out;
  if (negative) out.push_back('-');
  const int length = static_cast<int>(digits.size());
  const int k = kk - length;  // value = digits * 10^k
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
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits.substr(1));
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

template <class F>
std::string format_shortest(F v, int max_plain, int min_plain) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  const bool negative = std::signbit(v);
  if (v == 0) return negative ? "-0.0" : "0.0";
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  // "d.ddde+XX" or "de-XX"
  const size_t e = sci.find('e');
  std::string digits;
  for (size_t i = 0; i < e; ++i) {
    if (sci[i] != '.') digits.push_back(sci[i]);
  }
  const int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
  return layout(negative, digits, exp10 + 1, max_plain, min_plain);
}

}  // namespace

std::string format_f64(double v) { return format_shortest(v, 16, -5); }

std::string format_f32(float v) { return format_shortest(v, 13, -6); }

}  // namespace mivo::json
