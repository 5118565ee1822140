// The pure parts of row WHERE evaluation: the tree tests and the similarity threshold under
// similarity and distance metrics.

#include "helvodb/exec/row_where.h"

#include <gtest/gtest.h>

#include <cmath>
#include <span>
#include <string>

#include "exec_fixture.h"
#include "helvodb/helvoql/parser/parse_query.h"

namespace helvodb::exec {
namespace {

using helvoql::CompareOp;

using testing::where_of;

// The tests must find a node at any depth used here, below NOT and inside parentheses as well as
// at the top. Only the parsed tree is read, so $q needs no value.
TEST(RowWhereTest, TreeTests) {
  struct Case {
    const char* where;
    bool has_or, has_similarity;
  };
  const std::vector<Case> cases = {
      {"NOT (a = 1 OR b = 2)", true, false},
      {"a = 1 AND (b = 2 OR c = 3)", true, false},
      {"a = 1", false, false},
      {"a = 1 AND NOT (similarity(embedding, [1, 0]) > 0.8)", false, true},
      {"(similarity(embedding, $q) > 0.8) OR a = 1", true, true},
  };
  for (const auto& c : cases) {
    const auto where = where_of(c.where);
    EXPECT_EQ(contains_or(where), c.has_or) << c.where;
    EXPECT_EQ(contains_similarity(where), c.has_similarity) << c.where;
    EXPECT_FALSE(contains_graph_match(where)) << c.where;
  }
}

// For a distance metric the ordering operators turn round: > means closer than the threshold. With
// threshold 0.8, a score of 0.75 satisfies > as a distance but not as a similarity.
TEST(RowWhereTest, SimilarityThresholds) {
  struct Case {
    float score;
    CompareOp op;
    double threshold;
    bool higher_is_better;
    bool want;
  };
  // Equality allows a small tolerance: 0.5004 equals 0.5, while 0.502 does not. Eq and NotEq have
  // no direction to turn. The 0.3 rows check that Gte and Lte still include the threshold itself,
  // in either direction.
  const std::vector<Case> cases = {
      {0.85F, CompareOp::Gt, 0.8, true, true},      {0.75F, CompareOp::Gt, 0.8, true, false},
      {0.75F, CompareOp::Gt, 0.8, false, true},     {0.85F, CompareOp::Gt, 0.8, false, false},
      {0.5004F, CompareOp::Eq, 0.5, true, true},    {0.502F, CompareOp::Eq, 0.5, true, false},
      {0.502F, CompareOp::NotEq, 0.5, false, true}, {0.0F, CompareOp::Lt, 0.3, true, true},
      {0.0F, CompareOp::Gt, 0.3, false, true},      {0.3F, CompareOp::Gte, 0.3, true, true},
      {0.3F, CompareOp::Lte, 0.3, false, true},     {0.2F, CompareOp::Lte, 0.3, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(similarity_threshold_holds(c.score, c.op, c.threshold, c.higher_is_better), c.want)
        << c.score << " op " << static_cast<int>(c.op) << " " << c.threshold << " higher "
        << c.higher_is_better;
  }
}

// A dot-product similarity and a Euclidean distance, enough to tell the two directions apart.
float dot(std::span<const float> a, std::span<const float> b) {
  float s = 0;
  // The length comes from a alone, so b must be at least as long.
  for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}
float euclidean(std::span<const float> a, std::span<const float> b) {
  float s = 0;
  for (std::size_t i = 0; i < a.size(); ++i) s += (a[i] - b[i]) * (a[i] - b[i]);
  return std::sqrt(s);
}

// A row with has_vector false is passed on with a null vector pointer, which differs from a vector
// of the wrong length.
struct Row {
  JsonValue payload;
  std::vector<float> vector;
  bool has_vector = true;
};

// Parses the condition once, then evaluates it for each row in order and returns one verdict per
// row.
std::vector<bool> run(const char* where, const std::vector<Row>& rows, bool higher_is_better,
                      const helvoql::QueryParameters& parameters) {
  const auto condition = where_of(where);
  WhereEnvironment env;
  env.distance = higher_is_better ? dot : euclidean;
  env.higher_is_better = higher_is_better;
  // One cache serves all rows of a run and is dropped with it, so nothing carries over to the next
  // condition.
  EvaluationCache cache;
  std::vector<bool> out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The row's index doubles as its point id, so ids start at 0 here.
    RowContext ctx{&parameters, i, &rows[i].payload,
                   rows[i].has_vector ? &rows[i].vector : nullptr};
    auto r = evaluate_where(condition, ctx, env, cache);
    // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a value.
    // A failed row is then recorded as false, which keeps the result as long as the rows.
    EXPECT_TRUE(r.has_value()) << where;
    out.push_back(r.value_or(false));
  }
  return out;
}

JsonValue price(int p) {
  JsonObject o;
  o.set("price", JsonValue(p));
  return JsonValue(o);
}

TEST(RowWhereTest, EvaluatesRowsByTheirPayloadsAndVectors) {
  helvoql::QueryParameters parameters;
  parameters.set("v", JsonValue(JsonArray{JsonValue(1), JsonValue(0)}));
  // Against v = [1, 0] the first two rows score 0.9 and 0.5 as similarities, and about 0.14 and
  // 0.71 as distances.
  const std::vector<Row> rows = {
      {price(5), {0.9F, 0.1F}},
      {price(20), {0.5F, 0.5F}},
      {JsonValue(), {1.0F, 0.0F, 0.0F}},  // no payload; vector of another length scores 0
      {price(30), {}, false},
  };
  struct Case {
    const char* where;
    bool higher_is_better;
    std::vector<bool> want;
  };
  // NEAR counts as true for a row, even the one without a vector, so price alone decides the first
  // case. A similarity comparison is false without a vector in both directions, and NOT turns that
  // into true. The score of 0 for the mismatched length fails > 0.8 as a similarity but passes it
  // as a distance.
  const std::vector<Case> cases = {
      {"vector NEAR $v AND price > 10", true, {false, true, false, true}},
      {"similarity(embedding, $v) > 0.8", true, {true, false, false, false}},
      {"similarity(embedding, $v) > 0.8", false, {true, true, true, false}},
      {"similarity(embedding, $v) < 0.3", true, {false, false, true, false}},
      {"similarity(embedding, $v) > 0.3", false, {true, false, true, false}},
      {"NOT (similarity(embedding, $v) > 0.8)", true, {false, true, true, true}},
      {"price IS NULL OR price < 6", true, {true, false, true, false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.where, rows, c.higher_is_better, parameters), c.want) << c.where;
  }
}

// Both conditions use $q, which the empty parameters lack. Alone it ends the evaluation with an
// error; behind price > 1, which holds for 5, the right side of OR isn't reached and the row is
// kept.
TEST(RowWhereTest, FailuresEndTheRowAndShortCircuitHidesThem) {
  const auto failing = where_of("similarity(embedding, $q) > 0.5");
  const auto guarded = where_of("price > 1 OR similarity(embedding, $q) > 0.5");
  WhereEnvironment env;
  env.distance = dot;
  EvaluationCache cache;
  const helvoql::QueryParameters none;
  const JsonValue payload = price(5);
  const std::vector<float> vector = {1.0F, 0.0F};
  const RowContext row{&none, 1, &payload, &vector};
  auto failed = evaluate_where(failing, row, env, cache);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "[HELVO-010] Query error: Missing query parameter: $q");
  auto kept = evaluate_where(guarded, row, env, cache);
  ASSERT_TRUE(kept.has_value());
  EXPECT_TRUE(*kept);
}

TEST(RowWhereTest, GraphPatternRunsOncePerStatement) {
  const helvoql::Condition condition = helvoql::GraphMatchPredicate{};
  int calls = 0;
  WhereEnvironment env;
  // The ids are returned out of order, so the membership test can't rely on the matcher sorting
  // them.
  env.match = [&calls](const helvoql::GraphPattern&) -> HelvoResult<std::vector<std::uint64_t>> {
    ++calls;
    return std::vector<std::uint64_t>{7, 3};
  };
  // Sharing this cache across the eight evaluations makes them rows of one statement; the matched
  // ids can then be reused from row to row.
  EvaluationCache cache;
  std::vector<bool> results;
  for (std::uint64_t id = 1; id <= 8; ++id) {
    // Parameters, payload and vector are null: a graph predicate is decided by the point id alone.
    auto r = evaluate_where(condition, RowContext{nullptr, id, nullptr, nullptr}, env, cache);
    ASSERT_TRUE(r.has_value());
    results.push_back(*r);
  }
  // Ids start at 1, so the matches 3 and 7 stand at positions 2 and 6.
  EXPECT_EQ(results, (std::vector<bool>{false, false, true, false, false, false, true, false}));
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace helvodb::exec
