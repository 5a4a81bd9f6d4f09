// One worker: the start gate it waits at, its connect, and its session
// around the execution loop.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "db_mysql.h"
#include "db_variable.h"
#include "options.h"
#include "script.h"

// The start gate: every started worker arrives once it has connected (or
// failed to); main opens the gate when the last one has arrived. Main also
// waits here for the workers to finish.
struct StartGate {
  std::mutex lock;
  std::condition_variable changed;
  int arrived = 0;   // workers past their connect phase
  int finished = 0;  // workers whose thread is about to end
  bool open = false;
  MonoTime start{};  // the run's start: set before the gate opens
  void arrive();         // a worker that will not run
  void arriveAndWait();  // a worker that runs once the gate opens (or a stop comes)
  void finish();
};

// What every worker of a run reads: filled by main before the first worker
// starts, read-only afterwards.
struct RunPlan {
  const CMDOPTIONS* opts;
  const char* script;
  const FILELIST* fdata;
  uint32_t count;   // statement entries of the script
  // The fleet's worker numbers: this process runs first_worker+1 …
  // first_worker+degree of fleet_degree (0 and degree for a process alone).
  // Everything keyed on a worker's number uses these.
  int32_t first_worker;
  int32_t fleet_degree;
  UnixMs start_at;  // the gate opens at this time of the wall clock; the epoch: once every worker is ready
  StartGate* gate;
};

// How a worker ended; every result but the first counts in the exit status.
enum class WorkerResult : uint8_t {
  Ok = 0,
  NotStarted,   // its thread could not be created
  NoConnect,    // it could not connect
  Fatal,        // a statement failed with the case's fatal error code
  NoReconnect,  // it lost its connection and could not reconnect before the end
  Idle,         // its interval report found a statement that never succeeded (the idle rule)
  NotRun,       // none of its statements could be prepared: it ran nothing
};
constexpr size_t WORKER_RESULTS = static_cast<size_t>(WorkerResult::NotRun) + 1;

// One worker, as main keeps it.
struct WorkerSlot {
  const RunPlan* plan = nullptr;
  int32_t workerid = 0;  // its number in the fleet, 1 for the fleet's first worker
  WorkerResult result = WorkerResult::Ok;
  pthread_t thread{};
  bool created = false;
  std::mutex lock;            // guards `db` against main's cancel
  MYDATABASE* db = nullptr;   // the worker's connection while it runs
  TESTSTATS* stats = nullptr; // the worker's own figures, which main adds up
  DBTLSINFO tls{};            // what its first connection negotiated (empty: plaintext, or none)
  char isolation[DB_ISOLATION_SIZE]{};  // the node's first worker: its session's isolation level (empty: unknown)
  TESTSTATS* warm = nullptr;  // warmup=: its figures of the warm-up
};

// One worker's session: its case, log, connection, the start gate, the
// loop.
WorkerResult runWorker(WorkerSlot* slot);
// The body of a worker's thread (a WorkerSlot*): the session between the
// client library's thread start and end; it finishes at the gate.
void* workerThread(void* slot);

// The banner lines, deciphered into the caller's 128-byte buffers.
void getBanners(char* version1, char* version2);
