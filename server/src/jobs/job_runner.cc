#include "jobs/job_runner.h"

#include <exception>

#include "base/app_state.h"
#include "base/server_messages.h"
#include "collections/collection_directories.h"
#include "collections/collection_registry.h"
#include "common/file.h"
#include "jobs/dir_replace.h"
#include "jobs/job_dispatch.h"
#include "jobs/job_store.h"
#include "jobs/job_table.h"

namespace mivo::server {

namespace {

// The graph build's settings; the routes offer none.
constexpr uint64_t kMaxDegree = 32;
constexpr uint64_t kEfConstruction = 64;
constexpr uint64_t kSearchListSize = 128;
constexpr uint64_t kRefinements = 5;
constexpr double kAlpha = 1.2;

std::string collection_dir(const AppState& app, const JobRecord& r) {
  return collection_path(app.local_root, r.tenant, r.database, r.collection);
}

std::string staging_for(const AppState& app, const JobRecord& r) {
  return join_path(job_staging_root(app.local_root), r.job_id);
}

Error api_error_text(const ApiError& e) { return Error(e.message); }

CollectionRegistry::Lease exclusive_lease(AppState& app, const JobRecord& r) {
  return app.collections->acquire(CollectionRef{r.tenant, r.database, r.collection},
                                  LockMode::kExclusive);
}

// Flush and compaction, or a graph build, on the collection's engine once
// writes an earlier request left buffered are closed into the files (as after
// the model's open, the job's flush finds nothing buffered); then
// finish_write. A failed step leaves the engine to the lease, which drops it
// unclosed.
template <class Work>
Status engine_work(AppState& app, const JobRecord& r, Work work) {
  CollectionRegistry::Lease lease = exclusive_lease(app, r);
  MIVO_TRY(lease.begin_job());
  ApiResult<Engine*> engine = lease.engine(std::nullopt);
  if (!engine.ok()) return api_error_text(engine.error());
  MIVO_TRY(work(*engine.value()));
  if (std::optional<ApiError> e = lease.finish_write(std::nullopt)) return api_error_text(*e);
  return ok_status();
}

Status snapshot_work(AppState& app, const JobRecord& r) {
  const std::string source = collection_dir(app, r);
  CollectionRegistry::Lease lease = exclusive_lease(app, r);
  if (!path_exists(source)) return Error(msg::snapshot_source_missing(r.collection, r.tenant, r.database));
  const std::string name =
      r.snapshot_name ? *r.snapshot_name : msg::default_snapshot_name(r.created_at, r.job_id);
  // The copy must see the directory as a close leaves it.
  MIVO_TRY(lease.begin_job());
  MIVO_TRY(lease.drop_engine());
  return replace_dir_with_copy(source, snapshot_path(app.local_root, r, name), staging_for(app, r));
}

Status restore_work(AppState& app, const JobRecord& r) {
  if (!r.snapshot_name) return Error(std::string(msg::restore_missing_snapshot_name()));
  const std::string source = snapshot_path(app.local_root, r, *r.snapshot_name);
  if (!path_exists(source)) {
    return Error(msg::snapshot_not_found(*r.snapshot_name, r.collection, r.tenant, r.database));
  }
  CollectionRegistry::Lease lease = exclusive_lease(app, r);
  // No engine may outlive the swap: its close would write over the restored files.
  MIVO_TRY(lease.begin_job());
  MIVO_TRY(lease.drop_engine());
  return replace_dir_with_copy(source, collection_dir(app, r), staging_for(app, r));
}

}  // namespace

std::string snapshot_path(const std::string& local_root, const JobRecord& r, std::string_view name) {
  std::string p = join_path(local_root, kSnapshotsDirName);
  for (std::string_view part : {std::string_view(r.tenant), std::string_view(r.database),
                                std::string_view(r.collection), name}) {
    p = join_path(p, part);
  }
  return p;
}

Status run_job_work(AppState& app, const JobRecord& r) {
  switch (r.job_type) {
    case JobType::kCompact:
      return engine_work(app, r, [](Engine& e) -> Status {
        MIVO_TRY(e.flush());
        return e.compact_segments();
      });
    case JobType::kIndexBuild:
      return engine_work(app, r, [](Engine& e) {
        return e.create_index(kMaxDegree, kEfConstruction, kSearchListSize, kRefinements, kAlpha);
      });
    case JobType::kSnapshot:
      return snapshot_work(app, r);
    case JobType::kRestore:
      return restore_work(app, r);
  }
  fatal("unknown job type " + std::to_string(static_cast<int>(r.job_type)));
}

void run_job(AppState& app, const std::string& job_id, JobWork work) {
  JobRecord record;
  {
    SharedJobTable::Guard g = app.jobs->lock();
    if (g.poisoned()) return;
    auto it = g.table().records.find(job_id);
    if (it == g.table().records.end()) return;
    record = it->second;
  }
  Status outcome = ok_status();
  try {
    outcome = work(app, record);
  } catch (const std::exception& e) {
    // A broken invariant inside the work ends this job, not the server, and
    // frees its slot.
    outcome = Error(e.what());
  } catch (...) {
    outcome = Error(std::string(msg::internal_handler_error()));
  }
  {
    SharedJobTable::Guard g = app.jobs->lock();
    if (!g.poisoned()) {
      auto it = g.table().records.find(job_id);
      if (it != g.table().records.end() && it->second.status != JobStatus::kCanceled) {
        JobRecord& r = it->second;
        r.completed_at = unix_timestamp_string();
        if (outcome.ok()) {
          r.status = JobStatus::kSucceeded;
          r.error.reset();
        } else {
          r.status = JobStatus::kFailed;
          r.error = outcome.error().text();
        }
      }
      (void)persist_job_store(app.job_store_path, g.table().records);
    }
  }
  dispatch_jobs(app);
}

}  // namespace mivo::server
