// The full-text index of one collection: for every term hash the slots whose
// document holds the term with its count there, and every indexed slot's
// document length. Lives in memory; written whole to bm25.idx by flush.
//
// Not thread-safe for writers: the engine's caller serialises access. Search
// only reads, so concurrent searches are fine while nothing writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "storage/bm25/analyzer_config.h"
#include "storage/bm25/bm25_file.h"
#include "storage/bm25/text_analyzer.h"

namespace mivo {

// One search result: the document's external id and its BM25 score.
struct Bm25Row {
  std::string id;
  float score = 0;
  bool operator==(const Bm25Row&) const = default;
};

// The external id of a slot, or nothing when the slot has no live id. The
// returned bytes must stay valid for the duration of the search call.
using SlotIdLookup = std::function<std::optional<std::string_view>(uint32_t slot)>;

class Bm25Index {
 public:
  // Loads `path` when it holds an index recorded with exactly `config`; any
  // other case (missing, unreadable, damaged, other settings) gives an empty
  // index, leaving the file as it is. Never fails. `config` is expected to
  // have passed parse_text_language.
  static Bm25Index open(std::string path, const AnalyzerConfig& config);

  Bm25Index(Bm25Index&&) = default;
  Bm25Index& operator=(Bm25Index&&) = default;
  Bm25Index(const Bm25Index&) = delete;
  Bm25Index& operator=(const Bm25Index&) = delete;

  // Indexes the slot's document, replacing whatever the slot had. A text
  // without terms leaves the slot out of the index.
  void index_document(uint32_t slot, std::string_view text);
  // index_document for each (slot, text) in order, the texts analysed on the
  // worker pool first.
  void index_documents(std::span<const std::pair<uint32_t, std::string_view>> documents);
  // Removes the slot's document; nothing happens when it has none. Visits
  // every posting list, as no per-document term list is kept.
  void delete_document(uint32_t slot);
  // delete_document for each slot, with one visit of every posting list for
  // all of them.
  void delete_documents(std::span<const uint32_t> slots);
  // Removes every document; the settings stay.
  void clear();
  // Writes bm25.idx (through a ".tmp" sibling and a rename) when something
  // changed since open or the last successful flush.
  Status flush();

  // The best k documents for the query, best first (ties by ascending slot).
  // Only slots that resolve to a live id compete for the k places, so a
  // deleted document never takes one. `allowed_slots`, when given, must be
  // ascending and limits the documents scored.
  std::vector<Bm25Row> search(std::string_view query, size_t k,
                              std::optional<std::span<const uint32_t>> allowed_slots,
                              const SlotIdLookup& id_of) const;

  const std::string& path() const { return path_; }
  const TextAnalyzer& analyzer() const { return analyzer_; }
  const AnalyzerConfig& recorded_config() const { return recorded_config_; }
  const TermPostingMap& postings() const { return postings_; }
  const DocLengthMap& doc_lengths() const { return doc_lengths_; }
  uint64_t total_length() const { return total_length_; }
  float k1() const { return k1_; }
  float b() const { return b_; }
  bool dirty() const { return dirty_; }

 private:
  Bm25Index(std::string path, const AnalyzerConfig& config);
  // The second half of index_document: the slot's analysed terms go in.
  void insert_terms(uint32_t slot, std::vector<uint64_t> terms);

  std::string path_;
  TextAnalyzer analyzer_;
  AnalyzerConfig recorded_config_;
  TermPostingMap postings_;
  DocLengthMap doc_lengths_;
  uint64_t total_length_ = 0;
  float k1_ = 1.2f;
  float b_ = 0.75f;
  bool dirty_ = false;
};

}  // namespace mivo
