// Test cases: the in-memory form of a script, its parser, the execution loop
// and the reports it writes.
#pragma once

#include <atomic>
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
  uint64_t cfail;  // commits that failed, and transactions lost with their connection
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
  bool fatal_set;  // FATAL was given: a lost connection with that code stops the run instead of reconnecting
  uint32_t cfail;  // commits that failed, and transactions lost with their connection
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

// What the parser has to say about a script, each note with the line it
// concerns: errors (input that does not fit a limit: the script must not
// run, since what would run is not what the script holds) and warnings.
constexpr int SCRIPT_NOTES_MAX = 64;
constexpr int SCRIPT_NOTE_TEXT = 160;

struct ScriptNote {
  uint32_t line;  // 1 for the first line of the script
  bool error;
  char text[SCRIPT_NOTE_TEXT];
};

struct ScriptNotes {
  uint32_t count;    // notes held in `notes`
  uint32_t dropped;  // notes beyond SCRIPT_NOTES_MAX, counted only
  uint32_t errors;   // error notes, held or dropped
  ScriptNote notes[SCRIPT_NOTES_MAX];
};

// Builds one worker's case from the script text; null when the text is
// absent or empty, when the record cannot be allocated, or when the script
// has an error (a statement, pre-SQL text or option value over its limit,
// too many entries). `notes`, when given, receives what the parser found.
TESTCASE* getTestCase(const char* script, int degree, int slaveid, ScriptNotes* notes = nullptr);
// Writes the notes to `out`, one line each: "tideload: <path>:<line>: <text>"
// for errors, "tideload: warning: <path>:<line>: <text>" for warnings.
void printScriptNotes(FILE* out, const ScriptNotes& notes, const char* path);
// Releases the case record itself (the loop releases what it owns inside).
void freeTestCase(TESTCASE* tcase);
// Releases what a case owns inside it: prepared statements, statement texts
// and the variable table. Safe to call more than once.
void releaseTestCase(TESTCASE* tcase);

// The process-wide stop flag: any non-zero value asks every worker to stop
// at the top of its next pass (a signal, a fatal error, an idle entry).
extern std::atomic<int32_t> exitApp;
inline bool stopRequested() { return exitApp.load(std::memory_order_relaxed) != 0; }
inline void raiseStop() { exitApp.fetch_add(1, std::memory_order_relaxed); }

// How a worker's run ended.
enum RunOutcome {
  RUN_DONE = 0,          // by its loop count, its run time or a stop
  RUN_FATAL = 1,         // a statement failed with the case's fatal error code
  RUN_NO_RECONNECT = 2,  // the connection was lost and could not be opened again before the end
};

// Runs the case on `db`, writing reports to `fplog`. The run ends by the
// loop count, the run time (checked at every pass), or the stop flag.
// Returns a RunOutcome.
int runTestCase(FILE* fplog, MYDATABASE* db, TESTCASE* tcase);
// Pauses for `units` × 100 microseconds; a stop request cuts it short.
void sleepInterval(uint32_t units);

// Latency bucket of `usec` for a bucket width of `rtunit` milliseconds.
inline uint32_t latencyBucket(uint32_t usec, uint32_t rtunit) {
  uint32_t b = (usec / 1000) / (rtunit ? rtunit : 1);
  return b > HIST_BUCKETS - 1 ? HIST_BUCKETS - 1 : b;
}

// Writes the local-time stamp "YYYY-MM-DD hh:mm:ss " (20 characters and a NUL)
// into `buf`, which must hold at least 32 bytes.
void formatTimeStamp(char* buf, size_t size);
