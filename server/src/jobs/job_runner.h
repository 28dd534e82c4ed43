// The body of one started job, run on a job thread: reads the record, does the
// work on the collection through the registry (its exclusive lease, its cached
// engine), records the outcome, rewrites job_store.json and dispatches again
// so the freed slot goes to the next queued job.
//
//   compact      flush, then compact_segments, then the close's file work
//   index_build  create_index(32, 64, 128, 5, 1.2), then the close's file work
//   snapshot     the collection's directory, closed (cached engine dropped),
//                copied flat to snapshots/<tenant>/<database>/<collection>/<name>
//   restore      the cached engine dropped, the directory replaced by a flat
//                copy of the snapshot
// Any failure, an internal error included, ends the job failed with its text.
#pragma once

#include <string>

#include "common/error.h"
#include "jobs/job_record.h"

namespace mivo::server {

struct AppState;

// The work alone, without the table.
Status run_job_work(AppState& app, const JobRecord& record);

// `work` is the job's work; tests hand in work that fails in other ways.
using JobWork = Status (*)(AppState& app, const JobRecord& record);
void run_job(AppState& app, const std::string& job_id, JobWork work = &run_job_work);

// data root / "snapshots" / tenant / database / collection / name
std::string snapshot_path(const std::string& local_root, const JobRecord& record, std::string_view name);

}  // namespace mivo::server
