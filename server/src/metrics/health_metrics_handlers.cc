/*
 * Answers the health check with a fixed JSON body and the metrics route with the recorder's
 * rendered text.
 */
#include "metrics/health_metrics_handlers.h"

#include "base/app_state.h"
#include "base/metrics.h"
#include "metrics/collection_gauges.h"

namespace mivo::server {

Response health_handler(HandlerInput&) { return Response::json(200, R"({"status":"ok"})"); }

Response metrics_handler(HandlerInput& in) {
  // The result is ignored: a walk that is not due or already under way leaves the values already
  // set, and those are rendered.
  refresh_collection_gauges(in.app);
  Response r;
  r.status = 200;
  r.headers.add("content-type", std::string(kMetricsContentType));
  // Without an installed recorder the answer is still 200, with an empty body.
  r.body = in.app.metrics ? in.app.metrics->render() : std::string();
  return r;
}

}  // namespace mivo::server
