// Latency histograms in microseconds, in HdrHistogram's layout: values from
// 1 µs to one hour, each within 1 % of its bucket (2 significant digits).
// A worker records into histograms only it writes; main merges them (same
// layout, so a merge adds counts slot by slot) and reads percentiles. The
// V2 compressed encoding is the one HdrHistogram libraries read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "shared_figure.h"

constexpr int64_t HDR_LOWEST = 1;              // µs
constexpr int64_t HDR_HIGHEST = 3600000000;    // µs: one hour
constexpr int HDR_DIGITS = 2;                  // significant digits
constexpr int HDR_SUB_BUCKET_COUNT_MAG = 8;    // ceil(log2(2 * 10^2))
constexpr int HDR_SUB_BUCKET_HALF_MAG = HDR_SUB_BUCKET_COUNT_MAG - 1;
constexpr int HDR_SUB_BUCKET_HALF = 1 << HDR_SUB_BUCKET_HALF_MAG;  // 128
constexpr uint64_t HDR_SUB_BUCKET_MASK = (1u << HDR_SUB_BUCKET_COUNT_MAG) - 1;
constexpr int HDR_BUCKETS = 25;                // buckets that reach HDR_HIGHEST
constexpr int HDR_COUNTS = (HDR_BUCKETS + 1) * HDR_SUB_BUCKET_HALF;  // 3328 slots

// One histogram. Written by one thread with relaxed atomic stores, so that
// another may read it meanwhile (counts, total and the bounds); `lo` and `hi`
// bound the slots in use, so that merges and scans skip the empty rest.
struct LatencyHistogram {
  uint64_t total;    // values recorded
  uint64_t sum;      // their sum, µs
  uint64_t min;      // the smallest value recorded, exact (UINT64_MAX: none)
  uint64_t max;      // the largest value recorded, exact (as clamped)
  uint64_t clamped;  // values above HDR_HIGHEST, recorded as HDR_HIGHEST
  uint32_t lo, hi;   // the lowest and highest slot in use (lo > hi: none)
  uint64_t counts[HDR_COUNTS];
};

// An empty histogram (a zeroed one is empty too: `total` 0 says so).
void hdrReset(LatencyHistogram* h);

// The slot of a value, and the lowest and highest value that share it.
inline uint32_t hdrIndex(uint64_t v) {
  int bucket = (64 - HDR_SUB_BUCKET_COUNT_MAG) - __builtin_clzll(v | HDR_SUB_BUCKET_MASK);
  uint32_t sub = static_cast<uint32_t>(v >> bucket);
  return (static_cast<uint32_t>(bucket + 1) << HDR_SUB_BUCKET_HALF_MAG) + sub - HDR_SUB_BUCKET_HALF;
}
uint64_t hdrLowestEquivalent(uint32_t index);
uint64_t hdrHighestEquivalent(uint32_t index);

// Records one value (µs). A value above HDR_HIGHEST is recorded as
// HDR_HIGHEST and counted in `clamped`, never dropped.
inline void hdrRecord(LatencyHistogram* h, uint64_t v) {
  if (v > static_cast<uint64_t>(HDR_HIGHEST)) {
    v = HDR_HIGHEST;
    storeRelaxed(h->clamped, h->clamped + 1);
  }
  uint32_t i = hdrIndex(v);
  // Release: a reader that sees the count also sees what the writer stored
  // before it (the interval's exact maximum, results).
  storeRelease(h->counts[i], h->counts[i] + 1);
  if (h->total == 0 || i < h->lo) storeRelaxed(h->lo, i);
  if (h->total == 0 || i > h->hi) storeRelaxed(h->hi, i);
  if (h->total == 0 || v < h->min) storeRelaxed(h->min, v);
  if (v > h->max) storeRelaxed(h->max, v);
  storeRelaxed(h->sum, h->sum + v);
  storeRelaxed(h->total, h->total + 1);
}

// Adds `from` into `into` (a histogram that is being written gives its
// counts of that moment).
void hdrMerge(LatencyHistogram* into, const LatencyHistogram& from);
// `into` = `now` − `before`, slot by slot: what was recorded between two
// readings of the same running sum. Its bounds are those of the slots.
void hdrDifference(LatencyHistogram* into, const LatencyHistogram& now, const LatencyHistogram& before);

// The value at percentile p (0 to 100), as HdrHistogram reports it: the
// highest value equivalent to the slot where the count reaches p % of the
// total, held within [min, max]. 0 for an empty histogram.
uint64_t hdrPercentile(const LatencyHistogram& h, double p);

// The V2 compressed encoding (zlib), and in base64: the text HdrHistogram
// libraries decode ("HISTF..."). Empty when zlib fails.
std::string hdrEncodeCompressed(const LatencyHistogram& h);
std::string hdrBase64(const std::string& bytes);
// Reads a V2 encoding back (compressed or not, base64 or raw); false when
// it is not one, or its layout is not this one.
bool hdrDecode(const std::string& base64, LatencyHistogram* h);
