/*
 * Implements the table's lock guard and the table logic used at start-up and by dispatch and the
 * quota checks. A Guard holds the mutex for its lifetime and poisons the table when it is
 * destroyed by an exception that began while it was held. recover_jobs rebuilds the id map and
 * next number from stored records. start_queued_jobs fills free slots, and the counters run under
 * the caller's guard or one taken here.
 */
#include "jobs/job_table.h"

#include <exception>
#include <limits>

#include "base/server_messages.h"
#include "jobs/job_store.h"

namespace mivo::server {

namespace {

constexpr std::string_view kJobIdPrefix = "job_";

uint64_t saturating_add(uint64_t a, uint64_t b) {
  // Clamps at the 64-bit maximum instead of wrapping: max + 1 stays max.
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

}  // namespace

SharedJobTable::Guard::Guard(SharedJobTable& owner)
    : owner_(owner), lock_(owner.mu_), uncaught_(std::uncaught_exceptions()) {}

SharedJobTable::Guard::~Guard() {
  // Leaving by an exception thrown while the lock was held: the table may be
  // half changed.
  if (std::uncaught_exceptions() > uncaught_) owner_.poisoned_ = true;
}

std::optional<uint64_t> job_number(std::string_view job_id) {
  // Examples: job_12 gives 12 and job_+7 gives 7, while job_, job_+, job_1a and job_x give
  // nothing.
  if (job_id.size() < kJobIdPrefix.size() + 1 || job_id.substr(0, kJobIdPrefix.size()) != kJobIdPrefix) {
    return std::nullopt;
  }
  std::string_view rest = job_id.substr(kJobIdPrefix.size());
  // front() has a character to read, because the length check leaves at least one after the
  // prefix.
  if (rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Stops before n * 10 + digit could pass the maximum, so job_18446744073709551616 gives
    // nothing.
    if (n > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

JobTable recover_jobs(std::vector<JobRecord> records, bool& changed) {
  JobTable table;
  changed = false;
  for (JobRecord& r : records) {
    if (std::optional<uint64_t> n = job_number(r.job_id)) {
      // For ids job_1, job_10 and job_2 the next number is 11. Ids without a number leave it
      // alone, and job_18446744073709551615 saturates to the maximum.
      table.next_job_number = std::max(table.next_job_number, saturating_add(*n, 1));
    }
    if (r.max_attempts == 0) r.max_attempts = kDefaultMaxAttempts;
    if (r.status == JobStatus::kRunning) {
      if (r.attempts < std::numeric_limits<uint32_t>::max()) ++r.attempts;
      r.started_at.reset();
      r.completed_at.reset();
      // With max_attempts 3, a running record at attempts 3 is counted to 4 and failed; one at 1
      // becomes 2 and is queued.
      if (r.attempts > r.max_attempts) {
        r.status = JobStatus::kFailed;
        r.error = msg::job_budget_exhausted(r.attempts, r.max_attempts);
      } else {
        r.status = JobStatus::kQueued;
        r.error = std::string(msg::job_recovered_after_restart());
      }
      changed = true;
    }
    std::string id = r.job_id;
    // The id is copied first because r is moved into the map in the same call.
    table.records.insert_or_assign(std::move(id), std::move(r));
  }
  return table;
}

Result<JobTable> open_job_table(const std::string& job_store_path) {
  MIVO_ASSIGN_OR_RETURN(std::vector<JobRecord> records, load_job_store(job_store_path));
  bool changed = false;
  JobTable table = recover_jobs(std::move(records), changed);
  if (changed) MIVO_TRY(persist_job_store(job_store_path, table.records));
  return table;
}

std::vector<std::string> start_queued_jobs(JobTable& table, uint64_t workers, bool& slot_was_free) {
  uint64_t running = 0;
  for (const auto& [id, r] : table.records) {
    if (r.status == JobStatus::kRunning) ++running;
  }
  std::vector<std::string> started;
  slot_was_free = running < workers;
  if (!slot_was_free) return started;
  // Example: 2 workers, none running, and queued job_1 at its budget, then job_2 and job_3. job_1
  // fails, job_2 and job_3 start, and any later queued job waits.
  uint64_t free = workers - running;
  // One timestamp serves every record this call changes.
  const std::string now = unix_timestamp_string();
  for (auto& [id, r] : table.records) {
    if (free == 0) break;
    if (r.status != JobStatus::kQueued) continue;
    if (r.attempts < r.max_attempts) {
      r.status = JobStatus::kRunning;
      ++r.attempts;
      r.started_at = now;
      r.error.reset();
      started.push_back(id);
      --free;
    } else {
      // A spent budget fails the job without taking the slot from the next one.
      r.status = JobStatus::kFailed;
      r.completed_at = now;
      r.error = msg::job_budget_exhausted_before_dispatch(r.attempts, r.max_attempts);
    }
  }
  return started;
}

uint64_t ActiveJobs::total() const { return saturating_add(queued, running); }

ActiveJobs count_active_jobs_locked(const JobTable& table, std::string_view tenant,
                                    std::string_view database,
                                    std::optional<std::string_view> collection) {
  ActiveJobs out;
  for (const auto& [id, r] : table.records) {
    if (r.tenant != tenant || r.database != database) continue;
    if (collection && r.collection != *collection) continue;
    if (r.status == JobStatus::kQueued) out.queued = saturating_add(out.queued, 1);
    if (r.status == JobStatus::kRunning) out.running = saturating_add(out.running, 1);
  }
  return out;
}

ApiResult<ActiveJobs> count_active_jobs(SharedJobTable& jobs, std::string_view tenant,
                                        std::string_view database,
                                        std::optional<std::string_view> collection,
                                        const RequestId& request_id) {
  SharedJobTable::Guard g = jobs.lock();
  if (g.poisoned()) return ApiError::internal(std::string(msg::job_store_lock_poisoned()), request_id);
  return count_active_jobs_locked(g.table(), tenant, database, collection);
}

}  // namespace mivo::server
