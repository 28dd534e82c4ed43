/*
 * Converts job records and their enums to and from JSON. The two name tables serve both
 * directions: the writers index them by enum value, and read_json maps text back through the same
 * tables, so their order must follow the enum values. Single records and job lists are written
 * compact, and the store file is written pretty around one "jobs" member.
 */
#include "jobs/job_record.h"

#include <chrono>

#include "json/reader.h"
#include "json/writer.h"

namespace mivo::server {

namespace {

// Index i names the enumerator of value i, so reordering changes both what is written and how
// stored text reads back.
constexpr std::string_view kJobTypeNames[] = {"compact", "index_build", "snapshot", "restore"};
constexpr std::string_view kJobStatusNames[] = {"queued", "running", "succeeded", "failed",
                                                "canceled"};

struct JobStoreFile {
  std::vector<JobRecord> jobs;
};

bool read_json(json::Reader& r, JobStoreFile& v) {
  // Reset first so a reused value keeps nothing from an earlier read.
  v = JobStoreFile{};
  return r.read_record("JobStoreFile", [&](json::Fields& f) { f.required("jobs", v.jobs); });
}

}  // namespace

// The value indexes the array without a check, so type must be a declared enumerator.
std::string_view job_type_name(JobType type) { return kJobTypeNames[static_cast<size_t>(type)]; }
std::string_view job_status_name(JobStatus status) {
  return kJobStatusNames[static_cast<size_t>(status)];
}
bool is_terminal(JobStatus status) {
  return status == JobStatus::kSucceeded || status == JobStatus::kFailed ||
         status == JobStatus::kCanceled;
}

std::string unix_timestamp_string() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // duration_cast truncates toward zero: a clock a fraction before the epoch gives 0 too.
  return seconds <= 0 ? std::string("0") : std::to_string(seconds);
}

bool read_json(json::Reader& r, JobRecord& v) {
  // Reset first, so optional members missing from the text stay absent.
  v = JobRecord{};
  return r.read_record("JobRecord", [&](json::Fields& f) {
    f.required("job_id", v.job_id);
    f.custom("job_type", json::Presence::kRequired,
             [&v](json::Reader& rr) { return rr.read_enum(kJobTypeNames, v.job_type); });
    f.custom("status", json::Presence::kRequired,
             [&v](json::Reader& rr) { return rr.read_enum(kJobStatusNames, v.status); });
    f.required("tenant", v.tenant);
    f.required("database", v.database);
    f.required("collection", v.collection);
    f.optional("snapshot_name", v.snapshot_name);
    f.required("created_at", v.created_at);
    f.optional("started_at", v.started_at);
    f.optional("completed_at", v.completed_at);
    f.optional("error", v.error);
    f.with_default("attempts", v.attempts);
    f.with_default("max_attempts", v.max_attempts);
  });
}

void write_json(json::Writer& w, const JobRecord& v) {
  w.begin_object();
  w.member("job_id", v.job_id);
  w.member("job_type", job_type_name(v.job_type));
  w.member("status", job_status_name(v.status));
  w.member("tenant", v.tenant);
  w.member("database", v.database);
  w.member("collection", v.collection);
  w.member("snapshot_name", v.snapshot_name);
  w.member("created_at", v.created_at);
  w.member("started_at", v.started_at);
  w.member("completed_at", v.completed_at);
  w.member("error", v.error);
  w.member("attempts", v.attempts);
  w.member("max_attempts", v.max_attempts);
  w.end_object();
}

std::string write_job_store_json(const std::vector<JobRecord>& records) {
  // Pretty for the file; the route answers below use the default writer.
  json::Writer w(json::Style::kPretty);
  w.begin_object();
  w.member("jobs", records);
  w.end_object();
  return w.take();
}

Result<std::vector<JobRecord>> parse_job_store(std::string_view text) {
  // Decoding errors pass up unchanged; on success only the list leaves the wrapper.
  MIVO_ASSIGN_OR_RETURN(JobStoreFile file, json::decode<JobStoreFile>(text));
  return std::move(file.jobs);
}

std::string job_record_to_json(const JobRecord& record) { return json::encode(record); }

std::string job_list_json(const std::vector<JobRecord>& records) {
  json::Writer w;
  w.begin_object();
  w.member("jobs", records);
  w.end_object();
  return w.take();
}

Response job_response_json(const ApiResult<JobRecord>& result) {
  // Errors keep their own status, and success is always 200 with the record under "job".
  if (!result.ok()) return to_response(result.error());
  json::Writer w;
  w.begin_object();
  w.member("job", result.value());
  w.end_object();
  return Response::json(200, w.take());
}

}  // namespace mivo::server
