// Histograms of the statistics: construction in its three shapes, the equal-frequency fold,
// and the single-value updates that mark a histogram stale.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "helvodb/core/log.h"
#include "helvodb/filter/statistics.h"
#include "records/json/text_reader.h"

namespace helvodb {
namespace {

std::uint64_t sum_counts(const Histogram& h) {
  return std::accumulate(h.buckets.begin(), h.buckets.end(), std::uint64_t{0},
                         [](std::uint64_t s, const HistogramBucket& b) { return s + b.count; });
}

void expect_contiguous(const Histogram& h) {
  for (std::size_t i = 0; i < h.buckets.size(); ++i) {
    EXPECT_LT(h.buckets[i].lower_bound, h.buckets[i].upper_bound) << i;
    if (i + 1 < h.buckets.size()) {
      EXPECT_EQ(h.buckets[i].upper_bound, h.buckets[i + 1].lower_bound) << i;
    }
  }
}

TEST(HistogramTest, NextUp) {
  EXPECT_EQ(next_up(0.0), std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(next_up(-0.0), std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(next_up(1.0), std::nextafter(1.0, 2.0));
  EXPECT_EQ(next_up(-1.0), std::nextafter(-1.0, 0.0));
  EXPECT_EQ(next_up(std::numeric_limits<double>::infinity()),
            std::numeric_limits<double>::infinity());
}

TEST(HistogramTest, ShapesByDistinctCount) {
  const Histogram same = build_histogram({1, 1, 1, std::nan("")}, 64);
  ASSERT_EQ(same.buckets.size(), 1U);
  EXPECT_EQ(same.buckets[0], (HistogramBucket{1, next_up(1), 3, 1}));
  EXPECT_EQ(same.total_count, 3U);
  EXPECT_FALSE(same.stale);

  EXPECT_TRUE(build_histogram({}, 64).buckets.empty());
  EXPECT_TRUE(build_histogram({std::nan("")}, 64).buckets.empty());

  std::vector<double> ten;
  for (int i = 9; i >= 0; --i) ten.push_back(i * 2.0);
  ten.push_back(4.0);
  const Histogram each = build_histogram(ten, 64);
  ASSERT_EQ(each.buckets.size(), 10U);
  EXPECT_EQ(each.buckets[2], (HistogramBucket{4, 6, 2, 1}));
  EXPECT_EQ(each.buckets.back().upper_bound, next_up(18.0));
  expect_contiguous(each);

  // -0.0 and 0.0 are one value.
  EXPECT_EQ(build_histogram({-0.0, 0.0}, 64).buckets.size(), 1U);
}

TEST(HistogramTest, EqualFrequencyFoldsRunsThatCrossAChunk) {
  // 1000 values over 64 buckets: chunks of 16. Value 5 fills chunk 1 whole and starts chunk 2.
  std::vector<double> values;
  for (int i = 0; i < 16; ++i) values.push_back(i * 0.01);  // chunk 0: distinct
  for (int i = 0; i < 20; ++i) values.push_back(5);         // chunk 1 and part of chunk 2
  for (int i = 0; i < 964; ++i) values.push_back(10 + i);
  const Histogram h = build_histogram(values, 64);
  EXPECT_EQ(sum_counts(h), 1000U);
  EXPECT_EQ(h.total_count, 1000U);
  expect_contiguous(h);
  // The chunk made only of 5s has equal bounds and is folded into the bucket that follows.
  ASSERT_GE(h.buckets.size(), 2U);
  EXPECT_EQ(h.buckets[1].lower_bound, 5.0);
  EXPECT_EQ(h.buckets[1].count, 32U);
  EXPECT_EQ(h.buckets[1].distinct_count, 13U);
  EXPECT_EQ(h.buckets.back().upper_bound, next_up(973.0));

  // Every value the same but one: still contiguous and complete.
  std::vector<double> skewed(999, 7.0);
  skewed.push_back(8.0);
  const Histogram s = build_histogram(skewed, 2);
  EXPECT_EQ(sum_counts(s), 1000U);
  expect_contiguous(s);
}

TEST(HistogramTest, AppliedValuesMarkStaleOnce) {
  CollectionStats stats;
  stats.build_column_histogram("n", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 64);
  EXPECT_FALSE(apply_histogram_delta(stats.column_stats, "missing", 1, true));
  // Outside every bucket: nothing changes, yet the answer is true.
  EXPECT_TRUE(apply_histogram_delta(stats.column_stats, "n", 100, true));
  EXPECT_TRUE(apply_histogram_delta(stats.column_stats, "n", 0.5, true));
  EXPECT_EQ(stats.column_stats.at("n").histogram->incremental_updates, 0U);

  LogCapture capture;
  const std::string event = "Histogram for column 'n' is stale; consider running ANALYZE";
  EXPECT_TRUE(apply_histogram_delta(stats.column_stats, "n", 3, true));
  EXPECT_TRUE(apply_histogram_delta(stats.column_stats, "n", 3.5, false));
  EXPECT_FALSE(stats.column_stats.at("n").histogram->stale);
  EXPECT_TRUE(apply_histogram_delta(stats.column_stats, "n", 3, false));
  EXPECT_TRUE(apply_histogram_delta(stats.column_stats, "n", 3, false));  // stays at 0
  const Histogram& h = *stats.column_stats.at("n").histogram;
  EXPECT_TRUE(h.stale);
  EXPECT_EQ(h.incremental_updates, 4U);
  EXPECT_EQ(h.buckets[2].count, 0U);
  EXPECT_EQ(capture.count(LogLevel::debug, event), 1U);

  // A payload reaches both copies; each turns stale on its own.
  CollectionStats both;
  both.build_column_histogram("n", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 64);
  const JsonValue payload = *tavlo::records::json::parse(R"({"n": 4, "s": "x"})");
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(both.observe_payload_values(payload, true));
  EXPECT_TRUE(both.field_stats.at("n").histogram->stale);
  EXPECT_TRUE(both.column_stats.at("n").histogram->stale);
  EXPECT_EQ(capture.count(LogLevel::debug, event), 3U);
  EXPECT_FALSE(both.observe_payload_values(JsonValue(3), true));
}

}  // namespace
}  // namespace helvodb
