// The engine work of the query and get routes on an open collection (the
// caller holds its lease): the searches, the paging and the answer text.
// Nothing here changes the engine.
//
// Listings by filter (get, and delete's ids by filter) scan the collection
// exhaustively: a graph walk is approximate and could leave matches out,
// and a listing that misses a match is a wrong answer, not a worse one.
#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include "api/api_error.h"
#include "storage/engine/engine.h"
#include "storage/engine/search_types.h"
#include "vectors/vector_request.h"

namespace mivo::server {

struct QueryAnswer {
  std::string body;
  // The time spent on the query vectors (checks, searches, trimming and
  // answer building), for the latency histogram.
  double elapsed_seconds = 0;
  // The client left before every vector was searched: the rest were skipped
  // and `body` is not an answer.
  bool abandoned = false;

  static QueryAnswer cut_short() {
    QueryAnswer a;
    a.abandoned = true;
    return a;
  }
};

// Every query vector in order: its length against d, then a search for
// min(k, live count) hits (the graph may serve it), of which the first
// `offset` are dropped and at most top_k kept. Once `gone` stops, no further
// vector is searched (the one under way finishes).
ApiResult<QueryAnswer> answer_query(const Engine& engine, const QueryVectorsRequest& body, const QueryPlan& plan,
                                    const RequestId& request_id, std::stop_token gone = {});

// Records by id (misses dropped, repeats kept) and/or by filter (ids and a
// filter: the records by id that match), then the page.
ApiResult<std::string> answer_get(const Engine& engine, const GetPlan& plan, const RequestId& request_id);

// Every live vector matching the filter, in the order a zero-vector search
// ranks them; none when the collection is empty. A filter the engine cannot
// evaluate is a 400.
ApiResult<std::vector<SearchHit>> list_matching(const Engine& engine, const JsonValue& filter, bool with_metadata,
                                                bool with_document, const RequestId& request_id);

}  // namespace mivo::server
