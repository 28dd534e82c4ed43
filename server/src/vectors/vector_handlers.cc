/*
 * Implements the vector route handlers: query, get, add, upsert and delete. Each handler first
 * authorizes the caller and checks the names through admit_caller. It then takes a collection
 * lease from the registry, shared for reads and exclusive for writes, and opens the engine through
 * that lease. Add and upsert share write_vectors, which checks the vector quota and then runs
 * either the per-row report mode or the all-or-nothing batch mode, ending a write that completes
 * with lease.finish_write. A lease that is not granted because the client has gone gives the
 * abandoned response.
 */
#include "vectors/vector_handlers.h"

#include <algorithm>
#include <unordered_set>

#include "api/authorization.h"
#include "api/pipeline.h"
#include "base/app_state.h"
#include "base/server_messages.h"
#include "collections/collection_directories.h"
#include "collections/collection_registry.h"
#include "quotas/quota_checks.h"
#include "vectors/search_metrics.h"
#include "vectors/vector_answers.h"
#include "vectors/vector_reads.h"
#include "vectors/vector_writes.h"

namespace mivo::server {

namespace {

CollectionRef ref_of(const PathParams& p) { return CollectionRef{p.tenant, p.database, p.collection}; }

// Authorization, then the three names: every vector route starts so.
std::optional<ApiError> admit_caller(const HandlerInput& in, std::string_view action) {
  const PathParams& p = in.params;
  // Authorization comes before name validation, so a caller without the right is refused even when
  // the names are invalid.
  if (auto e = authorize(*in.caller, in.app.auth->role_bindings, action, p.tenant, p.database, p.collection)) {
    return e;
  }
  return validate_names(p.tenant, p.database, p.collection, in.caller->request_id);
}

Response json_answer(unsigned status, std::string body) { return Response::json(status, std::move(body)); }

// The report mode: rows of the wrong shape are listed, the others written one
// by one.
ApiResult<ItemWriteReport> write_report(HandlerInput& in, const HeldCollection& held, Engine& engine,
                                        const VectorsWriteRequest& body, WriteMode mode) {
  const RequestId& rid = in.caller->request_id;
  std::vector<MutationFailure> refused;
  std::vector<IndexedRow> rows;
  for (size_t i = 0; i < body.ids.size(); ++i) {
    const uint64_t got = body.embeddings[i].size();
    // Only the dimension is checked here. A row with the wrong dimension is reported under its
    // request index and is never passed to write_items.
    if (got != engine.d) {
      refused.push_back(MutationFailure{i, body.ids[i], msg::embedding_dimension_mismatch(body.ids[i], engine.d, got)});
      continue;
    }
    rows.push_back(IndexedRow{i, build_batch_item(body, i)});
  }
  {
    std::vector<BatchRow> built;  // the quota check reads the rows about to be written
    built.reserve(rows.size());
    // Each row is copied here because rows is moved into write_items afterwards.
    for (const IndexedRow& r : rows) built.push_back(r.row);
    // A disk refusal fails the whole request even in report mode, and because it comes before
    // write_items, nothing has been written yet.
    if (auto e = check_disk_quota(in.app, held, built, rid)) return *e;
  }
  ItemWriteReport report = write_items(engine, std::move(rows), body.embeddings, mode, rid);
  // The refused rows are merged in after the write, and the whole list is then sorted by index,
  // because write_mutation_response expects failures in ascending index order.
  report.failed.insert(report.failed.end(), std::make_move_iterator(refused.begin()),
                       std::make_move_iterator(refused.end()));
  std::sort(report.failed.begin(), report.failed.end(),
            [](const MutationFailure& a, const MutationFailure& b) { return a.index < b.index; });
  return report;
}

Response write_vectors(HandlerInput& in, const VectorsWriteRequest& body, WriteMode mode) {
  const RequestId& rid = in.caller->request_id;
  const PathParams& p = in.params;
  if (auto e = admit_caller(in, kActionWrite)) return to_response(*e);
  if (auto e = check_write_lengths(body, rid)) return to_response(*e);
  // A write whose client left before it got the lock is not made: nobody
  // learns whether it was.
  std::optional<CollectionRegistry::Lease> leased =
      in.app.collections->acquire(ref_of(p), LockMode::kExclusive, in.gone);
  if (!leased) return abandoned_response();
  CollectionRegistry::Lease& lease = *leased;
  // Settling happens only when a disk limit applies, so writes to a database without one leave the
  // buffered writes as they are.
  if (effective_max_disk_bytes(*in.app.quotas, p.tenant, p.database)) {
    // The disk check measures the collection as a close leaves it: writes
    // buffered by earlier requests are closed into its files first.
    if (Status settled = lease.settle(); !settled.ok()) return to_response(map_engine_error(settled.error(), rid));
  }
  ApiResult<Engine*> opened = lease.engine(rid);
  if (!opened.ok()) return to_response(opened.error());
  Engine& engine = *opened.value();
  // The vector quota runs before either mode is chosen, so a refusal writes nothing in report mode
  // too.
  if (auto e = check_vector_quota(*in.app.quotas, p.tenant, p.database, engine, body.ids, rid)) return to_response(*e);
  const bool add = mode == WriteMode::insert;
  const HeldCollection held{lease.ref(), engine};
  // A missing report member counts as false, which selects the batch mode.
  if (body.report.value_or(false)) {
    ApiResult<ItemWriteReport> report = write_report(in, held, engine, body, mode);
    if (!report.ok()) return to_response(report.error());
    // finish_write is reached only when write_report succeeded, and an error from it replaces the
    // report as the answer.
    if (auto e = lease.finish_write(rid)) return to_response(*e);
    // For example, an add of 3 rows with none failed answers 201; with one dimension mismatch it
    // answers 200, and the other two rows stay written.
    const unsigned status = add && report.value().failed.empty() ? 201 : 200;
    return json_answer(status, write_mutation_response(report.value().written, report.value().failed));
  }
  // The batch mode checks the whole request before anything is written, so a
  // refusal leaves the collection as it was.
  if (auto e = check_dimensions(body, engine.d, rid)) return to_response(*e);
  std::vector<BatchRow> rows = build_batch_items(body);
  if (auto e = check_disk_quota(in.app, held, rows, rid)) return to_response(*e);
  // check_batch is the last check before insert_batch, so anything it refuses leaves the
  // collection unchanged.
  if (auto e = check_batch(engine, rows, body.embeddings, mode, rid)) return to_response(*e);
  // The count is taken before rows is moved into insert_batch.
  const uint64_t n = rows.size();
  Status written = engine.insert_batch(std::move(rows), mode);
  // The write's end follows whatever it returned (a failed write closes the
  // engine); a failing close is the answer.
  if (auto e = lease.finish_write(rid, written)) return to_response(*e);
  // This line is reached only when finish_write reported nothing, and then the insert's own error,
  // if there is one, becomes the answer.
  if (!written.ok()) return to_response(map_engine_error(written.error(), rid));
  return json_answer(add ? 201 : 200, write_mutation_response(n, {}));
}

}  // namespace

Response query_vectors_handler(HandlerInput& in) {
  const QueryVectorsRequest& body = std::get<QueryVectorsRequest>(*in.body);
  const RequestId& rid = in.caller->request_id;
  const PathParams& p = in.params;
  if (auto e = admit_caller(in, kActionRead)) return to_response(*e);
  ApiResult<QueryPlan> plan = plan_query(body, rid);
  if (!plan.ok()) return to_response(plan.error());
  // The lambda scopes the shared lease, so the lease is released before the metrics are recorded
  // and the answer is returned.
  ApiResult<QueryAnswer> answer = [&]() -> ApiResult<QueryAnswer> {
    std::optional<CollectionRegistry::Lease> lease =
        in.app.collections->acquire(ref_of(p), LockMode::kShared, in.gone);
    // A lease not granted because the client left becomes a cut-short answer, which the code below
    // turns into the abandoned response.
    if (!lease) return QueryAnswer::cut_short();
    ApiResult<Engine*> engine = lease->engine(rid);
    if (!engine.ok()) return engine.error();
    return answer_query(*engine.value(), body, plan.value(), rid, in.gone);
  }();
  if (!answer.ok()) return to_response(answer.error());
  // Abandoned queries record no search metrics; only a finished answer does.
  if (answer.value().abandoned) return abandoned_response();
  record_search(*in.app.metrics, p.tenant, p.database, p.collection, answer.value().elapsed_seconds);
  return json_answer(200, std::move(answer.value().body));
}

Response get_vectors_handler(HandlerInput& in) {
  const GetVectorsRequest& body = std::get<GetVectorsRequest>(*in.body);
  const RequestId& rid = in.caller->request_id;
  if (auto e = admit_caller(in, kActionRead)) return to_response(*e);
  ApiResult<GetPlan> plan = plan_get(body, rid);
  if (!plan.ok()) return to_response(plan.error());
  std::optional<CollectionRegistry::Lease> lease =
      in.app.collections->acquire(ref_of(in.params), LockMode::kShared, in.gone);
  if (!lease) return abandoned_response();
  ApiResult<std::string> answer = [&]() -> ApiResult<std::string> {
    ApiResult<Engine*> engine = lease->engine(rid);
    if (!engine.ok()) return engine.error();
    return answer_get(*engine.value(), plan.value(), rid);
  }();
  // The shared lease is released explicitly before the response is built, once the answer text is
  // complete.
  lease.reset();
  if (!answer.ok()) return to_response(answer.error());
  return json_answer(200, std::move(answer.value()));
}

Response add_vectors_handler(HandlerInput& in) {
  return write_vectors(in, std::get<AddVectorsRequest>(*in.body), WriteMode::insert);
}

Response upsert_vectors_handler(HandlerInput& in) {
  return write_vectors(in, std::get<UpsertVectorsRequest>(*in.body), WriteMode::upsert);
}

Response delete_vectors_handler(HandlerInput& in) {
  const DeleteVectorsRequest& body = std::get<DeleteVectorsRequest>(*in.body);
  const RequestId& rid = in.caller->request_id;
  if (auto e = admit_caller(in, kActionWrite)) return to_response(*e);
  std::optional<CollectionRegistry::Lease> leased =
      in.app.collections->acquire(ref_of(in.params), LockMode::kExclusive, in.gone);
  if (!leased) return abandoned_response();
  CollectionRegistry::Lease& lease = *leased;
  ApiResult<Engine*> opened = lease.engine(rid);
  if (!opened.ok()) return to_response(opened.error());
  Engine& engine = *opened.value();
  // The explicit ids come first, and the ids matched by the filter are appended after them, so the
  // same id can appear twice before the step that removes repeats.
  std::vector<std::string> ids = body.ids.value_or(std::vector<std::string>());
  const JsonValue* filter = chosen_filter(body.filter, body.where_filter);
  if (filter != nullptr) {
    // The matching runs under the exclusive lease, so no other write to the collection can change
    // the match before the delete.
    ApiResult<std::vector<SearchHit>> hits = list_matching(engine, *filter, false, false, rid);
    if (!hits.ok()) return to_response(hits.error());
    for (SearchHit& h : hits.value()) ids.push_back(std::move(h.id));
  }
  // A request with no ids and no filter is an invalid argument. A filter that matched nothing
  // succeeds with 0 deleted, without calling the engine or finish_write.
  if (ids.empty()) {
    if (filter == nullptr) return to_response(ApiError::invalid_argument(msg::delete_requires_ids_or_filter(), rid));
    return json_answer(200, write_delete_answer(0));
  }
  {
    // The first occurrence of each id stays. `unique` never reallocates, so
    // the views into its strings hold.
    std::vector<std::string> unique;
    unique.reserve(ids.size());
    std::unordered_set<std::string_view> seen;
    for (std::string& id : ids) {
      // For example, the ids a, b, a become a, b; the view stored in seen points into unique,
      // whose storage was reserved up front.
      if (seen.count(id) != 0) continue;
      unique.push_back(std::move(id));
      seen.insert(unique.back());
    }
    ids = std::move(unique);
  }
  // The answer reports the engine's count, not the number of ids sent to it.
  Result<uint64_t> deleted = engine.delete_batch(std::move(ids));
  if (!deleted.ok()) return to_response(map_engine_error(deleted.error(), rid));
  // finish_write runs only after a successful delete, and an error from it replaces the count as
  // the answer.
  if (auto e = lease.finish_write(rid)) return to_response(*e);
  return json_answer(200, write_delete_answer(deleted.value()));
}

}  // namespace mivo::server
