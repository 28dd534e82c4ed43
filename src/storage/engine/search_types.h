// The options and results of the engine's searches: one vector search
// (Engine::search, the exhaustive scan), hybrid search with its explanation,
// and the query batch.
//
// Scores are similarities, higher is better: estimated or exact inner
// products (ip), cosines (cosine), negative Euclidean distances (l2), or the
// fused reciprocal-rank score of a hybrid search.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "storage/metadata/metadata_entries.h"
#include "storage/metadata/metadata_filter.h"

namespace mivo {

// The options of one vector search.
struct SearchParams {
  // Hits wanted; 0 gives no hits.
  uint64_t top_k = 10;
  // Metadata condition on the hits, already validated; null for none. Not
  // owned: it must outlive the call.
  const MetadataFilter* filter = nullptr;
  // Level-0 width of a graph walk; the index's search_list_size when absent.
  std::optional<uint64_t> ann_search_list_size;
  // The graph may be used (already resolved: Engine::auto_use_ann for callers
  // that leave it to the engine). The search still falls back to the
  // exhaustive scan when the graph cannot serve.
  bool use_ann = false;
  // Candidate pool multiplier when the collection reranks; by dimension when
  // absent.
  std::optional<uint64_t> rerank_factor;
  bool include_id = true;
  bool include_metadata = true;
  bool include_document = true;
};

// One result of a vector search.
struct SearchHit {
  std::string id;                      // empty when not included
  double score = 0.0;
  MetadataProperties metadata;         // empty when not included or the vector has none
  std::optional<std::string> document; // absent when not included or the vector has none
};

// The hybrid option of a search: the text for the BM25 leg and how the two
// rankings are fused. An absent setting takes its default (weight 0.5,
// rrf_k 60.0, oversample 4).
struct HybridParams {
  std::string text;
  // Weight of the text leg; the vector leg gets 1 - weight.
  std::optional<float> weight;
  // Added to every rank; at least 1.0 (NaN counts as 1.0).
  std::optional<float> rrf_k;
  // Each leg fetches top_k * oversample hits; at least 1.
  std::optional<uint64_t> oversample;
};

// One result of an explained hybrid search: the fused score and where it
// came from. A leg's fields are absent when that leg did not return the
// vector. Ranks count from 1.
struct ExplainHit {
  std::string id;
  double score = 0.0;  // the fused score, computed in f32
  std::optional<double> dense_score;
  std::optional<uint64_t> dense_rank;
  std::optional<float> sparse_score;
  std::optional<uint64_t> sparse_rank;
  MetadataProperties metadata;
  std::optional<std::string> document;
};

// The shared options of a query batch.
struct QueryBatchParams {
  // top_k, filter, ann_search_list_size, rerank_factor and the include flags;
  // search.use_ann is ignored in favour of `use_ann` below.
  SearchParams search;
  // Unset: the engine's automatic graph rule.
  std::optional<bool> use_ann;
  // Hybrid search: one option per row, row i taking the i-th. Absent: plain
  // vector search.
  std::optional<std::vector<HybridParams>> hybrid;
};

}  // namespace mivo
