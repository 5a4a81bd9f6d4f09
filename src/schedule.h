// The open-loop schedule of rate=: when each pass of a worker is due, which
// passes are skipped under latency_limit=, and how many are behind. Its
// times are readings of the monotonic nanosecond clock (clocks.h). A
// schedule is a plain record that owns everything its due times follow from
// (its gaps' random stream included), so that the same seed and worker give
// the same due times, whatever the worker does meanwhile.
#pragma once

#include <cstdint>

#include "clocks.h"
#include "random.h"

enum class ScheduleKind : uint32_t {
  Poisson = 0,  // exponential gaps, as independent arrivals
  Uniform = 1,  // even gaps; the workers' starts interleave
};

// One worker's schedule of pass starts.
struct PassSchedule {
  ScheduleKind kind;
  NanosD gap;       // mean gap between two starts of this worker (degree / rate)
  double phase;     // uniform: this worker's offset, in gaps (0 .. 1)
  MonoTime anchor;  // the run's start: the schedule's time zero
  MonoTime end;     // no pass is due at or after this (MonoTime::max(): no end)
  Nanos64 limit;    // latency_limit: a pass due longer ago than this is skipped (zero: none)
  RandomStream draws;  // Poisson: the stream of its gaps, its own
  MonoTime next;    // when the next pass is due
  uint64_t index;   // passes taken off the schedule so far: the next one's number
};

// A uniform draw in (0, 1] from 64 random bits (the upper 53 of them), never
// 0, so that its logarithm is finite.
double unitFromBits(uint64_t bits);
// The gap of a Poisson process whose mean gap is `mean`, by inversion of a
// uniform draw `u` in (0, 1]: −ln(u) × mean.
NanosD exponentialGap(double u, NanosD mean);

// The stream a worker's Poisson gaps are drawn from: the worker's own random
// stream (randomStreamFor) 2^128 draws on. The gaps never take a draw from
// the worker's values, and the due times follow from the seed and the worker
// number alone.
RandomStream scheduleStream(uint64_t seed, uint32_t worker);

// Sets up worker `worker`'s (1 for the first) schedule of `degree` workers
// sharing `rate` passes per second; its first start is due one gap (Poisson:
// the first draw of `draws`) or its phase (uniform) after `anchor`.
void startSchedule(PassSchedule* s, ScheduleKind kind, double rate, uint32_t worker, uint32_t degree,
                   MonoTime anchor, MonoTime end, Nanos64 limit, const RandomStream& draws);
// Moves on to the next start.
void advanceSchedule(PassSchedule* s);
// Whether the schedule has no further pass before its end.
inline bool scheduleOver(const PassSchedule& s) { return s.next >= s.end; }
// Under latency_limit: whether the next pass is due longer ago than the
// limit at `now`, and is to be skipped (a pass due exactly the limit ago
// still runs).
inline bool nextPassTooLate(const PassSchedule& s, MonoTime now) {
  return s.limit != Nanos64::zero() && !scheduleOver(s) && s.next < now && now - s.next > s.limit;
}
// Under latency_limit: whether a pass due at `due` that ended at `ended` was
// late, its latency counting from when it was due.
inline bool passLate(const PassSchedule& s, MonoTime due, MonoTime ended) {
  return s.limit != Nanos64::zero() && ended > due && ended - due > s.limit;
}
// The most passes behind a Poisson schedule counts by stepping through their
// draws, so that a worker far behind still ends at once (a few milliseconds;
// a tenth of a second in a sanitizer build); passes beyond are counted at the
// mean rate.
constexpr uint64_t POISSON_STEPS_COUNTED = uint64_t{1} << 16;
// Moves the schedule on to `until`, past every pass due before it (and
// before its end), and returns how many there were: exact for an even
// schedule, which counts them at once, and for a Poisson one up to
// POISSON_STEPS_COUNTED passes.
uint64_t stepScheduleTo(PassSchedule* s, MonoTime until);
// Passes due but not started at `now`, when the next one not started is due
// at `next`, the mean gap is `gap` and nothing is due at or after `end`, for
// a reader that has no schedule of its own to step (main, while the worker
// runs): exact for an even schedule, the expected count for a Poisson one.
uint64_t passesBehind(MonoTime now, MonoTime next, Nanos64 gap, MonoTime end);
