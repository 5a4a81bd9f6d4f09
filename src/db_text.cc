// Reading words and numbers out of text.
#include "db_text.h"

#include <climits>

int64_t Decimal::saturated() const {
  if (negative) {
    if (overflow || magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return INT64_MIN;
    return static_cast<int64_t>(0 - magnitude);
  }
  if (overflow || magnitude > static_cast<uint64_t>(INT64_MAX)) return INT64_MAX;
  return static_cast<int64_t>(magnitude);
}

// d.end stays at p when no digit is read, so a caller can tell that nothing was taken; a lone sign
// or blanks count as nothing.
Decimal readDecimal(const char* p, const char* end, bool skipSpace) {
  Decimal d;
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
    // Overflow is flagged before the multiply would wrap, and the digits are still consumed, so
    // end covers the whole number.
    if (d.magnitude > (UINT64_MAX - digit) / 10) d.overflow = true;
    d.magnitude = d.magnitude * 10 + digit;
    d.digits = true;
    d.end = q + 1;
  }
  // A sign with no digits is dropped, so "-" reads as zero rather than negative.
  if (!d.digits) d.negative = false;
  return d;
}

int64_t readDuration(const char* p, size_t len, DurationRule rule) {
  const char* end = p + len;
  const char* unitAt = p;
  while (unitAt < end && *unitAt >= '0' && *unitAt <= '9') ++unitAt;
  Decimal number = unitAt > p ? readDecimal(p, end, false)
                              : (len > 0 ? readDecimal(p + 1, end, rule.saturate) : Decimal{});
  char unit = unitAt < end ? *unitAt : 0;
  if (rule.upperUnits && unit >= 'A' && unit <= 'Z') unit = static_cast<char>(unit - 'A' + 'a');
  // Only d, h and m scale the number; any other unit character, or none, multiplies by 1. For
  // example, "90m" gives 90 * 60 = 5400.
  int64_t mult = unit == 'd' ? 86400 : unit == 'h' ? 3600 : unit == 'm' ? 60 : 1;
  if (!rule.saturate) return static_cast<uint32_t>(number.low32() * static_cast<uint32_t>(mult));
  int64_t n = number.saturated();
  if (n <= 0) return 0;
  // The clamp comes before the multiply: with mult 86400, INT32_MAX / 86400 is 24855, so "24856d"
  // gives INT32_MAX.
  if (n > INT32_MAX / mult) return INT32_MAX;
  return n * mult;
}

// The field is always zero-filled and NUL-terminated, and size must be at least 1. Returns false
// when the text was cut: with size 8 and len 10, 7 bytes are copied.
bool copyField(char* field, size_t size, const char* text, size_t len) {
  std::memset(field, 0, size);
  size_t n = len < size - 1 ? len : size - 1;
  std::memcpy(field, text, n);
  return len <= size - 1;
}

size_t editDistance(const char* a, size_t alen, const char* b) {
  constexpr size_t kMax = 24;
  size_t bl = std::strlen(b);
  // The distance is case-insensitive; a string longer than 24 bytes returns kMax instead of a
  // distance.
  if (alen > kMax || bl > kMax) return kMax;
  size_t prev[kMax + 1], cur[kMax + 1];
  for (size_t j = 0; j <= bl; j++) prev[j] = j;
  for (size_t i = 1; i <= alen; i++) {
    cur[0] = i;
    for (size_t j = 1; j <= bl; j++) {
      bool same = (a[i - 1] | 0x20) == (b[j - 1] | 0x20);
      size_t best = prev[j - 1] + (same ? 0 : 1);
      if (prev[j] + 1 < best) best = prev[j] + 1;
      if (cur[j - 1] + 1 < best) best = cur[j - 1] + 1;
      cur[j] = best;
    }
    // cur becomes the previous row, so after the last row prev[bl] holds the distance; with alen 0
    // that is bl.
    std::memcpy(prev, cur, sizeof prev);
  }
  return prev[bl];
}
