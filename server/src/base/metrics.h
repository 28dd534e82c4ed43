// The metrics recorder: counters, gauges and histograms keyed by name and
// label set, rendered in the Prometheus text exposition format (version 0.0.4).
// Label values are escaped (backslash, double quote, line feed), so a label
// taken from a user's collection name can never end a value early and forge
// another series. Safe to use from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace mivo::server {

using MetricLabels = std::vector<std::pair<std::string, std::string>>;  // in order of output

// Bucket upper bounds of one histogram, matched by its full name. Histograms
// without configured buckets are rendered as summaries (sum and count only).
struct HistogramBuckets {
  std::string name;
  std::vector<double> upper_bounds;  // ascending, seconds or whatever the metric counts
};

inline constexpr std::string_view kSearchRequestsTotal = "mivo_search_requests_total";
inline constexpr std::string_view kSearchLatencySeconds = "mivo_search_latency_seconds";
inline constexpr std::string_view kVectorsTotal = "mivo_vectors_total";
inline constexpr std::string_view kWalBufferSize = "mivo_wal_buffer_size";
inline constexpr std::string_view kIndexNodes = "mivo_index_nodes";
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// The search latency buckets, in seconds.
std::vector<HistogramBuckets> default_histogram_buckets();

class MetricsRegistry {
 public:
  explicit MetricsRegistry(std::vector<HistogramBuckets> buckets);
  MetricsRegistry(const MetricsRegistry&) = delete;
  MetricsRegistry& operator=(const MetricsRegistry&) = delete;

  void increment_counter(std::string_view name, const MetricLabels& labels, uint64_t by = 1);
  void set_gauge(std::string_view name, const MetricLabels& labels, double value);
  void record_histogram(std::string_view name, const MetricLabels& labels, double value);

  // Every metric, names in byte order, series in label order.
  std::string render() const;

 private:
  struct Histogram {
    std::vector<uint64_t> bucket_counts;  // per bound; each sample counted in every bucket it fits
    double sum = 0;
    uint64_t count = 0;
  };
  struct Buckets {
    std::vector<double> upper_bounds;
    std::vector<std::string> le_texts;  // the bounds as rendered, made once
  };
  // Series are keyed by their label text, escaped once when the series is
  // first touched ("tenant=\"t\",database=\"d\""), so rendering only copies.
  using SeriesKey = std::string;

  const Buckets* buckets_for(std::string_view name) const;

  std::map<std::string, Buckets, std::less<>> buckets_;
  mutable std::mutex mu_;
  std::map<std::string, std::map<SeriesKey, uint64_t>, std::less<>> counters_;
  std::map<std::string, std::map<SeriesKey, double>, std::less<>> gauges_;
  std::map<std::string, std::map<SeriesKey, Histogram>, std::less<>> histograms_;
  // Scrapes between changes get the text rendered last.
  uint64_t version_ = 0;
  mutable uint64_t rendered_version_ = UINT64_MAX;
  mutable std::string rendered_;
};

using MetricsHandle = std::shared_ptr<MetricsRegistry>;

// Checks the buckets ("invalid histogram buckets" for an empty list) and
// installs the process-wide recorder; a second installation fails.
Result<MetricsHandle> install_metrics_recorder(std::vector<HistogramBuckets> buckets);

// A label value as it stands between the double quotes.
std::string escape_label_value(std::string_view value);
// A sample value: integral values without a fraction ("5"), others shortest
// round-trip ("0.001"), infinities "+Inf"/"-Inf", not-a-number "NaN".
std::string format_sample(double v);

}  // namespace mivo::server
