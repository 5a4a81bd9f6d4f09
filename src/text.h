// Reading words and numbers out of text: the one set of rules that the
// command line, the script, the value file and the connection string share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// The blanks of the script, of item lists and of the command line: space,
// tab, line feed, vertical tab, form feed, carriage return.
inline bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A decimal number read from the start of a text: an optional sign, then the
// digits up to the first other character.
struct Decimal {
  bool digits = false;     // at least one digit was read
  bool negative = false;
  bool overflow = false;   // the digits are beyond 2^64 - 1
  uint64_t magnitude = 0;  // the digits' value, modulo 2^64
  const char* end = nullptr;  // just after the last digit; the start when there is none

  // The value kept to its low bits, as the script keeps a number that does
  // not fit its field.
  uint64_t wrapped() const { return negative ? 0 - magnitude : magnitude; }
  uint32_t low32() const { return static_cast<uint32_t>(wrapped()); }
  int32_t signed32() const { return static_cast<int32_t>(low32()); }
  // The value held at the nearest bound of a signed 64-bit number when it is
  // beyond it, as the C library's conversions do.
  int64_t saturated() const;
};

// Reads a number from [p, end). With `skipSpace`, blanks before it are
// skipped first (the C library's rules); without, the number must start at p.
Decimal readDecimal(const char* p, const char* end, bool skipSpace);
inline Decimal readDecimal(const char* s, bool skipSpace = true) {
  return readDecimal(s, s + std::strlen(s), skipSpace);
}

// A run time in seconds: a number with a unit letter after it ("15m") or in
// front of it ("m15"), or several numbers each with its unit ("1h30m",
// "2m30s"); s, m, h and d count 1, 60, 3600 and 86400 seconds. A text that
// does not begin with a digit gives up its first character as the unit
// letter, so "-5" gives 5.
struct DurationRule {
  bool upperUnits;  // upper-case unit letters count too (the command line)
  bool saturate;    // a product beyond 2^31 - 1 stays there, and <= 0 gives 0
                    // (the command line); otherwise it wraps in 32 bits (the script)
};
constexpr DurationRule SCRIPT_TIME{false, false};       // the script's TIME
constexpr DurationRule COMMAND_LINE_TIME{true, true};   // the command line's time=

// What a text that is not a run time as written is taken for, said the same
// way on the command line and in a script.
enum class DurationProblem {
  None,
  NotADuration,  // no number at all
  BadUnit,       // `unit` is no unit letter
  UpperUnit,     // an upper-case unit letter where only lower case counts
  TextAfter,     // only the first `read` bytes are read (one number and its unit)
  TooLarge,      // beyond 2^31 - 1 (saturated) or 2^32 - 1 (wrapped) seconds
};
struct DurationReading {
  int64_t seconds;  // what the rule makes of the text
  DurationProblem problem;
  char unit;    // BadUnit, UpperUnit: the letter
  size_t read;  // TextAfter: the bytes that count
};
DurationReading readDurationText(const char* p, size_t len, DurationRule rule);
inline int64_t readDuration(const char* p, size_t len, DurationRule rule) {
  return readDurationText(p, len, rule).seconds;
}
// The problem as it follows the keyword and value of a warning ("time=5ms",
// "TIME 5ms"): ": the text after '5m' is not read", " is not a run time", ...
// Empty for none.
void describeDurationProblem(const DurationReading& r, const char* p, DurationRule rule, char* out,
                             size_t size);

// Copies `len` bytes into a field of `size` bytes, clearing the whole field
// first and always leaving a NUL. False when the text was cut to fit.
bool copyField(char* field, size_t size, const char* text, size_t len);

// Edit distance of the `alen` bytes at `a` and the word `b` without regard to
// ASCII case (insertions, deletions, substitutions), for the hints of the
// warnings; words longer than 24 bytes count as far apart.
size_t editDistance(const char* a, size_t alen, const char* b);

// The word of `words` nearest to the `len` bytes at `t`, for a "did you mean"
// hint: one edit away for a word of up to 4 bytes, at most `reach` edits
// otherwise; null when none is that near. `wordOf` gives an element's word.
template <typename Words, typename WordOf>
const char* nearestWord(const Words& words, WordOf wordOf, const char* t, size_t len, size_t reach = 2) {
  const char* best = nullptr;
  size_t bestDistance = (len <= 4 ? 1 : reach) + 1;
  for (const auto& w : words) {
    const char* word = wordOf(w);
    size_t d = editDistance(t, len, word);
    if (d < bestDistance) {
      bestDistance = d;
      best = word;
    }
  }
  return best;
}
