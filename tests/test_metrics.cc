// The Prometheus text and endpoint without a run: the bucket bounds, the
// HDR slots summed into them, the text's format (cumulative buckets, +Inf
// equal to the count, the sum in seconds, escaped labels), the figures read
// from workers' blocks, metrics= as written, and the endpoint over HTTP.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "histogram.h"
#include "stats.h"
#include "harness.h"
#include "metrics_http.h"
#include "metrics_text.h"

namespace {

std::unique_ptr<LatencyHistogram> histogramOf(const std::vector<uint64_t>& values) {
  auto h = std::make_unique<LatencyHistogram>();
  hdrReset(h.get());
  for (uint64_t v : values) hdrRecord(h.get(), v);
  return h;
}

// The index of the bucket a bound's le text names; -1 for +Inf.
int boundIndex(const std::string& le) {
  for (int b = 0; b < METRIC_BOUNDS; b++)
    if (le == kMetricBounds[b].le) return b;
  return -1;
}

// A sample line of the text: name, labels as written, value.
struct Sample {
  std::string name;
  std::map<std::string, std::string> labels;
  std::string value;
};

// Reads every sample line; fails the test on a line that is neither a
// comment nor a sample.
std::vector<Sample> samples(const std::string& text) {
  static const std::regex line(R"(^([a-z_]+)\{(.*)\} (\S+)$)");
  static const std::regex label(R"re(([a-z_]+)="((?:[^"\\]|\\.)*)")re");
  std::vector<Sample> out;
  for (const std::string& l : splitLines(text)) {
    if (l.empty() || l.rfind("# HELP ", 0) == 0 || l.rfind("# TYPE ", 0) == 0) continue;
    std::smatch m;
    if (!std::regex_match(l, m, line)) {
      ADD_FAILURE() << "not a sample: " << l;
      continue;
    }
    Sample s{m[1], {}, m[3]};
    std::string labels = m[2];
    for (std::sregex_iterator it(labels.begin(), labels.end(), label), end; it != end; ++it)
      s.labels[(*it)[1]] = (*it)[2];
    out.push_back(s);
  }
  return out;
}

}  // namespace

TEST(MetricsText, BoundsRunFrom50MicrosecondsTo60SecondsAboutFourPerDecade) {
  EXPECT_EQ(kMetricBounds[0].us, 50u);
  EXPECT_EQ(kMetricBounds[METRIC_BOUNDS - 1].us, 60000000u);
  for (int b = 0; b < METRIC_BOUNDS; b++) {
    // The le text is the bound in seconds.
    EXPECT_DOUBLE_EQ(std::strtod(kMetricBounds[b].le, nullptr) * 1e6, static_cast<double>(kMetricBounds[b].us))
        << kMetricBounds[b].le;
    if (b > 0) {
      EXPECT_GT(kMetricBounds[b].us, kMetricBounds[b - 1].us);
    }
  }
  // Four in every decade from 100 µs to 10 s.
  for (uint64_t decade = 100; decade < 10000000; decade *= 10) {
    int in = 0;
    for (const MetricBound& b : kMetricBounds) in += b.us >= decade && b.us < decade * 10;
    EXPECT_EQ(in, 4) << "the decade from " << decade << " us";
  }
}

// Where a value lands: in the first bucket whose bound is at least the top
// of its HDR slot. Below 256 µs the slots are exact; above, a value just
// under a bound whose slot reaches past it counts in the next bucket.
TEST(MetricsText, ValuesLandInTheBucketOfTheirSlotsTop) {
  struct Case {
    uint64_t us;
    const char* le;  // "+Inf": above the last bound
  } cases[] = {
      {1, "5e-05"},
      {50, "5e-05"},
      {51, "0.0001"},
      {100, "0.0001"},
      {200, "0.0002"},
      {201, "0.0003"},
      {255, "0.0003"},          // the last exact slot
      {498, "0.0005"},          // slot 498..499
      {500, "0.001"},           // slot 500..501 reaches past 0.5 ms
      {1000, "0.002"},          // slot 1000..1003
      {2992, "0.005"},          // slot 2992..3007 reaches past 3 ms
      {3008, "0.005"},
      {999999, "2"},            // slot 999424..1003519 reaches past 1 s
      {60000000, "+Inf"},       // its slot reaches past 60 s
      {59000000, "60"},
      {7200000000ull, "+Inf"},  // above the histogram's range: clamped, still counted
  };
  for (const Case& c : cases) {
    MetricHistogram m;
    addToMetricHistogram(&m, *histogramOf({c.us}));
    int want = std::string(c.le) == "+Inf" ? METRIC_BOUNDS : boundIndex(c.le);
    ASSERT_GE(want, 0) << c.le;
    // The bucket is the first bound at or above the slot's top.
    const uint64_t top = hdrHighestEquivalent(hdrIndex(c.us > 3600000000ull ? 3600000000ull : c.us));
    int expected = 0;
    while (expected < METRIC_BOUNDS && kMetricBounds[expected].us < top) expected++;
    EXPECT_EQ(want, expected) << c.us << " us: the table's expectation disagrees with its slot's top " << top;
    EXPECT_EQ(m.bucket[want], 1u) << c.us << " us should count in le=" << c.le;
    EXPECT_EQ(m.count(), 1u) << c.us;
  }
}

TEST(MetricsText, HistogramsAreCumulativeEndInInfEqualToTheCountAndSumInSeconds) {
  RunMetrics m;
  m.run = "r1";
  m.script = "orders.tl";
  m.node = "1/1";
  m.seed = 42;
  StatementMetrics s;
  s.sql = 3;
  s.executions = 6;
  s.failures = {{"1062", 4}, {"other", 1}};
  // 40 µs, 40 µs, 150 µs, 2.5 ms, 70 s, and 2 h (clamped to 1 h): 2 + 1 + 1
  // + 2 above the last bound.
  addToMetricHistogram(&s.latency, *histogramOf({40, 40, 150, 2500, 70000000, 7200000000ull}));
  m.statements.push_back(s);
  const std::string text = metricsText(m);

  std::vector<uint64_t> buckets;
  std::string count, sum, inf;
  for (const Sample& x : samples(text)) {
    EXPECT_EQ(x.labels.at("run"), "r1") << x.name;
    if (x.name == "tideload_statement_latency_seconds_bucket") {
      EXPECT_EQ(x.labels.at("sql"), "SQL03");
      if (x.labels.at("le") == "+Inf") inf = x.value;
      else buckets.push_back(std::stoull(x.value));
      if (x.labels.at("le") != "+Inf") {
        EXPECT_EQ(boundIndex(x.labels.at("le")), static_cast<int>(buckets.size()) - 1);
      }
    }
    if (x.name == "tideload_statement_latency_seconds_count") count = x.value;
    if (x.name == "tideload_statement_latency_seconds_sum") sum = x.value;
  }
  ASSERT_EQ(buckets.size(), static_cast<size_t>(METRIC_BOUNDS));
  EXPECT_EQ(buckets[boundIndex("5e-05")], 2u);
  EXPECT_EQ(buckets[boundIndex("0.0001")], 2u);
  EXPECT_EQ(buckets[boundIndex("0.0002")], 3u);
  EXPECT_EQ(buckets[boundIndex("0.002")], 3u);
  EXPECT_EQ(buckets[boundIndex("0.003")], 4u);
  EXPECT_EQ(buckets[boundIndex("60")], 4u);
  for (size_t b = 1; b < buckets.size(); b++) EXPECT_GE(buckets[b], buckets[b - 1]) << "le index " << b;
  EXPECT_EQ(inf, "6");
  EXPECT_EQ(count, "6");
  // 40 + 40 + 150 + 2500 + 70,000,000 + 3,600,000,000 µs (the clamp).
  EXPECT_EQ(sum, "3670.002730");

  // Counters and gauges, each after its HELP and TYPE.
  struct Line {
    const char* sample;
    const char* type;
  } lines[] = {
      {"tideload_run_info{run=\"r1\",script=\"orders.tl\",node=\"1/1\",seed=\"42\"} 1", "gauge"},
      {"tideload_workers{run=\"r1\"} 0", "gauge"},
      {"tideload_workers_connected{run=\"r1\"} 0", "gauge"},
      {"tideload_passes_total{run=\"r1\"} 0", "counter"},
      {"tideload_commit_failures_total{run=\"r1\"} 0", "counter"},
      {"tideload_reconnects_total{run=\"r1\"} 0", "counter"},
      {"tideload_statement_executions_total{run=\"r1\",sql=\"SQL03\"} 6", "counter"},
      {"tideload_statement_failures_total{run=\"r1\",sql=\"SQL03\",code=\"1062\"} 4", "counter"},
      {"tideload_statement_failures_total{run=\"r1\",sql=\"SQL03\",code=\"other\"} 1", "counter"},
  };
  for (const Line& l : lines) {
    const std::string sample = l.sample;
    const std::string name = sample.substr(0, sample.find('{'));
    size_t at = text.find("\n" + sample + "\n");
    EXPECT_NE(at, std::string::npos) << sample << "\n" << text;
    size_t type = text.find("# TYPE " + name + " " + l.type + "\n");
    EXPECT_LT(type, at) << name;
    EXPECT_LT(text.find("# HELP " + name + " "), type) << name;
  }
  // Without a pass histogram, no pass series.
  EXPECT_EQ(text.find("tideload_pass_latency_seconds"), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
}

TEST(MetricsText, LabelValuesAreEscaped) {
  EXPECT_EQ(metricLabelValue("plain/path.tl"), "plain/path.tl");
  EXPECT_EQ(metricLabelValue("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
  RunMetrics m;
  m.run = "r";
  m.script = "dir \"x\"\\y.tl";
  const std::string text = metricsText(m);
  EXPECT_NE(text.find("script=\"dir \\\"x\\\"\\\\y.tl\""), std::string::npos) << text;
}

// Two workers' blocks: counters add up, failures by code merge across the
// workers (a code that only one has, and the codes beyond the table's room),
// and only the entries that are statements have series.
TEST(MetricsText, FiguresAreTheWorkersSums) {
  TESTSTATS* a = allocStats(3);
  TESTSTATS* b = allocStats(3);
  ASSERT_TRUE(a && b);
  a->running = b->running = 1;
  a->connected = 1;
  a->passes = 10;
  b->passes = 5;
  a->cfail = 2;
  b->reconnects = 3;
  a->qstats[0].totalexec = 7;
  b->qstats[0].totalexec = 8;
  hdrRecord(&a->qstats[0].hist, 100);
  hdrRecord(&b->qstats[0].hist, 100);
  hdrRecord(&b->qstats[0].hist, 4000);
  countError(&a->qstats[2].errors, 1062, FAIL_EXECUTE, "dup");
  countError(&a->qstats[2].errors, 1062, FAIL_FETCH, "dup");
  countError(&b->qstats[2].errors, 1062, FAIL_EXECUTE, "dup");
  countError(&b->qstats[2].errors, 1213, FAIL_EXECUTE, "deadlock");
  for (uint32_t code = 2000; code < 2000 + ERROR_CODES_MAX; code++)
    countError(&b->qstats[2].errors, code, FAIL_EXECUTE, "more");  // the last one does not fit

  RunMetrics m;
  readRunMetrics(&m, {a, b}, {0, 2});  // entry 1 is a commit, say
  EXPECT_EQ(m.workers, 2u);
  EXPECT_EQ(m.workers_connected, 1u);
  EXPECT_EQ(m.passes, 15u);
  EXPECT_EQ(m.commit_failures, 2u);
  EXPECT_EQ(m.reconnects, 3u);
  ASSERT_EQ(m.statements.size(), 2u);
  EXPECT_EQ(m.statements[0].sql, 1u);
  EXPECT_EQ(m.statements[1].sql, 3u);
  EXPECT_EQ(m.statements[0].executions, 15u);
  EXPECT_EQ(m.statements[0].latency.count(), 3u);
  EXPECT_EQ(m.statements[0].latency.sum_us, 4200u);
  EXPECT_EQ(m.statements[0].latency.bucket[boundIndex("0.0001")], 2u);
  EXPECT_EQ(m.statements[0].latency.bucket[boundIndex("0.005")], 1u);
  std::map<std::string, uint64_t> failures(m.statements[1].failures.begin(), m.statements[1].failures.end());
  EXPECT_EQ(failures["1062"], 3u);
  EXPECT_EQ(failures["1213"], 1u);
  EXPECT_EQ(failures["2000"], 1u);
  EXPECT_EQ(failures["other"], 2u);  // b's table held 1062, 1213 and 2000..2005; 2006 and 2007 did not fit
  EXPECT_EQ(failures.count("2007"), 0u);
  freeStats(a);
  freeStats(b);
}

TEST(MetricsAddress, FormsAndRefusals) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;  // when ok
    int port;
    const char* why;  // a part of the reason, when refused
  } cases[] = {
      {"9464", true, "127.0.0.1", 9464, ""},
      {":9464", true, "127.0.0.1", 9464, ""},
      {"0", true, "127.0.0.1", 0, ""},
      {"0.0.0.0:9464", true, "0.0.0.0", 9464, ""},
      {"localhost:65535", true, "localhost", 65535, ""},
      {"[::1]:9464", true, "::1", 9464, ""},
      {"", false, "", 0, "no port"},
      {"abc", false, "", 0, "not a number from 0 to 65535"},
      {"127.0.0.1:", false, "", 0, "not a number from 0 to 65535"},
      {"127.0.0.1", false, "", 0, "not a number from 0 to 65535"},
      {"9464x", false, "", 0, "not a number from 0 to 65535"},
      {"65536", false, "", 0, "not a number from 0 to 65535"},
      {"000009464", false, "", 0, "not a number from 0 to 65535"},
      {"-1", false, "", 0, "not a number from 0 to 65535"},
      {"::1:9464", false, "", 0, "in brackets"},
      {"[::1:9464", false, "", 0, "'[' without ']'"},
      {"[::1]9464", false, "", 0, "no ':PORT' after ']'"},
      {"[]:9464", false, "", 0, "an empty host"},
      {"http://h:9464", false, "", 0, "in brackets"},
      {"a b:9464", false, "", 0, "' ' in the host"},
  };
  for (const Case& c : cases) {
    MetricsAddress a;
    char why[128] = "";
    EXPECT_EQ(parseMetricsAddress(c.text, &a, why, sizeof why), c.ok) << c.text << ": " << why;
    if (c.ok) {
      EXPECT_EQ(a.host, c.host) << c.text;
      EXPECT_EQ(a.port, c.port) << c.text;
    } else {
      EXPECT_NE(std::string(why).find(c.why), std::string::npos) << c.text << ": " << why;
    }
  }
}

namespace {

int urlPort(const std::string& url) {
  size_t colon = url.rfind(':');
  return std::atoi(url.c_str() + colon + 1);
}

}  // namespace

// Only GET /metrics is served; a scrape gets the render function's text of
// that moment, and after freeze() the text of the freeze, whatever comes.
TEST(MetricsEndpoint, ServesOnlyGetMetricsAndKeepsTheFrozenText) {
  int renders = 0;
  MetricsEndpoint e;
  std::string error;
  ASSERT_TRUE(e.start({"127.0.0.1", 0}, [&renders] { return "scrape " + std::to_string(++renders) + "\n"; }, &error))
      << error;
  const int port = urlPort(e.url());
  EXPECT_GT(port, 0);
  EXPECT_EQ(e.url(), "http://127.0.0.1:" + std::to_string(port) + "/metrics");

  HttpAnswer first = httpGet(e.url());
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "scrape 1\n");
  EXPECT_NE(first.headers.find("Content-Type: text/plain; version=0.0.4"), std::string::npos) << first.headers;
  EXPECT_EQ(httpGet(e.url()).body, "scrape 2\n");

  struct Case {
    const char* method;
    const char* path;
    int status;
  } cases[] = {
      {"GET", "/", 404},         {"GET", "/metrics/", 404}, {"GET", "/metricsx", 404},
      {"POST", "/metrics", 405}, {"PUT", "/metrics", 405},  {"HEAD", "/metrics", 405},
  };
  for (const Case& c : cases)
    EXPECT_EQ(httpRequest("127.0.0.1", port, c.method, c.path).status, c.status) << c.method << " " << c.path;
  EXPECT_EQ(renders, 2) << "only a GET of /metrics renders";

  e.freeze();
  EXPECT_EQ(renders, 3);
  EXPECT_EQ(httpGet(e.url()).body, "scrape 3\n");
  EXPECT_EQ(httpGet(e.url()).body, "scrape 3\n");
  EXPECT_EQ(renders, 3);
  e.stop();
  EXPECT_EQ(httpGet(e.url(), 2).status, 0) << "stopped: nothing answers";
}

TEST(MetricsEndpoint, IPv6Loopback) {
  MetricsEndpoint e;
  std::string error;
  if (!e.start({"::1", 0}, [] { return std::string("six\n"); }, &error)) GTEST_SKIP() << "no IPv6 here: " << error;
  EXPECT_EQ(e.url().rfind("http://[::1]:", 0), 0u) << e.url();
  EXPECT_EQ(httpGet(e.url()).body, "six\n");
}

// An address that cannot be had is refused with why: a port something
// listens on, and an address that is not this machine's.
TEST(MetricsEndpoint, AddressesThatCannotBeHadAreRefused) {
  const HeldPort held;
  ASSERT_TRUE(held.held());
  const int taken = held.port();

  struct Case {
    MetricsAddress address;
    std::string error;
  } cases[] = {
      {{"127.0.0.1", static_cast<uint16_t>(taken)},
       "cannot listen on 127.0.0.1:" + std::to_string(taken) + ": Address already in use"},
      {{"192.0.2.1", 9464}, "cannot listen on 192.0.2.1:9464: Cannot assign requested address"},
  };
  for (const Case& c : cases) {
    MetricsEndpoint e;
    std::string error;
    EXPECT_FALSE(e.start(c.address, [] { return std::string(); }, &error)) << c.address.host;
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

// With a pass histogram, and with the open loop's figures, their series come
// too: whole histograms, counters and a gauge; promtool accepts the text
// with every series it can hold.
TEST(MetricsText, PassAndOpenLoopSeriesWhenTheRunHasThem) {
  RunMetrics m;
  m.run = "r2";
  m.has_pass_latency = true;
  addToMetricHistogram(&m.pass_latency, *histogramOf({900, 1200, 45000}));
  m.open_loop = true;
  addToMetricHistogram(&m.pass_service, *histogramOf({800, 1100}));
  addToMetricHistogram(&m.lag, *histogramOf({20, 30000}));
  m.late = 3;
  m.skipped = 2;
  m.behind = 7;
  StatementMetrics s;
  s.sql = 1;
  s.failures = {{"1213", 1}};
  m.statements.push_back(s);
  const std::string text = metricsText(m);
  struct Line {
    const char* sample;
    const char* type;
  } lines[] = {
      {"tideload_pass_latency_seconds_count{run=\"r2\"} 3", "histogram"},
      {"tideload_pass_latency_seconds_bucket{run=\"r2\",le=\"0.001\"} 1", "histogram"},
      {"tideload_pass_service_seconds_count{run=\"r2\"} 2", "histogram"},
      {"tideload_schedule_lag_seconds_bucket{run=\"r2\",le=\"5e-05\"} 1", "histogram"},
      {"tideload_passes_late_total{run=\"r2\"} 3", "counter"},
      {"tideload_passes_skipped_total{run=\"r2\"} 2", "counter"},
      {"tideload_passes_behind{run=\"r2\"} 7", "gauge"},
  };
  for (const Line& l : lines) {
    const std::string sample = l.sample;
    std::string name = sample.substr(0, sample.find('{'));
    for (const char* suffix : {"_bucket", "_count"})
      if (name.size() > std::strlen(suffix) && name.ends_with(suffix)) name.resize(name.size() - std::strlen(suffix));
    const size_t at = text.find("\n" + sample + "\n");
    EXPECT_NE(at, std::string::npos) << sample << "\n" << text;
    EXPECT_LT(text.find("# TYPE " + name + " " + l.type + "\n"), at) << name;
  }
  if (std::getenv("TIDELOAD_PROMETHEUS_TEST") && runShell("command -v promtool >/dev/null").status == 0) {
    const std::string path = scratchDir("promtool") + "/all.txt";
    writeFile(path, text);
    RunResult lint = runShell("promtool check metrics < " + path + " 2>&1");
    EXPECT_EQ(lint.status, 0) << lint.out;
    EXPECT_EQ(lint.out, "") << "promtool's remarks";
  }
}
