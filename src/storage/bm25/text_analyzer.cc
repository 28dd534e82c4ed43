#include "storage/bm25/text_analyzer.h"

#include <libstemmer.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>

#include <array>
#include <climits>
#include <new>

#include "common/error.h"
#include "storage/bm25/stop_words.h"
#include "storage/bm25/term_hash.h"
#include "storage/bm25/utf8.h"

namespace mivo {

namespace {

struct AsciiClass {
  std::array<bool, 128> term{};   // letters and digits: the ASCII Alphabetic and numeric characters
  std::array<bool, 128> space{};  // the ASCII White_Space characters
  constexpr AsciiClass() {
    for (int c = 0; c < 128; ++c) {
      term[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      space[c] = c == ' ' || (c >= 0x09 && c <= 0x0D);
    }
  }
};
constexpr AsciiClass kAscii;

bool is_term_char(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const int8_t t = u_charType(c);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// Decodes one code point of well-formed UTF-8 at s[i], advancing i.
UChar32 next_code_point(const uint8_t* s, size_t n, size_t& i) {
  const uint8_t b = s[i];
  const size_t len = b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  if (i + len > n) {  // cannot happen for checked input; stay in bounds regardless
    i = n;
    return 0xFFFD;
  }
  UChar32 c = len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < len; ++k) c = (c << 6) | (s[i + k] & 0x3F);
  i += len;
  return c;
}

struct PieceShape {
  bool non_ascii = false;
  bool ascii_upper = false;
};

// Calls fn(piece, shape) for every piece of well-formed UTF-8 text, in order.
template <class Fn>
void for_each_piece(std::string_view text, bool split_on_punctuation, Fn&& fn) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  constexpr size_t kNone = SIZE_MAX;
  size_t start = kNone;
  PieceShape shape;
  size_t i = 0;
  while (i < n) {
    const size_t at = i;
    const uint8_t b = s[i];
    bool separator;
    bool non_ascii = false;
    if (b < 0x80) {
      separator = split_on_punctuation ? !kAscii.term[b] : kAscii.space[b];
      ++i;
    } else {
      const UChar32 c = next_code_point(s, n, i);
      separator = split_on_punctuation ? !is_term_char(c) : u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) != 0;
      non_ascii = true;
    }
    if (separator) {
      if (start != kNone) {
        fn(text.substr(start, at - start), shape);
        start = kNone;
      }
      continue;
    }
    if (start == kNone) {
      start = at;
      shape = PieceShape();
    }
    shape.non_ascii |= non_ascii;
    shape.ascii_upper |= b >= 'A' && b <= 'Z';
  }
  if (start != kNone) fn(text.substr(start), shape);
}

// The lower-cased piece: the piece itself when it is ASCII without capitals,
// otherwise written into `buf`.
std::string_view lower_piece(std::string_view piece, PieceShape shape, std::string& buf) {
  if (!shape.non_ascii) {
    if (!shape.ascii_upper) return piece;
    buf.assign(piece);
    for (char& c : buf) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return buf;
  }
  // ICU measures strings in int32_t; a piece longer than that (a gigabyte-long
  // word) is kept as it is rather than cut.
  if (piece.size() > static_cast<size_t>(INT32_MAX)) return piece;
  buf.clear();
  icu::StringByteSink<std::string> sink(&buf, static_cast<int32_t>(piece.size()));
  UErrorCode status = U_ZERO_ERROR;
  // The root locale: language-neutral mappings (no Turkish dotless i), with
  // the context-sensitive final sigma.
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(piece.data(), static_cast<int32_t>(piece.size())),
                            sink, nullptr, status);
  if (U_FAILURE(status)) {
    if (status == U_MEMORY_ALLOCATION_ERROR) throw std::bad_alloc();
    fatal("lower-casing a well-formed UTF-8 piece failed: " + std::string(u_errorName(status)));
  }
  return buf;
}

// Snowball stemmer objects keep per-word state, so each thread stems with its
// own object per language, created on first use and freed when the thread ends.
class ThreadStemmers {
 public:
  ThreadStemmers() = default;
  ThreadStemmers(const ThreadStemmers&) = delete;
  ThreadStemmers& operator=(const ThreadStemmers&) = delete;
  ~ThreadStemmers() {
    for (sb_stemmer* s : stemmers_) sb_stemmer_delete(s);
  }

  // The stem; valid until this thread stems again.
  std::string_view stem(StemmerLanguage language, std::string_view word) {
    if (word.size() > static_cast<size_t>(INT_MAX)) return word;
    sb_stemmer*& s = stemmers_[static_cast<size_t>(language)];
    if (s == nullptr) {
      const std::string name(stemmer_language_name(language));
      s = sb_stemmer_new(name.c_str(), nullptr);
      MIVO_CHECK(s != nullptr, "the Snowball stemmer for " + name + " is not available");
    }
    const sb_symbol* out =
        sb_stemmer_stem(s, reinterpret_cast<const sb_symbol*>(word.data()), static_cast<int>(word.size()));
    if (out == nullptr) throw std::bad_alloc();
    return std::string_view(reinterpret_cast<const char*>(out), static_cast<size_t>(sb_stemmer_length(s)));
  }

 private:
  std::array<sb_stemmer*, kStemmerLanguageCount> stemmers_{};
};

ThreadStemmers& thread_stemmers() {
  thread_local ThreadStemmers stemmers;
  return stemmers;
}

}  // namespace

TextAnalyzer::TextAnalyzer(AnalyzerConfig config)
    : config_(std::move(config)), stemmer_(stemmer_language_from_name(config_.language)) {
  auto add = [&](std::string_view word) {
    std::string fixed;
    if (!is_valid_utf8(word)) {
      fixed = sanitize_utf8(word);
      word = fixed;
    }
    std::string buf;
    for_each_piece(word, config_.split_on_punctuation, [&](std::string_view piece, PieceShape shape) {
      stop_words_.emplace(lower_piece(piece, shape, buf));
    });
  };
  if (config_.stopwords) {
    for (const std::string& w : *config_.stopwords) add(w);
  } else {
    for (std::string_view w : builtin_stop_words(config_.language)) add(w);
  }
}

bool TextAnalyzer::is_stop_word(std::string_view lowered_piece) const {
  return stop_words_.contains(lowered_piece);
}

template <class Fn>
void TextAnalyzer::for_each_term(std::string_view valid_utf8, Fn&& fn) const {
  ThreadStemmers* stemmers = stemmer_ ? &thread_stemmers() : nullptr;
  const bool filter = !stop_words_.empty();
  std::string buf;
  for_each_piece(valid_utf8, config_.split_on_punctuation, [&](std::string_view piece, PieceShape shape) {
    // Stop words are matched after lower-casing and before stemming.
    std::string_view term = lower_piece(piece, shape, buf);
    if (filter && stop_words_.contains(term)) return;
    if (stemmers != nullptr) term = stemmers->stem(*stemmer_, term);
    fn(term);
  });
}

std::vector<uint64_t> TextAnalyzer::tokenize(std::string_view text) const {
  std::vector<uint64_t> out;
  out.reserve(text.size() / 6);
  std::string fixed;
  if (!is_valid_utf8(text)) {
    fixed = sanitize_utf8(text);
    text = fixed;
  }
  for_each_term(text, [&](std::string_view term) { out.push_back(term_hash(term)); });
  return out;
}

std::vector<std::string> TextAnalyzer::terms(std::string_view text) const {
  std::vector<std::string> out;
  const std::string fixed = sanitize_utf8(text);
  for_each_term(fixed, [&](std::string_view term) { out.emplace_back(term); });
  return out;
}

std::vector<std::string> split_text(std::string_view text, bool split_on_punctuation) {
  std::vector<std::string> out;
  const std::string fixed = sanitize_utf8(text);
  for_each_piece(fixed, split_on_punctuation,
                 [&](std::string_view piece, PieceShape) { out.emplace_back(piece); });
  return out;
}

std::string lower_case(std::string_view piece) {
  const std::string fixed = sanitize_utf8(piece);
  PieceShape shape;
  for (char c : fixed) {
    shape.non_ascii |= static_cast<uint8_t>(c) >= 0x80;
    shape.ascii_upper |= c >= 'A' && c <= 'Z';
  }
  std::string buf;
  return std::string(lower_piece(fixed, shape, buf));
}

}  // namespace mivo
