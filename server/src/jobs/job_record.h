// One maintenance job (compaction, graph index build, snapshot, restore) as the
// job table holds it, job_store.json stores it and the job routes show it.
// Every record is written with all 13 members in declaration order, an absent
// optional member as null; timestamps are whole Unix seconds as decimal text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_error.h"
#include "api/http_message.h"
#include "common/error.h"

namespace mivo::json {
class Reader;
class Writer;
}  // namespace mivo::json

namespace mivo::server {

enum class JobType : uint8_t { kCompact = 0, kIndexBuild = 1, kSnapshot = 2, kRestore = 3 };
enum class JobStatus : uint8_t { kQueued = 0, kRunning = 1, kSucceeded = 2, kFailed = 3, kCanceled = 4 };

std::string_view job_type_name(JobType type);        // "compact", "index_build", ...
std::string_view job_status_name(JobStatus status);  // "queued", "running", ...
bool is_terminal(JobStatus status);                  // succeeded, failed, canceled

inline constexpr uint32_t kDefaultMaxAttempts = 3;

struct JobRecord {
  std::string job_id;
  JobType job_type = JobType::kCompact;
  JobStatus status = JobStatus::kQueued;
  std::string tenant;
  std::string database;
  std::string collection;
  std::optional<std::string> snapshot_name;
  std::string created_at;
  std::optional<std::string> started_at;
  std::optional<std::string> completed_at;
  std::optional<std::string> error;
  uint32_t attempts = 0;
  uint32_t max_attempts = kDefaultMaxAttempts;

  bool operator==(const JobRecord&) const = default;
};

// The whole seconds since 1970-01-01T00:00:00 UTC by the real-time clock, in
// decimal; "0" while the clock reads earlier than that.
std::string unix_timestamp_string();

// The pretty file text of the records, in the order given; the empty list is
// the three lines "{", "  \"jobs\": []", "}" with no final newline.
std::string write_job_store_json(const std::vector<JobRecord>& records);
// The records of a job store text, in file order (reader errors end with
// " at line L column C").
Result<std::vector<JobRecord>> parse_job_store(std::string_view text);

// One record, compact.
std::string job_record_to_json(const JobRecord& record);
// {"jobs":[...]} of compact records.
std::string job_list_json(const std::vector<JobRecord>& records);
// A single-job route's answer: 200 {"job":{...}}, or the error's response.
Response job_response_json(const ApiResult<JobRecord>& result);

bool read_json(json::Reader& r, JobRecord& v);
void write_json(json::Writer& w, const JobRecord& v);

}  // namespace mivo::server
