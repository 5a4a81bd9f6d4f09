// The workers' LOG files: names and shared streams.
#include "logfiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "output.h"

bool expandLogName(const char* fname, int workerid, char* out, size_t outsize) {
  if (outsize == 0) return false;
  time_t now = time(nullptr);
  struct tm lt;
  localtime_r(&now, &lt);
  size_t len = 0;
  out[0] = '\0';
  for (const char* p = fname; *p; p++) {
    char piece[32];
    if (*p != '%') {
      piece[0] = *p;
      piece[1] = '\0';
    } else {
      p++;
      switch (*p) {
        case '\0': p--; piece[0] = '\0'; break;  // a trailing '%' gives nothing
        case 'Y': case 'y': std::snprintf(piece, sizeof piece, "%04d", lt.tm_year + 1900); break;
        case 'M': case 'm': std::snprintf(piece, sizeof piece, "%02d", lt.tm_mon + 1); break;
        case 'D': case 'd': std::snprintf(piece, sizeof piece, "%02d", lt.tm_mday); break;
        case 'W': case 'w': std::snprintf(piece, sizeof piece, "%d", lt.tm_wday); break;
        case 'P': case 'p': std::snprintf(piece, sizeof piece, "%05d", workerid); break;
        case 'T': case 't': std::snprintf(piece, sizeof piece, "%ld", static_cast<long>(now)); break;
        default: piece[0] = *p; piece[1] = '\0'; break;
      }
    }
    size_t plen = std::strlen(piece);
    if (len + plen > outsize - 1) {
      std::memcpy(out + len, piece, outsize - 1 - len);
      out[outsize - 1] = '\0';
      return false;
    }
    std::memcpy(out + len, piece, plen + 1);
    len += plen;
  }
  return true;
}

namespace {

// Opens the log file of an expanded name: '+' appends, anything else is
// created or emptied. Every write goes to the end of the file: workers whose
// patterns give the same name interleave their lines instead of overwriting
// each other from offset 0. The stream is a report stream, line buffered:
// whole lines per write, so lines of workers sharing a file never tear, and
// lines that cannot be written are counted.
FILE* openExpanded(const char* name) {
  const bool append = name[0] == '+';
  const char* path = append ? name + 1 : name;
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (append ? 0 : O_TRUNC), 0666);
  if (fd < 0) return nullptr;
  return openReportFile(fd, path);
}

// The worker's log-file name; false, with errno ENAMETOOLONG, when it does
// not fit (it would name some other file: no log instead).
bool logName(const char* fname, int workerid, char (&name)[LOG_NAME_MAX + 1]) {
  if (expandLogName(fname, workerid, name, sizeof name)) return true;
  errno = ENAMETOOLONG;
  return false;
}

}  // namespace

FILE* openFile(const char* fname, int workerid) {
  char name[LOG_NAME_MAX + 1];
  return logName(fname, workerid, name) ? openExpanded(name) : nullptr;
}

namespace {

// The log files open in the run, by expanded name: workers whose names
// expand alike share one stream, so that a report written under the
// stream's lock is one block in the file, never interleaved with another
// worker's report.
struct SharedLog {
  std::string name;
  FILE* fp;
  int users;
};
std::mutex sharedLogsLock;
std::vector<SharedLog> sharedLogs;

}  // namespace

FILE* openLogFile(const char* fname, int workerid) {
  char name[LOG_NAME_MAX + 1];
  if (!logName(fname, workerid, name)) return nullptr;
  std::lock_guard<std::mutex> g(sharedLogsLock);
  for (SharedLog& log : sharedLogs)
    if (log.name == name) {
      log.users++;
      return log.fp;
    }
  FILE* fp = openExpanded(name);
  if (fp) sharedLogs.push_back({name, fp, 1});
  return fp;
}

void closeLogFile(FILE* fp) {
  if (!fp) return;
  std::lock_guard<std::mutex> g(sharedLogsLock);
  for (size_t i = 0; i < sharedLogs.size(); i++)
    if (sharedLogs[i].fp == fp) {
      if (--sharedLogs[i].users == 0) {
        std::fclose(fp);
        sharedLogs.erase(sharedLogs.begin() + static_cast<std::ptrdiff_t>(i));
      }
      return;
    }
  std::fclose(fp);
}

void warnLogNotOpened(const char* pattern, int workerid, int err) {
  static std::mutex lock;
  static std::vector<int> said;
  char name[LOG_NAME_MAX + 1];
  expandLogName(pattern, workerid, name, sizeof name);
  std::lock_guard<std::mutex> g(lock);
  for (int e : said)
    if (e == err) return;
  said.push_back(err);
  std::fprintf(stderr, "tideload: warning: cannot open log file '%s': %s; the reports go to standard output\n", name,
               std::strerror(err));
}
