// The engine operations that build the graph index: the graph build
// (create_index) and its extension (update_index). The IVF index is built
// and searched in engine_ivf.cc.
//
// A graph build replaces three files, and a kill may stop it between any two
// of them. The order keeps every combination safe:
//   1. graph_ids.json "[]" and a manifest without index state, so the graph
//      on disk is out of use before graph.bin changes;
//   2. graph.bin, through a temporary name and a rename;
//   3. delta_ids.json "[]" (while graph_ids.json is still empty, so no search
//      scans a slot both as a node and as a delta);
//   4. graph_ids.json with the new nodes, then the manifest with the index
//      state.
// A reopened collection therefore holds either a graph whose node count,
// graph_ids.json and index state agree, or no graph in use; the search and
// update_index only use a graph when all three agree.
#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/file.h"
#include "common/rng.h"
#include "quantizer/prod.h"
#include "storage/crash_point.h"
#include "storage/engine/engine.h"
#include "storage/engine/search_rules.h"
#include "storage/engine/search_types.h"
#include "storage/graph/graph_build.h"
#include "storage/graph/graph_codes.h"
#include "storage/graph/graph_index.h"

namespace mivo {

namespace {

// Live entries in node order: ids ascending byte by byte (std::string
// compares as unsigned char, so a prefix sorts first).
void sort_by_id(std::vector<std::pair<std::string, uint32_t>>& entries) {
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

// True when the engine has a graph that an extension can build on: mapped,
// not empty, and its node count, graph_ids and index state agree (a kill
// between the graph files, or a file changed behind the engine, breaks that).
bool has_usable_graph(const Engine& e) {
  if (!e.graph || !e.graph->mapped() || e.graph->node_count() == 0) return false;
  if (e.graph_ids.slots.empty() || e.graph->node_count() != e.graph_ids.slots.size()) return false;
  return e.manifest.index_state && e.manifest.index_state->indexed_nodes == e.graph_ids.slots.size();
}

// Steps 1 to 4 of the file comment: the serialised graph over `slots`
// (node order) becomes the collection's graph, with `state`.
Status install_graph(Engine& e, const std::string& bytes, std::vector<uint32_t> slots, const IndexState& state) {
  if (!e.graph_ids.slots.empty() || e.manifest.index_state) {
    e.graph_ids.slots.clear();
    e.graph_ids.dirty = true;
    e.manifest.index_state.reset();
    MIVO_TRY(e.maybe_persist_state(true));
  }
  crash_point("graph_build.before_graph_bin");
  MIVO_TRY(e.graph->save(bytes));
  crash_point("graph_build.after_graph_bin");
  e.delta_ids.slots.clear();
  e.delta_ids.dirty = true;
  MIVO_TRY(e.maybe_persist_state(false));
  crash_point("graph_build.after_delta_ids");
  e.graph_ids.slots = std::move(slots);
  e.graph_ids.dirty = true;
  e.manifest.index_state = state;
  return e.maybe_persist_state(true);
}

// A node's stored norm as the scale its similarities carry; a zero or
// non-finite norm scales by 1.
double scale_of(float norm) { return norm > 0.0f && std::isfinite(norm) ? static_cast<double>(norm) : 1.0; }

}  // namespace

Status Engine::create_index(uint64_t max_degree, uint64_t ef_construction, uint64_t search_list_size,
                            uint64_t n_refinements, double alpha) {
  MIVO_TRY(flush_with_snapshot());
  MIVO_TRY(check_open());
  std::vector<std::pair<std::string, uint32_t>> entries = id_pool.live_entries();
  if (entries.empty()) return ok_status();
  // A non-finite alpha could not be written to manifest.json: refuse it
  // before any work.
  MIVO_ASSIGN_OR_RETURN(const IndexState state, IndexState::make(max_degree, ef_construction, search_list_size,
                                                                 alpha, entries.size()));
  sort_by_id(entries);
  std::vector<uint32_t> slots;
  slots.reserve(entries.size());
  for (const auto& entry : entries) slots.push_back(entry.second);
  entries = {};

  const RawVectorStore store = raw_vectors();
  // l2 compares nodes through the estimate of their distance, as the search
  // ranks them, instead of decoding every code or raw vector it compares.
  std::shared_ptr<const search::L2Lengths> lengths;
  if (metric == Metric::l2 && l2_through_estimate) lengths = l2_code_lengths();
  GraphBuildContext context =
      make_graph_build_context(*quantizer, metric, manifest.rerank_precision, store.codes, store.vectors, slots,
                               lengths ? std::span<const float>(lengths->len_sq) : std::span<const float>());
  lengths.reset();
  keep_only_int8_road(context);
  graph->unmap();

  GraphBuildParams params{max_degree, ef_construction, n_refinements};
  params.alpha = alpha;
  if (metric == Metric::l2) {
    params.form = GraphSimilarityForm::negated_distance;
  } else if (metric == Metric::ip) {
    params.candidate_scale = [&context](uint32_t node) { return scale_of(context.norms[node]); };
  }
  uint32_t top = 0, entry = 0;
  std::vector<uint32_t> levels =
      draw_graph_levels(slots.size(), 0, graph_upper_degree(max_degree), thread_rng(), top, entry);
  const GraphLayout layout = build_graph(std::move(levels), entry, top, params, BuildContextScorer(context));
  const std::string bytes = serialize_graph(layout);
  return install_graph(*this, bytes, std::move(slots), state);
}

Status Engine::update_index(uint64_t max_degree, uint64_t ef_construction, uint64_t search_list_size,
                            uint64_t n_refinements, double alpha) {
  const bool existing = has_usable_graph(*this);
  if (existing && delta_ids.slots.empty()) return ok_status();
  if (!existing) return create_index(max_degree, ef_construction, search_list_size, n_refinements, alpha);

  const std::vector<uint32_t> old_ids = graph_ids.slots;
  const bool compaction_pending = needs_compaction;
  MIVO_TRY(flush_with_snapshot());
  MIVO_TRY(check_open());
  // A flush that compacted renumbered every slot, so old_ids no longer name
  // the nodes: build afresh.
  if (compaction_pending && !needs_compaction) {
    return create_index(max_degree, ef_construction, search_list_size, n_refinements, alpha);
  }
  for (uint32_t slot : old_ids) {
    // Deletes empty graph_ids, so this only trips on state changed behind
    // the engine; a full build is still right.
    if (!id_pool.is_live(slot)) return create_index(max_degree, ef_construction, search_list_size, n_refinements, alpha);
  }
  std::vector<std::pair<std::string, uint32_t>> entries = id_pool.live_entries();
  if (entries.empty()) return ok_status();

  const std::unordered_set<uint32_t> old_set(old_ids.begin(), old_ids.end());
  std::vector<std::pair<std::string, uint32_t>> fresh;
  for (auto& entry : entries) {
    if (old_set.count(entry.second) == 0) fresh.push_back(std::move(entry));
  }
  entries = {};
  sort_by_id(fresh);
  std::vector<uint32_t> slots = old_ids;
  slots.reserve(old_ids.size() + fresh.size());
  for (const auto& entry : fresh) slots.push_back(entry.second);
  fresh = {};
  const uint64_t n0 = graph->node_count();
  const uint64_t n1 = slots.size();
  MIVO_ASSIGN_OR_RETURN(const IndexState state,
                        IndexState::make(max_degree, ef_construction, search_list_size, alpha, n1));
  if (n1 <= n0) return ok_status();

  const GraphCodeTable table = make_graph_code_table(*quantizer, raw_vectors().codes, slots);
  GraphLayout layout = read_graph(*graph);
  uint32_t top = graph->top_level(), entry = graph->entry_point();
  const std::vector<uint32_t> levels =
      draw_graph_levels(n1 - n0, n0, graph_upper_degree(max_degree), thread_rng(), top, entry);
  graph->unmap();
  GraphBuildParams params{max_degree, ef_construction, n_refinements};
  params.alpha = alpha;
  // The extension's similarity is the inner-product form for every metric.
  params.candidate_scale = [&table](uint32_t node) { return scale_of(table.norms[node]); };
  extend_graph(layout, levels, entry, top, params, CodeTableScorer(table));
  const std::string bytes = serialize_graph(layout);
  return install_graph(*this, bytes, std::move(slots), state);
}

}  // namespace mivo
