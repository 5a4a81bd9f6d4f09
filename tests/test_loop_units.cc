// The execution loop's small pieces that need no server: latency buckets,
// the report time stamp, pauses, and a run that has nothing to do.
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <regex>

#include "db_test.h"

namespace {

struct BucketCase {
  uint32_t usec, rtunit, bucket;
};

TEST(LoopUnits, LatencyBucket) {
  const BucketCase cases[] = {
      {0, 1, 0},          {400, 1, 0},       {999, 1, 0},          {1000, 1, 1},
      {2500000, 1, 511},  {511999, 1, 511},  {510999, 1, 510},     {25000, 10, 2},
      {29999, 10, 2},     {30000, 10, 3},    {4294967295u, 1, 511}, {5000, 0, 5},  // 0 acts as 1
      {9999999, 100, 99}, {0, 4294967295u, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(latencyBucket(c.usec, c.rtunit), c.bucket) << c.usec << " us, rtunit " << c.rtunit;
}

TEST(LoopUnits, TimeStampIsLocalTimeWithTrailingBlank) {
  char buf[32];
  memset(buf, 'x', sizeof buf);
  time_t before = time(nullptr);
  formatTimeStamp(buf, sizeof buf);
  time_t after = time(nullptr);
  ASSERT_TRUE(std::regex_match(buf, std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d ")))
      << buf;
  char want[2][32];
  time_t at[2] = {before, after};
  for (int i = 0; i < 2; i++) {
    tm lt;
    localtime_r(&at[i], &lt);
    strftime(want[i], sizeof want[i], "%Y-%m-%d %H:%M:%S ", &lt);
  }
  EXPECT_TRUE(strcmp(buf, want[0]) == 0 || strcmp(buf, want[1]) == 0) << buf;

  char small[8];
  memset(small, 'x', sizeof small);
  formatTimeStamp(small, sizeof small);  // cut to the buffer, never past it
  EXPECT_EQ(strlen(small), sizeof small - 1);
}

TEST(LoopUnits, SleepIntervalCountsHundredMicroseconds) {
  auto t0 = std::chrono::steady_clock::now();
  sleepInterval(0);
  sleepInterval(200);  // 20 ms
  auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(ms, 20.0);
}

// A case without statements, or without a connection, returns at once with
// no output and leaves nothing owned behind (the sanitizer build checks the
// release of the statement texts).
TEST(LoopUnits, NothingToRunWritesNothing) {
  char* text = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&text, &len);
  ASSERT_NE(out, nullptr);
  runTestCase(out, nullptr, nullptr);
  auto* tc = static_cast<TESTCASE*>(calloc(1, sizeof(TESTCASE)));
  ASSERT_NE(tc, nullptr);
  initVariableTable(&tc->vt);
  tc->count = 1;
  tc->dmls[0].query = strdup("select 1");
  tc->dmls[0].sqltype = SQL_TEXT;
  runTestCase(out, nullptr, tc);
  EXPECT_EQ(tc->dmls[0].query, nullptr);
  fclose(out);
  EXPECT_EQ(len, 0u);
  free(text);
  free(tc);
}

}  // namespace
