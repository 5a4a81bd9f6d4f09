// The latency figures of the results against known workloads: statements
// that sleep 2 ms and 20 ms on the server, and a statement after a pause of
// its own. These tests run alone (no other test loads the machine
// meanwhile), but the machine may be busy all the same, and a busy machine
// adds its scheduling delays to every latency: the figures are held to what
// the sleeps and pauses make certain, and to the run's own count of its
// executions, never to how fast the machine happened to be.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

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
