// The report streams, over a write function of their own: the C library
// hands it whole buffers, and it counts the lines of what the system would
// not take. It always reports the buffer as written, so the stream stays
// usable and the next report is tried again.
#include "output.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {

// What one stream lost. Written by its stream's write function only, which
// the C library calls under the stream's lock; read by main once every
// worker has ended.
struct StreamRecord {
  std::string name;        // as the end of the run names it
  int fd = -1;             // the descriptor written
  bool owns_fd = false;    // closed with the stream
  char* buffer = nullptr;  // the stream's buffer, STREAM_BUFFER bytes, owned; released when it closes
  // Atomic, though the C library calls the write function under the
  // stream's lock: that lock is one the thread sanitizer does not see.
  std::atomic<uint64_t> lost_lines{0};  // lines that could not be written
  std::atomic<int> first_error{0};      // errno of the first failed write
};

// A stream's buffer, of the size the C library gives a file of its own. It
// is made here, by the thread that opens the stream, rather than by the C
// library at the first write: the thread sanitizer sees no lock of the C
// library's, and would take the workers' writes through one shared stream,
// which that lock orders, for a race on a buffer another thread made.
constexpr size_t STREAM_BUFFER = 4096;

// Every stream of the run, kept after it is closed so that the end of the
// run can say what it lost, and never destroyed: the C library flushes
// standard output's stream at exit, after the destructors of statics.
std::mutex recordsLock;
std::vector<std::unique_ptr<StreamRecord>>& records = *new std::vector<std::unique_ptr<StreamRecord>>;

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
    int none = 0;
    r->first_error.compare_exchange_strong(none, n < 0 ? errno : EIO, std::memory_order_relaxed);
    // Every line's end lies in exactly one buffer: counting the ends of what
    // was not written counts each lost line once.
    r->lost_lines.fetch_add(countLines(buf + done, size - done), std::memory_order_relaxed);
    break;
  }
  return static_cast<ssize_t>(size);
}

int closeReport(void* cookie) {
  auto* r = static_cast<StreamRecord*>(cookie);
  int rc = r->owns_fd ? close(r->fd) : 0;
  r->fd = -1;
  // The stream is flushed and no longer reads or writes its buffer: the C
  // library releases only a buffer of its own making.
  delete[] r->buffer;
  r->buffer = nullptr;
  return rc;
}

FILE* openStream(int fd, bool owns_fd, const char* name, int mode) {
  StreamRecord* r;
  {
    std::lock_guard<std::mutex> g(recordsLock);
    records.push_back(std::make_unique<StreamRecord>());
    r = records.back().get();
    r->name = name;
    r->fd = fd;
    r->owns_fd = owns_fd;
  }
  cookie_io_functions_t io{};
  io.write = writeReport;
  io.close = closeReport;
  r->buffer = new (std::nothrow) char[STREAM_BUFFER];
  FILE* fp = r->buffer ? fopencookie(r, "w", io) : nullptr;
  if (!fp) {
    int saved = r->buffer ? errno : ENOMEM;
    if (owns_fd) close(fd);
    delete[] r->buffer;
    r->buffer = nullptr;
    errno = saved;
    return nullptr;
  }
  setvbuf(fp, r->buffer, mode, STREAM_BUFFER);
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
    const uint64_t lost = r->lost_lines.load(std::memory_order_relaxed);
    if (lost == 0) continue;
    streams++;
    fprintf(err, "tideload: %llu report %s could not be written to '%s': %s\n", static_cast<unsigned long long>(lost),
            lost == 1 ? "line" : "lines", r->name.c_str(), strerror(r->first_error.load(std::memory_order_relaxed)));
  }
  return streams;
}
