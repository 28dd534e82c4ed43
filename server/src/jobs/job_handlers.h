// The job routes: read, cancel, retry and list jobs, and the four submission
// routes (compact, index, snapshot, restore) that queue one. None of them
// opens a collection except the snapshot route's disk check.
//
// The single-job routes look the job up before authorizing, on the job's own
// tenant, database and collection: an unknown id is 404 for any caller, a
// known one outside the caller's reach 403.
#pragma once

#include "api/router.h"

namespace mivo::server {

Response get_job_handler(HandlerInput& in);
Response cancel_job_handler(HandlerInput& in);
Response retry_job_handler(HandlerInput& in);
Response list_collection_jobs_handler(HandlerInput& in);

Response compact_job_handler(HandlerInput& in);
Response index_job_handler(HandlerInput& in);
Response snapshot_job_handler(HandlerInput& in);
Response restore_job_handler(HandlerInput& in);

}  // namespace mivo::server
