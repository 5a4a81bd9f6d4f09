// The progress line and the JSON results document.
#include "results.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>

#include "script.h"
#include "shared_figure.h"

using Json = nlohmann::ordered_json;

namespace {

constexpr int RESULTS_VERSION = 1;
constexpr size_t TEXT_SHOWN = 256;  // bytes of a statement text in the results

const char* kindName(uint32_t kind) {
  switch (kind) {
    case SQL_PREPARED: return "prepared";
    case SQL_TEXT: return "text";
    case SQL_START: return "start transaction";
    case SQL_START_READONLY: return "start readonly";
    case SQL_COMMIT: return "commit";
    case SQL_BREAK: return "break";
    default: return "unknown";
  }
}

}  // namespace

// The latency figures of one histogram, µs.
nlohmann::ordered_json latencyJson(const LatencyHistogram& h) {
  Json j;
  j["min_us"] = h.total ? h.min : 0;
  j["avg_us"] = h.total ? static_cast<double>(h.sum) / static_cast<double>(h.total) : 0.0;
  j["max_us"] = h.max;
  j["p50_us"] = hdrPercentile(h, 50);
  j["p90_us"] = hdrPercentile(h, 90);
  j["p95_us"] = hdrPercentile(h, 95);
  j["p99_us"] = hdrPercentile(h, 99);
  j["p99_9_us"] = hdrPercentile(h, 99.9);
  j["clamped"] = h.clamped;
  j["histogram"] = hdrBase64(hdrEncodeCompressed(h));
  return j;
}

namespace {

Json latency(const LatencyHistogram& h) { return latencyJson(h); }

Json errors(const ErrorTable& t) {
  static const char* kPhase[FAIL_PHASES] = {"execute", "fetch", "prepare"};
  Json j = Json::object();
  for (int p = 0; p < FAIL_PHASES; p++) {
    Json byCode = Json::object();
    for (uint32_t i = 0; i < t.used; i++)
      if (t.codes[i].count[p]) byCode[std::to_string(t.codes[i].code)] = t.codes[i].count[p];
    if (t.other[p]) byCode["other"] = t.other[p];
    j[kPhase[p]] = byCode;
  }
  Json texts = Json::object();
  for (uint32_t i = 0; i < t.used; i++) texts[std::to_string(t.codes[i].code)] = t.codes[i].text;
  j["messages"] = texts;
  return j;
}

}  // namespace

std::string utcNow() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  tm t;
  gmtime_r(&tv.tv_sec, &t);
  char buf[64];
  snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
           t.tm_hour, t.tm_min, t.tm_sec, static_cast<long>(tv.tv_usec / 1000));
  return buf;
}

void startFollowing(RunFollower* f, uint32_t start) {
  f->start = f->last = start;
  f->due = start + f->interval_ms;
  f->passes = f->statements = f->failures = 0;
  hdrReset(&f->latency);
  f->intervals.clear();
}

namespace {

// The interval's largest latency: the exact maximum the workers kept, unless
// a latency counted in the interval was recorded while main was reading the
// one before (its count fell in this interval, its maximum in that one);
// then the highest value of the interval's top slot, held to the run's
// exact maximum so far.
uint64_t intervalMax(const LatencyHistogram& iv, uint64_t exact, uint64_t runMax) {
  if (iv.total == 0) return 0;
  if (exact != 0 && hdrIndex(exact) >= iv.hi) return exact;
  uint64_t top = hdrHighestEquivalent(iv.hi);
  return top < runMax ? top : runMax;
}

}  // namespace

void followRun(RunFollower* f, const std::vector<TESTSTATS*>& workers, uint32_t now, int running,
               bool force) {
  if (f->interval_ms == 0) return;
  if (!force && static_cast<int32_t>(now - f->due) < 0) return;
  if (force && now == f->last) return;
  // Read every worker's running sums once; each worker's interval maximum
  // right after its counts.
  uint64_t passes = 0, statements = 0, failures = 0, exactMax = 0;
  LatencyHistogram& reading = f->scratch;
  hdrReset(&reading);
  for (TESTSTATS* w : workers) {
    passes += readFigure(w->passes);
    statements += readFigure(w->executions);
    for (uint32_t k = 0; k < w->count; k++) {
      failures += readFigure(w->qstats[k].totalfail);
      hdrMerge(&reading, w->qstats[k].hist);
    }
    // Whatever the worker stored before a count read here is seen below.
    std::atomic_thread_fence(std::memory_order_acquire);
    uint64_t m = exchangeAcqRel(w->interval_max, 0);
    if (m > exactMax) exactMax = m;
  }
  hdrDifference(&f->interval, reading, f->latency);
  LatencyHistogram& iv = f->interval;
  // The percentiles are held to the exact maximum, as a statement's are.
  iv.max = intervalMax(iv, exactMax, reading.max);
  IntervalFigures figures;
  figures.t = static_cast<double>(now - f->start) / 1000.0;
  figures.seconds = static_cast<double>(now - f->last) / 1000.0;
  figures.passes = passes - f->passes;
  figures.statements = statements - f->statements;
  figures.failures = failures - f->failures;
  figures.p50 = hdrPercentile(iv, 50);
  figures.p95 = hdrPercentile(iv, 95);
  figures.p99 = hdrPercentile(iv, 99);
  figures.max = iv.max;
  figures.partial = force;
  figures.histogram = hdrBase64(hdrEncodeCompressed(iv));
  f->intervals.push_back(figures);
  if (f->print && !force) {
    fprintf(stderr,
            "progress t=%.0f workers=%d pass/s=%.1f stmt/s=%.1f err/s=%.1f p50=%lluus p95=%lluus p99=%lluus "
            "max=%lluus\n",
            figures.t, running, figures.passRate(), figures.statementRate(), figures.failureRate(),
            static_cast<unsigned long long>(figures.p50), static_cast<unsigned long long>(figures.p95),
            static_cast<unsigned long long>(figures.p99), static_cast<unsigned long long>(figures.max));
    fflush(stderr);
  }
  f->passes = passes;
  f->statements = statements;
  f->failures = failures;
  hdrReset(&f->latency);
  hdrMerge(&f->latency, reading);
  f->last = now;
  // The next interval ends on the schedule, not a poll after this reading;
  // one missed altogether is skipped.
  do f->due += f->interval_ms;
  while (static_cast<int32_t>(now - f->due) >= 0);
}

bool writeResults(const char* path, const RunDescription& run, const TESTSTATS& stats,
                  const std::vector<IntervalFigures>& intervals) {
  Json doc;
  doc["format"] = "tideload-results";
  doc["version"] = RESULTS_VERSION;
  Json r;
  r["tideload"] = run.version;
  r["start"] = run.start_utc;
  r["end"] = run.end_utc;
  r["script"] = run.script;
  r["degree"] = run.degree;
  r["seed"] = run.seed;
  r["connection"] = run.connection;
  Json node;
  node["index"] = run.node_index;
  node["count"] = run.node_count;
  r["node"] = node;
  r["run_id"] = run.run_id;
  r["script_sha256"] = run.script_sha256;
  r["start_at"] = run.start_at;
  r["start_late_ms"] = run.start_late_ms;
  Json hist;
  hist["unit"] = "us";
  hist["lowest"] = HDR_LOWEST;
  hist["highest"] = HDR_HIGHEST;
  hist["significant_digits"] = HDR_DIGITS;
  r["histogram_settings"] = hist;
  r["rtunit_ms"] = run.rtunit;
  Json options = Json::object();
  for (const auto& [k, v] : run.options) options[k] = v;
  r["options"] = options;
  Json cmd = Json::object();
  for (const auto& [k, v] : run.command_line) cmd[k] = v;
  r["command_line"] = cmd;
  doc["run"] = r;

  Json iv = Json::array();
  for (const IntervalFigures& f : intervals) {
    Json j;
    j["t"] = f.t;
    j["seconds"] = f.seconds;
    j["passes"] = f.passes;
    j["statements"] = f.statements;
    j["failures"] = f.failures;
    j["p50_us"] = f.p50;
    j["p95_us"] = f.p95;
    j["p99_us"] = f.p99;
    j["max_us"] = f.max;
    j["passes_per_s"] = f.passRate();
    j["statements_per_s"] = f.statementRate();
    j["failures_per_s"] = f.failureRate();
    j["partial"] = f.partial;
    j["histogram"] = f.histogram;
    iv.push_back(j);
  }
  doc["intervals"] = iv;

  Json statements = Json::array();
  auto all = std::make_unique<LatencyHistogram>();  // 26 KiB: not on the stack
  hdrReset(all.get());
  uint64_t fail = 0, rows = 0;
  for (uint32_t k = 0; k < stats.count && k < run.kinds.size(); k++) {
    if (run.kinds[k] != SQL_PREPARED && run.kinds[k] != SQL_TEXT) continue;
    const QUERYSTATS& q = stats.qstats[k];
    Json s;
    s["sql"] = k + 1;
    s["line"] = run.lines[k];
    s["kind"] = kindName(run.kinds[k]);
    // Cut to its first bytes; bytes that are not UTF-8 are written as U+FFFD.
    s["text"] = run.texts[k].substr(0, TEXT_SHOWN);
    s["exec"] = q.totalexec;
    s["fail"] = q.totalfail;
    s["rows"] = q.totalrows;
    s["elapsed_us"] = q.totalelap;
    Json lat = latency(q.hist);
    for (auto& [key, value] : lat.items()) s[key] = value;
    s["errors"] = errors(q.errors);
    // The summary's latency buckets, [bucket, executions, µs] where any, so
    // that the results of several nodes add up to the same summary.
    Json buckets = Json::array();
    for (int b = 0; b < HIST_BUCKETS; b++)
      if (q.buckets[b].executions)
        buckets.push_back(Json::array({b, q.buckets[b].executions, q.buckets[b].latency_us}));
    s["buckets"] = buckets;
    s["unprepared_workers"] = q.unprepared.workers;
    statements.push_back(s);
    hdrMerge(all.get(), q.hist);
    fail += q.totalfail;
    rows += q.totalrows;
  }
  doc["statements"] = statements;

  Json total;
  total["elapsed_ms"] = run.elapsed_ms;
  total["passes"] = stats.passes;
  total["pass_ms"] = stats.pass_ms;
  total["statements"] = stats.executions;
  total["failures"] = fail;
  total["rows"] = rows;
  total["commit_failures"] = stats.cfail;
  Json lat = latency(*all);
  for (auto& [key, value] : lat.items()) total[key] = value;
  doc["total"] = total;

  std::string text = doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
  return replaceFile(path, text);
}

bool replaceFile(const char* path, const std::string& text) {
  // A new file of an unpredictable name next to the target, created only if
  // no file or link of that name exists: a link planted there beforehand
  // cannot turn the write into an overwrite of another file.
  std::string tmp = std::string(path) + ".tmp.XXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  // Created 0600; the results get the mode of any new file: 0644 less the umask.
  mode_t mask = umask(0);
  umask(mask);
  bool ok = fchmod(fd, 0644 & ~mask) == 0;
  for (size_t done = 0; ok && done < text.size();) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  ok = ok && fsync(fd) == 0;
  int saved = errno;
  ok = close(fd) == 0 && ok;
  if (ok && rename(tmp.c_str(), path) == 0) return true;
  if (!ok) errno = saved;
  saved = errno;
  unlink(tmp.c_str());
  errno = saved;
  return false;
}
