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

#include "clocks.h"
#include "histogram.h"
#include "script_params.h"
#include "statement_kind.h"
#include "stats.h"

// The figures of one interval, over all statements of all workers.
struct IntervalFigures {
  double t;        // seconds from the start of the run to the end of the interval (when it was read)
  double seconds;  // length of the interval, as measured
  uint64_t passes, statements, failures;
  uint64_t p50, p95, p99;  // latencies of the interval, µs
  uint64_t max;            // the largest latency of the interval, exact, µs
  // Pass latencies of the interval, µs (from the scheduled start under rate=).
  uint64_t pass_p50, pass_p95, pass_p99, pass_max;
  // rate= only: the schedule lag's p99 (µs), the passes late and skipped in
  // the interval, and those due but not started at its end.
  uint64_t lag_p99, late, skipped, behind;
  bool partial;            // the rest of the run after the last full interval
  bool warmup;             // an interval of the warm-up
  std::string histogram;   // the interval's latencies, HdrHistogram V2 compressed in base64 (for merging)
  std::string pass_histogram;  // its pass latencies, likewise
  std::string lag_histogram;   // rate= only: its schedule lags, likewise
  // Per second of the measured length.
  double passRate() const { return seconds > 0 ? static_cast<double>(passes) / seconds : 0; }
  double statementRate() const { return seconds > 0 ? static_cast<double>(statements) / seconds : 0; }
  double failureRate() const { return seconds > 0 ? static_cast<double>(failures) / seconds : 0; }
};

// One histogram that main follows: its sum at the last reading, a reading in
// progress, and their difference.
struct FollowedHistogram {
  LatencyHistogram sum;
  LatencyHistogram reading;
  LatencyHistogram interval;
};

// What main follows while the run goes on: the sums of all workers' running
// figures at the last interval's end, and the intervals so far.
struct RunFollower {
  Millis32 interval;     // zero: nobody follows
  bool print;            // write the progress line to standard error
  bool paced;            // rate=: the schedule's figures too
  MsReading start;       // the start of the run (after the warm-up, once it is over)
  MsReading due;         // when the next interval is due (start + k × interval)
  MsReading last;        // when the last interval was read: the end of it
  uint64_t passes, statements, failures, late, skipped;  // sums at `last`
  FollowedHistogram latency;  // the statements'
  FollowedHistogram pass;
  FollowedHistogram lag;
  std::vector<IntervalFigures> intervals;
  // warmup=: the warm-up's blocks, which are followed until `warm_end`, and
  // the warm-up's intervals afterwards.
  std::vector<TESTSTATS*> warm;
  bool warming;
  MsReading warm_end;
  std::vector<IntervalFigures> warm_intervals;
};

// Starts following at `start`; with a `warmup`, the warm-up's blocks `warm`
// until it is over.
void startFollowing(RunFollower* f, MsReading start, Millis32 warmup = Millis32::zero(),
                    const std::vector<TESTSTATS*>& warm = {});
// Takes an interval when one is due (`force`: whatever is there, at the
// end), reading the workers' blocks and taking their interval maxima;
// writes the progress line when asked. `running`: workers still running.
// `workers`: the blocks of the measured time.
void followRun(RunFollower* f, const std::vector<TESTSTATS*>& workers, MsReading now, int running,
               bool force);
// Passes due but not started, over all workers, at `now`.
uint64_t passesBehindAll(const std::vector<TESTSTATS*>& workers, MonoTime now);

// The closing line of a run on standard error: its measured time, rates
// and pass latencies (and under rate=, the schedule's figures).
void writeClosingSummary(FILE* out, const TESTSTATS& stats, RunLength elapsed, bool paced);

// Everything the JSON document says of the run around the figures.
struct RunDescription {
  std::string version;      // tideload's
  std::string start_utc;    // ISO 8601
  std::string end_utc;
  std::string script;       // its path
  std::string connection;   // with the password as ***
  std::string tls_version;  // of the first worker's connection; empty: plaintext (or it never connected)
  std::string tls_cipher;
  std::string isolation;    // the isolation level of the first worker's session; empty: it never connected
  int degree;
  uint64_t seed;            // the generators' seed
  RunLength elapsed{0};     // E of main's summary
  // The fleet: this node's place, the id its nodes share, and how late its
  // gate opened after start=.
  int32_t node_index = 1, node_count = 1;
  std::string run_id;
  std::string script_sha256;
  std::string start_at;     // start= as ISO 8601; empty: none
  std::chrono::milliseconds start_late{0};
  int32_t rtunit = 1;       // width of a latency bucket of the summary, ms
  uint32_t interval_s = 0;  // length of the intervals, s (progress= or SHOW)
  std::vector<std::pair<std::string, std::string>> options;       // the case's, as read
  std::vector<std::pair<std::string, std::string>> command_line;  // what main was given
  std::vector<ScriptParam> parameters;  // the script's, with their values and where each came from
  std::vector<std::string> texts;  // statement texts, per entry
  std::vector<StatementKind> kinds;  // per entry
  std::vector<uint32_t> lines;     // script line per entry
  double rate = 0;                 // rate= (0: a closed loop)
  const char* schedule = "";       // "poisson" or "uniform"
  int32_t latency_limit_ms = 0;
  uint64_t behind = 0;             // passes due but not started when the measured time ended
  int32_t warmup_s = 0;            // warmup=
  const TESTSTATS* warm = nullptr; // the warm-up's figures, added up
  RunLength warm_elapsed{0};
  const std::vector<IntervalFigures>* warm_intervals = nullptr;
};

// The latency fields of a results document for one histogram: min, avg,
// max, the percentiles (µs), clamped, and the histogram's encoding.
nlohmann::ordered_json latencyJson(const LatencyHistogram& h);

// The intervals of a results document, one entry per interval (the
// schedule's figures with `paced`).
nlohmann::ordered_json intervalsJson(const std::vector<IntervalFigures>& intervals, bool paced);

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

// The current wall-clock time (and `later`) as UTC ISO 8601 with
// milliseconds.
std::string utcNow(Millis32 later = Millis32::zero());
