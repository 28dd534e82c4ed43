// The languages the text analyzer can stem, and the check of a configured
// language name.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "common/error.h"
#include "storage/bm25/analyzer_config.h"

namespace mivo {

// One Snowball stemming algorithm per language.
enum class StemmerLanguage {
  kEnglish,
  kFrench,
  kGerman,
  kSpanish,
  kPortuguese,
  kItalian,
  kDutch,
  kSwedish,
  kNorwegian,
  kDanish,
  kRussian,
};
inline constexpr size_t kStemmerLanguageCount = 11;

// The stemmer of a language name: exact, case-sensitive match of "english",
// "french", ..., "russian"; every other name (also "none", "off", "") has none.
std::optional<StemmerLanguage> stemmer_language_from_name(std::string_view name);

// The language's name as written in the configuration ("english", ...).
std::string_view stemmer_language_name(StemmerLanguage language);

// Validates `language` (the only field that can be wrong): a stemmer name, "",
// "off" or "none". Open calls this before the settings are used.
Status parse_text_language(const AnalyzerConfig& config);

}  // namespace mivo
