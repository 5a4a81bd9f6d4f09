// The report streams, over a write function of their own: the C library
// hands it whole buffers, and it counts the lines of what the system would
// not take. It always reports the buffer as written, so the stream stays
// usable and the next report is tried again.
#include "db_output.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// What one stream lost. Written by its stream's write function only, which
// the C library calls under the stream's lock; read by main once every
// worker has ended.
struct StreamRecord {
  std::string name;        // as the end of the run names it
  int fd;                  // the descriptor written
  bool owns_fd;            // closed with the stream
  uint64_t lost_lines = 0; // lines that could not be written
  int first_error = 0;     // errno of the first failed write
};

// Every stream of the run, kept after it is closed so that the end of the
// run can say what it lost.
std::mutex recordsLock;
std::vector<std::unique_ptr<StreamRecord>> records;

uint64_t countLines(const char* p, size_t n) {
  uint64_t lines = 0;
  for (const char* end = p + n; (p = static_cast<const char*>(memchr(p, '\n', end - p))) != nullptr; p++) lines++;
  return lines;
}

ssize_t writeReport(void* cookie, const char* buf, size_t size) {
  auto* r = static_cast<StreamRecord*>(cookie);
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(r->fd, buf + done, size - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A descriptor left non-blocking: wait until it takes more.
      pollfd p{r->fd, POLLOUT, 0};
      if (poll(&p, 1, -1) > 0 && !(p.revents & (POLLERR | POLLNVAL))) continue;
    }
    if (r->first_error == 0) r->first_error = n < 0 ? errno : EIO;
    // Every line's end lies in exactly one buffer: counting the ends of what
    // was not written counts each lost line once.
    r->lost_lines += countLines(buf + done, size - done);
    break;
  }
  return static_cast<ssize_t>(size);
}

int closeReport(void* cookie) {
  auto* r = static_cast<StreamRecord*>(cookie);
  int rc = r->owns_fd ? close(r->fd) : 0;
  r->fd = -1;
  return rc;
}

FILE* openStream(int fd, bool owns_fd, const char* name, int mode) {
  StreamRecord* r;
  {
    std::lock_guard<std::mutex> g(recordsLock);
    records.push_back(std::make_unique<StreamRecord>(StreamRecord{name, fd, owns_fd}));
    r = records.back().get();
  }
  cookie_io_functions_t io{};
  io.write = writeReport;
  io.close = closeReport;
  FILE* fp = fopencookie(r, "w", io);
  if (!fp) {
    int saved = errno;
    if (owns_fd) close(fd);
    errno = saved;
    return nullptr;
  }
  setvbuf(fp, nullptr, mode, mode == _IONBF ? 0 : BUFSIZ);
  return fp;
}

}  // namespace

FILE* reportStdout() {
  static FILE* out = [] {
    FILE* fp = openStream(STDOUT_FILENO, false, "standard output", isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF);
    return fp ? fp : stdout;
  }();
  return out;
}

FILE* openReportFile(int fd, const char* name) { return openStream(fd, true, name, _IOLBF); }

int printLostReports(FILE* err) {
  std::lock_guard<std::mutex> g(recordsLock);
  int streams = 0;
  for (const auto& r : records) {
    if (r->lost_lines == 0) continue;
    streams++;
    fprintf(err, "tideload: %llu report %s could not be written to '%s': %s\n",
            static_cast<unsigned long long>(r->lost_lines), r->lost_lines == 1 ? "line" : "lines", r->name.c_str(),
            strerror(r->first_error));
  }
  return streams;
}
