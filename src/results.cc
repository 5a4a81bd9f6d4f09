// The progress line and the JSON results document.
#include "results.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>

#include "schedule.h"
#include "script.h"
#include "shared_figure.h"

using Json = nlohmann::ordered_json;

namespace {

constexpr int RESULTS_VERSION = 1;
constexpr size_t TEXT_SHOWN = 256;  // bytes of a statement text in the results

const char* kindName(StatementKind kind) {
  switch (kind) {
    case StatementKind::Prepared: return "prepared";
    case StatementKind::Text: return "text";
    case StatementKind::Start: return "start transaction";
    case StatementKind::StartReadonly: return "start readonly";
    case StatementKind::Commit: return "commit";
    case StatementKind::Break: return "break";
  }
  return "unknown";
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

Json intervalsJson(const std::vector<IntervalFigures>& intervals, bool paced) {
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
    j["pass_p50_us"] = f.pass_p50;
    j["pass_p95_us"] = f.pass_p95;
    j["pass_p99_us"] = f.pass_p99;
    j["pass_max_us"] = f.pass_max;
    if (paced) {
      j["lag_p99_us"] = f.lag_p99;
      j["late"] = f.late;
      j["skipped"] = f.skipped;
      j["behind"] = f.behind;
    }
    j["passes_per_s"] = f.passRate();
    j["statements_per_s"] = f.statementRate();
    j["failures_per_s"] = f.failureRate();
    j["partial"] = f.partial;
    j["histogram"] = f.histogram;
    j["pass_histogram"] = f.pass_histogram;
    if (paced) j["lag_histogram"] = f.lag_histogram;
    iv.push_back(j);
  }
  return iv;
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


// A pass histogram as a statement's figures are written: its count, its
// summed latency and its latency figures.
Json passJson(const LatencyHistogram& h) {
  Json j;
  j["exec"] = h.total;
  j["elapsed_us"] = h.sum;
  Json lat = latency(h);
  for (auto& [key, value] : lat.items()) j[key] = value;
  return j;
}

// The totals of a block of figures over `elapsed`; `all` receives the
// statements' latencies added up.
Json totalJson(const TESTSTATS& stats, RunLength elapsed, const std::vector<StatementKind>& kinds,
               LatencyHistogram* all) {
  hdrReset(all);
  uint64_t fail = 0, rows = 0;
  for (uint32_t k = 0; k < stats.count && k < kinds.size(); k++) {
    if (kinds[k] != StatementKind::Prepared && kinds[k] != StatementKind::Text) continue;
    const QUERYSTATS& q = stats.qstats[k];
    hdrMerge(all, q.hist);
    fail += q.totalfail;
    rows += q.totalrows;
  }
  Json total;
  total["elapsed_ms"] = elapsed.count();
  total["passes"] = stats.passes;
  total["pass_ms"] = stats.pass_ms;
  total["statements"] = stats.executions;
  total["failures"] = fail;
  total["rows"] = rows;
  total["commit_failures"] = stats.cfail;
  Json lat = latency(*all);
  for (auto& [key, value] : lat.items()) total[key] = value;
  return total;
}

}  // namespace

std::string utcNow(Millis32 later) { return isoUtc(unixNow() + later); }

void startFollowing(RunFollower* f, MsReading start, Millis32 warmup, const std::vector<TESTSTATS*>& warm) {
  f->start = f->last = start;
  f->due = start + f->interval;
  f->passes = f->statements = f->failures = f->late = f->skipped = 0;
  for (FollowedHistogram* h : {&f->latency, &f->pass, &f->lag}) hdrReset(&h->sum);
  f->intervals.clear();
  f->warm_intervals.clear();
  f->warm = warm;
  f->warming = warmup != Millis32::zero();
  f->warm_end = start + warmup;
  // The warm-up's last interval ends with it.
  if (f->warming && f->warm_end.before(f->due)) f->due = f->warm_end;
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

// Ends a reading: the interval is what came since the last one, its maximum
// held as above.
void takeInterval(FollowedHistogram* h, uint64_t exactMax) {
  hdrDifference(&h->interval, h->reading, h->sum);
  h->interval.max = intervalMax(h->interval, exactMax, h->reading.max);
  hdrReset(&h->sum);
  hdrMerge(&h->sum, h->reading);
}

// The measured time begins: the warm-up's figures are done with, and the
// measured blocks are followed from zero (no pass of them is older).
void endWarmup(RunFollower* f) {
  f->warming = false;
  f->warm_intervals.swap(f->intervals);
  f->intervals.clear();
  f->start = f->last = f->warm_end;
  f->due = f->warm_end + f->interval;
  f->passes = f->statements = f->failures = f->late = f->skipped = 0;
  for (FollowedHistogram* h : {&f->latency, &f->pass, &f->lag}) hdrReset(&h->sum);
}

}  // namespace

uint64_t passesBehindAll(const std::vector<TESTSTATS*>& workers, MonoTime now) {
  uint64_t behind = 0;
  for (const TESTSTATS* w : workers) behind += passesBehindOf(*w, now);
  return behind;
}

void followRun(RunFollower* f, const std::vector<TESTSTATS*>& workers, MsReading now, int running,
               bool force) {
  if (f->interval == Millis32::zero()) return;
  if (!force && now.before(f->due)) return;
  const bool warmup = f->warming;
  const std::vector<TESTSTATS*>& blocks = warmup ? f->warm : workers;
  // Read every worker's running sums once; each worker's interval maxima
  // right after its counts.
  uint64_t passes = 0, statements = 0, failures = 0, late = 0, skipped = 0, exactMax = 0, passMax = 0;
  for (FollowedHistogram* h : {&f->latency, &f->pass, &f->lag}) hdrReset(&h->reading);
  for (TESTSTATS* w : blocks) {
    passes += readFigure(w->passes);
    statements += readFigure(w->executions);
    late += readFigure(w->late);
    skipped += readFigure(w->skipped);
    for (uint32_t k = 0; k < w->count; k++) {
      failures += readFigure(w->qstats[k].totalfail);
      hdrMerge(&f->latency.reading, w->qstats[k].hist);
    }
    hdrMerge(&f->pass.reading, w->pass);
    if (f->paced) hdrMerge(&f->lag.reading, w->lag);
    // Whatever the worker stored before a count read here is seen below.
    std::atomic_thread_fence(std::memory_order_acquire);
    uint64_t m = exchangeAcqRel(w->interval_max, 0);
    if (m > exactMax) exactMax = m;
    m = exchangeAcqRel(w->pass_interval_max, 0);
    if (m > passMax) passMax = m;
  }
  takeInterval(&f->latency, exactMax);
  takeInterval(&f->pass, passMax);
  takeInterval(&f->lag, 0);
  const LatencyHistogram& iv = f->latency.interval;
  const LatencyHistogram& pv = f->pass.interval;
  IntervalFigures figures{};
  figures.t = static_cast<double>(now.since(f->start).count()) / 1000.0;
  figures.seconds = static_cast<double>(now.since(f->last).count()) / 1000.0;
  figures.passes = passes - f->passes;
  figures.statements = statements - f->statements;
  figures.failures = failures - f->failures;
  figures.p50 = hdrPercentile(iv, 50);
  figures.p95 = hdrPercentile(iv, 95);
  figures.p99 = hdrPercentile(iv, 99);
  figures.max = iv.max;
  figures.pass_p50 = hdrPercentile(pv, 50);
  figures.pass_p95 = hdrPercentile(pv, 95);
  figures.pass_p99 = hdrPercentile(pv, 99);
  figures.pass_max = pv.max;
  if (f->paced) {
    figures.lag_p99 = hdrPercentile(f->lag.interval, 99);
    figures.late = late - f->late;
    figures.skipped = skipped - f->skipped;
    figures.behind = passesBehindAll(workers, MonotonicClock::now());
  }
  // The end of the run in the millisecond of the last interval adds none,
  // unless something was counted since: every pass is in an interval, and
  // the last one holds the passes left behind as the workers counted them.
  if (force && now == f->last && figures.passes == 0 && figures.statements == 0 && figures.failures == 0 &&
      figures.late == 0 && figures.skipped == 0 &&
      (!f->paced || (!f->intervals.empty() && f->intervals.back().behind == figures.behind)))
    return;
  figures.partial = force;
  figures.warmup = warmup;
  figures.histogram = hdrBase64(hdrEncodeCompressed(iv));
  figures.pass_histogram = hdrBase64(hdrEncodeCompressed(pv));
  if (f->paced) figures.lag_histogram = hdrBase64(hdrEncodeCompressed(f->lag.interval));
  f->intervals.push_back(figures);
  if (f->print && !force) {
    char sched[160] = "";
    if (f->paced)
      snprintf(sched, sizeof sched, " lag_p99=%lluus late=%llu skipped=%llu behind=%llu",
               static_cast<unsigned long long>(figures.lag_p99), static_cast<unsigned long long>(figures.late),
               static_cast<unsigned long long>(figures.skipped), static_cast<unsigned long long>(figures.behind));
    fprintf(stderr,
            "progress t=%.0f workers=%d pass/s=%.1f stmt/s=%.1f err/s=%.1f p50=%lluus p95=%lluus p99=%lluus "
            "max=%lluus pass_p95=%lluus pass_p99=%lluus%s%s\n",
            figures.t, running, figures.passRate(), figures.statementRate(), figures.failureRate(),
            static_cast<unsigned long long>(figures.p50), static_cast<unsigned long long>(figures.p95),
            static_cast<unsigned long long>(figures.p99), static_cast<unsigned long long>(figures.max),
            static_cast<unsigned long long>(figures.pass_p95), static_cast<unsigned long long>(figures.pass_p99),
            sched, warmup ? " warmup" : "");
    fflush(stderr);
  }
  f->passes = passes;
  f->statements = statements;
  f->failures = failures;
  f->late = late;
  f->skipped = skipped;
  f->last = now;
  // The next interval ends on the schedule, not a poll after this reading;
  // one missed altogether is skipped.
  do f->due += f->interval;
  while (!now.before(f->due));
  if (!f->warming) return;
  // The warm-up's last interval ends with it (it may be shorter); the
  // measured time's intervals follow from there.
  if (!now.before(f->warm_end) || force)
    endWarmup(f);
  else if (f->warm_end.before(f->due))
    f->due = f->warm_end;
}

void writeClosingSummary(FILE* out, const TESTSTATS& stats, RunLength elapsed, bool paced) {
  const double seconds = elapsed > RunLength::zero() ? elapsed.count() / 1000.0 : 0.0;
  uint64_t failures = 0;
  for (uint32_t k = 0; k < stats.count && k < STATS_ENTRIES; k++) failures += stats.qstats[k].totalfail;
  auto rate = [&](uint64_t n) { return seconds > 0 ? static_cast<double>(n) / seconds : 0.0; };
  char sched[160] = "";
  if (paced)
    snprintf(sched, sizeof sched, " lag_p99=%lluus late=%llu skipped=%llu",
             static_cast<unsigned long long>(hdrPercentile(stats.lag, 99)),
             static_cast<unsigned long long>(stats.late), static_cast<unsigned long long>(stats.skipped));
  fprintf(out,
          "summary t=%.1f passes=%llu pass/s=%.1f stmt/s=%.1f err/s=%.1f pass_p50=%lluus pass_p95=%lluus "
          "pass_p99=%lluus pass_max=%lluus%s\n",
          seconds, static_cast<unsigned long long>(stats.passes), rate(stats.passes), rate(stats.executions), rate(failures),
          static_cast<unsigned long long>(hdrPercentile(stats.pass, 50)),
          static_cast<unsigned long long>(hdrPercentile(stats.pass, 95)),
          static_cast<unsigned long long>(hdrPercentile(stats.pass, 99)),
          static_cast<unsigned long long>(stats.pass.max), sched);
  fflush(out);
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
  r["tls_version"] = run.tls_version.empty() ? Json() : Json(run.tls_version);
  r["tls_cipher"] = run.tls_cipher.empty() ? Json() : Json(run.tls_cipher);
  r["isolation"] = run.isolation.empty() ? Json() : Json(run.isolation);
  Json node;
  node["index"] = run.node_index;
  node["count"] = run.node_count;
  r["node"] = node;
  r["run_id"] = run.run_id;
  r["script_sha256"] = run.script_sha256;
  r["start_at"] = run.start_at;
  r["start_late_ms"] = run.start_late.count();
  Json hist;
  hist["unit"] = "us";
  hist["lowest"] = HDR_LOWEST;
  hist["highest"] = HDR_HIGHEST;
  hist["significant_digits"] = HDR_DIGITS;
  r["histogram_settings"] = hist;
  r["rtunit_ms"] = run.rtunit;
  r["interval_s"] = run.interval_s;
  Json options = Json::object();
  for (const auto& [k, v] : run.options) options[k] = v;
  r["options"] = options;
  Json cmd = Json::object();
  for (const auto& [k, v] : run.command_line) cmd[k] = v;
  r["command_line"] = cmd;
  Json parameters = Json::array();
  for (const ScriptParam& p : run.parameters)
    parameters.push_back(Json{{"name", p.name}, {"value", p.value}, {"source", paramSourceName(p.source)}});
  r["parameters"] = parameters;
  doc["run"] = r;

  doc["intervals"] = intervalsJson(intervals, run.rate > 0);

  Json statements = Json::array();
  for (uint32_t k = 0; k < stats.count && k < run.kinds.size(); k++) {
    if (run.kinds[k] != StatementKind::Prepared && run.kinds[k] != StatementKind::Text) continue;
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
  }
  doc["statements"] = statements;
  doc["pass"] = passJson(stats.pass);
  const bool paced = run.rate > 0;
  if (paced) {
    doc["pass_service"] = passJson(stats.pass_service);
    doc["lag"] = passJson(stats.lag);
    Json sched;
    sched["rate"] = run.rate;
    sched["schedule"] = run.schedule;
    sched["latency_limit_ms"] = run.latency_limit_ms;
    sched["late"] = stats.late;
    sched["skipped"] = stats.skipped;
    sched["behind"] = run.behind;
    doc["schedule"] = sched;
  }

  auto all = std::make_unique<LatencyHistogram>();  // 26 KiB: not on the stack
  doc["total"] = totalJson(stats, run.elapsed, run.kinds, all.get());
  if (run.warm) {
    Json w = totalJson(*run.warm, run.warm_elapsed, run.kinds, all.get());
    w["seconds"] = run.warmup_s;
    w["pass"] = passJson(run.warm->pass);
    if (paced) {
      w["pass_service"] = passJson(run.warm->pass_service);
      w["lag"] = passJson(run.warm->lag);
      w["late"] = run.warm->late;
      w["skipped"] = run.warm->skipped;
    }
    if (run.warm_intervals) w["intervals"] = intervalsJson(*run.warm_intervals, paced);
    doc["warmup"] = w;
  }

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
