// The rows of an add or upsert and the two ways they are written.
//
// Batch mode refuses the whole request or writes all of it. The engine checks
// each chunk of 5,000 rows before writing it, but writes the chunks one after
// the other, so a request it refuses in its second chunk would keep the
// first. check_batch therefore makes the engine's row checks over the whole
// request first (the same texts, the same first failing row), and only a
// request that passes them reaches insert_batch.
//
// Report mode writes row by row and lists the rows refused.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "api/api_error.h"
#include "api/request_types.h"
#include "storage/engine/batch_row.h"
#include "storage/engine/engine.h"
#include "storage/engine/write_mode.h"
#include "vectors/vector_answers.h"

namespace mivo::server {

// The first row (in request order) whose embedding does not hold d values:
// the 400 naming its id.
std::optional<ApiError> check_dimensions(const VectorsWriteRequest& body, uint64_t d, const RequestId& request_id);

// Row i of the request as the engine takes it: the id, the embedding rounded
// to single precision, the metadata object's members, the document.
BatchRow build_batch_item(const VectorsWriteRequest& body, size_t i);
std::vector<BatchRow> build_batch_items(const VectorsWriteRequest& body);

// The refusal of a row's values: a value beyond single precision (refused
// rather than stored as an infinity), a sum of squares that overflows, a zero
// vector the collection would have to normalise. `values` are the values as
// the request gave them, `row` the same rounded.
std::optional<Error> check_row_values(const BatchRow& row, std::span<const double> values, bool normalize);

// Every check insert_batch makes of the rows, over the whole request, in the
// engine's order per row (write mode, id limits, values, metadata) for the
// insert and upsert modes: the first
// failure as the answer, "ID '{}' already exists" 409, a refusal caused by
// the row's content 400, a full id pool as the engine error it is. `values`
// holds each row's values as the request gave them.
std::optional<ApiError> check_batch(const Engine& engine, std::vector<BatchRow>& rows,
                                    std::span<const std::vector<double>> values, WriteMode mode,
                                    const RequestId& request_id);

// A row of the report mode with its position in the request.
struct IndexedRow {
  uint64_t index = 0;
  BatchRow row;
};

// What the report mode wrote: the engine's refusals, its text unchanged.
struct ItemWriteReport {
  std::vector<MutationFailure> failed;  // in row order
  uint64_t written = 0;
};

// One insert_batch call per row, in order, each row first through
// check_batch (so a value beyond single precision is refused, in the
// engine's order of checks); a refused row does not stop the next. `values`
// are the request's embeddings, indexed by the rows' positions.
ItemWriteReport write_items(Engine& engine, std::vector<IndexedRow> rows, std::span<const std::vector<double>> values,
                            WriteMode mode, const RequestId& request_id);

}  // namespace mivo::server
