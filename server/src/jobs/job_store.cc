/*
 * Moves the job table to and from job_store.json: persist flattens the id-keyed map into a list in
 * key order for an atomic write, and load parses the file's records.
 */
#include "jobs/job_store.h"

#include "common/file.h"
#include "stores/store_file.h"

namespace mivo::server {

Status persist_job_store(const std::string& path, const std::map<std::string, JobRecord>& records) {
  std::vector<JobRecord> list;
  list.reserve(records.size());
  for (const auto& [id, record] : records) list.push_back(record);
  return write_file_atomic(path, write_job_store_json(list));
}

Result<std::vector<JobRecord>> load_job_store(const std::string& path) {
  if (!store_file_present(path)) {
    MIVO_TRY(create_store_file(path, write_job_store_json({})));
    return std::vector<JobRecord>{};
  }
  MIVO_ASSIGN_OR_RETURN(std::string text, read_store_text(path));
  return parse_job_store(text);
}

}  // namespace mivo::server
