// Run driver: main, and the checks of the script, the value file and the
// command line that come before any connection. The command line is in
// options.h, a worker's session in worker.h, the supervision of the run in
// supervision.h, the LOG files in logfiles.h; the process-wide summary is
// written by report.cc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

constexpr int SCRIPT_BUF_SIZE = 65536;

// tideload's version, the client library's, and whether TLS is available.
void printVersion(FILE* out);

// Reads the script file, without a UTF-8 byte-order mark at its start;
// returns 0 (and its length in bytes, when asked), or -1 with errno set when
// it cannot be read (EFBIG when it is longer than maxlen - 1 bytes).
int readScriptFile(const char* sqlfname, char* querybuf, unsigned int maxlen, size_t* length = nullptr);
// The directory of the named workloads: `workloads` beside the program when
// it is there (a build directory, where it links to the source tree's
// examples/sysbench), else <prefix>/share/tideload/workloads for the
// program's <prefix>/bin; the real path, when it exists.
std::string workloadsDir();
// The script a query= value names: the value itself when it is a path (it
// holds a '/' or ends in .tl) or a file of that name exists; otherwise the
// workload of that name in workloadsDir(), when there is one.
std::string workloadPath(const char* query);
// The names of the workloads in workloadsDir(), in order.
std::vector<std::string> workloadNames();

// The line (1 for the first) of the first NUL byte of `len` bytes of text;
// 0 when there is none.
uint32_t firstNulLine(const char* text, size_t len);

// The whole program; main() calls it.
int tideload_main(int argc, char** argv);
