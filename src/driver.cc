// Run driver: main, the checks of the inputs before any connection, and the
// results of the run.
#include "driver.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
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

#include "check.h"
#include "clocks.h"
#include "db_mysql.h"
#include "loop.h"
#include "metrics_http.h"
#include "metrics_text.h"
#include "fleet.h"
#include "options.h"
#include "output.h"
#include "report.h"
#include "results.h"
#include "script_params.h"
#include "supervision.h"
#include "text.h"
#include "value_file.h"
#include "worker.h"

namespace {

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

std::string workloadsDir() {
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "/usr/share/tideload/workloads";
  exe[n] = '\0';
  std::string dir(exe);
  dir.erase(dir.rfind('/'));
  struct stat st;
  std::string found = dir + "/workloads";
  if (stat(found.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    const size_t up = dir.rfind('/');
    found = (up == std::string::npos ? std::string(".") : dir.substr(0, up)) + "/share/tideload/workloads";
  }
  // The directory as messages and results show it: no "..", no link.
  char real[PATH_MAX];
  return realpath(found.c_str(), real) ? std::string(real) : found;
}

std::string workloadPath(const char* query) {
  const size_t len = std::strlen(query);
  const bool path = std::strchr(query, '/') || (len >= 3 && std::strcmp(query + len - 3, ".tl") == 0);
  struct stat st;
  if (path || len == 0 || stat(query, &st) == 0) return query;
  const std::string named = workloadsDir() + "/" + query + ".tl";
  return stat(named.c_str(), &st) == 0 ? named : query;
}

std::vector<std::string> workloadNames() {
  std::vector<std::string> names;
  DIR* d = opendir(workloadsDir().c_str());
  if (!d) return names;
  while (const dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n.size() > 3 && n.compare(n.size() - 3, 3, ".tl") == 0) names.push_back(n.substr(0, n.size() - 3));
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

uint32_t firstNulLine(const char* text, size_t len) {
  const char* nul = static_cast<const char*>(std::memchr(text, 0, len));
  if (!nul) return 0;
  uint32_t line = 1;
  for (const char* p = text; p < nul; p++) line += *p == '\n';
  return line;
}

// ------------------------------------------------------------ main

namespace {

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

// What main holds for a run, released on every way out.
struct RunInputs {
  char* script = nullptr;           // the script text, SCRIPT_BUF_SIZE bytes
  FILELIST* fdata = nullptr;        // the value file, or null
  TESTCASE* checked = nullptr;      // the script as worker 1 reads it; null for an empty script
  ScriptNotes* argNotes = nullptr;  // what the command line skipped or took otherwise
  ScriptNotes* notes = nullptr;     // what the script and its references need said
  TESTSTATS* stats = nullptr;       // the workers' figures, added up
  TESTSTATS* warm = nullptr;        // warmup=: the warm-up's figures, added up
  ScriptParams params;              // the script's parameters, their values and where they stand in `script`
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
  if (opts.metrics[0]) {
    MetricsAddress address;
    char why[128];
    if (!parseMetricsAddress(opts.metrics, &address, why, sizeof why)) {
      std::fprintf(stderr, "tideload: metrics=%s is not [HOST:]PORT: %s\n", opts.metrics, why);
      return false;
    }
  }
  if (opts.json[0] && !resultsPathUsable(opts.json)) {
    std::fprintf(stderr, "tideload: cannot write the results to '%s': %s\n", opts.json, std::strerror(errno));
    return false;
  }
  size_t scriptLen = 0;
  if (readScriptFile(opts.query, in->script, SCRIPT_BUF_SIZE, &scriptLen) != 0) {
    const int error = errno;
    if (error == EFBIG) {
      std::fprintf(stderr, "tideload: script file '%s' is longer than %d bytes\n", opts.query,
                   SCRIPT_BUF_SIZE - 1);
    } else if (error == ENOENT && !std::strchr(opts.query, '/')) {
      // A name without a path may have been meant as a workload's.
      std::string names;
      for (const std::string& n : workloadNames()) names += (names.empty() ? "" : ", ") + n;
      std::fprintf(stderr, "tideload: cannot read script file '%s': %s, and %s has no workload of that name%s%s\n",
                   opts.query, std::strerror(error), workloadsDir().c_str(), names.empty() ? "" : " (it has ",
                   names.empty() ? "" : (names + ")").c_str());
    } else {
      std::fprintf(stderr, "tideload: cannot read script file '%s': %s\n", opts.query, std::strerror(error));
    }
    return false;
  }
  // The text ends at a NUL for everything that reads it: what follows one
  // would be lost, and what comes before it could run cut short.
  if (uint32_t line = firstNulLine(in->script, scriptLen)) {
    std::fprintf(stderr, "tideload: script file '%s' holds a NUL byte at line %u\n", opts.query, line);
    return false;
  }
  // The script's parameters take their values before anything reads it; the
  // workers read the text with the values in place.
  const WorkerRange range = workerRange({opts.node_index, opts.node_count}, opts.degree);
  if (opts.defines_dropped) {
    std::fprintf(stderr, "tideload: more than %d define= parameters\n", DEFINES_MAX);
    return false;
  }
  const std::vector<std::string> defines(opts.defines, opts.defines + opts.ndefines);
  std::vector<ParamError> errors;
  if (!expandScriptParams(in->script, scriptLen, defines, static_cast<uint32_t>(range.fleetDegree), &in->params,
                          &errors)) {
    for (const ParamError& e : errors) addScriptNote(in->notes, e.line, true, "%s", e.text.c_str());
    printScriptNotes(stderr, *in->notes, opts.query);
    return false;
  }
  if (in->params.text.size() > static_cast<size_t>(SCRIPT_BUF_SIZE - 1)) {
    std::fprintf(stderr, "tideload: script file '%s' with its parameters' values is %zu bytes, more than %d\n",
                 opts.query, in->params.text.size(), SCRIPT_BUF_SIZE - 1);
    return false;
  }
  std::memcpy(in->script, in->params.text.c_str(), in->params.text.size() + 1);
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
  // The script as the node's first worker reads it, in the whole fleet.
  in->checked = getTestCase(in->script, range.fleetDegree, range.first + 1,
                            randomStreamFor(opts.seed, static_cast<uint32_t>(range.first + 1)), in->notes,
                            &in->params);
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
  char why[DB_SETTING_PATH_SIZE + 256];
  if (db_mysql_check_connstr(connstr, why, sizeof why, db_reads_option_files(opts.conn)) != DbStatus::Ok) {
    std::fprintf(stderr, "tideload: %s\n", why);
    return false;
  }
  if (db_mysql_check_settings(opts.conn, why, sizeof why) != DbStatus::Ok) {
    std::fprintf(stderr, "tideload: %s\n", why);
    return false;
  }
  return true;
}

// How long the passes run: time=, or the script's TIME.
std::chrono::seconds runTimeOf(const CMDOPTIONS& opts, const TESTCASE& checked) {
  return opts.runtime != 0 ? std::chrono::seconds{opts.runtime} : std::chrono::seconds{checked.time};
}

// The length of the intervals main follows: every progress= seconds, or
// every SHOW seconds for the results alone; 0 when nobody follows.
uint32_t intervalSeconds(const CMDOPTIONS& opts, const TESTCASE* checked) {
  if (opts.progress > 0) return static_cast<uint32_t>(opts.progress);
  return opts.json[0] && checked ? checked->show.count() : 0;
}

// The results document: what the run was, and its figures.
bool writeRunResults(const CMDOPTIONS& opts, const RunInputs& in, const RunTally& tally, RunLength elapsed,
                     RunLength warm_elapsed, const std::vector<IntervalFigures>& intervals,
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
  run.warm_elapsed = warm_elapsed;
  run.warm_intervals = &warm_intervals;
  run.end_utc = tally.end_utc;
  run.script = opts.query;
  run.degree = opts.degree;
  run.seed = opts.seed;
  run.elapsed = elapsed;
  run.node_index = opts.node_index;
  run.node_count = opts.node_count;
  const std::string script = in.script;
  run.script_sha256 = sha256Hex(script);
  run.run_id = runIdFor(opts.run, script, opts.start_at);
  run.start_at = opts.start_at != UnixMs{} ? isoUtc(opts.start_at) : "";
  run.start_late = tally.start_late;
  run.rtunit = in.checked ? static_cast<int32_t>(in.checked->rtunit.count()) : 1;
  run.interval_s = intervalSeconds(opts, in.checked);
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
  run.parameters = in.params.params;
  run.tls_version = tally.first_tls.version;
  run.tls_cipher = tally.first_tls.cipher;
  run.isolation = tally.first_isolation;
  return writeResults(opts.json, run, *in.stats, intervals);
}

// The run's id, a label of every metric: when it started (UTC) and the
// process, which no other run shares.
std::string makeRunId() {
  time_t now = time(nullptr);
  tm t;
  gmtime_r(&now, &t);
  char buf[64];
  snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02dZ-%ld", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
           t.tm_min, t.tm_sec, static_cast<long>(getpid()));
  return buf;
}

// Starts the metrics endpoint that metrics= asks for, before any worker
// connects; says where it listens, or why it cannot (false).
bool startMetrics(const CMDOPTIONS& opts, const RunInputs& in, std::unique_ptr<MetricsFeed>* feed,
                  MetricsEndpoint* endpoint) {
  MetricsAddress address;
  char why[128];
  parseMetricsAddress(opts.metrics, &address, why, sizeof why);  // checked by checkRun
  RunMetrics constants;
  // A fleet's nodes label their series with the run id their results share.
  const bool fleet = opts.node[0] || opts.run[0] || opts.start[0];
  constants.run = fleet ? runIdFor(opts.run, in.script, opts.start_at) : makeRunId();
  constants.script = opts.query;
  constants.node = std::to_string(opts.node_index) + "/" + std::to_string(opts.node_count);
  constants.seed = opts.seed;
  // Every worker keeps its pass latencies; the open loop's series only with rate=.
  constants.has_pass_latency = true;
  constants.open_loop = opts.rate > 0;
  std::vector<uint32_t> entries;
  if (in.checked)
    for (uint32_t k = 0; k < in.checked->count && k < STATS_ENTRIES; k++)
      if (in.checked->dmls[k].sqltype == StatementKind::Prepared || in.checked->dmls[k].sqltype == StatementKind::Text)
        entries.push_back(k);
  *feed = std::make_unique<MetricsFeed>(std::move(constants), std::move(entries));
  MetricsFeed* f = feed->get();
  std::string error;
  if (!endpoint->start(address, [f] { return f->text(); }, &error)) {
    std::fprintf(stderr, "tideload: metrics=%s: %s\n", opts.metrics, error.c_str());
    return false;
  }
  std::fprintf(stderr, "tideload: metrics at %s\n", endpoint->url().c_str());
  std::fflush(stderr);
  return true;
}

// A run whose workers could run, but whose measured time holds no pass,
// measured nothing (it ended inside its warm-up, say): its empty figures
// must not pass for a result. Workers that failed before their first pass,
// and a stop during the start-up, are said by lines of their own.
bool measuredNothing(const RunTally& tally, const TESTCASE& checked, const TESTSTATS& measured) {
  const int ran = tally.count(WorkerResult::Ok) + tally.count(WorkerResult::Fatal) +
                  tally.count(WorkerResult::NoReconnect) + tally.count(WorkerResult::Idle);
  return checked.count > 0 && ran > 0 && !tally.stopped_in_startup && measured.passes == 0;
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
  if (opts.node[0]) {
    NodePlace place;
    std::string why;
    if (!readNodePlace(opts.node, [](const char* v) { return std::getenv(v); }, &place, &why)) {
      std::fprintf(stderr, "tideload: %s\n", why.c_str());
      return 1;
    }
    opts.node_index = place.index;
    opts.node_count = place.count;
  }
  // A workload's name stands for its file in the workloads directory; a
  // path, or a file of that name here, is read as it always was.
  const std::string script = workloadPath(opts.query);
  if (!copyField(opts.query, sizeof opts.query, script.c_str(), script.size())) {
    std::fprintf(stderr, "tideload: the path of workload '%s' is longer than %d characters\n", opts.query,
                 valueLimit("query"));
    return 1;
  }
  if (opts.start[0] && !readStartTime(opts.start, &opts.start_at)) {
    std::fprintf(stderr, "tideload: start=%s is neither ISO 8601 UTC (2026-12-13T16:45:00Z) nor Unix seconds\n",
                 opts.start);
    return 1;
  }
  if (!checkRun(opts, &in)) return 1;
  if (opts.start[0] && in.checked) {
    std::string why;
    if (!startTimeUsable(opts.start_at, unixNow(), runTimeOf(opts, *in.checked), &why)) {
      std::fprintf(stderr, "tideload: %s\n", why.c_str());
      return 1;
    }
  }
  if (!opts.check && !checkOpenFiles(opts, in.checked)) return 1;
  if (opts.check) {
    if (in.checked) printCheck(reportStdout(), opts, in.checked, in.fdata, in.params, in.warnings);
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

  std::unique_ptr<MetricsFeed> metricsFeed;
  MetricsEndpoint metrics;
  if (opts.metrics[0] && !startMetrics(opts, in, &metricsFeed, &metrics)) return 1;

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
    rtunit = static_cast<int32_t>(in.checked->rtunit.count());
    follower->interval = Millis32{std::chrono::seconds{intervalSeconds(opts, in.checked)}};
    StartGate gate;
    const WorkerRange range = workerRange({opts.node_index, opts.node_count}, opts.degree);
    RunPlan plan{&opts,       in.script,         in.fdata, stats->count, range.first, range.fleetDegree,
                 opts.start_at, &gate};
    if (opts.warmup > 0) {
      in.warm = static_cast<TESTSTATS*>(std::calloc(1, sizeof(TESTSTATS)));
      if (!in.warm) {
        std::fprintf(stderr, "tideload: out of memory\n");
        return 1;
      }
      in.warm->count = stats->count;
    }
    runWorkers(&plan, runTimeOf(opts, *in.checked), stats, in.warm, follower.get(), &tally, metricsFeed.get(),
               &metrics);
  }
  // Taken when the workers are done: a signal after that did not stop the run.
  const StopReason stop = stopReason();

  // E covers the measured time: after the warm-up, if there was one.
  MsReading from = tally.start_time;
  RunLength warm_elapsed{0};
  if (opts.warmup > 0 && tally.created > 0) {
    from = tally.measured_start.before(tally.end_time) ? tally.measured_start : tally.end_time;
    warm_elapsed = RunLength{static_cast<int32_t>(from.since(tally.start_time).count())};
  }
  // At least 1 ms; held to what the reports' signed count takes.
  const uint32_t e = (tally.end_time.since(from) + Millis32{1}).count();
  const RunLength elapsed{e == 0 || e > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(e)};
  printProcessSummary(reportStdout(), stats, elapsed, rtunit, version1, version2);
  std::fflush(reportStdout());
  int failed = 0;
  // Every way of ending but the first counts in the exit status.
  for (size_t r = static_cast<size_t>(WorkerResult::Ok) + 1; r < WORKER_RESULTS; r++) failed += tally.count_by_result[r];
  if (in.checked) printStopLine(stderr, stop, tally, opts.degree);
  printFailureSummary(stderr, stats);
  printWorkerTally(tally, opts.degree);
  if (in.checked && measuredNothing(tally, *in.checked, *stats)) {
    if (opts.warmup > 0)
      std::fprintf(stderr, "tideload: nothing was measured: no pass ran after the warm-up of %d s\n",
                   opts.warmup);
    else
      std::fprintf(stderr, "tideload: nothing was measured: no pass ran\n");
    failed++;
  }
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
  if (opts.metrics[0]) {
    metrics.freeze();
    lingerAfterRun(std::chrono::seconds{opts.metrics_linger});
    metrics.stop();
  }

  db_mysql_library_end();
  // Exit statuses keep 8 bits: cap instead of letting 256 failures read as success.
  return failed > 255 ? 255 : failed;
}

