// The open-loop schedule of rate=: starts, skips and the count behind.
#include "schedule.h"

#include <cmath>

#include "random.h"

double unitFromBits(uint64_t bits) {
  // A multiple of 2^-53 in [0, 1), moved up by one step.
  return static_cast<double>((bits >> 11) + 1) * 0x1p-53;
}

NanosD exponentialGap(double u, NanosD mean) { return NanosD{-std::log(u) * mean.count()}; }

double scheduleDraw(RandomStream* rng) { return unitFromBits(nextRandom64(rng)); }

namespace {

// `t` and `gap` to the nearest nanosecond; no end when the sum does not fit.
MonoTime addGap(MonoTime t, NanosD gap) {
  double g = std::nearbyint(gap.count());
  if (!(g < static_cast<double>((MonoTime::max() - t).count()))) return MonoTime::max();
  return t + Nanos64{static_cast<uint64_t>(g)};
}

// An even schedule's start number `index`, from the anchor: computed anew
// each time, so that rounding never accumulates.
MonoTime uniformStart(const PassSchedule& s, uint64_t index) {
  return addGap(s.anchor, (static_cast<double>(index) + s.phase) * s.gap);
}

}  // namespace

void startSchedule(PassSchedule* s, ScheduleKind kind, double rate, uint32_t worker, uint32_t degree,
                   MonoTime anchor, MonoTime end, Nanos64 limit, double u) {
  s->kind = kind;
  s->gap = NanosD{1e9 * static_cast<double>(degree) / rate};
  s->phase = degree > 0 && worker > 0 ? static_cast<double>(worker - 1) / static_cast<double>(degree) : 0.0;
  s->anchor = anchor;
  s->end = end;
  s->limit = limit;
  s->index = 0;
  s->next = kind == ScheduleKind::Uniform ? uniformStart(*s, 0) : addGap(anchor, exponentialGap(u, s->gap));
}

void advanceSchedule(PassSchedule* s, double u) {
  s->index++;
  s->next = s->kind == ScheduleKind::Uniform ? uniformStart(*s, s->index)
                                             : addGap(s->next, exponentialGap(u, s->gap));
}

uint64_t passesBehind(MonoTime now, MonoTime next, Nanos64 gap, MonoTime end) {
  if (now < next || next >= end) return 0;
  const MonoTime last = now < end ? now : end - Nanos64{1};
  return (last - next) / (gap != Nanos64::zero() ? gap : Nanos64{1}) + 1;
}
