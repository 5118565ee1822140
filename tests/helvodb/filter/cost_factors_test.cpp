// Cost factors calibrated from statistics: each step's formula at its edges, the defaults when
// inputs are missing, and the clamp's announcement.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "helvodb/core/log.h"
#include "helvodb/filter/statistics.h"

namespace helvodb {
namespace {

// Builds small statistics by hand, passes them to calibrate_cost_factors and compares single
// factors with values worked out from the formulas. stats_with sets the sizes, histogram makes
// adjoining unit-wide buckets, and with_histogram joins the two, keeping a non-zero row count so
// that calibration gets past its early return. The log tests create their LogCapture before the
// call whose record they count.
CollectionStats stats_with(std::uint64_t rows, std::uint64_t bytes) {
  CollectionStats s;
  s.row_count = rows;
  s.total_points = rows;
  s.total_size_bytes = bytes;
  s.avg_row_size_bytes = rows == 0 ? 0 : bytes / rows;
  return s;
}

Histogram histogram(const std::vector<std::uint64_t>& counts, std::uint64_t distinct_each) {
  Histogram h;
  double lower = 0;
  for (std::uint64_t c : counts) {
    h.buckets.push_back({lower, lower + 1, c, distinct_each});
    // Keeps total_count equal to the sum of the buckets, so the density cases below work out as
    // distinct values over all values.
    h.total_count += c;
    lower += 1;
  }
  return h;
}

CollectionStats with_histogram(Histogram h) {
  CollectionStats s = stats_with(10, 4096);
  ColumnStats c;
  c.name = "f";
  c.histogram = std::move(h);
  s.add_column_stats(c);
  return s;
}

TEST(CostFactorsTest, NoRowsGiveTheDefaults) {
  LogCapture capture;
  EXPECT_EQ(calibrate_cost_factors(CollectionStats{}), OperationCostFactors{});
  EXPECT_EQ(capture.count(LogLevel::debug, "row_count is 0, returning default cost factors"), 1U);
}

TEST(CostFactorsTest, PagesAndRowSize) {
  struct Case {
    std::uint64_t rows;
    std::uint64_t bytes;
    double seq;
    double tuple;
  };
  // `seq` is the size in 8192-byte pages, held to 0.1..1.0; `tuple` is 0.01 times the row size
  // over 256, with that factor held to 0.5..4.0. The first row size is 409 because 4096 / 10
  // truncates.
  const Case cases[] = {
      {10, 4096, 0.5, 0.01 * 409 / 256.0},  // 409-byte rows; half a page
      {10, 100, 0.1, 0.005},                // the seq floor; 10-byte rows: factor floor 0.5
      {10, 1'000'000, 1.0, 0.04},           // 100,000-byte rows: factor ceiling 4.0
      {8, 4096, 0.5, 0.02},                 // 512-byte rows: factor 2.0
      {64, 4096, 0.5, 0.005},               // 64-byte rows: factor 0.5
  };
  for (const Case& c : cases) {
    const OperationCostFactors f = calibrate_cost_factors(stats_with(c.rows, c.bytes));
    EXPECT_DOUBLE_EQ(f.seq_page_cost, c.seq) << c.rows << " " << c.bytes;
    EXPECT_DOUBLE_EQ(f.cpu_tuple_cost, c.tuple) << c.rows << " " << c.bytes;
    EXPECT_DOUBLE_EQ(f.cpu_index_cost, 0.005);
    EXPECT_DOUBLE_EQ(f.random_page_cost, 4.0);
    EXPECT_DOUBLE_EQ(f.cpu_distance_cost, 0.1);
    EXPECT_DOUBLE_EQ(f.cpu_edge_cost, 0.02);
  }
}

TEST(CostFactorsTest, DensityAndSkewFromHistograms) {
  // Ten buckets of 10 values with one distinct value each: density 0.1, factor 1.9.
  EXPECT_DOUBLE_EQ(
      calibrate_cost_factors(with_histogram(histogram(std::vector<std::uint64_t>(10, 10), 1)))
          .cpu_index_cost,
      0.005 * 1.9);
  // 100 distinct among 100 values is density 1.0, so the factor 2 - density falls to 1.0 and
  // leaves the default.
  EXPECT_DOUBLE_EQ(
      calibrate_cost_factors(with_histogram(histogram(std::vector<std::uint64_t>(10, 10), 10)))
          .cpu_index_cost,
      0.005);
  struct Case {
    std::vector<std::uint64_t> counts;
    double random;
  };
  // The cost follows the largest count over the smallest non-zero one: 4.0 * (1 + log2(ratio /
  // 10)), held to 4.0..8.0. 40 / 5 = 8 stays at 4.0, 75 / 5 = 15 gives log2(1.5), and 100 / 5 = 20
  // just reaches 8.0.
  const Case cases[] = {
      {{5, 500}, 8.0},  {{5, 40}, 4.0}, {{5, 100}, 8.0}, {{5, 75}, 4.0 * (1.0 + std::log2(1.5))},
      {{0, 5, 0}, 4.0},  // one non-zero bucket: no skew
      {{3}, 4.0},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(calibrate_cost_factors(with_histogram(histogram(c.counts, 1))).random_page_cost,
                c.random, 1e-12)
        << c.counts.size();
  }
}

TEST(CostFactorsTest, ClampAnnouncesOnlyAChange) {
  LogCapture capture;
  EXPECT_DOUBLE_EQ(clamp_cost_factor("seq_page_cost", 0.5, 0.01, 10.0), 0.5);
  EXPECT_EQ(capture.count(LogLevel::debug, "cost factor clamped to bounds"), 0U);
  EXPECT_DOUBLE_EQ(clamp_cost_factor("seq_page_cost", 20.0, 0.01, 10.0), 10.0);
  // ASSERT rather than EXPECT, since records.back() below needs at least one record.
  ASSERT_EQ(capture.count(LogLevel::debug, "cost factor clamped to bounds"), 1U);
  const auto records = capture.records();
  EXPECT_EQ(*records.back().field("field"), "seq_page_cost");
  EXPECT_EQ(*records.back().field("original"), "20.0");
  EXPECT_EQ(*records.back().field("clamped"), "10.0");
}

}  // namespace
}  // namespace helvodb
