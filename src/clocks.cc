/*
 * Reads the monotonic clock and turns one reading into wrapping 32-bit milliseconds or
 * microseconds, or into whole 64-bit nanoseconds. Also reads the wall clock to the millisecond and
 * formats such a time as ISO 8601 UTC.
 */
#include "clocks.h"

#include <cstdint>
#include <cstdio>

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
  // Retries until the read succeeds, so every caller gets a filled timespec.
  while (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
  }
  return ts;
}

MsReading mymclock() { return mclockOf(readMonotonic()); }
UsReading myuclock() { return uclockOf(readMonotonic()); }
MonoTime MonotonicClock::now() noexcept {
  const timespec ts = readMonotonic();
  // Whole nanoseconds in 64 bits, with no cut to 32, so these readings do not wrap.
  return monoTimeOf(static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec));
}

UnixMs unixNow() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return UnixMs{std::chrono::milliseconds{static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000}};
}

std::string isoUtc(UnixMs at) {
  const int64_t unixMs = at.time_since_epoch().count();
  time_t s = static_cast<time_t>(unixMs / 1000);
  tm t{};
  gmtime_r(&s, &t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(unixMs % 1000));
  return buf;
}
