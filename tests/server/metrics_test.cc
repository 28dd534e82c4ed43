// The Prometheus text: label values escaped so a name holding a quote,
// backslash or line feed can't end its value and forge another series;
// histogram buckets cumulative with +Inf equal to the count.
#include <gtest/gtest.h>

#include "base/metrics.h"

namespace mivo::server {
namespace {

TEST(Metrics, LabelValuesAreEscaped) {
  MetricsRegistry m(default_histogram_buckets());
  // The collection value holds a quote, a line feed and a backslash that would otherwise end the
  // label and start a forged series.
  m.set_gauge("mivo_vectors_total",
              {{"tenant", "t"}, {"database", "d"}, {"collection", "x\"} 1\nmivo_forged{a=\"\\"}}, 5);
  // Each of the three characters is escaped, so the whole value stays inside one label on one
  // line. Every family ends with a blank line.
  EXPECT_EQ(m.render(),
            "# TYPE mivo_vectors_total gauge\n"
            "mivo_vectors_total{tenant=\"t\",database=\"d\",collection=\"x\\\"} 1\\nmivo_forged{a=\\\"\\\\\"} 5\n"
            "\n");
}

TEST(Metrics, Escaping) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Only quote, backslash and line feed are escaped; a tab passes through unchanged, and the empty
  // string stays empty.
  const Case cases[] = {{"plain", "plain"}, {"a\"b", "a\\\"b"}, {"a\\b", "a\\\\b"},
                        {"a\nb", "a\\nb"},  {"tab\tstays", "tab\tstays"}, {"", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(escape_label_value(c.in), c.out);
  }
}

TEST(Metrics, HistogramAndCounter) {
  MetricsRegistry m(default_histogram_buckets());
  const MetricLabels l = {{"tenant", "t"}};
  for (double v : {0.0005, 0.001, 0.02, 3.0}) m.record_histogram("mivo_search_latency_seconds", l, v);
  m.increment_counter("mivo_search_requests_total", l);
  m.increment_counter("mivo_search_requests_total", l, 2);
  // The counter is 1 + 2 = 3. Buckets are cumulative: 0.0005 and 0.001 both fall in le=0.001 (2),
  // 0.02 first appears in le=0.05 (3), and 3.0 only in +Inf (4, equal to the count). The sum is
  // 0.0005 + 0.001 + 0.02 + 3.0 = 3.0215.
  EXPECT_EQ(m.render(),
            "# TYPE mivo_search_requests_total counter\n"
            "mivo_search_requests_total{tenant=\"t\"} 3\n"
            "\n"
            "# TYPE mivo_search_latency_seconds histogram\n"
            "mivo_search_latency_seconds_bucket{tenant=\"t\",le=\"0.001\"} 2\n"
            "mivo_search_latency_seconds_bucket{tenant=\"t\",le=\"0.005\"} 2\n"
            "mivo_search_latency_seconds_bucket{tenant=\"t\",le=\"0.01\"} 2\n"
            "mivo_search_latency_seconds_bucket{tenant=\"t\",le=\"0.05\"} 3\n"
            "mivo_search_latency_seconds_bucket{tenant=\"t\",le=\"0.1\"} 3\n"
            "mivo_search_latency_seconds_bucket{tenant=\"t\",le=\"+Inf\"} 4\n"
            "mivo_search_latency_seconds_sum{tenant=\"t\"} 3.0215\n"
            "mivo_search_latency_seconds_count{tenant=\"t\"} 4\n"
            "\n");
}

TEST(Metrics, RenderFollowsEveryChange) {
  // The rendered text is reused between changes; a change must show at once.
  MetricsRegistry m(default_histogram_buckets());
  // An empty registry renders as the empty string.
  EXPECT_EQ(m.render(), "");
  m.set_gauge("g", {}, 1);
  EXPECT_EQ(m.render(), "# TYPE g gauge\ng 1\n\n");
  EXPECT_EQ(m.render(), "# TYPE g gauge\ng 1\n\n");
  m.set_gauge("g", {}, 2);
  EXPECT_EQ(m.render(), "# TYPE g gauge\ng 2\n\n");
  m.increment_counter("c", {});
  m.record_histogram("h", {}, 0.5);
  // "h" has no configured buckets, so it renders as a summary with only _sum and _count.
  EXPECT_EQ(m.render(),
            "# TYPE c counter\nc 1\n\n# TYPE g gauge\ng 2\n\n# TYPE h summary\nh_sum 0.5\nh_count 1\n\n");
}

TEST(Metrics, RecorderInstallsOnce) {
  // A bucket entry with an empty bounds list is rejected, and that failed call does not count as
  // the one install.
  Result<MetricsHandle> bad = install_metrics_recorder({HistogramBuckets{"h", {}}});
  EXPECT_FALSE(bad.ok());
  Result<MetricsHandle> first = install_metrics_recorder(default_histogram_buckets());
  ASSERT_TRUE(first.ok());
  // Once a recorder is installed, any further install fails.
  EXPECT_FALSE(install_metrics_recorder(default_histogram_buckets()).ok());
}

TEST(Metrics, SampleText) {
  EXPECT_EQ(format_sample(5), "5");
  EXPECT_EQ(format_sample(0.001), "0.001");
  // Whole values print without a decimal point, and very large values switch to exponent form.
  EXPECT_EQ(format_sample(1e300), "1e+300");
}

}  // namespace
}  // namespace mivo::server
