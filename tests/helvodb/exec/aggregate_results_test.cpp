// Aggregate results over the planner's numeric fold: finalizing, the columns read, the member
// names and values of the answer, and the HAVING values.

#include "helvodb/exec/aggregate_results.h"

#include <gtest/gtest.h>

#include <cmath>

namespace helvodb::exec {
namespace {

using helvoql::AggregateArg;
using helvoql::AggregateFunction;
using helvoql::AggregateType;

AggregateFunction agg(AggregateType type, AggregateArg arg,
                      std::optional<std::string> alias = std::nullopt) {
  return AggregateFunction{type, std::move(arg), std::move(alias)};
}
AggregateArg col(std::string name) { return AggregateArg::Column{std::move(name)}; }

// The fold keeps a separate tally for each column beside the row count. Text and booleans leave a
// column's tally untouched, so the same four rows give 4 for COUNT(*) and 2 for COUNT(x).
TEST(AggregateResultTest, OnlyNumbersAreAggregated) {
  helvoql::Aggregator a;
  // The text "7" is not parsed into a number and true does not count as 1. Just 3 and 5.5 enter
  // the fold, hence the count 2, the sum 8.5 and the average 4.25 below.
  for (const JsonValue& v : {JsonValue(3), JsonValue("7"), JsonValue(true), JsonValue(5.5)}) {
    a.update("x", v);
  }
  // The row count is set by hand because COUNT(*) reads this field and not a column's tally.
  a.count = 4;
  const AggregateResult r = finalize_aggregator(std::move(a));
  struct Case {
    AggregateFunction f;
    JsonValue want;
  };
  // A column that was never folded counts 0 but sums to null. SUM(*) and First have no numeric
  // answer either, so they give null rather than an error.
  const std::vector<Case> cases = {
      {agg(AggregateType::Count, col("x")), JsonValue(std::uint64_t{2})},
      {agg(AggregateType::Sum, col("x")), JsonValue(8.5)},
      {agg(AggregateType::Min, col("x")), JsonValue(3.0)},
      {agg(AggregateType::Max, col("x")), JsonValue(5.5)},
      {agg(AggregateType::Avg, col("x")), JsonValue(4.25)},
      {agg(AggregateType::Count, AggregateArg::Wildcard{}), JsonValue(std::uint64_t{4})},
      {agg(AggregateType::Count, col("absent")), JsonValue(std::uint64_t{0})},
      {agg(AggregateType::Sum, col("absent")), JsonValue()},
      {agg(AggregateType::Sum, AggregateArg::Wildcard{}), JsonValue()},
      {agg(AggregateType::First, col("x")), JsonValue()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(aggregate_output_value(c.f, r), c.want) << aggregate_output_name(c.f);
  }
}

TEST(AggregateResultTest, SumOfIntegersIsAFloat) {
  helvoql::Aggregator a;
  for (int v : {1, 2, 3}) a.update("n", JsonValue(v));
  const AggregateResult r = finalize_aggregator(std::move(a));
  const JsonValue sum = aggregate_output_value(agg(AggregateType::Sum, col("n")), r);
  // The type is asserted first and fatally, so as_double below is reached only with a
  // floating-point value.
  ASSERT_EQ(sum.type(), JsonValue(6.0).type());
  EXPECT_EQ(sum.as_double(), 6.0);
  EXPECT_EQ(json_value_text(sum), "6.0");
  EXPECT_EQ(aggregate_output_value(agg(AggregateType::Count, col("n")), r),
            JsonValue(std::uint64_t{3}));
}

TEST(AggregateResultTest, NotFiniteSumsAnswerNull) {
  helvoql::Aggregator a;
  // Each value is finite, but their sum of 2e308 is beyond the largest double, about 1.8e308, and
  // becomes infinity. The answer is then null, while MAX, which adds nothing, still gives 1e308.
  a.update("n", JsonValue(1e308));
  a.update("n", JsonValue(1e308));
  const AggregateResult r = finalize_aggregator(std::move(a));
  EXPECT_EQ(aggregate_output_value(agg(AggregateType::Sum, col("n")), r), JsonValue());
  EXPECT_EQ(aggregate_output_value(agg(AggregateType::Max, col("n")), r), JsonValue(1e308));
}

TEST(AggregateResultTest, OutputNames) {
  struct Case {
    AggregateFunction f;
    const char* want;
  };
  // A name is the lower-case function, an underscore and the column, with dots in the column kept.
  // A wildcard gives "count" whatever the function, and an alias replaces the whole name.
  const std::vector<Case> cases = {
      {agg(AggregateType::Sum, col("price")), "sum_price"},
      {agg(AggregateType::Avg, AggregateArg::Score{}), "avg_score"},
      {agg(AggregateType::Count, AggregateArg::Score{}), "count_score"},
      {agg(AggregateType::Sum, AggregateArg::Wildcard{}), "count"},
      {agg(AggregateType::Max, col("meta.size")), "max_meta.size"},
      {agg(AggregateType::Sum, col("price"), "total"), "total"},
  };
  for (const auto& c : cases) EXPECT_EQ(aggregate_output_name(c.f), c.want);
}

TEST(AggregateResultTest, ColumnsAreListedOnceAndScoreReadsItsField) {
  // x is asked for twice and listed once, in order of first use. The wildcard adds no column and
  // sets counts_rows instead.
  const AggregationColumns cols =
      aggregation_columns({agg(AggregateType::Sum, col("x")), agg(AggregateType::Avg, col("x")),
                           agg(AggregateType::Count, AggregateArg::Score{}),
                           agg(AggregateType::Count, AggregateArg::Wildcard{})});
  EXPECT_EQ(cols.columns, (std::vector<std::string>{"x", "score"}));
  EXPECT_TRUE(cols.counts_rows);
  EXPECT_FALSE(aggregation_columns({agg(AggregateType::Min, col("y"))}).counts_rows);

  // A Score argument reads the values folded under the column name "score", so COUNT over it finds
  // the one value here.
  helvoql::Aggregator a;
  a.update("score", JsonValue(0.5));
  const AggregateResult r = finalize_aggregator(std::move(a));
  EXPECT_EQ(aggregate_output_value(agg(AggregateType::Count, AggregateArg::Score{}), r),
            JsonValue(std::uint64_t{1}));
}

TEST(AggregateResultTest, HavingValues) {
  helvoql::Aggregator a;
  a.update("x", JsonValue(10));
  a.update("x", JsonValue(20));
  a.count = 5;
  const AggregateResult r = finalize_aggregator(std::move(a));
  struct Case {
    AggregateFunction f;
    std::optional<double> want;
  };
  // HAVING differs from the output values in one case: COUNT of a column that was never folded is
  // nullopt here, not 0. Counts come back as doubles, so they compare with the same type as sums
  // and averages.
  const std::vector<Case> cases = {
      {agg(AggregateType::Count, AggregateArg::Wildcard{}), 5.0},
      {agg(AggregateType::Count, col("x")), 2.0},
      {agg(AggregateType::Count, col("absent")), std::nullopt},
      {agg(AggregateType::Avg, col("x")), 15.0},
      {agg(AggregateType::Sum, col("x")), 30.0},
      {agg(AggregateType::Min, AggregateArg::Wildcard{}), std::nullopt},
      {agg(AggregateType::Avg, AggregateArg::Score{}), std::nullopt},
      {agg(AggregateType::First, col("x")), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(having_aggregate_value(c.f, r), c.want) << aggregate_output_name(c.f);
  }
}

TEST(AggregateResultTest, MergedPartialsMatchOneFold) {
  helvoql::Aggregator whole;
  helvoql::Aggregator left;
  helvoql::Aggregator right;
  for (int i = 0; i < 100; ++i) {
    // 37 and 101 share no factor, so the 100 values are distinct whole numbers from -50 to 50 in
    // scattered order: -50, -13, 24 and so on.
    const JsonValue v(static_cast<double>((i * 37) % 101) - 50.0);
    whole.update("v", v);
    (i % 3 == 0 ? left : right).update("v", v);
  }
  // The merge has to come before left is finalized, since finalizing takes the aggregator by move.
  left.merge(std::move(right));
  const AggregateResult a = finalize_aggregator(std::move(whole));
  const AggregateResult b = finalize_aggregator(std::move(left));
  EXPECT_EQ(a.counts, b.counts);
  EXPECT_EQ(a.mins, b.mins);
  EXPECT_EQ(a.maxs, b.maxs);
  // Splitting the fold changes the order of the additions, and floating-point sums may depend on
  // that order, so they get a tolerance. Counts, minima and maxima do not depend on it and must
  // match exactly.
  EXPECT_NEAR(a.sums.at("v"), b.sums.at("v"), 1e-9);
}

}  // namespace
}  // namespace helvodb::exec
