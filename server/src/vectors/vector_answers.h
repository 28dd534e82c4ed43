// The JSON answers of the vector routes, written compact in one pass:
//   query   {"results":[{"ids":..,"scores":..,"metadatas":..,"documents":..},..]}
//   get     {"ids":..,"metadatas":..,"documents":..}
//   add/upsert {"count":n,"applied":n,"failed":[{"index":i,"id":"..","error":".."},..]}
//   delete  {"deleted":n}
// Every member is always written; one not in the include set is null. Scores
// are the shortest text that reads back as the same double, null when not
// finite; metadata objects are written member by member in no set order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "storage/engine/engine.h"
#include "storage/engine/search_types.h"
#include "vectors/vector_request.h"

namespace mivo::server {

// Builds one query answer: begin, one result per query vector, then take().
class QueryAnswerWriter {
 public:
  QueryAnswerWriter(IncludeSet include, bool negate_scores);
  // The hits kept for one query vector, best first.
  void add_result(std::span<const SearchHit> hits);
  std::string take();

 private:
  std::string out_;
  IncludeSet include_;
  bool negate_scores_;  // l2: the engine's higher-is-better score, sign flipped
  bool first_ = true;
};

// The get answer for the records, in order.
std::string write_get_answer(std::span<const VectorRecord> records, const IncludeSet& include);

// One row the add or upsert report mode could not write.
struct MutationFailure {
  uint64_t index = 0;  // position in the request's ids
  std::string id;
  std::string error;
};

// `failed` in ascending order of index.
std::string write_mutation_response(uint64_t count, std::span<const MutationFailure> failed);

std::string write_delete_answer(uint64_t deleted);

}  // namespace mivo::server
