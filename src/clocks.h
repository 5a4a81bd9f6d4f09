// The two monotonic clocks the run measures in: milliseconds for pass times
// and the run's length, microseconds for latencies. Both are cheap and keep
// no state, so every worker reads them for every statement.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <ratio>

// The unit of the loop's pauses: 100 microseconds, as the script's WAIT,
// SLEEP and TRANWAIT count them. A whole unit (a second is 10000 of them);
// coarser durations convert to it implicitly, finer ones only by a cast.
using PauseUnits = std::chrono::duration<uint32_t, std::ratio<1, 10000>>;

uint32_t mymclock();  // monotonic milliseconds, mod 2^32
uint32_t myuclock();  // monotonic microseconds, mod 2^32
// Monotonic nanoseconds, whole: the clock of pass latencies and of rate='s
// schedule, whose times must not wrap.
uint64_t monotonicNs();
// The conversions behind the two clocks, for one reading of the clock.
uint32_t mclockOf(const struct timespec& ts);
uint32_t uclockOf(const struct timespec& ts);
