// The text analyzer: splitting on Unicode classes, full lower-casing with the
// final sigma, stop words matched after lower-casing and before stemming, the
// stemmers, the term hash, the language check and its message, and that
// concurrent tokenizing gives the same terms as serial tokenizing.
#include "storage/bm25/text_analyzer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/parallel.h"
#include "storage/bm25/term_hash.h"

namespace mivo {
namespace {

using Pieces = std::vector<std::string>;

// Mirrors the shared helper's plain settings (no stemming, an empty stop list) but lets a case
// choose the split mode.
AnalyzerConfig plain_config(bool split_on_punctuation = true) {
  AnalyzerConfig c;
  c.language = "none";
  c.stopwords = std::vector<std::string>();
  c.split_on_punctuation = split_on_punctuation;
  return c;
}

// Hashes each expected term in order, so a case can require tokenize to return exactly the hashes
// of the pieces terms returns, repeats included.
std::vector<uint64_t> hashes(const Pieces& terms) {
  std::vector<uint64_t> out;
  for (const auto& t : terms) out.push_back(term_hash(t));
  return out;
}

// Pins the hash to fixed 64-bit values for three inputs. Terms are compared by these hashes, so
// any change to the function changes every term's value.
TEST(TermHash, IsFnv1a64) {
  EXPECT_EQ(term_hash(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(term_hash("x"), 0xaf63f54c86021707ull);
  EXPECT_EQ(term_hash("foobar"), 0x85944171f73967e8ull);
}

TEST(SplitText, SeparatorsByMode) {
  struct Case {
    const char* name;
    std::string text;
    bool split_on_punctuation;
    Pieces pieces;
  };
  // With punctuation splitting, anything other than letters and numbers separates: decimal point,
  // hyphen, apostrophe, underscore, a combining mark and symbols. So decomposed "cafe" plus an
  // acute splits, while the precomposed letter does not. With splitting off, only White_Space
  // characters separate and punctuation stays in the piece. Ill-formed bytes read as U+FFFD, which
  // splits in one mode and stays inside the piece in the other.
  const Case cases[] = {
      {"decimal point splits", "3.14", true, {"3", "14"}},
      {"hyphen splits", "e-mail", true, {"e", "mail"}},
      {"apostrophe and underscore split", "it's snake_case", true, {"it", "s", "snake", "case"}},
      {"separators only", " ,.!-'_ ", true, {}},
      {"empty", "", true, {}},
      {"combining acute is a separator", "cafe\u0301s", true, {"cafe", "s"}},
      {"precomposed letter stays", "caf\u00e9s", true, {"caf\u00e9s"}},
      {"letter numbers and other numbers are numeric", "\u2163x\u00b2y", true, {"\u2163x\u00b2y"}},
      {"non-Latin letters and digits", "\u0394\u03b5\u03bb\u03c4\u03b1 \u0663\u0664 \u65e5\u672c",
       true, {"\u0394\u03b5\u03bb\u03c4\u03b1", "\u0663\u0664", "\u65e5\u672c"}},
      {"symbols split", "a\u20acb\u2014c", true, {"a", "b", "c"}},
      {"white space only keeps punctuation", "The Runner's shoes, fast!", false,
       {"The", "Runner's", "shoes,", "fast!"}},
      {"every White_Space character separates",
       "a\tb\nc\u000bd\u000ce\rf\u0085g\u00a0h\u1680i\u2000j\u200ak\u2028l\u2029m\u202fn\u205fo\u3000p", false,
       {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o", "p"}},
      {"zero width space is not white space", "a\u200bb", false, {"a\u200bb"}},
      {"ill-formed bytes read as U+FFFD", std::string("ab\xff" "cd"), true, {"ab", "cd"}},
      {"ill-formed bytes kept as U+FFFD without punctuation split", std::string("ab\xff" "cd"), false,
       {"ab\uFFFDcd"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // split_text takes the text and the mode directly, so these cases check splitting alone,
    // before any lower-casing or stop-word step.
    EXPECT_EQ(split_text(c.text, c.split_on_punctuation), c.pieces);
  }
}

TEST(LowerCase, FullMappingAndFinalSigma) {
  struct Case {
    const char* name;
    const char* piece;
    const char* lowered;
  };
  const Case cases[] = {
      {"ascii capitals", "RuNNing", "running"},
      {"ascii lower stays", "running", "running"},
      {"greek final sigma", "\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"},
      {"sigma not at the end", "\u03a3\u039f", "\u03c3\u03bf"},
      {"lone sigma", "\u03a3", "\u03c3"},
      {"capital I with dot above", "\u0130", "i\u0307"},
      {"german sharp s unchanged", "STRA\u00dfE", "stra\u00dfe"},
      {"cyrillic", "\u041c\u041e\u0421\u041a\u0412\u0410", "\u043c\u043e\u0441\u043a\u0432\u0430"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lower_case(c.piece), c.lowered);
  }
}

// The default config uses English stemming, the English stop list and punctuation splitting. "The"
// is dropped, the apostrophe splits "Runner's" into "runner" and "s", and stemming gives "shoe"
// and "run".
TEST(TextAnalyzer, DefaultEnglishPipeline) {
  const TextAnalyzer a{AnalyzerConfig()};
  const std::string text = "The Runner's shoes, RUNNING fast!";
  EXPECT_EQ(a.terms(text), (Pieces{"runner", "s", "shoe", "run", "fast"}));
  EXPECT_EQ(a.tokenize(text), hashes({"runner", "s", "shoe", "run", "fast"}));
}

TEST(TextAnalyzer, WhiteSpaceSplittingStemsWholePieces) {
  AnalyzerConfig c;
  c.split_on_punctuation = false;
  const TextAnalyzer a(c);
  // "the" is dropped; the pieces keep their punctuation into the stemmer,
  // which strips the possessive but not the comma or the exclamation mark.
  EXPECT_EQ(a.terms("The Runner's shoes, RUNNING fast!"), (Pieces{"runner", "shoes,", "run", "fast!"}));
}

TEST(TextAnalyzer, StopWordLists) {
  struct Case {
    const char* name;
    AnalyzerConfig config;
    size_t count;
    std::vector<std::string> stopped;
    std::vector<std::string> kept;
  };
  // A std::nullopt stop list means the language's built-in list. An empty vector means no stop
  // words at all, as the "present and empty list" case shows with count 0 and "the" kept.
  auto config = [](std::string language, std::optional<std::vector<std::string>> stopwords, bool split) {
    AnalyzerConfig c;
    c.language = std::move(language);
    c.stopwords = std::move(stopwords);
    c.split_on_punctuation = split;
    return c;
  };
  // The English list depends on the split mode. With splitting, contractions are held as their
  // split parts ("won", "t"), giving 143 entries. Without it they are held as whole words
  // ("can't"), giving 142. The explicit "Foo-Bar" is lower-cased and split into two words, so with
  // "BAZ" the count is 3. Italian has no list but still stems.
  const Case cases[] = {
      {"english splits contractions", AnalyzerConfig(), 143, {"can", "won", "t", "aren", "the"},
       {"can't", "s"}},
      {"english without punctuation splitting", config("english", std::nullopt, false), 142,
       {"can't", "won't", "the"}, {"can", "t"}},
      {"spanish keeps both spellings", config("spanish", std::nullopt, true), 78, {"tambi\u00e9n", "tambien"}, {}},
      {"portuguese", config("portuguese", std::nullopt, true), 76, {"nao"}, {"n\u00e3o"}},
      {"french", config("french", std::nullopt, true), 71, {"ete"}, {"\u00e9t\u00e9"}},
      {"german", config("german", std::nullopt, true), 94, {"uber"}, {"\u00fcber"}},
      {"italian has no list", config("italian", std::nullopt, true), 0, {}, {"il"}},
      {"explicit list with no stemming, lower-cased and split", config("none", Pieces{"Foo-Bar", "BAZ"}, true),
       3, {"foo", "bar", "baz"}, {"Foo"}},
      {"present and empty list", config("english", Pieces{}, true), 0, {}, {"the"}},
      {"off has no list", config("off", std::nullopt, true), 0, {}, {"the"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TextAnalyzer a(c.config);
    EXPECT_EQ(a.stop_word_count(), c.count);
    for (const auto& w : c.stopped) EXPECT_TRUE(a.is_stop_word(w)) << w;
    for (const auto& w : c.kept) EXPECT_FALSE(a.is_stop_word(w)) << w;
  }
}

TEST(TextAnalyzer, StopWordsMatchAfterLowerCasingAndBeforeStemming) {
  AnalyzerConfig c;
  c.stopwords = Pieces{"running"};
  const TextAnalyzer a(c);
  // "RUNNING" lower-cases to the stop word; "runs" stems to "run" but is not one.
  EXPECT_EQ(a.terms("RUNNING runs"), Pieces{"run"});
}

TEST(TextAnalyzer, LanguagesAndEdgeTexts) {
  struct Case {
    const char* name;
    AnalyzerConfig config;
    std::string text;
    Pieces terms;
  };
  AnalyzerConfig italian;
  italian.language = "italian";
  AnalyzerConfig russian;
  russian.language = "russian";
  AnalyzerConfig unknown;
  unknown.language = "klingon";
  // An unknown name such as "klingon" still builds an analyzer, which then neither stems nor drops
  // stop words. Rejecting the name is left to parse_text_language.
  const Case cases[] = {
      {"no stemming keeps words", plain_config(), "Running shoes", {"running", "shoes"}},
      {"repeated word counted each time", plain_config(), "go go GO", {"go", "go", "go"}},
      {"empty text", AnalyzerConfig(), "", {}},
      {"separators only", AnalyzerConfig(), " -- ... ", {}},
      {"stop words only", AnalyzerConfig(), "The and of", {}},
      {"italian stems without stop words", italian, "il gatti", {"il", "gatt"}},
      {"russian stems cyrillic", russian, "\u041a\u041d\u0418\u0413\u0418", {"\u043a\u043d\u0438\u0433"}},
      {"unknown language: no stemming, no stop words", unknown, "The cats", {"the", "cats"}},
      {"greek final sigma reaches the term", plain_config(), "\u039f\u0394\u039f\u03a3",
       {"\u03bf\u03b4\u03bf\u03c2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TextAnalyzer a(c.config);
    EXPECT_EQ(a.terms(c.text), c.terms);
    // Both outputs are checked per case, so tokenize must hash the same pieces terms returns,
    // including repeats and the empty result.
    EXPECT_EQ(a.tokenize(c.text), hashes(c.terms));
  }
}

TEST(TextAnalyzer, StemmerChoice) {
  struct Case {
    const char* language;
    bool stems;
  };
  // Names match exactly, so "English" and " english" give no stemmer. "none", "off" and the empty
  // name mean no stemming. stemmer_language_from_name must agree with the analyzer's choice for
  // every name.
  const Case cases[] = {{"english", true},   {"french", true},  {"german", true},    {"spanish", true},
                        {"portuguese", true}, {"italian", true}, {"dutch", true},     {"swedish", true},
                        {"norwegian", true},  {"danish", true},  {"russian", true},   {"none", false},
                        {"off", false},       {"", false},       {"English", false}, {" english", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    AnalyzerConfig config;
    config.language = c.language;
    EXPECT_EQ(TextAnalyzer(config).stemmer().has_value(), c.stems);
    EXPECT_EQ(stemmer_language_from_name(c.language).has_value(), c.stems);
  }
}

TEST(TextAnalyzer, ConcurrentTokenizingMatchesSerial) {
  AnalyzerConfig c;
  const TextAnalyzer a(c);
  std::vector<std::string> texts;
  const char* words[] = {"running", "connection", "generously", "happiness", "national", "hopefully",
                         "Relational", "conditional", "valenci", "digitizer", "operators", "feudalism"};
  // Word index (i*7 + j*5) % 12 over j = 0..11 hits all 12 residues because 5 and 12 share no
  // factor. Each text therefore holds every word once, in an order that changes with i; for
  // example, i = 0 gives 0, 5, 10, 3, and so on.
  for (size_t i = 0; i < 2000; ++i) {
    std::string t;
    for (size_t j = 0; j < 12; ++j) t += std::string(words[(i * 7 + j * 5) % 12]) + " ";
    texts.push_back(t);
  }
  std::vector<std::vector<uint64_t>> serial;
  for (const auto& t : texts) serial.push_back(a.tokenize(t));
  std::vector<std::vector<uint64_t>> parallel(texts.size());
  // One const analyzer is shared by all threads, and each result goes into its own pre-sized
  // element. Matching the serial run shows tokenize gives identical hashes when called
  // concurrently.
  parallel_for(0, texts.size(), [&](size_t i) { parallel[i] = a.tokenize(texts[i]); });
  EXPECT_EQ(parallel, serial);
}

// Accepts every name in the stemmer table, plus "", "off" and "none", which disable stemming.
TEST(ParseTextLanguage, AcceptsTheTableAndTheOffNames) {
  for (const char* name : {"english", "french", "german", "spanish", "portuguese", "italian", "dutch", "swedish",
                           "norwegian", "danish", "russian", "", "off", "none"}) {
    SCOPED_TRACE(name);
    AnalyzerConfig c;
    c.language = name;
    EXPECT_TRUE(parse_text_language(c).ok());
  }
}

TEST(ParseTextLanguage, MessageQuotesTheName) {
  // This suffix follows the quoted name in every rejection message: "unknown text language ", then
  // the quoted name, then this tail.
  const std::string tail =
      "; supported: english, french, german, spanish, portuguese, italian, dutch, swedish, norwegian, danish, "
      "russian, or \"none\" to disable stemming";
  struct Case {
    const char* name;
    std::string language;
    std::string quoted;
  };
  const Case cases[] = {
      {"capital E", "English", "\"English\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab, carriage return, line feed, NUL", std::string("a\tb\rc\nd\0e", 9), "\"a\\tb\\rc\\nd\\0e\""},
      {"other control and invisible characters", "x\x01y\u00a0z\u200b", "\"x\\u{1}y\\u{a0}z\\u{200b}\""},
      {"printable non-ASCII and spaces stay", "fran\u00e7ais du", "\"fran\u00e7ais du\""},
      {"ill-formed bytes shown raw", std::string("a\xff"), "\"a\\xff\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnalyzerConfig config;
    config.language = c.language;
    const Status s = parse_text_language(config);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), "unknown text language " + c.quoted + tail);
  }
}

// Equality compares every field exactly. Language is case-sensitive, stop lists compare in order,
// an absent list differs from a present empty one, and the split flag counts too.
TEST(AnalyzerConfig, EqualityIsExact) {
  AnalyzerConfig a;
  AnalyzerConfig b;
  EXPECT_EQ(a, b);
  b.language = "English";
  EXPECT_NE(a, b);
  a.stopwords = Pieces{"x", "y"};
  b = a;
  EXPECT_EQ(a, b);
  b.stopwords = Pieces{"y", "x"};
  EXPECT_NE(a, b);
  b.stopwords = Pieces{};
  a.stopwords.reset();
  EXPECT_NE(a, b);
  b = a;
  b.split_on_punctuation = false;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace mivo
