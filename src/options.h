// The command line: its record, and the one table of its keywords that the
// parser, the usage text, check=1's listing, the JSON run description and
// the hints of the warnings all read. A keyword is one row of the table plus
// what the program does with its field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

#include "clocks.h"
#include "db_mysql.h"
#include "script_params.h"

constexpr int OPT_PATH_SIZE = 4096;  // script and value-file paths (the system's path limit)
constexpr int OPT_USER_SIZE = 128;
constexpr int OPT_CHARSET_SIZE = 32;
constexpr int OPT_METRICS_SIZE = 272;  // [a host name of 255]:65535
constexpr int MAX_DEGREE = 65536;
constexpr int32_t DEFAULT_GRACE = 10;        // seconds a stopped run waits before cancelling
constexpr int32_t MAX_WAIT_SECONDS = 86400;  // bound of connect_timeout and grace
constexpr double MAX_RATE = 10000000;        // passes per second of rate=
constexpr int32_t MAX_LATENCY_LIMIT_MS = 3600000;  // latency_limit=: one hour

// The command line, as main reads it; workers read it through their RunPlan.
struct CMDOPTIONS {
  char user[OPT_USER_SIZE];        // connection string (user=), replaces the script's USER
  char query[OPT_PATH_SIZE];       // path of the script file (query=)
  char valuefile[OPT_PATH_SIZE];   // path of the value file (data=); empty: none
  char charset[OPT_CHARSET_SIZE];  // character set of the connections (charset=); empty: the library's
  int32_t degree;           // number of workers, 1 to 65536 (degree=)
  int32_t runtime;          // run time in seconds, replaces the script's TIME; 0: the script's (time=)
  int32_t connect_timeout;  // seconds for a worker's whole connect phase (connect_timeout=)
  int32_t grace;            // seconds a stopped run waits before cancelling statements (grace=)
  int32_t progress;         // seconds between progress lines of the whole run; 0: none (progress=)
  char json[OPT_PATH_SIZE]; // path of the JSON results written at the end; empty: none (json=)
  uint64_t seed;            // the run's seed of the workers' generators (seed=, or from the clock)
  bool seed_given;          // seed= named it, so the run replays
  bool check;               // print what the script and the value file say, and connect nowhere (check=1)
  bool strict;              // any warning stops the run before it connects (strict=1)
  bool version;             // print the version and the client library's, and exit 0 (version=1, --version)
  bool report_summary;      // the workers' reports go only to their LOG files (report=summary)
  double rate;              // passes per second of the whole process; 0: a closed loop (rate=)
  uint32_t schedule;        // ScheduleKind: how rate='s starts are spaced (schedule=)
  int32_t latency_limit;    // ms; under rate=, a pass later than this is late, one due longer ago skipped (latency_limit=)
  int32_t warmup;           // seconds run before the measured time (warmup=)
  char metrics[OPT_METRICS_SIZE];  // where the Prometheus endpoint listens, [HOST:]PORT; empty: none (metrics=)
  int32_t metrics_linger;   // seconds the endpoint serves the final figures after the run (metrics_linger=)
  // TLS, option files and authentication of every connection (ssl_mode=,
  // ssl_ca=, ssl_capath=, ssl_cert=, ssl_key=, ssl_cipher=, tls_version=,
  // defaults_file=, defaults_group=, default_auth=, plugin_dir=).
  DBCONNSETTINGS conn;
  char node[16];            // this process's place in a fleet: i/n or auto (node=); empty: alone
  char start[40];           // when the fleet starts: ISO 8601 UTC or Unix seconds (start=); empty: once ready
  char run[128];            // the id that the fleet's results share (run=); empty: from the script and start=
  // What main reads from node= and start=.
  int32_t node_index;       // 1 for the first node; 1 without node=
  int32_t node_count;       // nodes of the fleet; 1 without node=
  UnixMs start_at;          // start= read; the epoch itself: none
  // Keyword whose value on the command line did not fit its field (null when
  // all fit); main refuses such a command line instead of cutting the value.
  const char* toolong;
  // A keyword of the table that the program does not carry out yet (null
  // when none was given); main refuses such a command line.
  const char* unbuilt;
  // The script's parameters (define=NAME=VALUE, one argument each): the
  // texts as given, a later one for a name in the place of the earlier.
  char defines[DEFINES_MAX][DEFINE_TEXT_SIZE];
  uint32_t ndefines;
  uint32_t defines_dropped;  // define= arguments beyond DEFINES_MAX names; main refuses them
};

// One `name=value` argument split in place; `val` is null when the argument
// holds no `=`.
struct OPTIONPOS {
  const char* name;
  int32_t nlen;
  const char* val;
  int32_t vlen;
};

// How a keyword's value is read.
enum class KeywordKind {
  Text,      // copied into a text field; a value that does not fit is refused (toolong)
  CutText,   // copied into a text field; a value that does not fit is cut, with a warning
  Count,     // a whole number clamped into lo..hi
  Switch,    // 0 or 1, clamped, into a bool
  Duration,  // a run time: a number with units (90, 15m, 1h30m), seconds
  Seed,      // a number from 0 to 2^64 - 1; anything else: a seed from the clock
  Report,    // full or summary
  SslMode,   // one of the TLS modes; another value is kept to be refused before any connect
  Isolation, // one of the isolation levels or server; another value is kept to be refused likewise
  Rate,      // passes per second, a decimal number (fractions too) from 0 to MAX_RATE
  Schedule,  // poisson or uniform
  Define,    // NAME=VALUE of a script parameter; one argument per name, the keyword repeats
  Ignored,   // taken and without effect
  Unbuilt,   // named in the table, refused until the program carries it out
};

// Where a keyword shows in check=1's "command line" section: the line (1
// for the first, 0 nowhere) and the place on it.
struct CheckPlace {
  uint8_t line;
  uint8_t position;
};

// One keyword of the command line.
struct CommandKeyword {
  const char* name;
  KeywordKind kind;
  size_t field;       // offset of its field in CMDOPTIONS (Text, CutText, Count, Switch)
  size_t size;        // size of a text field
  int32_t lo, hi;     // limits of a Count or a Switch
  int32_t by_default;  // a Count's value when the command line does not name it
  const char* unit;   // of a Count, as check=1 shows it after the number ("s"), or ""
  const char* usage;  // its line of the usage text, or null when the usage does not name it
  CheckPlace check;   // where check=1 shows it
  const char* unset;  // check=1's text for an empty text field
  bool json;          // the JSON run description's "command_line" holds it
};

// Every keyword the command line takes, in the order of the usage text.
std::span<const CommandKeyword> commandTable();
// The row of a keyword (any case), or null.
const CommandKeyword* findCommandKeyword(const char* name, size_t len);

void resetCommandOptions(CMDOPTIONS* cmdopts);
void getCommandValue(const char* buf, OPTIONPOS* optpos);
// Stores the value of one argument; 1 when its name is a keyword, 0 otherwise
// (also for an argument without `=` or with an empty name). `warning`, when
// given, receives what was skipped or taken otherwise than written (empty
// when nothing).
int parseCommandOption(CMDOPTIONS* cmdopt, char* line, char* warning = nullptr, size_t wsize = 0);
// Whether the argument names `keyword` (any case).
bool argumentNames(const OPTIONPOS& op, const char* keyword);
// The number of characters a keyword's value may hold (text keywords).
int valueLimit(const char* keyword);
void printUsage(FILE* out, const char* version1, const char* version2);
// Writes check=1's "command line" section, each keyword as its row says.
void printCommandCheck(FILE* out, const CMDOPTIONS& opts);
// The value a keyword shows in the JSON run description.
std::string commandJsonValue(const CommandKeyword& kw, const CMDOPTIONS& opts);
// The names of the keywords the program carries out (every row but the
// unbuilt ones): the documents and the shell completion list the same.
std::span<const char* const> commandKeywords();
