// Creating jobs and starting them: enqueue records a new queued job (after the
// job quota, in the same critical section), dispatch moves queued jobs to
// running within the worker limit and hands them to the job threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/api_error.h"
#include "jobs/job_record.h"

namespace mivo::server {

struct AppState;
struct QuotaState;

// 429 "job quota exceeded ..." when the collection's queued and running jobs
// have reached the limit of its database; no limit: success without the lock.
std::optional<ApiError> check_job_quota(const QuotaState& quotas, AppState& app,
                                        std::string_view tenant, std::string_view database,
                                        std::string_view collection, const RequestId& request_id);

struct JobTarget {
  std::string tenant;
  std::string database;
  std::string collection;
  std::optional<std::string> snapshot_name;
};

// Checks the job quota again and records the job, under one hold of the
// table's lock, so parallel submissions cannot both pass a limit; then
// rewrites job_store.json (a failed write takes the job back out of the table
// before the 500) and dispatches. Returns the new id.
ApiResult<std::string> enqueue_job(AppState& app, JobType type, JobTarget target,
                                   const RequestId& request_id);

// Starts what the free worker slots allow. Rewrites job_store.json whenever a
// slot was free (a failure is ignored). Does nothing on a poisoned table.
void dispatch_jobs(AppState& app);

}  // namespace mivo::server
