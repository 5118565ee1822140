// The SELECT plan EXPLAIN shows: the first step, the filter with its selectivity and method, the
// pre- or post-filter choice, the steps after it, the fixed step weights and the plan's cost.
// Statements are parsed from text; each case states the plan it must give.

#include "helvodb/helvoql/planner/select_plan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "helvodb/helvoql/parser/parse_query.h"

namespace helvodb::helvoql {
namespace {

// A statement that does not parse records a test failure with the parser's message and yields an
// empty SelectStatement, so the caller keeps running on defaults. A caller that reads an optional
// part, such as where_clause, has to check it first.
SelectStatement select_of(const std::string& text) {
  auto query = parse_query(text);
  EXPECT_TRUE(query) << text << ": " << (query ? "" : query.error().message);
  return query ? query->select : SelectStatement{};
}

// The defaults describe a plain statement: no statistics, so the fixed weights and heuristic
// selectivities apply, no indexed column, so an equality starts from a scan, and a default limit
// added when the text has none.
QueryPlan plan_of(const std::string& text, const CollectionStats* stats = nullptr,
                  const std::set<std::string, std::less<>>& indexed = {},
                  bool default_limit = true) {
  return annotate_select_plan(select_of(text), indexed, stats, default_limit);
}

// A plan of one step has that step as its root and no sequence around it; such a plan gives the
// shared empty vector. Otherwise the reference points into the plan, so the plan must be a named
// variable that outlives it. Calling this on a temporary plan would leave the reference dangling.
const std::vector<PlanNode>& steps_of(const QueryPlan& plan) {
  static const std::vector<PlanNode> kNone;
  const auto* sequence = plan.root.get_if<PlanNode::Sequence>();
  return sequence != nullptr ? sequence->steps : kNone;
}

// Takes the first filter among the steps, then tries the root itself for a plan that is a lone
// filter. Null means the plan filters nothing, so callers check before reading. The pointer is
// into the plan and lives no longer than it.
const PlanNode::Filter* filter_of(const QueryPlan& plan) {
  for (const PlanNode& step : steps_of(plan)) {
    if (const auto* filter = step.get_if<PlanNode::Filter>()) return filter;
  }
  return plan.root.get_if<PlanNode::Filter>();
}

TEST(PlanNodeCost, FixedWeightsPerStep) {
  PlanNode::MatchTraversal traversal;
  traversal.max_depth = 3;
  traversal.has_similarity = true;
  const struct {
    PlanNode node;
    // The two filter rows fit 0.01 x (1 - selectivity): 0.5 gives 0.005, and a filter that keeps
    // all rows, at 1.0, costs nothing. A sequence is the sum of its steps, so a scan and a limit
    // give 1.0 + 0.001 = 1.001.
    double cost;
  } cases[] = {
      {PlanNode::VectorSearch{"d", 64, 10}, 0.05},
      {PlanNode::Filter{"a = ?", 0.5, std::nullopt, std::nullopt}, 0.005},
      {PlanNode::Filter{"a = ?", 1.0, std::nullopt, std::nullopt}, 0.0},
      {PlanNode::Limit{5, false}, 0.001},
      {PlanNode::Offset{5}, 0.001},
      {PlanNode::TableScan{"d"}, 1.0},
      {PlanNode::IndexLookup{"d", "a", "Integer(1)"}, 0.0001},
      {traversal, 0.3},
      {PlanNode::Join{"Inner", "t"}, 0.1},
      {PlanNode::GroupBy{{"a"}}, 0.02},
      {PlanNode::Aggregate{{"Count"}}, 0.02},
      {PlanNode::Sort{{"a ASC"}}, 0.02},
      {PlanNode::Sequence{{PlanNode::TableScan{"d"}, PlanNode::Limit{1, false}}}, 1.001},
  };
  for (const auto& c : cases) {
    // The weights are decimal fractions with no exact binary form, so sums are compared within a
    // tolerance. The tag names the kind of node that failed.
    EXPECT_NEAR(plan_node_cost(c.node), c.cost, 1e-12) << c.node.tag();
  }
  // An empty sequence sums to negative zero.
  const double empty = plan_node_cost(PlanNode::Sequence{});
  // Negative zero compares equal to 0.0, so this check passes for either sign; only the sign bit
  // below tells them apart.
  EXPECT_EQ(empty, 0.0);
  EXPECT_TRUE(std::signbit(empty));
  traversal.has_similarity = false;
  traversal.max_depth = 0;
  // Depth zero without similarity does not make the traversal free: it still costs 0.1.
  EXPECT_DOUBLE_EQ(plan_node_cost(traversal), 0.1);
}

TEST(PlanCost, HeuristicTotalAndStatistics) {
  const PlanNode plan =
      PlanNode::Sequence{{PlanNode::TableScan{"d"}, PlanNode::Filter{"a = ?", 0.5, {}, {}},
                          PlanNode::Limit{10, false}}};
  // The total is a base plus the steps: 1.0 + 1.0 for the scan + 0.005 for the filter + 0.001 for
  // the limit = 2.006.
  EXPECT_NEAR(estimate_plan_cost(plan, false, nullptr), 2.006, 1e-12);
  // The second argument changes only the base, from 1.0 to 0.05, so the same steps give 0.05 +
  // 1.006 = 1.056.
  EXPECT_NEAR(estimate_plan_cost(plan, true, nullptr), 1.056, 1e-12);
  // A root that is not a sequence adds its own weight.
  EXPECT_NEAR(estimate_plan_cost(PlanNode::VectorSearch{"d", 1, 1}, true, nullptr), 0.1, 1e-12);

  // With statistics: (page + CPU) / 1000 of the whole tree. 1000 points: the scan costs
  // (1000, 1000), the filter keeps 500 rows (100, 400), the limit (0, 0.01).
  CollectionStats stats;
  stats.total_points = 1000;
  // Pages add up to 1000 + 100 = 1100 and CPU to 1000 + 400 + 0.01 = 1400.01. Their sum, 2500.01,
  // divided by 1000 is 2.50001. The fixed base of 1.0 is not added on this route.
  EXPECT_NEAR(estimate_plan_cost(plan, false, &stats), 2.50001, 1e-9);
  // Factors that price everything at zero give no estimate: the fixed weights decide.
  stats.calibrated_cost_factors = OperationCostFactors{0, 0, 0, 0, 0, 0};
  EXPECT_NEAR(estimate_plan_cost(plan, false, &stats), 2.006, 1e-12);
}

// The leaves come out in the order of the text, and the AND, OR and NOT that join them are
// dropped: NOT (a = 1 OR b > 2) reads like a plain list of two comparisons. ILIKE is written as
// LIKE, and GEO_DISTANCE keeps its column and coordinates while its bound becomes a question mark.
TEST(ConditionLeaves, TextsHideValues) {
  const struct {
    const char* where;
    const char* joined;
    // A NEAR or SPARSE_NEAR predicate adds no text and only sets this flag, so a WHERE made of one
    // alone gives an empty list with the flag set.
    bool vector;
  } cases[] = {
      {"a = 1 AND b != 'x' AND c >= 2.5", "a = ? | b != ? | c >= ?", false},
      {"NOT (a = 1 OR b > 2)", "a = ? | b > ?", false},
      {"a IN (1, 2) AND b NOT IN ('x')", "a IN (...) | b NOT IN (...)", false},
      {"a BETWEEN 1 AND 2 AND b LIKE 'x%' AND c ILIKE 'y'",
       "a BETWEEN ? AND ? | b LIKE ? | c LIKE ?", false},
      {"a IS NULL AND b IS NOT NULL", "a IS NULL | b IS NOT NULL", false},
      {"body MATCH 'rust'", "body MATCH ?", false},
      {"GEO_DISTANCE(loc, 48.5, 2) < 1000", "GEO_DISTANCE(loc, 48.5, 2) < ?", false},
      {"vector NEAR $v AND kind = 'x'", "kind = ?", true},
      {"vector NEAR $v", "", true},
      {"vector SPARSE_NEAR {1: 0.5}", "", true},
  };
  for (const auto& c : cases) {
    const SelectStatement select = select_of(std::string("SELECT * FROM docs WHERE ") + c.where);
    // The where_clause is dereferenced just below, and it is empty when the parse failed, so the
    // test has to stop here.
    ASSERT_TRUE(select.where_clause) << c.where;
    const ConditionLeaves leaves = format_condition_leaves(*select.where_clause);
    std::string joined;
    // Joining the texts lets one comparison check their number, order and wording together.
    for (const std::string& text : leaves.texts) joined += (joined.empty() ? "" : " | ") + text;
    EXPECT_EQ(joined, c.joined) << c.where;
    EXPECT_EQ(leaves.has_vector_predicate, c.vector) << c.where;
  }
}

TEST(SelectPlan, WorkedExample) {
  const QueryPlan plan =
      plan_of("SELECT * FROM docs WHERE vector NEAR $v AND category = 'tech' LIMIT 5");
  // The vector predicate becomes the first step and leaves the filter, which keeps only the
  // category comparison. The search takes its k of 5 from the LIMIT and an ef_search of 100
  // because the statement has no WITH.
  const PlanNode expected = PlanNode::Sequence{{
      PlanNode::VectorSearch{"docs", 100, 5},
      PlanNode::Filter{"category = ?", 0.5, std::nullopt, std::nullopt},
      PlanNode::Limit{5, false},
  }};
  EXPECT_EQ(plan.root, expected);
  // The plan starts from the vector index, so the base is 0.05: 0.05 + 0.05 for the search + 0.005
  // for the filter + 0.001 for the limit = 0.106.
  EXPECT_NEAR(plan.estimated_cost_ms, 0.106, 1e-12);
  EXPECT_EQ(plan.index_used, IndexType::Hnsw);
  EXPECT_EQ(plan.filter_strategy, FilterStrategy::PostFilter);
  EXPECT_FALSE(plan.cache_hit);
  EXPECT_FALSE(plan.plan_reuse_count);
}

// An index lookup needs the whole WHERE to be one equality, IN or NOT IN on an indexed column;
// even parentheses around the equality lead to a scan. The lookup shows its literal with its type,
// so 7 and 2.0 differ as Integer(7) and Float(2.0), and quotes inside a string are escaped.
TEST(SelectPlan, FirstStep) {
  const std::set<std::string, std::less<>> indexed = {"status", "tag"};
  const struct {
    const char* statement;
    // For a vector search the last two numbers are ef_search and k. The option name matches in any
    // letter case. When it is given twice the first one counts: 'wide' is no number, so 100 stands
    // and the later 64 is not used. Without a LIMIT k is 10, and a LIMIT of 99999999999 is cut to
    // 4294967295, the largest 32-bit value.
    PlanNode first;
    // Follows the first step: Property for a lookup, Hnsw for a vector search, empty for a scan.
    std::optional<IndexType> index;
  } cases[] = {
      {"SELECT * FROM docs", PlanNode::TableScan{"docs"}, std::nullopt},
      {"SELECT * FROM docs WHERE status = 'open'",
       PlanNode::IndexLookup{"docs", "status", "String(\"open\")"}, IndexType::Property},
      {"SELECT * FROM docs WHERE status = 'say \"hi\"'",
       PlanNode::IndexLookup{"docs", "status", R"(String("say \"hi\""))"}, IndexType::Property},
      {"SELECT * FROM docs WHERE status = 7", PlanNode::IndexLookup{"docs", "status", "Integer(7)"},
       IndexType::Property},
      {"SELECT * FROM docs WHERE status = 2.0",
       PlanNode::IndexLookup{"docs", "status", "Float(2.0)"}, IndexType::Property},
      {"SELECT * FROM docs WHERE status = NULL", PlanNode::IndexLookup{"docs", "status", "Null"},
       IndexType::Property},
      {"SELECT * FROM docs WHERE tag NOT IN ('a', 'b')",
       PlanNode::IndexLookup{"docs", "tag", "NOT IN (...)"}, IndexType::Property},
      {"SELECT * FROM docs WHERE tag IN ('a')", PlanNode::IndexLookup{"docs", "tag", "IN (...)"},
       IndexType::Property},
      // Not an equality, not the root, not indexed: a scan.
      {"SELECT * FROM docs WHERE status != 'open'", PlanNode::TableScan{"docs"}, std::nullopt},
      {"SELECT * FROM docs WHERE status = 'open' AND tag = 'x'", PlanNode::TableScan{"docs"},
       std::nullopt},
      {"SELECT * FROM docs WHERE (status = 'open')", PlanNode::TableScan{"docs"}, std::nullopt},
      {"SELECT * FROM docs WHERE kind = 'x'", PlanNode::TableScan{"docs"}, std::nullopt},
      // A vector predicate anywhere starts from the index, with its ef_search and k.
      {"SELECT * FROM docs WHERE status = 'open' OR vector NEAR [1, 2] LIMIT 7",
       PlanNode::VectorSearch{"docs", 100, 7}, IndexType::Hnsw},
      {"SELECT * FROM docs WHERE vector NEAR $v WITH (EF_Search = 64)",
       PlanNode::VectorSearch{"docs", 64, 10}, IndexType::Hnsw},
      {"SELECT * FROM docs WHERE vector NEAR $v WITH (ef_search = 'wide', ef_search = 64)",
       PlanNode::VectorSearch{"docs", 100, 10}, IndexType::Hnsw},
      {"SELECT * FROM docs WHERE vector NEAR $v LIMIT 99999999999",
       PlanNode::VectorSearch{"docs", 100, 4294967295U}, IndexType::Hnsw},
  };
  for (const auto& c : cases) {
    const QueryPlan plan = plan_of(c.statement, nullptr, indexed);
    const auto& steps = steps_of(plan);
    // Calling front() on an empty vector is undefined, so a plan without a sequence has to stop
    // the test here.
    ASSERT_FALSE(steps.empty()) << c.statement;
    EXPECT_EQ(steps.front(), c.first) << c.statement;
    EXPECT_EQ(plan.index_used, c.index) << c.statement;
  }
}

// Without statistics each comparison halves the selectivity, whether AND, OR or NOT joins them:
// three give 0.5 x 0.5 x 0.5 = 0.125 and four give 0.0625. The switch to pre-filtering lies
// between these two values.
TEST(SelectPlan, HeuristicSelectivityAndFilterStrategy) {
  const struct {
    const char* where;
    double selectivity;
    FilterStrategy strategy;
  } cases[] = {
      {"a = 1", 0.5, FilterStrategy::PostFilter},
      {"a = 1 AND b = 2 AND c = 3", 0.125, FilterStrategy::PostFilter},
      {"a = 1 AND b = 2 AND c = 3 AND d = 4", 0.0625, FilterStrategy::PreFilter},
      {"NOT (a = 1 OR b = 2 OR c = 3 OR d = 4)", 0.0625, FilterStrategy::PreFilter},
  };
  for (const auto& c : cases) {
    const QueryPlan plan = plan_of(std::string("SELECT * FROM docs WHERE ") + c.where);
    const auto* filter = filter_of(plan);
    ASSERT_NE(filter, nullptr) << c.where;
    EXPECT_DOUBLE_EQ(filter->selectivity, c.selectivity) << c.where;
    // Row counts and a method name appear only when statistics were given; the 0.5 per comparison
    // is not reported as an estimate.
    EXPECT_FALSE(filter->estimated_rows) << c.where;
    EXPECT_FALSE(filter->estimation_method) << c.where;
    EXPECT_EQ(plan.filter_strategy, c.strategy) << c.where;
  }
  // Only vector predicates: no filter step and no strategy.
  const QueryPlan vector_only = plan_of("SELECT * FROM docs WHERE vector NEAR $v");
  EXPECT_EQ(filter_of(vector_only), nullptr);
  EXPECT_EQ(vector_only.filter_strategy, FilterStrategy::None);
}

TEST(SelectPlan, StatisticsEstimateTheFilter) {
  CollectionStats stats;
  stats.total_points = 1000;
  ColumnStats kind;
  kind.name = "kind";
  kind.distinct_values = 4;
  stats.field_stats["kind"] = kind;

  // Cardinality: 1 / 4 of 1000 rows.
  const QueryPlan equality = plan_of("SELECT * FROM docs WHERE kind = 'x'", &stats);
  const auto* filter = filter_of(equality);
  ASSERT_NE(filter, nullptr);
  EXPECT_DOUBLE_EQ(filter->selectivity, 0.25);
  EXPECT_EQ(filter->estimated_rows, 250U);
  EXPECT_EQ(filter->estimation_method, "cardinality");
  EXPECT_EQ(equality.filter_strategy, FilterStrategy::PostFilter);  // no vector: 0.25 > 0.1

  // An OR with a vector side leaves no metadata filter: everything, heuristic.
  const QueryPlan union_plan =
      plan_of("SELECT * FROM docs WHERE vector NEAR $v OR kind = 'x'", &stats);
  // The pointer is reused, now into union_plan. Both plans stay alive to the end of the test, so
  // neither use outlives its plan.
  filter = filter_of(union_plan);
  ASSERT_NE(filter, nullptr);
  EXPECT_EQ(filter->conditions, "kind = ?");
  EXPECT_DOUBLE_EQ(filter->selectivity, 1.0);
  EXPECT_EQ(filter->estimated_rows, 1000U);
  EXPECT_EQ(filter->estimation_method, "heuristic");
  EXPECT_EQ(union_plan.filter_strategy, FilterStrategy::PostFilter);

  // Rows round up: a parameter compares at 0.1 (heuristic), 0.1 x 1005 = 100.5 -> 101.
  stats.total_points = 1005;
  // The parameter's value is not in the text, so the four distinct values are not used as they
  // were for the literal 'x', which would give 0.25. With 1000 points the result would be a whole
  // 100 and the rounding would not show.
  const QueryPlan parameter = plan_of("SELECT * FROM docs WHERE kind = $k", &stats);
  filter = filter_of(parameter);
  ASSERT_NE(filter, nullptr);
  EXPECT_EQ(filter->estimated_rows, 101U);
  EXPECT_EQ(filter->estimation_method, "heuristic");
}

TEST(SelectPlan, VectorFilterStrategyComparesCosts) {
  // One point: both searches walk one level, so only the extra terms differ: the pre-filter's
  // full scan (1.0 for one row) against the post-filter's max(k, ef) x 0.01.
  CollectionStats stats;
  stats.total_points = 1;
  const struct {
    // The post-filter term uses the larger of k and ef_search, with ef_search at 100 when not
    // given: max(5, 100) x 0.01 = 1.0, max(500, 100) x 0.01 = 5.0 and max(5, 200) x 0.01 = 2.0.
    // Pre-filtering has to be strictly cheaper to be chosen.
    const char* statement;
    FilterStrategy strategy;
  } cases[] = {
      {"SELECT * FROM docs WHERE vector NEAR $v AND kind = 'x' LIMIT 5",
       FilterStrategy::PostFilter},  // 1.0 against 1.0: a tie keeps post-filtering
      {"SELECT * FROM docs WHERE vector NEAR $v AND kind = 'x' LIMIT 500",
       FilterStrategy::PreFilter},  // 5.0 against 1.0
      {"SELECT * FROM docs WHERE vector NEAR $v AND kind = 'x' LIMIT 5 WITH (ef_search = 200)",
       FilterStrategy::PreFilter},  // 2.0 against 1.0
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plan_of(c.statement, &stats).filter_strategy, c.strategy) << c.statement;
  }
  // At a selectivity of 0.5 or more the post-filter is taken without pricing.
  stats.total_points = 1000;
  ColumnStats kind;
  // Two distinct values give 1 / 2 = 0.5, the lowest selectivity that skips pricing. The same
  // LIMIT 500 chose pre-filtering in the table above.
  kind.distinct_values = 2;
  stats.field_stats["kind"] = kind;
  EXPECT_EQ(plan_of("SELECT * FROM docs WHERE vector NEAR $v AND kind = 'x' LIMIT 500", &stats)
                .filter_strategy,
            FilterStrategy::PostFilter);
}

TEST(SelectPlan, LaterStepsInOrder) {
  const QueryPlan plan = plan_of(
      "SELECT category, COUNT(*), AVG(price) FROM docs d JOIN tags t ON d.id = t.doc_id "
      "LEFT JOIN users u USING (owner) WHERE price > 10 GROUP BY category "
      "ORDER BY price DESC, similarity(), COUNT(*) LIMIT 5 OFFSET 2 "
      "WITH (mode = 'fast', ef_search = 64, rerank = true, ratio = 0.5, tag = exact)");
  // Joins keep the statement's order and show the table name, not its alias. A sort key without a
  // direction gets DESC for similarity() and ASC for an aggregate. The offset comes before the
  // limit, so rows are skipped first and then counted. With no vector predicate there is no search
  // step for ef_search to change.
  const PlanNode expected = PlanNode::Sequence{{
      PlanNode::TableScan{"docs"},
      PlanNode::Filter{"price > ?", 0.5, std::nullopt, std::nullopt},
      PlanNode::Join{"Inner", "tags"},
      PlanNode::Join{"Left", "users"},
      PlanNode::GroupBy{{"category"}},
      PlanNode::Aggregate{{"Count", "Avg"}},
      PlanNode::Sort{{"price DESC", "similarity() DESC", "Count ASC"}},
      PlanNode::Offset{2},
      PlanNode::Limit{5, false},
  }};
  EXPECT_EQ(plan.root, expected);
  // The options are compared as a list, so their written order counts. Each value is kept as text,
  // with the quotes around 'fast' removed.
  EXPECT_EQ(plan.with_options,
            (std::vector<std::pair<std::string, std::string>>{{"mode", "fast"},
                                                              {"ef_search", "64"},
                                                              {"rerank", "true"},
                                                              {"ratio", "0.5"},
                                                              {"tag", "exact"}}));
  // 1.0 + scan 1.0 + filter 0.005 + joins 0.2 + three at 0.02 + offset and limit 0.002.
  EXPECT_NEAR(plan.estimated_cost_ms, 2.267, 1e-12);
}

TEST(SelectPlan, DefaultLimitAndFusion) {
  // The flag in the limit step marks a limit the planner added; a LIMIT written in the statement
  // has it false.
  EXPECT_EQ(plan_of("SELECT * FROM docs").root,
            PlanNode(PlanNode::Sequence{{PlanNode::TableScan{"docs"}, PlanNode::Limit{10, true}}}));
  // A compound member gets no default limit: the scan alone is the root.
  const QueryPlan member = plan_of("SELECT * FROM docs", nullptr, {}, false);
  EXPECT_EQ(member.root, PlanNode(PlanNode::TableScan{"docs"}));
  // The lone scan is still added to the base: 1.0 + 1.0 = 2.0.
  EXPECT_DOUBLE_EQ(member.estimated_cost_ms, 2.0);

  const struct {
    const char* fusion;
    // The fields are the strategy's label, its k and its weights. A bare USING FUSION means RRF,
    // and k stays empty unless it is written. The weights text names only the weights given, so a
    // single vector_weight of 1 reads vector=1, and with none it is empty.
    FusionInfo info;
  } cases[] = {
      {"", FusionInfo{"RRF", std::nullopt, std::nullopt}},
      {" (strategy = 'rrf', k = 60)", FusionInfo{"RRF", 60, std::nullopt}},
      {" (strategy = 'weighted', vector_weight = 0.7, graph_weight = 0.3)",
       FusionInfo{"Weighted", std::nullopt, "vector=0.7, graph=0.3"}},
      {" (strategy = 'rsf', dense_weight = 0.6, sparse_weight = 0.4)",
       FusionInfo{"RSF", std::nullopt, "dense=0.6, sparse=0.4"}},
      {" (strategy = 'maximum', vector_weight = 1)",
       FusionInfo{"Maximum", std::nullopt, "vector=1"}},
      {" (strategy = 'average')", FusionInfo{"Average", std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    const QueryPlan plan =
        plan_of(std::string("SELECT * FROM docs WHERE vector NEAR $v USING FUSION") + c.fusion);
    EXPECT_EQ(plan.fusion_info, c.info) << c.fusion;
  }
}

}  // namespace
}  // namespace helvodb::helvoql
