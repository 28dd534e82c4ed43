// job_store.json: every job record, mirrored whole after every change of the
// job table. The file is replaced through a temporary file and a rename, so a
// process killed during a write leaves the previous table or the new one,
// never a torn file that would stop the next start.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/error.h"
#include "jobs/job_record.h"

namespace mivo::server {

// Writes the records sorted by job id (bytes compared unsigned, a prefix
// first: job_1, job_10, job_2). The map's order is that order already.
Status persist_job_store(const std::string& path, const std::map<std::string, JobRecord>& records);

// The records in file order. A file whose metadata cannot be read counts as
// missing: it is created (parents first) holding the empty list, and the
// empty list is returned.
Result<std::vector<JobRecord>> load_job_store(const std::string& path);

}  // namespace mivo::server
