// Encoding and decoding of bm25.idx (layout in bm25_format.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "storage/bm25/analyzer_config.h"

namespace mivo {

// One document's entry in a term's posting list.
struct Posting {
  uint32_t slot = 0;
  uint32_t tf = 0;  // occurrences of the term in the slot's document
  bool operator==(const Posting&) const = default;
};

// Never empty; strictly ascending by slot.
using TermPostings = std::vector<Posting>;
using TermPostingMap = std::unordered_map<uint64_t, TermPostings>;
using DocLengthMap = std::unordered_map<uint32_t, uint32_t>;

struct Bm25FileContents {
  std::optional<AnalyzerConfig> settings;  // absent: the file recorded none
  TermPostingMap postings;
  DocLengthMap doc_lengths;
  uint64_t total_length = 0;
};

// The whole file, header included.
std::string encode_bm25_file(const AnalyzerConfig& settings, const TermPostingMap& postings,
                             const DocLengthMap& doc_lengths, uint64_t total_length);

// Fails on anything the layout does not allow, including postings out of
// slot order, postings of a slot without a document length, and counts that
// no built index holds, so that a loaded index keeps the invariants the
// index's operations rely on.
Result<Bm25FileContents> decode_bm25_file(std::string_view bytes);

}  // namespace mivo
