// Aggregate SELECTs over stored points: the numeric fold of mixed values, names and number
// kinds of the answer, groups with their limit, HAVING (relative equality, left-to-right chains,
// aggregates only HAVING names), group ordering, WHERE by filter and by row evaluation, and the
// parallel scan against the sequential one.

#include "helvodb/exec/aggregate_execution.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exec_fixture.h"
#include "support/temp_dir.h"

namespace helvodb::exec {
namespace {

using testing::add_points;
using testing::euclidean_environment;
using testing::json;
using testing::make_collection;
using testing::query_of;

// Stores small JSON payloads in a collection, runs aggregate SELECTs over them and compares the
// JSON answer as text. An ungrouped query answers one object and a grouped one an array with an
// object per group, so the text also fixes group order, key names and whether a number is whole or
// floating. Most tests go through the helpers, where run keeps the failure, answer unwraps it and
// text_of prints it. Others call the HAVING, group-limit and target-resolution functions directly,
// or supply their own environment to count graph matches. Each test builds its own collection, and
// a path argument can force the sequential or the parallel scan.
class AggregateExecutionTest : public ::testing::Test {
 protected:
  // Passes the collection itself along with the parsed SELECT, and returns the result unopened so
  // that refusal tests can read the error.
  HelvoResult<JsonValue> run(const Collection& collection, const std::string& text,
                             AggregationPath path = AggregationPath::automatic,
                             const helvoql::QueryParameters& params = {}) {
    return execute_aggregate(collection, query_of(text).select, params, euclidean_environment(),
                             path);
  }
  // On failure it records the error text and returns a default value, so the comparison in the
  // caller still runs and fails as well.
  JsonValue answer(const Collection& collection, const std::string& text,
                   AggregationPath path = AggregationPath::automatic) {
    auto result = run(collection, text, path);
    EXPECT_TRUE(result.has_value()) << text << ": " << result.error().message();
    return result ? std::move(*result) : JsonValue();
  }
  // Comparing text is stricter than comparing values: 3 and 3.0 differ here.
  std::string text_of(const Collection& collection, const std::string& query,
                      AggregationPath path = AggregationPath::automatic) {
    return json_value_text(answer(collection, query, path));
  }
  tavlo::testing::TempDir dir_{"agg"};
};

TEST_F(AggregateExecutionTest, OnlyNumbersAreFolded) {
  Collection c = make_collection(dir_ / "c");
  // Six points, of which only 3 and 5.5 count as numbers; the text "7" is not converted and true
  // is not taken as 1. That gives a sum of 8.5 and an average of 8.5 / 2 = 4.25, while COUNT(*)
  // still counts all six. The minimum prints as 3.0 although it was stored as the integer 3.
  add_points(c, 1, {R"({"v":3})", R"({"v":"7"})", R"({"v":true})", R"({"v":5.5})", "", "{}"});
  const JsonValue out =
      answer(c, "SELECT COUNT(v), SUM(v), MIN(v), MAX(v), AVG(v), COUNT(*) FROM c");
  EXPECT_EQ(json_value_text(out),
            R"({"avg_v":4.25,"count":6,"count_v":2,"max_v":5.5,"min_v":3.0,"sum_v":8.5})");
}

TEST_F(AggregateExecutionTest, NamesAndNumberKinds) {
  Collection c = make_collection(dir_ / "c");
  add_points(c, 1, {R"({"price":1})", R"({"price":2})", R"({"price":3})"});
  const JsonValue out = answer(c, "SELECT SUM(price), COUNT(price), AVG(price) AS mean FROM c");
  ASSERT_TRUE(out.is_object());
  // Without an alias the name is the function and the column joined by an underscore; AVG below
  // has an alias, which replaces that name.
  const JsonValue* sum = out.find("sum_price");
  ASSERT_NE(sum, nullptr);
  EXPECT_EQ(sum->type(), JsonValue::Type::floating);  // 6.0, not the integer 6
  EXPECT_EQ(sum->as_double(), 6.0);
  // Counts stay unsigned integers, unlike the sum above, which is floating even for whole inputs.
  EXPECT_EQ(out.find("count_price")->type(), JsonValue::Type::unsigned_integer);
  EXPECT_EQ(out.find("count_price")->as_unsigned(), 3u);
  EXPECT_EQ(out.find("mean")->as_double(), 2.0);
}

TEST_F(AggregateExecutionTest, EmptyCollection) {
  Collection c = make_collection(dir_ / "c");
  // With no points the counts are 0 but SUM, AVG, MIN and MAX are null; a sum of nothing is not
  // reported as 0.
  EXPECT_EQ(text_of(c, "SELECT COUNT(*), COUNT(x), SUM(x), AVG(x), MIN(x), MAX(x) FROM c"),
            R"({"avg_x":null,"count":0,"count_x":0,"max_x":null,"min_x":null,"sum_x":null})");
  // A grouped query over no points has no groups at all, not one group with a count of 0.
  EXPECT_EQ(text_of(c, "SELECT x, COUNT(*) FROM c GROUP BY x"), "[]");
}

TEST_F(AggregateExecutionTest, GroupKeys) {
  Collection c = make_collection(dir_ / "c");
  // 1 and 1.0 are two keys; a missing column and a point without payload both give null.
  add_points(c, 1,
             {R"({"k":1,"n":2})", R"({"k":1.0,"n":3})", R"({"k":1,"n":4})", R"({"n":5})", ""});
  // The groups come in the order their keys were first met: 1, then 1.0, then null. The sums are 2
  // + 4 = 6 for key 1 and 3 for key 1.0; in the null group only one of the two points has an n, so
  // its sum is 5.
  EXPECT_EQ(text_of(c, "SELECT k, COUNT(*), SUM(n) FROM c GROUP BY k"),
            R"([{"count":2,"k":1,"sum_n":6.0},{"count":1,"k":1.0,"sum_n":3.0},)"
            R"({"count":2,"k":null,"sum_n":5.0}])");
}

TEST_F(AggregateExecutionTest, GroupLimit) {
  Collection c = make_collection(dir_ / "c");
  add_points(c, 1, {R"({"k":"a"})", R"({"k":"b"})", R"({"k":"c"})"});
  // Three keys against a limit of 2 fail the whole statement; no partial list of groups is
  // returned.
  auto failed = run(c, "SELECT k, COUNT(*) FROM c GROUP BY k WITH (max_groups = 2)");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(),
            "[HELVO-009] Configuration error: Too many groups (limit: 2)");
  // The limit is inclusive: three groups fit a limit of 3. It also shows that group_limit works as
  // a second name for max_groups.
  EXPECT_TRUE(run(c, "SELECT k, COUNT(*) FROM c GROUP BY k WITH (group_limit = 3)").has_value());

  struct Case {
    const char* with;
    std::uint64_t limit;
  };
  // Zero and negative limits are raised to 1, and 5000000 is cut to 1000000. A value of the wrong
  // kind falls back to the default of 10000, and an unrelated option before the limit is passed
  // over.
  for (const Case& row : std::vector<Case>{{"group_limit = 0", 1},
                                           {"max_groups = -4", 1},
                                           {"group_limit = 5000000", 1000000},
                                           {"group_limit = 'x'", 10000},
                                           {"other = 3, max_groups = 7", 7}}) {
    const auto query = query_of(std::string("SELECT COUNT(*) FROM c WITH (") + row.with + ")");
    EXPECT_EQ(group_limit_of(query.select.with_clause), row.limit) << row.with;
  }
}

TEST_F(AggregateExecutionTest, HavingEqualityIsRelative) {
  Collection c = make_collection(dir_ / "c");
  // The price in group a is the next double above 10, so an exact comparison would drop it. The
  // price in group b is off by a thousandth, which must remain a difference.
  add_points(c, 1,
             {R"({"k":"a","price":10.000000000000002})", R"({"k":"b","price":10.01})",
              R"({"k":"c","price":10})"});
  EXPECT_EQ(text_of(c,
                    "SELECT k, COUNT(*) FROM c GROUP BY k HAVING AVG(price) = 10 "
                    "ORDER BY k"),
            R"([{"count":1,"k":"a"},{"count":1,"k":"c"}])");
  // A text value never compares.
  EXPECT_EQ(text_of(c, "SELECT k, COUNT(*) FROM c GROUP BY k HAVING COUNT(*) = '1'"), "[]");
}

TEST_F(AggregateExecutionTest, HavingChainsFoldLeftToRight) {
  // Filled by hand, so the HAVING evaluation is tested without a scan. It holds COUNT(*) = 5,
  // SUM(x) = 1 and MIN(y) = 3, and nothing for z.
  AggregateResult result;
  result.count = 5;
  result.sums["x"] = 1;
  result.mins["y"] = 3;
  const auto having_of = [](const std::string& having) {
    // The query is parsed only to obtain its HAVING clause and is never run.
    return *query_of("SELECT COUNT(*) FROM c GROUP BY k HAVING " + having).select.having;
  };
  // (COUNT(*) > 1 OR SUM(x) > 5) AND MIN(y) < 0: false, where AND-first precedence says true.
  EXPECT_FALSE(having_holds(having_of("COUNT(*) > 1 OR SUM(x) > 5 AND MIN(y) < 0"), result));
  // The same three conditions in another order: (1 > 5 AND 3 < 0) is false, then OR 5 > 1 makes
  // the chain true.
  EXPECT_TRUE(having_holds(having_of("SUM(x) > 5 AND MIN(y) < 0 OR COUNT(*) > 1"), result));
  // Were a missing count read as 0, 0 >= 0 would hold; an aggregate without a value fails the
  // comparison instead.
  EXPECT_FALSE(having_holds(having_of("COUNT(z) >= 0"), result));  // no numbers: no value
  EXPECT_TRUE(having_holds(having_of("MIN(y) != 3.5"), result));
}

TEST_F(AggregateExecutionTest, HavingAggregatesOutsideTheSelectListAreAccumulated) {
  Collection c = make_collection(dir_ / "c");
  // Group a has a sum of 8 over two points, and group b a sum of 1 over one point.
  add_points(c, 1, {R"({"k":"a","x":4})", R"({"k":"a","x":4})", R"({"k":"b","x":1})"});
  // SUM(x) and COUNT(*) appear only in HAVING. They must be gathered during the scan for the
  // filter to work, yet they stay out of the answer.
  EXPECT_EQ(text_of(c, "SELECT k, MIN(x) FROM c GROUP BY k HAVING SUM(x) > 5 AND COUNT(*) = 2"),
            R"([{"k":"a","min_x":4.0}])");
  EXPECT_EQ(text_of(c, "SELECT k, MAX(x) FROM c GROUP BY k HAVING COUNT(*) < 2"),
            R"([{"k":"b","max_x":1.0}])");
}

TEST_F(AggregateExecutionTest, GroupOrder) {
  Collection c = make_collection(dir_ / "c");
  // The counts are b 1, a 2, c 3, and 1 for the point that has no k and so falls under null.
  add_points(c, 1,
             {R"({"k":"b"})", R"({"k":"a"})", R"({"k":"a"})", R"({"z":1})", R"({"k":"c"})",
              R"({"k":"c"})", R"({"k":"c"})"});
  // Null and "b" tie on a count of 1, so the second key decides, and null sorts before text.
  EXPECT_EQ(text_of(c, "SELECT k, COUNT(*) FROM c GROUP BY k ORDER BY COUNT(*) DESC, k"),
            R"([{"count":3,"k":"c"},{"count":2,"k":"a"},{"count":1,"k":null},)"
            R"({"count":1,"k":"b"}])");
  // All four groups come back in spite of LIMIT 1, so the limit is not applied to the list of
  // groups.
  EXPECT_EQ(text_of(c, "SELECT k, COUNT(*) FROM c GROUP BY k ORDER BY k LIMIT 1"),
            R"([{"count":1,"k":null},{"count":2,"k":"a"},{"count":1,"k":"b"},)"
            R"({"count":3,"k":"c"}])");
}

TEST_F(AggregateExecutionTest, Where) {
  Collection c = make_collection(dir_ / "c");
  add_points(c, 1, {R"({"x":1})", R"({"x":2})", R"({"x":3})", R"({"x":4})"});
  // Points 2 and 4 pass, and 2 + 4 = 6.
  EXPECT_EQ(text_of(c, "SELECT COUNT(*), SUM(x) FROM c WHERE x >= 2 AND x != 3"),
            R"({"count":2,"sum_x":6.0})");
  // Point i has the vector (i, 0). For a distance metric "> 1.5" means closer than 1.5: points
  // 1 and 2; "< 1.5" means farther: points 3 and 4.
  EXPECT_EQ(text_of(c, "SELECT COUNT(*), SUM(x) FROM c WHERE similarity(vector, [1.0, 0.0]) > 1.5"),
            R"({"count":2,"sum_x":3.0})");
  // The similarity test is joined with a payload test: points 3 and 4 are farther than 1.5 away,
  // and x > 3 leaves only point 4.
  EXPECT_EQ(text_of(c,
                    "SELECT COUNT(*), SUM(x) FROM c WHERE similarity(vector, [1.0, 0.0]) < 1.5 "
                    "AND x > 3"),
            R"({"count":1,"sum_x":4.0})");
  helvoql::QueryParameters params;
  params.set("low", JsonValue(std::uint64_t{3}));
  auto bound = run(c, "SELECT COUNT(*) FROM c WHERE x >= $low", AggregationPath::automatic, params);
  ASSERT_TRUE(bound.has_value());
  EXPECT_EQ(json_value_text(*bound), R"({"count":2})");
  // No parameters are bound here, so the lookup of $nope must fail the statement; it must not
  // count as a condition that no point meets.
  auto missing = run(c, "SELECT COUNT(*) FROM c WHERE x >= $nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message().find("Missing parameter: $nope"), std::string::npos);
}

// A graph pattern is matched once per statement, before the scan, however many points test it.
TEST_F(AggregateExecutionTest, GraphPatternsInWhere) {
  Collection c = make_collection(dir_ / "c");
  add_points(c, 1,
             {R"({"k":"a","x":1})", R"({"k":"b","x":2})", R"({"k":"a","x":3})", R"({"x":4})"});
  WhereEnvironment environment = euclidean_environment();
  int calls = 0;
  // Stands in for the graph engine and counts its calls. The ids are returned unsorted, so the
  // filter must not rely on their order.
  environment.match = [&](const helvoql::GraphPattern&) {
    ++calls;
    return HelvoResult<std::vector<std::uint64_t>>(std::vector<std::uint64_t>{3, 1, 4});
  };
  const auto select =
      query_of("SELECT k, SUM(x) FROM c WHERE MATCH (d:Doc)-[:R]->(e) AND x != 4 GROUP BY k")
          .select;
  // Calls execute_aggregate directly because run would build its own environment without this
  // match function.
  auto out = execute_aggregate(c, select, {}, environment);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  // The pattern keeps points 1, 3 and 4, and x != 4 removes the last. Points 1 and 3 are both in
  // group a, giving 1 + 3 = 4; point 2 was not matched, so group b never appears.
  EXPECT_EQ(json_value_text(*out), R"([{"k":"a","sum_x":4.0}])");
  EXPECT_EQ(calls, 1);
  // An error from the matcher must end the statement with its message unchanged, and not be taken
  // as an empty match.
  environment.match = [](const helvoql::GraphPattern&) -> HelvoResult<std::vector<std::uint64_t>> {
    return helvo_fail(herr::Query{"no graph here"});
  };
  auto failed = execute_aggregate(c, select, {}, environment);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "[HELVO-010] Query error: no graph here");
}

TEST_F(AggregateExecutionTest, Refusals) {
  Collection c = make_collection(dir_ / "c");
  struct Case {
    const char* query;
    const char* message;
  };
  // The collection is empty, so both refusals come from the shape of the statement and not from
  // anything found during a scan.
  for (const Case& row : std::vector<Case>{
           {"SELECT COUNT(*) FROM c HAVING COUNT(*) > 1",
            "[HELVO-010] Query error: HAVING clause requires GROUP BY clause"},
           {"SELECT * FROM c GROUP BY x",
            "[HELVO-010] Query error: execute_aggregate requires aggregation functions in SELECT"},
       }) {
    auto result = run(c, row.query);
    ASSERT_FALSE(result.has_value()) << row.query;
    EXPECT_EQ(result.error().message(), row.message);
  }
}

TEST_F(AggregateExecutionTest, TargetResolution) {
  Collection c = make_collection(dir_ / "c");
  add_points(c, 1, {R"({"x":1})"});
  // Returns null for an unknown name, which the resolution below turns into CollectionNotFound.
  // The handle refers to the local c, which lives until the end of the test.
  const CollectionResolver resolve = [&](std::string_view name) -> CollectionHandle {
    if (name == "c") return borrow_collection(c);
    return nullptr;
  };
  const auto environment = [](const Collection&) { return euclidean_environment(); };
  auto select = query_of("SELECT COUNT(*) FROM c").select;
  // With the FROM name cleared, the _collection parameter is the only possible source of a target.
  select.from.clear();
  helvoql::QueryParameters params;
  // A number is not a collection name, so the parameter counts as absent and the call is refused
  // for lack of a target.
  params.set("_collection", JsonValue(5));
  auto refused = resolve_aggregation_target(resolve, select, params, environment);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("aggregation query requires a target collection"),
            std::string::npos);
  params.set("_collection", JsonValue("c"));
  auto found = resolve_aggregation_target(resolve, select, params, environment);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(json_value_text(*found), R"({"count":1})");
  // The _collection parameter still says "c", so the failure also shows that a FROM name takes
  // precedence over it.
  select.from = "gone";
  auto unknown = resolve_aggregation_target(resolve, select, params, environment);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().is<herr::CollectionNotFound>());
}

// 25,000 points: the automatic path is the parallel one (25 chunks); every path answers the
// same counts, extremes and groups in the same order.
TEST_F(AggregateExecutionTest, ParallelScanAgreesWithSequential) {
  Collection c = make_collection(dir_ / "c", /*metadata_only=*/true);
  std::vector<std::string> payloads;
  for (int i = 0; i < 25000; ++i) {
    // Index 0 is the first such point, so the null group is the first one met in a scan from the
    // start.
    if (i % 97 == 0) {
      payloads.emplace_back("{}");  // counted by COUNT(*), grouped under null
    } else {
      // The two moduli give seven values of g, 0 to 6, and values of v from 0 to 112.
      payloads.push_back("{\"g\":" + std::to_string(i % 7) + ",\"v\":" + std::to_string(i % 113) +
                         "}");
    }
  }
  add_points(c, 1, payloads);
  const std::string plain = "SELECT COUNT(*), COUNT(v), MIN(v), MAX(v) FROM c WHERE v != 5";
  const std::string grouped = "SELECT g, COUNT(*), COUNT(v), MAX(v) FROM c GROUP BY g";
  // The sequential answer serves as the reference, and the other two paths must give the same
  // text.
  const std::string expected_plain = text_of(c, plain, AggregationPath::sequential);
  EXPECT_EQ(text_of(c, plain, AggregationPath::automatic), expected_plain);
  EXPECT_EQ(text_of(c, plain, AggregationPath::parallel), expected_plain);
  const JsonValue counts = answer(c, "SELECT COUNT(*) FROM c", AggregationPath::parallel);
  EXPECT_EQ(counts.find("count")->as_unsigned(), 25000u);
  const std::string expected_grouped = text_of(c, grouped, AggregationPath::sequential);
  // Comparing text also fixes the order of the groups, so merging the chunks must keep the order a
  // sequential scan finds them in.
  EXPECT_EQ(text_of(c, grouped, AggregationPath::parallel), expected_grouped);
  // Seven values of g plus the null group.
  EXPECT_EQ(answer(c, grouped, AggregationPath::parallel).as_array().size(), 8u);
  // The parallel grouped scan hits the group limit too.
  auto limited = run(c, grouped + " WITH (max_groups = 3)", AggregationPath::parallel);
  // Eight groups against a limit of 3: the parallel scan must report the same kind of failure as
  // the sequential one, not drop the extra groups.
  ASSERT_FALSE(limited.has_value());
  EXPECT_NE(limited.error().message().find("Too many groups (limit: 3)"), std::string::npos);
}

}  // namespace
}  // namespace helvodb::exec
