// Run driver: command-line options, process start, worker fan-out behind the
// start barrier, the stop flag, the worker session and the process-wide summary.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <cstdio>

#include "db_test.h"
#include "db_variable.h"

constexpr int OPT_PATH_SIZE = 4096;  // script and value-file paths (the system's path limit)
constexpr int OPT_USER_SIZE = 128;
constexpr int OPT_CHARSET_SIZE = 32;
constexpr int MAX_DEGREE = 65536;
constexpr int SCRIPT_BUF_SIZE = 65536;

struct CMDOPTIONS {
  char user[OPT_USER_SIZE];
  char query[OPT_PATH_SIZE];
  char logfile[OPT_PATH_SIZE];
  char charset[OPT_CHARSET_SIZE];
  char ncharset[OPT_CHARSET_SIZE];
  char* scripts;
  FILELIST* fdata;
  TESTSTATS* stats;
  int32_t* totalthreads;
  int32_t dbconc;
  int32_t slaveid;
  int32_t degree;
  int32_t rtncode;
  int32_t runtime;
  int32_t rtunit;
  // Keyword whose value on the command line did not fit its field (null when
  // all fit); main refuses such a command line instead of cutting the value.
  const char* toolong;
};

// One `name=value` argument split in place; `val` is null when the argument
// holds no `=`.
struct OPTIONPOS {
  const char* name;
  int32_t nlen;
  const char* val;
  int32_t vlen;
};

struct TABLESPLIT {
  int32_t count;
  CMDOPTIONS* opts[MAX_DEGREE];
  pthread_t thid[MAX_DEGREE];
  int32_t status[MAX_DEGREE];
};

extern volatile int32_t exitApp;
extern volatile int32_t benchStart;
extern pthread_mutex_t LOCK_wait_concurrency;
extern pthread_cond_t COND_wait_concurrency;

void resetCommandOptions(CMDOPTIONS* cmdopts);
void getCommandValue(const char* buf, OPTIONPOS* optpos);
// Stores the value of one argument; 1 when its name is a keyword, 0 otherwise
// (also for an argument without `=` or with an empty name).
int parseCommandOption(CMDOPTIONS* cmdopt, char* line);
// Overwrites the password characters of a connection string in place.
void maskConnectionPassword(char* connstr);
int parseDuration(const char* val);  // the `time` value syntax, in seconds
void printUsage(FILE* out, const char* version1, const char* version2);

// Reads the script file; returns 0, or -1 with errno set when it cannot be read.
int readScriptFile(const char* sqlfname, char* querybuf, unsigned int maxlen);
void mysignalProc(int sign);
void signalProc(int sign);

FILE* openFile(const char* fname, int slaveid);
// Expands a log-file name pattern into `out` (at most `outsize` - 1 characters,
// always NUL-terminated); false when the expansion did not fit.
bool expandLogName(const char* fname, int slaveid, char* out, size_t outsize);
constexpr int LOG_NAME_MAX = 511;  // characters of an expanded log-file name
int runtideload(CMDOPTIONS* cmdopts);
void* threadtideload(void* p);

// Prints main's process-wide summary from `stats` to `out`; `elapsed_ms` is
// the run's elapsed time E (end - start + 1).
void printProcessSummary(FILE* out, const TESTSTATS* stats, int32_t elapsed_ms, int32_t rtunit,
                         const char* version1, const char* version2);

// The banner lines, deciphered into the caller's 128-byte buffers.
void getBanners(char* version1, char* version2);

// The whole program; main() calls it.
int tideload_main(int argc, char** argv);
