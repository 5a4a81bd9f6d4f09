// Every report tideload writes: a worker's interval report, case summary and
// Total line, its error lines, and main's process-wide summary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "script.h"
#include "stats.h"

// Writes the local-time stamp "YYYY-MM-DD hh:mm:ss " (20 characters and a
// NUL) into `buf`, cut to `size`.
void formatTimeStamp(char* buf, size_t size);

// Latency bucket of `latency` for buckets `width` wide (RTUNIT): whole
// milliseconds of it, over the width.
inline uint32_t latencyBucket(Micros32 latency, Millis32 width) {
  const uint32_t ms = std::chrono::duration_cast<Millis32>(latency).count();
  uint32_t b = ms / (width.count() ? width.count() : 1);
  return b > HIST_BUCKETS - 1 ? HIST_BUCKETS - 1 : b;
}

// "KIND-00000 : text": a failure of the worker's connection or statements
// (LOGIN, EXECU, FETCH, COMMIT, RECON); PARSE writes eight digits.
void writeErrorLine(FILE* fp, const char* kind, uint32_t code, const char* text);

// A worker's report over its statement entries: the header line, then for
// every entry that ran or failed its statement line and bucket lines.
// `interval`: the interval report, which clears the buckets, rows and
// failures it wrote. Returns, per entry, the successful executions it
// covered (in `covered`, MAX_DMLS entries).
void writeWorkerReport(FILE* fp, TESTCASE* tc, bool interval, uint64_t* covered);

// The worker's Total line, for a run of `run_time`; nothing when the worker
// completed no pass.
void writeTotalLine(FILE* fp, const TESTCASE* tc, Millis32 run_time);

// Main's process-wide summary from `stats`; `elapsed_ms` is the run's
// elapsed time E (end - start + 1).
void printProcessSummary(FILE* out, const TESTSTATS* stats, RunLength elapsed, int32_t rtunit,
                         const char* version1, const char* version2);

// After the summary, one line per statement entry that had failures, with
// the error codes and their counts, and one for failed commits:
// "tideload: SQL03 failed 1234 of 5678 executions (1062 Duplicate entry: 1200, 1213 Deadlock: 34)".
void printFailureSummary(FILE* out, const TESTSTATS* stats);
// A short name for an error: a known code's, or the start of its message
// (at most ERROR_NAME_SHOWN characters and "...").
constexpr size_t ERROR_NAME_SHOWN = 60;
constexpr size_t ERROR_NAME_SIZE = ERROR_NAME_SHOWN + 4;
void errorName(uint32_t code, const char* text, char* out, size_t size);
