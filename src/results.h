// Results of a run beyond the reports: the progress line of the whole run
// every few seconds, and the JSON document written at its end. Both are
// built by main from the workers' own figures, which it reads while they
// run (progress) and adds up after they end (JSON).
#pragma once

#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "histogram.h"
#include "stats.h"

// The figures of one interval, over all statements of all workers.
struct IntervalFigures {
  double t;        // seconds from the start of the run to the end of the interval (when it was read)
  double seconds;  // length of the interval, as measured
  uint64_t passes, statements, failures;
  uint64_t p50, p95, p99;  // latencies of the interval, µs
  uint64_t max;            // the largest latency of the interval, exact, µs
  bool partial;            // the rest of the run after the last full interval
  std::string histogram;   // the interval's latencies, HdrHistogram V2 compressed in base64 (for merging)
  // Per second of the measured length.
  double passRate() const { return seconds > 0 ? static_cast<double>(passes) / seconds : 0; }
  double statementRate() const { return seconds > 0 ? static_cast<double>(statements) / seconds : 0; }
  double failureRate() const { return seconds > 0 ? static_cast<double>(failures) / seconds : 0; }
};

// What main follows while the run goes on: the sums of all workers' running
// figures at the last interval's end, and the intervals so far.
struct RunFollower {
  uint32_t interval_ms;  // 0: nobody follows
  bool print;            // write the progress line to standard error
  uint32_t start;        // millisecond clock at the start of the run
  uint32_t due;          // millisecond clock when the next interval is due (start + k × interval_ms)
  uint32_t last;         // millisecond clock when the last interval was read: the end of it
  uint64_t passes, statements, failures;  // sums at `last`
  LatencyHistogram latency;               // all latencies up to `last`
  LatencyHistogram scratch;               // a reading in progress
  LatencyHistogram interval;              // the difference of two readings
  std::vector<IntervalFigures> intervals;
};

// Starts following at the millisecond clock `start`.
void startFollowing(RunFollower* f, uint32_t start);
// Takes an interval when one is due (`force`: whatever is there, at the
// end), reading the workers' blocks and taking their interval maxima;
// writes the progress line when asked. `running`: workers still running.
void followRun(RunFollower* f, const std::vector<TESTSTATS*>& workers, uint32_t now, int running, bool force);

// Everything the JSON document says of the run around the figures.
struct RunDescription {
  std::string version;      // tideload's
  std::string start_utc;    // ISO 8601
  std::string end_utc;
  std::string script;       // its path
  std::string connection;   // with the password as ***
  int degree;
  uint64_t seed;            // the generators' seed
  int32_t elapsed_ms;       // E of main's summary
  // The fleet: this node's place, the id its nodes share, and how late its
  // gate opened after start=.
  int32_t node_index = 1, node_count = 1;
  std::string run_id;
  std::string script_sha256;
  std::string start_at;     // start= as ISO 8601; empty: none
  int64_t start_late_ms = 0;
  int32_t rtunit = 1;       // width of a latency bucket of the summary, ms
  std::vector<std::pair<std::string, std::string>> options;       // the case's, as read
  std::vector<std::pair<std::string, std::string>> command_line;  // what main was given
  std::vector<std::string> texts;  // statement texts, per entry
  std::vector<uint32_t> kinds;     // SQL_* per entry
  std::vector<uint32_t> lines;     // script line per entry
};

// The latency fields of a results document for one histogram: min, avg,
// max, the percentiles (µs), clamped, and the histogram's encoding.
nlohmann::ordered_json latencyJson(const LatencyHistogram& h);

// Writes the results document to `path` (through replaceFile, so a reader
// never sees half a file).
// False, with errno set, when it cannot be written.
bool writeResults(const char* path, const RunDescription& run, const TESTSTATS& stats,
                  const std::vector<IntervalFigures>& intervals);

// Puts `text` at `path` whole or not at all: written to a new file of an
// unpredictable name in the same directory (created exclusively, mode 0644
// less the umask), synced, then renamed into place. False, with errno set,
// when it cannot.
bool replaceFile(const char* path, const std::string& text);

// The current wall-clock time as UTC ISO 8601 with milliseconds.
std::string utcNow();
