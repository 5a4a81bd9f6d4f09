// The monotonic clocks the run measures in: milliseconds for pass times and
// the run's length, microseconds for latencies, nanoseconds for pass
// latencies and rate='s schedule. They are cheap and keep no state, so every
// worker reads them for every statement. The readings of the first two count
// modulo 2^32, so such a reading is a type of its own that gives the time
// since another one; the durations are std::chrono's. Then the wall clock,
// for the times of day a run is given and shows.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <ratio>
#include <string>

// The unit of the loop's pauses: 100 microseconds, as the script's WAIT,
// SLEEP and TRANWAIT count them. A whole unit (a second is 10000 of them);
// coarser durations convert to it implicitly, finer ones only by a cast.
using PauseUnits = std::chrono::duration<uint32_t, std::ratio<1, 10000>>;

// Durations of 32 bits, as the two clocks give them and the script counts.
using Seconds32 = std::chrono::duration<uint32_t>;
using Millis32 = std::chrono::duration<uint32_t, std::milli>;
using Micros32 = std::chrono::duration<uint32_t, std::micro>;
// The measured length of a run (E), as the summaries and the results give
// it: signed 32-bit milliseconds.
using RunLength = std::chrono::duration<int32_t, std::milli>;

// A reading of a clock that counts ticks of `Tick` modulo 2^32. Only its
// distance to another reading means anything: since() is the time from an
// earlier reading, right across a wrap as long as less than 2^32 ticks lie
// between them (49.7 days of milliseconds, 71.6 minutes of microseconds);
// before() orders two readings less than 2^31 ticks apart.
template <typename Tick>
class WrappingReading {
 public:
  WrappingReading() = default;
  constexpr explicit WrappingReading(uint32_t ticks) : ticks_(ticks) {}
  constexpr Tick since(WrappingReading earlier) const { return Tick{ticks_ - earlier.ticks_}; }
  constexpr bool before(WrappingReading other) const {
    return static_cast<int32_t>(ticks_ - other.ticks_) < 0;
  }
  constexpr WrappingReading operator+(Tick later) const { return WrappingReading{ticks_ + later.count()}; }
  constexpr WrappingReading& operator+=(Tick later) { return *this = *this + later; }
  // The count itself, for a store that holds it bare (an atomic).
  constexpr uint32_t ticks() const { return ticks_; }
  friend constexpr bool operator==(WrappingReading, WrappingReading) = default;

 private:
  uint32_t ticks_;
};
using MsReading = WrappingReading<Millis32>;  // a reading of the millisecond clock
using UsReading = WrappingReading<Micros32>;  // a reading of the microsecond clock

MsReading mymclock();  // monotonic milliseconds, mod 2^32
UsReading myuclock();  // monotonic microseconds, mod 2^32
// Monotonic nanoseconds, whole, as a std::chrono clock: the clock of pass
// latencies and of rate='s schedule, whose times must not wrap (64 bits hold
// 584 years). Unsigned, as the figures that publish its readings are.
struct MonotonicClock {
  using rep = uint64_t;
  using period = std::nano;
  using duration = std::chrono::duration<rep, period>;
  using time_point = std::chrono::time_point<MonotonicClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};
using Nanos64 = MonotonicClock::duration;
using Micros64 = std::chrono::duration<uint64_t, std::micro>;
using NanosD = std::chrono::duration<double, std::nano>;  // a mean or a drawn gap, not yet rounded
using MonoTime = MonotonicClock::time_point;
// A reading as a worker's figures hold it (an atomic of 64 bits), and back.
constexpr uint64_t nsOf(MonoTime t) { return t.time_since_epoch().count(); }
constexpr MonoTime monoTimeOf(uint64_t ns) { return MonoTime{Nanos64{ns}}; }
// The conversions behind the millisecond and microsecond clocks, for one
// reading of the clock.
MsReading mclockOf(const struct timespec& ts);
UsReading uclockOf(const struct timespec& ts);

// A time of the wall clock, to the millisecond: start= and the times the
// results show; never a reading of the monotonic clocks above.
using UnixMs = std::chrono::sys_time<std::chrono::milliseconds>;
// The wall clock, to the millisecond.
UnixMs unixNow();
// ISO 8601 UTC with milliseconds: 2026-12-13T16:45:00.250Z.
std::string isoUtc(UnixMs t);
