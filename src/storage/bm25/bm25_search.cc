#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "storage/bm25/bm25_index.h"
#include "storage/bm25/utf8.h"

namespace mivo {

namespace {

struct Candidate {
  uint32_t slot;
  float score;
};

// Higher score first, then lower slot. Scores are finite (every factor of a
// weight is finite and the denominators are positive), so this is a total
// order and the result does not depend on the accumulator's iteration order.
bool ranks_before(const Candidate& a, const Candidate& b) {
  if (a.score > b.score) return true;
  if (a.score < b.score) return false;
  return a.slot < b.slot;
}

// A slot-indexed score table is used while the slot range is at most this
// many times the number of postings read.
constexpr size_t kDenseFactor = 8;

struct Kept {
  Candidate c;
  std::string_view id;
};

}  // namespace

std::vector<Bm25Row> Bm25Index::search(std::string_view query, size_t k,
                                       std::optional<std::span<const uint32_t>> allowed_slots,
                                       const SlotIdLookup& id_of) const {
  if (k == 0 || doc_lengths_.empty()) return {};
  std::vector<uint64_t> terms = analyzer_.tokenize(query);
  if (terms.empty()) return {};
  // A term repeated in the query counts once.
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  if (postings_.empty()) return {};

  // Every step in f32 and in this order, so that scores are reproducible.
  const float nf = static_cast<float>(doc_lengths_.size());
  const float avgdl = std::max(static_cast<float>(total_length_) / nf, 1.0f);
  const float k1p = k1_ + 1.0f;
  const float omb = 1.0f - b_;

  std::vector<const TermPostings*> lists;
  size_t postings_total = 0;
  for (uint64_t term : terms) {
    const auto it = postings_.find(term);
    if (it == postings_.end()) continue;
    lists.push_back(&it->second);
    postings_total += it->second.size();
  }

  auto allowed = [&](uint32_t slot) {
    return !allowed_slots || std::binary_search(allowed_slots->begin(), allowed_slots->end(), slot);
  };
  // Calls fn(slot, weight) for each allowed posting of a list, in slot order.
  auto score_list = [&](const TermPostings& list, auto&& fn) {
    const float df = static_cast<float>(list.size());
    const float idf = std::log(((nf - df) + 0.5f) / (df + 0.5f) + 1.0f);
    for (const Posting& p : list) {
      if (!allowed(p.slot)) continue;
      const auto doc = doc_lengths_.find(p.slot);
      const float dl = doc == doc_lengths_.end() ? 0.0f : static_cast<float>(doc->second);
      const float tf = static_cast<float>(p.tf);
      fn(p.slot, ((tf * k1p) * idf) / ((((dl * b_) / avgdl) + omb) * k1_ + tf));
    }
  };

  std::vector<Candidate> candidates;
  if (lists.size() == 1) {
    // One list holds each slot once: no accumulation needed (0 + w == w).
    candidates.reserve(postings_total);
    score_list(*lists[0], [&](uint32_t slot, float w) { candidates.push_back({slot, w}); });
  } else if (!lists.empty()) {
    // Each slot's score is summed in ascending term order either way.
    uint32_t max_slot = 0;
    for (const TermPostings* list : lists) max_slot = std::max(max_slot, list->back().slot);
    if (size_t{max_slot} + 1 <= kDenseFactor * postings_total) {
      // Slots are dense enough for a table indexed by slot, far cheaper than
      // hashing every posting. Weights are never negative, so -1 marks a slot
      // not yet scored.
      std::vector<float> scores(size_t{max_slot} + 1, -1.0f);
      for (const TermPostings* list : lists) {
        score_list(*list, [&](uint32_t slot, float w) {
          float& acc = scores[slot];
          if (acc < 0.0f) {
            acc = 0.0f;
            candidates.push_back({slot, 0.0f});
          }
          acc += w;
        });
      }
      for (Candidate& c : candidates) c.score = scores[c.slot];
    } else {
      std::unordered_map<uint32_t, float> scores;
      scores.reserve(postings_total);
      for (const TermPostings* list : lists) {
        score_list(*list, [&](uint32_t slot, float w) { scores[slot] += w; });
      }
      candidates.reserve(scores.size());
      for (const auto& [slot, score] : scores) candidates.push_back({slot, score});
    }
  }

  // Partial selection of the best k through a heap whose top is the worst kept
  // candidate. A slot without a live, well-formed id is skipped here, before it
  // could take one of the k places; ids are resolved only for candidates good
  // enough to enter the heap.
  std::vector<Kept> heap;
  heap.reserve(std::min(k, candidates.size()));
  auto heap_order = [](const Kept& a, const Kept& b) { return ranks_before(a.c, b.c); };
  for (const Candidate& c : candidates) {
    if (heap.size() == k && !ranks_before(c, heap.front().c)) continue;
    const std::optional<std::string_view> id = id_of(c.slot);
    if (!id || !is_valid_utf8(*id)) continue;
    heap.push_back({c, *id});
    std::push_heap(heap.begin(), heap.end(), heap_order);
    if (heap.size() > k) {
      std::pop_heap(heap.begin(), heap.end(), heap_order);
      heap.pop_back();
    }
  }
  std::sort_heap(heap.begin(), heap.end(), heap_order);

  std::vector<Bm25Row> rows;
  rows.reserve(heap.size());
  for (const Kept& kept : heap) rows.push_back({std::string(kept.id), kept.c.score});
  return rows;
}

}  // namespace mivo
