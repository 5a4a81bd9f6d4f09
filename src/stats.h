// The running figures of a run: per statement entry, the latency buckets,
// the counts and the failures by error code. Every worker keeps a block of
// its own; main adds them up.
#pragma once

#include <cstdint>

#include "clocks.h"
#include "histogram.h"
#include "shared_figure.h"

constexpr int HIST_BUCKETS = 512;     // latency buckets of a statement
constexpr int STATS_ENTRIES = 32;     // statement entries of a case

// Where an execution failed.
enum FailPhase {
  FAIL_EXECUTE = 0,  // sending or executing the statement
  FAIL_FETCH = 1,    // reading its result
  FAIL_PREPARE = 2,  // preparing it again (PSCACHE OFF, or after a reconnect)
  FAIL_PHASES = 3,
};

constexpr int ERROR_CODES_MAX = 8;    // distinct error codes kept per statement
constexpr int ERROR_TEXT_SIZE = 64;   // bytes kept of the first message of a code

// The failures of one statement entry by error code.
struct ErrorCount {
  uint32_t code;
  uint64_t count[FAIL_PHASES];
  char text[ERROR_TEXT_SIZE];  // the start of the first message seen with this code
};
struct ErrorTable {
  uint32_t used;                       // codes held in `codes`
  ErrorCount codes[ERROR_CODES_MAX];   // in the order they first failed
  uint64_t other[FAIL_PHASES];         // failures of the codes that did not fit
};

// An entry that could not be prepared before the first pass never runs on
// its worker; this says on how many workers that happened, and why.
struct SetupFailure {
  uint32_t workers;            // workers on which the entry could not be prepared
  uint32_t code;               // the error code of the first of them
  char text[ERROR_TEXT_SIZE];  // the start of its message
};

// Counts one failure of `code` in `phase`.
void countError(ErrorTable* t, uint32_t code, FailPhase phase, const char* text);
// Adds the counts of `from` into `into`.
void mergeErrors(ErrorTable* into, const ErrorTable& from);
// Counts one worker on which an entry could not be prepared.
void countUnprepared(SetupFailure* f, uint32_t code, const char* text);

// One latency bucket of a statement: its executions and their summed
// latency side by side, so that the few buckets a statement uses share a
// page instead of touching two.
struct LatencyBucket {
  uint64_t executions;  // successful executions, never reset
  uint64_t latency_us;  // their summed latency, microseconds
};

// The running figures of one statement entry: a worker's own, or all
// workers' added up by main. Laid out in the order they are touched: the
// totals, the failures and the histogram's head and first slots share the
// first page, then the slots of slower executions, then the buckets. What a
// worker never writes, main never reads (`buckets_used`, the histogram's
// bounds): a page read costs as much as a page written.
struct QUERYSTATS {
  uint64_t totalrows;   // rows fetched or affected
  uint64_t totalexec;   // successful executions
  uint64_t totalelap;   // summed latency, microseconds
  uint64_t totalfail;   // failed executions
  ErrorTable errors;    // the failures by error code
  SetupFailure unprepared;  // workers on which the entry could not be prepared at all
  uint32_t buckets_used;  // buckets below this index may hold executions
  LatencyHistogram hist;  // the latencies of the successful executions, µs
  LatencyBucket buckets[HIST_BUCKETS];  // by rtunit-wide latency bucket
};

// The running figures of a run. Every worker has a block of its own, which
// it alone writes (with relaxed atomic stores, so that main may read it
// while the worker runs); main adds the blocks up into one for its summary.
struct TESTSTATS {
  uint32_t count;  // statement entries of the case
  uint64_t passes;      // passes completed
  uint64_t executions;  // successful statement executions
  uint64_t pass_ms;     // summed pass time, milliseconds
  uint64_t cfail;  // failed commits, and transactions lost with their connection
  // A worker's block: the largest latency of its statements since main last
  // took it (for the progress intervals), µs; main exchanges it for 0.
  uint64_t interval_max;
  // The same for pass latencies.
  uint64_t pass_interval_max;
  // Passes of rate=: sent later than their latency_limit allows (`late`),
  // and not sent at all, being due longer ago than the limit (`skipped`).
  uint64_t late;
  uint64_t skipped;
  // A worker's block under rate=: when its next pass not yet started is due,
  // its mean gap and the schedule's end (monotonic ns), from which main counts
  // the passes it is behind while it runs. Once it has ended, `next_due_ns`
  // is UINT64_MAX (stored last, with release) and `behind` holds the passes
  // due before its end that it never started, counted on its schedule.
  uint64_t next_due_ns;
  uint64_t due_gap_ns;
  uint64_t due_end_ns;
  uint64_t behind;
  // Pass latencies, µs: from the start of a pass (its scheduled start under
  // rate=) to the end of its last statement and its commit.
  LatencyHistogram pass;
  LatencyHistogram pass_service;  // rate=: from the pass's actual start
  LatencyHistogram lag;           // rate=: actual start − scheduled start
  // A worker's block, for the metrics endpoint: 1 while its thread runs, 1
  // while it holds an open connection, and the connections it opened again
  // after one was lost. Written when they change, never in a pass.
  uint64_t running;
  uint64_t connected;
  uint64_t reconnects;
  QUERYSTATS qstats[STATS_ENTRIES];  // per statement entry, indexed like TESTCASE::dmls
};

// A block for `count` statement entries, zeroed, whose untouched pages cost
// no memory; null when it cannot be had. Released by freeStats.
TESTSTATS* allocStats(uint32_t count);
void freeStats(TESTSTATS* stats);
// Adds a worker's block into `into`. A worker that is still running gives
// its figures of that moment; its failures by error code (`withErrors`) are
// only read once it has finished.
void mergeStats(TESTSTATS* into, const TESTSTATS& from, bool withErrors);
// rate=: the passes a worker is behind its schedule at `now`, from where its
// block says the schedule stands (exact once it has ended).
uint64_t passesBehindOf(const TESTSTATS& w, MonoTime now);

// Bumps a figure of a worker's own block: one writer, so a plain load and a
// relaxed store (no locked instruction), while main may read it meanwhile.
inline void bump(uint64_t& figure, uint64_t by) { storeRelaxed(figure, figure + by); }
inline uint64_t readFigure(const uint64_t& figure) { return loadRelaxed(figure); }
