// The two keys under which the metadata value index files a scalar value:
// the text key (exact value identity, as filter equality sees it) and the
// numeric order key (value order, as filter ranges see it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/value.h"

namespace mivo {

// "z:" for null, "b:true"/"b:false", "n:<number text>", "s:<bytes>".
// Arrays, objects and non-finite floats have no key. An integer and a float
// never share a key (n:1 and n:1.0), matching value equality.
std::optional<std::string> index_key(const JsonValue& value);

// The number text of a float: the shortest round-trip digits, laid out plain
// (0.001, 1.5, 100.0) for decimal exponents -5..15 and as d.ddde±X otherwise.
// Zero is 0.0 or -0.0. REQUIRES: x is finite.
std::string float_key_text(double x);

// Unsigned key whose order is the numeric order of finite doubles; -0.0 sits
// one below 0.0.
uint64_t number_key(double x);

// The value of a JSON number as a double (integers rounded to nearest), or
// nothing for a non-number.
std::optional<double> number_as_double(const JsonValue& value);

}  // namespace mivo
