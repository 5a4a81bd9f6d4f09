#include "clocks.h"

#include <cstdint>

// 64-bit products first, then the cut to 32 bits: readings wrap modulo 2^32
// and callers take differences of two readings modulo 2^32.
uint32_t mclockOf(const struct timespec& ts) {
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                               static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

uint32_t uclockOf(const struct timespec& ts) {
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000000u +
                               static_cast<uint64_t>(ts.tv_nsec) / 1000u);
}

static struct timespec monotonicNow() {
  struct timespec ts;
  while (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
  }
  return ts;
}

uint32_t mymclock() { return mclockOf(monotonicNow()); }
uint32_t myuclock() { return uclockOf(monotonicNow()); }
uint64_t monotonicNs() {
  const timespec ts = monotonicNow();
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}
