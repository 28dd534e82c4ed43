/*
 * Turns an add or upsert body into engine rows and makes insert_batch's checks on them before
 * anything is written. check_dimensions and build_batch_item shape the rows. check_batch walks the
 * rows in order and tracks the id pool's byte and slot totals as if each new id were already
 * added; it also checks each row's values and logged metadata. write_items sends each row alone
 * through check_batch and then insert_batch, collecting refusals rather than stopping.
 */
#include "vectors/vector_writes.h"

#include <cmath>
#include <string_view>
#include <unordered_set>

#include "base/server_messages.h"
#include "storage/engine/engine_messages.h"
#include "storage/id_pool.h"
#include "storage/storage_core_messages.h"

namespace mivo::server {

namespace {

// Vectors whose norm is not above this cannot be normalised (the engine's bound).
constexpr float kMinNorm = 1e-10f;

// The f32 L2 norm as the engine takes it: squares summed in index order.
float l2_norm(std::span<const float> x) {
  // Squares are summed in float, so a long vector of finite values can still overflow to infinity,
  // which check_row_values refuses.
  float sum = 0.0f;
  for (const float v : x) sum += v * v;
  return std::sqrt(sum);
}

// Carries an engine refusal's text into a 400 unchanged.
ApiError content_refusal(const Error& e, const RequestId& request_id) {
  return ApiError::invalid_argument(e.text(), request_id);
}

}  // namespace

std::optional<ApiError> check_dimensions(const VectorsWriteRequest& body, uint64_t d, const RequestId& request_id) {
  // Reads body.ids[i] for each embedding, so check_write_lengths must already have matched the two
  // lengths.
  for (size_t i = 0; i < body.embeddings.size(); ++i) {
    const uint64_t got = body.embeddings[i].size();
    if (got != d) {
      return ApiError::invalid_argument(msg::embedding_dimension_mismatch(body.ids[i], d, got), request_id);
    }
  }
  return std::nullopt;
}

BatchRow build_batch_item(const VectorsWriteRequest& body, size_t i) {
  BatchRow row;
  row.id = body.ids[i];
  const std::vector<double>& values = body.embeddings[i];
  row.vector.resize(values.size());
  // A double beyond float range rounds to infinity here; check_row_values then refuses it, quoting
  // the original double from values.
  for (size_t k = 0; k < values.size(); ++k) row.vector[k] = static_cast<float>(values[k]);  // to nearest
  if (body.metadatas) {
    // Only the members of metadata object i are copied; when metadatas is absent, properties stay
    // empty.
    for (const auto& [name, value] : (*body.metadatas)[i].items()) row.properties.emplace(name, value);
  }
  if (body.documents) row.document = (*body.documents)[i];
  return row;
}

std::vector<BatchRow> build_batch_items(const VectorsWriteRequest& body) {
  std::vector<BatchRow> rows;
  rows.reserve(body.ids.size());
  for (size_t i = 0; i < body.ids.size(); ++i) rows.push_back(build_batch_item(body, i));
  return rows;
}

std::optional<Error> check_row_values(const BatchRow& row, std::span<const double> values, bool normalize) {
  for (size_t i = 0; i < row.vector.size(); ++i) {
    // JSON numbers are finite, so an infinite float is a value beyond its range.
    if (!std::isfinite(row.vector[i])) return Error(engine_msg::vector_value_out_of_range(row.id, i, values[i]));
  }
  const float norm = l2_norm(row.vector);
  if (!std::isfinite(norm)) return Error(engine_msg::vector_norm_overflow(row.id));
  // Example: an all-zero vector has norm 0 and is refused only when the collection normalises.
  if (normalize && !(norm > kMinNorm)) return Error(engine_msg::zero_vector_normalize());
  return std::nullopt;
}

std::optional<ApiError> check_batch(const Engine& engine, std::vector<BatchRow>& rows,
                                    std::span<const std::vector<double>> values, WriteMode mode,
                                    const RequestId& request_id) {
  const IdPool& pool = engine.id_pool;
  // Local copies of the pool's byte and slot totals grow with each new id, so a limit reached by a
  // later row of the request is found here, before any write.
  uint64_t pool_bytes = pool.bytes().size();
  uint64_t pool_slots = pool.slot_count();
  std::unordered_set<std::string_view> new_ids;  // ids the request adds to the pool
  new_ids.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    BatchRow& row = rows[i];
    const bool live = pool.lookup(row.id).has_value();
    // added marks an id brought in by an earlier row of this request; in upsert mode that repeat
    // passes and is not counted against the pool twice.
    const bool added = !live && new_ids.count(row.id) != 0;
    if (mode == WriteMode::insert && (live || added)) {
      return ApiError::conflict(engine_msg::id_already_exists(row.id), request_id);
    }
    if (!live && !added) {
      if (row.id.size() > IdPool::kMaxIdLen) {
        return ApiError::invalid_argument(storage_msg::id_too_long(row.id.size()), request_id);
      }
      // The pool's own limits are not the request's fault: mapped as the engine maps them.
      if (pool_bytes >= IdPool::kMaxBytesBeforeInsert) return map_engine_error(Error(storage_msg::id_pool_full()), request_id);
      if (pool_slots >= IdPool::kMaxSlots) {
        return map_engine_error(Error(storage_msg::id_pool_slots_exhausted()), request_id);
      }
      // Example: with 100 bytes in the pool and a new 7-byte id, later rows are checked against
      // 107.
      pool_bytes += row.id.size();
      ++pool_slots;
      new_ids.insert(row.id);
    }
    // values[i] pairs with rows[i], so values is indexed like rows; write_items passes the
    // one-element subspan at the row's index.
    if (std::optional<Error> e = check_row_values(row, values[i], engine.normalize)) return content_refusal(*e, request_id);
    if (row.carries_metadata()) {
      // Checked as it will be logged; moved in and back to spare a copy.
      VectorMetadata metadata{std::move(row.properties), std::move(row.document)};
      std::string logged;
      Status s = engine.check_logged_metadata(row.id, metadata, logged);
      // The fields are restored before the status is looked at, so the row is whole again even
      // when it is refused.
      row.properties = std::move(metadata.properties);
      row.document = std::move(metadata.document);
      if (!s.ok()) return content_refusal(s.error(), request_id);
    }
  }
  return std::nullopt;
}

ItemWriteReport write_items(Engine& engine, std::vector<IndexedRow> rows, std::span<const std::vector<double>> values,
                            WriteMode mode, const RequestId& request_id) {
  ItemWriteReport report;
  for (IndexedRow& r : rows) {
    // The id is copied before the row is moved into one, because a failure entry still needs it.
    std::string id = r.row.id;
    std::vector<BatchRow> one;
    one.push_back(std::move(r.row));
    // Checked against the pool as the earlier rows left it, so an id written by a previous row
    // already counts as live.
    if (std::optional<ApiError> e = check_batch(engine, one, values.subspan(r.index, 1), mode, request_id)) {
      report.failed.push_back(MutationFailure{r.index, std::move(id), std::move(e->message)});
      continue;
    }
    Status s = engine.insert_batch(std::move(one), mode);
    if (s.ok()) {
      ++report.written;
    } else {
      // A refusal by insert_batch after check_batch passed is listed with the engine's text.
      report.failed.push_back(MutationFailure{r.index, std::move(id), s.error().text()});
    }
  }
  return report;
}

}  // namespace mivo::server
