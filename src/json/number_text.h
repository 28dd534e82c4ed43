// Shortest round-trip decimal text of floating-point numbers, laid out the way
// every JSON text of the system writes them: plain decimal for moderate
// magnitudes with a ".0" on integral values ("2.0", "0.001"), scientific
// notation outside that window ("1e16", "1.5e-7"), never a "+" in an exponent.
#pragma once

#include <string>

namespace mivo::json {

// Shortest digits that read back as the same double. Plain decimal when the
// decimal exponent lies in [-5, 16); non-finite values give "NaN", "inf", "-inf".
std::string format_f64(double v);

// Shortest digits that read back as the same float (so 0.1f is "0.1", not
// "0.10000000149011612"). Plain decimal when the decimal exponent lies in [-6, 13).
std::string format_f32(float v);

// The same texts, appended to `out` without a temporary string.
void append_f64(std::string& out, double v);
void append_f32(std::string& out, float v);

}  // namespace mivo::json
