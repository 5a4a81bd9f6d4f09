// The run driver's pieces that need no server: the command-line table and
// its clamps, the `time` syntax, password masking, the log-file name pattern
// and its files, the script reader and the process-wide summary formats.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "db_tideload.h"
#include "harness.h"

namespace {

struct Opts {
  CMDOPTIONS o{};
  Opts() { resetCommandOptions(&o); }
  int parse(std::string arg) { return parseCommandOption(&o, arg.data()); }
};

}  // namespace

TEST(CommandOptions, ResetGivesDefaultsAndKeepsCounter) {
  CMDOPTIONS o;
  std::memset(&o, 0x5a, sizeof o);
  int32_t counter = 0;
  o.totalthreads = &counter;
  resetCommandOptions(&o);
  EXPECT_EQ(o.totalthreads, &counter);
  EXPECT_EQ(o.user[0], '\0');
  EXPECT_EQ(o.query[0], '\0');
  EXPECT_EQ(o.logfile[0], '\0');
  EXPECT_EQ(o.charset[0], '\0');
  EXPECT_EQ(o.scripts, nullptr);
  EXPECT_EQ(o.fdata, nullptr);
  EXPECT_EQ(o.stats, nullptr);
  EXPECT_EQ(o.dbconc, 10240);
  EXPECT_EQ(o.slaveid, 1);
  EXPECT_EQ(o.degree, 1);
  EXPECT_EQ(o.rtncode, 1);
  EXPECT_EQ(o.runtime, 0);
  EXPECT_EQ(o.rtunit, 1);
  EXPECT_EQ(o.toolong, nullptr);
}

TEST(CommandOptions, SplitsNameAndValueInPlace) {
  const char* arg = " \t degree \t=  8 \n";
  OPTIONPOS op;
  getCommandValue(arg, &op);
  EXPECT_EQ(op.name, arg + 3);
  EXPECT_EQ(op.nlen, 6);
  EXPECT_EQ(op.val, arg + 14);
  EXPECT_EQ(std::string(op.val, op.vlen), "8 \n");  // trailing blanks stay in the value

  getCommandValue("noequals", &op);
  EXPECT_EQ(op.val, nullptr);
  EXPECT_EQ(op.nlen, 8);
}

TEST(CommandOptions, NumericKeywordsAndClamps) {
  struct Case {
    const char* arg;
    int degree, dbconc;
  } cases[] = {
      {" degree = 8 ", 8, 10240}, {"DEGREE=8", 8, 10240},    {"Degree=0", 1, 10240},
      {"degree=100000", 65536, 10240}, {"degree=abc", 1, 10240}, {"degree=8x", 8, 10240},
      {"degree=-5", 1, 10240},   {"degree=99999999999999999999", 65536, 10240},
      {"degree=65536", 65536, 10240}, {"dbconc=5", 1, 10},   {"dbconc=99999", 1, 16384},
      {"dbconc=  +300", 1, 300}, {"dbconc=", 1, 10},
  };
  for (const auto& c : cases) {
    Opts o;
    EXPECT_EQ(o.parse(c.arg), 1) << c.arg;
    EXPECT_EQ(o.o.degree, c.degree) << c.arg;
    EXPECT_EQ(o.o.dbconc, c.dbconc) << c.arg;
  }
}

TEST(CommandOptions, IgnoredArguments) {
  for (const char* arg : {"users=x", "degreex=4", "noequals", "=5", "   =5", "", "   ", "degree"}) {
    Opts o;
    EXPECT_EQ(o.parse(arg), 0) << '"' << arg << '"';
    Opts fresh;
    EXPECT_EQ(std::memcmp(&o.o, &fresh.o, sizeof o.o), 0) << '"' << arg << '"';
  }
}

TEST(CommandOptions, TextKeywordsAndLimits) {
  Opts o;
  o.parse("charset=" + std::string(40, 'c'));
  EXPECT_EQ(std::string(o.o.charset), std::string(31, 'c'));  // cut as before
  EXPECT_EQ(o.o.toolong, nullptr);

  // Paths keep up to 4095 bytes.
  std::string longpath = "/" + std::string(4094, 'p');
  o.parse("query=" + longpath);
  o.parse("data=" + longpath);
  EXPECT_EQ(std::string(o.o.query), longpath);
  EXPECT_EQ(std::string(o.o.logfile), longpath);
  EXPECT_EQ(o.o.toolong, nullptr);

  // The later of two arguments wins.
  o.parse("query=first.tl");
  o.parse("QUERY = second.tl");
  EXPECT_EQ(std::string(o.o.query), "second.tl");

  std::string user127(127, 'u');
  o.parse("user=" + user127);
  EXPECT_EQ(std::string(o.o.user), user127);
  EXPECT_EQ(o.o.toolong, nullptr);
}

TEST(CommandOptions, OverlongValuesAreFlaggedNotCut) {
  struct Case {
    std::string arg;
    const char* kw;
  } cases[] = {
      {"user=" + std::string(128, 'u'), "user"},
      {"user=" + std::string(200, 'u'), "user"},
      {"query=" + std::string(4096, 'q'), "query"},
      {"data=" + std::string(5000, 'd'), "data"},
  };
  for (const auto& c : cases) {
    Opts o;
    o.parse(c.arg);
    ASSERT_NE(o.o.toolong, nullptr) << c.kw;
    EXPECT_STREQ(o.o.toolong, c.kw);
  }
  // A later value that fits replaces the refused one; another keyword does not.
  Opts o;
  o.parse("user=" + std::string(200, 'u'));
  o.parse("query=x.tl");
  EXPECT_STREQ(o.o.toolong, "user");
  o.parse("user=a/b@127.0.0.1");
  EXPECT_EQ(o.o.toolong, nullptr);
}

TEST(CommandOptions, TimeSyntax) {
  struct Case {
    const char* val;
    int secs;
  } cases[] = {
      {"90", 90},       {"15m", 900},   {"15M", 900},     {"2h", 7200},     {"2H", 7200},
      {"1d", 86400},    {"1D", 86400},  {"m15", 900},     {"h2", 7200},     {"15s", 15},
      {"-5", 5},        {"", 0},        {"10x", 10},      {"0", 0},         {"--5", 0},
      {"m-5", 0},       {"abc", 0},     {"24855d", 2147472000},
      {"24856d", INT_MAX}, {"2147483647", INT_MAX}, {"2147483648", INT_MAX},
      {"99999999999999999999999h", INT_MAX}, {"596523h", 2147482800}, {"596524h", INT_MAX},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseDuration(c.val), c.secs) << '"' << c.val << '"';
    Opts o;
    EXPECT_EQ(o.parse(std::string("time=") + c.val), 1);
    EXPECT_EQ(o.o.runtime, c.secs) << '"' << c.val << '"';
  }
}

TEST(CommandOptions, PasswordMasking) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"u/secret@127.0.0.1:3306:db", "u/xxxxxx@127.0.0.1:3306:db"},
      {"u/secret@h1,h2", "u/xxxxxx@h1,h2"},
      {"u/pw", "u/xx"},
      {"u@host:3306", "u@host:3306"},
      {"plain", "plain"},
      {"u/", "u/"},
      {"\"a@b\"/p\"@x\"@h", "\"a@b\"/xxxxx@h"},  // quoted '@' belongs to user and password
      {"\"u/x\"@h", "\"u/xx@h"},                  // '/' ends the user even inside quotes
      {"u/p@ss@h", "u/xxxx@h"},                   // the password ends at the last '@'
  };
  for (const auto& c : cases) {
    std::string s = c.in;
    maskConnectionPassword(s.data());
    EXPECT_EQ(s, c.out) << c.in;
  }
}

TEST(CommandOptions, UsageText) {
  char path[] = "/tmp/tideload-usage-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  FILE* f = fdopen(fd, "w+");
  printUsage(f, "BANNER ONE", "BANNER TWO");
  fclose(f);
  EXPECT_EQ(readFile(path),
            "BANNER ONE\nBANNER TWO\n\n"
            "Usage: tideload keyword=value [keyword=value [...]]\n\n"
            "Valid Keywords:\n"
            "   user    = username/password@tnsname for source and target.\n"
            "   query   = test case file.\n"
            "   degree  = parallel degree for multiple threads test\n"
            "   time    = total test case run time (seconds)\n\n");
  unlink(path);
}

// ------------------------------------------------------------ log names

namespace {

std::string expand(const std::string& pattern, int slaveid, bool* fits = nullptr) {
  char out[LOG_NAME_MAX + 1 + 16];
  std::memset(out, 0x7f, sizeof out);
  bool ok = expandLogName(pattern.c_str(), slaveid, out, LOG_NAME_MAX + 1);
  for (size_t i = LOG_NAME_MAX + 1; i < sizeof out; i++) EXPECT_EQ(out[i], 0x7f) << "written past the bound";
  if (fits) *fits = ok;
  return out;
}

std::string localDate(const char* fmt) {
  time_t now = time(nullptr);
  struct tm lt;
  localtime_r(&now, &lt);
  char buf[64];
  strftime(buf, sizeof buf, fmt, &lt);
  return buf;
}

}  // namespace

TEST(LogFileName, PatternExpansion) {
  struct Case {
    const char* pattern;
    int slaveid;
    std::string want;
  } cases[] = {
      {"worker_%P.log", 3, "worker_00003.log"},
      {"w%p", 65536, "w65536"},
      {"%H.log", 1, "H.log"},
      {"a%%b", 1, "a%b"},
      {"abc%", 1, "abc"},
      {"%x%Z", 1, "xZ"},
      {"plain.log", 7, "plain.log"},
      {"+run.log", 1, "+run.log"},
      {"", 1, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(expand(c.pattern, c.slaveid), c.want) << c.pattern;

  // Calendar fields; read the date around the call so a midnight cannot fail it.
  std::string before = localDate("%Y%m%d%w");
  std::string got = expand("%Y%M%D%W", 1);
  std::string got2 = expand("%y%m%d%w", 1);
  std::string after = localDate("%Y%m%d%w");
  EXPECT_TRUE(got == before || got == after) << got;
  EXPECT_EQ(got, got2);

  long t0 = time(nullptr);
  long t = std::stol(expand("%T", 1));
  long t2 = std::stol(expand("%t", 1));
  EXPECT_GE(t, t0);
  EXPECT_LE(t2 - t0, 5);
}

TEST(LogFileName, ExpansionIsBoundedAt511) {
  bool fits = false;
  EXPECT_EQ(expand(std::string(511, 'a'), 1, &fits), std::string(511, 'a'));
  EXPECT_TRUE(fits);
  EXPECT_EQ(expand(std::string(600, 'a'), 1, &fits), std::string(511, 'a'));
  EXPECT_FALSE(fits);
  // A pattern whose expanded fields cross the bound: %P gives five characters each.
  std::string p;
  for (int i = 0; i < 120; i++) p += "%P";
  std::string got = expand(p, 42, &fits);
  EXPECT_FALSE(fits);
  EXPECT_EQ(got.size(), 511u);
  EXPECT_EQ(got.substr(0, 10), "0004200042");
  // A name that does not fit opens nothing.
  EXPECT_EQ(openFile(p.c_str(), 1), nullptr);
}

TEST(LogFileName, OpenModes) {
  std::string dir = scratchDir("LogFileName_OpenModes");

  // Plain names are truncated on open.
  std::string plain = dir + "/plain.log";
  writeFile(plain, "old contents\n");
  FILE* f = openFile(plain.c_str(), 1);
  ASSERT_NE(f, nullptr);
  fputs("new\n", f);
  fclose(f);
  EXPECT_EQ(readFile(plain), "new\n");

  // '+' appends to what is there, creating the file when missing.
  std::string pattern = "+" + dir + "/run_%P.log";
  std::string named = dir + "/run_00002.log";
  for (const char* line : {"one\n", "two\n"}) {
    FILE* a = openFile(pattern.c_str(), 2);
    ASSERT_NE(a, nullptr);
    fputs(line, a);
    fclose(a);
  }
  EXPECT_EQ(readFile(named), "one\ntwo\n");

  // Two streams on the same plain name: every line lands at the end, none is overwritten.
  std::string shared = dir + "/shared.log";
  FILE* w1 = openFile(shared.c_str(), 1);
  FILE* w2 = openFile(shared.c_str(), 2);
  ASSERT_NE(w1, nullptr);
  ASSERT_NE(w2, nullptr);
  fputs("worker 1 line A\n", w1);
  fflush(w1);
  fputs("worker 2 line A\n", w2);
  fflush(w2);
  fputs("worker 1 line B\n", w1);
  fflush(w1);
  fclose(w1);
  fclose(w2);
  EXPECT_EQ(readFile(shared), "worker 1 line A\nworker 2 line A\nworker 1 line B\n");

  // A directory that does not exist gives no stream.
  std::string missing = dir + "/no/such/dir/x.log";
  EXPECT_EQ(openFile(missing.c_str(), 1), nullptr);
}

// ------------------------------------------------------------ script file

TEST(ScriptFile, ReadsUpTo65535BytesAndReportsFailures) {
  std::string dir = scratchDir("ScriptFile_Reads");
  std::vector<char> buf(SCRIPT_BUF_SIZE);

  // A script that does not fit is refused, never cut: a cut could fall
  // inside a statement and run what is left of it.
  std::string fits = dir + "/fits.tl";
  writeFile(fits, std::string(65535, 's'));
  ASSERT_EQ(readScriptFile(fits.c_str(), buf.data(), SCRIPT_BUF_SIZE), 0);
  EXPECT_EQ(std::strlen(buf.data()), 65535u);
  for (size_t size : {65536u, 70000u}) {
    std::string big = dir + "/big.tl";
    writeFile(big, std::string(size, 's'));
    errno = 0;
    EXPECT_EQ(readScriptFile(big.c_str(), buf.data(), SCRIPT_BUF_SIZE), -1) << size;
    EXPECT_EQ(errno, EFBIG);
    EXPECT_EQ(buf[0], '\0');
  }

  std::string small = dir + "/small.tl";
  writeFile(small, "BEGIN select 1; END");
  ASSERT_EQ(readScriptFile(small.c_str(), buf.data(), SCRIPT_BUF_SIZE), 0);
  EXPECT_STREQ(buf.data(), "BEGIN select 1; END");

  std::string empty = dir + "/empty.tl";
  writeFile(empty, "");
  EXPECT_EQ(readScriptFile(empty.c_str(), buf.data(), SCRIPT_BUF_SIZE), 0);
  EXPECT_EQ(buf[0], '\0');

  errno = 0;
  EXPECT_EQ(readScriptFile((dir + "/missing.tl").c_str(), buf.data(), SCRIPT_BUF_SIZE), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(buf[0], '\0');
  errno = 0;
  EXPECT_EQ(readScriptFile(dir.c_str(), buf.data(), SCRIPT_BUF_SIZE), -1);
  EXPECT_EQ(errno, EISDIR);
}

// ------------------------------------------------------------ summary

namespace {

// Prints the summary and returns its lines with the time stamp checked and removed.
std::vector<std::string> summaryLines(const TESTSTATS& st, int32_t elapsed, int32_t rtunit) {
  char path[] = "/tmp/tideload-summary-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  FILE* f = fdopen(fd, "w+");
  printProcessSummary(f, &st, elapsed, rtunit, "V1", "V2");
  fclose(f);
  std::vector<std::string> out;
  static const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d  )");
  for (const auto& line : splitLines(readFile(path))) {
    EXPECT_TRUE(std::regex_search(line, stamp)) << line;
    out.push_back(line.size() > 20 ? line.substr(20) : line);
  }
  unlink(path);
  return out;
}

const std::string kHeader =
    " ======================================= CASE SUMMARY =======================================";

}  // namespace

TEST(ProcessSummary, HeaderOnlyWhenNothingRan) {
  auto st = std::make_unique<TESTSTATS>();
  std::memset(st.get(), 0, sizeof *st);
  EXPECT_EQ(summaryLines(*st, 1, 1), (std::vector<std::string>{" V1", " V2", kHeader}));
}

TEST(ProcessSummary, StatementBucketAndTotalLines) {
  auto st = std::make_unique<TESTSTATS>();
  std::memset(st.get(), 0, sizeof *st);
  st->count = 3;
  QUERYSTATS& q = st->qstats[0];
  q.totalexec = 3000;
  q.totalfail = 1;
  q.totalrows = 7000;
  q.totalelap = 4500000;
  q.exec[0] = 2000;
  q.elapse[0] = 2000000;
  q.exec[2] = 1000;
  q.elapse[2] = 2500000;
  st->qstats[1].totalfail = 5;  // never succeeded: a line with exe=0, so the failures show
  QUERYSTATS& q3 = st->qstats[2];
  q3.totalexec = 1;
  q3.totalelap = 2500000;
  q3.exec[511] = 1;
  q3.elapse[511] = 2500000;
  st->qstats[3].totalexec = 9;  // beyond count: not printed
  st->exec = 1000;
  st->qtps = 3000;
  st->elap = 9000;

  EXPECT_EQ(summaryLines(*st, 10000, 1),
            (std::vector<std::string>{
                " V1", " V2", kHeader,
                " SQL01 tm=10.0s exe=3000=300/s f=1 row=7000=2.33/e ela=4.50s avg=1500us",
                " SQL01      1 ms  exec=      2000, ela=        2000 ms, avg=    1000 us, pct= 66.67%,  66.67%",
                " SQL01      3 ms  exec=      1000, ela=        2500 ms, avg=    2500 us, pct= 33.33%, 100.00%",
                " SQL02 tm=10.0s exe=0=0/s f=5 row=0=0.00/e ela=0.00s avg=0us",
                " SQL03 tm=10.0s exe=1=0/s f=0 row=0=0.00/e ela=2.50s avg=2500000us",
                " SQL03    512 ms  exec=         1, ela=        2500 ms, avg= 2500000 us, pct=100.00%, 100.00%",
                " Total tm=10.0s tran=1000=100/s, qtps=3000=300/s, ela=9.00s, avg=9000us",
            }));

  // Bucket labels follow the bucket width.
  auto lines = summaryLines(*st, 10000, 10);
  EXPECT_EQ(lines[4].substr(0, 16), " SQL01     10 ms");
  EXPECT_EQ(lines[5].substr(0, 16), " SQL01     30 ms");
  EXPECT_EQ(lines[8].substr(0, 16), " SQL03   5120 ms");
}

TEST(ProcessSummary, TotalLineAlsoWhenEveryStatementFailed) {
  auto st = std::make_unique<TESTSTATS>();
  std::memset(st.get(), 0, sizeof *st);
  st->count = 1;
  st->qstats[0].totalfail = 40;
  st->exec = 40;
  st->elap = 20;
  EXPECT_EQ(summaryLines(*st, 2000, 1),
            (std::vector<std::string>{" V1", " V2", kHeader,
                                      " SQL01 tm=2.0s exe=0=0/s f=40 row=0=0.00/e ela=0.00s avg=0us",
                                      " Total tm=2.0s tran=40=20/s, qtps=0=0/s, ela=0.02s, avg=500us"}));
}
