// The job table: every job record by id and the next job number, behind one
// blocking lock with a poisoned mark. The lock is held only for in-memory
// changes and the rewrite of job_store.json, never during job work, and no
// other lock is taken while it is held.
//
// A job's life: queued (enqueue) -> running (dispatch, within the worker
// limit) -> succeeded / failed (end of the run); queued -> canceled (cancel);
// failed / canceled -> queued (retry, while the attempt budget lasts); a job
// left running by a stopped process is re-queued or failed at the next start.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_error.h"
#include "common/error.h"
#include "jobs/job_record.h"

namespace mivo::server {

struct JobTable {
  // Keyed by job_id; std::string orders by unsigned bytes, the file's order.
  std::map<std::string, JobRecord> records;
  uint64_t next_job_number = 1;
};

// The table behind its lock. A holder that leaves by an exception (a broken
// invariant) poisons the lock for good: every later holder still gets the
// table but sees the mark.
class SharedJobTable {
 public:
  explicit SharedJobTable(JobTable table) : table_(std::move(table)) {}
  SharedJobTable(const SharedJobTable&) = delete;
  SharedJobTable& operator=(const SharedJobTable&) = delete;

  class Guard {
   public:
    explicit Guard(SharedJobTable& owner);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    bool poisoned() const { return owner_.poisoned_; }
    JobTable& table() { return owner_.table_; }

   private:
    SharedJobTable& owner_;
    std::unique_lock<std::mutex> lock_;
    int uncaught_;
  };

  Guard lock() { return Guard(*this); }

 private:
  std::mutex mu_;
  bool poisoned_ = false;  // guarded by mu_
  JobTable table_;
};

// The number n of an id "job_" + optional "+" + digits (within 64 bits), else nothing.
std::optional<uint64_t> job_number(std::string_view job_id);

// Start-up repair of the records in file order: the next number is one past
// the largest id number; a max_attempts of 0 reads as 3; a running record
// (interrupted by the stop) gets one more attempt counted and is re-queued
// "recovered after restart", or failed when that spends its budget. A later
// record replaces an earlier one of the same id. `changed` tells whether a
// running record was repaired (the budget repair alone does not count).
JobTable recover_jobs(std::vector<JobRecord> records, bool& changed);

// load_job_store, recover_jobs, and a rewrite of the file when a record was repaired.
Result<JobTable> open_job_table(const std::string& job_store_path);

// Dispatch's change of the table: with `workers` slots, the free ones are
// those not taken by running records; queued ids are examined in text order.
// A job with attempts left becomes running (attempts + 1, started_at now,
// error absent) and takes a slot; a job whose budget is spent becomes failed
// "retry budget exhausted before dispatch (...)" and takes none. Returns the
// ids to start, in order. Nothing changes when no slot is free.
std::vector<std::string> start_queued_jobs(JobTable& table, uint64_t workers, bool& slot_was_free);

struct ActiveJobs {
  uint64_t queued = 0;
  uint64_t running = 0;
  uint64_t total() const;  // saturating
};

// Queued and running records of the tenant's database (and of one collection
// when given). Takes the lock; poisoned: 500 "job store lock poisoned".
ApiResult<ActiveJobs> count_active_jobs(SharedJobTable& jobs, std::string_view tenant,
                                        std::string_view database,
                                        std::optional<std::string_view> collection,
                                        const RequestId& request_id);
// The same count on a table whose lock the caller holds.
ActiveJobs count_active_jobs_locked(const JobTable& table, std::string_view tenant,
                                    std::string_view database,
                                    std::optional<std::string_view> collection);

}  // namespace mivo::server
