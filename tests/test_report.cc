// The reports' pieces that need no server: latency buckets, the time stamp,
// main's process-wide summary and the error lines.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"
#include "report.h"

namespace {

// One expectation: a latency in microseconds, the bucket width in milliseconds, and the bucket
// index it must land in.
struct BucketCase {
  uint32_t usec, rtunit, bucket;
};

TEST(Reports, LatencyBucket) {
  // The expected index is the latency in whole multiples of 1000 × rtunit microseconds, held at
  // 511: 29999 us at width 10 is 2 (29.999 ms over 10), 30000 is 3, and 2500000 us at width 1
  // would be 2500 but stays 511.
  const BucketCase cases[] = {
      {0, 1, 0},          {400, 1, 0},       {999, 1, 0},          {1000, 1, 1},
      {2500000, 1, 511},  {511999, 1, 511},  {510999, 1, 510},     {25000, 10, 2},
      {29999, 10, 2},     {30000, 10, 3},    {4294967295u, 1, 511}, {5000, 0, 5},  // 0 acts as 1
      {9999999, 100, 99}, {0, 4294967295u, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(latencyBucket(Micros32{c.usec}, Millis32{c.rtunit}), c.bucket)
        << c.usec << " us, rtunit " << c.rtunit;
}

TEST(Reports, TimeStampIsLocalTimeWithTrailingBlank) {
  char buf[32];
  // Filling with 'x' means a missing terminator or an unwritten byte shows up as stray characters
  // in the match below.
  memset(buf, 'x', sizeof buf);
  // Readings taken on both sides of the call, so a second that turns over during it still matches
  // one of the two expected stamps.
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
  // An 8-byte buffer holds 7 characters and the terminator, so the stamp comes back cut to exactly
  // 7.
  EXPECT_EQ(strlen(small), sizeof small - 1);
}

}  // namespace

namespace {

// Prints the summary and returns its lines with the time stamp checked and removed.
std::vector<std::string> summaryLines(const TESTSTATS& st, int32_t elapsed, int32_t rtunit) {
  char path[] = "/tmp/tideload-summary-XXXXXX";
  // mkstemp replaces the XXXXXX in place and creates a new file, so tests run at once do not share
  // a path.
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  FILE* f = fdopen(fd, "w+");
  printProcessSummary(f, &st, RunLength{elapsed}, rtunit, "V1", "V2");
  // Closing flushes the summary to the file before readFile reads it back by its path.
  fclose(f);
  std::vector<std::string> out;
  // Every summary line must begin with a 19-character date and time followed by two blanks.
  static const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d  )");
  for (const auto& line : splitLines(readFile(path))) {
    EXPECT_TRUE(std::regex_search(line, stamp)) << line;
    // Cutting 20 characters drops the stamp and the first blank but keeps the second, which is why
    // every expected line starts with a blank.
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
  // With count zero there are no statement lines and no Total line: only the two version strings
  // passed in and the header.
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
  q.buckets[0] = {2000, 2000000};
  q.buckets[2] = {1000, 2500000};
  st->qstats[1].totalfail = 5;  // never succeeded: a line with exe=0, so the failures show
  QUERYSTATS& q3 = st->qstats[2];
  q3.totalexec = 1;
  q3.totalelap = 2500000;
  q3.buckets[511] = {1, 2500000};
  st->qstats[3].totalexec = 9;  // beyond count: not printed
  st->passes = 1000;
  st->executions = 3000;
  st->pass_ms = 9000;

  // Worked from the fields above: elapsed 10000 ms gives tm=10.0s, 3000 executions over it give
  // 300/s, 7000 rows over 3000 executions give 2.33/e, 4500000 us over 3000 gives avg=1500us; a
  // bucket line shows its upper edge, (index + 1) × rtunit, so bucket 2 reads 3 ms with 1000 of
  // 3000 executions, 33.33%.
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
  // Index 4 is the first bucket line, after the two version lines, the header and SQL01's
  // statement line; at width 10 bucket 0 reads 10 ms and bucket 511 reads 5120 ms.
  EXPECT_EQ(lines[4].substr(0, 16), " SQL01     10 ms");
  EXPECT_EQ(lines[5].substr(0, 16), " SQL01     30 ms");
  EXPECT_EQ(lines[8].substr(0, 16), " SQL03   5120 ms");
}

TEST(ProcessSummary, TotalLineAlsoWhenEveryStatementFailed) {
  auto st = std::make_unique<TESTSTATS>();
  std::memset(st.get(), 0, sizeof *st);
  st->count = 1;
  st->qstats[0].totalfail = 40;
  st->passes = 40;
  st->pass_ms = 20;
  // The Total line comes from passes and pass_ms even though no execution succeeded: 40 passes
  // over 2 s is 20/s, and 20 ms over 40 passes is avg=500us.
  EXPECT_EQ(summaryLines(*st, 2000, 1),
            (std::vector<std::string>{" V1", " V2", kHeader,
                                      " SQL01 tm=2.0s exe=0=0/s f=40 row=0=0.00/e ela=0.00s avg=0us",
                                      " Total tm=2.0s tran=40=20/s, qtps=0=0/s, ela=0.02s, avg=500us"}));
}

// An error's name in the failure summary: a known code's short name, or
// enough of the message to be read (a cut at its first quote once showed
// "Can" for "Can't create more than max_prepared_stmt_count statements").
TEST(FailureSummary, ErrorNames) {
  // code is the server's error number, text its message and name the expected result; a null name
  // stands for 60 x's followed by "...".
  const struct {
    uint32_t code;
    const char* text;
    const char* name;
  } cases[] = {
      {1062, "Duplicate entry '5' for key 'PRIMARY'", "Duplicate entry"},
      {1461, "Can't create more than max_prepared_stmt_count statements (current value: 16382)",
       "Can't create more than max_prepared_stmt_count statements..."},
      {1290, "The MariaDB server is running with the --read-only option", "The MariaDB server is running with the --read-only option"},
      {1105, "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", nullptr},  // one word: cut at 60
      {1105, "", ""},
  };
  for (const auto& c : cases) {
    char name[ERROR_NAME_SIZE];
    errorName(c.code, c.text, name, sizeof name);
    EXPECT_EQ(std::string(name), c.name ? std::string(c.name) : std::string(60, 'x') + "...") << c.code;
  }
}
