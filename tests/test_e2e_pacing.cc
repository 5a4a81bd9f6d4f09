// Passes as users quote them, from real runs: the latency of a whole pass,
// the open loop of rate= (a rate the server cannot reach), and the warm-up
// of warmup=. The rate held and the law of its gaps are timings, in
// test_e2e_timing.cc; the stalls of an open loop are in test_faults.cc,
// against the server those tests may stop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "histogram.h"
#include "e2e_reports.h"
#include "harness.h"

using Json = nlohmann::json;

namespace {

using e2e::readJson;

std::string table(const std::string& name) { return name + "_" + std::to_string(getpid()); }

// The closing line of a run, as it is written on standard error.
struct Closing {
  bool present = false;
  double t = 0;
  unsigned long long passes = 0;
  double pass_rate = 0;
  unsigned long long p50 = 0, p95 = 0, p99 = 0, max = 0;
};

Closing closingLine(const std::string& err) {
  static const std::regex line(
      "^summary t=([0-9.]+) passes=(\\d+) pass/s=([0-9.]+) stmt/s=[0-9.]+ err/s=[0-9.]+ pass_p50=(\\d+)us "
      "pass_p95=(\\d+)us pass_p99=(\\d+)us pass_max=(\\d+)us( lag_p99=\\d+us late=\\d+ skipped=\\d+)?$");
  Closing c;
  for (const std::string& l : splitLines(err)) {
    std::smatch m;
    if (!std::regex_match(l, m, line)) continue;
    c.present = true;
    c.t = std::stod(m[1]);
    c.passes = std::stoull(m[2]);
    c.pass_rate = std::stod(m[3]);
    c.p50 = std::stoull(m[4]);
    c.p95 = std::stoull(m[5]);
    c.p99 = std::stoull(m[6]);
    c.max = std::stoull(m[7]);
  }
  return c;
}

// The figures of a pass histogram in the document are a statement's.
void expectLatencyFigures(const Json& j, uint64_t exec) {
  EXPECT_EQ(j["exec"].get<uint64_t>(), exec);
  EXPECT_LE(j["min_us"], j["p50_us"]);
  EXPECT_LE(j["p50_us"], j["p90_us"]);
  EXPECT_LE(j["p90_us"], j["p95_us"]);
  EXPECT_LE(j["p95_us"], j["p99_us"]);
  EXPECT_LE(j["p99_us"], j["p99_9_us"]);
  EXPECT_LE(j["p99_9_us"], j["max_us"]);
  LatencyHistogram* h = new LatencyHistogram;
  EXPECT_TRUE(hdrDecode(j["histogram"], h));
  EXPECT_EQ(h->total, exec);
  delete h;
}

}  // namespace

// A pass runs from its start to the end of its commit: its SLEEP (10 ms
// before the statement, which the statement's own latency leaves out), the
// statement (10 ms) and its TRANWAIT (20 ms before the commit) are in it,
// so no pass is shorter than 40 ms; the WAIT after it (500 ms) is not, so
// passes are far shorter than that. One pass per LOOP per worker.
TEST(Pacing, PassLatencyHoldsItsPausesButNotTheWaitAfterIt) {
  auto sr = e2e::runScript(
      "OPTION LOOP 6 TRAN ON COMMIT 1 TRANWAIT 200 WAIT 5000 PSMODE ON\nBEGIN\nSLEEP 100 select sleep(0.01);\nEND\n",
      {"degree=2", "json=results.json", "report=summary"}, 120);
  ASSERT_EQ(sr.r.status, 0) << sr.r.err;
  Json doc = readJson(sr.dir + "/results.json");
  const Json& pass = doc["pass"];
  expectLatencyFigures(pass, 12);
  EXPECT_EQ(doc["total"]["passes"], 12);
  EXPECT_GE(pass["min_us"].get<uint64_t>(), 40000u) << pass.dump();
  EXPECT_LT(pass["p50_us"].get<uint64_t>(), 500000u) << pass.dump();
  // The statement's own latency leaves its SLEEP out.
  EXPECT_GE(doc["statements"][0]["min_us"].get<uint64_t>(), 10000u);
  EXPECT_LT(doc["statements"][0]["min_us"].get<uint64_t>(), pass["min_us"].get<uint64_t>());
  // The pass count is main's tran=.
  auto out = e2e::parseOutput(sr.r.out);
  ASSERT_TRUE(out.main_total.present) << sr.r.out;
  EXPECT_EQ(out.main_total.tran, 12);
  // report=summary closes the run with one line of its passes.
  Closing c = closingLine(sr.r.err);
  ASSERT_TRUE(c.present) << sr.r.err;
  EXPECT_EQ(c.passes, 12u);
  EXPECT_EQ(c.p50, pass["p50_us"].get<uint64_t>());
  EXPECT_EQ(c.p99, pass["p99_us"].get<uint64_t>());
  EXPECT_EQ(c.max, pass["max_us"].get<uint64_t>());
  EXPECT_NEAR(c.t, out.main_total.tm, 0.051);
  EXPECT_EQ(sr.r.err.find("progress"), std::string::npos);
}

// Without progress= or report=summary, standard error has no closing line.
TEST(Pacing, NoClosingLineUnlessAsked) {
  auto sr = e2e::runScript("OPTION LOOP 3 PSMODE ON\nBEGIN\nselect 1;\nEND\n", {}, 60);
  ASSERT_EQ(sr.r.status, 0) << sr.r.err;
  EXPECT_FALSE(closingLine(sr.r.err).present) << sr.r.err;
  EXPECT_EQ(sr.r.err.find("summary t="), std::string::npos) << sr.r.err;
}

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

long residentKiB(int pid) {
  std::smatch m;
  std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
  if (!std::regex_search(status, m, std::regex("VmRSS:\\s+(\\d+) kB"))) return -1;
  return std::stol(m[1]);
}

std::vector<unsigned long long> behindCounts(const std::string& err) {
  static const std::regex behind(" behind=(\\d+)$");
  std::vector<unsigned long long> counts;
  for (const std::string& l : splitLines(err)) {
    std::smatch m;
    if (l.rfind("progress t=", 0) == 0 && std::regex_search(l, m, behind)) counts.push_back(std::stoull(m[1]));
  }
  return counts;
}

}  // namespace

// A rate far beyond the server: the workers run their passes back to back,
// the passes due but not started grow from one progress line to the next,
// nothing aborts, and no queue of them fills the memory.
TEST(Pacing, ARateBeyondTheServerRunsFlatOutAndFallsBehind) {
  const std::string dir = scratchDir("overflow");
  writeFile(dir + "/case.tl", "OPTION PSMODE ON\nBEGIN\nselect 1;\nEND\n");
  TideloadProcess run({"user=" + sandbox().conn, "query=case.tl", "degree=1", "time=5", "rate=5000000",
                       "progress=1", "json=results.json"},
                      dir);
  ASSERT_TRUE(waitUntil([&] { return behindCounts(run.err()).size() >= 1 || run.ended(); }, 60)) << run.err();
  const long rss_first = residentKiB(run.pid());
  ASSERT_TRUE(waitUntil([&] { return behindCounts(run.err()).size() >= 3 || run.ended(); }, 60)) << run.err();
  const long rss_third = residentKiB(run.pid());
  RunResult r = run.wait(60);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<unsigned long long> behind = behindCounts(r.err);
  ASSERT_GE(behind.size(), 3u) << r.err;
  for (size_t i = 1; i < behind.size(); i++) EXPECT_GT(behind[i], behind[i - 1]) << r.err;
  // Two lines, a second apart, at five million a second.
  EXPECT_GT(behind[2], 1000000u);
  ASSERT_GT(rss_first, 0);
  if (kAddressSanitizer) {
    // Its allocator keeps every freed block (the client library's, at each
    // statement) in a quarantine of up to 256 MiB: resident memory there is
    // the sanitizer's, so the normal build alone judges it.
    std::printf("resident memory not judged under AddressSanitizer: %ld KiB, then %ld KiB\n", rss_first, rss_third);
  } else {
    EXPECT_LT(rss_third - rss_first, 2048) << rss_first << " KiB, then " << rss_third << " KiB";
  }
  Json doc = readJson(dir + "/results.json");
  EXPECT_GT(doc["total"]["passes"].get<uint64_t>(), 0u);
  EXPECT_EQ(doc["schedule"]["skipped"], 0);
  EXPECT_GT(doc["schedule"]["behind"].get<uint64_t>(), 1000000u);
  EXPECT_EQ(r.err.find("abort"), std::string::npos) << r.err;
}

// warmup=2 time=3: the run inserts for 5 s, a sequence that gives every
// pass a row of its own. The rows cover both periods; the document's totals,
// main's summary and the closing line hold only the passes after the
// warm-up, its "warmup" object the others; the workers' own reports hold
// them all. Progress lines of the warm-up say so.
TEST(Pacing, TheWarmupRunsFirstAndIsReportedApart) {
  SqlConn c;
  const std::string t = table("pc_warm");
  auto sr = e2e::runOnFreshTable(c, t, "id int primary key",
                                 "OPTION PSMODE ON WAIT 100\nDECLARE id SEQ 1 100000000\nBEGIN\n"
                                 "insert into " + t + " values (:id);\nEND\n",
                                 {"degree=2", "warmup=2", "time=3", "progress=1", "json=results.json"}, 90);
  ASSERT_EQ(sr.r.status, 0) << sr.r.err;
  const long long rows = c.number("select count(*) from " + t);
  c.exec("drop table " + t);
  Json doc = readJson(sr.dir + "/results.json");
  const uint64_t measured = doc["total"]["passes"], warm = doc["warmup"]["passes"];
  EXPECT_GT(measured, 0u);
  EXPECT_GT(warm, 0u);
  EXPECT_EQ(static_cast<long long>(measured + warm), rows);
  EXPECT_EQ(doc["warmup"]["seconds"], 2);
  EXPECT_EQ(doc["statements"][0]["exec"].get<uint64_t>(), measured);
  expectLatencyFigures(doc["pass"], measured);
  expectLatencyFigures(doc["warmup"]["pass"], warm);
  // The measured time is TIME: from the end of the warm-up to the end.
  const int elapsed = doc["total"]["elapsed_ms"];
  EXPECT_GE(elapsed, 2900);
  EXPECT_LT(elapsed, 8000);
  // Its intervals add up to its totals, and none is the warm-up's.
  uint64_t sum = 0;
  for (const Json& iv : doc["intervals"]) sum += iv["passes"].get<uint64_t>();
  EXPECT_EQ(sum, measured);
  EXPECT_GE(doc["warmup"]["intervals"].size(), 1u);

  auto out = e2e::parseOutput(sr.r.out);
  ASSERT_TRUE(out.main_total.present) << sr.r.out;
  EXPECT_EQ(out.main_total.tran, static_cast<long long>(measured));
  long long workers = 0;
  for (const auto& w : out.totals) workers += w.tran;
  EXPECT_EQ(workers, rows);
  Closing cl = closingLine(sr.r.err);
  ASSERT_TRUE(cl.present) << sr.r.err;
  EXPECT_EQ(cl.passes, measured);

  // Lines of the warm-up first, each saying so; then the measured time's,
  // counted from its own start (a busy machine may skip a second).
  int warm_lines = 0, measured_lines = 0, last_t = 0;
  for (const std::string& l : splitLines(sr.r.err)) {
    std::smatch m;
    if (!std::regex_search(l, m, std::regex("^progress t=(\\d+) "))) continue;
    const int t = std::stoi(m[1]);
    const bool w = l.size() > 7 && l.compare(l.size() - 7, 7, " warmup") == 0;
    if (w) {
      EXPECT_EQ(measured_lines, 0) << l;
      EXPECT_LE(t, 2) << l;
      warm_lines++;
    } else {
      if (measured_lines == 0) last_t = 0;
      measured_lines++;
      EXPECT_GT(t, last_t) << l;
      EXPECT_LE(t, 3) << l;
    }
    last_t = t;
  }
  EXPECT_GE(warm_lines, 1) << sr.r.err;
  EXPECT_LE(warm_lines, 2) << sr.r.err;
  EXPECT_GE(measured_lines, 1) << sr.r.err;
}

// check=1 says how the passes will be paced; a latency limit without a
// rate is said to do nothing.
TEST(Pacing, CheckSaysHowThePassesArePaced) {
  const std::string dir = scratchDir("pacecheck");
  writeFile(dir + "/case.tl", "OPTION PSMODE ON\nBEGIN\nselect 1;\nEND\n");
  RunResult r = runTideload({"query=case.tl", "check=1", "degree=4", "rate=100", "schedule=uniform",
                             "latency_limit=50", "warmup=5"},
                            30, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("  rate 100 passes/s, 25 per worker, even starts; latencies from when a pass was due\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  latency_limit 50 ms: later passes are late, passes due longer ago are skipped\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  warmup 5 s before the run time, reported apart\n"), std::string::npos) << r.out;
  RunResult alone = runTideload({"query=case.tl", "check=1", "latency_limit=50"}, 30, dir);
  EXPECT_EQ(alone.status, 1) << alone.err;
  EXPECT_NE(alone.err.find("tideload: warning: latency_limit=50 has no effect without rate= (ignored)"),
            std::string::npos)
      << alone.err;
  EXPECT_EQ(alone.out.find("latency_limit"), std::string::npos) << alone.out;
}

// A pass is late when it ends longer than latency_limit= after it was DUE,
// however soon after it started: at 25 passes a second, one worker whose
// passes take 50 ms falls 10 ms further behind with each, so its passes
// start up to the limit (100 ms) after they were due, and those that
// started more than 50 ms late end late, though none takes 100 ms itself.
// None starts later than the limit: one that would is skipped.
TEST(Pacing, LatenessCountsFromWhenThePassWasDue) {
  auto sr = e2e::runScript(
      "OPTION PSMODE ON\nBEGIN\nselect sleep(0.05);\nEND\n",
      {"degree=1", "time=3", "rate=25", "schedule=uniform", "latency_limit=100", "json=results.json"}, 60);
  ASSERT_EQ(sr.r.status, 0) << sr.r.err;
  Json doc = readJson(sr.dir + "/results.json");
  const uint64_t late = doc["schedule"]["late"], passes = doc["total"]["passes"];
  std::cout << passes << " passes, " << late << " late, " << doc["schedule"]["skipped"]
            << " skipped; service p50 " << doc["pass_service"]["p50_us"] << " us, lag max "
            << doc["lag"]["max_us"] << " us\n";
  EXPECT_GE(late, 10u);
  EXPECT_LE(doc["lag"]["max_us"].get<uint64_t>(), 100000u);
  EXPECT_GT(doc["schedule"]["skipped"].get<uint64_t>(), 0u);
  e2e::expectEveryPassAccounted(doc, 75);
}

// At a rate whose last pass is due well before the end, the run still lasts
// its time, and its rates are per second of it: 0.5 a second for 4 s with
// even gaps (passes at 0 and 2 s), 1 a second with Poisson gaps (rebuilt
// from the seed).
TEST(Pacing, ARunAtALowRateLastsItsTime) {
  const struct {
    const char* rate;
    double per_second;
    ScheduleKind kind;
  } cases[] = {{"rate=0.5", 0.5, ScheduleKind::Uniform}, {"rate=1", 1, ScheduleKind::Poisson}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    auto sr =
        e2e::runScript("OPTION PSMODE ON\nBEGIN\nselect 1;\nEND\n",
                       {c.rate, c.kind == ScheduleKind::Uniform ? "schedule=uniform" : "schedule=poisson",
                        "time=4", "seed=11", "report=summary", "json=results.json"},
                       60);
    ASSERT_EQ(sr.r.status, 0) << sr.r.err;
    Json doc = readJson(sr.dir + "/results.json");
    const uint64_t due = e2e::duePasses(c.kind, 11, c.per_second, 1, 1, 1, 0, 4).measured;
    if (c.kind == ScheduleKind::Uniform) {
      EXPECT_EQ(due, 2u);
    }
    e2e::expectEveryPassAccounted(doc, due);
    const int elapsed = doc["total"]["elapsed_ms"];
    EXPECT_GE(elapsed, 4000);
    EXPECT_LT(elapsed, 4000 + 5000);
    Closing cl = closingLine(sr.r.err);
    ASSERT_TRUE(cl.present) << sr.r.err;
    EXPECT_GE(cl.t, 4.0);
    EXPECT_NEAR(cl.pass_rate, static_cast<double>(cl.passes) / cl.t, 0.05);
  }
}

// A run whose measured time holds no pass measured nothing, and says so: a
// LOOP of 50 passes runs out inside a 3 s warm-up. The same LOOP without
// the warm-up measures its passes.
TEST(Pacing, ARunThatMeasuredNothingSaysSo) {
  const struct {
    std::vector<std::string> args;
    int status;
    const char* said;
  } cases[] = {
      {{"warmup=3"}, 1, "tideload: nothing was measured: no pass ran after the warm-up of 3 s\n"},
      {{}, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "no warm-up" : c.args[0]);
    auto sr = e2e::runScript("OPTION PSMODE ON LOOP 50\nBEGIN\nselect 1;\nEND\n", c.args, 60);
    EXPECT_EQ(sr.r.status, c.status) << sr.r.err;
    if (c.said)
      EXPECT_NE(sr.r.err.find(c.said), std::string::npos) << sr.r.err;
    else
      EXPECT_EQ(sr.r.err.find("nothing was measured"), std::string::npos) << sr.r.err;
  }
}
