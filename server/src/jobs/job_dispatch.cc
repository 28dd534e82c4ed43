/*
 * Admits, records and starts jobs. enqueue_job counts active jobs against the concurrent-job quota
 * and inserts the queued record under one hold of the table's guard, so the count and the insert
 * see the same table, and persists the store before answering. dispatch_jobs then moves queued
 * jobs into free worker slots and posts each started one to the job runner after the guard is
 * released.
 */
#include "jobs/job_dispatch.h"

#include "base/app_state.h"
#include "base/server_messages.h"
#include "jobs/job_runner.h"
#include "jobs/job_store.h"
#include "jobs/job_table.h"
#include "jobs/job_workers.h"
#include "quotas/quota_checks.h"
#include "stores/quota_store.h"

namespace mivo::server {

namespace {

ApiError poisoned(const RequestId& request_id) {
  return ApiError::internal(std::string(msg::job_store_lock_poisoned()), request_id);
}

// The refusal when `active` jobs already use up `limit`.
std::optional<ApiError> over_job_quota(std::string_view tenant, std::string_view database,
                                       uint64_t active, uint64_t limit, const RequestId& request_id) {
  // Refuses once active reaches the limit: with a limit of 2, two active jobs block a third, and a
  // limit of 0 refuses every job.
  if (active < limit) return std::nullopt;
  return ApiError::quota_exceeded(msg::job_quota_exceeded(tenant, database, active, limit), request_id);
}

}  // namespace

std::optional<ApiError> check_job_quota(const QuotaState& quotas, AppState& app,
                                        std::string_view tenant, std::string_view database,
                                        std::string_view collection, const RequestId& request_id) {
  const std::optional<uint64_t> limit = effective_quota(quotas, tenant, database).max_concurrent_jobs;
  // No configured limit means no check at all, not a limit of zero.
  if (!limit) return std::nullopt;
  ApiResult<ActiveJobs> active = count_active_jobs(*app.jobs, tenant, database, collection, request_id);
  if (!active.ok()) return active.error();
  return over_job_quota(tenant, database, active.value().total(), *limit, request_id);
}

ApiResult<std::string> enqueue_job(AppState& app, JobType type, JobTarget target,
                                   const RequestId& request_id) {
  std::optional<uint64_t> limit;
  // Without a quota store, limited stays false and no count is taken.
  if (app.quotas) limit = effective_quota(*app.quotas, target.tenant, target.database).max_concurrent_jobs;
  const bool limited = limit.has_value();
  const uint64_t limit_value = limit.value_or(0);
  std::string id;
  {
    SharedJobTable::Guard g = app.jobs->lock();
    if (g.poisoned()) return poisoned(request_id);
    JobTable& table = g.table();
    if (limited) {
      const ActiveJobs active =
          count_active_jobs_locked(table, target.tenant, target.database, target.collection);
      if (auto refusal = over_job_quota(target.tenant, target.database, active.total(), limit_value, request_id)) {
        return *refusal;
      }
    }
    // Ids come from the table's counter, so job_7 follows job_6; the counter advances only after
    // the record is in.
    id = "job_" + std::to_string(table.next_job_number);
    JobRecord r;
    r.job_id = id;
    r.job_type = type;
    r.status = JobStatus::kQueued;
    r.tenant = std::move(target.tenant);
    r.database = std::move(target.database);
    r.collection = std::move(target.collection);
    r.snapshot_name = std::move(target.snapshot_name);
    r.created_at = unix_timestamp_string();
    table.records.insert_or_assign(id, std::move(r));
    ++table.next_job_number;
    if (Status s = persist_job_store(app.job_store_path, table.records); !s.ok()) {
      // The client is told the job failed: it must not run later, nor be
      // queued twice when the client retries.
      table.records.erase(id);
      --table.next_job_number;
      return internal_error(s.error(), request_id);
    }
  }
  // Runs after the guard is released, since dispatch_jobs takes the table's lock itself.
  dispatch_jobs(app);
  return id;
}

void dispatch_jobs(AppState& app) {
  std::vector<std::string> started;
  {
    SharedJobTable::Guard g = app.jobs->lock();
    if (g.poisoned()) return;
    bool slot_was_free = false;
    started = start_queued_jobs(g.table(), app.job_workers, slot_was_free);
    // The store is written again only when start_queued_jobs reports a free slot; a failed write
    // is ignored here.
    if (slot_was_free) (void)persist_job_store(app.job_store_path, g.table().records);
  }
  if (!app.job_runner) return;
  for (std::string& id : started) {
    // Each task captures its own copy of AppState by value, so the posted work does not hold the
    // caller's reference.
    app.job_runner->post([app_copy = app, id = std::move(id)]() mutable { run_job(app_copy, id); });
  }
}

}  // namespace mivo::server
