// The metrics endpoint of real runs: a scrape taken while a run is under way
// (its figures, and promtool's lint), the final figures kept by
// metrics_linger, the refusals before any connection, and a real Prometheus
// that scrapes a run every second, whose answers are judged against the
// run's own JSON results.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "e2e_reports.h"
#include "harness.h"
#include "metrics_text.h"

using Json = nlohmann::json;

namespace {

std::string envOr(const char* name, const std::string& otherwise) {
  const char* v = std::getenv(name);
  return v && *v ? v : otherwise;
}

bool prometheusTestsOn() { return envOr("TIDELOAD_PROMETHEUS_TEST", "") == "1"; }

#define REQUIRE_PROMETHEUS_TESTS()                                                                       \
  do {                                                                                                   \
    if (!prometheusTestsOn())                                                                            \
      GTEST_SKIP() << "promtool and Prometheus are tested with -DTIDELOAD_PROMETHEUS_TEST=ON (scripts/test.sh)"; \
  } while (0)

// The endpoint's URL, as the run says it on standard error.
std::string endpointUrl(const TideloadProcess& p) {
  static const std::regex said(R"(tideload: metrics at (http://\S+))");
  std::smatch m;
  const std::string err = p.err();
  return std::regex_search(err, m, said) ? m[1].str() : "";
}

// The value of a sample whose labels include those given, any run.
double seriesValue(const std::string& text, const std::string& name, const std::string& label = "") {
  for (const std::string& l : splitLines(text)) {
    if (l.rfind(name + "{", 0) != 0) continue;
    if (!label.empty() && l.find(label) == std::string::npos) continue;
    return std::strtod(l.c_str() + l.rfind(' ') + 1, nullptr);
  }
  return -1;
}

// A table of this test program's own, created afresh.
std::string freshTable(SqlConn& c, const std::string& stem) {
  std::string t = stem + "_" + std::to_string(getpid());
  c.exec("drop table if exists " + t);
  c.exec("create table " + t + " (id int primary key)");
  return t;
}

// A workload of two statements: a prepared select that always succeeds,
// and an insert of ids 1 to 199 that fails with 1062 once an id is taken.
std::string workload(const std::string& table) {
  return "OPTION\n  SHOW 60\n  PSMODE ON\nDECLARE\n  id INT 1 200\nBEGIN\n  select :id;\n"
         "  insert into " + table + " values (:id);\nEND\n";
}

std::string writeScript(const std::string& dir, const std::string& text) {
  std::string path = dir + "/case.tl";
  writeFile(path, text);
  return path;
}

// Waits until a scrape shows SQL01 executed: the run is under way.
bool waitForExecutions(const std::string& url, double timeout_sec) {
  return waitUntil(
      [&] { return seriesValue(httpGet(url, 5).body, "tideload_statement_executions_total", "sql=\"SQL01\"") > 0; },
      timeout_sec);
}

// Every histogram of a scrape: cumulative, +Inf equal to _count.
void expectHistogramsWhole(const std::string& text) {
  std::map<std::string, std::vector<double>> buckets;  // by the labels before le
  std::map<std::string, double> counts;
  static const std::regex bucket(R"re(^(\w+)_bucket\{(.*),le="([^"]+)"\} (\S+)$)re");
  static const std::regex count(R"(^(\w+)_count\{(.*)\} (\S+)$)");
  for (const std::string& l : splitLines(text)) {
    std::smatch m;
    if (std::regex_match(l, m, bucket)) buckets[m[1].str() + "{" + m[2].str()].push_back(std::stod(m[4]));
    else if (std::regex_match(l, m, count)) counts[m[1].str() + "{" + m[2].str()] = std::stod(m[3]);
  }
  EXPECT_FALSE(buckets.empty()) << text;
  for (const auto& [series, values] : buckets) {
    ASSERT_EQ(values.size(), static_cast<size_t>(METRIC_BOUNDS + 1)) << series;
    for (size_t i = 1; i < values.size(); i++) EXPECT_GE(values[i], values[i - 1]) << series;
    EXPECT_EQ(values.back(), counts[series]) << series << ": +Inf is the count";
  }
}

}  // namespace

// A run scraped while it runs: the figures of that moment, workers and
// their connections, and a text that promtool accepts.
TEST(Metrics, AScrapeMidRunHoldsTheRunsFiguresAndPassesPromtool) {
  SqlConn c;
  const std::string t = freshTable(c, "mt_mid");
  const std::string dir = scratchDir("mid");
  TideloadProcess p({"user=" + sandbox().conn, "query=" + writeScript(dir, workload(t)), "degree=2", "time=60",
                     "metrics=127.0.0.1:0", "report=summary"},
                    dir);
  ASSERT_TRUE(p.waitForText("tideload: metrics at ", 30)) << p.err();
  const std::string url = endpointUrl(p);
  ASSERT_FALSE(url.empty()) << p.err();
  ASSERT_TRUE(waitForExecutions(url, 60)) << p.err();
  // And until the inserts fail: ids are drawn from 199, so soon.
  ASSERT_TRUE(waitUntil(
      [&] {
        return seriesValue(httpGet(url, 5).body, "tideload_statement_failures_total", "sql=\"SQL02\",code=\"1062\"") > 0;
      },
      60))
      << p.err();
  HttpAnswer a = httpGet(url);
  ASSERT_EQ(a.status, 200);
  EXPECT_NE(a.headers.find("Content-Type: text/plain; version=0.0.4"), std::string::npos) << a.headers;
  const std::string& text = a.body;
  EXPECT_EQ(seriesValue(text, "tideload_workers"), 2) << text;
  EXPECT_EQ(seriesValue(text, "tideload_workers_connected"), 2) << text;
  EXPECT_GT(seriesValue(text, "tideload_passes_total"), 0) << text;
  EXPECT_GT(seriesValue(text, "tideload_statement_failures_total", "sql=\"SQL02\",code=\"1062\""), 0) << text;
  EXPECT_NE(text.find("script=\"" + dir + "/case.tl\""), std::string::npos) << text;
  expectHistogramsWhole(text);

  if (prometheusTestsOn()) {
    if (runShell("command -v promtool >/dev/null").status != 0) {
      GTEST_SKIP() << "promtool is not installed (Debian package prometheus): the lint is not run";
    }
    writeFile(dir + "/scrape.txt", text);
    RunResult lint = runShell("promtool check metrics < " + dir + "/scrape.txt 2>&1");
    EXPECT_EQ(lint.status, 0) << lint.out;
    EXPECT_EQ(lint.out, "") << "promtool's remarks";
  }
  p.signal(SIGINT);
  RunResult r = p.wait(60);
  EXPECT_EQ(r.status, 0) << r.err;
  c.exec("drop table " + t);
}

// metrics_linger keeps the final figures after the run: they are the
// summary's, no worker runs, and a signal ends the wait.
TEST(Metrics, LingerServesTheFinalFigures) {
  const std::string dir = scratchDir("linger");
  TideloadProcess p({"user=" + sandbox().conn, "query=" + writeScript(dir, "OPTION LOOP 300\nBEGIN\nselect 1;\nEND\n"),
                     "degree=2", "metrics=0", "metrics_linger=600", "report=summary"},
                    dir);
  // Main's summary is written before the linger.
  ASSERT_TRUE(p.waitForText("Total tm=", 60)) << p.err();
  const std::string url = endpointUrl(p);
  for (int scrape = 0; scrape < 2; scrape++) {
    HttpAnswer a = httpGet(url);
    ASSERT_EQ(a.status, 200) << "scrape " << scrape;
    EXPECT_EQ(seriesValue(a.body, "tideload_statement_executions_total", "sql=\"SQL01\""), 600) << a.body;
    EXPECT_EQ(seriesValue(a.body, "tideload_passes_total"), 600) << a.body;
    EXPECT_EQ(seriesValue(a.body, "tideload_statement_latency_seconds_count", "sql=\"SQL01\""), 600) << a.body;
    EXPECT_EQ(seriesValue(a.body, "tideload_pass_latency_seconds_count"), 600) << a.body;
    EXPECT_EQ(a.body.find("tideload_passes_behind"), std::string::npos) << "a closed loop has no schedule";
    EXPECT_EQ(seriesValue(a.body, "tideload_workers"), 0) << a.body;
    EXPECT_EQ(seriesValue(a.body, "tideload_workers_connected"), 0) << a.body;
  }
  EXPECT_FALSE(p.ended()) << "it lingers";
  p.signal(SIGTERM);
  RunResult r = p.wait(30);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(httpGet(url, 2).status, 0) << "the endpoint is gone with the process";
}

// With rate=, the open loop's series hold the run's schedule: every pass
// timed from its scheduled start and from its actual start, and its lag.
TEST(Metrics, AnOpenLoopServesItsSchedule) {
  const std::string dir = scratchDir("linger_open_loop");
  TideloadProcess p({"user=" + sandbox().conn, "query=" + writeScript(dir, "OPTION LOOP 50\nBEGIN\nselect 1;\nEND\n"),
                     "degree=2", "rate=200", "metrics=0", "metrics_linger=600", "report=summary"},
                    dir);
  ASSERT_TRUE(p.waitForText("Total tm=", 60)) << p.err();
  HttpAnswer a = httpGet(endpointUrl(p));
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(seriesValue(a.body, "tideload_passes_total"), 100) << a.body;
  EXPECT_EQ(seriesValue(a.body, "tideload_pass_latency_seconds_count"), 100) << a.body;
  EXPECT_EQ(seriesValue(a.body, "tideload_pass_service_seconds_count"), 100) << a.body;
  EXPECT_EQ(seriesValue(a.body, "tideload_schedule_lag_seconds_count"), 100) << a.body;
  EXPECT_EQ(seriesValue(a.body, "tideload_passes_skipped_total"), 0) << a.body;
  EXPECT_EQ(seriesValue(a.body, "tideload_passes_behind"), 0) << a.body;
  p.signal(SIGTERM);
  RunResult r = p.wait(30);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
}

// Without metrics_linger the process ends with its run.
TEST(Metrics, WithoutLingerTheEndpointEndsWithTheRun) {
  const std::string dir = scratchDir("nolinger");
  RunResult r = runTideload({"user=" + sandbox().conn, "query=" + writeScript(dir, "OPTION LOOP 50\nBEGIN\nselect 1;\nEND\n"),
                             "metrics=0"},
                            60, dir);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("tideload: metrics at http://127.0.0.1:"), std::string::npos) << r.err;
}

// A metrics= that is not an address, and an address that cannot be had, are
// refused with status 1 before any worker connects (the connection string
// names a port where nothing listens: a connect would say LOGIN-).
TEST(Metrics, RefusalsBeforeAnyConnection) {
  const HeldPort held;
  ASSERT_TRUE(held.held());
  const std::string taken = std::to_string(held.port());

  const std::string dir = scratchDir("refusals");
  const std::string script = writeScript(dir, "BEGIN\nselect 1;\nEND\n");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"metrics=" + taken},
       "tideload: metrics=" + taken + ": cannot listen on 127.0.0.1:" + taken + ": Address already in use\n"},
      {{"metrics=127.0.0.1:" + taken},
       "tideload: metrics=127.0.0.1:" + taken + ": cannot listen on 127.0.0.1:" + taken + ": Address already in use\n"},
      {{"metrics=192.0.2.1:9464"},
       "tideload: metrics=192.0.2.1:9464: cannot listen on 192.0.2.1:9464: Cannot assign requested address\n"},
      {{"metrics=abc"}, "tideload: metrics=abc is not [HOST:]PORT: the port is not a number from 0 to 65535\n"},
      {{"metrics=9464x"}, "tideload: metrics=9464x is not [HOST:]PORT: the port is not a number from 0 to 65535\n"},
      {{"metrics=70000"}, "tideload: metrics=70000 is not [HOST:]PORT: the port is not a number from 0 to 65535\n"},
      {{"metrics=127.0.0.1:"},
       "tideload: metrics=127.0.0.1: is not [HOST:]PORT: the port is not a number from 0 to 65535\n"},
      {{"metrics=[::1:9464"}, "tideload: metrics=[::1:9464 is not [HOST:]PORT: '[' without ']'\n"},
      {{"metrics=::1:9464"},
       "tideload: metrics=::1:9464 is not [HOST:]PORT: an IPv6 address is written in brackets, [::1]:9464\n"},
      {{"metrics=abc", "check=1"}, "tideload: metrics=abc is not [HOST:]PORT: the port is not a number from 0 to 65535\n"},
      {{"metrics=" + std::string(300, '9')}, "tideload: the value of metrics is longer than 271 characters\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"user=nobody@127.0.0.1:1", "query=" + script};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = runTideload(args, 30, dir);
    EXPECT_EQ(r.status, 1) << c.args[0] << "\n" << r.err;
    EXPECT_EQ(r.err, c.message) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
  }
}

namespace {

// A process of the test's own (Prometheus), ended with SIGTERM by its pid.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& log) {
    pid_ = fork();
    if (pid_ == 0) {
      FILE* f = std::fopen(log.c_str(), "w");
      if (!f) _exit(127);
      dup2(fileno(f), 1);
      dup2(fileno(f), 2);
      std::vector<char*> a;
      for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
      a.push_back(nullptr);
      execvp(a[0], a.data());
      _exit(127);
    }
  }
  ~Child() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status;
    for (int i = 0; i < 300 && waitpid(pid_, &status, WNOHANG) == 0; i++) usleep(100000);
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool running() const {
    int status;
    return pid_ > 0 && waitpid(pid_, &status, WNOHANG) == 0;
  }

 private:
  pid_t pid_ = -1;
};

// A free port on 127.0.0.1 for Prometheus's own web server.
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

std::string urlEncoded(const std::string& s) {
  std::string out;
  char buf[4];
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      snprintf(buf, sizeof buf, "%%%02X", ch);
      out += buf;
    }
  }
  return out;
}

// An instant query through Prometheus's API: its "result" array, or null
// when the query failed.
Json query(int port, const std::string& promql) {
  HttpAnswer a = httpRequest("127.0.0.1", port, "GET", "/api/v1/query?query=" + urlEncoded(promql));
  Json j = Json::parse(a.body, nullptr, false);
  if (a.status != 200 || j.is_discarded() || j.value("status", "") != "success") {
    ADD_FAILURE() << promql << ": " << a.status << " " << a.body;
    return nullptr;
  }
  return j["data"]["result"];
}

// The one value of a query that gives one series; NaN when it gives none.
double queryValue(int port, const std::string& promql) {
  Json r = query(port, promql);
  if (!r.is_array() || r.size() != 1) return std::nan("");
  return std::stod(r[0]["value"][1].get<std::string>());
}

// The index of the bucket a latency (seconds) falls in: the first bound at
// or above it (METRIC_BOUNDS: above them all).
int bucketOf(double seconds) {
  int b = 0;
  while (b < METRIC_BOUNDS && static_cast<double>(kMetricBounds[b].us) < seconds * 1e6 - 1e-6) b++;
  return b;
}

}  // namespace

// A real Prometheus, started here with a 1 s scrape interval against a run's
// endpoint, reads the run as its JSON results do: the executions counter
// within one scrape of the JSON's count, and the p99 of the summed buckets
// within one bucket of the JSON's p99. Every query of the Grafana dashboard
// is one Prometheus takes.
TEST(Metrics, PrometheusReadsTheRunAsItsResultsDo) {
  REQUIRE_PROMETHEUS_TESTS();
  if (runShell("command -v prometheus >/dev/null").status != 0)
    GTEST_SKIP() << "prometheus is not installed (Debian package prometheus, ~300 MiB): Prometheus is not run";
  SqlConn c;
  const std::string t = freshTable(c, "mt_prom");
  const std::string dir = scratchDir("prometheus");
  TideloadProcess run({"user=" + sandbox().conn, "query=" + writeScript(dir, workload(t)), "degree=2", "time=8",
                       "metrics=127.0.0.1:0", "metrics_linger=600", "json=results.json", "report=summary"},
                      dir);
  ASSERT_TRUE(run.waitForText("tideload: metrics at ", 30)) << run.err();
  const std::string url = endpointUrl(run);
  const std::string target = url.substr(std::string("http://").size(), url.find("/metrics") - 7);

  const int port = freePort();
  writeFile(dir + "/prometheus.yml", "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                                     "scrape_configs:\n  - job_name: tideload\n    static_configs:\n"
                                     "      - targets: ['" + target + "']\n");
  Child prometheus({"prometheus", "--config.file=" + dir + "/prometheus.yml", "--storage.tsdb.path=" + dir + "/tsdb",
                    "--web.listen-address=127.0.0.1:" + std::to_string(port), "--log.level=warn"},
                   dir + "/prometheus.log");
  if (!waitUntil([&] { return httpRequest("127.0.0.1", port, "GET", "/-/ready", 2).status == 200; }, 60)) {
    const std::string log = readFile(dir + "/prometheus.log");
    if (!prometheus.running()) GTEST_SKIP() << "Prometheus could not run here:\n" << log;
    FAIL() << "Prometheus did not get ready in 60 s:\n" << log;
  }
  // Scrapes while the run goes on, then after it: once Prometheus has
  // scraped the final figures (no worker runs), they stay as they are.
  ASSERT_TRUE(waitUntil([&] { return queryValue(port, "tideload_passes_total") > 0; }, 60))
      << readFile(dir + "/prometheus.log");
  ASSERT_TRUE(run.waitForText("Total tm=", 60)) << run.err();
  ASSERT_TRUE(waitUntil([&] { return queryValue(port, "tideload_workers") == 0; }, 60));

  Json doc = Json::parse(readFile(dir + "/results.json"), nullptr, false);
  ASSERT_FALSE(doc.is_discarded());
  const Json* sql01 = nullptr;
  for (const Json& s : doc["statements"])
    if (s["sql"] == 1) sql01 = &s;
  ASSERT_NE(sql01, nullptr);
  const double exec = (*sql01)["exec"].get<double>();
  const double seconds = doc["total"]["elapsed_ms"].get<double>() / 1000.0;
  const double p99 = (*sql01)["p99_us"].get<double>() / 1e6;

  const double promExec = queryValue(port, "tideload_statement_executions_total{sql=\"SQL01\"}");
  const double promP99 =
      queryValue(port, "histogram_quantile(0.99, sum by (le) (tideload_statement_latency_seconds_bucket{sql=\"SQL01\"}))");
  // One scrape interval's worth of executions at the run's rate.
  EXPECT_LE(std::fabs(promExec - exec), exec / seconds * 1.0) << "Prometheus " << promExec << ", JSON " << exec;
  EXPECT_LE(std::abs(bucketOf(promP99) - bucketOf(p99)), 1)
      << "Prometheus p99 " << promP99 << " s, JSON p99 " << p99 << " s";
  const double promFail = queryValue(port, "sum(tideload_statement_failures_total{sql=\"SQL02\"})");
  const Json* sql02 = nullptr;
  for (const Json& s : doc["statements"])
    if (s["sql"] == 2) sql02 = &s;
  ASSERT_NE(sql02, nullptr);
  EXPECT_EQ(promFail, (*sql02)["fail"].get<double>());
  // For the notes: the figures side by side.
  std::printf("prometheus: executions %.0f (json %.0f), p99 %.6f s (json %.6f s), failures %.0f (json %.0f)\n",
              promExec, exec, promP99, p99, promFail, (*sql02)["fail"].get<double>());

  // The dashboard's queries, with its variables given values.
  Json dash = Json::parse(readFile(envOr("TIDELOAD_SOURCE_DIR", ".") + "/deploy/grafana/tideload.json"), nullptr, false);
  ASSERT_FALSE(dash.is_discarded());
  int queries = 0;
  for (const Json& panel : dash["panels"])
    for (const Json& target : panel["targets"]) {
      std::string expr = target["expr"];
      expr = std::regex_replace(expr, std::regex(R"(\$run)"), ".*");
      expr = std::regex_replace(expr, std::regex(R"(\$__rate_interval)"), "1m");
      Json r = query(port, expr);
      EXPECT_TRUE(r.is_array()) << panel["title"] << ": " << expr;
      // Every panel but the pass latency's (served once passes are timed)
      // shows a series of this run.
      if (expr.find("pass_latency") == std::string::npos) {
        EXPECT_FALSE(r.empty()) << panel["title"] << ": " << expr;
      }
      queries++;
    }
  EXPECT_GE(queries, 12);

  run.signal(SIGTERM);
  EXPECT_EQ(run.wait(30).status, 0);
  c.exec("drop table " + t);
}
