// The two operator routes: GET /healthz (no authentication) and GET /metrics
// (any valid key, no authorization check).
#pragma once

#include "api/router.h"

namespace mivo::server {

// 200 application/json {"status":"ok"}.
Response health_handler(HandlerInput& in);
// 200 with the recorder's Prometheus text, after a walk of the collections
// when one is due (collection_gauges.h).
Response metrics_handler(HandlerInput& in);

}  // namespace mivo::server
