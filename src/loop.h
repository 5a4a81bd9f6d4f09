// The execution loop of one worker: it prepares the case's statements, runs
// the pre-SQL, then runs passes over the entries until the loop count, the
// run time or a stop request ends the run, and writes the reports.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "schedule.h"
#include "clocks.h"
#include "script.h"

struct MYDATABASE;

// The process-wide stop flag: any non-zero value asks every worker to stop
// at the top of its next pass (a signal, a fatal error, an idle entry).
extern std::atomic<int32_t> exitApp;
inline bool stopRequested() { return exitApp.load(std::memory_order_relaxed) != 0; }
inline void raiseStop() { exitApp.fetch_add(1, std::memory_order_relaxed); }

// Why the run was asked to stop before its end, for the line that says so.
enum StopCause : int32_t {
  STOP_NONE = 0,
  STOP_SIGNAL,  // SIGINT, SIGTERM or SIGABRT
  STOP_FATAL,   // a statement failed with the case's FATAL code
  STOP_IDLE,    // a statement did not succeed once in a whole interval
};
struct StopReason {
  StopCause cause;
  MsReading at;     // when it was given
  int32_t sql;      // STOP_FATAL, STOP_IDLE: the entry, 1 for the first
  uint32_t detail;  // STOP_SIGNAL: the signal; STOP_FATAL: the error code; STOP_IDLE: SHOW seconds
};
// Raises the stop and keeps its reason; the first reason given is kept.
// Safe in a signal handler.
void raiseStopFor(StopCause cause, int32_t sql, uint32_t detail);
StopReason stopReason();

// How a worker's run ended.
enum class RunOutcome : uint8_t {
  Done,         // by its loop count, its run time or a stop
  Fatal,        // a statement failed with the case's fatal error code
  NoReconnect,  // the connection was lost and could not be opened again before the end
  Idle,         // its interval report found a statement that never succeeded in the interval
  NotRun,       // none of its statements could be prepared: it ran nothing
};

// How a worker paces its passes beyond what its case says: the open loop of
// rate= and the warm-up of warmup=. Filled by the session before the run.
struct PassPacing {
  MonoTime anchor;      // the run's start (the clock's zero: the worker's own start)
  double rate;          // passes per second of the whole process (0: a closed loop)
  ScheduleKind kind;    // how the starts are spaced
  uint32_t degree;      // workers sharing the rate
  Nanos64 limit;        // latency_limit= (zero: none)
  RandomStream draws;   // the stream of the schedule's Poisson gaps (scheduleStream)
  Nanos64 warmup;       // warmup= (zero: none)
  // Where the passes after the warm-up record; the case's `stats` holds the
  // warm-up's until then. Also where the schedule's position is published.
  TESTSTATS* measured;
};

// Runs the case on `db`, writing reports to `fplog`. The run ends by the
// loop count, the run time (checked at every pass), or the stop flag.
// Returns how it ended; the case's statements, texts and variables are
// released on return (the record stays with the caller). `pacing`, when
// given, sets the rate and the warm-up.
[[nodiscard]] RunOutcome runTestCase(FILE* fplog, MYDATABASE* db, TESTCASE* tcase,
                                     const PassPacing* pacing = nullptr);
// Releases what a case owns inside it: prepared statements, statement texts
// and the variable table. Safe to call more than once.
void releaseTestCase(TESTCASE* tcase);
// The owner of a parsed case: releases what the loop and the parser gave it,
// then the record, whether or not the loop ever ran it.
struct TestCaseRelease {
  void operator()(TESTCASE* tcase) const {
    releaseTestCase(tcase);
    freeTestCase(tcase);
  }
};
using TestCasePtr = std::unique_ptr<TESTCASE, TestCaseRelease>;
// Records a successful execution of entry k that took `latency` in the
// case's and its worker's figures (`textrows`: the rows of a text
// statement). The cost of every execution: no allocation, no shared write.
void recordLatency(TESTCASE* tc, int k, Micros32 latency, uint64_t textrows);
// Pauses for `length`; a stop request cuts it short.
void sleepInterval(PauseUnits length);
// Pauses until the monotonic clock reads `when`; a stop request cuts it
// short. False when it was cut short.
bool sleepUntil(MonoTime when);
