// The figures a Prometheus scrape shows, and their text (exposition format
// 0.0.4). The figures are read from the workers' own blocks with the same
// relaxed loads as the progress line's: a scrape never makes a worker wait.
// The latency histograms are the workers' HDR histograms summed into a fixed
// set of bucket bounds, so that runs and machines add up in a dashboard.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "histogram.h"
#include "stats.h"

// The upper bounds of the latency buckets, about four per decade from 50 µs
// to 60 s (1, 2, 3 and 5 of each decade); a value above the last is counted
// in +Inf only. An HDR slot is counted in the first bucket whose bound is at
// least the slot's highest value, as HdrHistogram reports a value by its
// slot's highest: a latency is never shown faster than it was, and at most
// 1 % slower.
constexpr int METRIC_BOUNDS = 26;
struct MetricBound {
  uint64_t us;     // the bound, µs
  const char* le;  // the same in seconds, as the le label shows it
};
extern const MetricBound kMetricBounds[METRIC_BOUNDS];

// One Prometheus histogram: the values at or below each bound, not yet
// cumulative (the text adds them up), and those above the last bound.
struct MetricHistogram {
  uint64_t bucket[METRIC_BOUNDS + 1] = {};  // [METRIC_BOUNDS]: above the last bound
  uint64_t sum_us = 0;                      // the sum of the values
  uint64_t count() const;
};

// Adds a histogram that may be written meanwhile: its counts of this moment.
void addToMetricHistogram(MetricHistogram* into, const LatencyHistogram& h);

struct StatementMetrics {
  uint32_t sql = 0;         // 1 for SQL01
  uint64_t executions = 0;  // successful
  std::vector<std::pair<std::string, uint64_t>> failures;  // by code ("1062", "other")
  MetricHistogram latency;
};

// Everything one scrape shows.
struct RunMetrics {
  std::string run;     // the run id, a label of every series
  std::string script;  // the script's path
  std::string node;    // which machine of the run ("1/1" for one)
  uint64_t seed = 0;
  uint64_t workers = 0;            // worker threads running
  uint64_t workers_connected = 0;  // of them, holding an open connection
  uint64_t passes = 0;
  uint64_t commit_failures = 0;
  uint64_t reconnects = 0;
  // The pass latency: shown when the workers keep a histogram of it.
  bool has_pass_latency = false;
  MetricHistogram pass_latency;
  std::vector<StatementMetrics> statements;
};

// Fills `m`'s figures from the workers' blocks (the run's constants, `run`
// to `seed`, are left as they are). `entries`: the statement entries that
// are statements (prepared or text), by index.
void readRunMetrics(RunMetrics* m, const std::vector<const TESTSTATS*>& workers,
                    const std::vector<uint32_t>& entries);

// The scrape's text, exposition format 0.0.4.
std::string metricsText(const RunMetrics& m);
constexpr const char* METRICS_CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";

// A label value as the text format writes it: backslash, double quote and
// line feed escaped.
std::string metricLabelValue(const std::string& v);

// What the endpoint renders from while the run goes on: the run's
// constants, and the workers' blocks as main starts them. Main and the
// endpoint's thread take its lock; the workers never do.
class MetricsFeed {
 public:
  // `entries`: the indexes of the statement entries that are statements.
  MetricsFeed(RunMetrics constants, std::vector<uint32_t> entries)
      : figures_(std::move(constants)), entries_(std::move(entries)) {}
  // A worker's block, from before its thread starts until the endpoint is
  // frozen (MetricsEndpoint::freeze): it must outlive every scrape till then.
  void addWorker(const TESTSTATS* w);
  // Reads the workers' figures and writes them out.
  std::string text();

 private:
  std::mutex lock_;
  RunMetrics figures_;
  std::vector<uint32_t> entries_;
  std::vector<const TESTSTATS*> workers_;
};
