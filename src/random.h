// The pseudo-random generator: xoshiro256++ (Blackman and Vigna, "Scrambled
// linear pseudorandom number generators", 2021), a 256-bit state with a
// published quality record (it passes BigCrush and PractRand), seeded
// through SplitMix64 as its authors advise.
//
// A stream is a plain value owned by whoever draws from it: each worker holds
// its own (in its variable table), so no thread-local state has to be seeded
// before use and two workers never share a cache line through it.
#pragma once

#include <cstdint>

struct RandomStream {
  uint64_t s[4];  // xoshiro256++ state; never all zero
};

// SplitMix64: `state` advances by the golden-ratio increment and the result
// is its mix. Used to expand a 64-bit seed into a stream's 256 bits.
uint64_t splitmix64Next(uint64_t* state);

// The stream of worker `worker` (1-based, global) of a run with `seed`: the
// seed and the worker number mixed through SplitMix64 into the four words.
// The same seed and worker give the same stream; different workers get
// streams that start at unrelated points of a period of 2^256 − 1.
RandomStream randomStreamFor(uint64_t seed, uint32_t worker);

// The same stream 2^128 draws on (xoshiro256's jump): a second stream of
// the same seed and worker that the first never reaches.
RandomStream jumpedStream(RandomStream r);

// A seed for a run that was given none: the wall clock and the process.
// Below 2^63, so any reader of a signed 64-bit number takes it.
uint64_t seedFromClock();

// The next 64 bits of the stream.
inline uint64_t nextRandom64(RandomStream* r) {
  uint64_t* s = r->s;
  const auto rotl = [](uint64_t x, int k) { return (x << k) | (x >> (64 - k)); };
  const uint64_t result = rotl(s[0] + s[3], 23) + s[0];
  const uint64_t t = s[1] << 17;
  s[2] ^= s[0];
  s[3] ^= s[1];
  s[1] ^= s[2];
  s[0] ^= s[3];
  s[2] ^= t;
  s[3] = rotl(s[3], 45);
  return result;
}

// The high 32 bits: xoshiro's best bits are its upper ones.
inline uint32_t nextRandom32(RandomStream* r) { return static_cast<uint32_t>(nextRandom64(r) >> 32); }

// A uniform value in 0 .. n − 1 (n ≥ 1) without bias from 32-bit values that
// `draw` gives: Lemire's multiply-shift, the high half of value × n, with the
// few low halves that would favour some results drawn again (almost always
// one value).
template <class Draw>
inline uint32_t uniformBelow(uint32_t n, Draw draw) {
  uint64_t m = static_cast<uint64_t>(draw()) * n;
  if (static_cast<uint32_t>(m) < n) {
    const uint32_t threshold = (0u - n) % n;
    while (static_cast<uint32_t>(m) < threshold) m = static_cast<uint64_t>(draw()) * n;
  }
  return static_cast<uint32_t>(m >> 32);
}

// A uniform value in 0 .. n − 1 (n ≥ 1) from the stream.
inline uint32_t randomBelow(RandomStream* r, uint32_t n) {
  return uniformBelow(n, [r] { return nextRandom32(r); });
}

// A uniform double in [0, 1) with 53 random bits.
inline double randomUnit(RandomStream* r) { return static_cast<double>(nextRandom64(r) >> 11) * 0x1.0p-53; }
