// The command line: the keyword table and its clamps, the `time` syntax,
// password masking and the usage text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "db_mysql.h"
#include "harness.h"
#include "options.h"
#include "text.h"

namespace {

// Each Opts starts from resetCommandOptions, so no case sees another case's values. parse hands
// parseCommandOption a writable buffer of its own (data() of a non-const string), so literal
// arguments are never passed to it directly. It returns 1 for an argument taken and 0 for one
// ignored.
struct Opts {
  CMDOPTIONS o{};
  Opts() { resetCommandOptions(&o); }
  int parse(std::string arg) { return parseCommandOption(&o, arg.data()); }
};

}  // namespace

TEST(CommandOptions, ResetGivesDefaults) {
  CMDOPTIONS o;
  // The non-zero fill means each expectation below passes only if resetCommandOptions writes that
  // field itself; zeroed memory would hide a field it forgets.
  std::memset(static_cast<void*>(&o), 0x5a, sizeof o);  // whatever was there before
  resetCommandOptions(&o);
  EXPECT_EQ(o.start_at, UnixMs{});
  // Only the first byte of each text buffer is checked: an empty C string is enough, and the rest
  // of the buffer may keep the fill.
  EXPECT_EQ(o.user[0], '\0');
  EXPECT_EQ(o.query[0], '\0');
  EXPECT_EQ(o.valuefile[0], '\0');
  EXPECT_EQ(o.charset[0], '\0');
  // A degree of 1 is also the floor the parser clamps to, as "Degree=0" shows in
  // NumericKeywordsAndClamps.
  EXPECT_EQ(o.degree, 1);
  EXPECT_EQ(o.runtime, 0);
  EXPECT_EQ(o.connect_timeout, 10);
  EXPECT_EQ(o.grace, 10);
  EXPECT_EQ(o.toolong, nullptr);
  EXPECT_FALSE(o.version);
}

// getCommandValue copies nothing: name and val point into the argument, with lengths. In " \t
// degree \t=  8 \n" the three leading blanks are skipped, so name is at offset 3 with nlen 6. The
// blanks before '=' (offsets 9 and 10) belong to neither part. The two spaces after '=' at offset
// 11 are skipped, so val is at offset 14 with vlen 3.
TEST(CommandOptions, SplitsNameAndValueInPlace) {
  const char* arg = " \t degree \t=  8 \n";
  OPTIONPOS op;
  getCommandValue(arg, &op);
  EXPECT_EQ(op.name, arg + 3);
  EXPECT_EQ(op.nlen, 6);
  EXPECT_EQ(op.val, arg + 14);
  EXPECT_EQ(std::string(op.val, op.vlen), "8 \n");  // trailing blanks stay in the value

  // Without '=', val is null and nlen covers the whole text: 8 for "noequals".
  getCommandValue("noequals", &op);
  EXPECT_EQ(op.val, nullptr);
  EXPECT_EQ(op.nlen, 8);
}

// Each row parses one argument into fresh options and checks all three numeric fields, so it also
// proves the other two kept their defaults. degree is held to 1..65536 and connect_timeout to
// 1..86400, and grace takes 0. Text that is not a number falls back ("abc" gives 1), while a
// numeric prefix is used ("8x" gives 8). Digits too many for any integer clamp to the top. Every
// row returns 1, dbconc included.
TEST(CommandOptions, NumericKeywordsAndClamps) {
  struct Case {
    const char* arg;
    int degree, connect_timeout, grace;
  } cases[] = {
      {" degree = 8 ", 8, 10, 10},      {"DEGREE=8", 8, 10, 10},          {"Degree=0", 1, 10, 10},
      {"degree=100000", 65536, 10, 10}, {"degree=abc", 1, 10, 10},        {"degree=8x", 8, 10, 10},
      {"degree=-5", 1, 10, 10},         {"degree=99999999999999999999", 65536, 10, 10},
      {"degree=65536", 65536, 10, 10},  {"connect_timeout=3", 1, 3, 10},  {"connect_timeout=0", 1, 1, 10},
      {"connect_timeout=99999999", 1, 86400, 10}, {"grace=0", 1, 10, 0}, {"GRACE=  +30", 1, 10, 30},
      {"dbconc=5", 1, 10, 10},  // accepted for compatibility, without effect
  };
  for (const auto& c : cases) {
    Opts o;
    EXPECT_EQ(o.parse(c.arg), 1) << c.arg;
    EXPECT_EQ(o.o.degree, c.degree) << c.arg;
    EXPECT_EQ(o.o.connect_timeout, c.connect_timeout) << c.arg;
    EXPECT_EQ(o.o.grace, c.grace) << c.arg;
  }
}

// Every argument here returns 0 and leaves the options byte for byte equal to a fresh reset. This
// covers unknown keywords, a known name with extra letters ("degreex"), no '=', an empty name,
// blank input and a bare keyword.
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
  // charset is cut to 31 characters and, unlike user, query and data, is not reported through
  // toolong.
  o.parse("charset=" + std::string(40, 'c'));
  EXPECT_EQ(std::string(o.o.charset), std::string(31, 'c'));  // cut as before
  EXPECT_EQ(o.o.toolong, nullptr);

  // Paths keep up to 4095 bytes.
  std::string longpath = "/" + std::string(4094, 'p');
  o.parse("query=" + longpath);
  o.parse("data=" + longpath);
  EXPECT_EQ(std::string(o.o.query), longpath);
  EXPECT_EQ(std::string(o.o.valuefile), longpath);
  EXPECT_EQ(o.o.toolong, nullptr);

  // The later of two arguments wins.
  o.parse("query=first.tl");
  // The same options object carries over from the lines above. Case and blanks around '=' don't
  // matter to the keyword, and the second value replaces the first.
  o.parse("QUERY = second.tl");
  EXPECT_EQ(std::string(o.o.query), "second.tl");

  // 127 bytes is the longest user kept; 128 is refused in the next test.
  std::string user127(127, 'u');
  o.parse("user=" + user127);
  EXPECT_EQ(std::string(o.o.user), user127);
  EXPECT_EQ(o.o.toolong, nullptr);
}

// Over its limit (user past 127 bytes, query and data past 4095), a value is not shortened;
// toolong points at the keyword's name instead.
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
    // ASSERT returns from the test on failure, so EXPECT_STREQ never reads a null toolong.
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

// Units s, m, h and d, in either case, may follow or precede the number. One leading '-' is
// dropped ("-5" gives 5), but "--5", "m-5" and text with no number give 0. Results saturate at
// INT_MAX. 24855d = 24855 * 86400 = 2147472000 fits, while 24856d = 2147558400 does not. Likewise
// 596523h = 2147482800 fits and 596524h = 2147486400 does not.
TEST(CommandOptions, TimeSyntax) {
  struct Case {
    const char* val;
    int secs;
  } cases[] = {
      {"90", 90},
      {"15m", 900},
      {"15M", 900},
      {"2h", 7200},
      {"2H", 7200},
      {"1d", 86400},
      {"1D", 86400},
      {"m15", 900},
      {"h2", 7200},
      {"15s", 15},
      {"-5", 5},
      {"", 0},
      {"10x", 10},
      {"0", 0},
      {"--5", 0},
      {"m-5", 0},
      {"abc", 0},
      {"24855d", 2147472000},
      {"24856d", INT_MAX},
      {"2147483647", INT_MAX},
      {"2147483648", INT_MAX},
      {"99999999999999999999999h", INT_MAX},
      {"596523h", 2147482800},
      {"596524h", INT_MAX},
      // Numbers each with its unit; what is not a run time keeps its first number and unit.
      {"1h30m", 5400},
      {"2m30s", 150},
      {"1H30M", 5400},
      {"1d2h3m4s", 93784},
      {"30m1h", 5400},
      {"5ms", 300},
      {"1h30", 3600},
      {"1h30x", 3600},
      {"596523h1h", INT_MAX},
  };
  // readDuration and time= must agree on every row. Parts add up in any order: "1d2h3m4s" = 86400
  // + 7200 + 180 + 4 = 93784. Reading stops at the first part it cannot take. "5ms" keeps 5m =
  // 300, and "1h30" keeps 3600 because 30 has no unit. "596523h1h" sums past INT_MAX and
  // saturates.
  for (const auto& c : cases) {
    EXPECT_EQ(readDuration(c.val, strlen(c.val), COMMAND_LINE_TIME), c.secs) << '"' << c.val << '"';
    Opts o;
    // time= returns 1 even when its text reads as 0.
    EXPECT_EQ(o.parse(std::string("time=") + c.val), 1);
    EXPECT_EQ(o.o.runtime, c.secs) << '"' << c.val << '"';
  }
}

// Masking rewrites the text in place, one 'x' per password byte, so the length never changes. The
// password runs from the first '/' to the last '@' or to the end. Without a '/', or with nothing
// after it, the text is left as it is.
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
    db_mysql_mask_password(s.data());
    EXPECT_EQ(s, c.out) << c.in;
  }
}

// mkstemp replaces the XXXXXX suffix and opens the file. fdopen turns the descriptor into a FILE
// for printUsage, fclose flushes it before readFile, and unlink removes it.
TEST(CommandOptions, UsageText) {
  char path[] = "/tmp/tideload-usage-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  FILE* f = fdopen(fd, "w+");
  printUsage(f, "BANNER ONE", "BANNER TWO");
  fclose(f);
  std::string usage = readFile(path);
  unlink(path);
  // The usage keeps its lines, byte for byte, in their order.
  EXPECT_EQ(usage,
            "BANNER ONE\nBANNER TWO\n\n"
            "Usage: tideload keyword=value [keyword=value [...]]\n\n"
            "Valid Keywords:\n"
            "   user    = username/password@tnsname for source and target.\n"
            "   query   = test case file.\n"
            "   degree  = parallel degree for multiple threads test\n"
            "   time    = total test case run time (seconds)\n"
            "   define  = NAME=VALUE: the value of ${NAME} in the script; one argument per parameter\n"
            "   data    = value file: a line of variable names, then rows of values\n"
            "   charset = character set of the connections\n"
            "   dbconc  = accepted for compatibility, without effect\n"
            "   connect_timeout = seconds a worker may spend connecting (default 10)\n"
            "   grace   = seconds a stopped run waits for its statements (default 10)\n"
            "   check   = 1: print what the script says, connect nowhere\n"
            "   strict  = 1: any warning stops the run before it connects\n"
            "   progress = seconds between progress lines of the whole run on standard error\n"
            "   json    = file for the results in JSON, written at the end of the run\n"
            "   seed    = seed of the generated values; the same seed and degree replay them\n"
            "   report  = summary: the workers' reports go only to their LOG files\n"
            "   metrics = [HOST:]PORT: serve Prometheus metrics at /metrics while the run lasts\n"
            "   metrics_linger = seconds the metrics are still served after the run (default 0)\n"
      "   ssl_mode = DISABLED, PREFERRED (default), REQUIRED, VERIFY_CA or VERIFY_IDENTITY\n"
      "   ssl_ca  = file of the CA certificates the server's certificate is checked against\n"
      "   ssl_capath = directory of CA certificates\n"
      "   ssl_cert = client certificate file (with ssl_key)\n"
      "   ssl_key = private key file of ssl_cert\n"
      "   ssl_cipher = the TLS ciphers allowed\n"
      "   tls_version = the TLS protocols allowed, as TLSv1.2,TLSv1.3\n"
      "   defaults_file = the one option file read for the connections\n"
      "   defaults_group = read the standard option files, with this group too\n"
      "   default_auth = authentication plugin tried first\n"
      "   plugin_dir = directory of the authentication plugins\n"
      "   isolation = READ-COMMITTED (default), READ-UNCOMMITTED, REPEATABLE-READ, SERIALIZABLE or server\n"

            "   rate    = passes per second of the whole run, on a schedule (an open loop)\n"
            "   schedule = poisson or uniform: how rate= spaces the passes (default poisson)\n"
            "   latency_limit = ms: with rate=, passes later than this are late, due longer ago skipped\n"
            "   warmup  = seconds run before the measured time, reported apart\n"

            "   node    = i/n or auto: this process runs workers (i-1)*degree+1 .. i*degree of n*degree\n"
            "   start   = when the run starts: ISO 8601 UTC (2026-12-13T16:45:00Z) or Unix seconds\n"
            "   run     = the run id that the results of all nodes share\n\n");
  // Every keyword the command line takes has its line.
  for (const char* kw : {"user", "query", "degree", "time", "data", "charset", "dbconc", "connect_timeout",
                         "grace", "check", "strict", "progress", "json", "seed", "report", "metrics", "metrics_linger", "ssl_mode", "ssl_ca",
                         "ssl_capath", "ssl_cert", "ssl_key", "ssl_cipher", "tls_version", "defaults_file",
                         "defaults_group", "default_auth", "plugin_dir", "isolation", "rate", "schedule", "latency_limit",
                         "warmup", "node", "start", "run", "define"}) {
    // Each keyword must be taken by the parser and must start a usage line. The space after the
    // name keeps "metrics" from matching the "metrics_linger" line.
    Opts o;
    EXPECT_EQ(o.parse(std::string(kw) + "=1"), 1) << kw;
    EXPECT_NE(usage.find(std::string("\n   ") + kw + " "), std::string::npos) << kw;
  }
}

// What the command line skips or takes otherwise than written is said, once
// per argument; the value used is the one the rules have always given.
TEST(CommandOptions, Warnings) {
  // Each row gives the warning the four-argument form writes for one argument. It names the text
  // as given, what is wrong and the value used. Close misspellings get a "did you mean" hint, and
  // "--time" gets a reminder of the keyword=value form.
  struct Case {
    const char* arg;
    const char* warning;
  } cases[] = {
      {"degree=8", ""},
      {"degree=0", "degree=0 is below 1 (degree=1 is used)"},
      {"degree=abc", "degree=abc is not a number (degree=1 is used)"},
      {"degree=8x", "degree=8x is not a number (degree=8 is used)"},
      {"degree=100000", "degree=100000 is above 65536 (degree=65536 is used)"},
      {"threads=8", "unknown keyword 'threads' (skipped)"},
      {"degre=8", "unknown keyword 'degre' (skipped); did you mean degree?"},
      {"--time=2", "unknown keyword '--time' (skipped): tideload takes keyword=value, as time=60"},
      {"time=abc", "time=abc is not a run time (the script's TIME is used)"},
      {"time=10x", "time=10x: 'x' is not a unit (10 seconds are used)"},
      {"time=2H", ""},
      {"time=1h30m", ""},
      {"time=5ms", "time=5ms: the text after '5m' is not read (300 seconds are used)"},
      {"time=1h30", "time=1h30: the text after '1h' is not read (3600 seconds are used)"},
      {"time=99999999999", "time=99999999999 is above 2147483647 (time=2147483647 is used)"},
      {"time=24856d", "time=24856d is above 2147483647 (time=2147483647 is used)"},
      {"time=m-5", "time=m-5 is not a run time (the script's TIME is used)"},
      {"report=summary", ""},
      {"report=Full", ""},
      {"report=short", "report=short is not full or summary (report=full is used)"},
      {"reports=summary", "unknown keyword 'reports' (skipped); did you mean report?"},
      {"metrics=9464", ""},
      {"metrics_linger=30", ""},
      {"metrics_linger=x", "metrics_linger=x is not a number (metrics_linger=0 is used)"},
      {"metrics_linger=100000", "metrics_linger=100000 is above 86400 (metrics_linger=86400 is used)"},
      {"metric=9464", "unknown keyword 'metric' (skipped); did you mean metrics?"},
      {"verbose", "argument 'verbose' is not keyword=value (skipped)"},
      {"=5", "argument '=5' has no keyword (skipped)"},
      {"grace=-1", "grace=-1 is below 0 (grace=0 is used)"},
      {"version=2", "version=2 is above 1 (version=1 is used)"},
      {"version=yes", "version=yes is not a number (version=0 is used)"},
      {"charset=cccccccccccccccccccccccccccccccccccccccc",
       "charset=cccccccccccccccccccccccccccccccccccccccc is longer than 31 characters (cut)"},
  };
  for (const auto& c : cases) {
    Opts o;
    // The buffer starts as "untouched", so the rows expecting "" prove that an accepted argument
    // clears the warning rather than leaving the buffer as it was.
    char warning[200] = "untouched";
    std::string arg = c.arg;
    parseCommandOption(&o.o, arg.data(), warning, sizeof warning);
    EXPECT_STREQ(warning, c.warning) << c.arg;
  }
}

// A keyword is one row of the table: the parser, the usage, check=1, the
// JSON run description and the hints read it. Rows the program does not
// carry out yet are taken by the parser, flagged for main to refuse, offered
// by the hints, and listed nowhere else.
TEST(CommandOptions, OneTableOfKeywords) {
  // commandKeywords holds the built keywords. Every table row must be found by its own name, as
  // the same row, and must be taken by the parser. An Unbuilt row has no usage line and no JSON,
  // and it sets unbuilt to its name. The count check at the end proves the built list holds
  // nothing outside the table.
  std::vector<std::string> built(commandKeywords().begin(), commandKeywords().end());
  size_t unbuilt = 0;
  for (const CommandKeyword& kw : commandTable()) {
    SCOPED_TRACE(kw.name);
    EXPECT_EQ(findCommandKeyword(kw.name, std::strlen(kw.name)), &kw);
    const bool listed = std::find(built.begin(), built.end(), kw.name) != built.end();
    Opts o;
    EXPECT_EQ(o.parse(std::string(kw.name) + "=1"), 1);
    if (kw.kind == KeywordKind::Unbuilt) {
      unbuilt++;
      EXPECT_FALSE(listed);
      EXPECT_EQ(kw.usage, nullptr);
      EXPECT_FALSE(kw.json);
      EXPECT_STREQ(o.o.unbuilt, kw.name);
    } else {
      EXPECT_TRUE(listed);
      EXPECT_EQ(o.o.unbuilt, nullptr);
    }
  }
  EXPECT_EQ(built.size() + unbuilt, commandTable().size());
  // The pacing keywords must be built rows, not merely taken and flagged.
  for (const char* name : {"rate", "schedule", "latency_limit", "warmup"}) {
    const CommandKeyword* kw = findCommandKeyword(name, std::strlen(name));
    ASSERT_NE(kw, nullptr) << name;
    EXPECT_NE(kw->kind, KeywordKind::Unbuilt) << name;
  }
  Opts o;
  char warning[200];
  std::string arg = "warmpu=5";
  // A misspelling of warmup gets a hint, but because it is not a row it never sets unbuilt.
  parseCommandOption(&o.o, arg.data(), warning, sizeof warning);
  EXPECT_STREQ(warning, "unknown keyword 'warmpu' (skipped); did you mean warmup?");
  EXPECT_EQ(o.o.unbuilt, nullptr);

  // The JSON run description's command line, in its order.
  Opts j;
  // user= is parsed here but has no JSON row, so it does not appear in the expected list.
  for (const char* a : {"degree=4", "time=1m", "data=v.csv", "report=summary", "seed=7", "user=u/p@h", "rate=0.5",
                        "schedule=uniform", "warmup=30"})
    j.parse(a);
  std::vector<std::pair<std::string, std::string>> json;
  // Order and content come from the table: only rows with json set, each valued by
  // commandJsonValue. time=1m becomes "60", unset text fields are "", and the defaults fill the
  // rest.
  for (const CommandKeyword& kw : commandTable())
    if (kw.json) json.emplace_back(kw.name, commandJsonValue(kw, j.o));
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"degree", "4"},           {"time", "60"}, {"data", "v.csv"},    {"charset", ""},     {"connect_timeout", "10"},
      {"grace", "10"},           {"progress", "0"}, {"seed", "7"},     {"report", "summary"},
      {"ssl_mode", "PREFERRED"}, {"ssl_ca", ""},    {"ssl_capath", ""}, {"ssl_cert", ""},    {"ssl_key", ""},
      {"ssl_cipher", ""},        {"tls_version", ""}, {"defaults_file", ""}, {"defaults_group", ""},
      {"default_auth", ""},      {"plugin_dir", ""}, {"isolation", "READ-COMMITTED"},

      {"rate", "0.5"},           {"schedule", "uniform"}, {"latency_limit", "0"}, {"warmup", "30"}};
  EXPECT_EQ(json, expected);
}

// check=1's "command line" section, as the table places its keywords.
TEST(CommandOptions, CheckListing) {
  struct Case {
    std::vector<std::string> args;
    std::string listing;
  } cases[] = {
      {{},
       "\ncommand line\n"
       "  degree 1, connect_timeout 10 s, grace 10 s, charset (the library's), data (none)\n"
       "  report full: the workers' reports go to their LOG files or standard output\n"
       "  seed from the clock (seed= replays a run)\n"},
      {{"degree=8", "connect_timeout=3", "grace=0", "charset=utf8mb4", "data=v.csv", "report=summary",
        "seed=18446744073709551615"},
       "\ncommand line\n"
       "  degree 8, connect_timeout 3 s, grace 0 s, charset utf8mb4, data v.csv\n"
       "  report summary: the workers' reports go only to their LOG files\n"
       "  seed 18446744073709551615: the same seed and degree draw the same values\n"},
  };
  for (const auto& c : cases) {
    Opts o;
    for (const std::string& a : c.args) o.parse(a);
    char* text = nullptr;
    size_t size = 0;
    // open_memstream grows a buffer as printCommandCheck writes. fclose sets text and size, and
    // the buffer is then the test's to free.
    FILE* f = open_memstream(&text, &size);
    ASSERT_NE(f, nullptr);
    printCommandCheck(f, o.o);
    fclose(f);
    EXPECT_EQ(std::string(text, size), c.listing);
    free(text);
  }
}

// The keywords of the open loop and the warm-up: a rate in passes per
// second (fractions too), the schedule's spacing, the latency limit in ms
// and the warm-up in seconds; what is no value of theirs is said, and the
// closed loop (or the keyword's default) is kept.
TEST(CommandOptions, PacingKeywords) {
  // rate is read as a double and held to 10000000. Negative text, NaN and trailing text such as
  // "10x" are refused and leave 0, unlike degree=8x, which keeps its prefix. schedule is 0 for
  // poisson and 1 for uniform, whatever the case. latency_limit is clamped to 3600000, and warmup
  // refuses negatives.
  struct Case {
    const char* arg;
    double rate;
    uint32_t schedule;
    int32_t latency_limit, warmup;
    const char* warning;  // the start of the warning, "" for none
  } cases[] = {
      {"rate=200", 200, 0, 0, 0, ""},
      {"RATE = 0.5 ", 0.5, 0, 0, 0, ""},
      {"rate=0", 0, 0, 0, 0, ""},
      {"rate=abc", 0, 0, 0, 0, "rate=abc is not a number of passes per second"},
      {"rate=-5", 0, 0, 0, 0, "rate=-5 is not a number"},
      {"rate=10x", 0, 0, 0, 0, "rate=10x is not a number"},
      {"rate=nan", 0, 0, 0, 0, "rate=nan is not a number"},
      {"rate=20000000", 10000000, 0, 0, 0, "rate=20000000 is above 10000000 (rate=10000000 is used)"},
      {"schedule=uniform", 0, 1, 0, 0, ""},
      {"schedule=Poisson", 0, 0, 0, 0, ""},
      {"schedule=even", 0, 0, 0, 0, "schedule=even is not poisson or uniform"},
      {"latency_limit=50", 0, 0, 50, 0, ""},
      {"latency_limit=9999999", 0, 0, 3600000, 0, "latency_limit=9999999 is above 3600000"},
      {"warmup=30", 0, 0, 0, 30, ""},
      {"warmup=-1", 0, 0, 0, 0, "warmup=-1 is below 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    CMDOPTIONS o;
    resetCommandOptions(&o);
    std::string arg = c.arg;
    char warning[200];
    EXPECT_EQ(parseCommandOption(&o, arg.data(), warning, sizeof warning), 1);
    EXPECT_EQ(o.rate, c.rate);
    EXPECT_EQ(o.schedule, c.schedule);
    EXPECT_EQ(o.latency_limit, c.latency_limit);
    EXPECT_EQ(o.warmup, c.warmup);
    // Only the start of the warning is compared; a row expecting "" then demands that the whole
    // warning be empty.
    EXPECT_EQ(std::string(warning).substr(0, strlen(c.warning)), c.warning) << warning;
    if (!c.warning[0]) {
      EXPECT_STREQ(warning, "");
    }
  }
}

// define=NAME=VALUE repeats, one argument per parameter: a later one for a
// name takes the place of the earlier (names in any case), and the texts
// are kept as given for the script's checks. A value that does not fit, or
// more names than fit, are refused, never cut.
TEST(CommandOptions, DefinesRepeatPerName) {
  // " define = TABLES=8" replaces "define=tables=4" in slot 0, since names match in any case, and
  // keeps the new text as given. "bad" without '=' and "x=a=b" are stored unchanged.
  Opts o;
  for (const char* a : {"define=tables=4", "define=size=100", " define = TABLES=8", "define=bad", "define=x=a=b"})
    EXPECT_EQ(o.parse(a), 1) << a;
  ASSERT_EQ(o.o.ndefines, 4u);
  EXPECT_STREQ(o.o.defines[0], "TABLES=8");
  EXPECT_STREQ(o.o.defines[1], "size=100");
  EXPECT_STREQ(o.o.defines[2], "bad");
  EXPECT_STREQ(o.o.defines[3], "x=a=b");
  EXPECT_EQ(o.o.toolong, nullptr);
  Opts full;
  // DEFINES_MAX + 2 distinct names fill every slot; the two left over are counted in
  // defines_dropped, not stored.
  for (int i = 0; i < DEFINES_MAX + 2; i++) full.parse("define=p" + std::to_string(i) + "=1");
  EXPECT_EQ(full.o.ndefines, static_cast<uint32_t>(DEFINES_MAX));
  EXPECT_EQ(full.o.defines_dropped, 2u);
  Opts longer;
  // "a=" plus DEFINE_TEXT_SIZE bytes is DEFINE_TEXT_SIZE + 2 long, past the limit of
  // DEFINE_TEXT_SIZE - 1, so it is refused and flagged.
  longer.parse("define=a=" + std::string(DEFINE_TEXT_SIZE, 'x'));
  longer.parse("define=b=1");  // another name does not take the refusal back
  EXPECT_STREQ(longer.o.toolong, "define");
  // The limit is one less than the size of the text buffer.
  EXPECT_EQ(valueLimit("define"), DEFINE_TEXT_SIZE - 1);
}

// isolation= names a level in the forms users write it; anything else is
// kept to be refused before any connection.
TEST(CommandOptions, IsolationLevels) {
  struct Row {
    const char* arg;
    DbIsolation level;
    const char* json;
  };
  // The default is ReadCommitted. Names match in any case, with '-', '_' or a space between words.
  // "RC" is Invalid, and its JSON value reads "(not a level)".
  for (const Row& r : {Row{"isolation=server", DbIsolation::Server, "server"},
                       Row{"isolation=Repeatable-Read", DbIsolation::RepeatableRead, "REPEATABLE-READ"},
                       Row{"isolation=read_uncommitted", DbIsolation::ReadUncommitted, "READ-UNCOMMITTED"},
                       Row{"isolation=serializable", DbIsolation::Serializable, "SERIALIZABLE"},
                       Row{"isolation=read committed", DbIsolation::ReadCommitted, "READ-COMMITTED"},
                       Row{"isolation=RC", DbIsolation::Invalid, "(not a level)"}}) {
    SCOPED_TRACE(r.arg);
    Opts o;
    EXPECT_EQ(o.o.conn.isolation, DbIsolation::ReadCommitted);
    o.parse(r.arg);
    EXPECT_EQ(o.o.conn.isolation, r.level);
    // 9 is the length of "isolation".
    const CommandKeyword* kw = findCommandKeyword("isolation", 9);
    ASSERT_NE(kw, nullptr);
    EXPECT_EQ(commandJsonValue(*kw, o.o), r.json);
  }
  Opts bad;
  bad.parse("isolation=snapshot");
  // The refused text is kept as written in isolation_text.
  EXPECT_STREQ(bad.o.conn.isolation_text, "snapshot");
}
