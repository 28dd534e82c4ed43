/*
 * Keeps counters, gauges and histograms in one MetricsRegistry and turns them into exposition text
 * on demand. Each update builds its series key from the labels before taking the mutex, then
 * changes one map entry and bumps a version number. render compares that version with the one it
 * last built and hands back the cached text when nothing changed. Histogram bounds are fixed by
 * the constructor and read without the lock, since nothing else writes them.
 * install_metrics_recorder succeeds once per process.
 */
#include "base/metrics.h"

#include <atomic>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "base/server_messages.h"

namespace mivo::server {

namespace {

// Set by the first successful install and never cleared, so every later call fails.
std::atomic<bool> g_recorder_installed{false};

// The label text of a series: name="escaped value" pairs joined by ",".
std::string series_key(const MetricLabels& labels) {
  // Pairs are joined in the order given, so the same pairs in another order make a different
  // series. Empty labels give an empty key, which append_series renders as the bare name.
  std::string out;
  for (const auto& [k, v] : labels) {
    if (!out.empty()) out += ',';
    out += k;
    out += "=\"";
    out += escape_label_value(v);
    out += '"';
  }
  return out;
}

void append_series(std::string& out, std::string_view name, std::string_view suffix,
                   const std::string& key) {
  out += name;
  out += suffix;
  if (!key.empty()) {
    out += '{';
    out += key;
    out += '}';
  }
}

void append_u64(std::string& out, uint64_t v) {
  // 24 bytes hold the 20 digits of the largest uint64_t, so to_chars cannot run out of room here.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, r.ptr);
}

}  // namespace

std::vector<HistogramBuckets> default_histogram_buckets() {
  return {HistogramBuckets{std::string(kSearchLatencySeconds), {0.001, 0.005, 0.01, 0.05, 0.1}}};
}

std::string escape_label_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  // Each special byte becomes two, e.g. a"b becomes a\"b. Other bytes, multi-byte UTF-8 included,
  // pass through unchanged.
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

std::string format_sample(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The 1e15 limit keeps the cast within int64_t. 5.0 gives "5", -0.0 gives "0", and 1e16 falls
  // through to fmt's shortest form.
  if (v == std::floor(v) && std::fabs(v) < 1e15) return fmt::format("{}", static_cast<int64_t>(v));
  return fmt::format("{}", v);
}

MetricsRegistry::MetricsRegistry(std::vector<HistogramBuckets> buckets) {
  for (HistogramBuckets& b : buckets) {
    Buckets out;
    // The texts are made before upper_bounds is moved out of b, since the move would leave nothing
    // to read. A repeated name keeps the last entry's bounds.
    for (double bound : b.upper_bounds) out.le_texts.push_back(format_sample(bound));
    out.upper_bounds = std::move(b.upper_bounds);
    buckets_.insert_or_assign(std::move(b.name), std::move(out));
  }
}

const MetricsRegistry::Buckets* MetricsRegistry::buckets_for(std::string_view name) const {
  const auto it = buckets_.find(name);
  return it == buckets_.end() ? nullptr : &it->second;
}

void MetricsRegistry::increment_counter(std::string_view name, const MetricLabels& labels,
                                        uint64_t by) {
  std::string key = series_key(labels);
  std::lock_guard lock(mu_);
  auto it = counters_.find(name);
  if (it == counters_.end()) it = counters_.emplace(std::string(name), std::map<SeriesKey, uint64_t>{}).first;
  uint64_t& c = it->second[std::move(key)];
  // Saturates instead of wrapping: c = UINT64_MAX - 1 with by = 5 ends at UINT64_MAX.
  c = (c > UINT64_MAX - by) ? UINT64_MAX : c + by;
  ++version_;
}

void MetricsRegistry::set_gauge(std::string_view name, const MetricLabels& labels, double value) {
  std::string key = series_key(labels);
  std::lock_guard lock(mu_);
  auto it = gauges_.find(name);
  if (it == gauges_.end()) it = gauges_.emplace(std::string(name), std::map<SeriesKey, double>{}).first;
  it->second[std::move(key)] = value;
  ++version_;
}

void MetricsRegistry::record_histogram(std::string_view name, const MetricLabels& labels,
                                       double value) {
  const Buckets* buckets = buckets_for(name);
  std::string key = series_key(labels);
  std::lock_guard lock(mu_);
  auto it = histograms_.find(name);
  if (it == histograms_.end()) {
    it = histograms_.emplace(std::string(name), std::map<SeriesKey, Histogram>{}).first;
  }
  Histogram& h = it->second[std::move(key)];
  if (buckets != nullptr) {
    const std::vector<double>& bounds = buckets->upper_bounds;
    // Every bucket whose bound is at or above the value is counted. With the default bounds, 0.003
    // lands in 0.005, 0.01, 0.05 and 0.1 but not in 0.001.
    h.bucket_counts.resize(bounds.size());
    for (size_t i = 0; i < bounds.size(); ++i) {
      if (value <= bounds[i]) ++h.bucket_counts[i];
    }
  }
  h.sum += value;
  ++h.count;
  ++version_;
}

std::string MetricsRegistry::render() const {
  std::lock_guard lock(mu_);
  // rendered_version_ starts at UINT64_MAX and version_ at 0, so the first call always builds the
  // text. The cached string is returned by copy while the lock is held.
  if (rendered_version_ == version_) return rendered_;
  std::string& out = rendered_;
  out.clear();
  for (const auto& [name, series] : counters_) {
    out += "# TYPE ";
    out += name;
    out += " counter\n";
    for (const auto& [key, v] : series) {
      append_series(out, name, "", key);
      out += ' ';
      append_u64(out, v);
      out += '\n';
    }
    out += '\n';
  }
  for (const auto& [name, series] : gauges_) {
    out += "# TYPE ";
    out += name;
    out += " gauge\n";
    for (const auto& [key, v] : series) {
      append_series(out, name, "", key);
      out += ' ';
      out += format_sample(v);
      out += '\n';
    }
    out += '\n';
  }
  for (const auto& [name, series] : histograms_) {
    const Buckets* buckets = buckets_for(name);
    out += "# TYPE ";
    out += name;
    out += buckets ? " histogram\n" : " summary\n";
    for (const auto& [key, h] : series) {
      if (buckets != nullptr) {
        // Each sample was counted in every bucket whose bound it fits, so the
        // stored counts are already cumulative.
        const size_t n = buckets->le_texts.size();
        // The extra pass with i == n writes the +Inf bucket from count, since every sample fits
        // it. With labels tenant="t" a line reads
        // mivo_search_latency_seconds_bucket{tenant="t",le="0.005"} 3.
        for (size_t i = 0; i <= n; ++i) {
          out += name;
          out += "_bucket{";
          if (!key.empty()) {
            out += key;
            out += ',';
          }
          out += "le=\"";
          out += i < n ? std::string_view(buckets->le_texts[i]) : std::string_view("+Inf");
          out += "\"} ";
          append_u64(out, i < n ? (i < h.bucket_counts.size() ? h.bucket_counts[i] : 0) : h.count);
          out += '\n';
        }
      }
      append_series(out, name, "_sum", key);
      out += ' ';
      out += format_sample(h.sum);
      out += '\n';
      append_series(out, name, "_count", key);
      out += ' ';
      append_u64(out, h.count);
      out += '\n';
    }
    out += '\n';
  }
  rendered_version_ = version_;
  return out;
}

Result<MetricsHandle> install_metrics_recorder(std::vector<HistogramBuckets> buckets) {
  for (const HistogramBuckets& b : buckets) {
    // An entry with no bounds fails before the flag is claimed, so a rejected call leaves
    // installation open for a later one. An empty list of entries passes.
    if (b.upper_bounds.empty()) return Error(std::string(msg::fatal_histogram_buckets()));
  }
  bool expected = false;
  // compare_exchange lets exactly one caller, across all threads, move the flag from false to
  // true.
  if (!g_recorder_installed.compare_exchange_strong(expected, true)) {
    return Error(std::string(msg::recorder_already_installed()));
  }
  return std::make_shared<MetricsRegistry>(std::move(buckets));
}

}  // namespace mivo::server
