// One worker: the start gate, its connect, its session around the loop.
#include "worker.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "banner.h"
#include "des3.h"
#include "logfiles.h"
#include "loop.h"
#include "output.h"
#include "text.h"

void getBanners(char* version1, char* version2) {
  std::memcpy(version1, banner_version1, 128);
  std::memcpy(version2, banner_version2, 128);
  orca_decrypt_char128(reinterpret_cast<unsigned char*>(version1));
  orca_decrypt_char128(reinterpret_cast<unsigned char*>(version2));
  version1[127] = '\0';
  version2[127] = '\0';
}

namespace {

constexpr int CONNECT_ATTEMPTS = 5;
constexpr PauseUnits CONNECT_PAUSE = std::chrono::milliseconds{100};  // between connect attempts

// Opens the worker's connection on its record: up to CONNECT_ATTEMPTS
// attempts, 100 ms apart, all within `connect_timeout` seconds (the session
// set-up included), and none after a stop request; main's cancel ends an
// attempt under way. `tried` tells whether an attempt was made at all.
bool connectWorker(MYDATABASE* db, const CMDOPTIONS* opts, DBCONNERROR* err, bool* tried) {
  const std::chrono::milliseconds budget = std::chrono::seconds{opts->connect_timeout};
  const MsReading start = mymclock();
  *tried = false;
  for (int attempt = 1; attempt <= CONNECT_ATTEMPTS && !stopRequested(); attempt++) {
    const std::chrono::milliseconds used = mymclock().since(start);
    if (attempt > 1 && used >= budget) break;
    *tried = true;
    const std::chrono::milliseconds left = used < budget ? budget - used : std::chrono::milliseconds{1};
    if (db_mysql_open(db, err, static_cast<uint32_t>(left.count()))) return true;
    if (attempt < CONNECT_ATTEMPTS) sleepInterval(CONNECT_PAUSE);
  }
  return false;
}

// A stream that takes every write and keeps nothing: the reports of a
// worker that report=summary leaves without an output. One for the process.
FILE* discardStream() {
  static FILE* const sink = [] {
    cookie_io_functions_t io{};
    io.write = [](void*, const char*, size_t n) -> ssize_t { return static_cast<ssize_t>(n); };
    FILE* f = fopencookie(nullptr, "w", io);
    if (!f) f = std::fopen("/dev/null", "we");
    return f ? f : stdout;  // no memory for even a stream: the reports show after all
  }();
  return sink;
}

// The command line overrides what the script says.
void applyOverrides(TESTCASE* tcase, const RunPlan* plan) {
  const CMDOPTIONS* opts = plan->opts;
  tcase->fdata = plan->fdata;
  if (opts->runtime != 0) tcase->time = Seconds32{static_cast<uint32_t>(opts->runtime)};
  if (opts->user[0]) copyField(tcase->user, sizeof tcase->user, opts->user, std::strlen(opts->user));
}


// MariaDB refuses a login without TLS under require_secure_transport with
// "Access denied", which points at the password: said once per run, when
// TLS was not asked for. (PREFERRED asks for it: such a server, which offers
// TLS, gets a TLS login, and a 1045 then is about the credentials.)
void hintTls(SslMode mode) {
  static std::atomic<bool> said{false};
  if (mode != SslMode::Disabled) return;
  if (said.exchange(true)) return;
  std::fprintf(stderr, "tideload: hint: the server may require TLS (ssl_mode=REQUIRED)\n");
  std::fflush(stderr);
}

void publishConnection(WorkerSlot* slot, MYDATABASE* db) {
  std::lock_guard<std::mutex> g(slot->lock);
  slot->db = db;
}

}  // namespace

void StartGate::arrive() {
  std::lock_guard<std::mutex> g(lock);
  arrived++;
  changed.notify_all();
}

void StartGate::arriveAndWait() {
  std::unique_lock<std::mutex> g(lock);
  arrived++;
  changed.notify_all();
  // Timed waits: a stop request is seen even if nobody opens the gate.
  while (!open && !stopRequested()) changed.wait_for(g, std::chrono::milliseconds(100));
}

void StartGate::finish() {
  std::lock_guard<std::mutex> g(lock);
  finished++;
  changed.notify_all();
}

WorkerResult runWorker(WorkerSlot* slot) {
  const RunPlan* plan = slot->plan;
  char version1[128], version2[128];
  getBanners(version1, version2);
  TESTCASE* tcase = getTestCase(plan->script, plan->fleet_degree, slot->workerid,
                                randomStreamFor(plan->opts->seed, static_cast<uint32_t>(slot->workerid)));
  if (!tcase) {  // main checked the script: only a lack of memory gets here
    plan->gate->arrive();
    return WorkerResult::NoConnect;
  }
  applyOverrides(tcase, plan);
  tcase->stats = slot->warm ? slot->warm : slot->stats;

  // Opened before connecting, so the log exists even when the worker never connects.
  FILE* fplog = tcase->logfile[0] ? openLogFile(tcase->logfile, slot->workerid) : nullptr;
  if (tcase->logfile[0] && !fplog) warnLogNotOpened(tcase->logfile, slot->workerid, errno);
  // With report=summary, a worker without a log of its own writes nothing:
  // standard output holds main's summary alone.
  const bool quiet = !fplog && plan->opts->report_summary;
  FILE* out = fplog ? fplog : quiet ? discardStream() : reportStdout();

  // The record is in main's reach before the connect starts, so that a stop
  // can cancel the connect like a statement.
  DBCONNERROR err{};
  bool tried = true;
  const CMDOPTIONS* opts = plan->opts;
  MYDATABASE* db = db_mysql_create(tcase->user, opts->charset, slot->workerid, &err,
                                   static_cast<unsigned int>(opts->connect_timeout), &opts->conn);
  if (db) {
    publishConnection(slot, db);
    if (!connectWorker(db, opts, &err, &tried)) {
      publishConnection(slot, nullptr);
      db_mysql_disconnect(db);
      db = nullptr;
    }
  }
  if (db) storeRelaxed(slot->stats->connected, 1);
  WorkerResult result = WorkerResult::Ok;
  if (!db) {
    plan->gate->arrive();
    // A worker stopped before it could try has nothing to report.
    if (tried) {
      // Why it could not connect is said somewhere, also with report=summary.
      FILE* login = quiet ? stderr : out;
      std::fprintf(login, "LOGIN-%05u : %s\n", err.errcode, err.errmsg[0] ? err.errmsg : "cannot connect");
      std::fflush(login);
      if (err.errcode == 1045) hintTls(opts->conn.ssl_mode);
      result = WorkerResult::NoConnect;
    }
    freeCaseContents(tcase);  // the loop never ran to release it
  } else {
    slot->tls = db_mysql_tls(db);
    // The node's first worker reads the level its session runs at, for the
    // results: with isolation=server it is the server's.
    if (slot->workerid == plan->first_worker + 1) db_mysql_session_isolation(db, slot->isolation, sizeof slot->isolation);
    plan->gate->arriveAndWait();
    std::fprintf(out, "%s\n%s\n", version1, version2);
    std::fflush(out);
    PassPacing pacing{};
    {
      std::lock_guard<std::mutex> g(plan->gate->lock);
      pacing.anchor = plan->gate->start;
    }
    pacing.rate = opts->rate;
    pacing.kind = static_cast<ScheduleKind>(opts->schedule);
    // rate= is the fleet's: each of its workers takes an even share, on a
    // phase of its fleet-wide number.
    pacing.degree = static_cast<uint32_t>(plan->fleet_degree);
    pacing.limit = std::chrono::milliseconds{opts->latency_limit};
    pacing.draws = scheduleStream(opts->seed, static_cast<uint32_t>(slot->workerid));
    pacing.warmup = std::chrono::seconds{opts->warmup};
    pacing.measured = slot->stats;
    switch (runTestCase(out, db, tcase, &pacing)) {
      case RunOutcome::Fatal: result = WorkerResult::Fatal; break;
      case RunOutcome::NoReconnect: result = WorkerResult::NoReconnect; break;
      case RunOutcome::Idle: result = WorkerResult::Idle; break;
      case RunOutcome::NotRun: result = WorkerResult::NotRun; break;
      case RunOutcome::Done: result = WorkerResult::Ok; break;
    }
    publishConnection(slot, nullptr);
    db_mysql_disconnect(db);
    storeRelaxed(slot->stats->connected, 0);
  }
  freeTestCase(tcase);
  closeLogFile(fplog);
  return result;
}

void* workerThread(void* p) {
  WorkerSlot* slot = static_cast<WorkerSlot*>(p);
  db_mysql_thread_start();
  storeRelaxed(slot->stats->running, 1);
  slot->result = runWorker(slot);
  storeRelaxed(slot->stats->running, 0);
  db_mysql_thread_end();
  slot->plan->gate->finish();
  return nullptr;
}
