// The planner's look-ups in the statistics (equality selectivity, a field's histogram) and the
// scalar members of a payload.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helvodb/filter/payload_scalars.h"
#include "helvodb/filter/statistics.h"
#include "records/json/text_reader.h"

namespace helvodb {
namespace {

ColumnStats counted(std::string name, std::uint64_t distinct_values, std::uint64_t distinct_count) {
  ColumnStats c;
  c.name = std::move(name);
  c.distinct_values = distinct_values;
  c.distinct_count = distinct_count;
  return c;
}

Histogram with_buckets(std::size_t n) {
  Histogram h;
  for (std::size_t i = 0; i < n; ++i) {
    h.buckets.push_back({static_cast<double>(i), static_cast<double>(i + 1), 1, 1});
  }
  h.total_count = n;
  return h;
}

TEST(StatisticsLookupTest, EqualitySelectivity) {
  struct Case {
    const char* what;
    std::uint64_t total_points;
    std::uint64_t row_count;
    std::vector<ColumnStats> field_stats;
    std::vector<ColumnStats> column_stats;
    double selectivity;
    double count;
  };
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
    for (const auto& f : c.field_stats) s.field_stats.emplace(f.name, f);
    for (const auto& f : c.column_stats) s.column_stats.emplace(f.name, f);
    const auto [selectivity, count] = s.equality_selectivity("f");
    EXPECT_DOUBLE_EQ(selectivity, c.selectivity) << c.what;
    EXPECT_DOUBLE_EQ(count, c.count) << c.what;
  }
}

TEST(StatisticsLookupTest, FieldHistogramColumnStatsDecideFirst) {
  CollectionStats s;
  ColumnStats empty_histogram = counted("f", 0, 0);
  empty_histogram.histogram = Histogram{};
  ColumnStats full = counted("f", 0, 0);
  full.histogram = with_buckets(3);
  ColumnStats bare = counted("g", 0, 0);  // no histogram at all

  s.column_stats.emplace("f", empty_histogram);
  s.field_stats.emplace("f", full);
  EXPECT_EQ(s.field_histogram("f"), nullptr);  // the column_stats entry decides

  s.column_stats.erase("f");
  ASSERT_NE(s.field_histogram("f"), nullptr);
  EXPECT_EQ(s.field_histogram("f")->buckets.size(), 3u);

  s.column_stats.emplace("g", bare);
  s.field_stats.emplace("g", full);
  EXPECT_EQ(s.field_histogram("g"), nullptr);
  EXPECT_EQ(s.field_histogram("missing"), nullptr);
}

TEST(PayloadScalarsTest, TopLevelScalarsInKeyOrder) {
  const auto payload = *tavlo::records::json::parse(
      R"({"t": true, "o": {}, "s": "v", "n": -2, "a.b": 1, "u": 18446744073709551615,
          "z": null, "l": [1], "f": 0.5})");
  const std::vector<PayloadScalar> expected = {
      {"f", 0.5},
      {"n", -2.0},
      {"s", std::string_view("v")},
      {"t", true},
      {"u", 18446744073709551615.0},
  };
  EXPECT_EQ(payload_scalar_fields(&payload), expected);

  for (const char* text : {R"([1, 2])", R"("text")", "3", "null"}) {
    const auto other = *tavlo::records::json::parse(text);
    EXPECT_TRUE(payload_scalar_fields(&other).empty()) << text;
  }
  EXPECT_TRUE(payload_scalar_fields(nullptr).empty());
}

}  // namespace
}  // namespace helvodb
