// The execution loop of one worker: preparation, pre-SQL, the passes over the
// statement entries with sampling, pauses, commit cadence and reconnection,
// the latency histograms, the interval reports, the case summary and the
// worker's total line.
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "db_mysql.h"
#include "db_test.h"
#include "db_tideload.h"

void sleepInterval(uint32_t units) {
  if (units == 0) return;
  // nanosleep instead of usleep: the longest pause (100000 units, 10 s) is
  // beyond what usleep accepts. A signal cuts the pause short, which is what
  // an operator pressing Ctrl-C wants.
  timespec ts;
  uint64_t usec = static_cast<uint64_t>(units) * 100;
  ts.tv_sec = static_cast<time_t>(usec / 1000000);
  ts.tv_nsec = static_cast<long>((usec % 1000000) * 1000);
  nanosleep(&ts, nullptr);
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

inline void raiseStop() { __atomic_fetch_add(&exitApp, 1, __ATOMIC_SEQ_CST); }
inline bool stopRequested() { return __atomic_load_n(&exitApp, __ATOMIC_SEQ_CST) != 0; }

time_t wallSeconds() {
  time_t now;
  while ((now = time(nullptr)) == static_cast<time_t>(-1)) {
  }
  return now;
}

// Everything one run keeps besides the case itself.
struct RunState {
  FILE* fp;
  MYDATABASE* db;
  TESTCASE* tc;
  uint32_t cur_group;
  char* sqlbuf;  // text-statement buffer, allocated at first use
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

void commitOrRollback(MYDATABASE* db) {
  if (!db->conn) return;  // a failed reconnect left no handle
  if (db_mysql_commit(db) != 0) db_mysql_rollback(db);
}

// Counts a failed execution of entry k in the case and the shared block.
void countFailure(TESTCASE* tc, int k) {
  tc->dmls[k].fail += 1;
  if (tc->stats) atomicAdd<uint64_t>(&tc->stats->qstats[k].totalfail, 1);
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

// Reads and drops the results still pending after the first one of the
// statement just sent. Left unread they would make every later command of the
// connection fail with "commands out of sync". False when one of them reports
// an error.
bool dropMoreResults(MYSQL* conn) {
  for (;;) {
    int rc = mysql_next_result(conn);  // -1: no more results
    if (rc < 0) return true;
    if (rc > 0) return false;
    if (MYSQL_RES* res = mysql_use_result(conn)) mysql_free_result(res);
  }
}

// Sends a pre-SQL text. Its failure is ignored, and any result it gives is
// read and dropped so the connection is ready for the next command.
void runPreSql(MYDATABASE* db, const char* text) {
  if (db_mysql_query(db, text) != 0 || !db->conn) return;
  if (MYSQL_RES* res = mysql_use_result(db->conn)) mysql_free_result(res);
  dropMoreResults(db->conn);
}

bool reported(const TEXTQUERY* q) { return q->mystmt != nullptr || q->sqltype == SQL_TEXT; }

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
// number of successful executions it covered. With `reset` the buckets are
// cleared as they are written.
uint64_t writeEntry(FILE* fp, const char* stamp, TESTCASE* tc, int k, bool reset) {
  TEXTQUERY* q = &tc->dmls[k];
  uint64_t tmpexec = 0, tmpela = 0;
  for (int b = 0; b < HIST_BUCKETS; b++) {
    tmpexec += q->exec[b];
    tmpela += q->elapse[b];
  }
  if (tmpexec != 0) {
    fprintf(fp, "%sSQL%02d  exe=%ld fail=%d row=%d ela=%ld ms avg=%ld us\n", stamp, k + 1,
            static_cast<long>(tmpexec), static_cast<int>(q->fail), static_cast<int>(q->rows),
            static_cast<long>(tmpela / 1000), static_cast<long>(tmpela / tmpexec));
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
    if (!reported(q)) continue;
    uint64_t n = writeEntry(rs->fp, stamp, tc, static_cast<int>(k), true);
    // A statement of this worker's selection that never succeeded during a
    // whole interval means the workload no longer does what it claims:
    // stop every worker.
    if (n == 0 && inGroup(q->group, rs->cur_group)) raiseStop();
  }
  for (uint32_t k = 0; k < tc->count; k++) {
    tc->dmls[k].fail = 0;
    tc->dmls[k].rows = 0;
  }
  fflush(rs->fp);
}

void caseSummary(RunState* rs) {
  TESTCASE* tc = rs->tc;
  char stamp[STAMP_SIZE];
  formatTimeStamp(stamp, sizeof stamp);
  writeHeader(rs->fp, stamp, tc);
  for (uint32_t k = 0; k < tc->count; k++) {
    TEXTQUERY* q = &tc->dmls[k];
    if (!reported(q)) continue;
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
  fprintf(rs->fp, "%sTotal  tran=%d=%ld/s, qtps=%d=%ld/s, ela=%d ms, avg=%d us\n", stamp,
          static_cast<int>(tc->exec), static_cast<long>(exec * 1000 / totaltime),
          static_cast<int>(tc->qtps), static_cast<long>(qtps * 1000 / totaltime),
          static_cast<int>(tc->elapse), static_cast<int>(ela * 1000 / exec));
  fflush(rs->fp);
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
  if (!tc->pscache) {
    q->mystmt = db_mysql_stmt_prepare2(db, q->mystmt, &tc->vt);
    if (!q->mystmt) {
      // The statement is gone: this execution fails, and the entry is
      // treated from now on like one whose first preparation failed.
      countFailure(tc, k);
      fprintf(rs->fp, "PARSE-%08d : %s\n", db_mysql_errcode(db),
              db_mysql_errmsg(db) ? db_mysql_errmsg(db) : "");
      return true;
    }
  }
  DBMYSQLQUERY* st = q->mystmt;
  if (db_mysql_stmt_execute(db, st, &tc->vt) != 0) {
    countFailure(tc, k);
    uint32_t code = static_cast<uint32_t>(db_mysql_errcode(db));
    if (code != tc->skip)
      fprintf(rs->fp, "EXECU-%05d : %s\n", static_cast<int>(code),
              db_mysql_errmsg(db) ? db_mysql_errmsg(db) : "");
    if (code == tc->fatal) raiseStop();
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
  uint32_t code = static_cast<uint32_t>(db_mysql_errcode(db));
  if (code != 0) {
    countFailure(tc, k);
    if (code != tc->skip)
      fprintf(rs->fp, "FETCH-%05d : %s\n", static_cast<int>(code),
              db_mysql_errmsg(db) ? db_mysql_errmsg(db) : "");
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
  // No buffer, or a rendered text that does not fit: nothing can be sent,
  // and a cut statement must never reach the server.
  if (!rs->sqlbuf ||
      db_replace_mysql_param(rs->sqlbuf, DB_SQLBUF_SIZE, q->query ? q->query : "", &tc->vt,
                             db->conn) != 0 ||
      db_mysql_query(db, rs->sqlbuf) != 0) {
    countFailure(tc, k);
    return true;
  }
  int64_t thisrows = 0;
  bool failed = false;
  MYSQL_RES* res = mysql_use_result(db->conn);
  if (res) {
    while (mysql_fetch_row(res)) thisrows++;
    failed = mysql_errno(db->conn) != 0;  // the result broke off
    mysql_free_result(res);
  } else if (mysql_field_count(db->conn) != 0) {
    failed = true;  // a result was due but could not be taken
  } else {
    thisrows = static_cast<int32_t>(mysql_affected_rows(db->conn));
    if (thisrows < 0) thisrows = 0;
  }
  // The rows of the first result count; the statement is done only when the
  // results after it (a CALL has one per select and a final status) are read.
  // After a broken first result nothing more is read from the connection.
  if (!failed && !dropMoreResults(db->conn)) failed = true;
  if (failed) {  // rows read so far stay counted
    addRows(tc, k, static_cast<uint64_t>(thisrows));
    if (tc->stats && thisrows)
      atomicAdd<uint64_t>(&tc->stats->qstats[k].totalrows, static_cast<uint64_t>(thisrows));
    countFailure(tc, k);
    return true;
  }
  addRows(tc, k, static_cast<uint64_t>(thisrows));
  recordLatency(tc, k, myuclock() - t_dml, static_cast<uint64_t>(thisrows));
  return true;
}

// Prepares every live prepared entry again on the (new) connection. An entry
// that no longer prepares is retired like one whose first preparation failed.
void reprepareAll(RunState* rs) {
  TESTCASE* tc = rs->tc;
  for (uint32_t k = 0; k < tc->count; k++) {
    TEXTQUERY* q = &tc->dmls[k];
    if (q->sqltype != SQL_PREPARED || !q->mystmt) continue;
    q->mystmt = db_mysql_stmt_prepare2(rs->db, q->mystmt, &tc->vt);
    if (!q->mystmt)
      fprintf(rs->fp, "PARSE-%08d : %s\n", db_mysql_errcode(rs->db),
              db_mysql_errmsg(rs->db) ? db_mysql_errmsg(rs->db) : "");
  }
}

// One pass over the entries. Ends early at a break entry that fires.
void runEntries(RunState* rs) {
  TESTCASE* tc = rs->tc;
  MYDATABASE* db = rs->db;
  for (uint32_t k = 0; k < tc->count; k++) {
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
        if (q->sqltype == SQL_START)
          db_mysql_start_transaction(db);
        else
          db_mysql_start_readonly_transaction(db);
        ran = true;
        break;
      case SQL_COMMIT:
        commitOrRollback(db);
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
    // SUBMIT: the entry's work is committed right after it ran, as a commit
    // entry after it would.
    if (ran && q->commit) commitOrRollback(db);
  }
}

}  // namespace

void runTestCase(FILE* fplog, MYDATABASE* db, TESTCASE* tcase) {
  if (!tcase) return;
  if (!db || tcase->count == 0) {
    releaseTestCase(tcase);
    return;
  }
  RunState rs{fplog ? fplog : stdout, db, tcase, 0, nullptr};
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
    q->mystmt = db_mysql_stmt_prepare(db, q->query ? q->query : "", &tc->vt);
    if (!q->mystmt) {
      fprintf(rs.fp, "PARSE-%08d : %s\n", db_mysql_errcode(db),
              db_mysql_errmsg(db) ? db_mysql_errmsg(db) : "");
    } else {
      usable++;
    }
  }

  for (int i = 0; i < MAX_PRESQL; i++)
    if (tc->presql[i].query[0]) runPreSql(db, tc->presql[i].query);

  signal(SIGINT, signalProc);
  signal(SIGTERM, signalProc);
  signal(SIGABRT, signalProc);

  if (usable == 0) {
    fflush(rs.fp);
    releaseTestCase(tc);
    return;
  }

  if (tc->tran) db_mysql_query(db, "set autocommit=0");

  uint32_t start_time = mymclock();
  time_t runtime = wallSeconds();
  uint32_t progress = start_time;
  uint32_t timecheck = 0;
  uint32_t commit_every = tc->commit ? tc->commit : 1;

  for (uint32_t i = 1; tc->loop != 0; i++) {
    if (stopRequested()) break;
    if (++timecheck > 50) {
      if (wallSeconds() - runtime > static_cast<time_t>(tc->time)) break;
      timecheck = 0;
    }
    genRandomValue(&tc->vt);
    if (tc->fdata) genRandomFileValue(&tc->vt, tc->fdata);
    uint32_t t_case = mymclock();

    runEntries(&rs);

    bool commit_pass = tc->tran && i % commit_every == 0;
    if (commit_pass) {
      sleepInterval(tc->tranwait);
      commitOrRollback(db);
    }
    if (tc->reconn && (!tc->tran || commit_pass)) {
      if (!db_mysql_reconnect(db)) break;
      // A new connection starts in autocommit mode; a transactional case
      // must keep grouping its passes into transactions.
      if (tc->tran) db_mysql_query(db, "set autocommit=0");
      // Statement handles die with the connection that prepared them; cached
      // statements move to the new one (uncached ones are prepared anew
      // before every execution anyway).
      if (tc->pscache) reprepareAll(&rs);
    }

    uint32_t t = mymclock() - t_case;
    tc->exec += 1;
    tc->elapse += t;
    if (tc->stats) {
      atomicAdd<uint64_t>(&tc->stats->exec, 1);
      atomicAdd<uint64_t>(&tc->stats->elap, t);
    }
    sleepInterval(tc->wait);
    if (mymclock() - progress > tc->show * 1000u) {
      progress = mymclock();
      intervalReport(&rs);
    }
    if (i >= tc->loop) break;
  }

  uint32_t end_time = mymclock();
  if (tc->tran) {
    sleepInterval(tc->tranwait);
    commitOrRollback(db);
  }
  caseSummary(&rs);
  totalLine(&rs, end_time - start_time);
  fflush(rs.fp);
  releaseTestCase(tc);
  free(rs.sqlbuf);
}
