// UTF-8 checks shared by the analyzer, the index file and search.
#pragma once

#include <string>
#include <string_view>

namespace mivo {

// True when the bytes are well-formed UTF-8 (no surrogates, no overlong forms).
bool is_valid_utf8(std::string_view bytes);

// The text with every ill-formed sequence replaced by U+FFFD.
std::string sanitize_utf8(std::string_view bytes);

}  // namespace mivo
