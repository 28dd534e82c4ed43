/*
 * Serves the job routes over the shared job table. Single-job routes read or change a record while
 * holding the table's guard, then authorize on the record's own tenant, database and collection.
 * Retry also dispatches and reads the record again. Collection routes authorize on the path names,
 * validate them, and then either copy the matching records or go through submit, whose quota
 * checks come before enqueue_job. Every route answers 500 when the table's lock is poisoned.
 */
#include "jobs/job_handlers.h"

#include <variant>

#include "api/authorization.h"
#include "api/request_context.h"
#include "base/app_state.h"
#include "base/server_messages.h"
#include "collections/collection_directories.h"
#include "jobs/job_dispatch.h"
#include "jobs/job_store.h"
#include "jobs/job_table.h"
#include "json/writer.h"
#include "quotas/quota_checks.h"

namespace mivo::server {

namespace {

// The 500 each route returns when an earlier holder of the table's lock left by an exception.
ApiError poisoned(const RequestId& request_id) {
  return ApiError::internal(std::string(msg::job_store_lock_poisoned()), request_id);
}

// in.caller is dereferenced without a check, so these handlers need the router to have set the
// request context.
const RequestContext& caller_of(const HandlerInput& in) { return *in.caller; }
const RequestId& request_id_of(const HandlerInput& in) { return in.caller->request_id; }

// Uses the job record's tenant, database and collection rather than the path, so access follows
// the job itself.
std::optional<ApiError> authorize_on(const HandlerInput& in, std::string_view action,
                                     const JobRecord& r) {
  return authorize(caller_of(in), in.app.auth->role_bindings, action, r.tenant, r.database,
                   r.collection);
}

// authorize, then the three names, as every collection-level job route does.
std::optional<ApiError> authorize_collection(const HandlerInput& in, std::string_view action) {
  const PathParams& p = in.params;
  if (auto e = authorize(caller_of(in), in.app.auth->role_bindings, action, p.tenant, p.database,
                         p.collection)) {
    return e;
  }
  // Names are validated only after authorization passes, so a caller without the right gets that
  // error even for malformed names.
  return validate_names(p.tenant, p.database, p.collection, request_id_of(in));
}

// Cancel and retry: look up, authorize "write", then `change` the record under
// the same hold of the lock. A failed rewrite of job_store.json puts the
// record back as it was before the 500: the client was told nothing changed.
template <class Change>
ApiResult<JobRecord> change_job(HandlerInput& in, Change change) {
  const RequestId& rid = request_id_of(in);
  const std::string& id = in.params.job_id;
  SharedJobTable::Guard g = in.app.jobs->lock();
  if (g.poisoned()) return poisoned(rid);
  auto it = g.table().records.find(id);
  if (it == g.table().records.end()) return ApiError::not_found(msg::job_not_found(id), rid);
  if (auto e = authorize_on(in, kActionWrite, it->second)) return *e;
  // This full copy, taken before the change, is the only way back if the write fails.
  const JobRecord before = it->second;
  // A rejected change returns without restoring `before`, so a change must decide to reject before
  // it modifies the record, as both lambdas here do.
  if (std::optional<ApiError> e = change(it->second)) return *e;
  // Written while the guard is still held, so no other change reaches the table between the edit
  // and the file.
  if (Status s = persist_job_store(in.app.job_store_path, g.table().records); !s.ok()) {
    it->second = before;
    return internal_error(s.error(), rid);
  }
  return it->second;
}

// Returns a copy, so callers can use it after the guard is gone.
ApiResult<JobRecord> find_job(HandlerInput& in) {
  const RequestId& rid = request_id_of(in);
  SharedJobTable::Guard g = in.app.jobs->lock();
  if (g.poisoned()) return poisoned(rid);
  auto it = g.table().records.find(in.params.job_id);
  if (it == g.table().records.end()) return ApiError::not_found(msg::job_not_found(in.params.job_id), rid);
  return it->second;
}

Response submitted(const ApiResult<std::string>& id) {
  if (!id.ok()) return to_response(id.error());
  json::Writer w;
  w.begin_object();
  w.member("job_id", id.value());
  w.member("status", job_status_name(JobStatus::kQueued));
  w.end_object();
  return Response::json(202, w.take());
}

// The submission routes after their own name checks: the job quota, the
// snapshot route's disk check, then the quota again and the enqueue as one
// step.
Response submit(HandlerInput& in, JobType type, std::optional<std::string> snapshot_name) {
  const RequestId& rid = request_id_of(in);
  const PathParams& p = in.params;
  // This first check turns a full quota away before the disk check; enqueue_job repeats it under
  // the lock, where it decides.
  if (auto e = check_job_quota(*in.app.quotas, in.app, p.tenant, p.database, p.collection, rid)) {
    return to_response(*e);
  }
  if (type == JobType::kSnapshot) {
    if (auto e = check_snapshot_disk_quota(in.app, p.tenant, p.database, p.collection, rid)) {
      return to_response(*e);
    }
  }
  return submitted(enqueue_job(in.app, type,
                               JobTarget{p.tenant, p.database, p.collection, std::move(snapshot_name)},
                               rid));
}

}  // namespace

Response get_job_handler(HandlerInput& in) {
  ApiResult<JobRecord> job = find_job(in);
  if (job.ok()) {
    // Authorization runs only on a found job; a 404 or 500 from find_job goes to job_response_json
    // unchanged.
    if (auto e = authorize_on(in, kActionRead, job.value())) return to_response(*e);
  }
  return job_response_json(job);
}

Response cancel_job_handler(HandlerInput& in) {
  const std::string& id = in.params.job_id;
  const RequestId& rid = request_id_of(in);
  return job_response_json(change_job(in, [&](JobRecord& r) -> std::optional<ApiError> {
    // Only a queued job can be canceled: running answers 409 here, and succeeded, failed or
    // canceled answer 409 as terminal.
    if (r.status == JobStatus::kRunning) {
      return ApiError::conflict(std::string(msg::job_running_not_cancelable()), rid);
    }
    if (is_terminal(r.status)) return ApiError::conflict(msg::job_already_terminal(id), rid);
    r.status = JobStatus::kCanceled;
    r.completed_at = unix_timestamp_string();
    r.error = std::string(msg::job_canceled_by_user());
    return std::nullopt;
  }));
}

Response retry_job_handler(HandlerInput& in) {
  const std::string& id = in.params.job_id;
  const RequestId& rid = request_id_of(in);
  ApiResult<JobRecord> changed = change_job(in, [&](JobRecord& r) -> std::optional<ApiError> {
    // attempts is left alone here, and dispatch counts the next attempt. With max_attempts 3, a
    // job at attempts 3 gets 409, while one at 2 is queued.
    if (r.status != JobStatus::kFailed && r.status != JobStatus::kCanceled) {
      return ApiError::conflict(msg::job_not_retryable(id), rid);
    }
    if (r.attempts >= r.max_attempts) return ApiError::conflict(msg::job_retry_budget_exhausted(id), rid);
    r.status = JobStatus::kQueued;
    r.started_at.reset();
    r.completed_at.reset();
    r.error.reset();
    return std::nullopt;
  });
  if (!changed.ok()) return job_response_json(changed);
  // Called after change_job has returned and its guard is released, so dispatch sees the persisted
  // retry.
  dispatch_jobs(in.app);
  // The record as dispatch left it: running when a slot was free.
  return job_response_json(find_job(in));
}

Response list_collection_jobs_handler(HandlerInput& in) {
  if (auto e = authorize_collection(in, kActionRead)) return to_response(*e);
  // Matching records are copied out under the lock and serialized after it is released, in job id
  // text order.
  std::vector<JobRecord> jobs;
  {
    SharedJobTable::Guard g = in.app.jobs->lock();
    if (g.poisoned()) return to_response(poisoned(request_id_of(in)));
    for (const auto& [id, r] : g.table().records) {
      if (r.tenant == in.params.tenant && r.database == in.params.database &&
          r.collection == in.params.collection) {
        jobs.push_back(r);
      }
    }
  }
  return Response::json(200, job_list_json(jobs));
}

Response compact_job_handler(HandlerInput& in) {
  if (auto e = authorize_collection(in, kActionWrite)) return to_response(*e);
  return submit(in, JobType::kCompact, std::nullopt);
}

Response index_job_handler(HandlerInput& in) {
  if (auto e = authorize_collection(in, kActionWrite)) return to_response(*e);
  return submit(in, JobType::kIndexBuild, std::nullopt);
}

Response snapshot_job_handler(HandlerInput& in) {
  if (auto e = authorize_collection(in, kActionWrite)) return to_response(*e);
  // std::get throws unless this route's body holds a SnapshotRequest. An absent name stays absent,
  // and the runner then derives one from created_at and job_id.
  std::optional<std::string> name = std::get<SnapshotRequest>(*in.body).snapshot_name;
  if (name) {
    if (auto e = validate_name(*name, kLabelSnapshotName, request_id_of(in))) return to_response(*e);
  }
  return submit(in, JobType::kSnapshot, std::move(name));
}

Response restore_job_handler(HandlerInput& in) {
  if (auto e = authorize_collection(in, kActionWrite)) return to_response(*e);
  std::string name = std::get<RestoreRequest>(*in.body).snapshot_name;
  if (auto e = validate_name(name, kLabelSnapshotName, request_id_of(in))) return to_response(*e);
  return submit(in, JobType::kRestore, std::move(name));
}

}  // namespace mivo::server
