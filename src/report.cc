// Every report tideload writes. Each line is written with one call, and a
// worker's report holds its stream while it is written, so that workers
// sharing a stream never tear or interleave each other's reports.
#include "report.h"

#include <time.h>

#include <cstring>

namespace {

// Room for the 20-character stamp "YYYY-MM-DD HH:MM:SS " and its terminator; formatTimeStamp cuts
// anything longer to fit.
constexpr size_t STAMP_SIZE = 32;

// The two shapes of bucket lines: a worker's report, and main's summary.
enum class BucketStyle { Worker, Process };

// The bucket lines of one statement: for every non-empty bucket, its upper
// edge in milliseconds, executions, summed and average latency, its share
// and the running share of all `total` executions.
void writeBuckets(FILE* fp, const char* stamp, int sql, const LatencyBucket* buckets, uint64_t total,
                  int64_t rtunit, BucketStyle style) {
  // The running sum takes every bucket, empty ones included, so each line's cumulative share is of
  // all executions up to its edge. For example, 50 executions in bucket 1 and 150 in bucket 3 of
  // 200 give pct 25.00,25.00 and then 75.00,100.00.
  uint64_t sum = 0;
  for (int p = 1; p <= HIST_BUCKETS; p++) {
    const uint64_t n = buckets[p - 1].executions;
    sum += n;
    if (n == 0) continue;
    const uint64_t ela = buckets[p - 1].latency_us;
    // Shares are computed in float and divide by total, so callers must pass a non-zero total;
    // both of them check this before calling.
    const double pct = static_cast<double>(static_cast<float>(n) * 100.0f / static_cast<float>(total));
    const double cum = static_cast<double>(static_cast<float>(sum) * 100.0f / static_cast<float>(total));
    // A worker's lines narrow the counts to int and show the edge as p × rtunit; the process
    // summary keeps 64-bit counts and adds "%" signs.
    if (style == BucketStyle::Worker)
      fprintf(fp, "%sSQL%02d  %3d ms  exec=%8d, ela=%10d ms, avg=%8d us, pct=%6.2f,%6.2f\n", stamp, sql,
              static_cast<int>(p * rtunit), static_cast<int>(n), static_cast<int>(ela / 1000),
              static_cast<int>(ela / n), pct, cum);
    else
      fprintf(fp, "%s SQL%02d %6lld ms  exec=%10llu, ela=%12llu ms, avg=%8llu us, pct=%6.2f%%, %6.2f%%\n",
              stamp, sql, static_cast<long long>(p) * rtunit, static_cast<unsigned long long>(n),
              static_cast<unsigned long long>(ela / 1000), static_cast<unsigned long long>(ela / n), pct, cum);
  }
}

void writeHeader(FILE* fp, const char* stamp, const TESTCASE* tc) {
  // A case without a name gets the generic CASE SUMMARY banner.
  if (tc->name[0])
    fprintf(fp, "%s================================== %s ===================================\n", stamp,
            tc->name);
  else
    fprintf(fp,
            "%s================================== CASE SUMMARY "
            "===================================\n",
            stamp);
}

// The statement line and bucket lines of entry k; returns the successful
// executions it covered. An entry whose executions all failed gets its
// statement line too, with exe=0.
uint64_t writeEntry(FILE* fp, const char* stamp, const TESTCASE* tc, int k) {
  const TEXTQUERY* q = &tc->dmls[k];
  // Only the buckets in use are read: the others' pages stay untouched.
  LatencyBucket buckets[HIST_BUCKETS];
  // Clamped so that a count above HIST_BUCKETS never reads past the bucket arrays.
  const uint32_t used = q->buckets_used < HIST_BUCKETS ? q->buckets_used : HIST_BUCKETS;
  uint64_t tmpexec = 0, tmpela = 0;
  // Buckets past `used` are zeroed in the local copy, so writeBuckets can walk all HIST_BUCKETS
  // without reading stale counts.
  for (uint32_t b = 0; b < HIST_BUCKETS; b++) {
    buckets[b] = b < used ? LatencyBucket{q->bucket_executions[b], q->bucket_latency_us[b]} : LatencyBucket{0, 0};
    tmpexec += buckets[b].executions;
    tmpela += buckets[b].latency_us;
  }
  // The average is 0 when nothing succeeded, which avoids a division by zero for an entry that
  // only failed.
  if (tmpexec != 0 || q->fail != 0)
    fprintf(fp, "%sSQL%02d  exe=%ld fail=%d row=%d ela=%ld ms avg=%ld us\n", stamp, k + 1,
            static_cast<long>(tmpexec), static_cast<int>(q->fail), static_cast<int>(q->rows),
            static_cast<long>(tmpela / 1000), static_cast<long>(tmpexec ? tmpela / tmpexec : 0));
  // Bucket lines only when there were executions, because writeBuckets divides by the total.
  if (tmpexec != 0) writeBuckets(fp, stamp, k + 1, buckets, tmpexec, tc->rtunit.count(), BucketStyle::Worker);
  return tmpexec;
}

}  // namespace

// Writes the local time followed by one space, so callers put it straight in front of a line. A
// null or zero-size buffer is left alone, and a failed conversion gives an empty string.
void formatTimeStamp(char* buf, size_t size) {
  if (!buf || size == 0) return;
  time_t now;
  // Retries until the clock returns a value other than the error value -1.
  while ((now = time(nullptr)) == static_cast<time_t>(-1)) {
  }
  tm lt;
  if (!localtime_r(&now, &lt)) {
    buf[0] = 0;
    return;
  }
  // Room for any values of the fields (the compiler cannot know they are a
  // date), then cut to the caller's buffer.
  char full[6 * 12 + 8];
  const int len = snprintf(full, sizeof full, "%04d-%02d-%02d %02d:%02d:%02d ", lt.tm_year + 1900, lt.tm_mon + 1,
                           lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
  size_t n = len < 0 ? 0 : static_cast<size_t>(len);
  // Cut to size − 1 characters so the terminator always fits.
  if (n > size - 1) n = size - 1;
  memcpy(buf, full, n);
  buf[n] = '\0';
}

void writeErrorLine(FILE* fp, const char* kind, uint32_t code, const char* text) {
  // PARSE codes are printed as signed and padded to 8 digits, other kinds as unsigned with 5. A
  // null text prints as empty.
  if (strcmp(kind, "PARSE") == 0)
    fprintf(fp, "PARSE-%08d : %s\n", static_cast<int>(code), text ? text : "");
  else
    fprintf(fp, "%s-%05u : %s\n", kind, code, text ? text : "");
}

// covered must hold tc->count slots. Each entry that is not a Prepared or Text statement gets 0.
void writeWorkerReport(FILE* fp, TESTCASE* tc, bool interval, uint64_t* covered) {
  char stamp[STAMP_SIZE];
  formatTimeStamp(stamp, sizeof stamp);
  // One report is one block: workers that share a stream do not interleave
  // their lines within it.
  flockfile(fp);
  writeHeader(fp, stamp, tc);
  for (uint32_t k = 0; k < tc->count; k++) {
    TEXTQUERY* q = &tc->dmls[k];
    covered[k] = 0;
    if (q->sqltype != StatementKind::Prepared && q->sqltype != StatementKind::Text) continue;
    covered[k] = writeEntry(fp, stamp, tc, static_cast<int>(k));
    // In interval mode the buckets just written are cleared, so the next report covers only new
    // executions. Only the used buckets need zeroing, because writeEntry reads no others.
    if (interval) {
      const uint32_t used = q->buckets_used < HIST_BUCKETS ? q->buckets_used : HIST_BUCKETS;
      memset(q->bucket_executions, 0, used * sizeof q->bucket_executions[0]);
      memset(q->bucket_latency_us, 0, used * sizeof q->bucket_latency_us[0]);
      q->buckets_used = 0;
    }
  }
  // Failure and row counts are reset for every entry, statements or not, once the whole block has
  // been written.
  if (interval) {
    for (uint32_t k = 0; k < tc->count; k++) {
      tc->dmls[k].fail = 0;
      tc->dmls[k].rows = 0;
    }
  }
  // Flushed while still locked, so the whole block reaches the descriptor before another worker's
  // report.
  fflush(fp);
  funlockfile(fp);
}

void writeTotalLine(FILE* fp, const TESTCASE* tc, Millis32 run_time) {
  // Nothing is printed without passes, which also keeps the average's divisor above zero.
  if (tc->passes == 0) return;
  // Rates are count × 1000 / ms, for example 500 passes in 2000 ms gives 250/s. A zero run time
  // counts as 1 ms.
  const uint32_t totaltime = run_time.count() ? run_time.count() : 1;  // ms
  char stamp[STAMP_SIZE];
  formatTimeStamp(stamp, sizeof stamp);
  uint64_t exec = tc->passes, qtps = tc->executions, ela = tc->pass_time.count();
  char cfail[32] = "";
  if (tc->cfail) snprintf(cfail, sizeof cfail, " cfail=%u", tc->cfail);
  // pass_time is in ms, so ela × 1000 / passes is the average pass in microseconds.
  fprintf(fp, "%sTotal  tran=%d=%ld/s, qtps=%d=%ld/s, ela=%d ms, avg=%d us%s\n", stamp,
          static_cast<int>(tc->passes), static_cast<long>(exec * 1000 / totaltime), static_cast<int>(tc->executions),
          static_cast<long>(qtps * 1000 / totaltime), static_cast<int>(tc->pass_time.count()),
          static_cast<int>(ela * 1000 / exec), cfail);
  fflush(fp);
}

void printProcessSummary(FILE* out, const TESTSTATS* stats, RunLength elapsed, int32_t rtunit,
                         const char* version1, const char* version2) {
  char stamp[STAMP_SIZE];
  formatTimeStamp(stamp, sizeof stamp);
  // At least 1 ms, so every per-second rate below has a non-zero divisor.
  const uint64_t E = elapsed > RunLength::zero() ? static_cast<uint64_t>(elapsed.count()) : 1;  // ms
  const float secs = static_cast<float>(E) / 1000;
  fprintf(out, "%s %s\n", stamp, version1);
  fprintf(out, "%s %s\n", stamp, version2);
  fprintf(out,
          "%s ======================================= CASE SUMMARY "
          "=======================================\n",
          stamp);

  // Clamped to MAX_DMLS so qstats is never indexed past its end.
  uint32_t count = stats->count < static_cast<uint32_t>(MAX_DMLS) ? stats->count : MAX_DMLS;
  for (uint32_t i = 0; i < count; i++) {
    const QUERYSTATS* q = &stats->qstats[i];
    const unsigned long long texec = q->totalexec;
    // An entry whose executions all failed has its line too, with exe=0.
    if (texec == 0 && q->totalfail == 0) continue;
    // totalelap is in microseconds: divided by 1000 it gives ms, and by 1000 again seconds for
    // ela. avg stays in microseconds per execution.
    fprintf(out, "%s SQL%02u tm=%.1fs exe=%llu=%llu/s f=%llu row=%llu=%.2f/e ela=%.2fs avg=%lluus\n", stamp,
            i + 1, static_cast<double>(secs), texec, texec * 1000 / E,
            static_cast<unsigned long long>(q->totalfail), static_cast<unsigned long long>(q->totalrows),
            static_cast<double>(texec ? static_cast<float>(q->totalrows) / static_cast<float>(texec) : 0.0f),
            static_cast<double>(static_cast<float>(q->totalelap / 1000) / 1000),
            static_cast<unsigned long long>(texec ? q->totalelap / texec : 0));
    if (texec != 0)
      writeBuckets(out, stamp, static_cast<int>(i + 1), q->buckets, texec, rtunit, BucketStyle::Process);
  }

  // The total line appears only with passes. pass_ms × 1000 / passes gives the average in
  // microseconds.
  if (stats->passes != 0) {
    const long long exec = static_cast<long long>(stats->passes);
    const long long qtps = static_cast<long long>(stats->executions);
    const long long elap = static_cast<long long>(stats->pass_ms);
    const long long e = static_cast<long long>(E);
    fprintf(out, "%s Total tm=%.1fs tran=%lld=%lld/s, qtps=%lld=%lld/s, ela=%.2fs, avg=%lldus\n", stamp,
            static_cast<double>(secs), exec, exec * 1000 / e, qtps, qtps * 1000 / e,
            static_cast<double>(static_cast<float>(elap) / 1000), elap * 1000 / exec);
  }
  fflush(out);
}

// Codes in the table get their short fixed name. Any other code falls back to the start of its
// message text.
void errorName(uint32_t code, const char* text, char* out, size_t size) {
  static const struct {
    uint32_t code;
    const char* name;
  } known[] = {
      {1048, "Column cannot be null"}, {1053, "Server shutdown"},        {1054, "Unknown column"},
      {1062, "Duplicate entry"},       {1064, "Syntax error"},           {1146, "No such table"},
      {1205, "Lock wait timeout"},     {1213, "Deadlock"},               {1399, "XA state"},
      {1406, "Data too long"},         {1451, "Foreign key"},            {1452, "Foreign key"},
      {1792, "Read-only transaction"}, {1927, "Connection killed"},      {2006, "Server gone"},
      {2013, "Lost connection"},
  };
  for (const auto& k : known) {
    if (k.code == code) {
      snprintf(out, size, "%s", k.name);
      return;
    }
  }
  // Enough of the message to be read: its first ERROR_NAME_SHOWN
  // characters, cut after a whole word with "..." when it goes on.
  const char* t = text ? text : "";
  // Bounded at ERROR_NAME_SHOWN + 1, which is enough to tell an over-long message without scanning
  // all of it.
  size_t n = strnlen(t, ERROR_NAME_SHOWN + 1);
  const bool cut = n > ERROR_NAME_SHOWN;
  if (cut) {
    n = ERROR_NAME_SHOWN;
    // Walks back to the last space at or before the limit. A message with no space there is cut
    // mid-word at the limit.
    size_t word = n;
    while (word > 0 && t[word] != ' ') word--;
    if (word > 0) n = word;
  }
  while (n > 0 && t[n - 1] == ' ') n--;
  // Trailing spaces are trimmed before "..." is added, and snprintf keeps the result within size.
  snprintf(out, size, "%.*s%s", static_cast<int>(n), t, cut ? "..." : "");
}

void printFailureSummary(FILE* out, const TESTSTATS* stats) {
  uint32_t count = stats->count < static_cast<uint32_t>(MAX_DMLS) ? stats->count : MAX_DMLS;
  for (uint32_t i = 0; i < count; i++) {
    const QUERYSTATS* q = &stats->qstats[i];
    // Reported apart from execution failures: these workers never ran the statement at all.
    if (q->unprepared.workers != 0) {
      char name[ERROR_NAME_SIZE];
      errorName(q->unprepared.code, q->unprepared.text, name, sizeof name);
      fprintf(out, "tideload: SQL%02u could not be prepared on %u %s and never ran there (%u %s)\n", i + 1,
              q->unprepared.workers, q->unprepared.workers == 1 ? "worker" : "workers", q->unprepared.code,
              name);
    }
    if (q->totalfail == 0) continue;
    // The error list is built into one buffer. Once n reaches its size nothing more is appended,
    // and the text printed is what snprintf kept.
    char line[1024];
    int n = snprintf(line, sizeof line, "tideload: SQL%02u failed %llu of %llu executions (", i + 1,
                     static_cast<unsigned long long>(q->totalfail),
                     static_cast<unsigned long long>(q->totalfail + q->totalexec));
    const ErrorTable& t = q->errors;
    for (uint32_t e = 0; e < t.used && n < static_cast<int>(sizeof line); e++) {
      const ErrorCount& c = t.codes[e];
      char name[ERROR_NAME_SIZE];
      errorName(c.code, c.text, name, sizeof name);
      // Each code's count adds its execute, fetch and prepare failures.
      n += snprintf(line + n, sizeof line - n, "%s%u %s: %llu", e ? ", " : "", c.code, name,
                    static_cast<unsigned long long>(c.count[FAIL_EXECUTE] + c.count[FAIL_FETCH] +
                                                    c.count[FAIL_PREPARE]));
    }
    // Failures whose codes did not get a slot in the table are summed under "other codes".
    uint64_t other = t.other[FAIL_EXECUTE] + t.other[FAIL_FETCH] + t.other[FAIL_PREPARE];
    if (other && n < static_cast<int>(sizeof line))
      n += snprintf(line + n, sizeof line - n, "%sother codes: %llu", t.used ? ", " : "",
                    static_cast<unsigned long long>(other));
    fprintf(out, "%s)\n", line);
  }
  // Commit failures are counted apart from the statements' own failures.
  if (stats->cfail)
    fprintf(out, "tideload: %llu %s did not commit\n", static_cast<unsigned long long>(stats->cfail),
            stats->cfail == 1 ? "transaction" : "transactions");
}
