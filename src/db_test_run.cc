// The execution loop of one worker: preparation, pre-SQL, the passes over the
// statement entries with sampling, pauses, commit cadence and reconnection,
// the latency histograms, the interval reports, the case summary and the
// worker's total line.
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "db_mysql.h"
#include "db_test.h"

std::atomic<int32_t> exitApp{0};

namespace {

// Longest stretch a pause sleeps before it looks at the stop flag again.
constexpr uint64_t PAUSE_SLICE_US = 50000;
// Back-off between reconnect attempts: from the first to the last, doubling.
constexpr uint32_t RECONNECT_FIRST_MS = 100;
constexpr uint32_t RECONNECT_LAST_MS = 5000;

void sleepMicroseconds(uint64_t usec) {
  timespec ts;
  ts.tv_sec = static_cast<time_t>(usec / 1000000);
  ts.tv_nsec = static_cast<long>((usec % 1000000) * 1000);
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace

void sleepInterval(uint32_t units) {
  // Slept in slices, so that a stop request ends even the longest pause
  // (100000 units, 10 s) within a slice.
  uint64_t usec = static_cast<uint64_t>(units) * 100;
  while (usec > 0 && !stopRequested()) {
    uint64_t slice = usec < PAUSE_SLICE_US ? usec : PAUSE_SLICE_US;
    sleepMicroseconds(slice);
    usec -= slice;
  }
}

void formatTimeStamp(char* buf, size_t size) {
  if (!buf || size == 0) return;
  time_t now;
  while ((now = time(nullptr)) == static_cast<time_t>(-1)) {
  }
  tm lt;
  if (!localtime_r(&now, &lt)) {
    buf[0] = 0;
    return;
  }
  snprintf(buf, size, "%04d-%02d-%02d %02d:%02d:%02d ", lt.tm_year + 1900, lt.tm_mon + 1,
           lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
}

namespace {

constexpr size_t STAMP_SIZE = 32;

template <typename T>
inline void atomicAdd(T* p, T v) {
  __atomic_fetch_add(p, v, __ATOMIC_RELAXED);
}

// Everything one run keeps besides the case itself.
struct RunState {
  FILE* fp;
  MYDATABASE* db;
  TESTCASE* tc;
  uint32_t cur_group;
  char* sqlbuf;          // text-statement buffer, allocated at first use
  uint32_t start_time;   // millisecond clock at the start of the passes
  uint32_t progress;     // millisecond clock of the last interval report
  bool tran_open;        // work since the last commit that a commit would keep
  bool busy_interval;    // the connection was lost in this interval: no entry is idle
  bool reconnect_failed; // an attempt to open a new connection failed
  int outcome;           // RunOutcome
};

// Group filter: 0 runs everywhere, g > 0 only in group g, g < 0 everywhere
// except in group -g.
bool inGroup(int32_t g, uint32_t cur_group) {
  if (cur_group == 0 || g == 0) return true;
  if (g > 0) return static_cast<uint32_t>(g) == cur_group;
  return static_cast<uint32_t>(-static_cast<int64_t>(g)) != cur_group;
}

uint32_t sampleDraw(uint32_t threadid) {
  return (mymclock() * db_rand(threadid)) % 1000000u;
}

// Sampling test of an entry with percentage p (applied only when p <= 99).
bool samplePasses(uint32_t p, uint32_t threadid) { return sampleDraw(threadid) <= p * 10000u; }

void randomPause(uint32_t w, uint32_t threadid) {
  if (w == 0) return;
  uint32_t a = db_rand(threadid);
  uint32_t b = db_rand(threadid);
  uint32_t x = (a * b) / 10000u;
  x %= w;
  if (x) sleepInterval(x);
}

bool runTimeOver(const RunState* rs, uint32_t now) {
  return static_cast<uint64_t>(now - rs->start_time) > static_cast<uint64_t>(rs->tc->time) * 1000u;
}

// "KIND-00000 : text" for a failure of the connection's last call, unless
// its code is the case's skip code.
void writeFailure(RunState* rs, const char* kind) {
  uint32_t code = static_cast<uint32_t>(db_mysql_errcode(rs->db));
  if (code == rs->tc->skip) return;
  fprintf(rs->fp, "%s-%05u : %s\n", kind, code, db_mysql_errmsg(rs->db));
}

void writeParseFailure(RunState* rs) {
  fprintf(rs->fp, "PARSE-%08d : %s\n", db_mysql_errcode(rs->db), db_mysql_errmsg(rs->db));
}

// The case's fatal code stops the run. A lost connection is mended by a
// reconnect instead, unless the script chose that code itself.
void testFatal(RunState* rs) {
  uint32_t code = static_cast<uint32_t>(db_mysql_errcode(rs->db));
  if (code != rs->tc->fatal) return;
  if (db_mysql_lost(code) && !rs->tc->fatal_set) return;
  raiseStop();
  rs->outcome = RUN_FATAL;
}

// Counts a failed execution of entry k in the case and the shared block.
void countFailure(TESTCASE* tc, int k) {
  tc->dmls[k].fail += 1;
  if (tc->stats) atomicAdd<uint64_t>(&tc->stats->qstats[k].totalfail, 1);
}

void countLostCommit(RunState* rs) {
  rs->tc->cfail += 1;
  if (rs->tc->stats) atomicAdd<uint64_t>(&rs->tc->stats->cfail, 1);
}

// The open transaction went with the connection: its work is lost.
void loseTransaction(RunState* rs) {
  if (rs->tran_open) countLostCommit(rs);
  rs->tran_open = false;
}

// Commits the open work; a failed commit is written, counted and rolled back.
void commitWork(RunState* rs) {
  MYDATABASE* db = rs->db;
  if (db->broken) {
    loseTransaction(rs);
    return;
  }
  rs->tran_open = false;
  if (db_mysql_commit(db) == 0) return;
  countLostCommit(rs);
  writeFailure(rs, "COMMIT");
  if (!db->broken) db_mysql_rollback(db);
}

// Records a successful execution of entry k that took `usec` microseconds.
// `textrows` is added to the shared row count (text statements only; a
// prepared statement adds its rows while it fetches them).
void recordLatency(TESTCASE* tc, int k, uint32_t usec, uint64_t textrows) {
  TEXTQUERY* q = &tc->dmls[k];
  uint32_t b = latencyBucket(usec, tc->rtunit);
  q->exec[b] += 1;
  q->elapse[b] += usec;
  q->totalexec += 1;
  q->totalelap += usec;
  tc->qtps += 1;
  if (TESTSTATS* st = tc->stats) {
    QUERYSTATS* qs = &st->qstats[k];
    atomicAdd<uint64_t>(&st->qtps, 1);
    atomicAdd<uint64_t>(&qs->exec[b], 1);
    atomicAdd<uint64_t>(&qs->elapse[b], usec);
    if (textrows) atomicAdd<uint64_t>(&qs->totalrows, textrows);
    atomicAdd<uint64_t>(&qs->totalexec, 1);
    atomicAdd<uint64_t>(&qs->totalelap, usec);
  }
}

void addRows(TESTCASE* tc, int k, uint64_t rows) {
  TEXTQUERY* q = &tc->dmls[k];
  q->rows += static_cast<uint32_t>(rows);
  q->totalrows += rows;
}

// An entry that runs, or that ran and failed: kinds 0 and 3.
bool isStatement(const TEXTQUERY* q) { return q->sqltype == SQL_PREPARED || q->sqltype == SQL_TEXT; }
// An entry that can still run: a prepared one with its statement, or a text one.
bool isLive(const TEXTQUERY* q) { return q->mystmt != nullptr || q->sqltype == SQL_TEXT; }

void writeHeader(FILE* fp, const char* stamp, const TESTCASE* tc) {
  if (tc->name[0])
    fprintf(fp, "%s================================== %s ===================================\n",
            stamp, tc->name);
  else
    fprintf(fp,
            "%s================================== CASE SUMMARY "
            "===================================\n",
            stamp);
}

// Writes the statement line and the bucket lines of entry k; returns the
// number of successful executions it covered. An entry whose executions all
// failed gets its statement line too, with exe=0. With `reset` the buckets
// are cleared as they are written.
uint64_t writeEntry(FILE* fp, const char* stamp, TESTCASE* tc, int k, bool reset) {
  TEXTQUERY* q = &tc->dmls[k];
  uint64_t tmpexec = 0, tmpela = 0;
  for (int b = 0; b < HIST_BUCKETS; b++) {
    tmpexec += q->exec[b];
    tmpela += q->elapse[b];
  }
  if (tmpexec != 0 || q->fail != 0) {
    fprintf(fp, "%sSQL%02d  exe=%ld fail=%d row=%d ela=%ld ms avg=%ld us\n", stamp, k + 1,
            static_cast<long>(tmpexec), static_cast<int>(q->fail), static_cast<int>(q->rows),
            static_cast<long>(tmpela / 1000),
            static_cast<long>(tmpexec ? tmpela / tmpexec : 0));
  }
  if (tmpexec != 0) {
    uint64_t tmpexec2 = 0;
    for (int p = 1; p <= HIST_BUCKETS; p++) {
      uint32_t n = q->exec[p - 1];
      if (n == 0) continue;
      tmpexec2 += n;
      fprintf(fp,
              "%sSQL%02d  %3d ms  exec=%8d, ela=%10d ms, avg=%8d us, pct=%6.2f,%6.2f\n", stamp,
              k + 1, static_cast<int>(p * tc->rtunit), static_cast<int>(n),
              static_cast<int>(q->elapse[p - 1] / 1000), static_cast<int>(q->elapse[p - 1] / n),
              static_cast<double>(static_cast<float>(n) * 100.0f / static_cast<float>(tmpexec)),
              static_cast<double>(static_cast<float>(tmpexec2) * 100.0f /
                                  static_cast<float>(tmpexec)));
    }
  }
  if (reset) {
    memset(q->exec, 0, sizeof q->exec);
    memset(q->elapse, 0, sizeof q->elapse);
  }
  return tmpexec;
}

void intervalReport(RunState* rs) {
  TESTCASE* tc = rs->tc;
  char stamp[STAMP_SIZE];
  formatTimeStamp(stamp, sizeof stamp);
  writeHeader(rs->fp, stamp, tc);
  for (uint32_t k = 0; k < tc->count; k++) {
    TEXTQUERY* q = &tc->dmls[k];
    if (!isStatement(q)) continue;
    uint64_t n = writeEntry(rs->fp, stamp, tc, static_cast<int>(k), true);
    // A statement of this worker's selection that never succeeded during a
    // whole interval means the workload no longer does what it claims:
    // stop every worker. A worker that lost its connection in the interval
    // was mending it, not idle.
    if (n == 0 && isLive(q) && inGroup(q->group, rs->cur_group) && !rs->busy_interval) raiseStop();
  }
  for (uint32_t k = 0; k < tc->count; k++) {
    tc->dmls[k].fail = 0;
    tc->dmls[k].rows = 0;
  }
  rs->busy_interval = false;
  fflush(rs->fp);
}

void reportIfDue(RunState* rs) {
  uint32_t now = mymclock();
  if (now - rs->progress > rs->tc->show * 1000u) {
    rs->progress = now;
    intervalReport(rs);
  }
}

void caseSummary(RunState* rs) {
  TESTCASE* tc = rs->tc;
  char stamp[STAMP_SIZE];
  formatTimeStamp(stamp, sizeof stamp);
  writeHeader(rs->fp, stamp, tc);
  for (uint32_t k = 0; k < tc->count; k++) {
    TEXTQUERY* q = &tc->dmls[k];
    if (!isStatement(q)) continue;
    writeEntry(rs->fp, stamp, tc, static_cast<int>(k), false);
    db_mysql_stmt_close(q->mystmt);
    q->mystmt = nullptr;
  }
}

void totalLine(RunState* rs, uint32_t totaltime) {
  TESTCASE* tc = rs->tc;
  if (tc->exec == 0) return;
  if (totaltime == 0) totaltime = 1;
  char stamp[STAMP_SIZE];
  formatTimeStamp(stamp, sizeof stamp);
  uint64_t exec = tc->exec, qtps = tc->qtps, ela = tc->elapse;
  // One write per line: workers that share a stream must not tear lines.
  char cfail[32] = "";
  if (tc->cfail) snprintf(cfail, sizeof cfail, " cfail=%u", tc->cfail);
  fprintf(rs->fp, "%sTotal  tran=%d=%ld/s, qtps=%d=%ld/s, ela=%d ms, avg=%d us%s\n", stamp,
          static_cast<int>(tc->exec), static_cast<long>(exec * 1000 / totaltime),
          static_cast<int>(tc->qtps), static_cast<long>(qtps * 1000 / totaltime),
          static_cast<int>(tc->elapse), static_cast<int>(ela * 1000 / exec), cfail);
  fflush(rs->fp);
}

// Closes entry k's statement for good: its text is wrong for the server.
void retire(TEXTQUERY* q) {
  db_mysql_stmt_close(q->mystmt);
  q->mystmt = nullptr;
}

// Prepares the statement of entry k (again). A SQL error retires the entry;
// a lost connection keeps it for the next connection. False on failure.
bool prepareEntry(RunState* rs, TEXTQUERY* q) {
  if (db_mysql_stmt_reprepare(rs->db, q->mystmt, &rs->tc->vt) == 0) return true;
  writeParseFailure(rs);
  if (!rs->db->broken) retire(q);
  return false;
}

}  // namespace

void releaseTestCase(TESTCASE* tc) {
  freeVariableTable(&tc->vt);
  for (int k = 0; k < MAX_DMLS; k++) {
    TEXTQUERY* q = &tc->dmls[k];
    db_mysql_stmt_close(q->mystmt);
    q->mystmt = nullptr;
    free(q->query);
    q->query = nullptr;
  }
}

namespace {

// Kind 0: one execution of a prepared statement. Returns false when the
// entry did not run (no statement, or skipped by sampling).
bool runPrepared(RunState* rs, int k) {
  TESTCASE* tc = rs->tc;
  MYDATABASE* db = rs->db;
  TEXTQUERY* q = &tc->dmls[k];
  if (!q->mystmt) return false;
  if (q->random <= 99 && !samplePasses(q->random, tc->threadid)) return false;
  randomPause(q->rndwait, tc->threadid);
  sleepInterval(q->sleep);
  uint32_t t_dml = myuclock();
  if (!tc->pscache && !prepareEntry(rs, q)) {
    // This execution fails; a retired entry is left alone from now on.
    countFailure(tc, k);
    return true;
  }
  DBMYSQLQUERY* st = q->mystmt;
  if (db_mysql_stmt_execute(db, st, &tc->vt) != 0) {
    countFailure(tc, k);
    writeFailure(rs, "EXECU");
    testFatal(rs);
    if (tc->param >= 1) db_mysql_print_params(rs->fp, st, "ERROR  ");
    return true;
  }
  uint64_t thisrows = 0;
  while (db_mysql_stmt_fetch(db, st)) thisrows += static_cast<uint32_t>(st->data->rows);
  if (st->data) {
    thisrows += static_cast<uint32_t>(st->data->rows);
    if (q->setvar) db_mysql_set_variable(st->data, &tc->vt);
    if (tc->param >= 2 && thisrows == 0) db_mysql_print_params(rs->fp, st, "NODATA ");
  } else {
    // A statement that returned rows without a row block (one that does not
    // begin with "select " or "show ", e.g. "(select ...)") has no affected-row
    // count: the library reports -1, which must not read as 4294967295 rows.
    int affected = db_mysql_stmt_affectrow(db, st);
    thisrows = affected > 0 ? static_cast<uint64_t>(affected) : 0;
  }
  addRows(tc, k, thisrows);
  if (tc->stats && thisrows) atomicAdd<uint64_t>(&tc->stats->qstats[k].totalrows, thisrows);
  if (db_mysql_errcode(db) != 0) {
    countFailure(tc, k);
    writeFailure(rs, "FETCH");
    if (tc->param >= 1) db_mysql_print_params(rs->fp, st, "ERROR  ");
    return true;
  }
  if (tc->param >= 3) db_mysql_print_params(rs->fp, st, "ALL    ");
  recordLatency(tc, k, myuclock() - t_dml, 0);
  return true;
}

// Kind 3: one execution of a text statement. Returns false when it was
// skipped by sampling (it did not run).
bool runText(RunState* rs, int k) {
  TESTCASE* tc = rs->tc;
  MYDATABASE* db = rs->db;
  TEXTQUERY* q = &tc->dmls[k];
  if (q->random <= 99 && !samplePasses(q->random, tc->threadid)) return false;
  uint32_t t_dml = myuclock();
  randomPause(q->rndwait, tc->threadid);
  sleepInterval(q->sleep);
  if (!rs->sqlbuf) rs->sqlbuf = static_cast<char*>(malloc(DB_SQLBUF_SIZE));
  if (!rs->sqlbuf) {
    db_mysql_set_error(db, DB_ERR_CLIENT, "out of memory for the statement text");
    countFailure(tc, k);
    writeFailure(rs, "EXECU");
    return true;
  }
  // A rendered text that does not fit is never sent: a cut statement must
  // never reach the server.
  if (db_replace_mysql_param(rs->sqlbuf, DB_SQLBUF_SIZE, q->query ? q->query : "", &tc->vt,
                             db->conn) != 0) {
    db_mysql_set_error(db, DB_ERR_CLIENT, "statement text longer than 65535 bytes after rendering");
    countFailure(tc, k);
    writeFailure(rs, "EXECU");
    return true;
  }
  DBQUERYRESULT res;
  int rc = db_mysql_query_run(db, rs->sqlbuf, &res);
  uint64_t thisrows = static_cast<uint64_t>(res.rows);
  addRows(tc, k, thisrows);  // rows read before a failure stay counted
  if (rc != 0) {
    if (tc->stats && thisrows) atomicAdd<uint64_t>(&tc->stats->qstats[k].totalrows, thisrows);
    countFailure(tc, k);
    writeFailure(rs, res.fetch ? "FETCH" : "EXECU");
    if (!res.fetch) testFatal(rs);
    return true;
  }
  recordLatency(tc, k, myuclock() - t_dml, thisrows);
  return true;
}

// Prepares every live prepared entry again on a new connection. (Uncached
// statements are prepared before every execution anyway.)
void reprepareAll(RunState* rs) {
  TESTCASE* tc = rs->tc;
  if (!tc->pscache) return;
  for (uint32_t k = 0; k < tc->count && !rs->db->broken; k++) {
    TEXTQUERY* q = &tc->dmls[k];
    if (q->sqltype == SQL_PREPARED && q->mystmt) prepareEntry(rs, q);
  }
}

// The connection is gone: the transaction it held is lost, the cause is
// written once, and new connections are tried, 100 ms apart at first and
// backing off to 5 s, for as long as the run goes on. The session set-up
// (isolation level, character set, autocommit) comes back with the
// connection; the cached statements are prepared again. False when the run
// ended first.
bool reconnect(RunState* rs) {
  MYDATABASE* db = rs->db;
  loseTransaction(rs);
  fprintf(rs->fp, "RECON-%05d : %s\n", db_mysql_errcode(db), db_mysql_errmsg(db));
  fflush(rs->fp);
  rs->busy_interval = true;
  uint32_t backoff = RECONNECT_FIRST_MS;
  for (;;) {
    if (stopRequested() || runTimeOver(rs, mymclock())) return false;
    if (db_mysql_reconnect(db)) {
      reprepareAll(rs);
      return true;
    }
    rs->reconnect_failed = true;
    sleepInterval(backoff * 10);
    backoff = backoff * 2 < RECONNECT_LAST_MS ? backoff * 2 : RECONNECT_LAST_MS;
    rs->busy_interval = true;
    reportIfDue(rs);
  }
}

// One pass over the entries. Ends early at a break entry that fires, and
// when the connection is lost (the rest of the pass cannot run).
void runEntries(RunState* rs) {
  TESTCASE* tc = rs->tc;
  MYDATABASE* db = rs->db;
  for (uint32_t k = 0; k < tc->count && !db->broken; k++) {
    TEXTQUERY* q = &tc->dmls[k];
    if (!inGroup(q->group, rs->cur_group)) continue;
    bool ran = false;
    switch (q->sqltype) {
      case SQL_PREPARED:
        ran = runPrepared(rs, static_cast<int>(k));
        break;
      case SQL_START:
      case SQL_START_READONLY:
        randomPause(q->rndwait, tc->threadid);
        sleepInterval(q->sleep);
        if ((q->sqltype == SQL_START ? db_mysql_start_transaction(db)
                                     : db_mysql_start_readonly_transaction(db)) == 0)
          rs->tran_open = true;
        ran = true;
        break;
      case SQL_COMMIT:
        commitWork(rs);
        break;
      case SQL_TEXT:
        ran = runText(rs, static_cast<int>(k));
        break;
      case SQL_BREAK:
        if (q->random <= 99 && sampleDraw(tc->threadid) < q->random * 10000u) return;
        break;
      default:
        break;
    }
    if (ran && tc->tran) rs->tran_open = true;
    // SUBMIT: the entry's work is committed right after it ran, as a commit
    // entry after it would.
    if (ran && q->commit) commitWork(rs);
  }
}

}  // namespace

int runTestCase(FILE* fplog, MYDATABASE* db, TESTCASE* tcase) {
  if (!tcase) return RUN_DONE;
  if (!db || tcase->count == 0) {
    releaseTestCase(tcase);
    return RUN_DONE;
  }
  RunState rs{};
  rs.fp = fplog ? fplog : stdout;
  rs.db = db;
  rs.tc = tcase;
  rs.outcome = RUN_DONE;
  TESTCASE* tc = tcase;
  if (tc->count > MAX_DMLS) tc->count = MAX_DMLS;
  if (tc->groups != 0) rs.cur_group = (tc->threadid % tc->groups) + 1;

  if (tc->fdata) genRandomFileValue(&tc->vt, tc->fdata);
  genRandomValue(&tc->vt);

  uint32_t usable = 0;
  for (uint32_t k = 0; k < tc->count; k++) {
    TEXTQUERY* q = &tc->dmls[k];
    if (q->sqltype != SQL_PREPARED) {
      usable++;
      continue;
    }
    q->mystmt = db_mysql_stmt_create(db, q->query ? q->query : "", &tc->vt);
    if (!q->mystmt) {
      writeParseFailure(&rs);
      continue;
    }
    // A statement whose first preparation met a lost connection is kept: it
    // is prepared on the next one.
    if (prepareEntry(&rs, q) || q->mystmt) usable++;
  }

  DBQUERYRESULT ignored;
  for (int i = 0; i < MAX_PRESQL; i++)
    if (tc->presql[i].query[0]) db_mysql_query_run(db, tc->presql[i].query, &ignored);

  if (usable == 0) {
    fflush(rs.fp);
    releaseTestCase(tc);
    return RUN_DONE;
  }

  if (tc->tran) db_mysql_set_autocommit(db, false);

  rs.start_time = mymclock();
  rs.progress = rs.start_time;
  uint32_t commit_every = tc->commit ? tc->commit : 1;

  for (uint32_t i = 1; tc->loop != 0; i++) {
    if (stopRequested()) break;
    uint32_t t_case = mymclock();
    if (runTimeOver(&rs, t_case)) break;
    if (db->broken) {
      if (!reconnect(&rs)) {
        if (rs.reconnect_failed) rs.outcome = RUN_NO_RECONNECT;
        break;
      }
      t_case = mymclock();
    }
    genRandomValue(&tc->vt);
    if (tc->fdata) genRandomFileValue(&tc->vt, tc->fdata);

    runEntries(&rs);

    bool commit_pass = tc->tran && i % commit_every == 0;
    if (commit_pass && !db->broken) {
      sleepInterval(tc->tranwait);
      commitWork(&rs);
    }
    if (tc->reconn && (!tc->tran || commit_pass) && !db->broken) {
      DBCONNERROR err;
      if (db_mysql_reconnect(db, &err)) {
        reprepareAll(&rs);
      } else {
        // Mended like a lost connection, from the top of the next pass.
        db_mysql_set_error(db, err.errcode, err.errmsg);
        db->broken = true;
      }
    }

    uint32_t t = mymclock() - t_case;
    tc->exec += 1;
    tc->elapse += t;
    if (tc->stats) {
      atomicAdd<uint64_t>(&tc->stats->exec, 1);
      atomicAdd<uint64_t>(&tc->stats->elap, t);
    }
    sleepInterval(tc->wait);
    if (db->broken) rs.busy_interval = true;
    reportIfDue(&rs);
    if (i >= tc->loop) break;
  }

  uint32_t end_time = mymclock();
  if (tc->tran) {
    if (db->broken) {
      loseTransaction(&rs);
    } else {
      sleepInterval(tc->tranwait);
      commitWork(&rs);
    }
  }
  caseSummary(&rs);
  totalLine(&rs, end_time - rs.start_time);
  fflush(rs.fp);
  releaseTestCase(tc);
  free(rs.sqlbuf);
  return rs.outcome;
}
