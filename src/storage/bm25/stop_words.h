// The built-in stop-word lists.
#pragma once

#include <span>
#include <string_view>

namespace mivo {

// The built-in list of a language, selected by exact name ("english",
// "spanish", "portuguese", "french", "german"); empty for every other name.
std::span<const std::string_view> builtin_stop_words(std::string_view language);

}  // namespace mivo
