// The latency histogram on its own: its layout against the reference
// implementation's vectors, the 1 % resolution, merging, percentiles and the
// V2 compressed encoding byte for byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "histogram.h"

namespace {

std::unique_ptr<LatencyHistogram> empty() {
  auto h = std::make_unique<LatencyHistogram>();
  hdrReset(h.get());
  return h;
}

// The reference data: 12 values once each, and 50 a thousand times.
std::unique_ptr<LatencyHistogram> referenceData() {
  auto h = empty();
  for (uint64_t v : {1ull, 2ull, 3ull, 100ull, 127ull, 128ull, 129ull, 1000ull, 1001ull, 65535ull, 1000000ull,
                     3599999999ull})
    hdrRecord(h.get(), v);
  for (int i = 0; i < 1000; i++) hdrRecord(h.get(), 50);
  return h;
}

TEST(Histogram, LayoutMatchesTheReference) {
  EXPECT_EQ(HDR_COUNTS, 3328);
  const struct {
    uint64_t value;
    uint32_t index;
    uint64_t lowest, highest;
  } rows[] = {
      {0, 0, 0, 0},
      {1, 1, 1, 1},
      {50, 50, 50, 50},
      {127, 127, 127, 127},
      {128, 128, 128, 128},
      {255, 255, 255, 255},
      {256, 256, 256, 257},
      {257, 256, 256, 257},
      {1000, 506, 1000, 1003},
      {1001, 506, 1000, 1003},
      {65535, 1279, 65280, 65535},
      {1000000, 1780, 999424, 1003519},
      {3599999999, 3286, 3590324224, 3607101439},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.value);
    EXPECT_EQ(hdrIndex(r.value), r.index);
    EXPECT_EQ(hdrLowestEquivalent(r.index), r.lowest);
    EXPECT_EQ(hdrHighestEquivalent(r.index), r.highest);
  }
}

// Every value shares its slot only with values within 1 % of it.
TEST(Histogram, EveryValueIsWithinOnePercentOfItsSlot) {
  std::mt19937_64 rng(7);
  std::vector<uint64_t> values = {1, 2, 99, 100, 101, 255, 256, 999, 1000, 65535, 65536, 123456789, 3600000000};
  for (int i = 0; i < 20000; i++) values.push_back(1 + rng() % 3600000000ull);
  for (uint64_t v : values) {
    uint32_t i = hdrIndex(v);
    ASSERT_LT(i, static_cast<uint32_t>(HDR_COUNTS)) << v;
    uint64_t lo = hdrLowestEquivalent(i), hi = hdrHighestEquivalent(i);
    ASSERT_LE(lo, v);
    ASSERT_GE(hi, v);
    ASSERT_LE(static_cast<double>(hi - lo), 0.01 * static_cast<double>(v)) << v;
  }
}

TEST(Histogram, StatisticsAndPercentilesOfTheReference) {
  auto h = referenceData();
  EXPECT_EQ(h->total, 1012u);
  EXPECT_EQ(h->min, 1u);
  EXPECT_EQ(h->max, 3599999999u);  // kept exactly, not as its slot's top
  EXPECT_EQ(h->clamped, 0u);
  const struct {
    double p;
    uint64_t value;
  } rows[] = {{0.0, 1}, {50.0, 50}, {90.0, 50}, {99.0, 50}, {99.25, 127}, {99.9, 1003519},
              // The reference says 3607101439, its slot's top; held within the true maximum.
              {100.0, 3599999999}};
  for (const auto& r : rows) EXPECT_EQ(hdrPercentile(*h, r.p), r.value) << r.p;
  EXPECT_EQ(hdrPercentile(*empty(), 50), 0u);
}

// The compressed encoding is byte for byte the reference implementation's.
TEST(Histogram, EncodingIsTheReferencesByteForByte) {
  auto h = referenceData();
  std::string bytes = hdrEncodeCompressed(*h);
  ASSERT_EQ(bytes.size(), 62u);
  EXPECT_EQ(hdrBase64(bytes), "HISTFAAAADZ4nJNpmSzMwMAgyQABTFCaEURcm7yEwf4DTIaJKfoCfyKTMZDxnpWlnYfpOTvTQXEmAAQuCdI=");
  // And it reads back, as the reference's log lines do too.
  auto back = empty();
  ASSERT_TRUE(hdrDecode(hdrBase64(bytes), back.get()));
  EXPECT_EQ(back->total, 1012u);
  for (int i = 0; i < HDR_COUNTS; i++) ASSERT_EQ(back->counts[i], h->counts[i]) << i;
  auto logged = empty();
  ASSERT_TRUE(hdrDecode("HISTFAAAACV42pNpmSzMwMDAygABTFCaEURcm7yEwf4DRICXaTkXGwBqdQVR", logged.get()));
  EXPECT_EQ(logged->total, 4u);
  EXPECT_EQ(logged->max, 2511u);
  EXPECT_FALSE(hdrDecode("HISTFAAAAA==", logged.get()));
  EXPECT_FALSE(hdrDecode("not base64 at all!", logged.get()));
  // An empty histogram encodes its one slot.
  auto none = empty();
  ASSERT_TRUE(hdrDecode(hdrBase64(hdrEncodeCompressed(*none)), logged.get()));
  EXPECT_EQ(logged->total, 0u);
}

// Merging the histograms of parts gives the histogram of the whole.
TEST(Histogram, MergedPartsEqualTheWhole) {
  std::mt19937_64 rng(11);
  auto whole = empty();
  std::vector<std::unique_ptr<LatencyHistogram>> parts;
  for (int p = 0; p < 5; p++) parts.push_back(empty());
  for (int i = 0; i < 50000; i++) {
    // Mostly short, a long tail.
    uint64_t v = (rng() % 100 < 95) ? 40 + rng() % 200 : 1000 + rng() % 5000000;
    hdrRecord(whole.get(), v);
    hdrRecord(parts[rng() % parts.size()].get(), v);
  }
  auto merged = empty();
  for (auto& p : parts) hdrMerge(merged.get(), *p);
  EXPECT_EQ(merged->total, whole->total);
  EXPECT_EQ(merged->sum, whole->sum);
  EXPECT_EQ(merged->min, whole->min);
  EXPECT_EQ(merged->max, whole->max);
  EXPECT_EQ(merged->lo, whole->lo);
  EXPECT_EQ(merged->hi, whole->hi);
  for (int i = 0; i < HDR_COUNTS; i++) ASSERT_EQ(merged->counts[i], whole->counts[i]) << i;
  for (double p : {50.0, 90.0, 95.0, 99.0, 99.9, 100.0})
    EXPECT_EQ(hdrPercentile(*merged, p), hdrPercentile(*whole, p)) << p;
  EXPECT_EQ(hdrEncodeCompressed(*merged), hdrEncodeCompressed(*whole));

  // What one part recorded between two readings is their difference.
  auto before = empty();
  hdrMerge(before.get(), *whole);
  auto more = empty();
  for (uint64_t v : {5ull, 5ull, 70000ull}) {
    hdrRecord(whole.get(), v);
    hdrRecord(more.get(), v);
  }
  auto diff = empty();
  hdrDifference(diff.get(), *whole, *before);
  EXPECT_EQ(diff->total, 3u);
  EXPECT_EQ(diff->sum, 70010u);
  for (int i = 0; i < HDR_COUNTS; i++) ASSERT_EQ(diff->counts[i], more->counts[i]) << i;
  EXPECT_EQ(hdrPercentile(*diff, 50), 5u);
}

// A value above one hour is recorded at one hour and counted, never dropped;
// percentiles never leave [min, max].
TEST(Histogram, ClampsAndBounds) {
  auto h = empty();
  hdrRecord(h.get(), 4294967295u);
  hdrRecord(h.get(), 1003);
  EXPECT_EQ(h->total, 2u);
  EXPECT_EQ(h->clamped, 1u);
  EXPECT_EQ(h->max, static_cast<uint64_t>(HDR_HIGHEST));
  EXPECT_EQ(hdrPercentile(*h, 100), static_cast<uint64_t>(HDR_HIGHEST));
  EXPECT_EQ(hdrPercentile(*h, 1), 1003u);  // not its slot's top, 1003 is also the minimum
  auto one = empty();
  hdrRecord(one.get(), 1001);
  for (double p : {0.0, 50.0, 99.9, 100.0}) EXPECT_EQ(hdrPercentile(*one, p), 1001u) << p;
}

}  // namespace
