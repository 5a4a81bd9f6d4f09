// The open-loop schedule of rate=: starts, skips and the count behind.
#include "schedule.h"

#include <cmath>

double unitFromBits(uint64_t bits) {
  // A multiple of 2^-53 in [0, 1), moved up by one step.
  return static_cast<double>((bits >> 11) + 1) * 0x1p-53;
}

NanosD exponentialGap(double u, NanosD mean) { return NanosD{-std::log(u) * mean.count()}; }

RandomStream scheduleStream(uint64_t seed, uint32_t worker) {
  return jumpedStream(randomStreamFor(seed, worker));
}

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

NanosD poissonGap(PassSchedule* s) { return exponentialGap(unitFromBits(nextRandom64(&s->draws)), s->gap); }

}  // namespace

void startSchedule(PassSchedule* s, ScheduleKind kind, double rate, uint32_t worker, uint32_t degree,
                   MonoTime anchor, MonoTime end, Nanos64 limit, const RandomStream& draws) {
  s->kind = kind;
  s->gap = NanosD{1e9 * static_cast<double>(degree) / rate};
  s->phase = degree > 0 && worker > 0 ? static_cast<double>(worker - 1) / static_cast<double>(degree) : 0.0;
  s->anchor = anchor;
  s->end = end;
  s->limit = limit;
  s->draws = draws;
  s->index = 0;
  s->next = kind == ScheduleKind::Uniform ? uniformStart(*s, 0) : addGap(anchor, poissonGap(s));
}

void advanceSchedule(PassSchedule* s) {
  s->index++;
  s->next = s->kind == ScheduleKind::Uniform ? uniformStart(*s, s->index) : addGap(s->next, poissonGap(s));
}

uint64_t stepScheduleTo(PassSchedule* s, MonoTime until) {
  const MonoTime bound = until < s->end ? until : s->end;
  if (s->next >= bound) return 0;
  const uint64_t first = s->index;
  if (s->kind == ScheduleKind::Uniform) {
    // The first start at or after the bound, from its estimate; the rounding
    // of a start to the nanosecond moves it by a step at most.
    const double at = static_cast<double>((bound - s->anchor).count()) / s->gap.count() - s->phase;
    uint64_t k = at <= 0 ? 0 : at < 0x1p62 ? static_cast<uint64_t>(std::ceil(at)) : uint64_t{1} << 62;
    if (k < first) k = first;
    while (k > first && uniformStart(*s, k - 1) >= bound) k--;
    while (uniformStart(*s, k) < bound) k++;
    s->index = k;
    s->next = uniformStart(*s, k);
    return k - first;
  }
  uint64_t stepped = 0;
  for (; s->next < bound && stepped < POISSON_STEPS_COUNTED; stepped++) advanceSchedule(s);
  if (s->next >= bound) return stepped;
  // Beyond the bound of the count: the rest at the mean rate.
  const uint64_t rest =
      passesBehind(bound - Nanos64{1}, s->next, Nanos64{static_cast<uint64_t>(s->gap.count())}, s->end);
  s->index += rest;
  s->next = bound;
  return stepped + rest;
}

uint64_t passesBehind(MonoTime now, MonoTime next, Nanos64 gap, MonoTime end) {
  if (now < next || next >= end) return 0;
  const MonoTime last = now < end ? now : end - Nanos64{1};
  return (last - next) / (gap != Nanos64::zero() ? gap : Nanos64{1}) + 1;
}
