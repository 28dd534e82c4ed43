/*
 * Turns a query or get plan into answer text against an open engine, without changing it.
 * answer_query runs one search per query vector, caps the engine's k at the live count and
 * validates the filter once, before the first search that could read it. It then pages each
 * vector's hits into a QueryAnswerWriter. answer_get gathers records by id, by filter through
 * list_matching, or both, then pages the result and writes it. list_matching lists matches by an
 * exhaustive scan from a zero vector, sized to the live count.
 */
#include "vectors/vector_reads.h"

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "base/server_messages.h"
#include "storage/metadata/metadata_filter.h"
#include "vectors/vector_answers.h"

namespace mivo::server {

namespace {

// A malformed filter is the request's fault, whatever words its text holds.
std::optional<ApiError> check_filter(const JsonValue& filter, const RequestId& request_id) {
  if (Status s = validate_filter(filter); !s.ok()) return ApiError::invalid_argument(s.error().text(), request_id);
  return std::nullopt;
}

}  // namespace

ApiResult<QueryAnswer> answer_query(const Engine& engine, const QueryVectorsRequest& body, const QueryPlan& plan,
                                    const RequestId& request_id, std::stop_token gone) {
  const auto start = std::chrono::steady_clock::now();
  SearchParams params;
  // The engine never returns more hits than live vectors, so asking for more
  // changes nothing, and a request's 2^64-1 never sizes anything.
  params.top_k = std::min<uint64_t>(plan.k, engine.count(nullptr));
  params.filter = plan.filter;
  params.use_ann = true;
  params.include_id = plan.include.ids;
  params.include_metadata = plan.include.metadatas;
  params.include_document = plan.include.documents;
  QueryAnswerWriter writer(plan.include, engine.metric == Metric::l2);
  // The filter is validated once per request, not once per query vector; the flag stops later
  // vectors from checking the same filter again.
  bool filter_checked = false;
  for (const std::vector<double>& query : body.query_embeddings) {
    // A query of many vectors costs many searches: those of a client that
    // has left are not started.
    if (gone.stop_requested()) return QueryAnswer::cut_short();
    // Each vector's length is checked only when its turn comes, so the vectors before a mismatched
    // one have already been searched; their results are dropped along with the writer when the
    // error returns.
    if (query.size() != engine.d) {
      return ApiError::invalid_argument(msg::query_dimension_mismatch(engine.d, query.size()), request_id);
    }
    // An empty collection is not searched, so its filter is never read.
    if (plan.filter != nullptr && !filter_checked && params.top_k > 0) {
      if (auto e = check_filter(*plan.filter, request_id)) return *e;
      filter_checked = true;
    }
    Result<std::vector<SearchHit>> hits = engine.search(query, params);
    if (!hits.ok()) return map_engine_error(hits.error(), request_id);
    const std::vector<SearchHit>& all = hits.value();
    // Example: k = offset 3 + top_k 2 = 5, so the engine returns at most 5 hits; first 3 and last
    // 5 keep the fourth and fifth. An offset past the hit count gives an empty slice, not an
    // error.
    const PageBounds page = page_bounds(all.size(), plan.offset, plan.top_k);
    writer.add_result(std::span<const SearchHit>(all).subspan(page.first, page.last - page.first));
  }
  QueryAnswer answer;
  answer.body = writer.take();
  // Only a request that searched every vector gets here, so errors and cut_short answers carry no
  // elapsed time.
  answer.elapsed_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return answer;
}

ApiResult<std::vector<SearchHit>> list_matching(const Engine& engine, const JsonValue& filter, bool with_metadata,
                                                bool with_document, const RequestId& request_id) {
  // The live count serves twice: an empty collection answers before its filter is validated, and
  // otherwise it is the scan's k, so no match is cut off.
  const uint64_t live = engine.count(nullptr);
  if (live == 0) return std::vector<SearchHit>();
  if (auto e = check_filter(filter, request_id)) return *e;
  // The open check comes after the filter check, so a malformed filter is a 400 even when the
  // engine is not open.
  if (Status s = engine.check_open(); !s.ok()) return map_engine_error(s.error(), request_id);
  // The zero vector only gives the scan something to rank by; ids are always requested because
  // answer_get matches on them.
  const std::vector<double> zeros(engine.d, 0.0);
  Result<std::vector<SearchHit>> hits = engine.brute_force_search(zeros, live, &filter, nullptr, std::nullopt,
                                                                  /*include_id=*/true, with_metadata, with_document);
  if (!hits.ok()) return map_engine_error(hits.error(), request_id);
  return std::move(hits).value();
}

ApiResult<std::string> answer_get(const Engine& engine, const GetPlan& plan, const RequestId& request_id) {
  std::vector<VectorRecord> records;
  if (!plan.ids.empty()) {
    // A miss comes back as an empty optional and is skipped, while a repeated id yields its record
    // once more.
    for (std::optional<VectorRecord>& r : engine.get_many(plan.ids)) {
      if (r) records.push_back(std::move(*r));
    }
  }
  if (plan.filter != nullptr) {
    // When ids were given, the filter only prunes them, so the scan skips metadata and documents,
    // which the id records already hold.
    const bool by_filter_only = plan.ids.empty();
    ApiResult<std::vector<SearchHit>> hits =
        list_matching(engine, *plan.filter, by_filter_only && plan.include.metadatas,
                      by_filter_only && plan.include.documents, request_id);
    if (!hits.ok()) return hits.error();
    if (by_filter_only) {
      records.reserve(hits.value().size());
      for (SearchHit& h : hits.value()) {
        records.push_back(VectorRecord{std::move(h.id), std::move(h.metadata), std::move(h.document)});
      }
    } else {
      // The views point into the strings of hits, which outlive this block, so the set stays valid
      // while erase_if runs; erase_if keeps the order and repeats of the surviving records.
      std::unordered_set<std::string_view> matching;
      for (const SearchHit& h : hits.value()) matching.insert(h.id);
      std::erase_if(records, [&](const VectorRecord& r) { return matching.count(r.id) == 0; });
    }
  }
  // Paging comes after the filtering, so the offset counts matching records, not requested ids.
  const PageBounds page = page_bounds(records.size(), plan.offset, plan.limit);
  return write_get_answer(std::span<const VectorRecord>(records).subspan(page.first, page.last - page.first),
                          plan.include);
}

}  // namespace mivo::server
