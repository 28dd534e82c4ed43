/*
 * Builds the user-facing error text for a configured language name that has no stemmer and for a
 * bm25.idx file that could not be decoded. Each public function joins its arguments into one fixed
 * English sentence; the functions share no state and may be called in any order. Term hashes are
 * printed through hex64, and every message from payload_damaged onward ends with kRebuilt.
 * unknown_text_language shows the configured name through quote, which escapes characters that
 * would otherwise be invisible in the message.
 */
#include "storage/bm25/bm25_messages.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "storage/bm25/text_language.h"

namespace mivo::bm25_msg {

namespace {

// Prints as "0x" plus 16 zero-padded lower-case hex digits, so 255 gives "0x00000000000000ff"; the
// 24-byte buffer holds those 18 characters and the terminating NUL.
std::string hex64(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%016" PRIx64, v);
  return buf;
}

// Appended by each posting, slot and field message below, but not by invalid_magic or
// payload_length_mismatch.
constexpr std::string_view kRebuilt = "; the index is rebuilt from the stored documents";

// Separators other than the space, controls, format characters, surrogates,
// private-use and unassigned code points are shown escaped.
bool is_printable(UChar32 c) {
  if (c == ' ') return true;
  switch (u_charType(c)) {
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
      return false;
    default:
      return true;
  }
}

// The name as a quoted string literal, so that invisible or odd characters in
// a configured language show in the message.
std::string quote(std::string_view name) {
  std::string out = "\"";
  const auto* s = reinterpret_cast<const uint8_t*>(name.data());
  // U8_NEXT indexes with int32_t, so only the first INT32_MAX bytes of a longer name are quoted.
  const int32_t n = static_cast<int32_t>(std::min<size_t>(name.size(), INT32_MAX));
  int32_t i = 0;
  while (i < n) {
    const int32_t start = i;
    UChar32 c;
    // Advances i past one code point, or past the ill-formed bytes with c set negative.
    U8_NEXT(s, i, n, c);
    char buf[24];
    if (c < 0) {
      // Not UTF-8 at all: show the raw bytes.
      for (int32_t j = start; j < i; ++j) {
        // Each byte of the ill-formed span is written on its own, so a lone 0xff byte shows as
        // \xff.
        std::snprintf(buf, sizeof buf, "\\x%02x", s[j]);
        out += buf;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (!is_printable(c)) {
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out += buf;
      continue;
    }
    // A printable code point is copied as its original UTF-8 bytes, not re-encoded.
    out.append(name.data() + start, static_cast<size_t>(i - start));
  }
  out += '"';
  return out;
}

}  // namespace

std::string unknown_text_language(std::string_view name) {
  std::string supported;
  // Lists every stemmer language in StemmerLanguage order, joined by ", ".
  for (size_t i = 0; i < kStemmerLanguageCount; ++i) {
    if (i > 0) supported += ", ";
    supported += stemmer_language_name(static_cast<StemmerLanguage>(i));
  }
  return "unknown text language " + quote(name) + "; supported: " + supported +
         ", or \"none\" to disable stemming";
}

std::string invalid_magic() { return "invalid bm25 idx magic"; }

std::string payload_length_mismatch(uint64_t header_says, uint64_t file_has) {
  return "bm25 idx payload length mismatch: header says " + std::to_string(header_says) +
         ", file has " + std::to_string(file_has);
}

// offset is the byte position in the file at which the named field failed to decode.
std::string payload_damaged(std::string_view field, uint64_t offset) {
  return "bm25.idx: " + std::string(field) + " at byte " + std::to_string(offset) +
         ": truncated or invalid" + std::string(kRebuilt);
}

std::string posting_out_of_order(uint64_t term, uint32_t slot, uint32_t previous) {
  return "bm25.idx: postings of term " + hex64(term) + ": expected slots in ascending order, found " +
         std::to_string(slot) + " after " + std::to_string(previous) + std::string(kRebuilt);
}

std::string posting_without_document(uint64_t term, uint32_t slot) {
  return "bm25.idx: postings of term " + hex64(term) + ": slot " + std::to_string(slot) +
         " has no document length" + std::string(kRebuilt);
}

// tf must lie in 1..length; a count of 0 or one larger than the document's length lands here.
std::string posting_tf_out_of_range(uint64_t term, uint32_t slot, uint32_t tf, uint32_t length) {
  return "bm25.idx: postings of term " + hex64(term) + ": slot " + std::to_string(slot) +
         ": expected a term count from 1 to the document length " + std::to_string(length) +
         ", found " + std::to_string(tf) + std::string(kRebuilt);
}

std::string empty_posting_list(uint64_t term) {
  return "bm25.idx: term " + hex64(term) + " has an empty posting list" + std::string(kRebuilt);
}

std::string empty_document(uint32_t slot) {
  return "bm25.idx: slot " + std::to_string(slot) + " has document length 0" + std::string(kRebuilt);
}

}  // namespace mivo::bm25_msg
