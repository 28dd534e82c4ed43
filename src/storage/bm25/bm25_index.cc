#include "storage/bm25/bm25_index.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "common/file.h"
#include "common/parallel.h"

namespace mivo {

namespace {

// What a file without recorded settings was built with: no stemming, no stop
// words, punctuation splitting.
AnalyzerConfig unrecorded_settings() {
  AnalyzerConfig c;
  c.language = "none";
  c.stopwords = std::vector<std::string>();
  c.split_on_punctuation = true;
  return c;
}

uint32_t saturate_u32(size_t n) {
  return static_cast<uint32_t>(std::min<size_t>(n, std::numeric_limits<uint32_t>::max()));
}

}  // namespace

Bm25Index::Bm25Index(std::string path, const AnalyzerConfig& config)
    : path_(std::move(path)), analyzer_(config), recorded_config_(config) {}

Bm25Index Bm25Index::open(std::string path, const AnalyzerConfig& config) {
  Bm25Index index(std::move(path), config);
  // A missing, unreadable or damaged file is no loss: the engine re-indexes
  // the stored documents into an empty index, and the next flush rewrites it.
  Result<std::string> bytes = read_file(index.path_);
  if (!bytes.ok()) return index;
  Result<Bm25FileContents> loaded = decode_bm25_file(*bytes);
  if (!loaded.ok()) return index;
  Bm25FileContents& f = *loaded;
  const AnalyzerConfig recorded = f.settings ? *f.settings : unrecorded_settings();
  // Terms analysed under other settings would never match this analyzer's
  // queries; start empty so the engine analyses every document again.
  if (recorded != config) return index;
  index.postings_ = std::move(f.postings);
  index.doc_lengths_ = std::move(f.doc_lengths);
  index.total_length_ = f.total_length;
  return index;
}

void Bm25Index::index_document(uint32_t slot, std::string_view text) {
  delete_document(slot);
  insert_terms(slot, analyzer_.tokenize(text));
}

void Bm25Index::index_documents(std::span<const std::pair<uint32_t, std::string_view>> documents) {
  // Analysis is most of the cost and reads nothing of the index.
  constexpr size_t kSerialBelow = 256;
  std::vector<std::vector<uint64_t>> terms(documents.size());
  auto analyse = [&](size_t i) { terms[i] = analyzer_.tokenize(documents[i].second); };
  if (documents.size() < kSerialBelow) {
    for (size_t i = 0; i < documents.size(); ++i) analyse(i);
  } else {
    parallel_for(0, documents.size(), analyse, 64);
  }
  for (size_t i = 0; i < documents.size(); ++i) {
    delete_document(documents[i].first);
    insert_terms(documents[i].first, std::move(terms[i]));
  }
}

void Bm25Index::insert_terms(uint32_t slot, std::vector<uint64_t> terms) {
  if (terms.empty()) return;
  const uint32_t length = saturate_u32(terms.size());
  std::sort(terms.begin(), terms.end());
  for (size_t i = 0; i < terms.size();) {
    size_t j = i + 1;
    while (j < terms.size() && terms[j] == terms[i]) ++j;
    TermPostings& list = postings_[terms[i]];
    const auto at = std::lower_bound(list.begin(), list.end(), slot,
                                     [](const Posting& p, uint32_t s) { return p.slot < s; });
    MIVO_CHECK(at == list.end() || at->slot != slot,
               "internal error: entered unreachable code: delete() above guarantees no entry for this slot");
    list.insert(at, Posting{slot, saturate_u32(j - i)});
    i = j;
  }
  doc_lengths_[slot] = length;
  total_length_ += length;
  dirty_ = true;
}

void Bm25Index::delete_document(uint32_t slot) {
  const auto doc = doc_lengths_.find(slot);
  if (doc == doc_lengths_.end()) return;
  const uint32_t length = doc->second;
  doc_lengths_.erase(doc);
  // A stored total below the document's length (a file edited by hand) must
  // not wrap around to a huge average length.
  total_length_ = total_length_ >= length ? total_length_ - length : 0;
  for (auto it = postings_.begin(); it != postings_.end();) {
    TermPostings& list = it->second;
    const auto at = std::lower_bound(list.begin(), list.end(), slot,
                                     [](const Posting& p, uint32_t s) { return p.slot < s; });
    if (at != list.end() && at->slot == slot) list.erase(at);
    if (list.empty()) {
      it = postings_.erase(it);
    } else {
      ++it;
    }
  }
  dirty_ = true;
}

void Bm25Index::delete_documents(std::span<const uint32_t> slots) {
  std::vector<uint32_t> gone;
  for (const uint32_t slot : slots) {
    const auto doc = doc_lengths_.find(slot);
    if (doc == doc_lengths_.end()) continue;
    total_length_ = total_length_ >= doc->second ? total_length_ - doc->second : 0;
    doc_lengths_.erase(doc);
    gone.push_back(slot);
  }
  if (gone.empty()) return;
  std::sort(gone.begin(), gone.end());
  for (auto it = postings_.begin(); it != postings_.end();) {
    TermPostings& list = it->second;
    std::erase_if(list, [&gone](const Posting& p) { return std::binary_search(gone.begin(), gone.end(), p.slot); });
    if (list.empty()) {
      it = postings_.erase(it);
    } else {
      ++it;
    }
  }
  dirty_ = true;
}

void Bm25Index::clear() {
  if (postings_.empty() && doc_lengths_.empty()) return;
  postings_.clear();
  doc_lengths_.clear();
  total_length_ = 0;
  dirty_ = true;
}

Status Bm25Index::flush() {
  if (!dirty_) return ok_status();
  const std::string bytes = encode_bm25_file(recorded_config_, postings_, doc_lengths_, total_length_);
  const size_t slash = path_.rfind('/');
  if (slash != std::string::npos && slash > 0) MIVO_TRY(create_dir_all(path_.substr(0, slash)));
  // The new file becomes visible whole through the rename of its ".tmp" sibling.
  MIVO_TRY(write_file_atomic(path_, bytes));
  dirty_ = false;
  return ok_status();
}

}  // namespace mivo
