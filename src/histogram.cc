// Latency histograms in HdrHistogram's layout, their merge, percentiles and
// the V2 compressed encoding.
#include "histogram.h"
#include "shared_figure.h"

#include <zlib.h>

#include <cmath>
#include <cstring>

namespace {

// V2 cookies, with the 0x10 nibble the reference implementation writes.
constexpr uint32_t COOKIE_PLAIN = 0x1c849313;
constexpr uint32_t COOKIE_COMPRESSED = 0x1c849314;
constexpr size_t HEADER_SIZE = 40;

// Reads go through loadRelaxed because the writing thread may store the same field meanwhile.
uint64_t relaxed(const uint64_t& v) { return loadRelaxed(v); }

void putBE32(std::string* out, uint32_t v) {
  // Most significant byte first: 0x01020304 is written as 01 02 03 04.
  for (int s = 24; s >= 0; s -= 8) out->push_back(static_cast<char>((v >> s) & 0xff));
}
void putBE64(std::string* out, uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) out->push_back(static_cast<char>((v >> s) & 0xff));
}
uint64_t getBE(const unsigned char* p, int bytes) {
  uint64_t v = 0;
  // Reads `bytes` bytes as one big-endian number, the inverse of putBE32 and putBE64.
  for (int i = 0; i < bytes; i++) v = v << 8 | p[i];
  return v;
}

// ZigZag LEB128 of at most 9 bytes: the ninth carries 8 bits and no flag.
void putZigZag(std::string* out, int64_t v) {
  // ZigZag folds the sign into the low bit (0→0, -1→1, 1→2, -2→3), so small counts and short
  // negative runs take one byte; 300 becomes 600, written as 0xD8 0x04.
  uint64_t u = (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
  for (int i = 0; i < 8; i++) {
    if (u < 0x80) {
      out->push_back(static_cast<char>(u));
      return;
    }
    out->push_back(static_cast<char>((u & 0x7f) | 0x80));
    u >>= 7;
  }
  // Eight bytes carry 56 bits; the ninth takes the remaining 8 whole, with no continuation flag.
  out->push_back(static_cast<char>(u));
}
bool getZigZag(const unsigned char** p, const unsigned char* end, int64_t* v) {
  uint64_t u = 0;
  for (int i = 0; i < 9; i++) {
    // Input that ends before a byte without the flag fails rather than yielding a partial value.
    if (*p == end) return false;
    uint64_t b = *(*p)++;
    if (i == 8) {
      u |= b << 56;
      break;
    }
    u |= (b & 0x7f) << (7 * i);
    if (!(b & 0x80)) break;
  }
  *v = static_cast<int64_t>((u >> 1) ^ (0 - (u & 1)));
  return true;
}

// The whole uncompressed V2 encoding: header and payload.
std::string encodePlain(const LatencyHistogram& h) {
  std::string payload;
  // An empty histogram still writes slot 0, as a single zero.
  const uint32_t last = h.total ? h.hi : 0;  // trailing zeros are never written
  for (uint32_t i = 0; i <= last;) {
    uint64_t c = relaxed(h.counts[i]);
    if (c != 0) {
      putZigZag(&payload, static_cast<int64_t>(c));
      i++;
      continue;
    }
    // Counts 5, 0, 0, 0, 7 are written as 5, -3, 7, that is ZigZag 10, 5, 14.
    uint32_t run = 1;
    while (i + run <= last && relaxed(h.counts[i + run]) == 0) run++;
    // A single zero is written as 0, longer runs as -N (as the reference does).
    putZigZag(&payload, run == 1 ? 0 : -static_cast<int64_t>(run));
    i += run;
  }
  std::string out;
  // The header is 40 bytes: four 32-bit fields, then three 64-bit ones, matching HEADER_SIZE.
  putBE32(&out, COOKIE_PLAIN);
  putBE32(&out, static_cast<uint32_t>(payload.size()));
  putBE32(&out, 0);  // normalizing index offset
  putBE32(&out, HDR_DIGITS);
  putBE64(&out, HDR_LOWEST);
  putBE64(&out, HDR_HIGHEST);
  uint64_t ratio;
  double one = 1.0;
  // memcpy copies the double's bit pattern into an integer so it can be written big-endian like
  // the other fields.
  memcpy(&ratio, &one, sizeof ratio);
  putBE64(&out, ratio);
  return out + payload;
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool fromBase64(const std::string& text, std::string* out) {
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    // Padding ends the input; anything after the first '=' is ignored.
    if (c == '=') break;
    const char* at = strchr(kBase64, c);
    // strchr finds the terminating NUL when asked for a NUL character, so that character is
    // refused explicitly.
    if (!at || !c) return false;
    acc = acc << 6 | static_cast<uint32_t>(at - kBase64);
    bits += 6;
    // Six bits arrive per character and a byte leaves whenever eight are held; leftover bits at
    // the end are dropped.
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return true;
}

}  // namespace

// All zeros leaves total at 0, which is what marks a histogram empty.
void hdrReset(LatencyHistogram* h) { memset(h, 0, sizeof *h); }

// Slots 0 to 255 are bucket 0 and map to themselves; above that each bucket doubles the step.
// Index 300: bucket 1, sub 44 + 128 = 172, value 172 << 1 = 344, and hdrIndex(344) is 300 again.
uint64_t hdrLowestEquivalent(uint32_t index) {
  int bucket = static_cast<int>(index >> HDR_SUB_BUCKET_HALF_MAG) - 1;
  uint64_t sub = (index & (HDR_SUB_BUCKET_HALF - 1)) + HDR_SUB_BUCKET_HALF;
  if (bucket < 0) {
    sub -= HDR_SUB_BUCKET_HALF;
    bucket = 0;
  }
  return sub << bucket;
}

uint64_t hdrHighestEquivalent(uint32_t index) {
  int bucket = static_cast<int>(index >> HDR_SUB_BUCKET_HALF_MAG) - 1;
  if (bucket < 0) bucket = 0;
  // Adds the bucket's width less one: slot 300 covers 344 and 345, slot 100 only 100.
  return hdrLowestEquivalent(index) + (uint64_t{1} << bucket) - 1;
}

void hdrMerge(LatencyHistogram* into, const LatencyHistogram& from) {
  uint64_t total = relaxed(from.total);
  if (total == 0) return;
  uint32_t lo = loadRelaxed(from.lo);
  uint32_t hi = loadRelaxed(from.hi);
  uint64_t added = 0;
  // lo and hi are one reading each; the HDR_COUNTS bound keeps the loop inside the array whatever
  // value hi is read as.
  for (uint32_t i = lo; i <= hi && i < HDR_COUNTS; i++) {
    uint64_t c = relaxed(from.counts[i]);
    into->counts[i] += c;
    added += c;
  }
  if (added == 0) return;
  // The counts read are the truth of this moment; the other fields follow.
  uint64_t min = relaxed(from.min), max = relaxed(from.max);
  // into->total still holds its value from before this merge, so the first merge into an empty
  // histogram takes the source's bounds whole.
  if (into->total == 0 || lo < into->lo) into->lo = lo;
  if (into->total == 0 || hi > into->hi) into->hi = hi;
  if (into->total == 0 || min < into->min) into->min = min;
  if (max > into->max) into->max = max;
  // total grows by the counts actually added, not by from.total, so it agrees with the slots even
  // when the writer moved on between reads.
  into->total += added;
  into->sum += relaxed(from.sum);
  into->clamped += relaxed(from.clamped);
}

void hdrDifference(LatencyHistogram* into, const LatencyHistogram& now, const LatencyHistogram& before) {
  hdrReset(into);
  if (now.total == 0) return;
  bool any = false;
  // Scans now's used slots; lo and hi are rebuilt from the first and last slot whose difference is
  // nonzero.
  for (uint32_t i = now.lo; i <= now.hi && i < HDR_COUNTS; i++) {
    uint64_t c = now.counts[i] - (i < HDR_COUNTS ? before.counts[i] : 0);
    into->counts[i] = c;
    if (c == 0) continue;
    if (!any) into->lo = i;
    into->hi = i;
    any = true;
    into->total += c;
  }
  if (!any) return;
  // The interval's exact extremes are not known, so min and max are the outer bounds of its first
  // and last slots.
  into->min = hdrLowestEquivalent(into->lo);
  into->max = hdrHighestEquivalent(into->hi);
  into->sum = now.sum - before.sum;
  into->clamped = now.clamped - before.clamped;
}

uint64_t hdrPercentile(const LatencyHistogram& h, double p) {
  if (h.total == 0) return 0;
  // The reference's rule: one step below p, then the ceiling of its share.
  double req = std::nextafter(p, -INFINITY);
  req = req < 0 ? 0 : req > 100 ? 100 : req;
  // Example: total 200 and p = 99 give a request just under 99, so a product just under 198 and a
  // target of 198 by the ceiling.
  uint64_t target = static_cast<uint64_t>(std::ceil(req * static_cast<double>(h.total) / 100.0));
  // p = 0 clamps to a request of 0, and the floor of 1 stops the walk at the first nonempty slot,
  // whose lowest value is returned.
  if (target < 1) target = 1;
  uint64_t cum = 0;
  for (uint32_t i = h.lo; i <= h.hi && i < HDR_COUNTS; i++) {
    cum += h.counts[i];
    if (cum >= target) {
      uint64_t v = p == 0.0 ? hdrLowestEquivalent(i) : hdrHighestEquivalent(i);
      // Clamping keeps a slot bound from reporting more than the largest or less than the smallest
      // value recorded.
      return v < h.min ? h.min : v > h.max ? h.max : v;
    }
  }
  return h.max;
}

std::string hdrEncodeCompressed(const LatencyHistogram& h) {
  std::string plain = encodePlain(h);
  uLongf size = compressBound(static_cast<uLong>(plain.size()));
  // The first 8 bytes are left for the cookie and compressed length, known only once compress2
  // sets size; the string is then trimmed to the bytes written.
  std::string out(8 + size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(&out[8]), &size, reinterpret_cast<const Bytef*>(plain.data()),
                static_cast<uLong>(plain.size()), Z_DEFAULT_COMPRESSION) != Z_OK)
    return "";
  std::string head;
  putBE32(&head, COOKIE_COMPRESSED);
  putBE32(&head, static_cast<uint32_t>(size));
  out.replace(0, 8, head);
  out.resize(8 + size);
  return out;
}

std::string hdrBase64(const std::string& bytes) {
  std::string out;
  // Every three bytes give four characters: 4 bytes make one group plus a tail of one, 4 + 4 = 8
  // characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                 static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kBase64[(v >> s) & 63]);
  }
  if (i < bytes.size()) {
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(kBase64[(v >> 18) & 63]);
    out.push_back(kBase64[(v >> 12) & 63]);
    // A tail of one byte takes two characters and "==", a tail of two takes three and "=".
    out.push_back(i + 1 < bytes.size() ? kBase64[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

bool hdrDecode(const std::string& base64, LatencyHistogram* h) {
  std::string raw;
  if (!fromBase64(base64, &raw) || raw.size() < 8) return false;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(raw.data());
  // The mask clears the 0x10 nibble, so cookies that differ only there are accepted too.
  uint32_t cookie = static_cast<uint32_t>(getBE(p, 4)) & ~0xF0u;
  std::string plain;
  if (cookie == (COOKIE_COMPRESSED & ~0xF0u)) {
    uint64_t length = getBE(p + 4, 4);
    // The compressed length must fit in the bytes after the 8-byte head.
    if (length > raw.size() - 8) return false;
    // The header says how long the inflated encoding is; read it first.
    uLongf size = HEADER_SIZE;
    std::string head(HEADER_SIZE, '\0');
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return false;
    z.next_in = const_cast<Bytef*>(p + 8);
    z.avail_in = static_cast<uInt>(length);
    z.next_out = reinterpret_cast<Bytef*>(&head[0]);
    z.avail_out = static_cast<uInt>(size);
    int rc = inflate(&z, Z_SYNC_FLUSH);
    if ((rc != Z_OK && rc != Z_STREAM_END) || z.avail_out != 0) {
      inflateEnd(&z);
      return false;
    }
    // The inflated header's second field gives the payload length, so the buffer is sized exactly
    // and Z_FINISH must both end the stream and fill it.
    uint64_t payload = getBE(reinterpret_cast<const unsigned char*>(head.data()) + 4, 4);
    plain = head;
    plain.resize(HEADER_SIZE + payload);
    z.next_out = reinterpret_cast<Bytef*>(&plain[HEADER_SIZE]);
    z.avail_out = static_cast<uInt>(payload);
    // An empty payload needs no second inflate.
    rc = payload ? inflate(&z, Z_FINISH) : Z_STREAM_END;
    inflateEnd(&z);
    if (rc != Z_STREAM_END || z.avail_out != 0) return false;
  } else if (cookie == (COOKIE_PLAIN & ~0xF0u)) {
    plain = raw;
  } else {
    return false;
  }
  if (plain.size() < HEADER_SIZE) return false;
  const unsigned char* q = reinterpret_cast<const unsigned char*>(plain.data());
  uint64_t payload = getBE(q + 4, 4);
  // Only encodings with this layout's offset, digits and lowest value are accepted, and the
  // payload must lie within the bytes at hand.
  if (getBE(q + 8, 4) != 0 || getBE(q + 12, 4) != HDR_DIGITS || getBE(q + 16, 8) != HDR_LOWEST ||
      payload > plain.size() - HEADER_SIZE)
    return false;
  hdrReset(h);
  const unsigned char* t = q + HEADER_SIZE;
  const unsigned char* end = t + payload;
  uint32_t index = 0;
  while (t < end) {
    int64_t v;
    if (!getZigZag(&t, end, &v)) return false;
    if (v < 0) {
      // A run of -v zero slots is skipped, never past HDR_COUNTS, so the check below keeps each
      // write inside the array.
      if (static_cast<uint64_t>(-v) > HDR_COUNTS - index) return false;
      index += static_cast<uint32_t>(-v);
      continue;
    }
    if (index >= HDR_COUNTS) return false;
    h->counts[index] = static_cast<uint64_t>(v);
    // Zero counts are stored but leave total, lo and hi alone.
    if (v) {
      if (h->total == 0) h->lo = index;
      h->hi = index;
      h->total += static_cast<uint64_t>(v);
    }
    index++;
  }
  if (h->total) {
    // The encoding carries no exact extremes, so min and max come from the outer slots; sum and
    // clamped stay 0.
    h->min = hdrLowestEquivalent(h->lo);
    h->max = hdrHighestEquivalent(h->hi);
  }
  return true;
}
