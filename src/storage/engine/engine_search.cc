// One vector query: the choice between the graph index and the exhaustive
// scan, the filter on the graph road, the graph walk with its pool, the rerank
// of every result the walk kept, and the merge of the vectors written since the graph
// was built.
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <span>
#include <vector>

#include "common/error.h"
#include "quantizer/gather_scan.h"
#include "quantizer/prod.h"
#include "quantizer/query.h"
#include "storage/engine/engine.h"
#include "storage/engine/search_rules.h"
#include "storage/engine/search_types.h"
#include "storage/graph/graph_index.h"
#include "storage/graph/graph_search.h"

namespace mivo {
namespace {

using search::ScoredSlot;

void stable_sort_by_score(std::vector<ScoredSlot>& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const ScoredSlot& a, const ScoredSlot& b) { return search::score_above(a.score, b.score); });
}

void stable_sort_hits(std::vector<SearchHit>& hits) {
  std::stable_sort(hits.begin(), hits.end(),
                   [](const SearchHit& a, const SearchHit& b) { return search::score_above(a.score, b.score); });
}

}  // namespace

bool Engine::auto_use_ann() const {
  const uint64_t live = id_pool.live_count();
  return graph->mapped() && graph->node_count() > 0 && live >= 10000 && !graph_ids.slots.empty() &&
         search::saturating_mul(5, delta_ids.slots.size()) <= live;
}

// Whether the graph may be walked for this query. Beyond the build's own
// bookkeeping, the mapped file must agree with graph_ids (one slot per node,
// the entry point a node): graph.bin and graph_ids.json are separate files,
// and a walk over a graph that no longer matches its slot list would score
// the wrong records or none at all. Such a graph is not an error: the
// exhaustive scan answers instead. That every slot the walk scores is a
// record of live_codes.bin is checked node by node as it goes (the scorer's slot limit),
// not here: a pass over every slot would cost a large graph more than its
// walk.
bool Engine::graph_walkable(bool use_ann) const {
  if (!use_ann || !manifest.index_state || graph_ids.slots.empty()) return false;
  if (!graph->mapped() || graph->node_count() == 0) return false;
  if (manifest.index_state->indexed_nodes != graph_ids.slots.size()) return false;
  if (graph->node_count() != graph_ids.slots.size()) return false;
  return graph->entry_point() < graph->node_count();
}

Result<std::vector<SearchHit>> Engine::search(std::span<const double> query, const SearchParams& params) const {
  if (params.top_k == 0 || id_pool.live_count() == 0) return std::vector<SearchHit>();
  MIVO_TRY(check_open());
  const ProdQuantizer& q = *quantizer;
  MIVO_CHECK(query.size() == q.d, "search: query.len() must equal d");

  std::vector<double> normalized;
  std::span<const double> qv = query;
  if (normalize) {
    double s = 0.0;
    for (double v : query) s += v * v;
    const double norm = std::sqrt(s);
    if (norm > 1e-10) {
      normalized.resize(query.size());
      for (size_t i = 0; i < query.size(); ++i) normalized[i] = query[i] / norm;
      qv = normalized;
    }
  }

  if (!graph_walkable(params.use_ann)) {
    return brute_force_search(qv, params.top_k, params.filter, nullptr, params.rerank_factor, params.include_id,
                              params.include_metadata, params.include_document);
  }

  const uint64_t list_size = params.ann_search_list_size.value_or(manifest.index_state->search_list_size);
  // The allowed slots of a filter, as one byte per slot of the pool: a
  // filter on this road keeps at least a twentieth of the live vectors.
  std::vector<uint8_t> allowed;
  if (params.filter != nullptr) {
    PostingList cand = filter_candidates(*params.filter);
    if (cand.empty()) return std::vector<SearchHit>();
    if (cand.size() < search::graph_filter_floor(id_pool.live_count())) {
      return brute_force_search(qv, params.top_k, nullptr, &cand, params.rerank_factor, params.include_id,
                                params.include_metadata, params.include_document);
    }
    allowed.assign(static_cast<size_t>(id_pool.slot_count()), 0);
    for (const uint32_t slot : cand) allowed[slot] = 1;
  }

  const search::GraphWidths widths =
      search::graph_widths(params.top_k, rerank, params.rerank_factor, q.d, list_size, graph_ids.slots.size());
  // The scan tables serve the walk's block scoring where it applies.
  const PreparedQuery prepared =
      prepare_query(q, qv, GatherScorer::wide_for(q) ? QueryTables::scan_layout : QueryTables::one_code,
                    query_table_budget);
  double query_norm = 1.0;
  if (metric == Metric::cosine) {
    double s = 0.0;
    for (double v : qv) s += v * v;
    query_norm = std::sqrt(s);
  }
  const std::vector<uint32_t>& node_slots = graph_ids.slots;
  // A slot past the id pool or the record file is never read: it scores
  // -inf and marks the walk as not to be trusted, and the search then
  // answers exhaustively.
  CodeGraphScorer scorer(q, prepared, metric, qv, query_norm, raw_vectors().codes, node_slots,
                         std::min<uint64_t>(id_pool.slot_count(), live_codes.mapped_records()));
  const bool l2_estimate = metric == Metric::l2 && l2_through_estimate;
  std::shared_ptr<const search::L2Lengths> lengths;
  if (l2_estimate) {
    double s = 0.0;
    for (double v : qv) s += v * v;
    lengths = l2_code_lengths();
    scorer.score_l2_by_estimate(s, lengths->len_sq);
  }
  std::function<bool(uint32_t)> admit;
  if (!allowed.empty()) {
    admit = [&](uint32_t node) { return node_slots[node] < allowed.size() && allowed[node_slots[node]] != 0; };
  }
  // A width beyond the node count prunes nothing more, so a caller's huge
  // list size is never what the walk sizes its heaps by.
  const uint64_t ef = std::min<uint64_t>(widths.ef, graph->node_count());
  const std::vector<GraphHit> found = search_graph(*graph, scorer, ef, admit);
  if (scorer.bad()) {
    return brute_force_search(qv, params.top_k, params.filter, nullptr, params.rerank_factor, params.include_id,
                              params.include_metadata, params.include_document);
  }

  // With reranking, every result the walk kept at level 0 is rescored: the
  // walk finds the right neighbourhood, and its code scores alone would
  // cap the recall at the codes' ranking. Without, the best top_k.
  // An l2 walk ranks by the estimate: without reranking, its best are
  // decoded for the distances the walk by decoding returns.
  const bool l2_decode = l2_estimate && !rerank;
  const uint64_t keep = rerank || l2_decode ? found.size() : params.top_k;
  const size_t m = static_cast<size_t>(std::min<uint64_t>(found.size(), keep));
  std::vector<ScoredSlot> entries(m);
  for (size_t i = 0; i < m; ++i) entries[i] = {node_slots[found[i].node], found[i].score};
  if (rerank) rerank_entries(qv, entries);
  if (l2_decode) entries = l2_exact_best(qv, prepared, *lengths, std::move(entries), params.top_k);
  stable_sort_by_score(entries);
  if (entries.size() > params.top_k) entries.resize(static_cast<size_t>(params.top_k));
  std::vector<SearchHit> hits =
      make_hits(entries, params.include_id, params.include_metadata, params.include_document);

  // Vectors written since the graph was built are scanned and merged; at
  // equal scores graph hits stay first.
  PostingList delta;
  for (const uint32_t slot : delta_ids.slots) {
    if (id_pool.is_live(slot)) delta.push_back(slot);
  }
  if (!delta.empty()) {
    MIVO_ASSIGN_OR_RETURN(std::vector<SearchHit> more,
                          brute_force_search(qv, params.top_k, params.filter, &delta, params.rerank_factor,
                                             params.include_id, params.include_metadata, params.include_document));
    hits.insert(hits.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    stable_sort_hits(hits);
    if (hits.size() > params.top_k) hits.resize(static_cast<size_t>(params.top_k));
  }
  return hits;
}

}  // namespace mivo
