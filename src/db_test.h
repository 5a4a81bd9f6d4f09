// Test cases: the in-memory form of a script, its parser, the execution loop
// and the reports it writes.
#pragma once

#include <cstdint>
#include <cstdio>

#include "db_variable.h"

struct MYDATABASE;
struct DBMYSQLQUERY;

constexpr int MAX_DMLS = 32;          // statement entries of a case
constexpr int MAX_PRESQL = 16;        // pre-SQL texts of a case
constexpr int PRESQL_SIZE = 1024;     // 1023 bytes and the NUL
constexpr int MAX_QUERY_TEXT = 8191;  // bytes of one statement text
constexpr int HIST_BUCKETS = 512;
constexpr int CASE_TEXT_SIZE = 128;   // user, name, logfile

// Kinds of statement entries (TEXTQUERY::sqltype).
enum {
  SQL_PREPARED = 0,
  SQL_START = 1,
  SQL_COMMIT = 2,
  SQL_TEXT = 3,
  SQL_BREAK = 4,
  SQL_START_READONLY = 5,
};

struct PREQUERY {
  char query[PRESQL_SIZE];
};

struct TEXTQUERY {
  uint32_t exec[HIST_BUCKETS];
  uint32_t elapse[HIST_BUCKETS];
  uint64_t totalexec;
  uint64_t totalelap;
  uint64_t totalrows;
  uint32_t rows;
  uint32_t fail;
  uint32_t random;
  uint32_t setvar;
  uint32_t commit;
  uint32_t rndwait;
  uint32_t sleep;
  uint32_t sqltype;
  int32_t group;
  char* query;
  DBMYSQLQUERY* mystmt;
};

struct QUERYSTATS {
  uint64_t exec[HIST_BUCKETS];
  uint64_t elapse[HIST_BUCKETS];
  uint64_t totalrows;
  uint64_t totalexec;
  uint64_t totalelap;
  uint64_t totalfail;
};

struct TESTSTATS {
  uint32_t count;
  uint64_t exec;
  uint64_t qtps;
  uint64_t elap;
  QUERYSTATS qstats[MAX_DMLS];
};

struct TESTCASE {
  uint32_t threadid;
  uint32_t groups;
  uint32_t exec;
  uint32_t qtps;
  uint32_t elapse;
  uint32_t count;
  uint32_t dbconc;
  char user[CASE_TEXT_SIZE];
  uint32_t loop;
  uint32_t tran;
  uint32_t commit;
  uint32_t show;
  uint32_t wait;
  uint32_t tranwait;
  uint32_t skip;
  char name[CASE_TEXT_SIZE];
  char logfile[CASE_TEXT_SIZE];
  uint32_t fatal;
  uint32_t time;
  uint32_t param;
  uint32_t pscache;
  uint32_t psmode;
  uint32_t reconn;
  uint32_t rtunit;
  VariableTable vt;
  const FILELIST* fdata;
  PREQUERY presql[MAX_PRESQL];
  TEXTQUERY dmls[MAX_DMLS];
  TESTSTATS* stats;
};

// Builds one worker's case from the script text; null when the text is
// absent or empty, or the record cannot be allocated.
TESTCASE* getTestCase(const char* script, int degree, int slaveid);
// Releases the case record itself (the loop releases what it owns inside).
void freeTestCase(TESTCASE* tcase);
// Releases what a case owns inside it: prepared statements, statement texts
// and the variable table. Safe to call more than once.
void releaseTestCase(TESTCASE* tcase);

// Runs the case on `db`, writing reports to `fplog`.
void runTestCase(FILE* fplog, MYDATABASE* db, TESTCASE* tcase);
// Pauses for `units` × 100 microseconds.
void sleepInterval(uint32_t units);

// Latency bucket of `usec` for a bucket width of `rtunit` milliseconds.
inline uint32_t latencyBucket(uint32_t usec, uint32_t rtunit) {
  uint32_t b = (usec / 1000) / (rtunit ? rtunit : 1);
  return b > HIST_BUCKETS - 1 ? HIST_BUCKETS - 1 : b;
}

// Writes the local-time stamp "YYYY-MM-DD hh:mm:ss " (20 characters and a NUL)
// into `buf`, which must hold at least 32 bytes.
void formatTimeStamp(char* buf, size_t size);
