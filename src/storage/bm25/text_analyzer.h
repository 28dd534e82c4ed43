// Turns a text into the term hashes that the BM25 index stores and looks up:
// split into pieces, lower-case, drop stop words, stem, hash. Documents and
// queries of one collection go through the same analyzer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "storage/bm25/analyzer_config.h"
#include "storage/bm25/text_language.h"

namespace mivo {

// Immutable once built; any number of threads may tokenize with one analyzer
// at once (each thread stems with its own stemmer objects).
class TextAnalyzer {
 public:
  // Never fails: a language outside the stemmer table gives no stemming and
  // no built-in stop words (validating the name is parse_text_language's job).
  explicit TextAnalyzer(AnalyzerConfig config = AnalyzerConfig());

  const AnalyzerConfig& config() const { return config_; }
  std::optional<StemmerLanguage> stemmer() const { return stemmer_; }
  // Stop words are held lower-cased and split as text is; never stemmed.
  bool is_stop_word(std::string_view lowered_piece) const;
  size_t stop_word_count() const { return stop_words_.size(); }

  // The term hashes of the text in text order, repeats kept; the length of the
  // list is the document length. Any bytes are accepted: ill-formed UTF-8 is
  // read as U+FFFD.
  std::vector<uint64_t> tokenize(std::string_view text) const;

  // The same terms as text, before hashing (for inspection and tests).
  std::vector<std::string> terms(std::string_view text) const;

 private:
  template <class Fn>
  void for_each_term(std::string_view valid_utf8, Fn&& fn) const;

  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };

  AnalyzerConfig config_;
  std::unordered_set<std::string, StringHash, std::equal_to<>> stop_words_;
  std::optional<StemmerLanguage> stemmer_;
};

// The pieces of a text: with split_on_punctuation every character that is
// neither Alphabetic nor numeric (Nd, Nl, No) separates, otherwise only
// White_Space characters do. Separators are dropped, empty pieces skipped.
std::vector<std::string> split_text(std::string_view text, bool split_on_punctuation);

// Full Unicode lower-casing of one piece, with the final-sigma rule evaluated
// within the piece.
std::string lower_case(std::string_view piece);

}  // namespace mivo
