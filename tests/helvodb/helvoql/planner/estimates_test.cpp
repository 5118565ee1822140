// Selectivity and cost estimates over collection statistics: the fallbacks of empty statistics,
// the histogram estimates of every operator, the distinct-count estimates, the combinators, and
// the two access-path costs with default and calibrated factors.

#include "helvodb/helvoql/planner/estimates.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "helvodb/helvoql/tree_builders.h"

namespace helvodb::helvoql {
namespace {

using namespace test;

// Buckets [0, 10) and [10, 20), 50 values and 10 distinct values each, on field "x".
CollectionStats two_bucket_stats() {
  CollectionStats stats;
  // Kept equal to the histogram's total of 100, so estimates that divide by points and ones that
  // divide by histogram rows share a denominator.
  stats.total_points = 100;
  ColumnStats x;
  x.name = "x";
  x.distinct_count = 20;
  // Each bucket reads lower bound, upper bound, values, distinct values. A single value inside
  // either bucket is therefore estimated at 50 / (100 x 10) = 0.05, the figure the histogram tests
  // expect.
  x.histogram = Histogram{{{0, 10, 50, 10}, {10, 20, 50, 10}}, 100, 0, false};
  stats.column_stats["x"] = x;
  return stats;
}

ColumnStats counted(std::string name, std::uint64_t distinct_values, std::uint64_t distinct_count) {
  // The two counts are separate inputs: the equality estimate reads distinct_values from a
  // field_stats entry and distinct_count from a column_stats entry. The histogram stays absent,
  // which differs from a present one without buckets.
  ColumnStats c;
  c.name = std::move(name);
  c.distinct_values = distinct_values;
  c.distinct_count = distinct_count;
  return c;
}

Histogram with_buckets(std::size_t n) {
  Histogram h;
  // Unit-wide buckets holding one value each, so the total set below equals the bucket count.
  for (std::size_t i = 0; i < n; ++i) {
    h.buckets.push_back({static_cast<double>(i), static_cast<double>(i + 1), 1, 1});
  }
  h.total_count = n;
  return h;
}

TEST(StatisticsLookupTest, EqualitySelectivityByTheEntryThatCounted) {
  struct Case {
    const char* what;
    std::uint64_t total_points;
    std::uint64_t row_count;
    std::vector<ColumnStats> field_stats;
    std::vector<ColumnStats> column_stats;
    double selectivity;
    double count;
  };
  // An estimate is 1 / distinct values, and the count that produced it comes back beside it: 4
  // gives 0.25, 5 gives 0.2. A count of 0 marks the 0.1 fallback. field_stats goes first but needs
  // total_points above 0 and a non-zero count; otherwise column_stats is tried, which needs
  // row_count above 0.
  const std::vector<Case> cases = {
      {"no entry anywhere", 100, 100, {}, {}, 0.1, 0},
      {"field_stats decides", 100, 100, {counted("f", 4, 0)}, {counted("f", 0, 50)}, 0.25, 4},
      {"field_stats needs points", 0, 10, {counted("f", 4, 0)}, {counted("f", 0, 5)}, 0.2, 5},
      {"column_stats when field_stats counted none",
       100,
       10,
       {counted("f", 0, 0)},
       {counted("f", 0, 5)},
       0.2,
       5},
      {"empty column_stats", 100, 100, {counted("f", 0, 0)}, {}, 0.1, 0},
      {"column_stats without the field", 100, 100, {}, {counted("g", 0, 5)}, 0.1, 0},
      {"column_stats needs rows", 100, 0, {}, {counted("f", 0, 5)}, 0.1, 0},
  };
  for (const Case& c : cases) {
    CollectionStats s;
    s.total_points = c.total_points;
    s.row_count = c.row_count;
    // Entries are keyed by their own name, so the case holding only "g" really leaves "f" without
    // an entry.
    for (const auto& f : c.field_stats) s.field_stats.emplace(f.name, f);
    for (const auto& f : c.column_stats) s.column_stats.emplace(f.name, f);
    const auto [selectivity, count] = equality_selectivity(s, "f");
    EXPECT_DOUBLE_EQ(selectivity, c.selectivity) << c.what;
    EXPECT_DOUBLE_EQ(count, c.count) << c.what;
  }
}

TEST(StatisticsLookupTest, FieldHistogramColumnStatsDecideFirst) {
  CollectionStats s;
  ColumnStats empty_histogram = counted("f", 0, 0);
  // A histogram that is present but has no buckets. The lookup treats it as no histogram, yet does
  // not go on to field_stats.
  empty_histogram.histogram = Histogram{};
  ColumnStats full = counted("f", 0, 0);
  full.histogram = with_buckets(3);
  ColumnStats bare = counted("g", 0, 0);  // no histogram at all

  s.column_stats.emplace("f", empty_histogram);
  s.field_stats.emplace("f", full);
  EXPECT_EQ(field_histogram(s, "f"), nullptr);  // the column_stats entry decides

  // With the column_stats entry gone, the same lookup reaches the field_stats entry and its three
  // buckets.
  s.column_stats.erase("f");
  ASSERT_NE(field_histogram(s, "f"), nullptr);
  EXPECT_EQ(field_histogram(s, "f")->buckets.size(), 3u);

  // The entry's presence alone decides: one without a histogram also stops the lookup before the
  // full one in field_stats.
  s.column_stats.emplace("g", bare);
  s.field_stats.emplace("g", full);
  EXPECT_EQ(field_histogram(s, "g"), nullptr);
  EXPECT_EQ(field_histogram(s, "missing"), nullptr);
}

TEST(SelectivityTest, EmptyStatisticsFallBack) {
  const CollectionStats empty;
  const CostEstimator e(empty);
  // IN adds 0.1 per value, 3 x 0.1 = 0.3, and NOT IN is the complement, 0.7. LIKE gets 0.1 only
  // when the pattern starts with literal text and ends in %. Vector and similarity conditions
  // count as keeping every row, and a group passes on the estimate of what it encloses.
  const struct {
    const char* what;
    Condition condition;
    double expected;
  } cases[] = {
      {"comparison", cmp("x", CompareOp::Gt, integer(5)), 0.1},
      {"comparison with a parameter", cmp("x", CompareOp::Eq, parameter("p")), 0.1},
      {"between", between("x", integer(1), integer(9)), 0.3},
      {"in of three", in_list("x", {integer(1), integer(2), integer(3)}), 0.3},
      {"not in of three", in_list("x", {integer(1), integer(2), integer(3)}, true), 0.7},
      {"is null", is_null("x"), 0.1},
      {"prefix like", like("t", "abc%"), 0.1},
      {"infix like", like("t", "%abc%"), 0.05},
      {"like without %", like("t", "abc"), 0.05},
      {"vector", near({1.0f}), 1.0},
      {"similarity", similarity("v", {1.0f}, CompareOp::Gt, 0.5), 1.0},
      {"match", match("body", "x"), 0.1},
      {"graph match", graph_match("P"), 0.5},
      {"contains", ContainsCondition{"t", ContainsMode::All, {}}, 0.1},
      {"contains text", ContainsTextCondition{"t", "q"}, 0.05},
      {"geo distance", GeoDistanceCondition{"l", 0, 0, CompareOp::Lt, 5}, 0.1},
      {"geo bbox", GeoBboxCondition{"l", 0, 0, 1, 1}, 0.2},
      {"group", group(is_null("x")), 0.1},
  };
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(estimate_selectivity(e, c.condition), c.expected) << c.what;
  // The floor applies to the selected rows, not to the total: one row costs 0.2 I/O and 0.8 CPU,
  // whereas half a row would give 0.1 and 0.4.
  EXPECT_EQ(e.scan_cost(0.5), (CostPair{0.2, 0.8}));  // rows raised to one
}

TEST(SelectivityTest, HistogramOperators) {
  const CollectionStats stats = two_bucket_stats();
  const CostEstimator e(stats);
  // Values are taken as spread evenly within a bucket. Lt 5 covers half of [0, 10), 25 of 100
  // values, and Gte 5 the other 25 plus the 50 of the second bucket. Bounds outside the buckets
  // give exactly 0 or 1 for ranges.
  const struct {
    CompareOp op;
    Value value;
    double expected;
  } cases[] = {
      {CompareOp::Lt, integer(5), 0.25},           {CompareOp::Gte, integer(5), 0.75},
      {CompareOp::Eq, integer(5), 0.05},           {CompareOp::NotEq, integer(5), 0.95},
      {CompareOp::Gt, integer(25), 0.0},           {CompareOp::Lt, integer(-1), 0.0},
      {CompareOp::Lte, integer(20), 1.0},          {CompareOp::Gte, floating(-3), 1.0},
      {CompareOp::Eq, integer(25), 0.01},    // beyond the last bucket: 1 / total
      {CompareOp::Eq, boolean(true), 0.05},  // a boolean counts as 1
      {CompareOp::Eq, unsigned_integer(15), 0.05},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(estimate_selectivity(e, cmp("x", c.op, c.value)), c.expected)
        << static_cast<int>(c.op);
  }
  // Gt 5 starts at the next double above 5: 0.75 less a vanishing amount.
  EXPECT_NEAR(estimate_selectivity(e, cmp("x", CompareOp::Gt, integer(5))), 0.75, 1e-12);
  // BETWEEN 0 AND 9: 0.45 and a vanishing amount for the inclusive upper end.
  const double range = estimate_selectivity(e, between("x", integer(0), integer(9)));
  // The strict comparison is what shows the upper end is included; the tolerance check alone would
  // also accept a range that stops short of 9.
  EXPECT_GT(range, 0.45);
  EXPECT_NEAR(range, 0.45, 1e-12);
  // The first member says whether the histogram could answer. A range reaching past the last
  // bucket stops at 1.0.
  EXPECT_EQ(range_selectivity(stats, "x", integer(0), integer(30)), (std::pair{true, 1.0}));
  // Reversed bounds are an answered, empty range, not a failure.
  EXPECT_EQ(range_selectivity(stats, "x", integer(9), integer(1)), (std::pair{true, 0.0}));
  // A text bound has no position in the buckets, so the result is flagged as unanswered and
  // carries the 0.3 that BETWEEN gets without statistics.
  EXPECT_EQ(range_selectivity(stats, "x", text("a"), integer(9)), (std::pair{false, 0.3}));
  // The two numbers add 0.05 each and the text nothing; at the 0.1 fallback it would have raised
  // the sum to 0.2.
  EXPECT_DOUBLE_EQ(estimate_selectivity(e, in_list("x", {integer(5), integer(15), text("s")})),
                   0.1);
}

TEST(SelectivityTest, DistinctCountsAndLookupOrder) {
  CollectionStats stats;
  stats.total_points = 100;
  // Positional fields: after the name come the null count (30 of 100 points), distinct_count and
  // distinct_values. Equality therefore gives 1 / 4 and IS NULL 0.3.
  stats.field_stats["s"] = ColumnStats{"s", 30, 0, 4, {}, {}, 0, {}};
  const CostEstimator e(stats);
  EXPECT_DOUBLE_EQ(estimate_selectivity(e, cmp("s", CompareOp::Eq, text("a"))), 0.25);
  // Without a histogram an ordering comparison gets the equality estimate.
  EXPECT_DOUBLE_EQ(estimate_selectivity(e, cmp("s", CompareOp::Lt, text("a"))), 0.25);
  EXPECT_DOUBLE_EQ(estimate_selectivity(e, not_(is_null("s"))), 0.7);
  EXPECT_DOUBLE_EQ(estimate_selectivity(e, is_null("s", false)),
                   0.3);  // the null fraction either way
  // Five strings over two distinct values: min(1, 5 x 0.5); NOT IN the complement.
  stats.field_stats["s"].distinct_values = 2;
  const std::vector<Value> five = {text("a"), text("b"), text("c"), text("d"), text("e")};
  EXPECT_DOUBLE_EQ(estimate_selectivity(e, in_list("s", five)), 1.0);
  // The complement is taken after the cap, so it ends at 0 rather than 1 - 2.5.
  EXPECT_DOUBLE_EQ(estimate_selectivity(e, in_list("s", five, true)), 0.0);

  // column_stats decides before field_stats, and an empty histogram there hides a full one.
  CollectionStats both;
  // Needed for the column_stats entry to count in the equality estimate below, 1 / 5.
  both.row_count = 10;
  both.column_stats["f"] = ColumnStats{"f", 0, 5, 0, {}, {}, 0, Histogram{}};
  both.field_stats["f"] =
      ColumnStats{"f", 0, 0, 0, {}, {}, 0, two_bucket_stats().column_stats["x"].histogram};
  EXPECT_EQ(field_histogram(both, "f"), nullptr);
  EXPECT_EQ(equality_selectivity(both, "f"), (std::pair{0.2, 5.0}));
  EXPECT_EQ(equality_selectivity(both, "missing"), (std::pair{0.1, 0.0}));
}

TEST(SelectivityTest, LikeWithHistogram) {
  CollectionStats stats = two_bucket_stats();
  // The estimator refers to the statistics instead of copying them: the distinct counts changed
  // below alter its answers. The statistics must therefore outlive it.
  const CostEstimator e(stats);
  stats.column_stats["x"].distinct_count = 200;
  // With a histogram, a prefix pattern depends on the distinct count: 0.01 at 200 values, 0.05 at
  // 20, in place of the flat 0.1 of empty statistics.
  EXPECT_DOUBLE_EQ(estimate_selectivity(e, like("x", "abc%")), 0.01);
  stats.column_stats["x"].distinct_count = 20;
  EXPECT_DOUBLE_EQ(estimate_selectivity(e, like("x", "abc%")), 0.05);
  EXPECT_DOUBLE_EQ(estimate_selectivity(e, like("x", "%abc")), 0.05);
}

TEST(SelectivityTest, Combinators) {
  CollectionStats stats;
  stats.total_points = 10;
  stats.field_stats["h"] = ColumnStats{"h", 5, 0, 0, {}, {}, 0, {}};  // IS NULL: 0.5
  stats.field_stats["f"] = ColumnStats{"f", 2, 0, 0, {}, {}, 0, {}};  // IS NULL: 0.2
  const CostEstimator e(stats);
  // AND multiplies the parts as if they were independent: 0.5 x 0.2.
  EXPECT_DOUBLE_EQ(estimate_selectivity(e, and_(is_null("h"), is_null("f"))), 0.1);
  // OR is 1 - (1 - 0.5) x (1 - 0.5). The same condition twice is still treated as two independent
  // ones, so the result exceeds 0.5.
  EXPECT_DOUBLE_EQ(estimate_selectivity(e, or_(is_null("h"), is_null("h"))), 0.75);
  EXPECT_DOUBLE_EQ(estimate_selectivity(e, not_(group(is_null("f")))), 0.8);
}

TEST(CostTest, ScanAndIndexCosts) {
  CollectionStats stats;
  // A power of two keeps the hop count whole: log2(1024) = 10. With k = 10 that makes 100 steps at
  // 0.5 I/O and 1 CPU each.
  stats.total_points = 1024;
  const CostEstimator defaults(stats);
  EXPECT_EQ(defaults.index_search_cost(10), (CostPair{50, 100}));
  EXPECT_EQ(defaults.index_search_cost(0), (CostPair{5, 10}));  // k raised to one
  EXPECT_EQ(defaults.scan_cost(0.5), (CostPair{102.4, 409.6}));
  EXPECT_DOUBLE_EQ(defaults.scan_cost(2.0).total(), 1024);  // clamped to every row
  // A vector condition has selectivity 1.0, so filtering by it is priced as a full scan.
  EXPECT_EQ(defaults.filtered_scan_cost(near({1.0f})), defaults.scan_cost(1.0));

  OperationCostFactors calibrated;
  calibrated.seq_page_cost = 2.0;     // twice the default price
  calibrated.cpu_tuple_cost = 0.005;  // half
  // Doubles the I/O of an index search, from 50 to 100, and leaves scans alone.
  calibrated.random_page_cost = 8.0;
  // Halves the CPU of an index search, from 100 to 50.
  calibrated.cpu_distance_cost = 0.05;
  const CostEstimator priced(stats, &calibrated);
  const CostPair scan = priced.scan_cost(0.5);
  // For 512 rows, I/O doubles from 102.4 and CPU halves from 409.6, so both meet at 204.8. The
  // tolerance absorbs rounding in the scaling.
  EXPECT_NEAR(scan.io, 204.8, 1e-9);
  EXPECT_NEAR(scan.cpu, 204.8, 1e-9);
  const CostPair search = priced.index_search_cost(10);
  EXPECT_NEAR(search.io, 100, 1e-9);
  EXPECT_NEAR(search.cpu, 50, 1e-9);

  // The planner's estimator takes its factors from the statistics themselves; once they are reset
  // it returns to the default prices.
  stats.calibrated_cost_factors = calibrated;
  EXPECT_NEAR(CostEstimator::for_planner(stats).index_search_cost(10).io, 100, 1e-9);
  stats.calibrated_cost_factors.reset();
  EXPECT_EQ(CostEstimator::for_planner(stats).index_search_cost(10), (CostPair{50, 100}));

  CollectionStats tiny;
  EXPECT_EQ(CostEstimator(tiny).index_search_cost(3), (CostPair{1.5, 3}));  // hops at least one
}

}  // namespace
}  // namespace helvodb::helvoql

namespace helvodb::helvoql {
namespace {

TEST(HistogramPointSelectivityTest, PerValueEstimates) {
  auto bucket = [](double lo, double hi, std::uint64_t count, std::uint64_t distinct) {
    return HistogramBucket{lo, hi, count, distinct};
  };
  Histogram h;
  // The total of 1000 used below is the sum of these bucket counts, since total_count is never
  // assigned here. The gap from 20 to 30 and the zero distinct count are deliberate edge cases.
  h.buckets = {bucket(0, 10, 50, 10), bucket(10, 20, 900, 0), bucket(30, 40, 50, 5)};
  // 50 / (1000 x 10) inside the first bucket.
  EXPECT_DOUBLE_EQ(histogram_point_selectivity(h, 3), 0.005);
  // 10 is the first bucket's upper bound and the second's lower one, which has no distinct
  // values: 1 / total.
  EXPECT_DOUBLE_EQ(histogram_point_selectivity(h, 10), 0.001);
  // 25 lies past the second bucket's upper bound; -1 below every bucket; 40 at the last bound.
  EXPECT_DOUBLE_EQ(histogram_point_selectivity(h, 25), 0.001);
  EXPECT_DOUBLE_EQ(histogram_point_selectivity(h, -1), 0.001);
  EXPECT_DOUBLE_EQ(histogram_point_selectivity(h, 40), 0.001);
  // The gap before the third bucket does not disturb the lookup: 35 still finds it and gives 0.01.
  EXPECT_DOUBLE_EQ(histogram_point_selectivity(h, 35), 50.0 / (1000.0 * 5));
  // Every count 0: 0 for any value; one row: capped at 1.
  Histogram empty;
  // With no rows there is nothing to divide by, so the estimate must be 0 and not the usual 1 /
  // total.
  empty.buckets = {bucket(0, 10, 0, 0)};
  EXPECT_DOUBLE_EQ(histogram_point_selectivity(empty, 5), 0.0);
  Histogram one;
  one.buckets = {bucket(0, 10, 1, 1)};
  EXPECT_DOUBLE_EQ(histogram_point_selectivity(one, 5), 1.0);
}

}  // namespace
}  // namespace helvodb::helvoql
