// Reading words and numbers out of text.
#include "text.h"

#include <climits>
#include <cstdio>

// For a negative value the bound is 2^63, one more than INT64_MAX, so a magnitude of exactly 2^63
// still passes and gives INT64_MIN through the wrap below.
int64_t Decimal::saturated() const {
  if (negative) {
    if (overflow || magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return INT64_MIN;
    // The negation happens in unsigned arithmetic and the cast takes the two's-complement result,
    // e.g. a magnitude of 5 becomes 2^64 - 5, which reads as -5.
    return static_cast<int64_t>(0 - magnitude);
  }
  if (overflow || magnitude > static_cast<uint64_t>(INT64_MAX)) return INT64_MAX;
  return static_cast<int64_t>(magnitude);
}

Decimal readDecimal(const char* p, const char* end, bool skipSpace) {
  Decimal d;
  // The end stays at p unless a digit is read, so blanks or a sign alone consume nothing.
  d.end = p;
  const char* q = p;
  if (skipSpace)
    while (q < end && isBlank(*q)) ++q;
  if (q < end && (*q == '+' || *q == '-')) {
    d.negative = *q == '-';
    ++q;
  }
  for (; q < end && *q >= '0' && *q <= '9'; ++q) {
    uint64_t digit = static_cast<uint64_t>(*q - '0');
    // This tests whether magnitude * 10 + digit would pass UINT64_MAX before computing it; the
    // flag stays set while the magnitude goes on wrapping modulo 2^64.
    if (d.magnitude > (UINT64_MAX - digit) / 10) d.overflow = true;
    d.magnitude = d.magnitude * 10 + digit;
    d.digits = true;
    d.end = q + 1;
  }
  // A sign with no digits is dropped, so wrapped() gives 0 rather than a negated 0.
  if (!d.digits) d.negative = false;
  return d;
}

namespace {

int64_t unitSeconds(char unit) {
  // Only lower-case letters are units, and 0 means "no unit" to every caller.
  return unit == 'd' ? 86400 : unit == 'h' ? 3600 : unit == 'm' ? 60 : unit == 's' ? 1 : 0;
}

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The single-number reading every version of tideload gave: the number and
// the one unit letter after it (or before it).
int64_t legacyDuration(const char* p, size_t len, DurationRule rule) {
  const char* end = p + len;
  const char* unitAt = p;
  while (unitAt < end && *unitAt >= '0' && *unitAt <= '9') ++unitAt;
  // When the text starts with a digit, the number starts at p; otherwise the first byte is taken
  // as the unit and the number is read after it. For example, "m15" gives 15 with unit 'm', and
  // "-5" gives 5 with unit '-', which multiplies by 1.
  Decimal number = unitAt > p ? readDecimal(p, end, false)
                              : (len > 0 ? readDecimal(p + 1, end, rule.saturate) : Decimal{});
  char unit = unitAt < end ? *unitAt : 0;
  if (rule.upperUnits) unit = lowerAscii(unit);
  int64_t mult = unitSeconds(unit) ? unitSeconds(unit) : 1;
  // The multiplication wraps in 32 bits, e.g. "4294967297" gives 1.
  if (!rule.saturate) return static_cast<uint32_t>(number.low32() * static_cast<uint32_t>(mult));
  int64_t n = number.saturated();
  if (n <= 0) return 0;
  // The bound is checked before multiplying so that the product cannot overflow. INT32_MAX / 60 is
  // 35791394, so "35791395m" yields INT32_MAX.
  if (n > INT32_MAX / mult) return INT32_MAX;
  return n * mult;
}

// How a unit letter reads under the rule: 0 for a unit, else the problem.
DurationProblem unitProblem(char c, DurationRule rule) {
  if (unitSeconds(c)) return DurationProblem::None;
  if (unitSeconds(lowerAscii(c))) return rule.upperUnits ? DurationProblem::None : DurationProblem::UpperUnit;
  return DurationProblem::BadUnit;
}

// The largest run time the rule holds: a product beyond it is said.
constexpr unsigned __int128 durationLimit(DurationRule rule) {
  // The limit is 128-bit because callers compare it with a 64-bit magnitude times at most 86400,
  // which stays below 2^81.
  return rule.saturate ? INT32_MAX : UINT32_MAX;
}

}  // namespace

DurationReading readDurationText(const char* p, size_t len, DurationRule rule) {
  // seconds starts as the legacy reading and keeps that value on every early return; only a full
  // digit-first reading replaces it below.
  DurationReading r{legacyDuration(p, len, rule), DurationProblem::None, 0, len};
  const char* end = p + len;
  if (len == 0) {
    r.problem = DurationProblem::NotADuration;
    return r;
  }
  if (*p < '0' || *p > '9') {
    // The unit letter first ("m15"): one number after it, nothing else.
    Decimal number = readDecimal(p + 1, end, rule.saturate);
    if (!number.digits) {
      r.problem = DurationProblem::NotADuration;
    } else if ((r.problem = unitProblem(*p, rule)) != DurationProblem::None) {
      r.unit = *p;
    } else if (number.negative) {
      r.problem = DurationProblem::NotADuration;
    } else if (number.end < end) {
      r.problem = DurationProblem::TextAfter;
      r.read = static_cast<size_t>(number.end - p);
    } else if (number.overflow ||
               number.magnitude * static_cast<unsigned __int128>(unitSeconds(lowerAscii(*p))) >
                   durationLimit(rule)) {
      r.problem = DurationProblem::TooLarge;
    }
    return r;
  }
  // Numbers each with its unit: "90", "15m", "1h30m".
  unsigned __int128 total = 0;
  bool huge = false;
  int pairs = 0;
  const char* q = p;
  // Each pass takes one number and its unit, e.g. "1h30m" gives 3600 + 1800 = 5400 over 2 pairs.
  while (q < end) {
    Decimal number = readDecimal(q, end, false);
    if (!number.digits) break;  // a unit letter with no number before it
    const char* u = number.end;
    huge = huge || number.overflow;
    if (u == end) {
      if (pairs > 0) break;  // "1h30": the last number has no unit
      total = number.magnitude;
      q = u;
      break;
    }
    DurationProblem unit = unitProblem(*u, rule);
    if (unit != DurationProblem::None) {
      // A bad unit after the first pair is not reported as a unit problem; it falls to TextAfter
      // below.
      if (pairs == 0) {
        r.problem = unit;
        r.unit = *u;
        return r;
      }
      break;
    }
    total += number.magnitude * static_cast<unsigned __int128>(unitSeconds(lowerAscii(*u)));
    pairs++;
    q = u + 1;
  }
  if (q < end) {
    // Only the first number and its unit count, as they always did.
    size_t digits = 0;
    while (digits < len && p[digits] >= '0' && p[digits] <= '9') digits++;
    r.problem = DurationProblem::TextAfter;
    // read covers the leading digits plus one unit byte, e.g. "1h30" gives 2, which is "1h".
    r.read = digits + 1;
    return r;
  }
  if (huge || total > durationLimit(rule)) {
    r.problem = DurationProblem::TooLarge;
    // Under the wrapping rule, "5000000000" keeps its low 32 bits, 705032704.
    r.seconds = rule.saturate ? INT32_MAX : static_cast<int64_t>(static_cast<uint32_t>(total));
    return r;
  }
  r.seconds = static_cast<int64_t>(total);
  return r;
}

void describeDurationProblem(const DurationReading& r, const char* p, DurationRule rule, char* out,
                             size_t size) {
  if (size == 0) return;
  // out is cleared first so that None leaves it empty.
  out[0] = '\0';
  switch (r.problem) {
    case DurationProblem::None: break;
    case DurationProblem::NotADuration: snprintf(out, size, " is not a run time"); break;
    case DurationProblem::BadUnit: snprintf(out, size, ": '%c' is not a unit", r.unit); break;
    case DurationProblem::UpperUnit: snprintf(out, size, ": only lower-case h, m and d are units"); break;
    case DurationProblem::TextAfter:
      snprintf(out, size, ": the text after '%.*s' is not read", static_cast<int>(r.read), p);
      break;
    case DurationProblem::TooLarge:
      snprintf(out, size, rule.saturate ? " is above 2147483647" : " does not fit 32 bits");
      break;
  }
}

bool copyField(char* field, size_t size, const char* text, size_t len) {
  std::memset(field, 0, size);
  // For example, copying 10 bytes into a field of size 8 copies 7 of them, leaves a NUL in the
  // last byte, and returns false.
  size_t n = len < size - 1 ? len : size - 1;
  std::memcpy(field, text, n);
  return len <= size - 1;
}

size_t editDistance(const char* a, size_t alen, const char* b) {
  constexpr size_t kMax = 24;
  size_t bl = std::strlen(b);
  if (alen > kMax || bl > kMax) return kMax;
  // The length check above keeps both lengths within these two rows of 25 entries; prev holds the
  // previous row of the table.
  size_t prev[kMax + 1], cur[kMax + 1];
  for (size_t j = 0; j <= bl; j++) prev[j] = j;
  for (size_t i = 1; i <= alen; i++) {
    cur[0] = i;
    for (size_t j = 1; j <= bl; j++) {
      // OR-ing with 0x20 folds ASCII upper case onto lower case, so "TME" against "time" gives 1.
      bool same = (a[i - 1] | 0x20) == (b[j - 1] | 0x20);
      size_t best = prev[j - 1] + (same ? 0 : 1);
      if (prev[j] + 1 < best) best = prev[j] + 1;
      if (cur[j - 1] + 1 < best) best = cur[j - 1] + 1;
      cur[j] = best;
    }
    // cur becomes prev for the next byte of a, so that after the last row prev[bl] is the
    // distance.
    std::memcpy(prev, cur, sizeof prev);
  }
  return prev[bl];
}
