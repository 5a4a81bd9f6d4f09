// The command line: the table of its keywords and everything that reads it.
#include "options.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "db_mysql.h"
#include "schedule.h"
#include "text.h"

namespace {

// Numeric values are read from at most their first 254 characters; rateValue's buffer has one more
// byte for the NUL.
constexpr int NUMERIC_COPY = 254;  // characters of a numeric value that count

// TEXT_FIELD gives a char array's offset and size. FIELD gives size 0, which marks a field that is
// not text (valueLimit returns 0 for it).
#define TEXT_FIELD(f) offsetof(CMDOPTIONS, f), sizeof(CMDOPTIONS::f)
#define FIELD(f) offsetof(CMDOPTIONS, f), 0
// A field of the connection settings the database layer applies.
#define CONN_TEXT(f) offsetof(CMDOPTIONS, conn) + offsetof(DBCONNSETTINGS, f), sizeof(DBCONNSETTINGS::f)
// The nested offset is conn's place in CMDOPTIONS plus the field's place in DBCONNSETTINGS, so
// fieldOf reaches the member inside conn directly.
#define CONN_FIELD(f) offsetof(CMDOPTIONS, conn) + offsetof(DBCONNSETTINGS, f), 0

// The keywords, in the order of the usage text (and of the JSON run
// description's "command_line"). A new keyword is a row here plus what the
// program does with its field; one the program does not carry out yet is
// an Unbuilt row, refused when used.
constexpr CommandKeyword kCommandKeywords[] = {
    {"user", KeywordKind::Text, TEXT_FIELD(user), 0, 0, 0, "",
     "   user    = username/password@tnsname for source and target.\n", {0, 0}, nullptr, false},
    {"query", KeywordKind::Text, TEXT_FIELD(query), 0, 0, 0, "", "   query   = test case file.\n", {0, 0},
     nullptr, false},
    {"degree", KeywordKind::Count, FIELD(degree), 1, MAX_DEGREE, 1, "",
     "   degree  = parallel degree for multiple threads test\n", {1, 1}, nullptr, true},
    {"time", KeywordKind::Duration, FIELD(runtime), 0, 0, 0, "s", "   time    = total test case run time (seconds)\n",
     {0, 0}, nullptr, true},
    // check=1 and the JSON list the parameters with where each value came from.
    {"define", KeywordKind::Define, 0, DEFINE_TEXT_SIZE, 0, 0, 0, "",
     "   define  = NAME=VALUE: the value of ${NAME} in the script; one argument per parameter\n", {0, 0}, nullptr,
     false},
    {"data", KeywordKind::Text, TEXT_FIELD(valuefile), 0, 0, 0, "",
     "   data    = value file: a line of variable names, then rows of values\n", {1, 5}, "(none)", true},
    {"charset", KeywordKind::CutText, TEXT_FIELD(charset), 0, 0, 0, "",
     "   charset = character set of the connections\n", {1, 4}, "(the library's)", true},
    {"dbconc", KeywordKind::Ignored, 0, 0, 0, 0, 0, "", "   dbconc  = accepted for compatibility, without effect\n",
     {0, 0}, nullptr, false},
    {"connect_timeout", KeywordKind::Count, FIELD(connect_timeout), 1, MAX_WAIT_SECONDS,
     static_cast<int32_t>(DB_CONNECT_TIMEOUT), "s",
     "   connect_timeout = seconds a worker may spend connecting (default 10)\n", {1, 2}, nullptr, true},
    {"grace", KeywordKind::Count, FIELD(grace), 0, MAX_WAIT_SECONDS, DEFAULT_GRACE, "s",
     "   grace   = seconds a stopped run waits for its statements (default 10)\n", {1, 3}, nullptr, true},
    {"check", KeywordKind::Switch, FIELD(check), 0, 1, 0, "",
     "   check   = 1: print what the script says, connect nowhere\n", {0, 0}, nullptr, false},
    {"strict", KeywordKind::Switch, FIELD(strict), 0, 1, 0, "",
     "   strict  = 1: any warning stops the run before it connects\n", {0, 0}, nullptr, false},
    {"progress", KeywordKind::Count, FIELD(progress), 0, MAX_WAIT_SECONDS, 0, "s",
     "   progress = seconds between progress lines of the whole run on standard error\n", {0, 0}, nullptr, true},
    {"json", KeywordKind::Text, TEXT_FIELD(json), 0, 0, 0, "",
     "   json    = file for the results in JSON, written at the end of the run\n", {0, 0}, nullptr, false},
    {"seed", KeywordKind::Seed, FIELD(seed), 0, 0, 0, "",
     "   seed    = seed of the generated values; the same seed and degree replay them\n", {3, 1}, nullptr, true},
    {"version", KeywordKind::Switch, FIELD(version), 0, 1, 0, "", nullptr, {0, 0}, nullptr, false},
    {"report", KeywordKind::Report, FIELD(report_summary), 0, 0, 0, "",
     "   report  = summary: the workers' reports go only to their LOG files\n", {2, 1}, nullptr, true},
    {"metrics", KeywordKind::Text, TEXT_FIELD(metrics), 0, 0, 0, "",
     "   metrics = [HOST:]PORT: serve Prometheus metrics at /metrics while the run lasts\n", {0, 0}, nullptr, false},
    {"metrics_linger", KeywordKind::Count, FIELD(metrics_linger), 0, MAX_WAIT_SECONDS, 0, "s",
     "   metrics_linger = seconds the metrics are still served after the run (default 0)\n", {0, 0}, nullptr, false},
    // check=1 shows these on their own lines, after USER and after the command line.
    {"ssl_mode", KeywordKind::SslMode, CONN_FIELD(ssl_mode), 0, 0, 0, "",
     "   ssl_mode = DISABLED, PREFERRED (default), REQUIRED, VERIFY_CA or VERIFY_IDENTITY\n", {0, 0}, nullptr, true},
    {"ssl_ca", KeywordKind::Text, CONN_TEXT(ssl_ca), 0, 0, 0, "",
     "   ssl_ca  = file of the CA certificates the server's certificate is checked against\n", {0, 0}, nullptr, true},
    {"ssl_capath", KeywordKind::Text, CONN_TEXT(ssl_capath), 0, 0, 0, "",
     "   ssl_capath = directory of CA certificates\n", {0, 0}, nullptr, true},
    {"ssl_cert", KeywordKind::Text, CONN_TEXT(ssl_cert), 0, 0, 0, "",
     "   ssl_cert = client certificate file (with ssl_key)\n", {0, 0}, nullptr, true},
    {"ssl_key", KeywordKind::Text, CONN_TEXT(ssl_key), 0, 0, 0, "", "   ssl_key = private key file of ssl_cert\n",
     {0, 0}, nullptr, true},
    {"ssl_cipher", KeywordKind::Text, CONN_TEXT(ssl_cipher), 0, 0, 0, "", "   ssl_cipher = the TLS ciphers allowed\n",
     {0, 0}, nullptr, true},
    {"tls_version", KeywordKind::Text, CONN_TEXT(tls_version), 0, 0, 0, "",
     "   tls_version = the TLS protocols allowed, as TLSv1.2,TLSv1.3\n", {0, 0}, nullptr, true},
    {"defaults_file", KeywordKind::Text, CONN_TEXT(defaults_file), 0, 0, 0, "",
     "   defaults_file = the one option file read for the connections\n", {0, 0}, nullptr, true},
    {"defaults_group", KeywordKind::Text, CONN_TEXT(defaults_group), 0, 0, 0, "",
     "   defaults_group = read the standard option files, with this group too\n", {0, 0}, nullptr, true},
    {"default_auth", KeywordKind::Text, CONN_TEXT(default_auth), 0, 0, 0, "",
     "   default_auth = authentication plugin tried first\n", {0, 0}, nullptr, true},
    {"plugin_dir", KeywordKind::Text, CONN_TEXT(plugin_dir), 0, 0, 0, "",
     "   plugin_dir = directory of the authentication plugins\n", {0, 0}, nullptr, true},
    {"isolation", KeywordKind::Isolation, CONN_FIELD(isolation), 0, 0, 0, "",
     "   isolation = READ-COMMITTED (default), READ-UNCOMMITTED, REPEATABLE-READ, SERIALIZABLE or server\n",
     {0, 0}, nullptr, true},
    // check=1 says these in lines of their own, when they are given (db_check).
    {"rate", KeywordKind::Rate, FIELD(rate), 0, 0, 0, "",
     "   rate    = passes per second of the whole run, on a schedule (an open loop)\n", {0, 0}, nullptr, true},
    {"schedule", KeywordKind::Schedule, FIELD(schedule), 0, 0, 0, "",
     "   schedule = poisson or uniform: how rate= spaces the passes (default poisson)\n", {0, 0}, nullptr, true},
    {"latency_limit", KeywordKind::Count, FIELD(latency_limit), 0, MAX_LATENCY_LIMIT_MS, 0, "ms",
     "   latency_limit = ms: with rate=, passes later than this are late, due longer ago skipped\n", {0, 0},
     nullptr, true},
    {"warmup", KeywordKind::Count, FIELD(warmup), 0, MAX_WAIT_SECONDS, 0, "s",
     "   warmup  = seconds run before the measured time, reported apart\n", {0, 0}, nullptr, true},
    {"node", KeywordKind::Text, TEXT_FIELD(node), 0, 0, 0, "",
     "   node    = i/n or auto: this process runs workers (i-1)*degree+1 .. i*degree of n*degree\n", {0, 0},
     nullptr, false},
    {"start", KeywordKind::Text, TEXT_FIELD(start), 0, 0, 0, "",
     "   start   = when the run starts: ISO 8601 UTC (2026-12-13T16:45:00Z) or Unix seconds\n", {0, 0}, nullptr,
     false},
    {"run", KeywordKind::Text, TEXT_FIELD(run), 0, 0, 0, "",
     "   run     = the run id that the results of all nodes share\n", {0, 0}, nullptr, false},
};

#undef TEXT_FIELD
#undef FIELD
#undef CONN_TEXT
#undef CONN_FIELD

// Reaches the field at the row's byte offset. T must be the field's real type for the row's kind:
// char for text, int32_t for Count and Duration, bool for Switch, double for Rate, uint32_t for
// Schedule.
template <typename T>
T& fieldOf(CMDOPTIONS* opts, const CommandKeyword& kw) {
  return *reinterpret_cast<T*>(reinterpret_cast<char*>(opts) + kw.field);
}
template <typename T>
const T& fieldOf(const CMDOPTIONS& opts, const CommandKeyword& kw) {
  return *reinterpret_cast<const T*>(reinterpret_cast<const char*>(&opts) + kw.field);
}

// Compares in 64 bits before narrowing, so 5000000000 with hi 1000 gives 1000 instead of a
// truncated value.
int32_t clampInt(int64_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : static_cast<int32_t>(v); }

// toolong names the last keyword whose value did not fit. A later value of the same keyword that
// fits clears it. A value of another keyword leaves it as it is.
void noteFit(CMDOPTIONS* cmdopt, const char* kw, bool fits) {
  if (!fits)
    cmdopt->toolong = kw;
  else if (cmdopt->toolong && std::strcmp(cmdopt->toolong, kw) == 0)
    cmdopt->toolong = nullptr;  // a later argument replaced the value that did not fit
}

// Where parseCommandOption writes its warning, when the caller wants one.
struct ArgWarning {
  char* buf;
  size_t size;
  // A null buffer or a size of 0 drops the warning. Each call overwrites the buffer, so only the
  // last warning of an argument remains.
  void operator()(const char* fmt, ...) const __attribute__((format(printf, 2, 3))) {
    if (!buf || size == 0) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, size, fmt, ap);
    va_end(ap);
  }
};

// How much of a value a warning shows.
int shown(int32_t len) { return len < 60 ? len : 60; }

// The number a value begins with (of its first NUMERIC_COPY characters), and
// whether it is the whole value, blanks after it aside.
bool readValueNumber(const OPTIONPOS& op, Decimal* d) {
  size_t n = op.vlen < NUMERIC_COPY ? static_cast<size_t>(op.vlen) : NUMERIC_COPY;
  *d = readDecimal(op.val, op.val + n, true);
  // Without digits, the blank scan starts at the value's beginning; the result is false either
  // way.
  const char* rest = d->digits ? d->end : op.val;
  while (rest < op.val + op.vlen && isBlank(*rest)) rest++;
  // "10  " is whole. "10s" is not, though its number is still read.
  return d->digits && rest == op.val + op.vlen;
}

// The value of a whole-number keyword, clamped into lo..hi.
int32_t countValue(const OPTIONPOS& op, int32_t lo, int32_t hi, const ArgWarning& warn) {
  Decimal d;
  const bool whole = readValueNumber(op, &d);
  int64_t v = d.saturated();
  // The warning reports the clamped value. For example, degree=0 with lo 1 warns "is below 1" and
  // uses 1.
  int32_t used = clampInt(v, lo, hi);
  if (!whole)
    warn("%.*s=%.*s is not a number (%.*s=%d is used)", op.nlen, op.name, shown(op.vlen), op.val, op.nlen,
         op.name, used);
  else if (v < lo)
    warn("%.*s=%.*s is below %d (%.*s=%d is used)", op.nlen, op.name, shown(op.vlen), op.val, lo, op.nlen,
         op.name, used);
  else if (v > hi)
    warn("%.*s=%.*s is above %d (%.*s=%d is used)", op.nlen, op.name, shown(op.vlen), op.val, hi, op.nlen,
         op.name, used);
  return used;
}

int32_t timeValue(const OPTIONPOS& op, const ArgWarning& warn) {
  size_t n = op.vlen < NUMERIC_COPY ? static_cast<size_t>(op.vlen) : NUMERIC_COPY;
  // This check comes before any reading, so "time=" falls back to the script's TIME without a
  // warning.
  if (op.vlen == 0) return 0;  // time= with nothing: the script's TIME, on purpose
  DurationReading d = readDurationText(op.val, n, COMMAND_LINE_TIME);
  // secs is kept even when there is a problem; the problem picks the wording. With TooLarge the
  // warning shows the value used, and 0 means the script's TIME.
  int32_t secs = static_cast<int32_t>(d.seconds);
  if (d.problem == DurationProblem::None) return secs;
  char problem[96];
  describeDurationProblem(d, op.val, COMMAND_LINE_TIME, problem, sizeof problem);
  if (d.problem == DurationProblem::TooLarge)
    warn("time=%.*s%s (time=%d is used)", shown(op.vlen), op.val, problem, secs);
  else if (secs == 0)
    warn("time=%.*s%s (the script's TIME is used)", shown(op.vlen), op.val, problem);
  else
    warn("time=%.*s%s (%d seconds are used)", shown(op.vlen), op.val, problem, secs);
  return secs;
}

// rate=: passes per second of the whole process, a decimal number from 0
// (fractions too, as 0.5); 0, or a text that is no such number, leaves the
// loop closed.
double rateValue(const OPTIONPOS& op, const ArgWarning& warn) {
  char text[NUMERIC_COPY + 1];
  size_t n = op.vlen < NUMERIC_COPY ? static_cast<size_t>(op.vlen) : NUMERIC_COPY;
  // strtod needs a NUL-terminated text, so the value is copied first. Trailing blanks are then
  // removed, so "0.5 " is accepted.
  std::memcpy(text, op.val, n);
  text[n] = '\0';
  while (n > 0 && isBlank(text[n - 1])) text[--n] = '\0';
  char* end = nullptr;
  errno = 0;
  // Digits first: no sign, no blank, no "inf" or "nan", no hexadecimal.
  const bool digits = n > 0 && (std::isdigit(static_cast<unsigned char>(text[0])) ||
                                (text[0] == '.' && std::isdigit(static_cast<unsigned char>(text[1]))));
  // strtod would read hexadecimal, so "0x10" is refused here. When text[0] is '.' and n is 1,
  // text[1] is the NUL, so the digit test above fails safely.
  const bool hex = n > 1 && (text[1] == 'x' || text[1] == 'X');
  double v = digits && !hex ? std::strtod(text, &end) : 0.0;
  // *end catches trailing text such as "5/s". ERANGE refuses both overflow and underflow, such as
  // 1e-400. Each of these leaves the loop closed.
  if (!digits || hex || *end != '\0' || errno == ERANGE) {
    warn("rate=%.*s is not a number of passes per second (a closed loop is used)", shown(op.vlen), op.val);
    return 0;
  }
  if (v > MAX_RATE) {
    warn("rate=%.*s is above %.0f (rate=%.0f is used)", shown(op.vlen), op.val, MAX_RATE, MAX_RATE);
    return MAX_RATE;
  }
  return v;
}

// define=NAME=VALUE: the argument of a name given before is replaced (the
// later value holds, as for any keyword); the checks of the name and the
// value are the script's (expandScriptParams), which knows its parameters.
void storeDefine(CMDOPTIONS* cmdopt, const CommandKeyword& kw, const OPTIONPOS& op) {
  // The name is everything before the first '=', or the whole value when there is none. define=N=5
  // gives a name of length 1.
  const char* eq = static_cast<const char*>(std::memchr(op.val, '=', static_cast<size_t>(op.vlen)));
  const size_t nlen = eq ? static_cast<size_t>(eq - op.val) : static_cast<size_t>(op.vlen);
  uint32_t slot = cmdopt->ndefines;
  // A name matching one given before, in any case, reuses that slot, so its place in the order is
  // kept. A new name keeps slot equal to ndefines.
  for (uint32_t i = 0; i < cmdopt->ndefines; i++) {
    const char* d = cmdopt->defines[i];
    const char* deq = std::strchr(d, '=');
    const size_t dlen = deq ? static_cast<size_t>(deq - d) : std::strlen(d);
    if (dlen == nlen && strncasecmp(d, op.val, nlen) == 0) slot = i;
  }
  // Only a new name can hit a full table; it is dropped and counted. Replacing an existing name
  // still works when the table is full.
  if (slot == static_cast<uint32_t>(DEFINES_MAX)) {
    cmdopt->defines_dropped++;
    return;
  }
  // A value that does not fit is refused; a later argument of another name
  // does not take that back.
  if (!copyField(cmdopt->defines[slot], kw.size, op.val, static_cast<size_t>(op.vlen))) cmdopt->toolong = kw.name;
  if (slot == cmdopt->ndefines) cmdopt->ndefines++;
}

// Stores the value of the argument `op` as the keyword's row says.
void storeValue(CMDOPTIONS* cmdopt, const CommandKeyword& kw, const OPTIONPOS& op, const ArgWarning& warn) {
  const size_t vlen = static_cast<size_t>(op.vlen);
  switch (kw.kind) {
    case KeywordKind::Text:
      // Text that does not fit is recorded in toolong. CutText below is cut with a warning
      // instead; kw.size - 1 is its characters, less the NUL.
      noteFit(cmdopt, kw.name, copyField(&fieldOf<char>(cmdopt, kw), kw.size, op.val, vlen));
      break;
    case KeywordKind::CutText:
      if (!copyField(&fieldOf<char>(cmdopt, kw), kw.size, op.val, vlen))
        warn("%s=%.*s is longer than %zu characters (cut)", kw.name, shown(op.vlen), op.val, kw.size - 1);
      break;
    case KeywordKind::Count: fieldOf<int32_t>(cmdopt, kw) = countValue(op, kw.lo, kw.hi, warn); break;
    // Switch uses the row's 0..1 clamp, so "5" warns and becomes true.
    case KeywordKind::Switch: fieldOf<bool>(cmdopt, kw) = countValue(op, kw.lo, kw.hi, warn) != 0; break;
    case KeywordKind::Duration: fieldOf<int32_t>(cmdopt, kw) = timeValue(op, warn); break;
    case KeywordKind::Seed: {
      Decimal d;
      // A seed counts only when it is whole, not negative and not overflowing; otherwise it is 0
      // and the seed comes from the clock.
      cmdopt->seed_given = readValueNumber(op, &d) && !d.negative && !d.overflow;
      cmdopt->seed = cmdopt->seed_given ? d.magnitude : 0;
      if (!cmdopt->seed_given)
        warn("seed=%.*s is not a number from 0 to 18446744073709551615 (a seed from the clock is used)",
             shown(op.vlen), op.val);
      break;
    }
    case KeywordKind::Report: {
      // The length must match exactly, in any case: "Summary" is accepted, while "sum" warns and
      // falls back to full.
      const bool summary = op.vlen == 7 && strncasecmp(op.val, "summary", 7) == 0;
      if (!summary && !(op.vlen == 4 && strncasecmp(op.val, "full", 4) == 0))
        warn("report=%.*s is not full or summary (report=full is used)", shown(op.vlen), op.val);
      cmdopt->report_summary = summary;
      break;
    }
    case KeywordKind::SslMode: {
      DBCONNSETTINGS& c = cmdopt->conn;
      // Both the parsed mode and the text as given are kept; snprintf cuts the text to its buffer.
      c.ssl_mode = db_ssl_mode(op.val, vlen);
      // An unknown mode is refused before any connect, never read as a weaker one.
      snprintf(c.ssl_mode_text, sizeof c.ssl_mode_text, "%.*s", op.vlen, op.val);
      break;
    }
    case KeywordKind::Isolation: {
      DBCONNSETTINGS& c = cmdopt->conn;
      c.isolation = db_isolation(op.val, vlen);
      // An unknown level is refused before any connect, never read as another.
      snprintf(c.isolation_text, sizeof c.isolation_text, "%.*s", op.vlen, op.val);
      break;
    }
    case KeywordKind::Rate: fieldOf<double>(cmdopt, kw) = rateValue(op, warn); break;
    case KeywordKind::Schedule: {
      const bool uniform = op.vlen == 7 && strncasecmp(op.val, "uniform", 7) == 0;
      if (!uniform && !(op.vlen == 7 && strncasecmp(op.val, "poisson", 7) == 0))
        warn("schedule=%.*s is not poisson or uniform (schedule=poisson is used)", shown(op.vlen), op.val);
      // Anything but "uniform" is stored as Poisson, including a value that only drew the warning.
      fieldOf<uint32_t>(cmdopt, kw) = static_cast<uint32_t>(uniform ? ScheduleKind::Uniform : ScheduleKind::Poisson);
      break;
    }
    case KeywordKind::Define: storeDefine(cmdopt, kw, op); break;
    case KeywordKind::Ignored: break;  // accepted for compatibility; nothing uses it
    // Only the name is recorded, and a later unbuilt keyword replaces an earlier one.
    case KeywordKind::Unbuilt: cmdopt->unbuilt = kw.name; break;
  }
}

// What check=1 shows of one keyword on its line of the "command line" section.
std::string checkText(const CommandKeyword& kw, const CMDOPTIONS& opts) {
  std::string text = kw.name;
  switch (kw.kind) {
    case KeywordKind::Text:
    case KeywordKind::CutText: {
      const char* v = &fieldOf<char>(opts, kw);
      // An empty text shows the row's unset text when it has one; data= empty shows "data (none)".
      return text + " " + (v[0] || !kw.unset ? v : kw.unset);
    }
    case KeywordKind::Count:
    case KeywordKind::Duration:
      text += " " + std::to_string(fieldOf<int32_t>(opts, kw));
      if (kw.unit[0]) text += std::string(" ") + kw.unit;
      return text;
    case KeywordKind::Switch: return text + (fieldOf<bool>(opts, kw) ? " 1" : " 0");
    case KeywordKind::Seed:
      // When no seed is given, the line omits the keyword's name.
      if (!opts.seed_given) return "seed from the clock (seed= replays a run)";
      return text + " " + std::to_string(opts.seed) + ": the same seed and degree draw the same values";
    case KeywordKind::Report:
      return text + (opts.report_summary ? " summary: the workers' reports go only to their LOG files"
                                         : " full: the workers' reports go to their LOG files or standard output");
    case KeywordKind::SslMode: return text + " " + db_ssl_mode_name(opts.conn.ssl_mode);
    case KeywordKind::Isolation: return text + " " + db_isolation_name(opts.conn.isolation);
    case KeywordKind::Rate:
    case KeywordKind::Schedule:
    case KeywordKind::Define:
    case KeywordKind::Ignored:
    // These kinds show only their name here. Rows whose check pair is {0, 0} are never printed by
    // printCommandCheck anyway.
    case KeywordKind::Unbuilt: break;
  }
  return text;
}

// The names of the keywords the program carries out.
std::vector<const char*> builtNames() {
  std::vector<const char*> names;
  for (const CommandKeyword& kw : kCommandKeywords)
    if (kw.kind != KeywordKind::Unbuilt) names.push_back(kw.name);
  return names;
}

}  // namespace

std::span<const CommandKeyword> commandTable() { return kCommandKeywords; }

// A linear, case-insensitive match of the exact length: "TIME" finds time, "tim" finds nothing.
const CommandKeyword* findCommandKeyword(const char* name, size_t len) {
  for (const CommandKeyword& kw : kCommandKeywords)
    if (std::strlen(kw.name) == len && strncasecmp(name, kw.name, len) == 0) return &kw;
  return nullptr;
}

std::span<const char* const> commandKeywords() {
  // Built on the first call and kept static, so the returned span stays valid for the program's
  // life.
  static const std::vector<const char*> names = builtNames();
  return names;
}

bool argumentNames(const OPTIONPOS& op, const char* keyword) {
  size_t len = std::strlen(keyword);
  return op.nlen == static_cast<int32_t>(len) && strncasecmp(op.name, keyword, len) == 0;
}

int valueLimit(const char* keyword) {
  const CommandKeyword* kw = findCommandKeyword(keyword, std::strlen(keyword));
  // The characters a text keyword holds (its size less the NUL). It returns 0 for a keyword that
  // is not text or is unknown.
  return kw && kw->size ? static_cast<int>(kw->size) - 1 : 0;
}

void resetCommandOptions(CMDOPTIONS* cmdopts) {
  *cmdopts = CMDOPTIONS{};
  // The node defaults to 1 of 1. Count rows then take their by_default (connect_timeout takes
  // DB_CONNECT_TIMEOUT); every other kind stays zero.
  cmdopts->node_index = cmdopts->node_count = 1;
  for (const CommandKeyword& kw : kCommandKeywords)
    if (kw.kind == KeywordKind::Count) fieldOf<int32_t>(cmdopts, kw) = kw.by_default;
}

// Splits at the first '=' and trims blanks around the name. Only leading blanks of the value are
// skipped: "  time = 60 " gives "time" and "60 ", and the number readers skip the trailing blanks.
void getCommandValue(const char* buf, OPTIONPOS* optpos) {
  const char* p = buf;
  while (isBlank(*p)) p++;
  optpos->name = p;
  const char* eq = std::strchr(p, '=');
  const char* nend = eq ? eq : p + std::strlen(p);
  while (nend > p && isBlank(nend[-1])) nend--;
  optpos->nlen = static_cast<int32_t>(nend - p);
  // A null val tells "time" (no '=') apart from "time=", which has an empty value of length 0.
  if (!eq) {
    optpos->val = nullptr;
    optpos->vlen = 0;
    return;
  }
  const char* v = eq + 1;
  while (isBlank(*v)) v++;
  optpos->val = v;
  optpos->vlen = static_cast<int32_t>(std::strlen(v));
}

int parseCommandOption(CMDOPTIONS* cmdopt, char* line, char* warning, size_t wsize) {
  const ArgWarning warn{warning, wsize};
  // The buffer is cleared, so a caller sees an empty warning when there was none.
  if (warning && wsize) warning[0] = '\0';
  OPTIONPOS op;
  getCommandValue(line, &op);
  // No name and no '=': an empty line is skipped silently, while one of blanks only warns.
  if (op.nlen == 0 && !op.val) {
    if (*line) warn("an empty argument (skipped)");
    return 0;
  }
  if (!op.val) {
    warn("argument '%.*s' is not keyword=value (skipped)", shown(op.nlen), op.name);
    return 0;
  }
  // "=5" has a value but no keyword.
  if (op.nlen == 0) {
    warn("argument '%.*s' has no keyword (skipped)", shown(static_cast<int32_t>(strlen(line))), line);
    return 0;
  }
  if (const CommandKeyword* kw = findCommandKeyword(op.name, static_cast<size_t>(op.nlen))) {
    storeValue(cmdopt, *kw, op, warn);
    // 1 means a keyword matched, even when its value drew a warning; every skip returns 0.
    return 1;
  }
  const char* near = nearestWord(
      kCommandKeywords, [](const CommandKeyword& kw) { return kw.name; }, op.name, static_cast<size_t>(op.nlen));
  // A leading '-', as in --time=60, gets a hint about the keyword=value form instead of a
  // suggestion.
  if (op.name[0] == '-')
    warn("unknown keyword '%.*s' (skipped): tideload takes keyword=value, as time=60", shown(op.nlen), op.name);
  else if (near)
    warn("unknown keyword '%.*s' (skipped); did you mean %s?", shown(op.nlen), op.name, near);
  else
    warn("unknown keyword '%.*s' (skipped)", shown(op.nlen), op.name);
  return 0;
}

void printUsage(FILE* out, const char* version1, const char* version2) {
  std::fprintf(out,
               "%s\n%s\n\n"
               "Usage: tideload keyword=value [keyword=value [...]]\n\n"
               "Valid Keywords:\n",
               version1, version2);
  for (const CommandKeyword& kw : kCommandKeywords)
    if (kw.usage) std::fputs(kw.usage, out);
  std::fputs("\n", out);
}

void printCommandCheck(FILE* out, const CMDOPTIONS& opts) {
  std::fprintf(out, "\ncommand line\n");
  // Each row's check pair places it on a line at a position. A line ends at the first position no
  // row has, and the output ends at the first empty line. Rows marked {0, 0} never print, and when
  // two rows share a pair, the later one wins.
  for (uint8_t line = 1;; line++) {
    std::string text;
    for (uint8_t position = 1;; position++) {
      const CommandKeyword* at = nullptr;
      for (const CommandKeyword& kw : kCommandKeywords)
        if (kw.check.line == line && kw.check.position == position) at = &kw;
      if (!at) break;
      text += (position > 1 ? ", " : "") + checkText(*at, opts);
    }
    if (text.empty()) return;
    std::fprintf(out, "  %s\n", text.c_str());
  }
}

std::string commandJsonValue(const CommandKeyword& kw, const CMDOPTIONS& opts) {
  switch (kw.kind) {
    case KeywordKind::Text:
    // Text is returned as stored. A seed that was not given is an empty string, and kinds with no
    // value return "".
    case KeywordKind::CutText: return &fieldOf<char>(opts, kw);
    case KeywordKind::Count:
    case KeywordKind::Duration: return std::to_string(fieldOf<int32_t>(opts, kw));
    case KeywordKind::Switch: return fieldOf<bool>(opts, kw) ? "1" : "0";
    case KeywordKind::Seed: return opts.seed_given ? std::to_string(opts.seed) : "";
    case KeywordKind::Report: return opts.report_summary ? "summary" : "full";
    case KeywordKind::SslMode: return db_ssl_mode_name(opts.conn.ssl_mode);
    case KeywordKind::Isolation: return db_isolation_name(opts.conn.isolation);
    case KeywordKind::Rate: {
      char rate[32];
      // %g keeps the shortest form: 0.5 gives "0.5", and 1000000 gives "1e+06".
      std::snprintf(rate, sizeof rate, "%g", fieldOf<double>(opts, kw));
      return rate;
    }
    case KeywordKind::Schedule:
      return fieldOf<uint32_t>(opts, kw) == static_cast<uint32_t>(ScheduleKind::Uniform) ? "uniform" : "poisson";
    case KeywordKind::Define:
    case KeywordKind::Ignored:
    case KeywordKind::Unbuilt: break;
  }
  return "";
}
