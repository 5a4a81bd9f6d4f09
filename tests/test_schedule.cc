// The open-loop schedule of rate=: the draws, the gaps, the starts of even
// and Poisson schedules, catching up and skipping under latency_limit=, and
// the count of passes behind.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ostream>
#include <vector>

#include "schedule.h"
#include "random.h"

// A reading as a failure shows it.
void PrintTo(const MonoTime& t, std::ostream* os) { *os << nsOf(t) << " ns"; }

namespace {

constexpr MonoTime ANCHOR = monoTimeOf(1000000000);  // the run's start: 1 s on the monotonic clock
constexpr Nanos64 MS = std::chrono::milliseconds{1};
constexpr Nanos64 NS{1};
constexpr MonoTime NO_END = MonoTime::max();

// Unit draws given one by one, as the worker's stream would.
struct Draws {
  std::vector<double> u;
  size_t next = 0;
  double operator()() { return u.at(next++); }
};

}  // namespace

TEST(Schedule, UnitDrawsAreInZeroToOneNeverZero) {
  struct Case {
    uint64_t bits;
    double u;
  } cases[] = {
      {0, 0x1p-53},                         // the smallest: one step above 0
      {UINT64_MAX, 1.0},                    // the largest: 1 itself
      {0x8000000000000000u, 0.5 + 0x1p-53}, // the top bit alone: one half
      {0x800u, 2 * 0x1p-53},                // the lowest bit that counts
      {0x7FFu, 0x1p-53},                    // below it nothing counts
  };
  for (const Case& c : cases) EXPECT_EQ(unitFromBits(c.bits), c.u) << c.bits;
}

TEST(Schedule, ExponentialGapsByInversion) {
  EXPECT_EQ(exponentialGap(1.0, NanosD{1000}).count(), 0.0);
  EXPECT_NEAR(exponentialGap(0.5, NanosD{1000}).count(), 693.1471805599453, 1e-9);
  EXPECT_NEAR(exponentialGap(0.25, 20 * MS).count(), 27725887.22239781, 1e-6);
  // The longest gap a draw can give: 53 × ln 2 ≈ 36.7 mean gaps.
  EXPECT_NEAR(exponentialGap(0x1p-53, NanosD{1}).count(), 36.7368005696771, 1e-9);
}

// rate=200 over degree=4: 50 passes a second each, one every 20 ms; the
// workers' starts interleave, so the process starts one every 5 ms.
TEST(Schedule, UniformStartsAreEvenAndInterleaved) {
  const MonoTime first[] = {ANCHOR, ANCHOR + 5 * MS, ANCHOR + 10 * MS, ANCHOR + 15 * MS};
  for (uint32_t w = 1; w <= 4; w++) {
    PassSchedule s;
    startSchedule(&s, ScheduleKind::Uniform, 200, w, 4, ANCHOR, NO_END, Nanos64::zero(), 0.0);
    EXPECT_EQ(s.gap, 20 * MS);
    EXPECT_EQ(s.next, first[w - 1]) << w;
    advanceSchedule(&s, 0.0);
    EXPECT_EQ(s.next, first[w - 1] + 20 * MS) << w;
    advanceSchedule(&s, 0.0);
    EXPECT_EQ(s.next, first[w - 1] + 40 * MS) << w;
  }
  // Computed from the anchor each time: a gap of a third of a second does
  // not drift after 3,000,000 starts.
  PassSchedule s;
  startSchedule(&s, ScheduleKind::Uniform, 3, 1, 1, ANCHOR, NO_END, Nanos64::zero(), 0.0);
  for (int i = 0; i < 3000000; i++) advanceSchedule(&s, 0.0);
  EXPECT_EQ(s.next, ANCHOR + 1000000 * 1000 * MS);
}

TEST(Schedule, PoissonStartsFollowTheDraws) {
  PassSchedule s;
  startSchedule(&s, ScheduleKind::Poisson, 200, 2, 4, ANCHOR, NO_END, Nanos64::zero(), 0.5);
  // 20 ms × ln 2, to the nearest nanosecond.
  EXPECT_EQ(s.next, ANCHOR + 13862944 * NS);
  advanceSchedule(&s, 0.25);  // + 20 ms × ln 4
  EXPECT_EQ(s.next, ANCHOR + (13862944 + 27725887) * NS);
  advanceSchedule(&s, 1.0);  // a gap of nothing: two passes due at once
  EXPECT_EQ(s.next, ANCHOR + (13862944 + 27725887) * NS);
}

// The worker's own stream gives gaps of the right law: for an exponential
// law the mean is the mean gap and the coefficient of variation is 1.
TEST(Schedule, DrawnGapsAreExponential) {
  RandomStream rng = randomStreamFor(42, 3);
  const int n = 200000;
  double sum = 0, sum2 = 0;
  for (int i = 0; i < n; i++) {
    double g = exponentialGap(scheduleDraw(&rng), NanosD{1000}).count();
    sum += g;
    sum2 += g * g;
  }
  double mean = sum / n;
  double sd = std::sqrt(sum2 / n - mean * mean);
  EXPECT_NEAR(mean, 1000, 10);
  EXPECT_NEAR(sd / mean, 1.0, 0.02);
}

TEST(Schedule, ItEndsAtTheRunsEnd) {
  PassSchedule s;
  startSchedule(&s, ScheduleKind::Uniform, 10, 1, 1, ANCHOR, ANCHOR + 250 * MS, Nanos64::zero(), 0.0);
  int starts = 0;
  for (; !scheduleOver(s); advanceSchedule(&s, 0.0)) starts++;
  EXPECT_EQ(starts, 3);  // at 0, 100 and 200 ms
}

// Behind the schedule, nothing is skipped without a limit: every pass runs,
// at once. With latency_limit=50, the passes due more than 50 ms ago are
// skipped; one due exactly 50 ms ago still runs.
TEST(Schedule, CatchingUpAndSkipping) {
  struct Case {
    const char* what;
    Nanos64 limit;
    MonoTime now;
    uint64_t skipped;
    MonoTime next;
  } cases[] = {
      {"no limit", Nanos64::zero(), ANCHOR + 200 * MS, 0, ANCHOR},
      {"on time", 50 * MS, ANCHOR, 0, ANCHOR},
      {"not yet due", 50 * MS, ANCHOR - 5 * MS, 0, ANCHOR},
      {"late by the limit", 50 * MS, ANCHOR + 50 * MS, 0, ANCHOR},
      {"later", 50 * MS, ANCHOR + 50 * MS + NS, 1, ANCHOR + 20 * MS},
      {"200 ms behind", 50 * MS, ANCHOR + 200 * MS, 8, ANCHOR + 160 * MS},
      {"210 ms behind", 50 * MS, ANCHOR + 210 * MS, 8, ANCHOR + 160 * MS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PassSchedule s;
    startSchedule(&s, ScheduleKind::Uniform, 50, 1, 1, ANCHOR, NO_END, c.limit, 0.0);
    EXPECT_EQ(skipLatePasses(&s, c.now, [] { return 0.0; }), c.skipped);
    EXPECT_EQ(s.next, c.next);
  }
  // A Poisson schedule skips along its draws: gaps of 20 ms × ln 2, ln 4, ln 2.
  PassSchedule s;
  startSchedule(&s, ScheduleKind::Poisson, 50, 1, 1, ANCHOR, NO_END, 10 * MS, 0.5);
  Draws d{{0.25, 0.5}};
  EXPECT_EQ(skipLatePasses(&s, ANCHOR + 60 * MS, d), 2u);
  EXPECT_EQ(s.next, ANCHOR + (13862944 + 27725887 + 13862944) * NS);
  EXPECT_EQ(d.next, 2u);
  // Nothing is skipped past the end.
  startSchedule(&s, ScheduleKind::Uniform, 50, 1, 1, ANCHOR, ANCHOR + 100 * MS, 10 * MS, 0.0);
  EXPECT_EQ(skipLatePasses(&s, ANCHOR + 10000 * MS, [] { return 0.0; }), 5u);
  EXPECT_TRUE(scheduleOver(s));
}

TEST(Schedule, PassesBehind) {
  const Nanos64 gap = 20 * MS;
  struct Case {
    const char* what;
    MonoTime now, next, end;
    uint64_t behind;
  } cases[] = {
      {"next not due", ANCHOR - NS, ANCHOR, NO_END, 0},
      {"next due now", ANCHOR, ANCHOR, NO_END, 1},
      {"two and a half gaps on", ANCHOR + 50 * MS, ANCHOR, NO_END, 3},
      {"the end comes first", ANCHOR + 50 * MS, ANCHOR, ANCHOR + 20 * MS, 1},
      {"the next is after the end", ANCHOR + 50 * MS, ANCHOR + 30 * MS, ANCHOR + 30 * MS, 0},
      {"a worker that ended", ANCHOR + 50 * MS, NO_END, NO_END, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(passesBehind(c.now, c.next, gap, c.end), c.behind) << c.what;
}
