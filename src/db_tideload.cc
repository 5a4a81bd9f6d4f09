// Run driver: the command line, the start of the process, the workers behind
// the start barrier, the worker session around the execution loop and the
// process-wide summary.
#include "db_tideload.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "banner.h"
#include "db_check.h"
#include "db_des3.h"
#include "db_loop.h"
#include "db_mysql.h"
#include "db_output.h"
#include "db_report.h"
#include "db_results.h"
#include "db_text.h"
#include "clocks.h"
#include "value_file.h"

namespace {

constexpr int CONNECT_ATTEMPTS = 5;
constexpr uint32_t CONNECT_PAUSE_UNITS = 1000;  // 100 ms between connect attempts
constexpr useconds_t SPAWN_PAUSE_US = 100000;   // after every hundredth worker
constexpr int SUPERVISE_POLL_MS = 50;           // main looks at the workers this often
// A worker's stack. The deepest worker path (connect with its TLS and
// authentication, a report with 512 buckets on the stack, formatted output)
// uses under 40 KiB; the bound leaves a wide margin. The sanitizers' frames
// are several times larger (GCC says so with __SANITIZE_*, clang with
// __has_feature).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TIDELOAD_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TIDELOAD_SANITIZED 1
#endif
#endif
#ifdef TIDELOAD_SANITIZED
constexpr size_t WORKER_STACK_SIZE = 4 << 20;
#else
constexpr size_t WORKER_STACK_SIZE = 512 << 10;
#endif
// Descriptors the process holds besides its workers' (standard streams, the
// script, the value file, libraries, the results file).
constexpr uint64_t PROCESS_FILES = 64;

}  // namespace

// ---------------------------------------------------------------- version

void printVersion(FILE* out) {
  const DBCLIENTINFO lib = db_mysql_client_info();
  std::fprintf(out, "tideload %s\nclient library: %s %s\nTLS: %s%s\n", TIDELOAD_VERSION, lib.name, lib.version,
               lib.tls[0] ? "yes, " : "no", lib.tls);
}

// ------------------------------------------------------------ start, stop

int readScriptFile(const char* sqlfname, char* querybuf, unsigned int maxlen, size_t* length) {
  std::memset(querybuf, 0, maxlen);
  int fd = open(sqlfname, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t total = 0;
  while (total < maxlen - 1) {
    ssize_t n = read(fd, querybuf + total, maxlen - 1 - total);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int saved = errno;
      close(fd);
      std::memset(querybuf, 0, maxlen);
      errno = saved;
      return -1;
    }
    if (n == 0) break;
    total += static_cast<size_t>(n);
  }
  // A full buffer: one more byte means the script does not fit, and a cut
  // script could run a statement cut short (a delete without its where).
  if (total == maxlen - 1) {
    char extra;
    ssize_t n;
    while ((n = read(fd, &extra, 1)) < 0 && errno == EINTR) {
    }
    if (n != 0) {
      int saved = n < 0 ? errno : EFBIG;
      close(fd);
      std::memset(querybuf, 0, maxlen);
      errno = saved;
      return -1;
    }
  }
  close(fd);
  // A UTF-8 byte-order mark that an editor put before the first word is no
  // part of the script.
  if (total >= 3 && std::memcmp(querybuf, "\xEF\xBB\xBF", 3) == 0) {
    std::memmove(querybuf, querybuf + 3, total - 3);
    total -= 3;
    std::memset(querybuf + total, 0, 3);
  }
  if (length) *length = total;
  return 0;
}

uint32_t firstNulLine(const char* text, size_t len) {
  const char* nul = static_cast<const char*>(std::memchr(text, 0, len));
  if (!nul) return 0;
  uint32_t line = 1;
  for (const char* p = text; p < nul; p++) line += *p == '\n';
  return line;
}

void getBanners(char* version1, char* version2) {
  std::memcpy(version1, banner_version1, 128);
  std::memcpy(version2, banner_version2, 128);
  orca_decrypt_char128(reinterpret_cast<unsigned char*>(version1));
  orca_decrypt_char128(reinterpret_cast<unsigned char*>(version2));
  version1[127] = '\0';
  version2[127] = '\0';
}

// ------------------------------------------------------------ the session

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

namespace {

// Opens the worker's connection on its record: up to CONNECT_ATTEMPTS
// attempts, 100 ms apart, all within `connect_timeout` seconds (the session
// set-up included), and none after a stop request; main's cancel ends an
// attempt under way. `tried` tells whether an attempt was made at all.
bool connectWorker(MYDATABASE* db, const CMDOPTIONS* opts, DBCONNERROR* err, bool* tried) {
  const uint64_t budget_ms = static_cast<uint64_t>(opts->connect_timeout) * 1000;
  const uint32_t start = mymclock();
  *tried = false;
  for (int attempt = 1; attempt <= CONNECT_ATTEMPTS && !stopRequested(); attempt++) {
    uint64_t used = mymclock() - start;
    if (attempt > 1 && used >= budget_ms) break;
    *tried = true;
    uint64_t left = used < budget_ms ? budget_ms - used : 1;
    if (db_mysql_open(db, err, static_cast<uint32_t>(left))) return true;
    if (attempt < CONNECT_ATTEMPTS) sleepInterval(CONNECT_PAUSE_UNITS);
  }
  return false;
}

// A stream that takes every write and keeps nothing: the reports of a
// worker that report=summary leaves without an output. One for the process.
FILE* discardStream() {
  static FILE* const sink = [] {
    cookie_io_functions_t io{};
    io.write = [](void*, const char*, size_t n) -> ssize_t { return static_cast<ssize_t>(n); };
    FILE* f = fopencookie(nullptr, "w", io);
    if (!f) f = std::fopen("/dev/null", "we");
    return f ? f : stdout;  // no memory for even a stream: the reports show after all
  }();
  return sink;
}

// The command line overrides what the script says.
void applyOverrides(TESTCASE* tcase, const RunPlan* plan) {
  const CMDOPTIONS* opts = plan->opts;
  tcase->fdata = plan->fdata;
  if (opts->runtime != 0) tcase->time = static_cast<uint32_t>(opts->runtime);
  if (opts->user[0]) copyField(tcase->user, sizeof tcase->user, opts->user, std::strlen(opts->user));
}

// A LOG file that cannot be opened: the worker's reports go to standard
// output, and standard error says why, once for each kind of failure (the
// workers of one pattern fail alike).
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

void publishConnection(WorkerSlot* slot, MYDATABASE* db) {
  std::lock_guard<std::mutex> g(slot->lock);
  slot->db = db;
}

}  // namespace

void StartGate::arrive() {
  std::lock_guard<std::mutex> g(lock);
  arrived++;
  changed.notify_all();
}

void StartGate::arriveAndWait() {
  std::unique_lock<std::mutex> g(lock);
  arrived++;
  changed.notify_all();
  // Timed waits: a stop request is seen even if nobody opens the gate.
  while (!open && !stopRequested()) changed.wait_for(g, std::chrono::milliseconds(100));
}

void StartGate::finish() {
  std::lock_guard<std::mutex> g(lock);
  finished++;
  changed.notify_all();
}

int runWorker(WorkerSlot* slot) {
  const RunPlan* plan = slot->plan;
  char version1[128], version2[128];
  getBanners(version1, version2);
  TESTCASE* tcase = getTestCase(plan->script, plan->opts->degree, slot->workerid,
                                randomStreamFor(plan->opts->seed, static_cast<uint32_t>(slot->workerid)));
  if (!tcase) {  // main checked the script: only a lack of memory gets here
    plan->gate->arrive();
    return WORKER_NO_CONNECT;
  }
  applyOverrides(tcase, plan);
  tcase->stats = slot->warm ? slot->warm : slot->stats;

  // Opened before connecting, so the log exists even when the worker never connects.
  FILE* fplog = tcase->logfile[0] ? openLogFile(tcase->logfile, slot->workerid) : nullptr;
  if (tcase->logfile[0] && !fplog) warnLogNotOpened(tcase->logfile, slot->workerid, errno);
  // With report=summary, a worker without a log of its own writes nothing:
  // standard output holds main's summary alone.
  const bool quiet = !fplog && plan->opts->report_summary;
  FILE* out = fplog ? fplog : quiet ? discardStream() : reportStdout();

  // The record is in main's reach before the connect starts, so that a stop
  // can cancel the connect like a statement.
  DBCONNERROR err{};
  bool tried = true;
  const CMDOPTIONS* opts = plan->opts;
  MYDATABASE* db = db_mysql_create(tcase->user, opts->charset, slot->workerid, &err,
                                   static_cast<unsigned int>(opts->connect_timeout));
  if (db) {
    publishConnection(slot, db);
    if (!connectWorker(db, opts, &err, &tried)) {
      publishConnection(slot, nullptr);
      db_mysql_disconnect(db);
      db = nullptr;
    }
  }
  int result = WORKER_OK;
  if (!db) {
    plan->gate->arrive();
    // A worker stopped before it could try has nothing to report.
    if (tried) {
      // Why it could not connect is said somewhere, also with report=summary.
      FILE* login = quiet ? stderr : out;
      std::fprintf(login, "LOGIN-%05u : %s\n", err.errcode, err.errmsg[0] ? err.errmsg : "cannot connect");
      std::fflush(login);
      result = WORKER_NO_CONNECT;
    }
    freeCaseContents(tcase);  // the loop never ran to release it
  } else {
    plan->gate->arriveAndWait();
    std::fprintf(out, "%s\n%s\n", version1, version2);
    std::fflush(out);
    PassPacing pacing{};
    {
      std::lock_guard<std::mutex> g(plan->gate->lock);
      pacing.anchor_ns = plan->gate->start_ns;
    }
    pacing.rate = opts->rate;
    pacing.kind = static_cast<ScheduleKind>(opts->schedule);
    pacing.degree = static_cast<uint32_t>(opts->degree);
    pacing.limit_ns = static_cast<uint64_t>(opts->latency_limit) * 1000000u;
    pacing.warmup_ns = static_cast<uint64_t>(opts->warmup) * 1000000000u;
    pacing.measured = slot->stats;
    switch (runTestCase(out, db, tcase, &pacing)) {
      case RUN_FATAL: result = WORKER_FATAL; break;
      case RUN_NO_RECONNECT: result = WORKER_NO_RECONNECT; break;
      case RUN_IDLE: result = WORKER_IDLE; break;
      case RUN_NOT_RUN: result = WORKER_NOT_RUN; break;
      default: result = WORKER_OK; break;
    }
    publishConnection(slot, nullptr);
    db_mysql_disconnect(db);
  }
  freeTestCase(tcase);
  closeLogFile(fplog);
  return result;
}

void* workerThread(void* p) {
  WorkerSlot* slot = static_cast<WorkerSlot*>(p);
  db_mysql_thread_start();
  slot->result = runWorker(slot);
  db_mysql_thread_end();
  slot->plan->gate->finish();
  return nullptr;
}

// ------------------------------------------------------------ main

namespace {

// Signals seen, for the rule that a second one ends the grace period.
std::atomic<int32_t> signalsSeen{0};

void onStopSignal(int sig) {
  signalsSeen.fetch_add(1, std::memory_order_relaxed);
  raiseStopFor(STOP_SIGNAL, 0, static_cast<uint32_t>(sig));
}

// The signals that stop a run with its summaries: SIGHUP too, which a
// dropped terminal or ssh session sends.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGABRT, SIGHUP};

// The one place that decides what the stop signals do: ask every worker to
// stop. Worker threads block them, so main alone receives them.
void installStopHandlers() {
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : kStopSignals) sigaction(sig, &sa, nullptr);
  // A connection the server or a cancel closed must fail the write, not end
  // the process.
  signal(SIGPIPE, SIG_IGN);
}

void blockStopSignals(int how) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kStopSignals) sigaddset(&set, sig);
  pthread_sigmask(how, &set, nullptr);
}

struct RunTally {
  uint32_t start_time = 0;  // millisecond clock: the start of E
  uint32_t end_time = 0;
  std::string start_utc, end_utc;
  uint32_t measured_start = 0;  // millisecond clock: the end of the warm-up (the start of the run without one)
  std::string measured_start_utc;
  uint64_t behind = 0;          // rate=: passes due but not started at the end
  int created = 0;          // worker threads started
  bool stopped_in_startup = false;
  int count[WORKER_RESULTS] = {};
};

void cancelRunningStatements(WorkerSlot* slots, int n) {
  for (int i = 0; i < n; i++) {
    std::lock_guard<std::mutex> g(slots[i].lock);
    if (slots[i].db) db_mysql_cancel(slots[i].db);
  }
}

// Waits until every worker has finished. After a stop request, or when the
// run has outlived its run time, the workers get `grace` seconds to end
// their statements; then the statements still running are cancelled (a
// second signal cancels them at once), so that no run ever needs SIGKILL.
void superviseWorkers(StartGate* gate, WorkerSlot* slots, int created, uint32_t run_start,
                      uint64_t run_ms, uint64_t grace_ms, RunFollower* follower,
                      const std::vector<TESTSTATS*>& workers) {
  uint32_t stop_at = 0;
  bool stop_seen = false;
  int32_t signals_at_stop = 0;
  uint32_t last_cancel = 0;
  bool cancelled = false;
  std::unique_lock<std::mutex> g(gate->lock);
  while (gate->finished < created) {
    gate->changed.wait_for(g, std::chrono::milliseconds(SUPERVISE_POLL_MS));
    uint32_t now = mymclock();
    int running = created - gate->finished;
    g.unlock();
    followRun(follower, workers, now, running, false);
    g.lock();
    if (!stop_seen && stopRequested()) {
      stop_seen = true;
      stop_at = now;
      signals_at_stop = signalsSeen.load();
    }
    // A signal after the one that stopped the run (or any signal, when
    // something else stopped it) does not wait for the grace. Two signals in
    // quick succession may both come before this loop sees the stop (while
    // main starts the workers or waits for them to connect).
    const int32_t signals = signalsSeen.load();
    const bool again = signals_at_stop == 0 ? signals > 0 : signals > 1;
    bool due = (stop_seen && (now - stop_at >= grace_ms || again)) ||
               static_cast<uint64_t>(now - run_start) > run_ms + grace_ms;
    // Repeated while workers remain: one may have been between statements.
    if (due && (!cancelled || now - last_cancel >= 1000)) {
      raiseStop();
      g.unlock();
      cancelRunningStatements(slots, created);
      g.lock();
      cancelled = true;
      last_cancel = now;
    }
  }
}

void runWorkers(const RunPlan* plan, uint32_t run_seconds, TESTSTATS* stats, TESTSTATS* warm_stats,
                RunFollower* follower, RunTally* tally) {
  const CMDOPTIONS* opts = plan->opts;
  StartGate* gate = plan->gate;
  const int degree = opts->degree;
  WorkerSlot* slots = new (std::nothrow) WorkerSlot[degree];
  if (!slots) {
    tally->count[WORKER_NOT_STARTED] = degree;
    return;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
  // A bounded stack: the default 8 MiB each would reserve 80 GiB of address
  // space for 10,000 workers.
  pthread_attr_setstacksize(&attr, WORKER_STACK_SIZE);
  // One worker runs without the start barrier: E covers its connect too.
  if (degree == 1) {
    tally->start_time = mymclock();
    tally->start_utc = utcNow();
  }
  int created = 0;
  for (int i = 0; i < degree && !stopRequested(); i++) {
    WorkerSlot* slot = &slots[i];
    slot->plan = plan;
    slot->workerid = i + 1;
    slot->stats = allocStats(plan->count);
    if (opts->warmup > 0) slot->warm = allocStats(plan->count);
    if (!slot->stats || (opts->warmup > 0 && !slot->warm)) {
      tally->count[WORKER_NOT_STARTED]++;
      continue;
    }
    // The thread inherits the blocked signals, so that they all reach main;
    // main takes them again between two threads.
    blockStopSignals(SIG_BLOCK);
    int rc = pthread_create(&slot->thread, &attr, workerThread, slot);
    blockStopSignals(SIG_UNBLOCK);
    if (rc == 0) {
      slot->created = true;
      created++;
    } else {
      tally->count[WORKER_NOT_STARTED]++;
    }
    if (i % 100 == 99) usleep(SPAWN_PAUSE_US);  // paced, so connects do not all land at once
  }
  pthread_attr_destroy(&attr);
  tally->created = created;
  tally->stopped_in_startup = created + tally->count[WORKER_NOT_STARTED] < degree;

  // The run starts the moment the last started worker has connected (or
  // failed to).
  {
    std::unique_lock<std::mutex> g(gate->lock);
    while (gate->arrived < created && !stopRequested())
      gate->changed.wait_for(g, std::chrono::milliseconds(SUPERVISE_POLL_MS));
    if (gate->arrived < created) tally->stopped_in_startup = true;
    if (degree > 1) {
      tally->start_time = mymclock();
      tally->start_utc = utcNow();
    }
    gate->start_ns = monotonicNs();
    gate->open = true;
    gate->changed.notify_all();
  }
  std::vector<TESTSTATS*> workers, warm;
  for (int i = 0; i < degree; i++) {
    if (!slots[i].created) continue;
    workers.push_back(slots[i].stats);
    if (slots[i].warm) warm.push_back(slots[i].warm);
  }
  uint32_t run_start = mymclock();
  const uint32_t warmup_ms = static_cast<uint32_t>(opts->warmup) * 1000u;
  tally->measured_start = run_start + warmup_ms;
  tally->measured_start_utc = utcNow(warmup_ms);
  startFollowing(follower, run_start, warmup_ms, warm);
  superviseWorkers(gate, slots, created, run_start, (static_cast<uint64_t>(run_seconds) + opts->warmup) * 1000,
                   static_cast<uint64_t>(opts->grace) * 1000, follower, workers);
  for (int i = 0; i < degree; i++)
    if (slots[i].created) pthread_join(slots[i].thread, nullptr);
  tally->end_time = mymclock();
  tally->end_utc = utcNow();
  followRun(follower, workers, tally->end_time, 0, true);
  tally->behind = passesBehindAll(workers, monotonicNs());
  for (int i = 0; i < degree; i++) {
    if (slots[i].created) {
      tally->count[slots[i].result]++;
      mergeStats(stats, *slots[i].stats, true);
      if (slots[i].warm && warm_stats) mergeStats(warm_stats, *slots[i].warm, true);
    }
    freeStats(slots[i].stats);
    freeStats(slots[i].warm);
  }
  delete[] slots;
}

// Says once what of the value file is not used; returns how many notes it wrote.
uint32_t printValueFileNotes(const FILELIST* f, const char* path) {
  uint32_t notes = 0;
  if (f->rest_unread && ++notes)
    std::fprintf(stderr, "tideload: value file '%s': only the first %u data rows are used; the rest was not read\n",
                 path, f->rows - 1);
  else if (f->datarows_in_file > f->rows - 1 && ++notes)
    std::fprintf(stderr, "tideload: value file '%s': only the first %u of %llu data rows are used\n", path,
                 f->rows - 1, static_cast<unsigned long long>(f->datarows_in_file));
  if (f->columns_in_file > static_cast<uint32_t>(VALUE_LIST_MAX) && ++notes)
    std::fprintf(stderr, "tideload: value file '%s': only the first %d of %u columns are used\n", path,
                 VALUE_LIST_MAX, f->columns_in_file);
  if (f->cut_values && ++notes)
    std::fprintf(stderr, "tideload: value file '%s': %u %s longer than %d bytes %s cut to %d bytes\n", path,
                 f->cut_values, f->cut_values == 1 ? "value" : "values", VALUE_ITEM_MAX,
                 f->cut_values == 1 ? "is" : "are", VALUE_ITEM_MAX);
  if (f->quoted_line && ++notes)
    std::fprintf(stderr,
                 "tideload: value file '%s': line %u holds a quoted field; quotes are not read, they stay part of "
                 "the value\n",
                 path, f->quoted_line);
  return notes;
}

void printWorkerTally(const RunTally& t, int degree) {
  struct Line {
    int result;
    const char* what;
  } lines[] = {
      {WORKER_NO_CONNECT, "could not connect"},
      {WORKER_NOT_STARTED, "could not be started"},
      {WORKER_FATAL, "stopped on their fatal error code"},
      {WORKER_NO_RECONNECT, "could not reconnect before the run ended"},
      {WORKER_IDLE, "stopped on the idle rule"},
      {WORKER_NOT_RUN, "could not prepare any of their statements and ran nothing"},
  };
  if (t.stopped_in_startup)
    std::fprintf(stderr, "tideload: stopped during start-up: %d of %d workers started\n", t.created, degree);
  for (const Line& l : lines)
    if (t.count[l.result])
      std::fprintf(stderr, "tideload: %d of %d workers %s\n", t.count[l.result], degree, l.what);
}

// The line that says why a run ended before its LOOP or TIME: a stop asked
// for by a signal, a FATAL code or the idle rule, or no worker that ran at
// all. `at`: when, in seconds from the start of the run.
void printStopLine(FILE* out, const StopReason& why, const RunTally& t, int degree) {
  const uint32_t at_ms = why.cause != STOP_NONE ? why.at_ms : t.end_time;
  const int32_t since = static_cast<int32_t>(at_ms - t.start_time);
  const double at = since > 0 ? since / 1000.0 : 0.0;
  switch (why.cause) {
    case STOP_IDLE:
      std::fprintf(out,
                   "tideload: stopped at %.1f s: SQL%02d did not succeed once in the last %u s interval (the "
                   "idle rule)\n",
                   at, why.sql, why.detail);
      return;
    case STOP_FATAL:
      std::fprintf(out, "tideload: stopped at %.1f s: SQL%02d failed with error %u, the case's FATAL code\n",
                   at, why.sql, why.detail);
      return;
    case STOP_SIGNAL: {
      const int sig = static_cast<int>(why.detail);
      const char* name = sig == SIGINT    ? "SIGINT"
                         : sig == SIGTERM ? "SIGTERM"
                         : sig == SIGABRT ? "SIGABRT"
                         : sig == SIGHUP  ? "SIGHUP"
                                          : "a signal";
      std::fprintf(out, "tideload: stopped at %.1f s: %s received\n", at, name);
      return;
    }
    case STOP_NONE: break;
  }
  // Every worker ended before its first pass: the run ended as it began.
  const int never = t.count[WORKER_NOT_STARTED] + t.count[WORKER_NO_CONNECT] + t.count[WORKER_NOT_RUN];
  if (degree == 1 && never == 1)
    std::fprintf(out, "tideload: stopped at %.1f s: the worker failed before its first pass\n", at);
  else if (degree > 1 && never == degree)
    std::fprintf(out, "tideload: stopped at %.1f s: all %d workers failed before their first pass\n", at,
                 degree);
}

// What main holds for a run, released on every way out.
struct RunInputs {
  char* script = nullptr;           // the script text, SCRIPT_BUF_SIZE bytes
  FILELIST* fdata = nullptr;        // the value file, or null
  TESTCASE* checked = nullptr;      // the script as worker 1 reads it; null for an empty script
  ScriptNotes* argNotes = nullptr;  // what the command line skipped or took otherwise
  ScriptNotes* notes = nullptr;     // what the script and its references need said
  TESTSTATS* stats = nullptr;       // the workers' figures, added up
  TESTSTATS* warm = nullptr;        // warmup=: the warm-up's figures, added up
  uint32_t warnings = 0;            // warnings of all kinds, for check=1 and strict=1

  bool allocate() {
    script = static_cast<char*>(std::malloc(SCRIPT_BUF_SIZE));
    argNotes = static_cast<ScriptNotes*>(std::calloc(1, sizeof(ScriptNotes)));
    notes = static_cast<ScriptNotes*>(std::calloc(1, sizeof(ScriptNotes)));
    stats = static_cast<TESTSTATS*>(std::calloc(1, sizeof(TESTSTATS)));
    return script && argNotes && notes && stats;
  }
  ~RunInputs() {
    if (checked) {
      freeCaseContents(checked);
      freeTestCase(checked);
    }
    if (fdata) freeFileValueList(fdata);
    std::free(script);
    std::free(argNotes);
    std::free(notes);
    std::free(stats);
    std::free(warm);
  }
};

// The soft limit on open files goes up to the hard limit; a degree that
// needs more descriptors than that is refused before any connection, instead
// of workers failing one by one at connect time.
bool checkOpenFiles(const CMDOPTIONS& opts, const TESTCASE* tc) {
  rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return true;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  const uint64_t perWorker = 1 + (tc && tc->logfile[0] ? 1 : 0);  // its connection, and its log file
  const uint64_t needed = static_cast<uint64_t>(opts.degree) * perWorker + PROCESS_FILES;
  if (lim.rlim_cur == RLIM_INFINITY || needed <= lim.rlim_cur) return true;
  std::fprintf(stderr, "tideload: degree %d needs %llu open files, the limit is %llu\n", opts.degree,
               static_cast<unsigned long long>(needed), static_cast<unsigned long long>(lim.rlim_cur));
  return false;
}

// Whether the results file can be written where json= names it: its
// directory takes new files, and the name is not a directory. Said before
// any connection, not after the run. False with errno set.
bool resultsPathUsable(const char* path) {
  struct stat st;
  if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return false;
  }
  std::string dir = path;
  size_t slash = dir.rfind('/');
  dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
  if (stat(dir.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  return access(dir.c_str(), W_OK | X_OK) == 0;
}

// Everything main checks before any worker connects: the command line, the
// script, the value file and the connection string. Writes what it has to
// say to standard error; false when the run must not start.
bool checkRun(const CMDOPTIONS& opts, RunInputs* in) {
  printScriptNotes(stderr, *in->argNotes, opts.query);
  in->warnings += in->argNotes->count + in->argNotes->dropped;
  if (opts.json[0] && !resultsPathUsable(opts.json)) {
    std::fprintf(stderr, "tideload: cannot write the results to '%s': %s\n", opts.json, std::strerror(errno));
    return false;
  }
  size_t scriptLen = 0;
  if (readScriptFile(opts.query, in->script, SCRIPT_BUF_SIZE, &scriptLen) != 0) {
    if (errno == EFBIG)
      std::fprintf(stderr, "tideload: script file '%s' is longer than %d bytes\n", opts.query,
                   SCRIPT_BUF_SIZE - 1);
    else
      std::fprintf(stderr, "tideload: cannot read script file '%s': %s\n", opts.query, std::strerror(errno));
    return false;
  }
  // The text ends at a NUL for everything that reads it: what follows one
  // would be lost, and what comes before it could run cut short.
  if (uint32_t line = firstNulLine(in->script, scriptLen)) {
    std::fprintf(stderr, "tideload: script file '%s' holds a NUL byte at line %u\n", opts.query, line);
    return false;
  }
  if (opts.valuefile[0]) {
    const char* reason = nullptr;
    in->fdata = readFileValueList(opts.valuefile, &reason);
    if (!in->fdata) {
      std::fprintf(stderr, "tideload: cannot load value file '%s': %s\n", opts.valuefile,
                   reason ? reason : "cannot be loaded");
      return false;
    }
    in->warnings += printValueFileNotes(in->fdata, opts.valuefile);
  }
  if (!in->script[0]) {
    std::fprintf(stderr, "tideload: warning: script file '%s' is empty: no worker runs\n", opts.query);
    in->warnings++;
    return true;
  }
  in->checked = getTestCase(in->script, opts.degree, 1, randomStreamFor(opts.seed, 1), in->notes);
  if (in->checked) checkReferences(in->checked, in->fdata, in->notes);
  printScriptNotes(stderr, *in->notes, opts.query);
  in->warnings += in->notes->count + in->notes->dropped - in->notes->errors;
  if (in->notes->errors) return false;
  if (!in->checked) {
    std::fprintf(stderr, "tideload: out of memory\n");
    return false;
  }
  if (in->fdata) in->warnings += printUnusedColumns(stderr, in->checked, in->fdata, opts.valuefile);
  const char* connstr = opts.user[0] ? opts.user : in->checked->user;
  char why[256];
  if (db_mysql_check_connstr(connstr, why, sizeof why) != 0) {
    std::fprintf(stderr, "tideload: %s\n", why);
    return false;
  }
  return true;
}

// The results document: what the run was, and its figures.
bool writeRunResults(const CMDOPTIONS& opts, const RunInputs& in, const RunTally& tally, int32_t elapsed,
                     int32_t warm_elapsed, const std::vector<IntervalFigures>& intervals,
                     const std::vector<IntervalFigures>& warm_intervals) {
  RunDescription run;
  run.version = TIDELOAD_VERSION;
  run.start_utc = opts.warmup > 0 ? tally.measured_start_utc : tally.start_utc;
  run.rate = opts.rate;
  run.schedule = opts.schedule == static_cast<uint32_t>(ScheduleKind::Uniform) ? "uniform" : "poisson";
  run.latency_limit_ms = opts.latency_limit;
  run.behind = tally.behind;
  run.warmup_s = opts.warmup;
  run.warm = in.warm;
  run.warm_elapsed_ms = warm_elapsed;
  run.warm_intervals = &warm_intervals;
  run.end_utc = tally.end_utc;
  run.script = opts.query;
  run.degree = opts.degree;
  run.seed = opts.seed;
  run.elapsed_ms = elapsed;
  const TESTCASE* tc = in.checked;
  const char* connstr = opts.user[0] ? opts.user : tc ? tc->user : "";
  // Room for the whole string: an empty password grows into "***".
  std::vector<char> conn(std::strlen(connstr) + 4);
  db_mysql_display_connstr(connstr, conn.data(), conn.size());
  run.connection = conn.data();
  if (tc) {
    for (const ScriptOption& o : scriptOptions())
      if (!o.connection) run.options.emplace_back(o.word, scriptOptionValue(o, *tc));
    for (uint32_t k = 0; k < tc->count; k++) {
      run.texts.emplace_back(tc->dmls[k].query ? tc->dmls[k].query : "");
      run.kinds.push_back(tc->dmls[k].sqltype);
      run.lines.push_back(tc->dmls[k].line);
    }
  }
  for (const CommandKeyword& kw : commandTable())
    if (kw.json) run.command_line.emplace_back(kw.name, commandJsonValue(kw, opts));
  return writeResults(opts.json, run, *in.stats, intervals);
}

}  // namespace

int tideload_main(int argc, char** argv) {
  char version1[128], version2[128];
  getBanners(version1, version2);
  RunInputs in;
  if (!in.allocate()) {
    std::fprintf(stderr, "tideload: out of memory\n");
    return 1;
  }

  CMDOPTIONS opts{};
  resetCommandOptions(&opts);
  std::vector<std::string> dashHints;  // the warnings of --name=value arguments
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--version") == 0) {
      opts.version = true;
      continue;
    }
    char warning[SCRIPT_NOTE_TEXT];
    parseCommandOption(&opts, argv[i], warning, sizeof warning);
    if (!warning[0]) continue;
    addScriptNote(in.argNotes, 0, false, "%s", warning);
    OPTIONPOS op;
    getCommandValue(argv[i], &op);
    if (op.nlen > 0 && op.name[0] == '-') dashHints.push_back(warning);
  }
  if (opts.latency_limit > 0 && opts.rate <= 0)
    addScriptNote(in.argNotes, 0, false, "latency_limit=%d has no effect without rate= (ignored)",
                  opts.latency_limit);
  // Keep the password out of process listings.
  for (int i = 1; i < argc; i++) {
    OPTIONPOS op;
    getCommandValue(argv[i], &op);
    if (op.val && argumentNames(op, "user")) db_mysql_mask_password(argv[i] + (op.val - argv[i]));
  }

  if (opts.version) {
    printVersion(stdout);
    std::fflush(stdout);
    db_mysql_library_end();
    return 0;
  }
  if (!opts.query[0]) {
    // query= may have been written --query=: the hint says how it is written.
    for (const std::string& hint : dashHints) std::fprintf(stderr, "tideload: warning: %s\n", hint.c_str());
    printUsage(stdout, version1, version2);
    std::fflush(stdout);
    return 1;
  }
  if (opts.toolong) {
    std::fprintf(stderr, "tideload: the value of %s is longer than %d characters\n", opts.toolong,
                 valueLimit(opts.toolong));
    return 1;
  }
  if (opts.unbuilt) {
    std::fprintf(stderr, "tideload: %s= is not yet built\n", opts.unbuilt);
    return 1;
  }
  if (!checkRun(opts, &in)) return 1;
  if (!opts.check && !checkOpenFiles(opts, in.checked)) return 1;
  if (opts.check) {
    if (in.checked) printCheck(reportStdout(), opts, in.checked, in.fdata, in.warnings);
    std::fflush(reportStdout());
    const int lost = printLostReports(stderr);
    return in.warnings || lost ? 1 : 0;
  }
  if (opts.strict && in.warnings) {
    std::fprintf(stderr, "tideload: strict=1: %u %s, the run does not start\n", in.warnings,
                 in.warnings == 1 ? "warning" : "warnings");
    return 1;
  }

  // The run's seed, said where the run's settings are recorded, so that a
  // run can be replayed with seed=.
  if (!opts.seed_given) opts.seed = seedFromClock();
  if (opts.progress > 0) {
    std::fprintf(stderr, "tideload: seed %llu\n", static_cast<unsigned long long>(opts.seed));
    std::fflush(stderr);
  }

  installStopHandlers();
  db_mysql_library_start();
  RunTally tally;
  tally.start_utc = tally.end_utc = utcNow();
  std::unique_ptr<RunFollower> follower(new RunFollower{});
  follower->print = opts.progress > 0;
  int32_t rtunit = 1;  // the bucket width of a script that runs nothing
  TESTSTATS* stats = in.stats;
  follower->paced = opts.rate > 0;
  if (in.checked) {
    // Every worker parses the same script: the statement count and bucket
    // width are the checked case's.
    stats->count = in.checked->count;
    rtunit = static_cast<int32_t>(in.checked->rtunit);
    uint32_t run_seconds = opts.runtime != 0 ? static_cast<uint32_t>(opts.runtime) : in.checked->time;
    // Intervals every progress= seconds, or every SHOW seconds for the results alone.
    follower->interval_ms = opts.progress > 0 ? static_cast<uint32_t>(opts.progress) * 1000
                            : opts.json[0]    ? in.checked->show * 1000
                                              : 0;
    StartGate gate;
    RunPlan plan{&opts, in.script, in.fdata, stats->count, &gate};
    if (opts.warmup > 0) {
      in.warm = static_cast<TESTSTATS*>(std::calloc(1, sizeof(TESTSTATS)));
      if (!in.warm) {
        std::fprintf(stderr, "tideload: out of memory\n");
        return 1;
      }
      in.warm->count = stats->count;
    }
    runWorkers(&plan, run_seconds, stats, in.warm, follower.get(), &tally);
  }
  // Taken when the workers are done: a signal after that did not stop the run.
  const StopReason stop = stopReason();

  // E covers the measured time: after the warm-up, if there was one.
  uint32_t from = tally.start_time;
  int32_t warm_elapsed = 0;
  if (opts.warmup > 0 && tally.created > 0) {
    from = static_cast<int32_t>(tally.end_time - tally.measured_start) > 0 ? tally.measured_start : tally.end_time;
    warm_elapsed = static_cast<int32_t>(from - tally.start_time);
  }
  uint32_t e = tally.end_time - from + 1;
  int32_t elapsed = e == 0 || e > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(e);
  printProcessSummary(reportStdout(), stats, elapsed, rtunit, version1, version2);
  std::fflush(reportStdout());
  int failed = 0;
  for (int r = WORKER_OK + 1; r < WORKER_RESULTS; r++) failed += tally.count[r];
  if (in.checked) printStopLine(stderr, stop, tally, opts.degree);
  printFailureSummary(stderr, stats);
  printWorkerTally(tally, opts.degree);
  if (opts.json[0] &&
      !writeRunResults(opts, in, tally, elapsed, warm_elapsed, follower->intervals, follower->warm_intervals)) {
    std::fprintf(stderr, "tideload: cannot write the results to '%s': %s\n", opts.json, std::strerror(errno));
    failed++;
  }
  if (in.checked && (opts.progress > 0 || opts.report_summary))
    writeClosingSummary(stderr, *stats, elapsed, opts.rate > 0);
  // The workers' logs are closed and standard output flushed: what could not
  // be written is known.
  if (printLostReports(stderr) > 0) failed++;

  db_mysql_library_end();
  // Exit statuses keep 8 bits: cap instead of letting 256 failures read as success.
  return failed > 255 ? 255 : failed;
}
