/*
 * Maps configured language names to StemmerLanguage values by their position in kNames, gives back
 * the name of a value, and checks a configuration's language before it is used.
 */
#include "storage/bm25/text_language.h"

#include <array>

#include "storage/bm25/bm25_messages.h"

namespace mivo {

namespace {

// In StemmerLanguage order; also the order in which the error message lists them.
constexpr std::array<std::string_view, kStemmerLanguageCount> kNames = {
    "english", "french", "german",    "spanish", "portuguese", "italian",
    "dutch",   "swedish", "norwegian", "danish",  "russian",
};

}  // namespace

std::optional<StemmerLanguage> stemmer_language_from_name(std::string_view name) {
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<StemmerLanguage>(i);
  }
  return std::nullopt;
}

std::string_view stemmer_language_name(StemmerLanguage language) {
  // The value indexes kNames directly, so it must be one of the eleven enumerators.
  return kNames[static_cast<size_t>(language)];
}

Status parse_text_language(const AnalyzerConfig& config) {
  const std::string& name = config.language;
  // The empty name, "off" and "none" all mean no stemming; the match is case-sensitive, so "None"
  // or "English" gets the error.
  if (name.empty() || name == "off" || name == "none" || stemmer_language_from_name(name)) {
    return ok_status();
  }
  return Error(bm25_msg::unknown_text_language(name));
}

}  // namespace mivo
