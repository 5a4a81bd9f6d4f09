// The supervision of a run: the stop signals, starting the workers behind
// the start gate, the progress of the whole run, the grace and the cancel
// that make every run end, the join and the merge of the workers' figures,
// and the lines that say how the workers ended.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "loop.h"
#include "results.h"
#include "stats.h"
#include "worker.h"

class MetricsEndpoint;
class MetricsFeed;

// How the run's workers ended, and when the run began and ended.
struct RunTally {
  MsReading start_time{0};  // the start of E
  MsReading end_time{0};
  std::string start_utc, end_utc;
  MsReading measured_start{0};  // the end of the warm-up (the start of the run without one)
  std::string measured_start_utc;
  uint64_t behind = 0;          // rate=: passes due but not started when the workers ended
  int created = 0;          // worker threads started
  // How long after start= the gate opened (zero: on time, or no start=).
  std::chrono::milliseconds start_late{0};
  bool stopped_in_startup = false;
  int count_by_result[WORKER_RESULTS] = {};  // workers, by how they ended
  int& count(WorkerResult r) { return count_by_result[static_cast<size_t>(r)]; }
  int count(WorkerResult r) const { return count_by_result[static_cast<size_t>(r)]; }
  DBTLSINFO first_tls{};    // what the first worker's connection negotiated
  std::string first_isolation;  // the isolation level of the first worker's session; empty: unknown
};

// The one place that decides what the stop signals do: ask every worker to
// stop. Worker threads block them, so main alone receives them.
void installStopHandlers();
// Starts plan->opts->degree workers, opens the gate when every started one
// has connected (or failed to), follows them until they have finished, and
// adds their figures into `stats` (those of a warm-up into `warm_stats`).
// After a stop, or past the warm-up and the run time, the workers get the
// grace; then their statements are cancelled. `feed`, when metrics are
// served, gets every worker's block before its thread starts; `metrics`
// keeps the final figures before the blocks go.
void runWorkers(const RunPlan* plan, std::chrono::seconds run_time, TESTSTATS* stats, TESTSTATS* warm_stats,
                RunFollower* follower, RunTally* tally, MetricsFeed* feed, MetricsEndpoint* metrics);
// After the run: waits `linger` while the metrics endpoint serves the
// final figures, so that the last scrape is not lost; a stop signal ends
// the wait.
void lingerAfterRun(std::chrono::seconds linger);
// The lines of standard error that count the workers that did not end well.
void printWorkerTally(const RunTally& t, int degree);
// The line that says why a run ended before its LOOP or TIME: a stop asked
// for by a signal, a FATAL code or the idle rule, or no worker that ran at
// all. `at`: when, in seconds from the start of the run.
void printStopLine(FILE* out, const StopReason& why, const RunTally& t, int degree);
