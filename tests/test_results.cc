// The progress intervals without a server: what main reads from the
// workers' own figures, recorded the way the loop records them, at clock
// readings the test chooses.
#include <gtest/gtest.h>

#include <vector>

#include "loop.h"
#include "results.h"
#include "script.h"

namespace {

// A worker as the loop sees it: its case, recording into its own block.
struct Worker {
  TESTCASE* tc = getTestCase("BEGIN\nselect 1;\nEND\n", 2, 1, randomStreamFor(1, 1));
  TESTSTATS* stats = allocStats(1);
  Worker() { tc->stats = stats; }
  ~Worker() {
    releaseTestCase(tc);
    freeTestCase(tc);
    freeStats(stats);
  }
  void run(uint32_t usec) { recordLatency(tc, 0, Micros32{usec}, 0); }
};

// Intervals end on the schedule but are measured: the counts main read at
// 1.3 s are rates over 1.3 s. The maximum is the largest latency recorded,
// exactly, not the top of its histogram slot (1,011,711 for 1,011,114), and
// each interval has its own; the percentiles stay below it. The rest of the
// run after the last full interval is marked partial.
TEST(Progress, IntervalsAreMeasuredAndTheirMaximumIsExact) {
  Worker a, b;
  std::vector<TESTSTATS*> workers = {a.stats, b.stats};
  RunFollower f{};
  f.interval = Millis32{1000};
  startFollowing(&f, MsReading{10000});

  a.run(1011114);
  a.run(500);
  b.run(900);
  followRun(&f, workers, MsReading{10999}, 2, false);  // not due yet
  EXPECT_TRUE(f.intervals.empty());
  followRun(&f, workers, MsReading{11300}, 2, false);
  ASSERT_EQ(f.intervals.size(), 1u);
  const IntervalFigures& first = f.intervals[0];
  EXPECT_DOUBLE_EQ(first.t, 1.3);
  EXPECT_DOUBLE_EQ(first.seconds, 1.3);
  EXPECT_EQ(first.statements, 3u);
  EXPECT_DOUBLE_EQ(first.statementRate(), 3 / 1.3);
  EXPECT_EQ(first.max, 1011114u);
  EXPECT_EQ(hdrHighestEquivalent(hdrIndex(1011114)), 1011711u);  // what it used to say
  EXPECT_LE(first.p99, first.max);
  EXPECT_FALSE(first.partial);

  // The next one is due at 2 s of the schedule, whatever the late reading.
  b.run(2000);
  followRun(&f, workers, MsReading{11900}, 2, false);
  EXPECT_EQ(f.intervals.size(), 1u);
  followRun(&f, workers, MsReading{12050}, 2, false);
  ASSERT_EQ(f.intervals.size(), 2u);
  const IntervalFigures& second = f.intervals[1];
  EXPECT_DOUBLE_EQ(second.t, 2.05);
  EXPECT_DOUBLE_EQ(second.seconds, 0.75);
  EXPECT_EQ(second.statements, 1u);
  EXPECT_DOUBLE_EQ(second.statementRate(), 1 / 0.75);
  EXPECT_EQ(second.max, 2000u);  // the first interval's maximum is not this one's
  EXPECT_EQ(second.p50, 2000u);

  // A reading that missed intervals measures what it covers and waits for
  // the next one of the schedule.
  a.run(700);
  followRun(&f, workers, MsReading{15500}, 1, false);
  ASSERT_EQ(f.intervals.size(), 3u);
  EXPECT_DOUBLE_EQ(f.intervals[2].seconds, 3.45);
  EXPECT_EQ(f.intervals[2].max, 700u);
  followRun(&f, workers, MsReading{15900}, 1, false);
  EXPECT_EQ(f.intervals.size(), 3u);

  // The end: whatever is left, marked partial; an empty one has no latencies.
  followRun(&f, workers, MsReading{15950}, 0, true);
  ASSERT_EQ(f.intervals.size(), 4u);
  const IntervalFigures& last = f.intervals[3];
  EXPECT_TRUE(last.partial);
  EXPECT_DOUBLE_EQ(last.seconds, 0.45);
  EXPECT_EQ(last.statements, 0u);
  EXPECT_EQ(last.max, 0u);
  EXPECT_EQ(last.p99, 0u);
}

// The millisecond clock wraps every 2^32 ms: a run that spans the wrap
// follows the same schedule, its warm-up included, as any other.
TEST(Progress, IntervalsFollowTheScheduleAcrossTheClocksWrap) {
  for (const uint32_t start : {10000u, UINT32_MAX - 499u, UINT32_MAX - 1399u}) {
    SCOPED_TRACE(start);
    Worker a;
    std::vector<TESTSTATS*> workers = {a.stats};
    Worker warm;
    RunFollower f{};
    f.interval = Millis32{1000};
    const MsReading t0{start};
    startFollowing(&f, t0, Millis32{1500}, {warm.stats});
    warm.run(300);
    for (const uint32_t early : {400u, 999u}) followRun(&f, workers, t0 + Millis32{early}, 1, false);
    EXPECT_TRUE(f.intervals.empty());  // not due yet
    followRun(&f, workers, t0 + Millis32{1300}, 1, false);
    ASSERT_EQ(f.intervals.size(), 1u);
    EXPECT_DOUBLE_EQ(f.intervals[0].t, 1.3);
    EXPECT_EQ(f.intervals[0].statements, 1u);
    EXPECT_TRUE(f.intervals[0].warmup);
    EXPECT_EQ(f.due, t0 + Millis32{1500});  // the warm-up's last interval ends with it
    a.run(400);
    followRun(&f, workers, t0 + Millis32{1600}, 1, false);
    EXPECT_FALSE(f.warming);
    ASSERT_EQ(f.warm_intervals.size(), 2u);
    EXPECT_DOUBLE_EQ(f.warm_intervals[1].seconds, 0.3);
    EXPECT_EQ(f.start, t0 + Millis32{1500});
    EXPECT_EQ(f.due, t0 + Millis32{2500});
    followRun(&f, workers, t0 + Millis32{2499}, 1, false);
    EXPECT_TRUE(f.intervals.empty());
    followRun(&f, workers, t0 + Millis32{2600}, 1, false);
    ASSERT_EQ(f.intervals.size(), 1u);
    EXPECT_DOUBLE_EQ(f.intervals[0].t, 1.1);
    EXPECT_EQ(f.intervals[0].statements, 1u);
    EXPECT_FALSE(f.intervals[0].warmup);
  }
}

}  // namespace
