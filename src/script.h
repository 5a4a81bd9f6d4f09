// The test case: the in-memory form of a script as one worker runs it, the
// statistics its statements feed, and the script parser that builds it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <variant>

#include "clocks.h"
#include "db_variable.h"
#include "statement_kind.h"
#include "stats.h"

struct FILELIST;      // value_file.h
struct ScriptParams;  // script_params.h

struct DBMYSQLQUERY;
struct TextTemplate;
struct TESTSTATS;

constexpr int MAX_DMLS = STATS_ENTRIES;  // statement entries of a case
constexpr int MAX_PRESQL = 16;        // pre-SQL texts of a case
constexpr int PRESQL_SIZE = 1024;     // 1023 bytes and the NUL
constexpr int MAX_QUERY_TEXT = 8191;  // bytes of one statement text
constexpr int CASE_TEXT_SIZE = 128;   // user, name, logfile: 127 bytes and the NUL


// One pre-SQL text: run once on every new session of a worker, before its
// first pass (not again after a reconnect). Empty: no text.
struct PREQUERY {
  char query[PRESQL_SIZE];
};

// One statement entry of the loop with its counters. The fields come before
// the buckets, so that an entry whose statements are fast touches one page.
struct TEXTQUERY {
  uint64_t totalexec;   // successful executions of the whole run
  uint64_t totalelap;   // their summed latency, microseconds
  uint64_t totalrows;   // rows fetched or affected in the whole run
  uint32_t rows;        // rows fetched or affected since the last interval report
  uint32_t fail;        // failed executions since the last interval report
  uint32_t random;      // percent chance, 0 to 100, that the entry runs in a pass (RANDOM)
  uint32_t setvar;      // 1: the first row of the result is captured into variables (SETVAR)
  uint32_t commit;      // 1: the entry's work is committed right after it (SUBMIT)
  uint32_t once;        // 1: the entry runs once per worker, in the first pass that runs it (ONCE)
  bool once_ran;        // ONCE: it has run, and runs no more
  PauseUnits rndwait;   // bound of a random pause before the entry, 0 to 1000 units (WAIT)
  PauseUnits sleep;     // pause before the entry, 0 to 100 units (SLEEP)
  StatementKind sqltype;  // kind of entry
  int32_t group;        // worker group that runs it: 0 every group, g > 0 group g, g < 0 all but group -g (GROUP)
  uint32_t line;        // line of the script the entry starts on
  char* query;          // the statement text after its prefixes, owned by the case
  DBMYSQLQUERY* mystmt; // the prepared statement of an StatementKind::Prepared entry; null when it cannot run
  TextTemplate* render;         // a text entry's statement split for rendering, made at its first run; owned
  uint32_t buckets_used;        // buckets below this index may hold executions since the last interval report
  uint32_t bucket_executions[HIST_BUCKETS];  // successful executions per latency bucket, since the last interval report
  uint32_t bucket_latency_us[HIST_BUCKETS];  // summed latency per bucket in microseconds, likewise
};

// One worker's test case: the script's options, its variables, its pre-SQL
// and its statement entries, with the worker's counters.
struct TESTCASE {
  uint32_t workerid;  // the worker's number, 1 for the first; selects its group, list element and sequence share
  uint32_t groups;    // number of worker groups, 0 to 255; 0: no grouping (GROUPS)
  uint32_t passes;      // passes completed by this worker
  uint32_t executions;  // successful statement executions of this worker
  Millis32 pass_time;   // summed pass time of this worker (modulo 2^32 ms)
  uint32_t count;     // statement entries in `dmls`, 0 to 32
  char user[CASE_TEXT_SIZE];  // connection string (USER), replaced by the command line's user=
  uint32_t loop;      // passes to run, at least 1; 4294967295 by default (LOOP)
  uint32_t tran;      // 1: autocommit off, the loop commits every `commit` passes (TRAN)
  uint32_t commit;    // commit every this many passes, 1 to 10000 (COMMIT)
  Seconds32 show;     // between interval reports, 10 to 3600 s (SHOW)
  PauseUnits wait;      // pause after each pass, 0 to 100000 units (WAIT)
  PauseUnits tranwait;  // pause before each commit of the loop, 0 to 100000 units (TRANWAIT)
  uint32_t skip;      // server error code whose failures are counted but not written (SKIP)
  char name[CASE_TEXT_SIZE];     // case name in the report headers (NAME)
  char logfile[CASE_TEXT_SIZE];  // log-file name pattern; empty: standard output (LOG)
  uint32_t fatal;     // error code that stops the run (FATAL)
  bool fatal_set;     // FATAL was given: a lost connection with that code stops the run instead of reconnecting
  uint32_t cfail;     // failed commits, and transactions lost with their connection
  Seconds32 time;     // run time (TIME), replaced by the command line's time=
  uint32_t param;     // when parameter lines are written: 0 never, 1 after failures, 2 also after empty results, 3 always (PARAM)
  uint32_t pscache;   // 1: a prepared statement is prepared once; 0: before every execution (PSCACHE)
  uint32_t psmode;    // 1: plain statements run prepared; 0: as text (PSMODE)
  uint32_t reconn;    // 1: a new connection after every pass, or every commit pass with TRAN (RECONN)
  Millis32 rtunit;    // width of one latency bucket, at least 1 ms (RTUNIT)
  VariableTable vt;   // the worker's variables
  const FILELIST* fdata;          // the shared value file, or null; not owned
  PREQUERY presql[MAX_PRESQL];    // pre-SQL texts, in script order
  uint32_t npresql;               // slots of `presql` in use (an empty text among them runs nothing)
  TEXTQUERY dmls[MAX_DMLS];       // statement entries; the first `count` are in use
  TESTSTATS* stats;   // the process-wide figures, or null; not owned
};

// How a script's OPTION keyword is read.
enum class ScriptOptionKind {
  Number,    // a whole number clamped into lo..hi
  Time,      // a Number that counts the unit of its field's type
  Switch,    // ON/YES/TRUE or OFF/NO/FALSE; another word gives `other`
  Duration,  // a run time: a number with units (90, 15m, 1h30m), into a field of seconds
  Choice,    // one word of `choices` (PARAM)
  Text,      // a text of at most 127 bytes; a longer one is refused
};

// One word of a Choice keyword: the word, and what check=1 says it means.
struct OptionChoice {
  const char* word;
  const char* meaning;
};

// One keyword of the OPTION section: how it is read, where it goes, and how
// check=1 and the JSON run description show it.
struct ScriptOption {
  const char* word;
  ScriptOptionKind kind;
  uint32_t TESTCASE::*number;             // the field of a Number, a Switch or a Choice
  char (TESTCASE::*text)[CASE_TEXT_SIZE];  // the field of a Text
  uint32_t lo, hi;                         // limits of a Number or a Time
  uint32_t other;                          // a Switch's value for a word that is neither ON nor OFF
  const char* unit;     // check=1: the words after a Number's or a Time's value, or a Switch's when ON
  const char* off;      // check=1: a Switch's words when OFF; a Text's when empty (null: the empty text)
  const char* command;  // the command-line keyword that replaces it, or null
  bool connection;      // a connection string: shown without its password, and not in the JSON
  // check=1's text of the value when the kind's plain form does not say
  // enough; null for the plain form.
  std::string (*describe)(const TESTCASE& tc);
  // The field of a Time or a Duration, of its unit's type.
  std::variant<std::monostate, PauseUnits TESTCASE::*, Seconds32 TESTCASE::*, Millis32 TESTCASE::*> time = {};
};

// The keywords of the OPTION section, in the order check=1 and the JSON run
// description show them.
std::span<const ScriptOption> scriptOptions();
// The words of PARAM, by its value (0 to 3).
std::span<const OptionChoice> paramChoices();
// A Choice's or a Switch's word, or a Number's digits: the value as the JSON
// run description holds it (a Text is its text).
std::string scriptOptionValue(const ScriptOption& opt, const TESTCASE& tc);

// What the parser has to say about a script, each note with the line it
// concerns: errors (input that does not fit a limit: the script must not
// run, since what would run is not what the script holds) and warnings.
constexpr int SCRIPT_NOTES_MAX = 64;
constexpr int SCRIPT_NOTE_TEXT = 256;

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
// The record is a mapping of its own: release it with freeTestCase only.
// `rng` is the worker's random stream: the case's variable table takes it
// and every value, sample and random pause of the worker is drawn from it.
// `params`, when given, says where script parameters put their values in
// `script` (its `text`): a value that the parser would take otherwise than
// written, or that is SQL outside quotes, refuses the script.
TESTCASE* getTestCase(const char* script, int degree, int workerid, const RandomStream& rng,
                      ScriptNotes* notes = nullptr, const ScriptParams* params = nullptr);
// Releases the case record itself (the loop releases what it owns inside).
void freeTestCase(TESTCASE* tcase);
// Releases what the parser gave the case inside it: the statement texts and
// the variable table. Safe to call more than once.
void freeCaseContents(TESTCASE* tcase);
// Adds a note of the caller's own (line 0: a note about no line).
void addScriptNote(ScriptNotes* notes, uint32_t line, bool error, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
// Writes the notes to `out`, one line each: "tideload: <path>:<line>: <text>"
// for errors, "tideload: warning: <path>:<line>: <text>" for warnings, and
// "tideload: warning: <text>" for a note of line 0.
void printScriptNotes(FILE* out, const ScriptNotes& notes, const char* path);
