// Hybrid search: the vector leg (Engine::search) and the BM25 text leg run
// side by side, and their rankings are fused by weighted reciprocal rank:
// a vector at rank r of a leg of weight w gains w / (r + rrf_k), in f32.
#include <algorithm>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/parallel.h"
#include "storage/engine/engine.h"
#include "storage/engine/search_rules.h"
#include "storage/engine/search_types.h"
#include "storage/metadata/metadata_filter.h"

namespace mivo {
namespace {

// One leg's view of a slot: the score that leg gave it and its rank there, counted from 1 over the
// hits that resolved to a slot.
struct Provenance {
  double score = 0.0;
  uint64_t rank = 0;
};

// A slot with its fused score, summed in f32 over the legs that found it.
struct Fused {
  uint32_t slot = 0;
  float score = 0.0f;
};

// Fused score descending (NaN last), then the lower slot.
bool fused_before(const Fused& a, const Fused& b) {
  if (search::score_above(a.score, b.score)) return true;
  if (search::score_above(b.score, a.score)) return false;
  // Equal scores fall back to the lower slot, so the order of ties does not depend on the hash
  // map's iteration order.
  return a.slot < b.slot;
}

}  // namespace

// Runs both legs for s.fetch hits each, maps their ids to slots, sums reciprocal-rank terms per
// slot, keeps the best top_k and attaches each hit's per-leg score and rank.
Result<std::vector<ExplainHit>> Engine::hybrid_search_explained(std::span<const double> query,
                                                                const SearchParams& params,
                                                                const HybridParams& hybrid) const {
  // A zero top_k returns before either leg runs.
  if (params.top_k == 0) return std::vector<ExplainHit>();
  const search::FusionSettings s =
      search::settle_fusion(hybrid.weight, hybrid.rrf_k, hybrid.oversample, params.top_k);

  // The vector leg always returns ids, metadata and documents: ids map its hits to slots, and the
  // other two are moved into the output and trimmed to the caller's params only at the end.
  SearchParams vector_params = params;
  vector_params.top_k = s.fetch;
  vector_params.include_id = true;
  vector_params.include_metadata = true;
  vector_params.include_document = true;
  std::optional<Result<std::vector<SearchHit>>> vector_leg;
  std::vector<Bm25Row> text_leg;
  const SlotIdLookup id_of = [this](uint32_t slot) { return id_pool.id_of(slot); };
  // The filter restricts the vector leg only; text-only hits are tested
  // after the cut below.
  parallel_join([&] { vector_leg.emplace(search(query, vector_params)); },
                [&] { text_leg = bm25.search(hybrid.text, static_cast<size_t>(s.fetch), std::nullopt, id_of); });
  // Only the vector leg can fail; an error there discards the text leg's rows.
  if (!vector_leg->ok()) return vector_leg->error();
  std::vector<SearchHit>& vector_hits = vector_leg->value();

  // Each leg's hits as slots, ranked from 1 over the hits that resolve.
  std::vector<uint32_t> vector_slots, text_slots;
  std::unordered_map<uint32_t, Provenance> dense, sparse;
  std::unordered_map<uint32_t, size_t> vector_hit_of;  // slot -> index into vector_hits
  for (size_t i = 0; i < vector_hits.size(); ++i) {
    // An id that no longer resolves is skipped without taking a rank: hits A, B (gone), C give A
    // rank 1 and C rank 2.
    const std::optional<uint32_t> slot = id_pool.lookup(vector_hits[i].id);
    if (!slot) continue;
    vector_slots.push_back(*slot);
    dense.emplace(*slot, Provenance{vector_hits[i].score, vector_slots.size()});
    vector_hit_of.emplace(*slot, i);
  }
  for (const Bm25Row& row : text_leg) {
    const std::optional<uint32_t> slot = id_pool.lookup(row.id);
    if (!slot) continue;
    text_slots.push_back(*slot);
    sparse.emplace(*slot, Provenance{row.score, text_slots.size()});
  }

  // Fusion, the vector leg's term first; a leg of weight 0 adds no slot.
  std::unordered_map<uint32_t, float> fused;
  const float text_weight = search::text_leg_weight(s.weight);
  const float vector_weight = 1.0f - text_weight;
  // With rrf_k 60 and a weight of 0.5 per leg, a slot first in both legs scores 0.5/61 + 0.5/61,
  // about 0.0164.
  for (const auto& [leg, weight] : {std::pair{&vector_slots, vector_weight}, std::pair{&text_slots, text_weight}}) {
    if (weight == 0.0f) continue;
    for (size_t r = 0; r < leg->size(); ++r) {
      fused[(*leg)[r]] += search::rrf_term(weight, r + 1, s.rrf_k);
    }
  }
  // Both legs empty, or every resolved slot in a leg of weight 0, gives an empty answer.
  if (fused.empty()) return std::vector<ExplainHit>();

  std::vector<Fused> top;
  top.reserve(fused.size());
  for (const auto& [slot, score] : fused) top.push_back({slot, score});
  // nth_element places the best top_k first without a full sort; only those k are then sorted.
  if (top.size() > params.top_k) {
    const size_t k = static_cast<size_t>(params.top_k);
    std::nth_element(top.begin(), top.begin() + static_cast<ptrdiff_t>(k - 1), top.end(), fused_before);
    top.resize(k);
  }
  std::sort(top.begin(), top.end(), fused_before);

  // Metadata of the slots only the text leg found, in one call.
  std::vector<uint32_t> text_only;
  for (const Fused& f : top) {
    if (!vector_hit_of.count(f.slot)) text_only.push_back(f.slot);
  }
  std::unordered_map<uint32_t, VectorMetadata> fetched;
  if (!text_only.empty()) fetched = metadata.fetch_results(text_only);

  std::vector<ExplainHit> out;
  out.reserve(top.size());
  for (const Fused& f : top) {
    const std::optional<std::string_view> id = id_pool.id_of(f.slot);
    // A slot whose id is gone is dropped, not replaced by the next candidate.
    if (!id) continue;
    ExplainHit h;
    if (auto it = vector_hit_of.find(f.slot); it != vector_hit_of.end()) {
      SearchHit& v = vector_hits[it->second];
      h.metadata = std::move(v.metadata);
      h.document = std::move(v.document);
    } else {
      if (auto m = fetched.find(f.slot); m != fetched.end()) {
        h.metadata = std::move(m->second.properties);
        h.document = std::move(m->second.document);
      }
      // A text-only hit that fails the filter is dropped after the cut, so fewer than top_k hits
      // can come back.
      if (params.filter != nullptr && !filter_matches(h.metadata, *params.filter, 0)) continue;
    }
    if (auto d = dense.find(f.slot); d != dense.end()) {
      h.dense_score = d->second.score;
      h.dense_rank = d->second.rank;
    }
    if (auto t = sparse.find(f.slot); t != sparse.end()) {
      // The text leg's score is narrowed to f32 for the explanation.
      h.sparse_score = static_cast<float>(t->second.score);
      h.sparse_rank = t->second.rank;
    }
    if (params.include_id) h.id = std::string(*id);
    // The caller's include flags are applied here, since the vector leg was asked for everything.
    if (!params.include_metadata) h.metadata.clear();
    if (!params.include_document) h.document.reset();
    h.score = f.score;
    out.push_back(std::move(h));
  }
  return out;
}

// Fills unset fusion settings with weight 0.5, rrf_k 60 and oversample 4, then keeps each
// explained hit's id, fused score, metadata and document, dropping the per-leg scores and ranks.
Result<std::vector<SearchHit>> Engine::hybrid_search(std::span<const double> query, const SearchParams& params,
                                                     const HybridParams& hybrid) const {
  HybridParams settled = hybrid;
  settled.weight = hybrid.weight.value_or(0.5f);
  settled.rrf_k = hybrid.rrf_k.value_or(60.0f);
  settled.oversample = hybrid.oversample.value_or(4);
  MIVO_ASSIGN_OR_RETURN(std::vector<ExplainHit> explained, hybrid_search_explained(query, params, settled));
  std::vector<SearchHit> hits(explained.size());
  for (size_t i = 0; i < explained.size(); ++i) {
    hits[i].id = std::move(explained[i].id);
    hits[i].score = explained[i].score;
    hits[i].metadata = std::move(explained[i].metadata);
    hits[i].document = std::move(explained[i].document);
  }
  return hits;
}

}  // namespace mivo
