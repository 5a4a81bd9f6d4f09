// The open-loop schedule of rate=: the draws, the gaps, the starts of even
// and Poisson schedules, catching up and skipping under latency_limit=, and
// the count of passes behind, the stepping to a time that counts them, and
// the stream the gaps are drawn from.
#include <gtest/gtest.h>

#include <algorithm>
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
    startSchedule(&s, ScheduleKind::Uniform, 200, w, 4, ANCHOR, NO_END, Nanos64::zero(),
                  scheduleStream(1, w));
    EXPECT_EQ(s.gap, 20 * MS);
    EXPECT_EQ(s.next, first[w - 1]) << w;
    advanceSchedule(&s);
    EXPECT_EQ(s.next, first[w - 1] + 20 * MS) << w;
    advanceSchedule(&s);
    EXPECT_EQ(s.next, first[w - 1] + 40 * MS) << w;
  }
  // Computed from the anchor each time: a gap of a third of a second does
  // not drift after 3,000,000 starts.
  PassSchedule s;
  startSchedule(&s, ScheduleKind::Uniform, 3, 1, 1, ANCHOR, NO_END, Nanos64::zero(), scheduleStream(1, 1));
  for (int i = 0; i < 3000000; i++) advanceSchedule(&s);
  EXPECT_EQ(s.next, ANCHOR + 1000000 * 1000 * MS);
}

// A Poisson schedule's gaps are the exponential gaps of its own stream's
// draws, in order, each rounded to the nanosecond: the first is due one gap
// after the anchor.
TEST(Schedule, PoissonStartsFollowTheirOwnDraws) {
  const RandomStream draws = scheduleStream(42, 3);
  PassSchedule s;
  startSchedule(&s, ScheduleKind::Poisson, 200, 2, 4, ANCHOR, NO_END, Nanos64::zero(), draws);
  RandomStream copy = draws;
  MonoTime due = ANCHOR;
  for (int i = 0; i < 1000; i++) {
    const double gap = exponentialGap(unitFromBits(nextRandom64(&copy)), 20 * MS).count();
    due += Nanos64{static_cast<uint64_t>(std::nearbyint(gap))};
    ASSERT_EQ(s.next, due) << i;
    advanceSchedule(&s);
  }
}

// The stream of a worker's gaps follows from the seed and the worker number
// alone, so that a run's due times can be rebuilt from its seed: these are
// seed 42's first three for worker 3 at 200 passes a second over 4 workers.
// A change here changes every replayed schedule.
TEST(Schedule, TheSeedGivesTheDueTimes) {
  PassSchedule s;
  startSchedule(&s, ScheduleKind::Poisson, 200, 3, 4, ANCHOR, NO_END, Nanos64::zero(), scheduleStream(42, 3));
  std::vector<uint64_t> offsets;
  for (int i = 0; i < 3; i++, advanceSchedule(&s)) offsets.push_back((s.next - ANCHOR).count());
  EXPECT_EQ(offsets, (std::vector<uint64_t>{13291801, 21909820, 34007752}));
  // Another worker, or another seed, gives another schedule.
  PassSchedule other;
  startSchedule(&other, ScheduleKind::Poisson, 200, 3, 4, ANCHOR, NO_END, Nanos64::zero(),
                scheduleStream(42, 4));
  EXPECT_NE((other.next - ANCHOR).count(), offsets[0]);
  startSchedule(&other, ScheduleKind::Poisson, 200, 3, 4, ANCHOR, NO_END, Nanos64::zero(),
                scheduleStream(43, 3));
  EXPECT_NE((other.next - ANCHOR).count(), offsets[0]);
}

// The schedule's stream is the worker's own, 2^128 draws on: the jump is a
// polynomial in the generator's step, so it commutes with a draw; and the
// jumped stream does not start where the worker's values do.
TEST(Schedule, TheGapsStreamIsTheWorkersJumpedAhead) {
  RandomStream worker = randomStreamFor(7, 2);
  RandomStream jumped = jumpedStream(worker);
  RandomStream drawnThenJumped = worker;
  nextRandom64(&drawnThenJumped);
  drawnThenJumped = jumpedStream(drawnThenJumped);
  nextRandom64(&jumped);
  for (int i = 0; i < 4; i++) EXPECT_EQ(jumped.s[i], drawnThenJumped.s[i]) << i;
  RandomStream a = randomStreamFor(7, 2), b = scheduleStream(7, 2);
  int same = 0;
  for (int i = 0; i < 1000; i++) same += nextRandom64(&a) == nextRandom64(&b);
  EXPECT_EQ(same, 0);
}

// The stream's gaps are of the right law: for an exponential law the mean is
// the mean gap and the coefficient of variation is 1.
TEST(Schedule, DrawnGapsAreExponential) {
  PassSchedule s;
  startSchedule(&s, ScheduleKind::Poisson, 1e6, 1, 1, ANCHOR, NO_END, Nanos64::zero(), scheduleStream(42, 3));
  const int n = 200000;
  double sum = 0, sum2 = 0;
  std::vector<double> gaps;
  gaps.reserve(n);
  for (int i = 0; i < n; i++) {
    const MonoTime before = s.next;
    advanceSchedule(&s);
    const double g = static_cast<double>((s.next - before).count());
    gaps.push_back(g);
    sum += g;
    sum2 += g * g;
  }
  double mean = sum / n;
  double sd = std::sqrt(sum2 / n - mean * mean);
  EXPECT_NEAR(mean, 1000, 10);
  EXPECT_NEAR(sd / mean, 1.0, 0.02);
  // The quartiles of an exponential gap of mean m: m·ln(4/3), m·ln 2, m·ln 4
  // (to within about four standard errors of 200,000 draws).
  std::sort(gaps.begin(), gaps.end());
  EXPECT_NEAR(gaps[n / 4], 1000 * std::log(4.0 / 3), 5);
  EXPECT_NEAR(gaps[n / 2], 1000 * std::log(2.0), 7);
  EXPECT_NEAR(gaps[3 * n / 4], 1000 * std::log(4.0), 12);
}

TEST(Schedule, ItEndsAtTheRunsEnd) {
  PassSchedule s;
  startSchedule(&s, ScheduleKind::Uniform, 10, 1, 1, ANCHOR, ANCHOR + 250 * MS, Nanos64::zero(),
                scheduleStream(1, 1));
  int starts = 0;
  for (; !scheduleOver(s); advanceSchedule(&s)) starts++;
  EXPECT_EQ(starts, 3);  // at 0, 100 and 200 ms
}

// Behind the schedule, nothing is skipped without a limit: every pass runs,
// at once. With latency_limit=50, a pass due more than 50 ms ago is
// skipped; one due exactly 50 ms ago still runs; nothing at or after the
// end is.
TEST(Schedule, APassDueLongerAgoThanTheLimitIsTooLate) {
  struct Case {
    const char* what;
    Nanos64 limit;
    MonoTime now;
    bool too_late;
  } cases[] = {
      {"no limit", Nanos64::zero(), ANCHOR + 200 * MS, false},
      {"on time", 50 * MS, ANCHOR, false},
      {"not yet due", 50 * MS, ANCHOR - 5 * MS, false},
      {"late by the limit", 50 * MS, ANCHOR + 50 * MS, false},
      {"later", 50 * MS, ANCHOR + 50 * MS + NS, true},
      {"200 ms behind", 50 * MS, ANCHOR + 200 * MS, true},
  };
  for (const Case& c : cases) {
    PassSchedule s;
    startSchedule(&s, ScheduleKind::Uniform, 50, 1, 1, ANCHOR, NO_END, c.limit, scheduleStream(1, 1));
    EXPECT_EQ(nextPassTooLate(s, c.now), c.too_late) << c.what;
  }
  PassSchedule s;
  startSchedule(&s, ScheduleKind::Uniform, 50, 1, 1, ANCHOR, ANCHOR + 100 * MS, 10 * MS,
                scheduleStream(1, 1));
  int skipped = 0;
  for (; nextPassTooLate(s, ANCHOR + 10000 * MS); advanceSchedule(&s)) skipped++;
  EXPECT_EQ(skipped, 5);
  EXPECT_TRUE(scheduleOver(s));
}

// A pass is late when it ended longer than the limit after it was due,
// however soon after it started.
TEST(Schedule, LatenessCountsFromWhenThePassWasDue) {
  PassSchedule s;
  startSchedule(&s, ScheduleKind::Uniform, 50, 1, 1, ANCHOR, NO_END, 50 * MS, scheduleStream(1, 1));
  EXPECT_FALSE(passLate(s, ANCHOR, ANCHOR + 50 * MS));
  EXPECT_TRUE(passLate(s, ANCHOR, ANCHOR + 50 * MS + NS));
  s.limit = Nanos64::zero();
  EXPECT_FALSE(passLate(s, ANCHOR, ANCHOR + 5000 * MS));
}

// Stepping to a time passes every pass due before it, and counts them
// exactly as taking them one by one does: for even gaps that do not fall on
// whole nanoseconds, over four interleaved workers, at times on and just
// beside the due times; and for Poisson gaps. Nothing at or after the end
// counts.
TEST(Schedule, SteppingToATimeCountsEveryPassDueBeforeIt) {
  for (ScheduleKind kind : {ScheduleKind::Uniform, ScheduleKind::Poisson}) {
    for (uint32_t w = 1; w <= 4; w++) {
      SCOPED_TRACE(std::string(kind == ScheduleKind::Uniform ? "uniform" : "poisson") + ", worker " +
                   std::to_string(w));
      const MonoTime end = ANCHOR + 1000 * MS;
      PassSchedule ref;
      startSchedule(&ref, kind, 70, w, 4, ANCHOR, end, Nanos64::zero(), scheduleStream(9, w));
      // The due times, one by one.
      std::vector<MonoTime> due;
      PassSchedule one = ref;
      for (; !scheduleOver(one); advanceSchedule(&one)) due.push_back(one.next);
      std::vector<MonoTime> times = {ANCHOR, end, end + 1000 * MS};
      for (MonoTime t : due) times.insert(times.end(), {t - NS, t, t + NS});
      for (MonoTime t : times) {
        uint64_t want = 0;
        for (MonoTime d : due) want += d < t;
        PassSchedule s = ref;
        EXPECT_EQ(stepScheduleTo(&s, t), want) << nsOf(t);
        EXPECT_EQ(s.index, want);
        EXPECT_EQ(s.next, want < due.size() ? due[want] : one.next);
        // From where it stands, a second step to the same time counts none.
        EXPECT_EQ(stepScheduleTo(&s, t), 0u);
      }
      // In two steps, as the run steps past the warm-up first.
      PassSchedule s = ref;
      const uint64_t first = stepScheduleTo(&s, ANCHOR + 400 * MS);
      EXPECT_EQ(first + stepScheduleTo(&s, end), due.size());
    }
  }
}

// Far behind a Poisson schedule, the passes beyond the most that are stepped
// through are counted at the mean rate: 100 million due in a second, within
// a few of their standard deviations (10,000) of it.
TEST(Schedule, FarBehindAPoissonScheduleTheRestIsCountedAtTheMeanRate) {
  PassSchedule s;
  const MonoTime end = ANCHOR + 1000 * MS;
  startSchedule(&s, ScheduleKind::Poisson, 1e8, 1, 1, ANCHOR, end, Nanos64::zero(), scheduleStream(5, 1));
  const uint64_t due = stepScheduleTo(&s, end);
  EXPECT_NEAR(static_cast<double>(due), 1e8, 50000);
  EXPECT_TRUE(scheduleOver(s));
}

// The passes due in a run of T at a rate: for even gaps, rate × T exactly
// (the one due at T itself is not the run's); over 10 s at 0.5 a second,
// five.
TEST(Schedule, ARunOfTHoldsRateTimesTPasses) {
  const struct {
    double rate;
    uint32_t degree;
    uint64_t seconds, due;
  } cases[] = {{0.5, 1, 10, 5}, {2000, 10, 3, 6000}, {100, 2, 6, 600}, {3, 1, 1, 3}, {1, 4, 10, 10}};
  for (const auto& c : cases) {
    uint64_t due = 0;
    for (uint32_t w = 1; w <= c.degree; w++) {
      PassSchedule s;
      const MonoTime end = ANCHOR + std::chrono::seconds{c.seconds};
      startSchedule(&s, ScheduleKind::Uniform, c.rate, w, c.degree, ANCHOR, end, Nanos64::zero(),
                    scheduleStream(1, w));
      due += stepScheduleTo(&s, end);
      EXPECT_TRUE(scheduleOver(s));
    }
    EXPECT_EQ(due, c.due) << c.rate << " over " << c.degree << " for " << c.seconds << " s";
  }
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
