// The search metrics a successful query records: the counter
// "mivo_search_requests_total" (one per request, whatever its number of query
// vectors) and one sample of the histogram "mivo_search_latency_seconds",
// both labelled tenant, database, collection with the path values as
// received.
#pragma once

#include <string_view>

#include "base/metrics.h"

namespace mivo::server {

void record_search(MetricsRegistry& metrics, std::string_view tenant, std::string_view database,
                   std::string_view collection, double elapsed_seconds);

}  // namespace mivo::server
