// Strategy choice and the selectivity method: the over-fetch bounds, ties that keep the cheaper
// single-side plan, and the methods EXPLAIN names.

#include "helvodb/helvoql/planner/strategy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace helvodb::helvoql {
namespace {

Condition eq(const std::string& column, Value value) {
  return Condition(Comparison{column, CompareOp::Eq, std::move(value)});
}

TEST(ExecutionStrategy, OverFetchIsBounded) {
  // A selectivity below 0.001 is taken as 0.001: 1000, held to 64.
  EXPECT_EQ(over_fetch_factor(0.0001), 64.0);
  EXPECT_EQ(over_fetch_factor(0.001), 64.0);
  EXPECT_EQ(over_fetch_factor(0.5), 2.0);
  EXPECT_EQ(over_fetch_factor(1.0), 1.0);
  EXPECT_EQ(over_fetch_factor(7.0), 1.0);
  EXPECT_EQ(over_fetch_factor(0.0), 64.0);
  EXPECT_EQ(over_fetch_factor(std::numeric_limits<double>::quiet_NaN()), 64.0);
  // The candidate multiple: rounded up within the bounds asked.
  EXPECT_EQ(over_fetch_multiple(0.3, 1.0, 64.0), 4u);
  EXPECT_EQ(over_fetch_multiple(0.9, 2.0, 10.0), 2u);
  EXPECT_EQ(over_fetch_multiple(0.01, 2.0, 10.0), 10u);
  EXPECT_EQ(over_fetch_multiple(std::numeric_limits<double>::quiet_NaN(), 2.0, 10.0), 10u);
}

// A filtered search without a plan: k times the over-fetch within [1, 1000], at least k + 10,
// at most the cap, never overflowing. Without statistics an equality keeps a tenth.
TEST(ExecutionStrategy, FilteredSearchCandidates) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  CollectionStats none;
  CollectionStats four;  // a field of four values over 1000 points
  four.total_points = 1000;
  four.field_stats["kind"].distinct_values = 4;
  const Condition x = eq("kind", Value(Value::String{"x"}));
  const Condition rare = Condition::and_of(Condition::and_of(x, x), x);  // 0.001
  struct Case {
    const CollectionStats* stats;
    const Condition* filter;
    std::uint64_t k;
    std::uint64_t candidates;
  };
  const Case cases[] = {
      {&none, &x, 10, 100},      {&four, &x, 10, 40},           {&none, nullptr, 10, 20},
      {&none, &rare, 10, 10000}, {&none, &rare, 5, 5000},       {&none, &x, 5000, 10000},
      {&none, &x, 20000, 10000}, {&none, nullptr, 9995, 10000}, {&none, &x, max, 10000},
      {&none, nullptr, 0, 10},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(filtered_search_candidates(*c.stats, c.filter, c.k, 10000), c.candidates)
        << (c.filter != nullptr) << " " << c.k;
  }
}

// The walk of a filtered vector search: the default quality takes the allowed ids' candidates
// whenever the indexes name them; a statement's quality scores a small or Perfect set exactly,
// over-fetches past 80 % and walks the graph inside the ids between.
TEST(ExecutionStrategy, FilteredWalk) {
  SearchParams none;
  SearchParams ef;
  ef.ef_search = 64;
  SearchParams perfect;
  perfect.quality = quality::Perfect{};
  struct Case {
    const SearchParams* params;
    std::optional<std::uint64_t> allowed;
    std::uint64_t indexed;
    FilteredWalk walk;
  };
  const Case cases[] = {
      {&none, std::nullopt, 1000, FilteredWalk::Overfetch},
      {&none, 900, 1000, FilteredWalk::AllowedCandidates},
      {&none, 0, 0, FilteredWalk::AllowedCandidates},
      {&ef, std::nullopt, 1000, FilteredWalk::Overfetch},
      {&ef, 10, 1000, FilteredWalk::ExactScore},
      {&ef, 11, 1000, FilteredWalk::AllowedGraph},
      {&ef, 800, 1000, FilteredWalk::AllowedGraph},
      {&ef, 801, 1000, FilteredWalk::Overfetch},
      {&ef, 5, 0, FilteredWalk::ExactScore},
      {&perfect, 900, 1000, FilteredWalk::ExactScore},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_filtered_walk(*c.params, c.allowed, c.indexed), c.walk)
        << c.params->empty() << " " << c.allowed.value_or(0) << " of " << c.indexed;
  }
}

// The candidate paths' rules: a fetch by the ids an index names against the scan that finds k
// rows, and the ordered index walk's bound and floor.
TEST(ExecutionStrategy, CandidatePathRules) {
  CollectionStats stats;
  stats.total_points = 100000;
  stats.row_count = 100000;
  const Condition x = eq("kind", Value(Value::String{"x"}));  // a tenth without statistics
  struct Case {
    std::uint64_t ids;
    std::uint64_t k;
    const Condition* condition;
    bool fetch;
  };
  const Case cases[] = {
      {1000, 1, &x, true},                                     // few ids always fetch
      {2000, 10, nullptr, false}, {2000, 100, nullptr, true},  // max(50k, 1000) without one
      {2000, 10, &x, false},   // the scan reads only 100 rows for 10
      {5000, 1000, &x, true},  // the scan reads 10000 rows for 1000
      {100001, 100000, &x, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(index_fetch_pays(stats, c.ids, c.k, c.condition), c.fetch) << c.ids << " " << c.k;
  }
  EXPECT_TRUE(index_fetch_pays(CollectionStats{}, 50000, 1, &x));  // an empty collection
  // The mirror's pass over 100,000 cells against the scan for k rows of a tenth (or of a
  // thousandth, three equalities): a LIMIT 10 scans 100 rows, a LIMIT 1000 or a rare value asks
  // the mirror.
  const Condition rare = Condition::and_of(Condition::and_of(x, x), x);
  EXPECT_FALSE(mirror_lookup_pays(stats, 10, x));
  EXPECT_TRUE(mirror_lookup_pays(stats, 1000, x));
  EXPECT_TRUE(mirror_lookup_pays(stats, 100000, x));
  EXPECT_TRUE(mirror_lookup_pays(stats, 10, rare));
  EXPECT_TRUE(mirror_lookup_pays(CollectionStats{}, 10, x));
  EXPECT_TRUE(ordered_walk_fits(100000));
  EXPECT_FALSE(ordered_walk_fits(100001));
  EXPECT_TRUE(ordered_walk_pays(stats, x));  // a tenth: at the floor
  EXPECT_FALSE(ordered_walk_pays(stats, Condition::and_of(x, x)));
}

// One choice per statement shape: no filter, ORDER BY similarity(), and the costed three.
TEST(ExecutionStrategy, SelectChoiceCarriesItsOverFetch) {
  CollectionStats stats;
  stats.total_points = 100000;
  stats.row_count = 100000;
  const Condition filter = eq("kind", Value(Value::String{"x"}));
  EXPECT_EQ(choose_select_strategy(stats, nullptr, false, 10), StrategyChoice{});
  const StrategyChoice ordered = choose_select_strategy(stats, &filter, true, 10);
  EXPECT_EQ(ordered.strategy, ExecutionStrategy::VectorFirst);
  EXPECT_EQ(ordered.over_fetch, over_fetch_multiple(ordered.selectivity, 2.0, 10.0));
  const StrategyChoice costed = choose_select_strategy(stats, &filter, false, 10);
  EXPECT_EQ(costed.strategy, choose_execution_strategy(stats, &filter, 10));
  const std::uint64_t want = costed.strategy == ExecutionStrategy::GraphFirst ? 1
                             : costed.strategy == ExecutionStrategy::Parallel
                                 ? 2
                                 : over_fetch_multiple(costed.selectivity, 1.0, 64.0);
  EXPECT_EQ(costed.over_fetch, want);
}

TEST(ExecutionStrategy, TiesKeepTheSingleSidePlans) {
  using S = ExecutionStrategy;
  EXPECT_EQ(choose_from_costs({10, 20, 10}), S::VectorFirst);  // C2 ties C0: not Parallel
  EXPECT_EQ(choose_from_costs({20, 10, 10}), S::GraphFirst);   // C2 ties C1: not Parallel
  EXPECT_EQ(choose_from_costs({20, 10, 9.5}), S::Parallel);
  EXPECT_EQ(choose_from_costs({10, 10, 20}), S::VectorFirst);  // C1 only when strictly cheaper
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(choose_from_costs({10, nan, 20}), S::VectorFirst);
}

TEST(ExecutionStrategy, FromStatistics) {
  CollectionStats stats;
  stats.total_points = 100000;
  stats.row_count = 100000;
  EXPECT_EQ(choose_execution_strategy(stats, nullptr, 10), ExecutionStrategy::VectorFirst);
  const Condition filter = eq("kind", Value(Value::String{"x"}));
  const StrategyCosts costs = strategy_costs(stats, filter, 10);
  EXPECT_EQ(choose_execution_strategy(stats, &filter, 10), choose_from_costs(costs));
  // The over-fetched candidate count never exceeds the collection.
  CollectionStats tiny;
  tiny.total_points = 3;
  const StrategyCosts small = strategy_costs(tiny, filter, 1000);
  EXPECT_TRUE(std::isfinite(small.c0));
}

TEST(SelectivityMethod, MethodsByVariant) {
  CollectionStats stats;
  stats.total_points = 1000;
  ColumnStats deleted;
  deleted.name = "deleted_at";
  deleted.null_count = 900;
  stats.field_stats["deleted_at"] = deleted;
  ColumnStats kind;
  kind.name = "kind";
  kind.distinct_values = 4;
  stats.field_stats["kind"] = kind;
  const CostEstimator estimator(stats);

  const auto is_null =
      estimate_selectivity_with_method(estimator, Condition(IsNullCondition{"deleted_at", true}));
  const auto not_null =
      estimate_selectivity_with_method(estimator, Condition(IsNullCondition{"deleted_at", false}));
  // IS NOT NULL estimates like IS NULL: the null fraction, not its complement.
  EXPECT_EQ(not_null.selectivity, is_null.selectivity);
  EXPECT_DOUBLE_EQ(is_null.selectivity, 0.9);
  EXPECT_EQ(is_null.method, EstimationMethod::Cardinality);

  const auto by_kind =
      estimate_selectivity_with_method(estimator, eq("kind", Value(Value::String{"a"})));
  EXPECT_EQ(by_kind.method, EstimationMethod::Cardinality);
  EXPECT_DOUBLE_EQ(by_kind.selectivity, 0.25);
  EXPECT_EQ(
      estimate_selectivity_with_method(estimator, eq("kind", Value(Value::Parameter{"p"}))).method,
      EstimationMethod::Heuristic);
  const Condition both(Condition::And{eq("kind", Value(Value::String{"a"})),
                                      Condition(MatchCondition{"body", "x"})});
  const auto combined = estimate_selectivity_with_method(estimator, both);
  EXPECT_EQ(combined.method, EstimationMethod::Heuristic);
  EXPECT_DOUBLE_EQ(combined.selectivity, 0.025);
  EXPECT_EQ(estimation_method_name(EstimationMethod::Histogram), "histogram");
  EXPECT_TRUE(field_has_statistics(stats, "kind"));
  EXPECT_FALSE(field_has_statistics(stats, "deleted_at"));
}

}  // namespace
}  // namespace helvodb::helvoql

namespace helvodb::helvoql {
namespace {

TEST(PlanNodeCost, ByNodeKind) {
  CollectionStats stats;
  stats.total_points = 1024;
  ColumnStats tag;
  tag.name = "tag";
  tag.distinct_count = 16;
  stats.column_stats["tag"] = tag;
  const CostEstimator estimator(stats);
  // Factors are taken relative to their defaults: with the defaults each ratio is 1.
  // log2 1024 = 10; (candidates + ef_search) = 100.
  EXPECT_EQ(estimate_plan_node_cost(estimator, PlanNode(PlanNode::VectorSearch{"d", 64, 36})),
            (CostPair{500, 1000}));
  EXPECT_EQ(estimate_plan_node_cost(estimator,
                                    PlanNode(PlanNode::Filter{"a = 1", 0.5, std::nullopt, {}})),
            (CostPair{0.2 * 512, 0.8 * 512}));
  EXPECT_EQ(estimate_plan_node_cost(estimator, PlanNode(PlanNode::TableScan{"d"})),
            (CostPair{1024, 1024}));
  EXPECT_EQ(estimate_plan_node_cost(estimator, PlanNode(PlanNode::IndexLookup{"L", "tag", "x"})),
            (CostPair{0, 0.005 * 4}));
  PlanNode::MatchTraversal traversal;
  traversal.max_depth = 3;  // 2^6 = 64 edges, under the 1024 points
  EXPECT_EQ(estimate_plan_node_cost(estimator, PlanNode(traversal)), (CostPair{0, 0.02 * 64}));
  EXPECT_EQ(estimate_plan_node_cost(estimator, PlanNode(PlanNode::Limit{10, false})),
            (CostPair{0, 0.01}));
  PlanNode::Sequence sequence;
  sequence.steps.push_back(PlanNode(PlanNode::TableScan{"d"}));
  sequence.steps.push_back(PlanNode(PlanNode::Limit{10, false}));
  EXPECT_EQ(estimate_plan_node_cost(estimator, PlanNode(sequence)), (CostPair{1024, 1024 + 0.01}));
  EXPECT_EQ(estimate_plan_node_cost(estimator, PlanNode(PlanNode::Sequence{})), (CostPair{0, 0}));
}

TEST(PlanNodeCost, EmptyCollectionCountsOnePoint) {
  const CollectionStats empty;
  const CostEstimator estimator(empty);
  // N = 1, V = 1 x (1 + 1).
  EXPECT_EQ(estimate_plan_node_cost(estimator, PlanNode(PlanNode::VectorSearch{"d", 0, 0})),
            (CostPair{1.0, 2.0}));
  EXPECT_EQ(estimate_plan_node_cost(estimator, PlanNode(PlanNode::TableScan{"d"})),
            (CostPair{1.0, 1.0}));
  PlanNode::MatchTraversal traversal;  // depth 0 is priced as 1: min(N, 4) edges
  EXPECT_EQ(estimate_plan_node_cost(estimator, PlanNode(traversal)), (CostPair{0, 0.02}));
  // The filter keeps at least one row of the points as they are.
  EXPECT_EQ(estimate_plan_node_cost(estimator,
                                    PlanNode(PlanNode::Filter{"a = 1", 0.5, std::nullopt, {}})),
            (CostPair{0.2, 0.8}));
  // An index lookup on a property without column statistics takes d = N.
  CollectionStats thousand;
  thousand.total_points = 1000;
  traversal.max_depth = 3;
  EXPECT_EQ(estimate_plan_node_cost(CostEstimator(thousand), PlanNode(traversal)),
            (CostPair{0, 0.02 * 64}));
  EXPECT_EQ(estimate_plan_node_cost(CostEstimator(thousand),
                                    PlanNode(PlanNode::IndexLookup{"L", "other", "x"})),
            (CostPair{0, 0.005 * std::log2(1000.0)}));
}

}  // namespace
}  // namespace helvodb::helvoql
