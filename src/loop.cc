// The execution loop of one worker: preparation, pre-SQL, the passes over the
// statement entries with sampling, pauses, commit cadence and reconnection,
// and the recording of every execution. The reports are report.cc's; the
// server is reached only through db_mysql.h.
#include "loop.h"

#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "clocks.h"
#include "db_mysql.h"
#include "report.h"
#include "value_file.h"
#include "shared_figure.h"

std::atomic<int32_t> exitApp{0};

namespace {

// The first reason given for a stop. Atomics, so that a signal handler may
// give it while anyone reads it.
std::atomic<int32_t> stopCause{STOP_NONE};
std::atomic<uint32_t> stopAt{0};
std::atomic<int32_t> stopSql{0};
std::atomic<uint32_t> stopDetail{0};

}  // namespace

void raiseStopFor(StopCause cause, int32_t sql, uint32_t detail) {
  int32_t none = STOP_NONE;
  if (stopCause.compare_exchange_strong(none, STOP_NONE - 1)) {  // claimed; details follow
    stopAt.store(mymclock().ticks(), std::memory_order_relaxed);
    stopSql.store(sql, std::memory_order_relaxed);
    stopDetail.store(detail, std::memory_order_relaxed);
    stopCause.store(cause, std::memory_order_release);
  }
  raiseStop();
}

StopReason stopReason() {
  int32_t cause = stopCause.load(std::memory_order_acquire);
  if (cause <= STOP_NONE) return {STOP_NONE, MsReading{0}, 0, 0};
  return {static_cast<StopCause>(cause), MsReading{stopAt.load(std::memory_order_relaxed)},
          stopSql.load(std::memory_order_relaxed), stopDetail.load(std::memory_order_relaxed)};
}

namespace {

// Longest stretch a pause sleeps before it looks at the stop flag again.
constexpr PauseUnits PAUSE_SLICE = std::chrono::milliseconds{50};
// Back-off between reconnect attempts: from the first to the last, doubling.
constexpr PauseUnits RECONNECT_FIRST = std::chrono::milliseconds{100};
constexpr PauseUnits RECONNECT_LAST = std::chrono::milliseconds{5000};

void sleepFor(std::chrono::microseconds length) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(length);
  timespec ts;
  ts.tv_sec = static_cast<time_t>(secs.count());
  ts.tv_nsec = static_cast<long>(std::chrono::nanoseconds{length - secs}.count());
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace

void sleepInterval(PauseUnits length) {
  // Slept in slices, so that a stop request ends even the longest pause
  // (100000 units, 10 s) within a slice.
  while (length > PauseUnits::zero() && !stopRequested()) {
    const PauseUnits slice = length < PAUSE_SLICE ? length : PAUSE_SLICE;
    sleepFor(slice);
    length -= slice;
  }
}

bool sleepUntil(MonoTime when) {
  // Slept in slices, as a pause is, so that a stop request is seen within one.
  constexpr Nanos64 SLICE = PAUSE_SLICE;
  for (;;) {
    if (stopRequested()) return false;
    const MonoTime now = MonotonicClock::now();
    if (now >= when) return true;
    const uint64_t until = nsOf(when - now > SLICE ? now + SLICE : when);
    timespec ts;
    ts.tv_sec = static_cast<time_t>(until / 1000000000u);
    ts.tv_nsec = static_cast<long>(until % 1000000000u);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
  }
}

namespace {

// Everything one run keeps besides the case itself.
struct RunState {
  FILE* fp;
  MYDATABASE* db;
  TESTCASE* tc;
  uint32_t cur_group;
  char* sqlbuf;          // text-statement buffer, allocated at first use
  MsReading start_time;  // at the start of the passes
  std::chrono::milliseconds run_time;  // how long the passes may go on: the warm-up and TIME
  MonoTime end_at;                     // when the run time is over (with rate=, the schedule's end)
  // warmup=: the passes before `warm_end` record into the case's block, the
  // later ones into `measured` (which becomes the case's block).
  bool warming;
  MonoTime warm_end;
  TESTSTATS* measured;
  MsReading progress;    // at the last interval report
  bool tran_open;        // work since the last commit that a commit would keep
  bool busy_interval;    // the connection was lost in this interval: no entry is idle
  bool reconnect_failed; // an attempt to open a new connection failed
  RunOutcome outcome;
};

// Group filter: 0 runs everywhere, g > 0 only in group g, g < 0 everywhere
// except in group -g.
bool inGroup(int32_t g, uint32_t cur_group) {
  if (cur_group == 0 || g == 0) return true;
  if (g > 0) return static_cast<uint32_t>(g) == cur_group;
  return static_cast<uint32_t>(-static_cast<int64_t>(g)) != cur_group;
}

// Sampling test of an entry with percentage p (applied only when p <= 99):
// a uniform draw of 0 .. 999,999 from the worker's stream, passing at
// p × 10,000 or below.
bool samplePasses(uint32_t p, RandomStream* rng) { return randomBelow(rng, 1000000u) <= p * 10000u; }

// A pause of 0 .. bound − 1 units, each as likely.
void randomPause(PauseUnits bound, RandomStream* rng) {
  if (bound == PauseUnits::zero()) return;
  const PauseUnits x{randomBelow(rng, bound.count())};
  if (x != PauseUnits::zero()) sleepInterval(x);
}

bool runTimeOver(const RunState* rs, MsReading now) { return now.since(rs->start_time) > rs->run_time; }

// A pass that starts, or was due, at `t` belongs to the measured time when
// the warm-up is over by then: from it on, the case records there.
void enterPeriodOf(RunState* rs, MonoTime t) {
  if (!rs->warming || t < rs->warm_end) return;
  rs->warming = false;
  rs->tc->stats = rs->measured;
}

// "KIND-00000 : text" for a failure of the connection's last call, unless
// its code is the case's skip code.
void writeFailure(RunState* rs, const char* kind) {
  uint32_t code = static_cast<uint32_t>(db_mysql_errcode(rs->db));
  if (code == rs->tc->skip) return;
  writeErrorLine(rs->fp, kind, code, db_mysql_errmsg(rs->db));
}

void writeParseFailure(RunState* rs) {
  writeErrorLine(rs->fp, "PARSE", static_cast<uint32_t>(db_mysql_errcode(rs->db)), db_mysql_errmsg(rs->db));
}

// The case's fatal code, met by entry k with the status `failure`, stops the
// run. A lost connection is mended by a reconnect instead, unless the script
// chose that code itself.
void testFatal(RunState* rs, int k, DbStatus failure) {
  uint32_t code = static_cast<uint32_t>(db_mysql_errcode(rs->db));
  if (code != rs->tc->fatal) return;
  if (failure == DbStatus::Lost && !rs->tc->fatal_set) return;
  raiseStopFor(STOP_FATAL, k + 1, code);
  rs->outcome = RunOutcome::Fatal;
}

void countLostCommit(RunState* rs) {
  rs->tc->cfail += 1;
  if (rs->tc->stats) bump(rs->tc->stats->cfail, 1);
}

// Counts a failed execution of entry k, with the connection's last error,
// in the case and the worker's figures. A failure that rolled back the open
// transaction on the server (a deadlock) loses the work before it, as a
// failed commit would.
void countFailure(RunState* rs, int k, FailPhase phase) {
  TESTCASE* tc = rs->tc;
  tc->dmls[k].fail += 1;
  uint32_t code = static_cast<uint32_t>(db_mysql_errcode(rs->db));
  if (TESTSTATS* st = tc->stats) {
    QUERYSTATS* qs = &st->qstats[k];
    bump(qs->totalfail, 1);
    countError(&qs->errors, code, phase, db_mysql_errmsg(rs->db));
  }
  if (rs->tran_open && db_mysql_rolled_back(code)) {
    countLostCommit(rs);
    rs->tran_open = false;
  }
}

// A failed execution or fetch of entry k: counted, and its line written
// (unless its code is the skip code).
void failed(RunState* rs, int k, FailPhase phase) {
  countFailure(rs, k, phase);
  writeFailure(rs, phase == FAIL_FETCH ? "FETCH" : "EXECU");
}

// The open transaction went with the connection: its work is lost.
void loseTransaction(RunState* rs) {
  if (rs->tran_open) countLostCommit(rs);
  rs->tran_open = false;
}

// Commits the open work; a failed commit is written, counted and rolled back.
void commitWork(RunState* rs) {
  MYDATABASE* db = rs->db;
  if (db_mysql_broken(db)) {
    loseTransaction(rs);
    return;
  }
  rs->tran_open = false;
  const DbStatus committed = db_mysql_commit(db);
  if (committed == DbStatus::Ok) return;
  countLostCommit(rs);
  writeFailure(rs, "COMMIT");
  // Best effort, to leave the session without an open transaction: the
  // commit's error is the one counted and written, and a rollback that fails
  // too leaves nothing more to do (a lost connection is mended at the next
  // pass). Its status is dropped on purpose.
  if (committed != DbStatus::Lost) static_cast<void>(db_mysql_rollback(db));
}

}  // namespace

// Records a successful execution of entry k that took `latency`.
// `textrows` is added to the shared row count (text statements only; a
// prepared statement adds its rows while it fetches them).
void recordLatency(TESTCASE* tc, int k, Micros32 latency, uint64_t textrows) {
  const uint32_t usec = latency.count();  // what the counters below hold
  TEXTQUERY* q = &tc->dmls[k];
  uint32_t b = latencyBucket(latency, tc->rtunit);
  q->bucket_executions[b] += 1;
  q->bucket_latency_us[b] += usec;
  if (b >= q->buckets_used) q->buckets_used = b + 1;
  q->totalexec += 1;
  q->totalelap += usec;
  tc->executions += 1;
  if (TESTSTATS* st = tc->stats) {
    QUERYSTATS* qs = &st->qstats[k];
    bump(st->executions, 1);
    bump(qs->buckets[b].executions, 1);
    bump(qs->buckets[b].latency_us, usec);
    if (b >= qs->buckets_used) storeRelaxed(qs->buckets_used, b + 1);
    if (textrows) bump(qs->totalrows, textrows);
    bump(qs->totalexec, 1);
    bump(qs->totalelap, usec);
    // Before the histogram's count: main takes the maximum after the counts.
    if (usec > loadRelaxed(st->interval_max)) storeRelaxed(st->interval_max, usec);
    hdrRecord(&qs->hist, usec);
  }
}

namespace {

// Whole microseconds, as the histograms count.
uint64_t microsecondsOf(Nanos64 d) { return std::chrono::duration_cast<Micros64>(d).count(); }

// Records a pass that was due at `due` (its start, in a closed loop),
// started at `start` and ended at `end`, in the worker's block.
void recordPass(TESTSTATS* st, MonoTime due, MonoTime start, MonoTime end, const PassSchedule* sched) {
  if (!st) return;
  uint64_t usec = microsecondsOf(end - due);
  // Before the histogram's count: main takes the maximum after the counts.
  if (usec > loadRelaxed(st->pass_interval_max)) storeRelaxed(st->pass_interval_max, usec);
  hdrRecord(&st->pass, usec);
  if (!sched) return;
  hdrRecord(&st->pass_service, microsecondsOf(end - start));
  hdrRecord(&st->lag, start > due ? microsecondsOf(start - due) : 0);
  if (passLate(*sched, due, end)) bump(st->late, 1);
}

// Where the schedule stands, for main's count of the passes due but not
// started: the next pass not started, in the worker's own block.
void publishDue(TESTSTATS* st, MonoTime next) {
  if (st) storeRelaxed(st->next_due_ns, nsOf(next));
}

// The worker has ended: the passes it left behind, counted on its schedule,
// replace main's reckoning from where the schedule stood.
void publishBehind(TESTSTATS* st, uint64_t behind) {
  if (!st) return;
  storeRelaxed(st->behind, behind);
  storeRelease(st->next_due_ns, UINT64_MAX);
}

void addRows(TESTCASE* tc, int k, uint64_t rows) {
  TEXTQUERY* q = &tc->dmls[k];
  q->rows += static_cast<uint32_t>(rows);
  q->totalrows += rows;
}

// An entry that can still run: a prepared one with its statement, or a text one.
bool isLive(const TEXTQUERY* q) { return q->mystmt != nullptr || q->sqltype == StatementKind::Text; }

// A worker's report: an interval report also applies the stop rule. A
// statement of this worker's selection that never succeeded during a whole
// interval means the workload no longer does what it claims: stop every
// worker. A worker that lost its connection in the interval was mending it,
// not idle.
void report(RunState* rs, bool interval) {
  TESTCASE* tc = rs->tc;
  uint64_t covered[MAX_DMLS];
  writeWorkerReport(rs->fp, tc, interval, covered);
  if (!interval) return;
  for (uint32_t k = 0; k < tc->count; k++) {
    const TEXTQUERY* q = &tc->dmls[k];
    // A ONCE entry runs in one pass of the whole run: an interval without it is no sign of anything.
    if (covered[k] == 0 && isLive(q) && !q->once && inGroup(q->group, rs->cur_group) && !rs->busy_interval) {
      raiseStopFor(STOP_IDLE, static_cast<int32_t>(k + 1), tc->show.count());
      if (rs->outcome == RunOutcome::Done) rs->outcome = RunOutcome::Idle;
      break;
    }
  }
  rs->busy_interval = false;
}

// Writes the interval report when SHOW seconds have passed by `now`. True
// when it wrote one.
bool reportIfDue(RunState* rs, MsReading now) {
  if (now.since(rs->progress) <= rs->tc->show) return false;
  rs->progress = now;
  report(rs, true);
  return true;
}

// Closes entry k's statement for good: its text is wrong for the server.
void retire(TEXTQUERY* q) {
  db_mysql_stmt_close(q->mystmt);
  q->mystmt = nullptr;
}

// Prepares the statement of entry k (again). A SQL error retires the entry;
// a lost connection keeps it for the next connection. False on failure.
bool prepareEntry(RunState* rs, TEXTQUERY* q) {
  const DbStatus prepared = db_mysql_stmt_reprepare(rs->db, q->mystmt, &rs->tc->vt);
  if (prepared == DbStatus::Ok) return true;
  writeParseFailure(rs);
  if (prepared != DbStatus::Lost) retire(q);
  return false;
}

}  // namespace

void releaseTestCase(TESTCASE* tc) {
  // The entries in use only: reading the others would cost their pages.
  for (uint32_t k = 0; k < tc->count && k < MAX_DMLS; k++) {
    retire(&tc->dmls[k]);
    db_text_template_free(tc->dmls[k].render);
    tc->dmls[k].render = nullptr;
  }
  freeCaseContents(tc);
}

namespace {

// Kind 0: one execution of a prepared statement. Returns false when the
// entry did not run (no statement, or skipped by sampling).
bool runPrepared(RunState* rs, int k) {
  TESTCASE* tc = rs->tc;
  MYDATABASE* db = rs->db;
  TEXTQUERY* q = &tc->dmls[k];
  if (!q->mystmt) return false;
  if (q->random <= 99 && !samplePasses(q->random, &tc->vt.rng)) return false;
  randomPause(q->rndwait, &tc->vt.rng);
  sleepInterval(q->sleep);
  const UsReading t_dml = myuclock();
  if (!tc->pscache && !prepareEntry(rs, q)) {
    // This execution fails; a retired entry is left alone from now on.
    countFailure(rs, k, FAIL_PREPARE);
    return true;
  }
  DBMYSQLQUERY* st = q->mystmt;
  DBSTMTRESULT res;
  const DbStatus ran = db_mysql_stmt_run(db, st, &tc->vt, q->setvar != 0, &res);
  if (ran != DbStatus::Ok && !res.fetch) {
    failed(rs, k, FAIL_EXECUTE);
    testFatal(rs, k, ran);
    if (tc->param >= 1) db_mysql_print_params(rs->fp, st, "ERROR  ");
    return true;
  }
  if (res.query && tc->param >= 2 && res.rows == 0) db_mysql_print_params(rs->fp, st, "NODATA ");
  addRows(tc, k, res.rows);  // rows fetched before a failure stay counted
  if (tc->stats && res.rows) bump(tc->stats->qstats[k].totalrows, res.rows);
  if (ran != DbStatus::Ok) {
    failed(rs, k, FAIL_FETCH);
    if (tc->param >= 1) db_mysql_print_params(rs->fp, st, "ERROR  ");
    return true;
  }
  if (tc->param >= 3) db_mysql_print_params(rs->fp, st, "ALL    ");
  recordLatency(tc, k, myuclock().since(t_dml), 0);
  return true;
}

// Kind 3: one execution of a text statement. Returns false when it was
// skipped by sampling (it did not run).
bool runText(RunState* rs, int k) {
  TESTCASE* tc = rs->tc;
  MYDATABASE* db = rs->db;
  TEXTQUERY* q = &tc->dmls[k];
  if (q->random <= 99 && !samplePasses(q->random, &tc->vt.rng)) return false;
  randomPause(q->rndwait, &tc->vt.rng);
  sleepInterval(q->sleep);
  // The clock starts after the pauses, as for a prepared statement: a
  // latency is the statement's own.
  const UsReading t_dml = myuclock();
  if (!rs->sqlbuf) {
    db_mysql_set_error(db, DB_ERR_CLIENT, "out of memory for the statement text");
    failed(rs, k, FAIL_EXECUTE);
    return true;
  }
  // Without the memory for its template (see runTestCase), the text is
  // rendered from the text every time, with the same result.
  // A rendered text that does not fit is never sent: a cut statement must
  // never reach the server.
  size_t len = 0;
  const DbStatus rendered =
      q->render ? db_render_text(q->render, rs->sqlbuf, DB_SQLBUF_SIZE, &tc->vt, db, &len)
                : db_replace_mysql_param(rs->sqlbuf, DB_SQLBUF_SIZE, q->query ? q->query : "", &tc->vt, db);
  if (rendered != DbStatus::Ok) {
    db_mysql_set_error(db, DB_ERR_CLIENT, "statement text longer than 65535 bytes after rendering");
    failed(rs, k, FAIL_EXECUTE);
    return true;
  }
  if (!q->render) len = strlen(rs->sqlbuf);
  DBQUERYRESULT res;
  const DbStatus ran = db_mysql_query_run(db, rs->sqlbuf, len, &res);
  uint64_t thisrows = static_cast<uint64_t>(res.rows);
  addRows(tc, k, thisrows);  // rows read before a failure stay counted
  if (ran != DbStatus::Ok) {
    if (tc->stats && thisrows) bump(tc->stats->qstats[k].totalrows, thisrows);
    failed(rs, k, res.fetch ? FAIL_FETCH : FAIL_EXECUTE);
    if (!res.fetch) testFatal(rs, k, ran);
    return true;
  }
  recordLatency(tc, k, myuclock().since(t_dml), thisrows);
  return true;
}

// Prepares every live prepared entry again on a new connection. (Uncached
// statements are prepared before every execution anyway.)
void reprepareAll(RunState* rs) {
  TESTCASE* tc = rs->tc;
  if (!tc->pscache) return;
  for (uint32_t k = 0; k < tc->count && !db_mysql_broken(rs->db); k++) {
    TEXTQUERY* q = &tc->dmls[k];
    if (q->sqltype == StatementKind::Prepared && q->mystmt) prepareEntry(rs, q);
  }
}

// The connection is gone: the transaction it held is lost, the cause is
// written once, and new connections are tried, 100 ms apart at first and
// backing off to 5 s, for as long as the run goes on (no wait goes past its
// end). The session set-up (isolation level, character set, autocommit)
// comes back with the connection; the cached statements are prepared again.
// False when the run ended first: when an attempt had failed, the worker
// could not reconnect.
bool reconnect(RunState* rs) {
  MYDATABASE* db = rs->db;
  loseTransaction(rs);
  writeErrorLine(rs->fp, "RECON", static_cast<uint32_t>(db_mysql_errcode(db)), db_mysql_errmsg(db));
  fflush(rs->fp);
  rs->busy_interval = true;
  TESTSTATS* st = rs->tc->stats;
  if (st) storeRelaxed(st->connected, 0);
  PauseUnits backoff = RECONNECT_FIRST;
  for (;;) {
    if (stopRequested() || MonotonicClock::now() >= rs->end_at) {
      if (rs->reconnect_failed) rs->outcome = RunOutcome::NoReconnect;
      return false;
    }
    if (db_mysql_reconnect(db)) {
      if (st) {
        storeRelaxed(st->connected, 1);
        bump(st->reconnects, 1);
      }
      reprepareAll(rs);
      return true;
    }
    rs->reconnect_failed = true;
    const MonoTime retry = MonotonicClock::now() + Nanos64{backoff};
    sleepUntil(retry < rs->end_at ? retry : rs->end_at);
    backoff = backoff * 2u < RECONNECT_LAST ? backoff * 2u : RECONNECT_LAST;
    rs->busy_interval = true;
    reportIfDue(rs, mymclock());
  }
}

// One pass over the entries. Ends early at a break entry that fires, and
// when the connection is lost (the rest of the pass cannot run).
void runEntries(RunState* rs) {
  TESTCASE* tc = rs->tc;
  MYDATABASE* db = rs->db;
  for (uint32_t k = 0; k < tc->count && !db_mysql_broken(db); k++) {
    TEXTQUERY* q = &tc->dmls[k];
    if (!inGroup(q->group, rs->cur_group)) continue;
    if (q->once) {
      if (q->once_ran) continue;
      // A statement that sampling left out has not run: a later pass may run it.
      if (q->sqltype != StatementKind::Prepared && q->sqltype != StatementKind::Text) q->once_ran = true;
    }
    bool ran = false;
    const uint32_t fails_before = q->fail;
    switch (q->sqltype) {
      case StatementKind::Prepared:
        ran = runPrepared(rs, static_cast<int>(k));
        break;
      case StatementKind::Start:
      case StatementKind::StartReadonly:
        randomPause(q->rndwait, &tc->vt.rng);
        sleepInterval(q->sleep);
        if ((q->sqltype == StatementKind::Start ? db_mysql_start_transaction(db)
                                                : db_mysql_start_readonly_transaction(db)) == DbStatus::Ok)
          rs->tran_open = true;
        ran = true;
        break;
      case StatementKind::Commit:
        commitWork(rs);
        break;
      case StatementKind::Text:
        ran = runText(rs, static_cast<int>(k));
        break;
      case StatementKind::Break:
        if (q->random <= 99 && randomBelow(&tc->vt.rng, 1000000u) < q->random * 10000u) return;
        break;
    }
    if (ran && q->once) q->once_ran = true;
    // Only a statement that succeeded leaves work for the commit: a failed
    // one was undone by the server (with the transaction, for a deadlock).
    if (ran && tc->tran && q->fail == fails_before) rs->tran_open = true;
    // SUBMIT: the entry's work is committed right after it ran, as a commit
    // entry after it would.
    if (ran && q->commit) commitWork(rs);
  }
}

// The open loop of rate=: a worker's schedule, and the block where it says
// where the schedule stands.
struct OpenLoop {
  PassSchedule schedule;
  TESTSTATS* published;
};

// Under latency_limit=, the passes due longer ago than the limit at `now`
// are skipped: never sent, each counted in the period it was due in.
void skipLatePasses(RunState* rs, OpenLoop* open, MonoTime now) {
  PassSchedule* s = &open->schedule;
  while (nextPassTooLate(*s, now)) {
    enterPeriodOf(rs, s->next);
    if (TESTSTATS* st = rs->tc->stats) bump(st->skipped, 1);
    advanceSchedule(s);
  }
}

// The open loop's next pass: waits until it is due, mends a lost connection,
// and takes the pass off the schedule right before it starts, the limit
// checked once more (a reconnect, or the whole process held, may have made
// it late). `due` receives when it was due, `started` when it starts. False
// when the run is over first (the schedule's end, a stop, a reconnect that
// failed): a pass not taken stays due, and is counted as behind. With no
// pass left before the end, the worker waits for the end: the run lasts its
// time.
bool takeScheduledPass(RunState* rs, OpenLoop* open, MonoTime* due, MonoTime* started) {
  PassSchedule* s = &open->schedule;
  for (;;) {
    if (stopRequested()) return false;
    // The run ends with its schedule: a pass due but not started by then
    // stays behind.
    const MonoTime top = MonotonicClock::now();
    if (top >= s->end) return false;
    skipLatePasses(rs, open, top);
    publishDue(open->published, s->next);
    if (scheduleOver(*s)) {
      sleepUntil(s->end);
      return false;
    }
    // A pass belongs to the period it was due in.
    enterPeriodOf(rs, s->next);
    // Behind the schedule, the pass starts at once.
    if (!sleepUntil(s->next)) return false;
    if (db_mysql_broken(rs->db) && !reconnect(rs)) return false;
    const MonoTime now = MonotonicClock::now();
    // Woken after the end (the process was held, or the machine busy): the
    // pass did not start in the run, and stays behind.
    if (now >= s->end) return false;
    if (nextPassTooLate(*s, now)) continue;
    *due = s->next;
    *started = now;
    advanceSchedule(s);
    publishDue(open->published, s->next);
    return true;
  }
}

}  // namespace

RunOutcome runTestCase(FILE* fplog, MYDATABASE* db, TESTCASE* tcase, const PassPacing* pacing) {
  if (!tcase) return RunOutcome::Done;
  if (!db || tcase->count == 0) {
    releaseTestCase(tcase);
    return RunOutcome::Done;
  }
  RunState rs{};
  rs.fp = fplog ? fplog : stdout;
  rs.db = db;
  rs.tc = tcase;
  rs.outcome = RunOutcome::Done;
  TESTCASE* tc = tcase;
  if (tc->count > MAX_DMLS) tc->count = MAX_DMLS;
  if (tc->groups != 0) rs.cur_group = (tc->workerid % tc->groups) + 1;

  if (tc->fdata) genRandomFileValue(&tc->vt, tc->fdata);
  genStartValues(&tc->vt);

  // Statements of this worker's groups that can run, and those that could
  // not be prepared: a worker with only the latter runs nothing.
  uint32_t runnable = 0, unprepared = 0;
  for (uint32_t k = 0; k < tc->count; k++) {
    TEXTQUERY* q = &tc->dmls[k];
    const bool mine = inGroup(q->group, rs.cur_group);
    if (q->sqltype != StatementKind::Prepared) {
      if (q->sqltype == StatementKind::Text && mine) runnable++;
      continue;
    }
    q->mystmt = db_mysql_stmt_create(db, q->query ? q->query : "", &tc->vt, q->setvar != 0);
    if (!q->mystmt) {
      writeParseFailure(&rs);
    } else if (prepareEntry(&rs, q) || q->mystmt) {
      // A statement whose first preparation met a lost connection is kept:
      // it is prepared on the next one.
      if (mine) runnable++;
      continue;
    }
    if (mine) unprepared++;
    // The entry never runs on this worker; main's failure summary says so
    // (of the measured time: the block after any warm-up).
    if (TESTSTATS* st = pacing && pacing->measured ? pacing->measured : tc->stats)
      countUnprepared(&st->qstats[k].unprepared, static_cast<uint32_t>(db_mysql_errcode(db)),
                      db_mysql_errmsg(db));
  }

  // The pre-SQL's failures are ignored on purpose: a setting this server
  // does not know must not keep the workload from running. A lost connection
  // is marked on the record and mended at the first pass.
  DBQUERYRESULT ignored;
  for (uint32_t i = 0; i < tc->npresql && i < MAX_PRESQL; i++)
    if (tc->presql[i].query[0]) static_cast<void>(db_mysql_query_run(db, tc->presql[i].query, &ignored));

  if (runnable == 0 && unprepared > 0) {
    fflush(rs.fp);
    releaseTestCase(tc);
    free(rs.sqlbuf);
    return RunOutcome::NotRun;
  }

  for (uint32_t k = 0; k < tc->count; k++) {
    TEXTQUERY* q = &tc->dmls[k];
    if (q->sqltype != StatementKind::Text || !inGroup(q->group, rs.cur_group)) continue;
    // Split once into literal runs and references, and the buffer it is
    // rendered into: before the passes, so that no execution's latency
    // holds an allocation; after the pre-SQL, which may change how the
    // session reads backslashes.
    q->render = db_text_template(q->query ? q->query : "", db);
    if (!rs.sqlbuf) rs.sqlbuf = static_cast<char*>(malloc(DB_SQLBUF_SIZE));
  }

  // Its status is dropped on purpose: the setting is kept for every
  // reconnect, a lost connection is mended at the first pass, and a server
  // that refuses it runs each statement in a transaction of its own.
  if (tc->tran) static_cast<void>(db_mysql_set_autocommit(db, false));

  rs.start_time = mymclock();
  const MonoTime start_t = MonotonicClock::now();
  rs.progress = rs.start_time;
  uint32_t commit_every = tc->commit ? tc->commit : 1;

  // The warm-up runs before TIME, recording into the case's block; the
  // passes that start after it record into the measured one.
  const Nanos64 warmup = pacing && pacing->measured ? pacing->warmup : Nanos64::zero();
  rs.run_time =
      std::chrono::milliseconds{tc->time} + std::chrono::duration_cast<std::chrono::milliseconds>(warmup);
  const Nanos64 run_length{rs.run_time};
  const MonoTime anchor = pacing && pacing->anchor != MonoTime{} ? pacing->anchor : start_t;
  rs.warm_end = anchor + warmup;
  rs.warming = warmup != Nanos64::zero();
  rs.measured = pacing ? pacing->measured : nullptr;
  rs.end_at = run_length > MonoTime::max() - start_t ? MonoTime::max() : start_t + run_length;
  // The open loop: passes start on a schedule of their own, whatever the
  // server does; a pass's latency counts from when it was due.
  OpenLoop open{};
  const bool paced = pacing && pacing->rate > 0;
  if (paced) {
    const MonoTime end = run_length > MonoTime::max() - anchor ? MonoTime::max() : anchor + run_length;
    startSchedule(&open.schedule, pacing->kind, pacing->rate, tc->workerid,
                  pacing->degree ? pacing->degree : 1, anchor, end, pacing->limit, pacing->draws);
    rs.end_at = end;
    open.published = pacing->measured ? pacing->measured : tc->stats;
    if (TESTSTATS* st = open.published) {
      storeRelaxed(st->due_gap_ns, static_cast<uint64_t>(open.schedule.gap.count()));
      storeRelaxed(st->due_end_ns, nsOf(end));
    }
    publishDue(open.published, open.schedule.next);
  }

  // One reading of the millisecond clock serves the end of a pass, the
  // report check and the start of the next pass, unless a pause or a report
  // came between them.
  MsReading now = rs.start_time;
  bool loop_done = false;  // the passes of LOOP all ran
  for (uint32_t i = 1; tc->loop != 0; i++) {
    if (stopRequested()) break;
    MonoTime due{}, started{};
    MsReading t_case = now;
    if (paced) {
      if (!takeScheduledPass(&rs, &open, &due, &started)) break;
      t_case = mymclock();
    } else {
      if (runTimeOver(&rs, t_case)) break;
      if (db_mysql_broken(db)) {
        if (!reconnect(&rs)) break;
        t_case = mymclock();
      }
      started = due = MonotonicClock::now();
      enterPeriodOf(&rs, started);
    }
    genRandomValue(&tc->vt);
    if (tc->fdata) genRandomFileValue(&tc->vt, tc->fdata);

    runEntries(&rs);

    bool commit_pass = tc->tran && i % commit_every == 0;
    if (commit_pass && !db_mysql_broken(db)) {
      sleepInterval(tc->tranwait);
      commitWork(&rs);
    }
    recordPass(tc->stats, due, started, MonotonicClock::now(), paced ? &open.schedule : nullptr);
    if (tc->reconn && (!tc->tran || commit_pass) && !db_mysql_broken(db)) {
      DBCONNERROR err;
      if (db_mysql_reconnect(db, &err)) {
        reprepareAll(&rs);
      } else {
        // Mended like a lost connection, from the top of the next pass.
        db_mysql_set_broken(db, err);
      }
    }

    now = mymclock();
    const Millis32 pass = now.since(t_case);
    tc->passes += 1;
    tc->pass_time += pass;
    if (tc->stats) {
      bump(tc->stats->passes, 1);
      bump(tc->stats->pass_ms, pass.count());
    }
    if (tc->wait != PauseUnits::zero()) {
      sleepInterval(tc->wait);
      now = mymclock();
    }
    if (db_mysql_broken(db)) rs.busy_interval = true;
    if (reportIfDue(&rs, now)) now = mymclock();
    if (i >= tc->loop) {
      loop_done = true;
      break;
    }
  }

  const MsReading end_time = mymclock();
  if (paced) {
    // The passes due before the worker ended (the end of the run at the
    // latest) and never started are behind, counted on its schedule; those
    // of the warm-up are not the measured time's. A worker that ran its LOOP
    // count has no pass left to run, however late it finished.
    uint64_t behind = 0;
    if (!loop_done) {
      const MonoTime ended = MonotonicClock::now() + Nanos64{1};
      stepScheduleTo(&open.schedule, ended < rs.warm_end ? ended : rs.warm_end);
      behind = stepScheduleTo(&open.schedule, ended);
    }
    publishBehind(open.published, behind);
  }
  if (tc->tran) {
    if (db_mysql_broken(db)) {
      loseTransaction(&rs);
    } else {
      sleepInterval(tc->tranwait);
      commitWork(&rs);
    }
  }
  report(&rs, false);
  // The statements are closed after the summary that names them.
  for (uint32_t k = 0; k < tc->count; k++) retire(&tc->dmls[k]);
  writeTotalLine(rs.fp, tc, end_time.since(rs.start_time));
  fflush(rs.fp);
  releaseTestCase(tc);
  free(rs.sqlbuf);
  return rs.outcome;
}
