// The workers' LOG files: their names, expanded from the script's pattern,
// and the streams that workers whose names expand alike share.
#pragma once

#include <cstddef>
#include <cstdio>

constexpr int LOG_NAME_MAX = 511;  // characters of an expanded log-file name

// Expands a log-file name pattern into `out` (at most `outsize` - 1 characters,
// always NUL-terminated); false when the expansion did not fit.
bool expandLogName(const char* fname, int workerid, char* out, size_t outsize);
// Opens the log file of a pattern for one worker, a stream of its own.
FILE* openFile(const char* fname, int workerid);
// A worker's log file: the stream of every worker whose name expands alike
// is the same one, opened (and emptied) once; closeLogFile closes it when its
// last worker lets go of it.
FILE* openLogFile(const char* fname, int workerid);
void closeLogFile(FILE* fp);
// A LOG file that cannot be opened: the worker's reports go to standard
// output, and standard error says why, once for each kind of failure (the
// workers of one pattern fail alike).
void warnLogNotOpened(const char* pattern, int workerid, int err);
