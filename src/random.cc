#include "random.h"

#include <unistd.h>

#include <ctime>

uint64_t splitmix64Next(uint64_t* state) {
  uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

RandomStream randomStreamFor(uint64_t seed, uint32_t worker) {
  // The worker number is mixed in before the seed's own expansion, so that
  // seed s of worker w and seed s + 1 of worker w share nothing.
  uint64_t mixer = static_cast<uint64_t>(worker);
  uint64_t state = seed ^ splitmix64Next(&mixer);
  RandomStream r;
  for (uint64_t& word : r.s) word = splitmix64Next(&state);
  // SplitMix64 is a bijection of its state, so four successive outputs are
  // never all zero; the check keeps that promise visible.
  if ((r.s[0] | r.s[1] | r.s[2] | r.s[3]) == 0) r.s[0] = 1;
  return r;
}

RandomStream jumpedStream(RandomStream r) {
  // The authors' jump polynomial: the state 2^128 steps on is the sum (xor)
  // of the states at the steps whose bits it sets.
  static constexpr uint64_t kJump[] = {0x180ec6d33cfd0aba, 0xd5a61266f0c9392c, 0xa9582618e03fc9aa,
                                       0x39abdc4529b1661c};
  RandomStream sum{{0, 0, 0, 0}};
  for (uint64_t word : kJump)
    for (int b = 0; b < 64; b++) {
      if (word & uint64_t{1} << b)
        for (int i = 0; i < 4; i++) sum.s[i] ^= r.s[i];
      nextRandom64(&r);
    }
  return sum;
}

uint64_t seedFromClock() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  uint64_t state = static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
  state ^= static_cast<uint64_t>(getpid()) << 40;
  return splitmix64Next(&state) >> 1;
}
