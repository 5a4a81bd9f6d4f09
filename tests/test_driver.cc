// The run driver as the operator meets it: the built binary run against the
// sandbox server. Refusals before any worker starts, the session's command-line
// overrides, log files, failed logins and the exit status; suites named
// MultiWorker* run several worker threads (the ThreadSanitizer build repeats them).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>
#include <string>
#include <vector>

#include "e2e_reports.h"
#include "harness.h"
#include "loop.h"
#include "script.h"

namespace {

const char* kStamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )";

// A TCP port of 127.0.0.1 for a server that is not there: bound but not
// listening, connects are refused at once; or listening and never saying a
// word (the kernel completes the connects from the listen backlog, nobody
// accepts them). The port stays reserved while the object lives.
class LoopbackPort {
 public:
  enum Kind { Refusing, Silent };
  explicit LoopbackPort(Kind kind) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        (kind == Silent && listen(fd_, 64) != 0) ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      ADD_FAILURE() << "cannot reserve a port";
    port_ = ntohs(a.sin_port);
  }
  ~LoopbackPort() {
    if (fd_ >= 0) close(fd_);
  }
  std::string conn() const {
    return sandbox().user + "/" + sandbox().password + "@127.0.0.1:" + std::to_string(port_) + ":" + sandbox().db;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

std::vector<std::string> usageLines() {
  return {"",
          "Usage: tideload keyword=value [keyword=value [...]]",
          "",
          "Valid Keywords:",
          "   user    = username/password@tnsname for source and target.",
          "   query   = test case file.",
          "   degree  = parallel degree for multiple threads test",
          "   time    = total test case run time (seconds)",
          "   define  = NAME=VALUE: the value of ${NAME} in the script; one argument per parameter",
          "   data    = value file: a line of variable names, then rows of values",
          "   charset = character set of the connections",
          "   dbconc  = accepted for compatibility, without effect",
          "   connect_timeout = seconds a worker may spend connecting (default 10)",
          "   grace   = seconds a stopped run waits for its statements (default 10)",
          "   check   = 1: print what the script says, connect nowhere",
          "   strict  = 1: any warning stops the run before it connects",
          "   progress = seconds between progress lines of the whole run on standard error",
          "   json    = file for the results in JSON, written at the end of the run",
          "   seed    = seed of the generated values; the same seed and degree replay them",
          "   report  = summary: the workers' reports go only to their LOG files",
          "   metrics = [HOST:]PORT: serve Prometheus metrics at /metrics while the run lasts",
          "   metrics_linger = seconds the metrics are still served after the run (default 0)",
          "   ssl_mode = DISABLED, PREFERRED (default), REQUIRED, VERIFY_CA or VERIFY_IDENTITY",
          "   ssl_ca  = file of the CA certificates the server's certificate is checked against",
          "   ssl_capath = directory of CA certificates",
          "   ssl_cert = client certificate file (with ssl_key)",
          "   ssl_key = private key file of ssl_cert",
          "   ssl_cipher = the TLS ciphers allowed",
          "   tls_version = the TLS protocols allowed, as TLSv1.2,TLSv1.3",
          "   defaults_file = the one option file read for the connections",
          "   defaults_group = read the standard option files, with this group too",
          "   default_auth = authentication plugin tried first",
          "   plugin_dir = directory of the authentication plugins",
          "   isolation = READ-COMMITTED (default), READ-UNCOMMITTED, REPEATABLE-READ, SERIALIZABLE or server",
          "   rate    = passes per second of the whole run, on a schedule (an open loop)",
          "   schedule = poisson or uniform: how rate= spaces the passes (default poisson)",
          "   latency_limit = ms: with rate=, passes later than this are late, due longer ago skipped",
          "   warmup  = seconds run before the measured time, reported apart",
          "   node    = i/n or auto: this process runs workers (i-1)*degree+1 .. i*degree of n*degree",
          "   start   = when the run starts: ISO 8601 UTC (2026-12-13T16:45:00Z) or Unix seconds",
          "   run     = the run id that the results of all nodes share",
          ""};
}

bool startsWith(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

}  // namespace

TEST(Driver, UsageWhenNoScriptIsNamed) {
  const std::vector<std::vector<std::string>> argsets = {
      {}, {"user=" + sandbox().conn}, {"query="}, {"query=   "}, {"degree=4", "time=10"}, {"queryx=a.tl"}};
  for (const auto& args : argsets) {
    RunResult r = runTideload(args, 30);
    EXPECT_EQ(r.status, 1);
    auto lines = splitLines(r.out);
    ASSERT_EQ(lines.size(), 44u) << r.out;
    EXPECT_TRUE(startsWith(lines[0], "tideload ")) << lines[0];
    EXPECT_TRUE(startsWith(lines[1], "tideload ")) << lines[1];
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end()), usageLines());
    EXPECT_EQ(r.err, "");
  }
}

TEST(Driver, EmptyScriptRunsNoWorker) {
  std::string dir = scratchDir("empty");
  writeFile(dir + "/empty.tl", "");
  RunResult r = runTideload({"query=" + dir + "/empty.tl", "degree=5"}, 30);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "tideload: warning: script file '" + dir + "/empty.tl' is empty: no worker runs\n");
  auto lines = splitLines(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(std::string(kStamp) + " tideload .*")));
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(std::string(kStamp) + " tideload .*")));
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(std::string(kStamp) +
                                                    " =+ CASE SUMMARY =+")));
}

TEST(Driver, LongScriptAndValueFilePaths) {
  std::string dir = scratchDir("long");
  std::string deep = dir + "/" + std::string(60, 'a') + "/" + std::string(60, 'b');
  std::filesystem::create_directories(deep);
  std::string script = deep + "/insert_from_value_file.tl";
  std::string values = deep + "/values_for_the_insert.dat";
  ASSERT_GT(script.size(), 100u);
  ASSERT_GT(values.size(), 100u);
  SqlConn c;
  c.exec("drop table if exists drv_values");
  c.exec("create table drv_values (v varchar(20))");
  writeFile(values, "v\nfrom-the-file\n");
  writeFile(script, "OPTION LOOP 3\nBEGIN\ninsert into drv_values values (:v);\nEND\n");
  RunResult r = runTideload({"query=" + script, "data=" + values, "user=" + sandbox().conn}, 60);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(c.scalar("select concat(count(*), ' ', group_concat(distinct v)) from drv_values"),
            "3 from-the-file");
}

// The command line's user and time replace the script's; the log pattern is
// expanded per worker.
TEST(Driver, CommandLineOverridesTheScript) {
  std::string dir = scratchDir("overrides");
  LoopbackPort dead(LoopbackPort::Refusing);
  SqlConn c;
  c.exec("drop table if exists drv_override");
  c.exec("create table drv_override (id int auto_increment primary key)");
  // The script's own user points at a port where nothing listens, and its run
  // would last an hour: only the command line makes it a short, working run.
  writeFile(dir + "/s.tl", "OPTION USER " + dead.conn() + " TIME 3600 SHOW 3600 LOG run_%P_%H.log\n"
                           "BEGIN\ninsert into drv_override values ();\nEND\n");
  RunResult r = runTideload({"query=s.tl", "user=" + sandbox().conn, "time=1"}, 60, dir);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_GT(c.number("select count(*) from drv_override"), 0);
  std::string log = readFile(dir + "/run_00001_H.log");
  auto lines = splitLines(log);
  ASSERT_GE(lines.size(), 3u) << log;
  EXPECT_TRUE(startsWith(lines[0], "tideload "));
  EXPECT_TRUE(startsWith(lines[1], "tideload "));
  EXPECT_EQ(countOccurrences(log, "Total  tran="), 1) << log;
  // The worker's reports went to its log; stdout holds main's summary only.
  auto p = e2e::parseOutput(r.out);
  EXPECT_TRUE(p.reports.empty() && p.totals.empty()) << r.out;
  EXPECT_EQ(p.main_headers, 1) << r.out;
  EXPECT_TRUE(p.main_total.present) << r.out;
}

// A worker that cannot connect says why in its log, and the run fails.
TEST(Driver, FailedLoginIsReportedWithoutThePassword) {
  std::string dir = scratchDir("login");
  LoopbackPort dead(LoopbackPort::Refusing);
  const std::string wrongpass = "Wrong-Secret-77";
  const std::string badpass = sandbox().user + "/" + wrongpass + "@127.0.0.1:" + std::to_string(sandbox().port) +
                              ":" + sandbox().db;
  struct Case {
    std::string user;
    std::regex line;
  } cases[] = {
      {dead.conn(), std::regex("LOGIN-02002 : Can't connect to .*")},
      {badpass, std::regex("LOGIN-01045 : Access denied for user .*")},
  };
  for (auto& c : cases) {
    writeFile(dir + "/s.tl", "OPTION LOOP 5 LOG " + dir + "/w_%P.log\nBEGIN\nselect 1;\nEND\n");
    RunResult r = runTideload({"query=" + dir + "/s.tl", "user=" + c.user}, 60);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(
        std::regex_match(r.err, std::regex("tideload: stopped at [0-9]+\\.[0-9] s: the worker failed before "
                                           "its first pass\n"
                                           "tideload: 1 of 1 workers could not connect\n")))
        << r.err;
    std::string log = readFile(dir + "/w_00001.log");
    auto lines = splitLines(log);
    ASSERT_EQ(lines.size(), 1u) << log;
    EXPECT_TRUE(std::regex_match(lines[0], c.line)) << lines[0];
    EXPECT_TRUE(e2e::summaryHeaderOnly(e2e::parseOutput(r.out))) << r.out;
    for (const std::string& text : {r.out, r.err, log}) {
      EXPECT_EQ(text.find(sandbox().password), std::string::npos);
      EXPECT_EQ(text.find(wrongpass), std::string::npos);
    }
  }
}

// The password given on the command line does not show in process listings.
// The listing is read once the worker's banner (written after its connect)
// shows that the run is under way.
TEST(Driver, PasswordHiddenFromProcessListing) {
  std::string dir = scratchDir("masked");
  writeFile(dir + "/case.tl", "OPTION TIME 60\nBEGIN\nselect 1;\nEND\n");
  TideloadProcess run({"query=case.tl", "user=" + sandbox().conn}, dir);
  ASSERT_TRUE(run.waitForText("tideload ", 60)) << run.err();
  std::string cmd = readFile("/proc/" + std::to_string(run.pid()) + "/cmdline");
  std::vector<std::string> argv;
  for (size_t pos = 0, end; (end = cmd.find('\0', pos)) != std::string::npos; pos = end + 1)
    argv.push_back(cmd.substr(pos, end - pos));
  run.signal(SIGTERM);
  RunResult r = run.wait(60);
  ASSERT_EQ(argv.size(), 3u) << "run not found";
  const Sandbox& sb = sandbox();
  std::string masked = sb.conn;
  masked.replace(sb.user.size() + 1, sb.password.size(), std::string(sb.password.size(), 'x'));
  EXPECT_EQ(argv[2], "user=" + masked);
  EXPECT_EQ(r.status, 0) << r.err;
}

// --------------------------------------------------------- several workers

// Failed logins count in the exit status, which stops at 255 instead of wrapping.
TEST(MultiWorkerDriver, FailedLoginsCountInTheExitStatus) {
  std::string dir = scratchDir("failed");
  LoopbackPort dead(LoopbackPort::Refusing);
  writeFile(dir + "/s.tl", "OPTION LOOP 1 LOG w_%P.log\nBEGIN\nselect 1;\nEND\n");
  struct Case {
    int degree;
    int status;
  } cases[] = {{3, 3}, {256, 255}};
  for (const auto& c : cases) {
    RunResult r = runTideload({"query=s.tl", "degree=" + std::to_string(c.degree), "user=" + dead.conn()}, 120, dir);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, c.status);
    const std::string n = std::to_string(c.degree);
    EXPECT_TRUE(std::regex_match(r.err, std::regex("tideload: stopped at [0-9]+\\.[0-9] s: all " + n +
                                                   " workers failed before their first pass\n"
                                                   "tideload: " +
                                                   n + " of " + n + " workers could not connect\n")))
        << r.err;
    EXPECT_TRUE(e2e::summaryHeaderOnly(e2e::parseOutput(r.out))) << r.out;
    EXPECT_TRUE(startsWith(readFile(dir + "/w_00003.log"), "LOGIN-02002 : "));
  }
}

// --------------------------------------------------------- refusals

// What tideload cannot run as given is refused before any connection, with
// one line that says why and nothing on standard output: a script or value
// file it cannot read, a connection string that is too long or malformed,
// what does not fit (a cut would fall inside a delete), and a NUL byte
// (a statement would run cut short, a value-file row would send the rest of
// its values as NULL; refused also with check=1 and strict=1). No worker
// starts (no LOG is opened), and the victim tables keep their rows.
TEST(Driver, RefusedBeforeAnyConnection) {
  std::string dir = scratchDir("refused");
  SqlConn c;
  c.exec("drop table if exists drv_victim");
  c.exec("create table drv_victim (id int primary key)");
  c.exec("insert into drv_victim values (1), (2)");
  c.exec("drop table if exists drv_nul");
  c.exec("create table drv_nul (id int primary key, v varchar(8), w varchar(8))");
  c.exec("insert into drv_nul values (1, 'a', 'b'), (2, 'c', 'd')");
  // A script that would empty the victim table if it ran.
  const std::string harmful = "OPTION LOOP 1 LOG w_%P.log\nBEGIN\ndelete from drv_victim;\nEND\n";
  const std::string emptyvalues = dir + "/empty.dat";
  writeFile(emptyvalues, "");
  const Sandbox& sb = sandbox();
  // A 200-character connection string that would reach the sandbox if it were
  // cut anywhere after the first entry.
  std::string longuser = sb.conn;
  while (longuser.size() < 200) longuser += "," + sb.conn.substr(sb.conn.find('@') + 1);
  longuser.resize(200);
  const std::string creds = sb.user + "/" + sb.password;
  // A script just over 65535 bytes whose cut would fall inside its delete.
  const std::string filler = "OPTION LOOP 1 LOG w_%P.log\nBEGIN\nselect 1;\n";
  const std::string tail = "delete from drv_victim where id = 1;\nEND\n";
  const std::string longScript = filler + std::string(65536 - filler.size() - tail.size() + 10, ' ') + tail;
  ASSERT_GT(longScript.size(), 65535u);
  const std::string nul(1, '\0');
  const std::vector<std::string> run = {"query=case.tl", "user=" + sb.conn};
  // TLS settings that cannot be used as given: a file that exists, and one that does not.
  const std::string pem = dir + "/c.pem";
  writeFile(pem, "not read before the connect\n");
  const std::string missing = dir + "/missing.pem";
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> a = run;
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };

  struct Case {
    std::string name;
    std::string script;  // case.tl
    std::string values;  // v.csv, when not empty
    std::vector<std::string> args;
    std::string err;                 // the whole line, or its start when `prefix`
    bool prefix;                     // the reason after it is the system's
    std::vector<std::string> modes;  // also refused with each of these added
  } cases[] = {
      {"missing_script",
       harmful,
       "",
       {"query=" + dir + "/missing.tl"},
       "tideload: cannot read script file '" + dir + "/missing.tl': No such file or directory\n",
       false,
       {}},
      {"script_is_a_directory",
       harmful,
       "",
       {"query=" + dir},
       "tideload: cannot read script file '" + dir + "': Is a directory\n",
       false,
       {}},
      {"long_user",
       harmful,
       "",
       {"query=case.tl", "user=" + longuser, "degree=2"},
       "tideload: the value of user is longer than 127 characters\n",
       false,
       {}},
      {"missing_values",
       harmful,
       "",
       {"query=case.tl", "user=" + sb.conn, "data=" + dir + "/missing.dat"},
       "tideload: cannot load value file '" + dir + "/missing.dat': ",
       true,
       {}},
      {"empty_values",
       harmful,
       "",
       {"query=case.tl", "user=" + sb.conn, "data=" + emptyvalues},
       "tideload: cannot load value file '" + emptyvalues + "': ",
       true,
       {}},
      {"empty_port",
       harmful,
       "",
       {"query=case.tl", "user=" + creds + "@127.0.0.1:"},
       "tideload: empty port in the connection string\n",
       false,
       {}},
      {"bad_port",
       harmful,
       "",
       {"query=case.tl", "user=" + creds + "@127.0.0.1:33o6:" + sb.db},
       "tideload: the port in the connection string is not a number from 0 to 65535\n",
       false,
       {}},
      {"no_user",
       harmful,
       "",
       {"query=case.tl", "user=/" + sb.password + "@127.0.0.1"},
       "tideload: the connection string names no user (user[/password]@host[:port[:database[:socket]]])\n",
       false,
       {}},
      {"long_script",
       longScript,
       "",
       run,
       "tideload: script file 'case.tl' is longer than 65535 bytes\n",
       false,
       {}},
      {"long_statement",
       "OPTION LOOP 1 LOG w_%P.log\nBEGIN\nselect 1;\ndelete from drv_victim" + std::string(8300, ' ') +
           "where id = 2;\nEND\n",
       "",
       run,
       "tideload: case.tl:4: statement of 8334 bytes is longer than 8191 bytes\n",
       false,
       {}},
      {"long_presql",
       "OPTION LOOP 1 LOG w_%P.log\nPRESQL\ndelete from drv_victim" + std::string(1100, ' ') +
           "where id = 2;\nBEGIN\nselect 1;\n",
       "",
       run,
       "tideload: case.tl:3: pre-SQL text of 1134 bytes is longer than 1023 bytes\n",
       false,
       {}},
      {"nul_statement",
       "OPTION\n LOOP 1 LOG w_%P.log\nBEGIN\n delete from drv_nul" + nul + " where id=2;\nEND\n",
       "",
       run,
       "tideload: script file 'case.tl' holds a NUL byte at line 4\n",
       false,
       {"check=1", "strict=1"}},
      {"nul_presql",
       "OPTION LOOP 1 LOG w_%P.log\nPRESQL\ndelete from drv_nul" + nul +
           " where id=2;\nBEGIN\nselect 1;\nEND\n",
       "",
       run,
       "tideload: script file 'case.tl' holds a NUL byte at line 3\n",
       false,
       {"check=1", "strict=1"}},
      {"ssl_mode_unknown",
       harmful,
       "",
       with({"ssl_mode=VERIFY_IDENTIY"}),
       "tideload: ssl_mode=VERIFY_IDENTIY is not DISABLED, PREFERRED, REQUIRED, VERIFY_CA or VERIFY_IDENTITY\n",
       false,
       {"check=1"}},
      {"verify_ca_without_ca",
       harmful,
       "",
       with({"ssl_mode=verify_ca"}),
       "tideload: ssl_mode=VERIFY_CA needs ssl_ca= or ssl_capath= (the CA certificates the server's certificate is "
       "checked against)\n",
       false,
       {"check=1"}},
      {"verify_identity_without_ca",
       harmful,
       "",
       with({"ssl_mode=VERIFY_IDENTITY", "ssl_cert=" + pem, "ssl_key=" + pem}),
       "tideload: ssl_mode=VERIFY_IDENTITY needs ssl_ca= or ssl_capath= (the CA certificates the server's "
       "certificate is checked against)\n",
       false,
       {}},
      {"cert_without_key",
       harmful,
       "",
       with({"ssl_mode=REQUIRED", "ssl_cert=" + pem}),
       "tideload: ssl_cert file '" + pem + "' is given without ssl_key= (its private key)\n",
       false,
       {"check=1"}},
      {"key_without_cert",
       harmful,
       "",
       with({"ssl_key=" + pem}),
       "tideload: ssl_key file '" + pem + "' is given without ssl_cert= (its certificate)\n",
       false,
       {}},
      {"unreadable_ca",
       harmful,
       "",
       with({"ssl_mode=VERIFY_CA", "ssl_ca=" + missing}),
       "tideload: cannot read ssl_ca file '" + missing + "': No such file or directory\n",
       false,
       {}},
      {"unreadable_key",
       harmful,
       "",
       with({"ssl_cert=" + pem, "ssl_key=" + missing}),
       "tideload: cannot read ssl_key file '" + missing + "': No such file or directory\n",
       false,
       {}},
      {"capath_not_a_directory",
       harmful,
       "",
       with({"ssl_capath=" + pem}),
       "tideload: cannot read ssl_capath directory '" + pem + "': Not a directory\n",
       false,
       {}},
      {"tls_file_with_tls_disabled",
       harmful,
       "",
       with({"ssl_mode=DISABLED", "ssl_ca=" + pem}),
       "tideload: ssl_ca= is given with ssl_mode=DISABLED, which uses no TLS\n",
       false,
       {}},
      {"unreadable_option_file",
       harmful,
       "",
       with({"defaults_file=" + missing}),
       "tideload: cannot read option file '" + missing + "': No such file or directory\n",
       false,
       {"check=1"}},
      {"nul_value_row",
       "OPTION LOOP 1 LOG w_%P.log\nBEGIN\nupdate drv_nul set v = :v, w = :w where id = :id;\nEND\n",
       "id,v,w\n1,ab" + nul + "cd,z\n",
       {"query=case.tl", "user=" + sb.conn, "data=v.csv"},
       "tideload: cannot load value file 'v.csv': a NUL byte at line 2\n",
       false,
       {"check=1", "strict=1"}},
  };
  for (const auto& cs : cases) {
    writeFile(dir + "/case.tl", cs.script);
    std::filesystem::remove(dir + "/v.csv");
    if (!cs.values.empty()) writeFile(dir + "/v.csv", cs.values);
    std::vector<std::string> modes = {""};
    modes.insert(modes.end(), cs.modes.begin(), cs.modes.end());
    for (const std::string& mode : modes) {
      SCOPED_TRACE(cs.name + " " + mode);
      std::vector<std::string> args = cs.args;
      if (!mode.empty()) args.push_back(mode);
      RunResult r = runTideload(args, 30, dir);
      EXPECT_EQ(r.status, 1);
      if (cs.prefix) {
        EXPECT_TRUE(startsWith(r.err, cs.err)) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;  // one line
      } else {
        EXPECT_EQ(r.err, cs.err);
      }
      EXPECT_EQ(r.out, "");
      EXPECT_FALSE(std::filesystem::exists(dir + "/w_00001.log")) << "a worker started";
      EXPECT_EQ(c.number("select count(*) from drv_victim"), 2);
      EXPECT_EQ(c.scalar("select group_concat(id, v, w order by id) from drv_nul"), "1ab,2cd");
    }
  }
}

// A value file as an editor or a spreadsheet writes it: a byte-order mark
// before the header and blanks around the names still name the declared
// variables, which take the file's values instead of being generated.
// A name that matches nothing, and a quoted field, are said as warnings.
TEST(Driver, ValueFileHeadersMatchTheirVariables) {
  std::string dir = scratchDir("vheader");
  SqlConn c;
  c.exec("drop table if exists drv_vheader");
  c.exec("create table drv_vheader (a int, b varchar(16))");
  writeFile(dir + "/case.tl",
            "OPTION LOOP 5 PSMODE ON\nDECLARE a INT 1000 2000 b CHAR 3 4\nBEGIN\n"
            "insert into drv_vheader values (:a, :b);\nEND\n");
  writeFile(dir + "/v.csv", "\xEF\xBB\xBF" "a , b\t\n7,seven\n");
  RunResult r = runTideload({"query=case.tl", "data=v.csv", "user=" + sandbox().conn, "strict=1"}, 30, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(c.scalar("select concat(count(*), ' ', group_concat(distinct a, b)) from drv_vheader"), "5 7seven");

  struct Case {
    std::string name, values, warning;
  } cases[] = {
      {"misspelt", "a,bb\n7,seven\n",
       "tideload: value file 'v.csv': column 'bb' matches no declared variable and no statement uses it\n"},
      {"quoted", "a,b\n7,\"seven, eight\"\n",
       "tideload: value file 'v.csv': line 2 holds a quoted field; quotes are not read, they stay part of the "
       "value\n"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    writeFile(dir + "/v.csv", cs.values);
    r = runTideload({"query=case.tl", "data=v.csv", "check=1"}, 30, dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, cs.warning);
    EXPECT_NE(r.out.find("\nwarnings: 1\n"), std::string::npos) << r.out;
    r = runTideload({"query=case.tl", "data=v.csv", "user=" + sandbox().conn, "strict=1"}, 30, dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, cs.warning + "tideload: strict=1: 1 warning, the run does not start\n");
  }
  // A column that no variable is declared for but a statement uses is meant.
  writeFile(dir + "/case.tl", "OPTION LOOP 1\nBEGIN\ninsert into drv_vheader values (:a, :c);\nEND\n");
  writeFile(dir + "/v.csv", "a,c\n8,eight\n");
  r = runTideload({"query=case.tl", "data=v.csv", "check=1"}, 30, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

// A UTF-8 byte-order mark before the first section word is skipped.
TEST(Driver, ScriptWithAByteOrderMarkRuns) {
  std::string dir = scratchDir("bom");
  SqlConn c;
  c.exec("drop table if exists drv_bom");
  c.exec("create table drv_bom (n int)");
  writeFile(dir + "/case.tl", "\xEF\xBB\xBF" "OPTION LOOP 3\nBEGIN\ninsert into drv_bom values (1);\nEND\n");
  RunResult r = runTideload({"query=case.tl", "user=" + sandbox().conn, "strict=1"}, 30, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(c.number("select count(*) from drv_bom"), 3);
}

// --------------------------------------------------------- credentials

// A password may hold '@'; with none in the string, MYSQL_PWD gives it; and
// error messages are the server's own, never "masked" (which, with a
// one-character password, turned "database" into "d*t*b*se").
TEST(Driver, PasswordsWithAtSignsAndFromTheEnvironment) {
  std::string dir = scratchDir("passwords");
  SqlConn c;
  c.exec("drop table if exists drv_pw");
  c.exec("create table drv_pw (who varchar(32))");
  for (const char* host : {"localhost", "127.0.0.1"}) {
    c.exec(std::string("create or replace user 'drv_at'@'") + host + "' identified by 'p@ss@word'");
    c.exec(std::string("create or replace user 'drv_one'@'") + host + "' identified by 'a'");
    c.exec(std::string("grant all on ") + sandbox().db + ".* to 'drv_at'@'" + host + "'");
    c.exec(std::string("grant all on ") + sandbox().db + ".* to 'drv_one'@'" + host + "'");
  }
  writeFile(dir + "/s.tl", "OPTION LOOP 2 LOG w_%P.log\nBEGIN\ninsert into drv_pw values (current_user());\nEND\n");
  const std::string hostpart = "@127.0.0.1:" + std::to_string(sandbox().port) + ":";
  RunResult r = runTideload({"query=s.tl", "user=drv_at/p@ss@word" + hostpart + sandbox().db}, 30, dir);
  EXPECT_EQ(r.status, 0) << r.err << readFile(dir + "/w_00001.log");
  r = runTideload({"query=s.tl", "user=drv_one" + hostpart + sandbox().db}, 30, dir, 0, 0, {"MYSQL_PWD=a"});
  EXPECT_EQ(r.status, 0) << r.err << readFile(dir + "/w_00001.log");
  EXPECT_EQ(c.scalar("select group_concat(distinct substring_index(who, '@', 1) order by who) from drv_pw"),
            "drv_at,drv_one");
  EXPECT_EQ(c.number("select count(*) from drv_pw"), 4);

  // A database the user may not use: the server's message, as it wrote it.
  r = runTideload({"query=s.tl", "user=drv_one/a" + hostpart + "mysql"}, 30, dir);
  EXPECT_EQ(r.status, 1);
  std::string log = readFile(dir + "/w_00001.log");
  EXPECT_NE(log.find("LOGIN-01044 : Access denied for user 'drv_one'@'127.0.0.1' to database 'mysql'"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find('*'), std::string::npos) << log;
  for (const char* host : {"localhost", "127.0.0.1"}) {
    c.exec(std::string("drop user 'drv_at'@'") + host + "'");
    c.exec(std::string("drop user 'drv_one'@'") + host + "'");
  }
}

// --------------------------------------------------------- runs that end

// A server that takes the connection and never answers: each connect is
// bounded by connect_timeout, the worker says why it could not connect, and
// the run fails instead of hanging.
// The open-files limit: the soft limit goes up to the hard one, and a degree
// that needs more descriptors than the hard limit allows is refused before
// any connection. The runs go through a shell that sets the limits.
TEST(Driver, OpenFilesLimitIsRaisedOrTheDegreeRefused) {
  LoopbackPort refusing(LoopbackPort::Refusing);
  std::string dir = scratchDir("nofile");
  writeFile(dir + "/case.tl", "OPTION LOOP 1\nBEGIN\nselect 1;\nEND\n");
  const char* bin = std::getenv("TIDELOAD_BIN");
  ASSERT_NE(bin, nullptr);
  auto run = [&](int hard, int soft, int degree) {
    std::string cmd = "ulimit -S -n " + std::to_string(soft) + " && ulimit -H -n " + std::to_string(hard) +
                      " && exec " + std::string(bin) + " user=" + refusing.conn() + " query=" + dir +
                      "/case.tl degree=" + std::to_string(degree) + " connect_timeout=2 2>&1";
    return runShell("sh -c '" + cmd + "'");
  };
  // 300 workers need 364 descriptors: more than 200 is refused at once...
  RunResult refused = run(200, 100, 300);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.out.find("tideload: degree 300 needs 364 open files, the limit is 200\n"),
            std::string::npos)
      << refused.out;
  EXPECT_EQ(refused.out.find("LOGIN-"), std::string::npos) << "nothing connects";
  // ...and fits a hard limit of 1000 with a soft limit of 100: the workers
  // start and fail to connect to the refusing port, each counted.
  RunResult raised = run(1000, 100, 300);
  EXPECT_EQ(raised.out.find("open files"), std::string::npos) << raised.out;
  EXPECT_EQ(raised.status, 255) << raised.out;  // 300 workers could not connect, capped at 255
}

TEST(Driver, SilentServerEndsTheRunAfterTheConnectTimeout) {
  std::string dir = scratchDir("silent");
  LoopbackPort silent(LoopbackPort::Silent);
  writeFile(dir + "/s.tl", "OPTION LOOP 1 LOG w_%P.log\nBEGIN\nselect 1;\nEND\n");
  RunResult r = runTideload({"query=s.tl", "user=" + silent.conn(), "connect_timeout=2"}, 60, dir);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 1);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.err, m,
                               std::regex("tideload: stopped at ([0-9]+\\.[0-9]) s: the worker failed before "
                                          "its first pass\n"
                                          "tideload: 1 of 1 workers could not connect\n")))
      << r.err;
  // The run's own clock, which a single worker's connect is part of.
  EXPECT_LT(std::stod(m[1]), 2.0 + 8.0);
  std::string log = readFile(dir + "/w_00001.log");
  EXPECT_TRUE(startsWith(log, "LOGIN-")) << log;
}

// A server that accepts the login and then answers nothing (a stalled
// proxy, a hung server): the connect phase, the session set-up included, is
// bounded by connect_timeout; a stop applies the grace and then cancels the
// connects under way; a second signal cancels at once. Every way ends with
// the summaries and a status that counts the workers that could not connect.
// Times are taken from the moment both connects stall.
TEST(MultiWorkerStall, ServerThatStallsAfterTheLoginAtStartUp) {
  const double margin = 8.0;
  const struct {
    const char* name;
    const char* connect_timeout;
    const char* grace;
    int signals;        // SIGINTs sent once the connects stall
    int gap_ms;         // between the moment a signal was taken and the next
    double bound;       // seconds from the stall (or the last signal) to the end, margin aside
    const char* login;  // the worker's LOGIN line
  } cases[] = {
      {"timeout", "connect_timeout=1", "grace=1", 0, 0, 1.0,
       "LOGIN-\\d{5} : no answer from the server within connect_timeout \\(1 s\\)"},
      {"grace", "connect_timeout=60", "grace=1", 1, 0, 1.0,
       "LOGIN-\\d{5} : the connect was cancelled: the run is stopping"},
      {"twice", "connect_timeout=60", "grace=60", 2, 1000, 0.0,
       "LOGIN-\\d{5} : the connect was cancelled: the run is stopping"},
      // The second signal may come before main has seen the first.
      {"twice_quickly", "connect_timeout=60", "grace=60", 2, 20, 0.0,
       "LOGIN-\\d{5} : the connect was cancelled: the run is stopping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StallingProxy proxy(sandbox(), 1);
    std::string dir = scratchDir(c.name);
    writeFile(dir + "/s.tl", "OPTION LOOP 1 LOG w_%P.log\nBEGIN\nselect 1;\nEND\n");
    TideloadProcess run({"query=s.tl", "user=" + proxy.conn(), "degree=2", c.connect_timeout, c.grace}, dir);
    ASSERT_TRUE(waitUntil([&] { return proxy.stalled() >= 2 || run.ended(); }, 60)) << "the connects did not stall";
    ASSERT_EQ(proxy.stalled(), 2) << run.err();
    auto from = std::chrono::steady_clock::now();
    for (int i = 0; i < c.signals; i++) {
      if (i) std::this_thread::sleep_for(std::chrono::milliseconds(c.gap_ms));
      from = std::chrono::steady_clock::now();
      // Taken before the next is sent: two signals never merge into one.
      ASSERT_TRUE(run.signalTaken(SIGINT));
    }
    RunResult r = run.wait(120);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    ASSERT_FALSE(r.timed_out);
    EXPECT_LT(secs, c.bound + margin);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("tideload: 2 of 2 workers could not connect\n"), std::string::npos) << r.err;
    EXPECT_TRUE(e2e::summaryHeaderOnly(e2e::parseOutput(r.out))) << r.out;
    for (int w = 1; w <= 2; w++) {
      std::string log = readFile(dir + "/w_0000" + std::to_string(w) + ".log");
      EXPECT_TRUE(std::regex_match(log, std::regex(std::string(c.login) + "\n"))) << log;
    }
  }
}

// connect_timeout bounds the connect phase only: a statement of the run may
// take longer.
TEST(Driver, AStatementMayOutlastTheConnectTimeout) {
  auto sr = e2e::runScript("OPTION LOOP 1\nBEGIN\nselect sleep(2.5);\nEND\n", {"connect_timeout=1"});
  EXPECT_EQ(sr.r.status, 0) << sr.r.err;
  EXPECT_EQ(sr.r.err, "");
  auto p = e2e::parseOutput(sr.r.out);
  const auto* s = e2e::mainStmt(p, 1);
  ASSERT_NE(s, nullptr) << sr.r.out;
  EXPECT_EQ(s->exe, 1u);
}

// The same server at a reconnect: the connections are dropped in the middle
// of the run, and every new one stalls after its login. Each attempt ends at
// connect_timeout, the run at its run time; a stop cancels the reconnect
// under way after the grace, or at once on a second signal. The workers
// write their summaries and count as workers that could not reconnect.
TEST(MultiWorkerStall, ServerThatStallsAfterTheLoginAtAReconnect) {
  const double margin = 8.0;
  const struct {
    const char* name;
    const char* time;
    const char* connect_timeout;
    const char* grace;
    int signals;   // SIGINTs sent once the reconnects stall, 1 s after the last was taken
    double bound;  // seconds from the last signal to the end, margin aside (with signals)
  } cases[] = {
      {"runtime", "time=8", "connect_timeout=1", "grace=1", 0, 0.0},
      {"grace", "time=120", "connect_timeout=60", "grace=1", 1, 1.0},
      {"twice", "time=120", "connect_timeout=60", "grace=60", 2, 0.0},
  };
  SqlConn c;
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    c.exec("drop table if exists drv_stall");
    c.exec("create table drv_stall (conn bigint)");
    StallingProxy proxy(sandbox(), 3);  // the first two connections relay
    std::string dir = scratchDir(cs.name);
    writeFile(dir + "/s.tl",
              "OPTION WAIT 50 SHOW 3600 LOG w_%P.log\nBEGIN\ninsert into drv_stall values (connection_id());\nEND\n");
    TideloadProcess run({"query=s.tl", "user=" + proxy.conn(), "degree=2", cs.time, cs.connect_timeout, cs.grace},
                        dir);
    ASSERT_TRUE(waitUntil([&] { return c.number("select count(distinct conn) from drv_stall") == 2 || run.ended(); },
                          60))
        << run.err();
    proxy.dropRelayed();
    ASSERT_TRUE(waitUntil([&] { return proxy.stalled() >= 2 || run.ended(); }, 60)) << "the reconnects did not stall";
    auto from = std::chrono::steady_clock::now();
    for (int i = 0; i < cs.signals; i++) {
      if (i) std::this_thread::sleep_for(std::chrono::seconds(1));
      from = std::chrono::steady_clock::now();
      ASSERT_TRUE(run.signalTaken(SIGINT));
    }
    RunResult r = run.wait(180);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    ASSERT_FALSE(r.timed_out);
    auto p = e2e::parseOutput(r.out);
    ASSERT_TRUE(p.main_total.present) << r.out;
    if (cs.signals) {
      EXPECT_LT(secs, cs.bound + margin);
    } else {
      // The run's own clock: its run time, one connect_timeout, and the
      // margin. Each attempt ended at connect_timeout, and the workers tried
      // again: more connections stalled than the two that stalled first.
      EXPECT_LT(p.main_total.tm, 8.0 + 1.0 + margin);
      EXPECT_GE(proxy.stalled(), 4);
    }
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("tideload: 2 of 2 workers could not reconnect before the run ended\n"), std::string::npos)
        << r.err;
    for (int w = 1; w <= 2; w++) {
      std::string log = readFile(dir + "/w_0000" + std::to_string(w) + ".log");
      EXPECT_EQ(countOccurrences(log, "RECON-"), 1) << log;
      EXPECT_EQ(countOccurrences(log, "Total  tran="), 1) << log;
    }
  }
}

// A stop while workers are still being started ends the start-up and says
// how far it got.
TEST(Driver, StopDuringStartUpSaysHowManyWorkersStarted) {
  std::string dir = scratchDir("startup");
  LoopbackPort dead(LoopbackPort::Refusing);
  writeFile(dir + "/s.tl", "OPTION LOOP 1\nBEGIN\nselect 1;\nEND\n");
  // Starting 3000 workers takes 3 s (a pause after every hundredth); the
  // stop comes once the first has said that it could not connect.
  TideloadProcess run({"query=s.tl", "degree=3000", "user=" + dead.conn()}, dir);
  ASSERT_TRUE(run.waitForText("LOGIN-", 60)) << run.err();
  run.signal(SIGINT);
  RunResult r = run.wait(60);
  ASSERT_FALSE(r.timed_out);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m,
                                std::regex("tideload: stopped during start-up: (\\d+) of 3000 "
                                           "workers started\n")))
      << r.err;
  int started = std::stoi(m[1]);
  EXPECT_GT(started, 0);
  EXPECT_LT(started, 3000);
  EXPECT_TRUE(e2e::summaryHeaderOnly(e2e::parseOutput(r.out))) << r.out;
}

// A dropped terminal or ssh session sends SIGHUP: the run stops as on
// SIGTERM, with every summary and the results file, and exits 0.
TEST(MultiWorkerDriver, HangUpStopsTheRunWithItsSummaries) {
  std::string dir = scratchDir("hangup");
  SqlConn c;
  c.exec("drop table if exists drv_hup");
  c.exec("create table drv_hup (n int)");
  writeFile(dir + "/case.tl", "OPTION TIME 120 WAIT 50 LOG w_%P.log\nBEGIN\ninsert into drv_hup values (1);\nEND\n");
  TideloadProcess run({"query=case.tl", "user=" + sandbox().conn, "degree=2", "json=r.json"}, dir);
  ASSERT_TRUE(waitUntil([&] { return c.number("select count(*) from drv_hup") >= 10; }, 60)) << "the run did not start";
  run.signal(SIGHUP);
  RunResult r = run.wait(60);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(e2e::parseOutput(r.out).main_total.present) << r.out;
  for (int w = 1; w <= 2; w++)
    EXPECT_EQ(countOccurrences(readFile(dir + "/w_0000" + std::to_string(w) + ".log"), "Total  tran="), 1);
  EXPECT_NE(readFile(dir + "/r.json").find("\"statements\""), std::string::npos);
}

// --------------------------------------------------------- reports that cannot be written

// A small file system of its own, mounted for one test when the test may
// mount (as root); unmounted when the test ends.
class SmallTmpfs {
 public:
  explicit SmallTmpfs(const std::string& dir) : dir_(dir) {
    mounted_ = geteuid() == 0 && runShell("mount -t tmpfs -o size=64k tmpfs '" + dir + "' 2>&1").status == 0;
  }
  ~SmallTmpfs() {
    if (mounted_) runShell("umount '" + dir_ + "' 2>&1");
  }
  bool mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

// Every line written to standard output or a LOG that the system does not
// take is counted, and the end of the run says how many for each stream,
// with the error, and fails. The load itself goes on: a closed pipe on
// standard output ends nothing, and the summary still reaches a LOG's
// neighbour, standard output. The lines counted are exactly those a run that
// could write wrote.
TEST(MultiWorkerDriver, LostReportLinesAreCountedAndFailTheRun) {
  std::string dir = scratchDir("lost");
  SqlConn c;
  // Every pass writes an EXECU line; a bucket 10 s wide keeps the number of
  // bucket lines the same from run to run.
  auto script = [](const std::string& log) {
    return "OPTION LOOP 1500 SKIP 0 RTUNIT 10000" + (log.empty() ? "" : " LOG " + log) +
           "\nBEGIN\nselect * from drv_lost_missing;\ninsert into drv_lost values (1);\nEND\n";
  };
  auto lines = [](const std::string& text) { return static_cast<long>(std::count(text.begin(), text.end(), '\n')); };
  auto lost = [](const std::string& err, const std::string& stream, const std::string& error) -> long {
    std::smatch m;
    std::regex re("tideload: (\\d+) report lines could not be written to '" + stream + "': " + error + "\n");
    return std::regex_search(err, m, re) ? std::stol(m[1]) : -1;
  };
  const std::string tmpfs = scratchDir("lost_tmpfs");
  SmallTmpfs small(tmpfs);
  struct Case {
    std::string name, log;     // log: the LOG name, empty for standard output
    TideloadProcess::Stdout out;
    std::string stdout_path;   // for ToFile: empty is a file of the test
    std::string stream, error; // what the end of the run names
    int degree;
  } cases[] = {
      {"stdout_dev_full", "", TideloadProcess::ToFile, "/dev/full", "standard output", "No space left on device", 1},
      {"stdout_closed_pipe", "", TideloadProcess::ToClosedPipe, "", "standard output", "Broken pipe", 1},
      {"log_dev_full", "/dev/full", TideloadProcess::ToFile, "", "/dev/full", "No space left on device", 2},
      {"log_full_tmpfs", tmpfs + "/w.log", TideloadProcess::ToFile, "", tmpfs + "/w.log", "No space left on device", 2},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    if (cs.name == "log_full_tmpfs" && !small.mounted()) {
      ADD_FAILURE() << "cannot mount a tmpfs (not root?): the full file system is not tried";
      continue;
    }
    // The same run where everything can be written: the lines to expect.
    c.exec("drop table if exists drv_lost");
    c.exec("create table drv_lost (n int)");
    const std::string reflog = dir + "/ref.log";
    writeFile(dir + "/case.tl", script(cs.log.empty() ? "" : reflog));
    RunResult ref = runTideload({"query=case.tl", "user=" + sandbox().conn, "degree=" + std::to_string(cs.degree)},
                                120, dir);
    ASSERT_EQ(ref.status, 0) << ref.err;
    const long expected = cs.log.empty() ? lines(ref.out) : lines(readFile(reflog));
    ASSERT_GT(expected, 1500 * cs.degree);

    c.exec("truncate table drv_lost");
    writeFile(dir + "/case.tl", script(cs.log));
    std::filesystem::remove(dir + "/r.json");
    TideloadProcess run(
        {"query=case.tl", "user=" + sandbox().conn, "degree=" + std::to_string(cs.degree), "json=r.json"}, dir,
        cs.out, cs.stdout_path);
    RunResult r = run.wait(120);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1) << r.err;
    long written = cs.name == "log_full_tmpfs" ? lines(readFile(cs.log)) : 0;
    EXPECT_EQ(lost(r.err, cs.stream, cs.error) + written, expected) << r.err;
    EXPECT_EQ(countOccurrences(r.err, "report lines could not be written"), 1) << r.err;
    // The load ran whole, and what could be written was: the failure lines,
    // the results file, and main's summary when the workers' lines went to a LOG.
    EXPECT_EQ(c.number("select count(*) from drv_lost"), 1500 * cs.degree);
    EXPECT_NE(readFile(dir + "/r.json").find("\"statements\""), std::string::npos);
    EXPECT_NE(r.err.find("tideload: SQL01 failed " + std::to_string(1500 * cs.degree)), std::string::npos) << r.err;
    if (!cs.log.empty()) {
      EXPECT_TRUE(e2e::parseOutput(r.out).main_total.present) << r.out;
    }
  }
}

// check=1's listing is a report too: written nowhere, it fails.
TEST(Driver, CheckListingThatCannotBeWrittenFails) {
  std::string dir = scratchDir("check_full");
  writeFile(dir + "/case.tl", "OPTION LOOP 1\nBEGIN\nselect 1;\nEND\n");
  RunResult ok = runTideload({"query=case.tl", "check=1"}, 30, dir);
  ASSERT_EQ(ok.status, 0) << ok.err;
  TideloadProcess run({"query=case.tl", "check=1"}, dir, TideloadProcess::ToFile, "/dev/full");
  RunResult r = run.wait(30);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tideload: " + std::to_string(std::count(ok.out.begin(), ok.out.end(), '\n')) +
                       " report lines could not be written to 'standard output': No space left on device\n");
}

// A LOG in a directory that does not exist: the reports go to standard
// output, and standard error says why, once for all workers.
TEST(MultiWorkerDriver, LogThatCannotBeOpenedIsSaid) {
  std::string dir = scratchDir("nolog");
  writeFile(dir + "/case.tl", "OPTION LOOP 2 LOG " + dir + "/missing/w_%P.log\nBEGIN\nselect 1;\nEND\n");
  RunResult r = runTideload({"query=case.tl", "user=" + sandbox().conn, "degree=3"}, 60, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  std::regex want("tideload: warning: cannot open log file '" + dir +
                  "/missing/w_0000[123].log': No such file or directory; the reports go to standard output\n");
  EXPECT_TRUE(std::regex_match(r.err, want)) << r.err;
  EXPECT_EQ(e2e::parseOutput(r.out).totals.size(), 3u) << r.out;
}

// --------------------------------------------------------- warnings, check, strict

// Mistakes are said on standard error before any connection; the run itself
// goes as it always went, and its reports keep their shape.
TEST(Driver, WarningsLeaveTheRunAsItWas) {
  std::string dir = scratchDir("warnings");
  SqlConn c;
  c.exec("drop table if exists drv_warn");
  c.exec("create table drv_warn (id int, v int)");
  writeFile(dir + "/s.tl",
            "OPTION\n  LOOP 3\n  COMIT 1\n  PSMODE ON\nDECLARE\n  id INT 1 10\nBEGIN\n"
            "insert into drv_warn values (:id, :idd);\nEND\n");
  RunResult r = runTideload({"query=s.tl", "user=" + sandbox().conn, "threads=2"}, 30, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "tideload: warning: unknown keyword 'threads' (skipped)\n"
            "tideload: warning: s.tl:3: unknown OPTION keyword 'COMIT' (skipped); did you mean COMMIT?\n"
            "tideload: warning: s.tl:8: SQL01: ':idd' names no variable or value-file column (sent as NULL)\n");
  auto p = e2e::parseOutput(r.out);
  EXPECT_EQ(p.totals.size(), 1u) << r.out;
  EXPECT_EQ(p.unmatched.size(), 4u) << r.out;  // the banner lines, the worker's and main's
  EXPECT_EQ(c.number("select count(*) from drv_warn where v is null"), 3);
}

// check=1 connects nowhere: it says what it understood of every example and
// finds nothing to warn about.
TEST(Driver, CheckListsEveryEntryOfEveryExample) {
  const char* src = getenv("TIDELOAD_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  LoopbackPort dead(LoopbackPort::Refusing);
  int seen = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(std::string(src) + "/examples")) {
    if (e.path().extension() != ".tl") continue;
    SCOPED_TRACE(e.path().string());
    seen++;
    RunResult r = runTideload({"query=" + e.path().string(), "check=1", "degree=4", "user=" + dead.conn()}, 30);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("\nwarnings: 0\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(sandbox().password), std::string::npos);
    std::string script = readFile(e.path().string());
    if (script.find(" PATTERN {") != std::string::npos) {
      EXPECT_NE(r.out.find(" PATTERN generated: {###########-"), std::string::npos) << r.out;
    }
    TESTCASE* tc = getTestCase(script.c_str(), 4, 1, randomStreamFor(1, 1));
    ASSERT_NE(tc, nullptr);
    for (uint32_t k = 1; k <= tc->count; k++) {
      char entry[16];
      snprintf(entry, sizeof entry, "\n  SQL%02u  line ", k);
      EXPECT_NE(r.out.find(entry), std::string::npos) << entry << "\n" << r.out;
    }
    freeCaseContents(tc);
    freeTestCase(tc);
  }
  EXPECT_GE(seen, 5);
  // A script with a mistake: the listing, the warning, and status 1.
  std::string dir = scratchDir("check");
  writeFile(dir + "/s.tl", "OPTION COMIT 1\nBEGIN\nselect 1;\n");
  RunResult r = runTideload({"query=s.tl", "check=1"}, 30, dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("\nwarnings: 1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("unknown OPTION keyword 'COMIT'"), std::string::npos) << r.err;
}

// strict=1: a warning stops the run before it connects. Nothing listens on
// the port, and the status is still 1 with the warning, not a failed login.
TEST(Driver, StrictStopsBeforeConnecting) {
  std::string dir = scratchDir("strict");
  LoopbackPort dead(LoopbackPort::Refusing);
  writeFile(dir + "/s.tl", "OPTION\n  COMIT 1\n  LOG w_%P.log\nBEGIN\nselect 1;\n");
  RunResult r = runTideload({"query=s.tl", "strict=1", "user=" + dead.conn()}, 30, dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "tideload: warning: s.tl:2: unknown OPTION keyword 'COMIT' (skipped); did you mean COMMIT?\n"
            "tideload: strict=1: 1 warning, the run does not start\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(std::filesystem::exists(dir + "/w_00001.log")) << "a worker started";
}

// The mistakes a newcomer makes, each said with its exact message before
// any connection: the run goes on as the rules give it without strict=1, and
// does not start with it. Refusals (a connection string of another form, a
// --keyword without query=) refuse either way; what was mended (compound run
// times) says nothing and runs as written.
TEST(Driver, NewcomerMistakesAreSaidBeforeTheRun) {
  const Sandbox& sb = sandbox();
  const std::string hostpart = "@127.0.0.1:" + std::to_string(sb.port) + ":" + sb.db;
  const std::string plain = "OPTION LOOP 1\nBEGIN\nselect 1;\nEND\n";
  const std::string form = "the connection string is not user[/password]@host[:port[:database[:socket]]]: ";
  enum Kind { Mended, Warning, Refusal };
  struct Row {
    Kind kind;
    std::string script;
    std::vector<std::string> args;  // query=case.tl and the sandbox's user= come first unless given
    std::string message;            // the one line on standard error it gives
    int status;                     // without strict=1
    std::string listing = "";       // what check=1 says of it
  } rows[] = {
      // Run times on the command line and in the script.
      {Mended, plain, {"time=1h30m"}, "", 0, "\n  TIME      5400 s (time= on the command line)\n"},
      {Mended, plain, {"time=2m30s"}, "", 0, "\n  TIME      150 s (time= on the command line)\n"},
      {Mended, "OPTION LOOP 1 TIME 1h30m\nBEGIN\nselect 1;\nEND\n", {}, "", 0, "\n  TIME      5400 s\n"},
      {Warning,
       plain,
       {"time=5ms"},
       "tideload: warning: time=5ms: the text after '5m' is not read (300 seconds are used)",
       0},
      {Warning,
       plain,
       {"time=99999999999"},
       "tideload: warning: time=99999999999 is above 2147483647 (time=2147483647 is used)",
       0},
      {Warning,
       "OPTION LOOP 1 TIME 5ms\nBEGIN\nselect 1;\nEND\n",
       {},
       "tideload: warning: case.tl:1: TIME 5ms: the text after '5m' is not read (TIME 300 seconds is used)",
       0},
      // A quote escaped by a backslash stays in its literal (what it stores
      // is EndToEndLoop.QuotesAreReadAsTheServerReadsThem).
      {Mended, "OPTION LOOP 1\nDECLARE id INT 1 2\nBEGIN\nselect 'back\\':id', :id;\nEND\n", {}, "", 0},
      // Connection strings of other forms.
      {Refusal,
       plain,
       {"user=" + sb.user + "/x\"y" + hostpart},
       "tideload: " + form +
           "a double quote in it does not close (a password with '\"' can be given in MYSQL_PWD)",
       1},
      {Refusal,
       plain,
       {"user=" + sb.user + ":" + sb.password + hostpart},
       "tideload: " + form + "':' in the user name (a password follows '/')",
       1},
      {Refusal,
       plain,
       {"user=mysql://" + sb.user + ":" + sb.password + "@127.0.0.1:" + std::to_string(sb.port)},
       "tideload: " + form + "a URL is not read",
       1},
      // What check=1 and the warnings now catch.
      {Warning,
       "OPTION LOOP 1\nDECLARE\n  id SEQ 1 3\nBEGIN\nselect :id;\nEND\n",
       {"degree=5"},
       "tideload: warning: case.tl:3: the SEQ range 1 to 3 of 'id' holds 3 values for 5 workers: some "
       "workers "
       "repeat others' values",
       0},
      {Warning,
       "OPTION LOOP 1\nSTATIC v INT 0\nBEGIN\nSETVAR select 1 as v;\nEND\n",
       {},
       "tideload: warning: case.tl:4: SQL01: SETVAR captures nothing from a text statement (prepared "
       "statements "
       "capture: PSMODE ON, without PSOFF)",
       0},
      {Warning,
       "OPTION LOOP 1 COMMIT 10\nBEGIN\nselect 1;\nEND\n",
       {},
       "tideload: warning: case.tl:1: COMMIT 10 has no effect with TRAN OFF (every statement commits by "
       "itself)",
       0},
      {Warning,
       "OPTION LOOP 1\nBEGIN\nselect 1,\n  'it\\'s;\nEND\n",
       {},
       "tideload: warning: case.tl:4: SQL01: a ' opens here and never closes (the server reads the rest of "
       "the "
       "statement as quoted)",
       0},
      {Warning,
       "OPTION LOOP 1\nBEGIN\nselect 1\nEND\n",
       {},
       "tideload: warning: case.tl:4: SQL01 ends with a line END: the ';' before END is missing (END is sent "
       "as "
       "part of SQL01)",
       0},
      {Warning,
       "-- orders, 16 workers\nOPTION LOOP 1\nBEGIN\nselect 1;\nEND\n",
       {},
       "tideload: warning: case.tl:1: the script starts with '--': scripts have no comment syntax (the "
       "script is "
       "not read)",
       0},
      {Warning,
       "# orders\nOPTION LOOP 1\nBEGIN\nselect 1;\nEND\n",
       {},
       "tideload: warning: case.tl:1: the script starts with '#': scripts have no comment syntax (the script "
       "is "
       "not read)",
       0},
      {Warning,
       "/* orders */\nOPTION LOOP 1\nBEGIN\nselect 1;\nEND\n",
       {},
       "tideload: warning: case.tl:1: the script starts with '/*': scripts have no comment syntax (the "
       "script is "
       "not read)",
       0},
      // Without query= the usage is all that comes; the hint says why.
      {Refusal,
       plain,
       {"--query=case.tl"},
       "tideload: warning: unknown keyword '--query' (skipped): tideload takes keyword=value, as time=60",
       1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message.empty() ? row.script + " " + (row.args.empty() ? "" : row.args[0])
                                     : row.message);
    std::string dir = scratchDir("mistake");
    writeFile(dir + "/case.tl", row.script);
    std::vector<std::string> args;
    const bool ownQuery = !row.args.empty() && startsWith(row.args[0], "--query");
    const bool ownUser = !row.args.empty() && startsWith(row.args[0], "user=");
    if (!ownQuery) args.push_back("query=case.tl");
    if (!ownUser) args.push_back("user=" + sb.conn);
    args.insert(args.end(), row.args.begin(), row.args.end());
    const std::string line = row.message.empty() ? "" : row.message + "\n";

    RunResult r = runTideload(args, 60, dir);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, row.status) << r.err;
    if (row.kind == Refusal)
      EXPECT_EQ(r.err, line);
    else if (row.kind == Warning)
      EXPECT_EQ(r.err.substr(0, line.size()), line) << r.err;
    else
      EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;

    args.push_back("strict=1");
    RunResult strict = runTideload(args, 60, dir);
    ASSERT_FALSE(strict.timed_out);
    EXPECT_EQ(strict.status, row.kind == Mended ? 0 : 1) << strict.err;
    if (row.kind == Warning)
      EXPECT_EQ(strict.err, line + "tideload: strict=1: 1 warning, the run does not start\n");
    else if (row.kind == Refusal)
      EXPECT_EQ(strict.err, line);
    else
      EXPECT_EQ(strict.err.find("warning"), std::string::npos) << strict.err;
    if (row.kind != Mended) {
      EXPECT_EQ(strict.out.find("CASE SUMMARY"), std::string::npos) << "the run started";
    }

    if (!row.listing.empty()) {
      args.back() = "check=1";
      RunResult check = runTideload(args, 60, dir);
      EXPECT_EQ(check.status, 0) << check.err;
      EXPECT_NE(check.out.find(row.listing), std::string::npos) << check.out;
    }
  }
}

// Script parameters, end to end: define= values and the script's defaults
// reach the options, the pre-SQL and the statements, check=1 lists them with
// where each came from, and the results record them.
TEST(MultiWorkerParameters, DefinesReachTheRunAndItsResults) {
  SqlConn c;
  const std::string table = "drv_params";
  c.exec("drop table if exists " + table);
  const std::string dir = scratchDir("params");
  writeFile(dir + "/p.tl",
            "OPTION\n"
            "  NAME {params ${n:-3}}\n"
            "  LOOP ${n}\n"
            "PRESQL\n"
            "  create table if not exists ${table:-x} (v int, s varchar(20), w int);\n"
            "BEGIN\n"
            "  ONCE insert into ${table} values (0, 'once', $((workers)));\n"
            "  insert into ${table} values (${v:-7}, '${s:-a.b}', $((workers * 10)));\n"
            "END\n");
  const std::vector<std::string> args = {"query=p.tl", "user=" + sandbox().conn, "degree=2", "define=n=5",
                                         "define=table=" + table, "define=s=2026-12-13", "json=r.json"};
  std::vector<std::string> check = args;
  check.push_back("check=1");
  RunResult listed = runTideload(check, 30, dir);
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("\nparameters (their values are in the script as read below)\n"
                            "  n                5            define= on the command line\n"
                            "  table            drv_params   define= on the command line\n"
                            "  workers          2            the run's number of workers (degree=)\n"
                            "  v                7            the script's default\n"
                            "  s                2026-12-13   define= on the command line\n"),
            std::string::npos)
      << listed.out;
  EXPECT_NE(listed.out.find("  LOOP      5 passes\n"), std::string::npos) << listed.out;

  RunResult r = runTideload(args, 60, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  // Five passes per worker, and the ONCE entry once per worker.
  EXPECT_EQ(c.rows("select v, s, w, count(*) from " + table + " group by v, s, w order by v"),
            (std::vector<std::vector<std::string>>{{"0", "once", "2", "2"}, {"7", "2026-12-13", "20", "10"}}));
  const nlohmann::json doc = e2e::readJson(dir + "/r.json");
  EXPECT_EQ(doc["run"]["parameters"],
            nlohmann::json::parse(R"([{"name":"n","value":"5","source":"command_line"},
                                      {"name":"table","value":"drv_params","source":"command_line"},
                                      {"name":"workers","value":"2","source":"degree"},
                                      {"name":"v","value":"7","source":"default"},
                                      {"name":"s","value":"2026-12-13","source":"command_line"}])"));
  EXPECT_EQ(doc["run"]["options"]["NAME"], "params 5");
  c.exec("drop table " + table);
}

// A value that would change the script, or reach the server as SQL, stops
// the run before any connection: nothing listens on the port, and the
// refusal is the only thing said.
TEST(Driver, ParametersThatDoNotFitAreRefusedBeforeConnecting) {
  LoopbackPort dead(LoopbackPort::Refusing);
  const std::string dir = scratchDir("params_refused");
  writeFile(dir + "/p.tl",
            "OPTION\n  LOOP ${n:-3}\nBEGIN\n  select ${col:-id} from t where note = '${note:-x}';\nEND\n");
  struct Row {
    std::string define;
    std::string err;
  };
  const Row rows[] = {
      {"define=m=1", "tideload: define=m=1: the script has no parameter 'm' (it has n, col, note)\n"},
      {"define=col=1;drop table t",
       "tideload: define=col=1;drop table t: the value holds ';' (a value holds letters, digits and _ . , : / @ % + -)\n"},
      {"define=col=id,secret",
       "tideload: p.tl:4: SQL01: 'id,secret' stands outside quotes, where a parameter's value is a number or a bare "
       "identifier (quote it in the script for a text); the value comes from the parameter 'col' (col=id,secret "
       "from define=)\n"},
      {"define=note=x'or'1",
       "tideload: define=note=x'or'1: the value holds ''' (a value holds letters, digits and _ . , : / @ % + -)\n"},
      {"define=n=many",
       "tideload: p.tl:2: LOOP value 'many' is not a number (LOOP 1 is used); the value comes from the parameter "
       "'n' (n=many from define=)\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.define);
    RunResult r = runTideload({"query=p.tl", "user=" + dead.conn(), row.define}, 30, dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, row.err);
    EXPECT_EQ(r.out, "");
  }
  // A reference without a value or a default, with its line.
  writeFile(dir + "/q.tl", "BEGIN\n  select 1;\n  select ${col};\nEND\n");
  RunResult r = runTideload({"query=q.tl", "user=" + dead.conn()}, 30, dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tideload: q.tl:3: the parameter 'col' has no value: give define=col=… or a default, ${col:-…}\n");
}

// query=NAME without a path finds the workload of that name in the
// workloads directory (the source tree's, for the build's program); a file
// of that name here, or a path, is read as always.
TEST(Driver, WorkloadsByName) {
  // The build's program reads the source tree's examples (through build/workloads).
  const std::string workloads = std::filesystem::canonical(std::string(getenv("TIDELOAD_SOURCE_DIR")) +
                                                           "/examples/sysbench").string();
  const std::string dir = scratchDir("named");
  LoopbackPort dead(LoopbackPort::Refusing);
  RunResult named = runTideload({"query=oltp_point_select", "check=1", "user=" + dead.conn()}, 30, dir);
  EXPECT_EQ(named.status, 0) << named.err;
  EXPECT_TRUE(startsWith(named.out, "tideload check=1: " + workloads + "/oltp_point_select.tl\n")) << named.out;
  EXPECT_NE(named.out.find("  NAME      oltp_point_select: 1 tables of 10000 rows, SPECIAL keys\n"), std::string::npos)
      << named.out;
  writeFile(dir + "/oltp_point_select", "BEGIN\n  select 42;\nEND\n");
  RunResult here = runTideload({"query=oltp_point_select", "check=1", "user=" + dead.conn()}, 30, dir);
  EXPECT_TRUE(startsWith(here.out, "tideload check=1: oltp_point_select\n")) << here.out;
  EXPECT_NE(here.out.find("select 42"), std::string::npos) << here.out;
  RunResult unknown = runTideload({"query=oltp_nothing", "check=1"}, 30, dir);
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "tideload: cannot read script file 'oltp_nothing': No such file or directory, and " +
                             workloads + " has no workload of that name (it has oltp_cleanup, oltp_insert, "
                             "oltp_point_select, oltp_prepare, oltp_read_only, oltp_read_write, oltp_write_only)\n");
}

// isolation=: the level every session runs at, read back from the sessions
// themselves: READ COMMITTED by default, the server's own (REPEATABLE READ)
// with isolation=server, or the level named. check=1 says it, and the
// results record the level the first worker's session had.
TEST(MultiWorkerIsolation, EverySessionRunsAtTheLevelAsked) {
  SqlConn c;
  c.exec("drop table if exists drv_iso");
  c.exec("create table drv_iso (run varchar(20), level varchar(40))");
  const std::string server = c.scalar("select @@global.tx_isolation");
  ASSERT_EQ(server, "REPEATABLE-READ");
  const std::string dir = scratchDir("isolation");
  writeFile(dir + "/i.tl",
            "OPTION\n  LOOP 2\nBEGIN\n  insert into drv_iso select '${run}', @@session.tx_isolation;\nEND\n");
  struct Row {
    std::string arg;  // isolation=…, or nothing
    std::string run;
    std::string level;
    std::string listing;
  };
  const Row rows[] = {
      {"", "default", "READ-COMMITTED",
       "  isolation READ-COMMITTED: every session is set to it (the default; isolation=server keeps the server's)\n"},
      {"isolation=server", "server", server,
       "  isolation server: nothing is set, every session keeps the server's level (the results record it)\n"},
      {"isolation=serializable", "serializable", "SERIALIZABLE", "  isolation SERIALIZABLE: every session is set to it\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.run);
    std::vector<std::string> args = {"query=i.tl", "user=" + sandbox().conn, "degree=3", "define=run=" + row.run};
    if (!row.arg.empty()) args.push_back(row.arg);
    std::vector<std::string> check = args;
    check.push_back("check=1");
    RunResult listed = runTideload(check, 30, dir);
    EXPECT_NE(listed.out.find(row.listing), std::string::npos) << listed.out;
    args.push_back("json=r.json");
    RunResult r = runTideload(args, 60, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(c.rows("select level, count(*) from drv_iso where run = '" + row.run + "' group by level"),
              (std::vector<std::vector<std::string>>{{row.level, "6"}}));
    const nlohmann::json doc = e2e::readJson(dir + "/r.json");
    EXPECT_EQ(doc["run"]["isolation"], row.level);
    EXPECT_EQ(doc["run"]["command_line"]["isolation"],
              row.arg.empty() ? "READ-COMMITTED" : row.arg == "isolation=server" ? "server" : "SERIALIZABLE");
  }
  RunResult bad = runTideload({"query=i.tl", "user=" + sandbox().conn, "define=run=x", "isolation=snapshot"}, 30, dir);
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err,
            "tideload: isolation=snapshot is not READ-UNCOMMITTED, READ-COMMITTED, REPEATABLE-READ, SERIALIZABLE or "
            "server\n");
  c.exec("drop table drv_iso");
}
