// The latency figures of the results against known workloads: statements
// that sleep 2 ms and 20 ms on the server, and a statement after a pause of
// its own. These tests run alone (no other
// test loads the machine meanwhile); their bounds allow a millisecond for the
// client and the server around a 2 ms sleep.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e_reports.h"
#include "harness.h"

namespace {

TEST(Timing, PercentilesOfAKnownMix) {
  auto sr = e2e::runScript("OPTION PSMODE ON SHOW 100\nBEGIN\n"
                           "RANDOM 80 select sleep(0.002);\n"
                           "RANDOM 20 select sleep(0.020);\n"
                           "END\n",
                           {"degree=4", "time=4", "json=results.json"}, 60);
  ASSERT_EQ(sr.r.status, 0) << sr.r.err;
  auto doc = nlohmann::json::parse(readFile(sr.dir + "/results.json"), nullptr, false);
  ASSERT_FALSE(doc.is_discarded());
  const auto& t = doc["total"];
  uint64_t min = t["min_us"], p50 = t["p50_us"], p99 = t["p99_us"], max = t["max_us"];
  EXPECT_GE(t["statements"].get<uint64_t>(), 1000u);
  EXPECT_GE(p50, 2000u);
  EXPECT_LE(p50, 3000u);
  EXPECT_GE(p99, 20000u);
  EXPECT_LE(p99, 22000u);
  EXPECT_LE(min, p50);
  EXPECT_LE(p50, p99);
  EXPECT_LE(p99, max);
}

// A text statement's latency is its own: its pause of 5 ms before it is not
// in it. The median says so, and the average, which one
// slow execution can move, must stay well below the pause.
TEST(Timing, ATextStatementsPauseIsNotItsLatency) {
  auto sr = e2e::runScript("OPTION LOOP 20\nBEGIN\nPSOFF SLEEP 50 select 1;\nEND\n", {"json=results.json"});
  EXPECT_EQ(sr.r.status, 0) << sr.r.err;
  auto p = e2e::parseOutput(sr.r.out);
  const e2e::MainStmt* s = e2e::mainStmt(p, 1);
  ASSERT_NE(s, nullptr) << sr.r.out;
  EXPECT_EQ(s->exe, 20u);
  EXPECT_LT(s->avg_us, 2500u);
  auto doc = nlohmann::json::parse(readFile(sr.dir + "/results.json"), nullptr, false);
  ASSERT_FALSE(doc.is_discarded());
  EXPECT_LT(doc["statements"][0]["p50_us"].get<uint64_t>(), 1000u);
}

}  // namespace
