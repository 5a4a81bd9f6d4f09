// The open-loop schedule of rate=: starts, skips and the count behind.
#include "schedule.h"

#include <cmath>

#include "random.h"

double unitFromBits(uint64_t bits) {
  // A multiple of 2^-53 in [0, 1), moved up by one step.
  return static_cast<double>((bits >> 11) + 1) * 0x1p-53;
}

double exponentialGap(double u, double mean_ns) { return -std::log(u) * mean_ns; }

double scheduleDraw(RandomStream* rng) { return unitFromBits(nextRandom64(rng)); }

namespace {

uint64_t addGap(uint64_t t, double gap_ns) {
  double g = std::nearbyint(gap_ns);
  if (!(g < static_cast<double>(UINT64_MAX - t))) return UINT64_MAX;
  return t + static_cast<uint64_t>(g);
}

// An even schedule's start number `index`, from the anchor: computed anew
// each time, so that rounding never accumulates.
uint64_t uniformStart(const PassSchedule& s, uint64_t index) {
  return addGap(s.anchor_ns, (static_cast<double>(index) + s.phase) * s.gap_ns);
}

}  // namespace

void startSchedule(PassSchedule* s, ScheduleKind kind, double rate, uint32_t worker, uint32_t degree,
                   uint64_t anchor_ns, uint64_t end_ns, uint64_t limit_ns, double u) {
  s->kind = kind;
  s->gap_ns = 1e9 * static_cast<double>(degree) / rate;
  s->phase = degree > 0 && worker > 0 ? static_cast<double>(worker - 1) / static_cast<double>(degree) : 0.0;
  s->anchor_ns = anchor_ns;
  s->end_ns = end_ns;
  s->limit_ns = limit_ns;
  s->index = 0;
  s->next_ns = kind == ScheduleKind::Uniform ? uniformStart(*s, 0) : addGap(anchor_ns, exponentialGap(u, s->gap_ns));
}

void advanceSchedule(PassSchedule* s, double u) {
  s->index++;
  s->next_ns = s->kind == ScheduleKind::Uniform ? uniformStart(*s, s->index)
                                                 : addGap(s->next_ns, exponentialGap(u, s->gap_ns));
}

uint64_t passesBehind(uint64_t now_ns, uint64_t next_ns, uint64_t gap_ns, uint64_t end_ns) {
  if (now_ns < next_ns || next_ns >= end_ns) return 0;
  uint64_t last = now_ns < end_ns ? now_ns : end_ns - 1;
  return (last - next_ns) / (gap_ns ? gap_ns : 1) + 1;
}
