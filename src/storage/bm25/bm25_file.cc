#include "storage/bm25/bm25_file.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "common/coding.h"
#include "common/parallel.h"
#include "common/sorted_members.h"
#include "storage/bm25/bm25_format.h"
#include "storage/bm25/bm25_messages.h"
#include "storage/bm25/utf8.h"

namespace mivo {

namespace {

// Buckets of the posting map checked per task.
constexpr size_t kCheckBuckets = 4096;

// Every read below leaves the decoder at the start of a field it cannot
// read, so its position names the damaged field's offset.
Error damaged(std::string_view field, const Decoder& d) {
  return Error(bm25_msg::payload_damaged(field, kBm25HeaderSize + d.position()));
}

bool get_utf8_string(Decoder& d, std::string& out) {
  Decoder ahead = d;
  std::string_view s;
  if (!ahead.get_bytes(s) || !is_valid_utf8(s)) return false;
  out.assign(s);
  d = ahead;
  return true;
}

// Two u32 fields read as one, so that a short read consumes neither.
bool get_u32_pair(Decoder& d, uint32_t& a, uint32_t& b) {
  std::string_view raw;
  if (!d.get_raw(8, raw)) return false;
  a = load_u32(raw.data());
  b = load_u32(raw.data() + 4);
  return true;
}

Result<std::optional<AnalyzerConfig>> decode_settings(Decoder& d) {
  static_assert(kBm25NoSettings == 0 && kBm25SettingsFollow == 1, "the settings tag reads as a boolean");
  bool follow;
  if (!d.get_bool(follow)) return damaged("settings tag", d);
  if (!follow) return std::optional<AnalyzerConfig>();
  AnalyzerConfig c;
  if (!get_utf8_string(d, c.language)) return damaged("language", d);
  bool present;
  if (!d.get_bool(present)) return damaged("stopwords tag", d);
  if (present) {
    uint64_t count;
    if (!d.get_count(kBm25MinString, count)) return damaged("stopword count", d);
    std::vector<std::string> words(static_cast<size_t>(count));
    for (std::string& w : words) {
      if (!get_utf8_string(d, w)) return damaged("stopword", d);
    }
    c.stopwords = std::move(words);
  }
  if (!d.get_bool(c.split_on_punctuation)) return damaged("split_on_punctuation", d);
  return std::optional<AnalyzerConfig>(std::move(c));
}

// The invariants search and the index's updates rely on: a posting list is
// never empty and strictly ascending by slot (binary search), every posting's
// slot has a document length (N and dl), and 1 <= tf <= length.
Status check_consistency(const Bm25FileContents& f) {
  for (const auto& [slot, length] : f.doc_lengths) {
    if (length == 0) return Error(bm25_msg::empty_document(slot));
  }
  // One lookup per posting: spread over the worker pool by bucket ranges;
  // the first failing bucket in bucket order is reported.
  const TermPostingMap& postings = f.postings;
  const size_t buckets = postings.bucket_count();
  std::vector<std::optional<Error>> failure((buckets + kCheckBuckets - 1) / kCheckBuckets);
  parallel_for(0, failure.size(), [&](size_t part) {
    const size_t end = std::min(buckets, (part + 1) * kCheckBuckets);
    for (size_t b = part * kCheckBuckets; b < end; ++b) {
      for (auto it = postings.begin(b); it != postings.end(b); ++it) {
        const uint64_t term = it->first;
        const TermPostings& list = it->second;
        if (list.empty()) {
          failure[part] = Error(bm25_msg::empty_posting_list(term));
          return;
        }
        for (size_t i = 0; i < list.size(); ++i) {
          const Posting& p = list[i];
          if (i > 0 && p.slot <= list[i - 1].slot) {
            failure[part] = Error(bm25_msg::posting_out_of_order(term, p.slot, list[i - 1].slot));
            return;
          }
          const auto doc = f.doc_lengths.find(p.slot);
          if (doc == f.doc_lengths.end()) {
            failure[part] = Error(bm25_msg::posting_without_document(term, p.slot));
            return;
          }
          if (p.tf == 0 || p.tf > doc->second) {
            failure[part] = Error(bm25_msg::posting_tf_out_of_range(term, p.slot, p.tf, doc->second));
            return;
          }
        }
      }
    }
  }, 1);
  for (std::optional<Error>& e : failure) {
    if (e) return std::move(*e);
  }
  return ok_status();
}

// The term section read in one pass that allocates nothing: where the
// document section starts, and false on any damage (the caller then reads
// the sections one field at a time to name it).
bool walk_terms(Decoder d, uint64_t& terms, size_t& postings_start, size_t& documents_start) {
  if (!d.get_count(kBm25MinTermEntry, terms)) return false;
  postings_start = d.position();
  for (uint64_t t = 0; t < terms; ++t) {
    uint64_t term, n;
    std::string_view skipped;
    if (!d.get_u64(term) || !d.get_count(kBm25PostingSize, n) || !d.get_raw(n * kBm25PostingSize, skipped)) return false;
  }
  documents_start = d.position();
  uint64_t docs;
  if (!d.get_count(kBm25DocumentEntry, docs)) return false;
  std::string_view skipped;
  uint64_t total;
  return d.get_raw(docs * kBm25DocumentEntry, skipped) && d.get_u64(total);
}

// The two sections of a file walk_terms found whole, each into its map; the
// two are built side by side.
void build_maps(std::string_view payload, uint64_t terms, size_t postings_start, size_t documents_start,
                Bm25FileContents& f) {
  parallel_join(
      [&] {
        const char* at = payload.data() + postings_start;
        f.postings.reserve(static_cast<size_t>(terms));
        for (uint64_t t = 0; t < terms; ++t) {
          const uint64_t term = load_u64(at);
          const uint64_t n = load_u64(at + 8);
          at += 16;
          TermPostings list(static_cast<size_t>(n));
          for (Posting& p : list) {
            p.slot = load_u32(at);
            p.tf = load_u32(at + 4);
            at += kBm25PostingSize;
          }
          f.postings[term] = std::move(list);
        }
      },
      [&] {
        const char* at = payload.data() + documents_start;
        const uint64_t docs = load_u64(at);
        at += 8;
        f.doc_lengths.reserve(static_cast<size_t>(docs));
        for (uint64_t i = 0; i < docs; ++i, at += kBm25DocumentEntry) f.doc_lengths[load_u32(at)] = load_u32(at + 4);
        f.total_length = load_u64(at);
      });
}

}  // namespace

std::string encode_bm25_file(const AnalyzerConfig& settings, const TermPostingMap& postings,
                             const DocLengthMap& doc_lengths, uint64_t total_length) {
  size_t postings_count = 0;
  for (const auto& [term, list] : postings) postings_count += list.size();
  std::string payload;
  payload.reserve(64 + settings.language.size() + postings.size() * kBm25MinTermEntry +
                  postings_count * kBm25PostingSize + doc_lengths.size() * kBm25DocumentEntry);

  put_u8(payload, kBm25SettingsFollow);
  put_string(payload, settings.language);
  put_bool(payload, settings.stopwords.has_value());
  if (settings.stopwords) {
    put_u64(payload, settings.stopwords->size());
    for (const std::string& w : *settings.stopwords) put_string(payload, w);
  }
  put_bool(payload, settings.split_on_punctuation);

  // Terms and documents in ascending order: equal indexes give equal files,
  // whatever order the maps were filled in.
  put_u64(payload, postings.size());
  for (const auto* term : members_by_key(postings)) {
    put_u64(payload, term->first);
    put_u64(payload, term->second.size());
    for (const Posting& p : term->second) {
      put_u32(payload, p.slot);
      put_u32(payload, p.tf);
    }
  }
  put_u64(payload, doc_lengths.size());
  for (const auto* doc : members_by_key(doc_lengths)) {
    put_u32(payload, doc->first);
    put_u32(payload, doc->second);
  }
  put_u64(payload, total_length);

  std::string file;
  file.reserve(kBm25HeaderSize + payload.size());
  file.append(kBm25Magic);
  put_u64(file, payload.size());
  file.append(payload);
  return file;
}

Result<Bm25FileContents> decode_bm25_file(std::string_view bytes) {
  if (bytes.size() < kBm25HeaderSize || bytes.substr(0, kBm25Magic.size()) != kBm25Magic) {
    return Error(bm25_msg::invalid_magic());
  }
  const uint64_t header_says = load_u64(bytes.data() + kBm25Magic.size());
  const uint64_t file_has = bytes.size() - kBm25HeaderSize;
  if (header_says != file_has) return Error(bm25_msg::payload_length_mismatch(header_says, file_has));

  const std::string_view payload = bytes.substr(kBm25HeaderSize);
  Decoder d(payload);
  Bm25FileContents f;
  MIVO_ASSIGN_OR_RETURN(f.settings, decode_settings(d));

  uint64_t terms;
  size_t postings_start = 0, documents_start = 0;
  if (walk_terms(d, terms, postings_start, documents_start)) {
    build_maps(payload, terms, postings_start, documents_start, f);
    MIVO_TRY(check_consistency(f));
    return f;
  }
  // Damaged: read field by field to say where.
  if (!d.get_count(kBm25MinTermEntry, terms)) return damaged("term count", d);
  f.postings.reserve(static_cast<size_t>(terms));
  for (uint64_t t = 0; t < terms; ++t) {
    uint64_t term, n;
    if (!d.get_u64(term)) return damaged("term hash", d);
    if (!d.get_count(kBm25PostingSize, n)) return damaged("posting count", d);
    TermPostings list(static_cast<size_t>(n));
    for (Posting& p : list) {
      if (!get_u32_pair(d, p.slot, p.tf)) return damaged("posting", d);
    }
    f.postings[term] = std::move(list);
  }

  uint64_t docs;
  if (!d.get_count(kBm25DocumentEntry, docs)) return damaged("document count", d);
  f.doc_lengths.reserve(static_cast<size_t>(docs));
  for (uint64_t i = 0; i < docs; ++i) {
    uint32_t slot, length;
    if (!get_u32_pair(d, slot, length)) return damaged("document entry", d);
    f.doc_lengths[slot] = length;
  }
  if (!d.get_u64(f.total_length)) return damaged("total_length", d);

  MIVO_TRY(check_consistency(f));
  return f;
}

}  // namespace mivo
