#include "clocks.h"

#include <cstdint>

// 64-bit products first, then the cut to 32 bits: readings wrap modulo 2^32
// and callers take differences of two readings modulo 2^32.
MsReading mclockOf(const struct timespec& ts) {
  return MsReading{static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                                         static_cast<uint64_t>(ts.tv_nsec) / 1000000u)};
}

UsReading uclockOf(const struct timespec& ts) {
  return UsReading{static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000000u +
                                         static_cast<uint64_t>(ts.tv_nsec) / 1000u)};
}

static struct timespec readMonotonic() {
  struct timespec ts;
  while (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
  }
  return ts;
}

MsReading mymclock() { return mclockOf(readMonotonic()); }
UsReading myuclock() { return uclockOf(readMonotonic()); }
MonoTime MonotonicClock::now() noexcept {
  const timespec ts = readMonotonic();
  return monoTimeOf(static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec));
}
