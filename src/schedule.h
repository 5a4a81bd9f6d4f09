// The open-loop schedule of rate=: when each pass of a worker is due, which
// passes are skipped under latency_limit=, and how many are behind. Its
// times are readings of the monotonic nanosecond clock (clocks.h).
#pragma once

#include <cstdint>

#include "clocks.h"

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
  MonoTime next;    // when the next pass is due
  uint64_t index;   // starts drawn so far (uniform: the next one's number)
};

struct RandomStream;

// A uniform draw in (0, 1] from 64 random bits (the upper 53 of them), never
// 0, so that its logarithm is finite.
double unitFromBits(uint64_t bits);
// The gap of a Poisson process whose mean gap is `mean`, by inversion of a
// uniform draw `u` in (0, 1]: −ln(u) × mean.
NanosD exponentialGap(double u, NanosD mean);

// The next unit draw of a worker's random stream: the one place the
// schedule takes its randomness from.
double scheduleDraw(RandomStream* rng);

// Sets up worker `worker`'s (1 for the first) schedule of `degree` workers
// sharing `rate` passes per second; its first start is due one draw (Poisson)
// or its phase (uniform) after `anchor`. `u`: a unit draw, Poisson only.
void startSchedule(PassSchedule* s, ScheduleKind kind, double rate, uint32_t worker, uint32_t degree,
                   MonoTime anchor, MonoTime end, Nanos64 limit, double u);
// Moves on to the next start; `u`: a unit draw, Poisson only.
void advanceSchedule(PassSchedule* s, double u);
// Whether the schedule has no further pass before its end.
inline bool scheduleOver(const PassSchedule& s) { return s.next >= s.end; }
// Under latency_limit: the passes due more than the limit before `now` are
// skipped (the schedule moves past them); returns how many. `draw` gives
// the unit draws.
template <class Draw>
uint64_t skipLatePasses(PassSchedule* s, MonoTime now, Draw&& draw) {
  if (s->limit == Nanos64::zero()) return 0;
  uint64_t skipped = 0;
  while (!scheduleOver(*s) && s->next < now && now - s->next > s->limit) {
    advanceSchedule(s, s->kind == ScheduleKind::Poisson ? draw() : 0.0);
    skipped++;
  }
  return skipped;
}
// Passes due but not started at `now`, when the next one not started is due
// at `next`, the mean gap is `gap` and nothing is due at or after `end`:
// exact for an even schedule, the expected count for a Poisson one.
uint64_t passesBehind(MonoTime now, MonoTime next, Nanos64 gap, MonoTime end);
