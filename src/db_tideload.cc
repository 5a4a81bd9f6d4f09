// Run driver: the command line, the start of the process, the workers behind
// the start barrier, the worker session around the execution loop and the
// process-wide summary.
#include "db_tideload.h"

#include <fcntl.h>
#include <mysql.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "banner.h"
#include "db_des3.h"
#include "db_mysql.h"

volatile int32_t exitApp = 0;
volatile int32_t benchStart = 0;
pthread_mutex_t LOCK_wait_concurrency = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t COND_wait_concurrency = PTHREAD_COND_INITIALIZER;

namespace {

constexpr int CONNECT_ATTEMPTS = 5;
constexpr useconds_t CONNECT_PAUSE_US = 100000;
constexpr useconds_t SPAWN_PAUSE_US = 100000;   // after every hundredth worker
constexpr useconds_t SETTLE_PAUSE_US = 1000000; // for the last workers to reach the barrier
constexpr useconds_t RELEASE_POLL_US = 100000;
constexpr int BARRIER_WAIT_SEC = 10;            // a worker re-checks benchStart at least this often
constexpr int NUMERIC_COPY = 254;               // characters of a numeric value that count

bool keywordIs(const OPTIONPOS& op, const char* kw) {
  size_t len = std::strlen(kw);
  return op.nlen == static_cast<int32_t>(len) && strncasecmp(op.name, kw, len) == 0;
}

// Clears `field` and copies the value into it; false when the value was cut.
bool storeText(char* field, size_t size, const char* val, int32_t vlen) {
  std::memset(field, 0, size);
  size_t n = static_cast<size_t>(vlen) < size - 1 ? static_cast<size_t>(vlen) : size - 1;
  std::memcpy(field, val, n);
  return static_cast<size_t>(vlen) <= size - 1;
}

// The value of a numeric keyword: its first characters through the standard
// decimal conversion (leading blanks and a sign; stops at the first non-digit).
long numericValue(const OPTIONPOS& op, char* work, size_t worksize) {
  std::memset(work, 0, worksize);
  size_t n = op.vlen < NUMERIC_COPY ? static_cast<size_t>(op.vlen) : NUMERIC_COPY;
  std::memcpy(work, op.val, n);
  return std::strtol(work, nullptr, 10);
}

int32_t clampInt(long v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : static_cast<int32_t>(v); }

void noteFit(CMDOPTIONS* cmdopt, const char* kw, bool fits) {
  if (!fits)
    cmdopt->toolong = kw;
  else if (cmdopt->toolong && std::strcmp(cmdopt->toolong, kw) == 0)
    cmdopt->toolong = nullptr;  // a later argument replaced the value that did not fit
}

int fieldLimit(const char* kw) { return std::strcmp(kw, "user") == 0 ? OPT_USER_SIZE - 1 : OPT_PATH_SIZE - 1; }

void installStopHandler(void (*handler)(int)) {
  signal(SIGINT, handler);
  signal(SIGTERM, handler);
  signal(SIGABRT, handler);
}

// Start barrier: wait until main sets benchStart. Each wait is bounded so a
// worker that misses a broadcast still sees the flag.
void waitForStart() {
  pthread_mutex_lock(&LOCK_wait_concurrency);
  while (__atomic_load_n(&benchStart, __ATOMIC_SEQ_CST) == 0) {
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += BARRIER_WAIT_SEC;
    pthread_cond_timedwait(&COND_wait_concurrency, &LOCK_wait_concurrency, &deadline);
  }
  pthread_mutex_unlock(&LOCK_wait_concurrency);
}

void countWorker(CMDOPTIONS* cmdopts, int32_t delta) {
  if (cmdopts->totalthreads) __atomic_add_fetch(cmdopts->totalthreads, delta, __ATOMIC_SEQ_CST);
}

// The command line overrides what the script says.
void applyOverrides(TESTCASE* tcase, const CMDOPTIONS* cmdopts) {
  tcase->stats = cmdopts->stats;
  tcase->fdata = cmdopts->fdata;
  tcase->dbconc = static_cast<uint32_t>(clampInt(cmdopts->dbconc, 10, 16384));
  if (cmdopts->runtime != 0) tcase->time = static_cast<uint32_t>(cmdopts->runtime);
  if (cmdopts->user[0]) storeText(tcase->user, sizeof tcase->user, cmdopts->user,
                                  static_cast<int32_t>(std::strlen(cmdopts->user)));
}

}  // namespace

// ---------------------------------------------------------------- options

void resetCommandOptions(CMDOPTIONS* cmdopts) {
  int32_t* totalthreads = cmdopts->totalthreads;
  std::memset(cmdopts, 0, sizeof *cmdopts);
  cmdopts->totalthreads = totalthreads;
  cmdopts->dbconc = 10240;
  cmdopts->slaveid = 1;
  cmdopts->degree = 1;
  cmdopts->rtncode = 1;
  cmdopts->runtime = 0;
  cmdopts->rtunit = 1;
}

void getCommandValue(const char* buf, OPTIONPOS* optpos) {
  const char* p = buf;
  while (std::isspace(static_cast<unsigned char>(*p))) p++;
  optpos->name = p;
  const char* eq = std::strchr(p, '=');
  const char* nend = eq ? eq : p + std::strlen(p);
  while (nend > p && std::isspace(static_cast<unsigned char>(nend[-1]))) nend--;
  optpos->nlen = static_cast<int32_t>(nend - p);
  if (!eq) {
    optpos->val = nullptr;
    optpos->vlen = 0;
    return;
  }
  const char* v = eq + 1;
  while (std::isspace(static_cast<unsigned char>(*v))) v++;
  optpos->val = v;
  optpos->vlen = static_cast<int32_t>(std::strlen(v));
}

int parseDuration(const char* val) {
  const char* unit = val;
  while (std::isdigit(static_cast<unsigned char>(*unit))) unit++;
  // Without leading digits the first character is dropped, so the unit
  // letter may stand in front ("m15") and a sign is ignored ("-5").
  long long num = unit > val ? std::strtoll(val, nullptr, 10) : (*val ? std::strtoll(val + 1, nullptr, 10) : 0);
  long long mult = 1;
  switch (*unit) {
    case 'D': case 'd': mult = 86400; break;
    case 'H': case 'h': mult = 3600; break;
    case 'M': case 'm': mult = 60; break;
    default: break;
  }
  if (num <= 0) return 0;
  if (num > INT32_MAX / mult) return INT32_MAX;  // saturate instead of wrapping
  return static_cast<int>(num * mult);
}

int parseCommandOption(CMDOPTIONS* cmdopt, char* line) {
  OPTIONPOS op;
  getCommandValue(line, &op);
  if (!op.val || op.nlen == 0) return 0;
  char work[512];
  if (keywordIs(op, "user")) {
    noteFit(cmdopt, "user", storeText(cmdopt->user, sizeof cmdopt->user, op.val, op.vlen));
  } else if (keywordIs(op, "query")) {
    noteFit(cmdopt, "query", storeText(cmdopt->query, sizeof cmdopt->query, op.val, op.vlen));
  } else if (keywordIs(op, "data")) {
    noteFit(cmdopt, "data", storeText(cmdopt->logfile, sizeof cmdopt->logfile, op.val, op.vlen));
  } else if (keywordIs(op, "charset")) {
    storeText(cmdopt->charset, sizeof cmdopt->charset, op.val, op.vlen);
  } else if (keywordIs(op, "degree")) {
    cmdopt->degree = clampInt(numericValue(op, work, sizeof work), 1, MAX_DEGREE);
  } else if (keywordIs(op, "dbconc")) {
    cmdopt->dbconc = clampInt(numericValue(op, work, sizeof work), 10, 16384);
  } else if (keywordIs(op, "time")) {
    std::memset(work, 0, sizeof work);
    std::memcpy(work, op.val, op.vlen < NUMERIC_COPY ? static_cast<size_t>(op.vlen) : NUMERIC_COPY);
    cmdopt->runtime = parseDuration(work);
  } else {
    return 0;
  }
  return 1;
}

void maskConnectionPassword(char* connstr) {
  // Same reading as the connection string itself: the user part ends at the
  // first '/', or at an '@' outside double quotes (then there is no password).
  bool quoted = false;
  char* p = connstr;
  for (; *p; p++) {
    if (*p == '/') break;
    if (*p == '"') quoted = !quoted;
    else if (*p == '@' && !quoted) return;
  }
  if (*p != '/') return;
  for (p++; *p; p++) {
    if (*p == '@' && !quoted) break;
    if (*p == '"') quoted = !quoted;
    *p = 'x';
  }
}

void printUsage(FILE* out, const char* version1, const char* version2) {
  std::fprintf(out,
               "%s\n%s\n\n"
               "Usage: tideload keyword=value [keyword=value [...]]\n\n"
               "Valid Keywords:\n"
               "   user    = username/password@tnsname for source and target.\n"
               "   query   = test case file.\n"
               "   degree  = parallel degree for multiple threads test\n"
               "   time    = total test case run time (seconds)\n\n",
               version1, version2);
}

// ------------------------------------------------------------ start, stop

int readScriptFile(const char* sqlfname, char* querybuf, unsigned int maxlen) {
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
  close(fd);
  return 0;
}

void mysignalProc(int) {
  __atomic_store_n(&exitApp, 1, __ATOMIC_SEQ_CST);
  installStopHandler(mysignalProc);
}

void signalProc(int) {
  __atomic_add_fetch(&exitApp, 1, __ATOMIC_SEQ_CST);
  installStopHandler(signalProc);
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

bool expandLogName(const char* fname, int slaveid, char* out, size_t outsize) {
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
        case 'P': case 'p': std::snprintf(piece, sizeof piece, "%05d", slaveid); break;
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

FILE* openFile(const char* fname, int slaveid) {
  char name[LOG_NAME_MAX + 1];
  // A name that does not fit would name some other file: no log instead.
  if (!expandLogName(fname, slaveid, name, sizeof name)) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  FILE* fp;
  if (name[0] == '+') {
    fp = std::fopen(name + 1, "ab+");
  } else {
    // Truncated on open, but every write goes to the end of the file: workers
    // whose patterns give the same name then interleave their lines instead
    // of overwriting each other from offset 0.
    int fd = open(name, O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    fp = fdopen(fd, "a+");
    if (!fp) {
      int saved = errno;
      close(fd);
      errno = saved;
    }
  }
  // Whole lines per write, so lines of workers sharing a file never tear.
  if (fp) setvbuf(fp, nullptr, _IOLBF, 0);
  return fp;
}

int runtideload(CMDOPTIONS* cmdopts) {
  char version1[128], version2[128];
  getBanners(version1, version2);
  if (!cmdopts->scripts || !cmdopts->scripts[0]) return 0;
  TESTCASE* tcase = getTestCase(cmdopts->scripts, cmdopts->degree, cmdopts->slaveid);
  if (!tcase) return 0;

  if (cmdopts->stats) __atomic_store_n(&cmdopts->stats->count, tcase->count, __ATOMIC_RELAXED);
  applyOverrides(tcase, cmdopts);

  // Opened before connecting, so the log exists even when the worker never connects.
  FILE* fplog = tcase->logfile[0] ? openFile(tcase->logfile, cmdopts->slaveid) : nullptr;
  FILE* out = fplog ? fplog : stdout;

  countWorker(cmdopts, 1);
  DBCONNERROR err{};
  MYDATABASE* db = nullptr;
  for (int attempt = 1; attempt <= CONNECT_ATTEMPTS; attempt++) {
    db = db_mysql_connect(tcase->user, cmdopts->charset, cmdopts->slaveid, &err);
    if (db || attempt == CONNECT_ATTEMPTS) break;
    usleep(CONNECT_PAUSE_US);
  }

  int rc = 0;
  if (!db) {
    countWorker(cmdopts, -1);
    // The library's message names user and host, never the password.
    std::fprintf(out, "LOGIN-%05u : %s\n", err.errcode, err.errmsg[0] ? err.errmsg : "cannot connect");
    std::fflush(out);
    releaseTestCase(tcase);  // the loop never ran to release it
    rc = 1;
  } else {
    if (cmdopts->degree > 1) waitForStart();
    countWorker(cmdopts, -1);
    std::fprintf(out, "%s\n%s\n", version1, version2);
    std::fflush(out);
    runTestCase(out, db, tcase);
    db_mysql_disconnect(db);
  }

  cmdopts->rtunit = static_cast<int32_t>(tcase->rtunit);
  freeTestCase(tcase);
  if (fplog) std::fclose(fplog);
  return rc;
}

void* threadtideload(void* p) {
  CMDOPTIONS* cmdopts = static_cast<CMDOPTIONS*>(p);
  mysql_thread_init();
  cmdopts->rtncode = runtideload(cmdopts);
  mysql_thread_end();
  return p;
}

// ------------------------------------------------------------ the summary

void printProcessSummary(FILE* out, const TESTSTATS* stats, int32_t elapsed_ms, int32_t rtunit,
                         const char* version1, const char* version2) {
  char stamp[32];
  formatTimeStamp(stamp, sizeof stamp);
  const uint64_t E = elapsed_ms > 0 ? static_cast<uint64_t>(elapsed_ms) : 1;
  const float secs = static_cast<float>(E) / 1000;
  std::fprintf(out, "%s %s\n", stamp, version1);
  std::fprintf(out, "%s %s\n", stamp, version2);
  std::fprintf(out,
               "%s ======================================= CASE SUMMARY "
               "=======================================\n",
               stamp);

  uint32_t count = stats->count < static_cast<uint32_t>(MAX_DMLS) ? stats->count : MAX_DMLS;
  for (uint32_t i = 0; i < count; i++) {
    const QUERYSTATS* q = &stats->qstats[i];
    const unsigned long long texec = q->totalexec;
    if (texec == 0) continue;
    std::fprintf(out, "%s SQL%02u tm=%.1fs exe=%llu=%llu/s f=%llu row=%llu=%.2f/e ela=%.2fs avg=%lluus\n",
                 stamp, i + 1, static_cast<double>(secs), texec, texec * 1000 / E,
                 static_cast<unsigned long long>(q->totalfail), static_cast<unsigned long long>(q->totalrows),
                 static_cast<double>(static_cast<float>(q->totalrows) / static_cast<float>(texec)),
                 static_cast<double>(static_cast<float>(q->totalelap / 1000) / 1000),
                 static_cast<unsigned long long>(q->totalelap / texec));
    unsigned long long sum = 0;
    for (int p = 1; p <= HIST_BUCKETS; p++) {
      const unsigned long long n = q->exec[p - 1];
      sum += n;
      if (n == 0) continue;
      std::fprintf(out, "%s SQL%02u %6lld ms  exec=%10llu, ela=%12llu ms, avg=%8llu us, pct=%6.2f%%, %6.2f%%\n",
                   stamp, i + 1, static_cast<long long>(p) * rtunit, n, static_cast<unsigned long long>(q->elapse[p - 1] / 1000),
                   static_cast<unsigned long long>(q->elapse[p - 1] / n),
                   static_cast<double>(static_cast<float>(n) * 100 / static_cast<float>(texec)),
                   static_cast<double>(static_cast<float>(sum) * 100 / static_cast<float>(texec)));
    }
  }

  if (stats->exec != 0) {
    const long long exec = static_cast<long long>(stats->exec);
    const long long qtps = static_cast<long long>(stats->qtps);
    const long long elap = static_cast<long long>(stats->elap);
    const long long e = static_cast<long long>(E);
    std::fprintf(out, "%s Total tm=%.1fs tran=%lld=%lld/s, qtps=%lld=%lld/s, ela=%.2fs, avg=%lldus\n", stamp,
                 static_cast<double>(secs), exec, exec * 1000 / e, qtps, qtps * 1000 / e,
                 static_cast<double>(static_cast<float>(elap) / 1000), elap * 1000 / exec);
  }
  std::fflush(out);
}

// ------------------------------------------------------------ main

namespace {

struct RunOutcome {
  uint32_t start_time = 0;
  uint32_t end_time = 0;
  int rtncode = 0;       // workers that could not run
  int connfail = 0;      // of them: could not connect
  int startfail = 0;     // of them: thread not created
};

void runWorkers(CMDOPTIONS* opts, RunOutcome* r) {
  installStopHandler(mysignalProc);
  TABLESPLIT* ts = static_cast<TABLESPLIT*>(std::calloc(1, sizeof(TABLESPLIT)));
  if (!ts) {
    r->rtncode = r->startfail = opts->degree;
    return;
  }
  ts->count = opts->degree;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);

  int filled = 0;
  for (int i = 0; i < ts->count && __atomic_load_n(&exitApp, __ATOMIC_SEQ_CST) == 0; i++) {
    filled = i + 1;
    CMDOPTIONS* copy = static_cast<CMDOPTIONS*>(std::malloc(sizeof(CMDOPTIONS)));
    if (copy) {
      *copy = *opts;
      copy->slaveid = i + 1;
      ts->opts[i] = copy;
      ts->status[i] = pthread_create(&ts->thid[i], &attr, threadtideload, copy);
    } else {
      ts->status[i] = ENOMEM;
    }
    if (i % 100 == 99) usleep(SPAWN_PAUSE_US);
  }
  pthread_attr_destroy(&attr);

  usleep(SETTLE_PAUSE_US);
  r->start_time = mymclock();
  __atomic_add_fetch(&benchStart, 1, __ATOMIC_SEQ_CST);
  do {
    usleep(RELEASE_POLL_US);
    pthread_mutex_lock(&LOCK_wait_concurrency);
    pthread_cond_broadcast(&COND_wait_concurrency);
    pthread_mutex_unlock(&LOCK_wait_concurrency);
  } while (__atomic_load_n(opts->totalthreads, __ATOMIC_SEQ_CST) != 0);

  for (int i = 0; i < filled; i++)
    if (ts->opts[i] && ts->status[i] == 0) pthread_join(ts->thid[i], nullptr);
  r->end_time = mymclock();

  for (int i = 0; i < filled; i++) {
    CMDOPTIONS* copy = ts->opts[i];
    if (!copy) {
      r->rtncode += 1;
      r->startfail += 1;
      continue;
    }
    r->rtncode += copy->rtncode;
    if (ts->status[i] != 0)
      r->startfail += 1;
    else if (copy->rtncode != 0)
      r->connfail += 1;
    opts->rtunit = copy->rtunit;
    std::free(copy);
  }
  std::free(ts);
}

}  // namespace

int tideload_main(int argc, char** argv) {
  char version1[128], version2[128];
  getBanners(version1, version2);

  CMDOPTIONS opts{};
  resetCommandOptions(&opts);
  for (int i = 1; i < argc; i++) parseCommandOption(&opts, argv[i]);
  // Keep the password out of process listings.
  for (int i = 1; i < argc; i++) {
    OPTIONPOS op;
    getCommandValue(argv[i], &op);
    if (op.val && keywordIs(op, "user")) maskConnectionPassword(argv[i] + (op.val - argv[i]));
  }

  if (!opts.query[0]) {
    printUsage(stdout, version1, version2);
    std::fflush(stdout);
    return 1;
  }
  if (opts.toolong) {
    std::fprintf(stderr, "tideload: the value of %s is longer than %d characters\n", opts.toolong,
                 fieldLimit(opts.toolong));
    return 1;
  }

  TESTSTATS* stats = static_cast<TESTSTATS*>(std::calloc(1, sizeof(TESTSTATS)));
  char* sqlscripts = static_cast<char*>(std::malloc(SCRIPT_BUF_SIZE));
  if (!stats || !sqlscripts) {
    std::fprintf(stderr, "tideload: out of memory\n");
    std::free(stats);
    std::free(sqlscripts);
    return 1;
  }
  if (readScriptFile(opts.query, sqlscripts, SCRIPT_BUF_SIZE) != 0) {
    std::fprintf(stderr, "tideload: cannot read script file '%s': %s\n", opts.query, std::strerror(errno));
    std::free(stats);
    std::free(sqlscripts);
    return 1;
  }
  FILELIST* fdata = nullptr;
  if (opts.logfile[0]) {
    const char* reason = nullptr;
    fdata = readFileValueList(opts.logfile, &reason);
    if (!fdata) {
      std::fprintf(stderr, "tideload: cannot load value file '%s': %s\n", opts.logfile,
                   reason ? reason : "cannot be loaded");
      std::free(stats);
      std::free(sqlscripts);
      return 1;
    }
  }

  int32_t totalthreads = 0;
  opts.scripts = sqlscripts;
  opts.fdata = fdata;
  opts.totalthreads = &totalthreads;
  opts.stats = stats;

  mysql_library_init(0, nullptr, nullptr);
  RunOutcome r;
  if (!sqlscripts[0]) {
    // Empty script: no worker runs; the summary shows its header only.
  } else if (opts.degree <= 1) {
    r.start_time = mymclock();
    r.rtncode = runtideload(&opts);
    r.end_time = mymclock();
    r.connfail = r.rtncode;
  } else {
    runWorkers(&opts, &r);
  }

  uint32_t e = r.end_time - r.start_time + 1;
  int32_t elapsed = e == 0 || e > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(e);
  printProcessSummary(stdout, stats, elapsed, opts.rtunit, version1, version2);
  if (r.connfail) std::fprintf(stderr, "tideload: %d of %d workers could not connect\n", r.connfail, opts.degree);
  if (r.startfail) std::fprintf(stderr, "tideload: %d of %d workers could not be started\n", r.startfail, opts.degree);

  if (fdata) freeFileValueList(fdata);
  std::free(stats);
  std::free(sqlscripts);
  mysql_library_end();
  // Exit statuses keep 8 bits: cap instead of letting 256 failures read as success.
  return r.rtncode > 255 ? 255 : r.rtncode;
}
