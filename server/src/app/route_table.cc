// The route table names a handler from every feature's room, so it sits above
// them all, beside start-up; the router (api/) matches paths against it
// without including any feature.
#include "api/router.h"
#include "app/collection_routes.h"
#include "jobs/job_handlers.h"
#include "metrics/health_metrics_handlers.h"
#include "vectors/vector_handlers.h"

namespace mivo::server {

namespace {

#define MIVO_P "/v1/tenants/:tenant/databases/:database"

// Routes sharing a path sit together, GET first: the Allow header lists them
// in this order.
const std::vector<Route> kRoutes = {
    {"GET", MIVO_P "/collections", "list_collections_handler", "read", true, BodyKind::kNone, true, &list_collections_handler},
    {"POST", MIVO_P "/collections", "create_collection_handler", "write", true, BodyKind::kJson, true, &create_collection_handler},
    {"DELETE", MIVO_P "/collections/:collection", "delete_collection_handler", "write", true, BodyKind::kNone, true, &delete_collection_handler},
    {"POST", MIVO_P "/collections/:collection/add", "add_vectors_handler", "write", true, BodyKind::kJson, true, &add_vectors_handler},
    {"POST", MIVO_P "/collections/:collection/upsert", "upsert_vectors_handler", "write", true, BodyKind::kJson, true, &upsert_vectors_handler},
    {"POST", MIVO_P "/collections/:collection/delete", "delete_vectors_handler", "write", true, BodyKind::kJson, true, &delete_vectors_handler},
    {"POST", MIVO_P "/collections/:collection/get", "get_vectors_handler", "read", true, BodyKind::kJson, true, &get_vectors_handler},
    {"POST", MIVO_P "/collections/:collection/query", "query_vectors_handler", "read", true, BodyKind::kJson, true, &query_vectors_handler},
    {"POST", MIVO_P "/collections/:collection/compact", "compact_job_handler", "write", true, BodyKind::kJson, true, &compact_job_handler},
    {"POST", MIVO_P "/collections/:collection/index", "index_job_handler", "write", true, BodyKind::kJson, true, &index_job_handler},
    {"POST", MIVO_P "/collections/:collection/snapshot", "snapshot_job_handler", "write", true, BodyKind::kJson, true, &snapshot_job_handler},
    {"POST", MIVO_P "/collections/:collection/restore", "restore_job_handler", "write", true, BodyKind::kJson, true, &restore_job_handler},
    {"GET", MIVO_P "/collections/:collection/jobs", "list_collection_jobs_handler", "read", true, BodyKind::kNone, true, &list_collection_jobs_handler},
    {"GET", MIVO_P "/quota_usage", "quota_usage_handler", "read", true, BodyKind::kNone, true, &quota_usage_handler},
    {"GET", "/v1/jobs/:job_id", "get_job_handler", "read", true, BodyKind::kNone, true, &get_job_handler},
    {"POST", "/v1/jobs/:job_id/cancel", "cancel_job_handler", "write", true, BodyKind::kNone, true, &cancel_job_handler},
    {"POST", "/v1/jobs/:job_id/retry", "retry_job_handler", "write", true, BodyKind::kNone, true, &retry_job_handler},
    // The gauge walk opens collections when it is due: the blocking pool.
    {"GET", "/metrics", "metrics_handler", "", true, BodyKind::kNone, true, &metrics_handler},
    {"GET", "/healthz", "health_handler", "", false, BodyKind::kNone, false, &health_handler},
};

#undef MIVO_P

}  // namespace

const std::vector<Route>& routes() { return kRoutes; }

}  // namespace mivo::server
