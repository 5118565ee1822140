// "collection.stats.json" and the ANALYZE value form: defaults, refusals, round trips and the
// sorted keys of the value form.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "helvodb/filter/statistics.h"
#include "records/json/writer.h"
#include "support/hostile_input.h"

namespace helvodb {
namespace {

// Feeds collection_stats_from_json with variations of one minimal object and checks the result,
// the error text or the text written back. kRequired leaves its closing brace off so that with()
// can append members, each bringing its own leading comma, and replacing() can swap one value
// before closing it. Accepted texts mostly go through read_ok; refused ones are often matched by a
// fragment of their message. The last test damages valid text and requires that whatever still
// parses survives another write and read.
constexpr std::string_view kRequired =
    R"({"total_points": 3, "payload_size_bytes": 30, "field_stats": {}, "row_count": 3,
        "deleted_count": 0, "avg_row_size_bytes": 10, "total_size_bytes": 30,
        "column_stats": {}, "index_stats": {})";

std::string with(std::string_view extra) {
  return std::string(kRequired) + std::string(extra) + "}";
}

// The required keys with the member `key` holding `value` instead of its default.
std::string replacing(std::string_view key, std::string_view value) {
  std::string text(kRequired);
  const std::string name = "\"" + std::string(key) + "\": ";
  // `key` has to be present in kRequired, spelled with one space after its colon, for `at` to land
  // on its value.
  const std::size_t at = text.find(name) + name.size();
  // Objects in kRequired are empty, so two characters cover them. A number ends at the next comma,
  // which is there because the last member is an object.
  const std::size_t end = text[at] == '{' ? at + 2 : text.find(',', at);
  text.replace(at, end - at, value);
  return text + "}";
}

CollectionStats read_ok(std::string_view text) {
  auto s = collection_stats_from_json(text);
  // Non-fatal, as ASSERT_ macros cannot be used in a function returning a value; after a failure
  // the caller goes on with default statistics.
  EXPECT_TRUE(s.has_value()) << text << "\n" << (s ? "" : s.error().text());
  return s ? *s : CollectionStats{};
}

TEST(StatisticsFormsTest, RequiredKeysDefaultsAndRoundTrip) {
  const CollectionStats s = read_ok(with(""));
  EXPECT_EQ(s.last_analyzed_epoch_ms, std::nullopt);
  EXPECT_EQ(s.calibrated_cost_factors, std::nullopt);
  // An unset last_analyzed_epoch_ms is written as null, while unset cost factors are left out
  // altogether.
  EXPECT_EQ(collection_stats_to_json(s), R"({
  "total_points": 3,
  "payload_size_bytes": 30,
  "field_stats": {},
  "row_count": 3,
  "deleted_count": 0,
  "avg_row_size_bytes": 10,
  "total_size_bytes": 30,
  "column_stats": {},
  "index_stats": {},
  "last_analyzed_epoch_ms": null
})");
  // An empty object means set, with each factor at its default; null means not set.
  EXPECT_EQ(read_ok(with(R"(, "calibrated_cost_factors": {})")).calibrated_cost_factors,
            OperationCostFactors{});
  EXPECT_EQ(read_ok(with(R"(, "calibrated_cost_factors": {"seq_page_cost": 2})"))
                .calibrated_cost_factors->seq_page_cost,
            2.0);
  EXPECT_EQ(read_ok(with(R"(, "calibrated_cost_factors": null)")).calibrated_cost_factors,
            std::nullopt);

  CollectionStats full = s;
  full.last_analyzed_epoch_ms = 1700000000000;
  full.calibrated_cost_factors = OperationCostFactors{};
  ColumnStats c;
  c.name = "n";
  c.distinct_count = 2;
  c.min_value = "a\"b";
  full.add_column_stats(c);
  full.build_column_histogram("n", {1, 2, 2}, 64);
  full.index_stats["hnsw_primary"] = IndexStats{"hnsw_primary", "HNSW", 3, 0, 0};
  EXPECT_EQ(read_ok(collection_stats_to_json(full)), full);
  EXPECT_NE(collection_stats_to_json(full).find("\"seq_page_cost\": 1.0"), std::string::npos);

  // The value form: the same content, keys sorted at every level.
  const std::string value_text = tavlo::records::json::to_text(collection_stats_to_value(full));
  EXPECT_TRUE(value_text.starts_with(
      R"({"avg_row_size_bytes":10,"calibrated_cost_factors":{"cpu_distance_cost":0.1,)"))
      << value_text;
  EXPECT_NE(value_text.find(R"("histogram":{"buckets":[{"count":1,"distinct_count":1,)"),
            std::string::npos)
      << value_text;
  EXPECT_EQ(tavlo::records::json::to_text(collection_stats_to_value(s)).find("calibrated"),
            std::string::npos);
}

TEST(StatisticsFormsTest, ReaderTables) {
  // Statistics of a field can be an object or an array of eight in fixed order. The object may
  // leave out min_value and hold an unknown bucket key such as "x"; the name need not equal the
  // map key.
  const CollectionStats h = read_ok(replacing("field_stats", R"({"a": {"name": "a", "null_count": 0,
      "distinct_count": 1, "distinct_values": 1, "avg_size_bytes": 0,
      "histogram": {"buckets": [{"lower_bound": 3, "upper_bound": 4, "count": 1, "x": []}]}},
      "a": ["b", 0, 2, 2, null, null, 0, null]})"));
  // The repeated map key keeps the later entry.
  EXPECT_EQ(h.field_stats.at("a").name, "b");
  const CollectionStats bucket = read_ok(replacing("column_stats", R"({"a": ["a", 0, 1, 1, null,
      null, 0, {"buckets": [{"lower_bound": 3, "upper_bound": 4, "count": 1}]}]})"));
  const Histogram& hist = *bucket.column_stats.at("a").histogram;
  EXPECT_EQ(hist.buckets[0].lower_bound, 3.0);
  // Missing members fall to zero and are not worked out from the buckets: total_count stays 0
  // beside a bucket of count 1.
  EXPECT_EQ(hist.buckets[0].distinct_count, 0U);
  EXPECT_EQ(hist.total_count, 0U);
  EXPECT_FALSE(hist.stale);

  struct Case {
    std::string text;
    std::string_view must_contain;
  };
  // 1.0 is refused for a u64 although its value is whole, and 4294967296 is 2^32, one past the
  // largest u32. A repeated struct key is an error although a repeated map key is not, and a null
  // factor is refused although a null calibrated_cost_factors is accepted.
  const std::vector<Case> cases = {
      {R"({"total_points": 3})", "missing field `payload_size_bytes`"},
      {with(R"(, "row_count": 4)"), "duplicate field `row_count`"},
      {replacing("row_count", "-1"), "u64"},
      {replacing("row_count", "1.5"), "u64"},
      {replacing("row_count", "1.0"), "u64"},
      {replacing("index_stats", R"({"i": ["i", "T", 1, 4294967296, 0]})"), "u32"},
      {replacing("column_stats", R"({"a": {"name": "a", "null_count": 0, "distinct_count": 1,
           "avg_size_bytes": 0}})"),
       "missing field `distinct_values`"},
      {replacing("column_stats", R"({"a": ["a", 0, 1, 1, null, null, 0]})"), "invalid length 7"},
      {replacing("column_stats", R"({"a": ["a", 0, 1, 1, null, null, 0, {"total_count": 1}]})"),
       "missing field `buckets`"},
      {with(R"(, "calibrated_cost_factors": {"seq_page_cost": null})"), "f64"},
      {replacing("field_stats", R"([])"), "map"},
      {with("") + " ,", "trailing"},
      {R"([3, 30, {}, 3, 0, 10, 30, {}, {}])", "invalid length 9"},
  };
  for (const Case& c : cases) {
    auto r = collection_stats_from_json(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_NE(r.error().text().find(c.must_contain), std::string::npos)
        << c.text << "\n-> " << r.error().text();
    EXPECT_NE(r.error().text().find(" line "), std::string::npos);
  }
  // In array form the null for last_analyzed_epoch_ms must be present, so nine elements fail and
  // ten pass; the cost factors may still be missing.
  EXPECT_TRUE(collection_stats_from_json(R"([3, 30, {}, 3, 0, 10, 30, {}, {}, null])"));
}

TEST(StatisticsFormsTest, NonFiniteIsWrittenNullAndRefusedOnReading) {
  CollectionStats s = read_ok(with(""));
  s.calibrated_cost_factors = OperationCostFactors{};
  s.calibrated_cost_factors->cpu_edge_cost = std::numeric_limits<double>::infinity();
  const std::string text = collection_stats_to_json(s);
  EXPECT_NE(text.find("\"cpu_edge_cost\": null"), std::string::npos);
  // The reader does not take null for an f64, so statistics with an infinite factor do not survive
  // a round trip.
  EXPECT_FALSE(collection_stats_from_json(text).has_value());
}

TEST(StatisticsFormsTest, HostileTextIsAnError) {
  // The brackets never close; the reader has to return an error rather than exhaust the stack,
  // under an unknown key as well as at the start.
  EXPECT_FALSE(collection_stats_from_json(std::string(kRequired.substr(0, kRequired.size())) +
                                          R"(, "x": )" + std::string(100000, '['))
                   .has_value());
  EXPECT_FALSE(collection_stats_from_json(std::string(100000, '{')).has_value());
  CollectionStats full = read_ok(with(""));
  full.build_column_histogram("n", {1, 2, 2, 5}, 64);
  full.calibrated_cost_factors = OperationCostFactors{};
  const std::string valid = collection_stats_to_json(full);
  tavlo::testing::for_each_truncation(std::string_view(valid), [](std::string_view cut) {
    EXPECT_FALSE(collection_stats_from_json(cut).has_value());
  });
  tavlo::testing::Damage damage;
  damage.alphabet = tavlo::testing::alphabet_of("{}[]\":,0-9.e nul");
  tavlo::testing::for_each_mutation(valid, 2000, damage, 47, [](const std::string& text) {
    auto s = collection_stats_from_json(text);
    // Damage may leave valid JSON, for instance one digit in place of another, so acceptance is no
    // failure; the accepted statistics must then write and read back as equal.
    if (s) {
      EXPECT_EQ(collection_stats_from_json(collection_stats_to_json(*s)), s);
    }
  });
}

}  // namespace
}  // namespace helvodb
