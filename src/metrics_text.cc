// The figures of a scrape, read from the workers' blocks, and their text.
#include "metrics_text.h"
#include "shared_figure.h"

#include <array>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "shared_figure.h"
#include "clocks.h"
#include "schedule.h"

// Each row pairs a bound in µs with the le text the series shows for it. The rows must rise,
// because slotBuckets takes the first bound at or above a slot's top. For example, a slot whose
// highest value is 250 µs passes 50, 100 and 200 and lands on 300, which is bucket 3.
const MetricBound kMetricBounds[METRIC_BOUNDS] = {
    {50, "5e-05"},      {100, "0.0001"},    {200, "0.0002"},    {300, "0.0003"},   {500, "0.0005"},
    {1000, "0.001"},    {2000, "0.002"},    {3000, "0.003"},    {5000, "0.005"},   {10000, "0.01"},
    {20000, "0.02"},    {30000, "0.03"},    {50000, "0.05"},    {100000, "0.1"},   {200000, "0.2"},
    {300000, "0.3"},    {500000, "0.5"},    {1000000, "1"},     {2000000, "2"},    {3000000, "3"},
    {5000000, "5"},     {10000000, "10"},   {20000000, "20"},   {30000000, "30"},  {50000000, "50"},
    {60000000, "60"},
};

namespace {

// The bucket of every HDR slot: the first bound at or above the slot's
// highest value (METRIC_BOUNDS: above them all). Computed once.
const std::array<uint8_t, HDR_COUNTS>& slotBuckets() {
  // A function-local static is built once, on the first call, and C++ makes that first build
  // thread-safe. The first scrape pays for the loop over all HDR slots; later scrapes only read
  // the table.
  static const std::array<uint8_t, HDR_COUNTS> table = [] {
    std::array<uint8_t, HDR_COUNTS> t{};
    for (uint32_t i = 0; i < HDR_COUNTS; i++) {
      const uint64_t top = hdrHighestEquivalent(i);
      // When the top is above 60000000 µs, b runs to METRIC_BOUNDS, which is the index of the
      // above-the-last slot in MetricHistogram::bucket. A uint8_t holds it, since METRIC_BOUNDS is
      // 26.
      uint8_t b = 0;
      while (b < METRIC_BOUNDS && kMetricBounds[b].us < top) b++;
      t[i] = b;
    }
    return t;
  }();
  return table;
}

// Appends printf-formatted text.
void put(std::string* out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Formats into a 512-byte stack buffer first. vsnprintf returns the full length it needed, so a
// longer text is formatted a second time into a string of exactly that size. A negative return (a
// formatting error) appends nothing.
void put(std::string* out, const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof buf) {
    out->append(buf, static_cast<size_t>(n));
    return;
  }
  // The extra byte is room for the NUL that vsnprintf writes; pop_back drops it before the append.
  std::string big(static_cast<size_t>(n) + 1, '\0');
  // The first vsnprintf used up `ap`, so the arguments must be started again before the second
  // pass.
  va_start(ap, fmt);
  vsnprintf(big.data(), big.size(), fmt, ap);
  va_end(ap);
  big.pop_back();
  out->append(big);
}

void header(std::string* out, const char* name, const char* type, const char* help) {
  put(out, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

// A histogram's series: cumulative buckets ending in +Inf, which equals
// _count, then _sum in seconds. `labels`: the series' labels, without braces.
void histogramSeries(std::string* out, const char* name, const std::string& labels, const MetricHistogram& h) {
  uint64_t cumulative = 0;
  for (int b = 0; b < METRIC_BOUNDS; b++) {
    cumulative += h.bucket[b];
    put(out, "%s_bucket{%s,le=\"%s\"} %" PRIu64 "\n", name, labels.c_str(), kMetricBounds[b].le, cumulative);
  }
  // Adding the above-the-last slot makes +Inf the total of every bucket. _count prints the same
  // value, so the two always agree.
  cumulative += h.bucket[METRIC_BOUNDS];
  put(out, "%s_bucket{%s,le=\"+Inf\"} %" PRIu64 "\n", name, labels.c_str(), cumulative);
  // Seconds are printed with integer arithmetic: 1234567 µs gives "1.234567", with no
  // floating-point rounding.
  put(out, "%s_sum{%s} %" PRIu64 ".%06" PRIu64 "\n", name, labels.c_str(), h.sum_us / 1000000, h.sum_us % 1000000);
  put(out, "%s_count{%s} %" PRIu64 "\n", name, labels.c_str(), cumulative);
}

std::string sqlName(uint32_t sql) {
  char buf[16];
  // 1 gives "SQL01". Numbers from 100 up print all their digits.
  snprintf(buf, sizeof buf, "SQL%02u", sql);
  return buf;
}

}  // namespace

uint64_t MetricHistogram::count() const {
  uint64_t n = 0;
  for (uint64_t c : bucket) n += c;
  return n;
}

void addToMetricHistogram(MetricHistogram* into, const LatencyHistogram& h) {
  // An empty histogram is skipped before the slot table is even built.
  if (loadRelaxed(h.total) == 0) return;
  const auto& buckets = slotBuckets();
  // lo and hi are the occupied slot range, so only those slots are read. The i < HDR_COUNTS test
  // keeps the loop inside counts whatever hi holds. Each load is relaxed and separate, so counts,
  // sum and range may come from slightly different moments while a worker writes.
  uint32_t lo = loadRelaxed(h.lo);
  uint32_t hi = loadRelaxed(h.hi);
  for (uint32_t i = lo; i <= hi && i < HDR_COUNTS; i++) into->bucket[buckets[i]] += loadRelaxed(h.counts[i]);
  into->sum_us += loadRelaxed(h.sum);
}

void readRunMetrics(RunMetrics* m, const std::vector<const TESTSTATS*>& workers,
                    const std::vector<uint32_t>& entries) {
  // figures_ is reused by every scrape, so every sum is zeroed first. The run's constants (run to
  // seed) and the two flags are left as they are.
  m->workers = m->workers_connected = m->passes = m->commit_failures = m->reconnects = 0;
  m->late = m->skipped = m->behind = 0;
  m->pass_latency = m->pass_service = m->lag = MetricHistogram{};
  // The clock is read once per scrape, and only for an open loop, so every worker's passesBehindOf
  // is measured against the same moment.
  const MonoTime now = m->open_loop ? MonotonicClock::now() : MonoTime{};
  m->statements.assign(entries.size(), StatementMetrics{});
  // Statement numbers are 1-based: entry index 0 becomes SQL01.
  for (size_t s = 0; s < entries.size(); s++) m->statements[s].sql = entries[s] + 1;
  for (const TESTSTATS* w : workers) {
    m->workers += loadRelaxed(w->running);
    m->workers_connected += loadRelaxed(w->connected);
    m->passes += loadRelaxed(w->passes);
    m->commit_failures += loadRelaxed(w->cfail);
    m->reconnects += loadRelaxed(w->reconnects);
    if (m->has_pass_latency) addToMetricHistogram(&m->pass_latency, w->pass);
    if (m->open_loop) {
      addToMetricHistogram(&m->pass_service, w->pass_service);
      addToMetricHistogram(&m->lag, w->lag);
      m->late += loadRelaxed(w->late);
      m->skipped += loadRelaxed(w->skipped);
      m->behind += passesBehindOf(*w, now);
    }
    for (size_t s = 0; s < entries.size(); s++) {
      // A worker whose block has fewer entries contributes nothing for this statement, and qstats
      // is never indexed past its count.
      if (entries[s] >= w->count) continue;
      const QUERYSTATS& q = w->qstats[entries[s]];
      StatementMetrics& sm = m->statements[s];
      sm.executions += loadRelaxed(q.totalexec);
      addToMetricHistogram(&sm.latency, q.hist);
      // Codes are published after their first count is in place (countError).
      const uint32_t used = loadAcquire(q.errors.used);
      // Merges the same code across workers into one pair, by a linear search. A zero count adds
      // nothing, so a code that never failed gets no series.
      auto add = [&sm](const std::string& code, uint64_t n) {
        if (n == 0) return;
        for (auto& [c, total] : sm.failures)
          if (c == code) {
            total += n;
            return;
          }
        sm.failures.emplace_back(code, n);
      };
      // Reading stops at `used` and also at ERROR_CODES_MAX, whichever is lower.
      for (uint32_t i = 0; i < used && i < ERROR_CODES_MAX; i++) {
        uint64_t n = 0;
        for (int p = 0; p < FAIL_PHASES; p++) n += loadRelaxed(q.errors.codes[i].count[p]);
        add(std::to_string(q.errors.codes[i].code), n);
      }
      uint64_t other = 0;
      for (int p = 0; p < FAIL_PHASES; p++) other += loadRelaxed(q.errors.other[p]);
      // The "other" total is summed over every phase and goes through add like a code, so it
      // appears only when it is nonzero.
      add("other", other);
    }
  }
}

std::string metricLabelValue(const std::string& v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    // For example, a"b becomes a\"b, and a backslash is doubled.
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string metricsText(const RunMetrics& m) {
  std::string out;
  out.reserve(4096 + m.statements.size() * 3072);
  // The run label is escaped once and shared by every series; runl is its C string for put.
  const std::string run = "run=\"" + metricLabelValue(m.run) + "\"";
  const char* runl = run.c_str();

  header(&out, "tideload_run_info", "gauge", "The run: its script, machine and seed.");
  put(&out, "tideload_run_info{%s,script=\"%s\",node=\"%s\",seed=\"%" PRIu64 "\"} 1\n", runl,
      metricLabelValue(m.script).c_str(), metricLabelValue(m.node).c_str(), m.seed);
  header(&out, "tideload_workers", "gauge", "Worker threads running.");
  put(&out, "tideload_workers{%s} %" PRIu64 "\n", runl, m.workers);
  header(&out, "tideload_workers_connected", "gauge", "Workers holding an open connection.");
  put(&out, "tideload_workers_connected{%s} %" PRIu64 "\n", runl, m.workers_connected);
  header(&out, "tideload_passes_total", "counter", "Passes completed over the statement entries.");
  put(&out, "tideload_passes_total{%s} %" PRIu64 "\n", runl, m.passes);
  header(&out, "tideload_commit_failures_total", "counter",
         "Failed commits, and transactions lost with their connection.");
  put(&out, "tideload_commit_failures_total{%s} %" PRIu64 "\n", runl, m.commit_failures);
  header(&out, "tideload_reconnects_total", "counter", "Connections opened again after one was lost.");
  put(&out, "tideload_reconnects_total{%s} %" PRIu64 "\n", runl, m.reconnects);
  if (m.has_pass_latency) {
    header(&out, "tideload_pass_latency_seconds", "histogram",
           m.open_loop ? "Latency of a pass, from its scheduled start to its end."
                       : "Latency of a pass, from its start to its end.");
    histogramSeries(&out, "tideload_pass_latency_seconds", run, m.pass_latency);
  }
  if (m.open_loop) {
    header(&out, "tideload_pass_service_seconds", "histogram", "Latency of a pass, from its actual start to its end.");
    histogramSeries(&out, "tideload_pass_service_seconds", run, m.pass_service);
    header(&out, "tideload_schedule_lag_seconds", "histogram", "How late a pass started after its scheduled start.");
    histogramSeries(&out, "tideload_schedule_lag_seconds", run, m.lag);
    header(&out, "tideload_passes_late_total", "counter", "Passes sent later than latency_limit allows.");
    put(&out, "tideload_passes_late_total{%s} %" PRIu64 "\n", runl, m.late);
    header(&out, "tideload_passes_skipped_total", "counter", "Passes not sent, due longer ago than latency_limit.");
    put(&out, "tideload_passes_skipped_total{%s} %" PRIu64 "\n", runl, m.skipped);
    header(&out, "tideload_passes_behind", "gauge", "Passes due and not yet started.");
    put(&out, "tideload_passes_behind{%s} %" PRIu64 "\n", runl, m.behind);
  }

  // Each HELP/TYPE pair is written once, before its series, even when there are no statements.
  header(&out, "tideload_statement_executions_total", "counter", "Successful executions of a statement.");
  for (const StatementMetrics& s : m.statements)
    put(&out, "tideload_statement_executions_total{%s,sql=\"%s\"} %" PRIu64 "\n", runl, sqlName(s.sql).c_str(),
        s.executions);
  header(&out, "tideload_statement_failures_total", "counter", "Failed executions of a statement, by error code.");
  for (const StatementMetrics& s : m.statements)
    for (const auto& [code, n] : s.failures)
      put(&out, "tideload_statement_failures_total{%s,sql=\"%s\",code=\"%s\"} %" PRIu64 "\n", runl,
          sqlName(s.sql).c_str(), metricLabelValue(code).c_str(), n);
  header(&out, "tideload_statement_latency_seconds", "histogram",
         "Latency of the successful executions of a statement.");
  for (const StatementMetrics& s : m.statements)
    histogramSeries(&out, "tideload_statement_latency_seconds", run + ",sql=\"" + sqlName(s.sql) + "\"",
                    s.latency);
  return out;
}

void MetricsFeed::addWorker(const TESTSTATS* w) {
  // Takes the same lock as text(), so a worker can be added while the endpoint's thread scrapes.
  std::lock_guard<std::mutex> g(lock_);
  workers_.push_back(w);
}

std::string MetricsFeed::text() {
  // The lock is held over both filling figures_ and rendering it. Without it, two scrapes could
  // refill the same RunMetrics at once.
  std::lock_guard<std::mutex> g(lock_);
  readRunMetrics(&figures_, workers_, entries_);
  return metricsText(figures_);
}
