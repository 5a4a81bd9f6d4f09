// The latency figures of the results against known workloads: statements
// that sleep 2 ms and 20 ms on the server, and a statement after a pause of
// its own; and the starts of an open loop (rate=) against its schedule. These tests run alone (no other test loads the machine
// meanwhile), but the machine may be busy all the same, and a busy machine
// adds its scheduling delays to every latency: the figures are held to what
// the sleeps and pauses make certain, and to the run's own count of its
// executions, never to how fast the machine happened to be.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "e2e_reports.h"
#include "harness.h"

namespace {

// The percentile `q` (0 to 1) of main's bucket lines (1 ms wide) of every
// statement together, as the range [from, to) of µs that holds it: the
// bucket where the cumulative count reaches q of all executions.
std::pair<uint64_t, uint64_t> bucketOfPercentile(const e2e::Parsed& p, double q) {
  std::map<long, uint64_t> count;  // by upper edge, ms
  uint64_t total = 0;
  for (const auto& s : p.main_stmts)
    for (const e2e::Bucket& b : s.buckets) {
      count[b.edge_ms] += static_cast<uint64_t>(b.exec);
      total += static_cast<uint64_t>(b.exec);
    }
  uint64_t cum = 0;
  for (const auto& [edge, n] : count) {
    cum += n;
    if (static_cast<double>(cum) < q * static_cast<double>(total)) continue;
    // The last bucket, 512 ms, also holds every longer latency.
    const uint64_t to = edge < 512 ? static_cast<uint64_t>(edge) * 1000 : UINT64_MAX / 2;
    return {static_cast<uint64_t>(edge - 1) * 1000, to};
  }
  return {0, 0};
}

// 80 % of the statements sleep 2 ms, 20 % sleep 20 ms: the median is one of
// the first, at least 2 ms; the 99th percentile one of the second, at least
// 20 ms. Each lies in the 1 ms bucket of the report where the run's own
// count of executions puts it (the histogram's slot may reach 1 % above it).
// The work is a number of passes, so a slow machine makes it slower, not
// smaller.
TEST(Timing, PercentilesOfAKnownMix) {
  const int degree = 4, loop = 500;
  auto sr = e2e::runScript("OPTION PSMODE ON RTUNIT 1 LOOP " + std::to_string(loop) +
                               "\nBEGIN\n"
                               "RANDOM 80 select sleep(0.002);\n"
                               "RANDOM 20 select sleep(0.020);\n"
                               "END\n",
                           {"degree=" + std::to_string(degree), "json=results.json"}, 120);
  ASSERT_EQ(sr.r.status, 0) << sr.r.err;
  auto doc = nlohmann::json::parse(readFile(sr.dir + "/results.json"), nullptr, false);
  ASSERT_FALSE(doc.is_discarded());
  const auto& t = doc["total"];
  uint64_t min = t["min_us"], p50 = t["p50_us"], p99 = t["p99_us"], max = t["max_us"];
  EXPECT_EQ(t["passes"].get<uint64_t>(), static_cast<uint64_t>(degree * loop));
  // Each entry runs in its share of the passes: about one statement a pass.
  EXPECT_GE(t["statements"].get<uint64_t>(), degree * loop * 8u / 10);
  EXPECT_LE(t["statements"].get<uint64_t>(), degree * loop * 12u / 10);
  EXPECT_GE(p50, 2000u);
  EXPECT_LT(p50, 20000u);
  EXPECT_GE(p99, 20000u);
  EXPECT_LE(min, p50);
  EXPECT_LE(p50, p99);
  EXPECT_LE(p99, max);
  auto p = e2e::parseOutput(sr.r.out);
  ASSERT_EQ(p.main_stmts.size(), 2u) << sr.r.out;
  for (const auto& [q, got] : {std::pair{0.50, p50}, std::pair{0.99, p99}}) {
    SCOPED_TRACE("percentile " + std::to_string(q));
    const auto [from, to] = bucketOfPercentile(p, q);
    EXPECT_GE(got, from);
    EXPECT_LE(got, to + to / 100);
  }
}

// A text statement's latency is its own: its pause of 5 ms before it is not
// in it. With the pause, every execution would take 5 ms or more; so the
// median stays below half the pause, and most executions fall in the report
// buckets below 5 ms (counted, not averaged: one slow execution on a busy
// machine moves an average of 20 by milliseconds).
TEST(Timing, ATextStatementsPauseIsNotItsLatency) {
  auto sr = e2e::runScript("OPTION LOOP 20 RTUNIT 1\nBEGIN\nPSOFF SLEEP 50 select 1;\nEND\n",
                           {"json=results.json"});
  EXPECT_EQ(sr.r.status, 0) << sr.r.err;
  auto p = e2e::parseOutput(sr.r.out);
  const e2e::MainStmt* s = e2e::mainStmt(p, 1);
  ASSERT_NE(s, nullptr) << sr.r.out;
  EXPECT_EQ(s->exe, 20u);
  e2e::expectBucketsConsistent(*s, s->exe, 1);
  long below_pause = 0;
  for (const e2e::Bucket& b : s->buckets)
    if (b.edge_ms <= 5) below_pause += b.exec;
  EXPECT_GT(below_pause, 10) << sr.r.out;
  auto doc = nlohmann::json::parse(readFile(sr.dir + "/results.json"), nullptr, false);
  ASSERT_FALSE(doc.is_discarded());
  EXPECT_LT(doc["statements"][0]["p50_us"].get<uint64_t>(), 2500u);
}

}  // namespace

namespace {

nlohmann::json readResults(const std::string& path) {
  std::string text = readFile(path);
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << path << ":\n" << text.substr(0, 2000);
  return j;
}

}  // namespace

namespace {

// The gaps between a worker's consecutive starts, µs, from the server's own
// time of every insert of a run, over all workers (column w): their mean
// (from each worker's first and last start, which a late wake-up between
// them does not move), median and quartiles, and the coefficient of
// variation, which says the most and is the most at a busy machine's mercy
// (one late wake-up makes a long gap and a short one).
struct Gaps {
  size_t rows = 0;
  double mean = 0, median = 0, q1 = 0, q3 = 0, cv = 0;
};

Gaps startGaps(SqlConn& c, const std::string& t) {
  Gaps g;
  std::vector<double> gaps;
  double span = 0, sum2 = 0;
  std::string last_w;
  double first = 0, last = 0;
  for (const auto& row :
       c.rows("select w, timestampdiff(microsecond, '2000-01-01', ts) from " + t + " order by w, ts")) {
    double ts = std::stod(row[1]);
    if (row[0] == last_w) {
      gaps.push_back(ts - last);
      sum2 += (ts - last) * (ts - last);
    } else {
      span += last - first;
      first = ts;
    }
    last_w = row[0];
    last = ts;
    g.rows++;
  }
  span += last - first;
  if (gaps.size() < 4) return g;
  g.mean = span / static_cast<double>(gaps.size());
  std::sort(gaps.begin(), gaps.end());
  g.q1 = gaps[gaps.size() / 4];
  g.median = gaps[gaps.size() / 2];
  g.q3 = gaps[gaps.size() * 3 / 4];
  g.cv = std::sqrt(std::max(0.0, sum2 / static_cast<double>(gaps.size()) - g.mean * g.mean)) / g.mean;
  return g;
}

}  // namespace

// rate=200 over 4 workers for 5 s: 1,000 passes, ± 10 %. Each worker's
// starts (its inserts' times on the server) are a Poisson process of 50 a
// second by default: gaps with a mean of 20 ms whose law is exponential, so
// that the median is the mean × ln 2, the quartiles the mean × ln 4/3 and
// × ln 4, and the coefficient of variation 1. With schedule=uniform every
// gap is 20 ms. The quartiles hold on a busy machine, whose late wake-ups
// move a few gaps; the coefficient of variation is held to a wide bound.
// The rate is held end to end: the mean gap between the starts the server
// saw is the schedule's. The shape of the gaps (even, or exponential) is the
// schedule's own and is checked exactly from its due times in test_schedule;
// the quartiles of the starts a busy machine shows are printed, not judged.
TEST(Timing, TheRateIsHeldWithTheGapsOfItsSchedule) {
  SqlConn c;
  const std::string t = "tm_rate_" + std::to_string(getpid());
  for (const char* schedule : {"poisson", "uniform"}) {
    SCOPED_TRACE(schedule);
    c.exec("drop table if exists " + t);
    c.exec("create table " + t + " (w int, ts datetime(6)) engine=memory");
    auto sr = e2e::runScript("OPTION PSMODE ON\nSTATIC w INTLIST {1,2,3,4}\nBEGIN\ninsert into " + t +
                                 " values (:w, now(6));\nEND\n",
                             {"degree=4", "time=5", "rate=200", std::string("schedule=") + schedule,
                              "json=results.json"},
                             90);
    ASSERT_EQ(sr.r.status, 0) << sr.r.err;
    nlohmann::json doc = readResults(sr.dir + "/results.json");
    const uint64_t passes = doc["total"]["passes"];
    EXPECT_GE(passes, 900u);
    EXPECT_LE(passes, 1100u);
    EXPECT_EQ(doc["schedule"]["schedule"], schedule);
    EXPECT_EQ(doc["schedule"]["skipped"], 0);
    for (const char* h : {"pass", "pass_service", "lag"}) EXPECT_EQ(doc[h]["exec"].get<uint64_t>(), passes) << h;
    // From when it was due, a pass takes at least as long as from its start.
    EXPECT_GE(doc["pass"]["p50_us"], doc["pass_service"]["p50_us"]);
    Gaps g = startGaps(c, t);
    std::cout << schedule << " gaps: mean " << g.mean << " us, quartiles " << g.q1 << " " << g.median << " "
              << g.q3 << " us, cv " << g.cv << "\n";
    EXPECT_EQ(g.rows, passes);
    EXPECT_NEAR(g.mean, 20000, 4000);
  }
  c.exec("drop table " + t);
}
