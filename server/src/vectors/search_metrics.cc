/*
 * Records one search in the metrics registry. It adds one to the request counter and one latency
 * sample to the histogram, and both carry the same tenant, database and collection labels.
 */
#include "vectors/search_metrics.h"

#include <string>

namespace mivo::server {

void record_search(MetricsRegistry& metrics, std::string_view tenant, std::string_view database,
                   std::string_view collection, double elapsed_seconds) {
  // The labels are built once and shared by both calls, so the counter and the histogram always
  // carry identical label values.
  const MetricLabels labels = {{"tenant", std::string(tenant)},
                               {"database", std::string(database)},
                               {"collection", std::string(collection)}};
  metrics.increment_counter(kSearchRequestsTotal, labels);
  metrics.record_histogram(kSearchLatencySeconds, labels, elapsed_seconds);
}

}  // namespace mivo::server
