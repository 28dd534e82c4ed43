// The text settings of a collection: how documents and queries are cut into
// terms. Kept in manifest.json and recorded in bm25.idx; a change between two
// opens makes the engine analyse every stored document again.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace mivo {

struct AnalyzerConfig {
  // Stemming language and the choice of built-in stop-word list; "none", "off"
  // and "" mean no stemming.
  std::string language = "english";
  // Absent: the built-in list of `language`, if it has one. Present: exactly
  // these words; an empty list means no stop words.
  std::optional<std::vector<std::string>> stopwords;
  // true: split at every character that is neither alphabetic nor numeric;
  // false: split at white space only.
  bool split_on_punctuation = true;

  // Byte-for-byte: no case folding of the language and no reordering of the
  // list, so "English" differs from "english".
  bool operator==(const AnalyzerConfig&) const = default;
};

}  // namespace mivo
