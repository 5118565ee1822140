// The hook the collection query entry hands joins and aggregate statements to, and the row-test
// environment of a collection.

#include "helvodb/exec/relational.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "exec_fixture.h"
#include "support/temp_dir.h"

namespace helvodb::exec {
namespace {

using testing::add_points;
using testing::make_collection;
using testing::query_of;

// Builds row-test environments for a Euclidean collection, first with an empty matcher and then
// with one that records its calls, so the metric's direction and the graph hook are checked apart.
TEST(RelationalTest, EnvironmentFollowsTheMetric) {
  tavlo::testing::TempDir dir("rel");
  Collection euclidean = make_collection(dir / "e");
  const helvoql::QueryParameters params;
  const PatternMatcher none;
  const WhereEnvironment env = where_environment_for(euclidean, none, params);
  EXPECT_FALSE(env.higher_is_better);
  // The points differ by 3 and 4, so the distance is sqrt(9 + 16) = 5 and its square 25. Both are
  // exact in float, which is why plain == is enough below.
  const std::vector<float> a = {0.0F, 0.0F}, b = {3.0F, 4.0F};
  const float d = env.distance(a, b);
  EXPECT_TRUE(d == 5.0F || d == 25.0F) << d;  // a distance, whichever form the kernel gives
  // Without a pattern matcher, a graph predicate is refused rather than taken as false.
  EXPECT_FALSE(env.match(helvoql::GraphPattern{}).has_value());

  // The matcher captures this by reference and adds one entry per call, so its size counts the
  // calls.
  std::vector<std::uint64_t> asked;
  const PatternMatcher matcher = [&](const Collection&, const helvoql::GraphPattern&,
                                     const helvoql::QueryParameters&) {
    asked.push_back(1);
    return HelvoResult<std::vector<std::uint64_t>>(std::vector<std::uint64_t>{4, 2});
  };
  const WhereEnvironment with_match = where_environment_for(euclidean, matcher, params);
  // The ids come back in the matcher's own order, 4 before 2: the environment passes them through
  // unsorted.
  EXPECT_EQ(*with_match.match(helvoql::GraphPattern{}), (std::vector<std::uint64_t>{4, 2}));
  EXPECT_EQ(asked.size(), 1u);
}

// The hook's result has two layers. The outer one is empty when the hook leaves the statement to
// its caller; the inner one holds the rows, or the error of a statement it did take.
TEST(RelationalTest, AggregateStatementsBecomeRows) {
  tavlo::testing::TempDir dir("rel");
  Collection c = make_collection(dir / "c");
  add_points(c, 1, {R"({"k":"a","x":1})", R"({"k":"b","x":2})", R"({"k":"a","x":3})"});
  // This resolver ignores the name and answers with c, which therefore has to outlive the hook.
  const RelationalHook hook =
      relational_hook([&](std::string_view) -> CollectionHandle { return borrow_collection(c); },
                      ExecutionOptions{});
  const helvoql::QueryParameters params;
  auto grouped = hook(c, query_of("SELECT k, SUM(x) FROM c GROUP BY k ORDER BY k"), params);
  ASSERT_TRUE(grouped.has_value());
  ASSERT_TRUE(grouped->has_value());
  ASSERT_EQ((*grouped)->size(), 2u);
  // Group a sums 1 + 3 and is written as 4.0: the sum comes out as a double although the payloads
  // hold integers.
  EXPECT_EQ(json_value_text(*(*grouped)->at(0).point.payload), R"({"k":"a","sum_x":4.0})");
  EXPECT_EQ(json_value_text(*(*grouped)->at(1).point.payload), R"({"k":"b","sum_x":2.0})");
  // Without GROUP BY all three points form one group, hence a single row.
  auto total = hook(c, query_of("SELECT COUNT(*) FROM c"), params);
  ASSERT_TRUE(total && total->has_value());
  EXPECT_EQ(json_value_text(*(*total)->front().point.payload), R"({"count":3})");
  // HAVING without GROUP BY is taken and then refused: the outer layer is set, the inner one holds
  // an error.
  auto refused = hook(c, query_of("SELECT COUNT(*) FROM c HAVING COUNT(*) > 1"), params);
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->has_value());
  // Not an aggregate, and a grouping of vector hits: not this hook's.
  EXPECT_FALSE(hook(c, query_of("SELECT * FROM c WHERE x > 1"), params).has_value());
  EXPECT_FALSE(hook(c, query_of("SELECT k FROM c WHERE vector NEAR [1.0, 0.0] GROUP BY k"), params)
                   .has_value());
}

// Through the collection query entry: a JOIN's base query, its per-target pushdown and an
// aggregate statement handed to the hook.
TEST(RelationalTest, ThroughTheCollectionEntry) {
  tavlo::testing::TempDir dir("rel");
  // The transparent comparator lets the resolver look up a string_view without building a
  // std::string.
  std::map<std::string, Collection, std::less<>> collections;
  collections.emplace("docs", make_collection(dir / "docs"));
  collections.emplace("tags", make_collection(dir / "tags", /*metadata_only=*/true));
  std::vector<std::string> docs, tags;
  for (int i = 1; i <= 30; ++i) {
    // Point i gets ref i, so each doc joins the tag of the same id; v cycles through 1, 2, 0.
    docs.push_back("{\"ref\":" + std::to_string(i) + ",\"v\":" + std::to_string(i % 3) + "}");
    tags.push_back(std::string("{\"kind\":\"") + (i > 20 ? "x" : "y") + "\"}");
  }
  add_points(collections.at("docs"), 1, docs);
  add_points(collections.at("tags"), 1, tags);
  const CollectionResolver resolve = [&](std::string_view name) -> CollectionHandle {
    const auto it = collections.find(name);
    if (it == collections.end()) return nullptr;
    return borrow_collection(it->second);
  };
  ExecutionOptions options;
  options.hooks.execute_relational = relational_hook(resolve, options);
  const helvoql::QueryParameters params;

  // Kind 'x' leaves ids 21 to 30, and v != 0 drops the multiples of 3, leaving 22, 23, 25, 26, 28,
  // 29. OFFSET 1 skips 22 and LIMIT 3 keeps 23, 25, 26.
  auto joined = execute_join_query(
      join_services(resolve, options, params),
      query_of("SELECT * FROM docs d JOIN tags t ON d.ref = t.id WHERE t.kind = 'x' AND "
               "d.v != 0 LIMIT 3 OFFSET 1"),
      params);
  ASSERT_TRUE(joined.has_value()) << joined.error().message();
  std::vector<std::uint64_t> ids;
  for (const auto& row : *joined) ids.push_back(row.point.id);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{23, 25, 26}));

  // The statement goes through the ordinary entry and reaches the hook by way of options. Ids 1 to
  // 30 fall evenly into three remainders, so each group counts 10.
  auto grouped = execute_query(collections.at("docs"),
                               query_of("SELECT v, COUNT(*) FROM docs GROUP BY v ORDER BY v"),
                               params, options);
  ASSERT_TRUE(grouped.has_value()) << grouped.error().message();
  std::vector<std::string> rows;
  for (const auto& row : *grouped) rows.push_back(json_value_text(*row.point.payload));
  EXPECT_EQ(rows, (std::vector<std::string>{R"({"count":10,"v":0})", R"({"count":10,"v":1})",
                                            R"({"count":10,"v":2})"}));
}

}  // namespace
}  // namespace helvodb::exec
