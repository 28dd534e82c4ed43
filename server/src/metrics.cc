/*
 * Keeps counters, gauges and histograms in memory, each keyed by metric name and then by label
 * set, and renders them all as Prometheus text. Every update and every render takes the same
 * mutex, so a render sees each series at one consistent moment. Histograms whose name has
 * configured bounds render as cumulative buckets plus sum and count; any other name renders as a
 * summary with only sum and count. install_metrics_recorder checks the bounds and hands out at
 * most one registry per process.
 */
#include "metrics.h"

#include <atomic>
#include <cmath>

#include <fmt/format.h>

#include "server_messages.h"

namespace mivo::server {

namespace {

// Set by the first install that passes its checks; nothing here clears it, so a later install is
// refused.
std::atomic<bool> g_recorder_installed{false};

// Appends {k="v",...} after a series name, with the extra pair (the bucket's "le") last and
// unescaped; with no labels and no extra it appends nothing, so the bare name stands.
void append_labels(std::string& out, const MetricLabels& labels, const char* extra_name = nullptr,
                   std::string_view extra_value = {}) {
  if (labels.empty() && extra_name == nullptr) return;
  out += '{';
  bool first = true;
  for (const auto& [k, v] : labels) {
    if (!first) out += ',';
    first = false;
    out += k;
    out += "=\"";
    out += escape_label_value(v);
    out += '"';
  }
  if (extra_name != nullptr) {
    if (!first) out += ',';
    out += extra_name;
    out += "=\"";
    out += extra_value;
    out += '"';
  }
  out += '}';
}

}  // namespace

std::vector<HistogramBuckets> default_histogram_buckets() {
  return {HistogramBuckets{std::string(kSearchLatencySeconds), {0.001, 0.005, 0.01, 0.05, 0.1}}};
}

// Escapes the three characters the text format requires: a"b becomes a\"b, and a line break
// becomes \n.
std::string escape_label_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

// Whole numbers print without a fraction (3.0 gives "3", 0.5 gives "0.5"); the 1e15 bound keeps
// the int64_t cast in range.
std::string format_sample(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == std::floor(v) && std::fabs(v) < 1e15) return fmt::format("{}", static_cast<int64_t>(v));
  return fmt::format("{}", v);
}

MetricsRegistry::MetricsRegistry(std::vector<HistogramBuckets> buckets)
    : buckets_(std::move(buckets)) {}

// Linear scan; if two entries share a name, the first wins.
const std::vector<double>* MetricsRegistry::bounds_for(std::string_view name) const {
  for (const HistogramBuckets& b : buckets_) {
    if (b.name == name) return &b.upper_bounds;
  }
  return nullptr;
}

void MetricsRegistry::increment_counter(std::string_view name, const MetricLabels& labels,
                                        uint64_t by) {
  std::lock_guard lock(mu_);
  auto it = counters_.find(name);
  if (it == counters_.end()) it = counters_.emplace(std::string(name), std::map<LabelKey, uint64_t>{}).first;
  uint64_t& c = it->second[labels];
  // Saturates at UINT64_MAX instead of wrapping.
  c = (c > UINT64_MAX - by) ? UINT64_MAX : c + by;
}

void MetricsRegistry::set_gauge(std::string_view name, const MetricLabels& labels, double value) {
  std::lock_guard lock(mu_);
  auto it = gauges_.find(name);
  if (it == gauges_.end()) it = gauges_.emplace(std::string(name), std::map<LabelKey, double>{}).first;
  it->second[labels] = value;
}

void MetricsRegistry::record_histogram(std::string_view name, const MetricLabels& labels,
                                       double value) {
  // buckets_ is only set in the constructor, so it is read before taking mu_.
  const std::vector<double>* bounds = bounds_for(name);
  std::lock_guard lock(mu_);
  auto it = histograms_.find(name);
  if (it == histograms_.end()) {
    it = histograms_.emplace(std::string(name), std::map<LabelKey, Histogram>{}).first;
  }
  Histogram& h = it->second[labels];
  if (bounds != nullptr) {
    h.bucket_counts.resize(bounds->size());
    for (size_t i = 0; i < bounds->size(); ++i) {
      // With bounds {0.001, 0.005, 0.01, 0.05, 0.1}, a value of 0.007 increments the 0.01, 0.05
      // and 0.1 buckets; a value above 0.1 lands in none and shows only in the +Inf bucket through
      // count.
      if (value <= (*bounds)[i]) ++h.bucket_counts[i];
    }
  }
  h.sum += value;
  ++h.count;
}

std::string MetricsRegistry::render() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& [name, series] : counters_) {
    out += fmt::format("# TYPE {} counter\n", name);
    for (const auto& [labels, v] : series) {
      out += name;
      append_labels(out, labels);
      out += fmt::format(" {}\n", v);
    }
    out += '\n';
  }
  for (const auto& [name, series] : gauges_) {
    out += fmt::format("# TYPE {} gauge\n", name);
    for (const auto& [labels, v] : series) {
      out += name;
      append_labels(out, labels);
      out += ' ';
      out += format_sample(v);
      out += '\n';
    }
    out += '\n';
  }
  for (const auto& [name, series] : histograms_) {
    const std::vector<double>* bounds = bounds_for(name);
    out += fmt::format("# TYPE {} {}\n", name, bounds ? "histogram" : "summary");
    for (const auto& [labels, h] : series) {
      if (bounds != nullptr) {
        // Each sample was counted in every bucket whose bound it fits, so the
        // stored counts are already cumulative.
        for (size_t i = 0; i < bounds->size(); ++i) {
          out += name;
          out += "_bucket";
          append_labels(out, labels, "le", format_sample((*bounds)[i]));
          out += fmt::format(" {}\n", i < h.bucket_counts.size() ? h.bucket_counts[i] : 0);
        }
        out += name;
        out += "_bucket";
        append_labels(out, labels, "le", "+Inf");
        // The +Inf bucket is the total count, since every sample fits it.
        out += fmt::format(" {}\n", h.count);
      }
      out += name;
      out += "_sum";
      append_labels(out, labels);
      out += ' ';
      out += format_sample(h.sum);
      out += '\n';
      out += name;
      out += "_count";
      append_labels(out, labels);
      out += fmt::format(" {}\n", h.count);
    }
    out += '\n';
  }
  return out;
}

Result<MetricsHandle> install_metrics_recorder(std::vector<HistogramBuckets> buckets) {
  for (const HistogramBuckets& b : buckets) {
    // Checked before the flag is claimed, so a refused bucket list leaves a later install
    // possible.
    if (b.upper_bounds.empty()) return Error(std::string(msg::fatal_histogram_buckets()));
  }
  bool expected = false;
  if (!g_recorder_installed.compare_exchange_strong(expected, true)) {
    return Error(std::string(msg::recorder_already_installed()));
  }
  return std::make_shared<MetricsRegistry>(std::move(buckets));
}

}  // namespace mivo::server
