// The MATCH strategy planner: which strategy a statement gets, the candidate count of the vector
// side, and the texts EXPLAIN shows. Statements are written as text and parsed.

#include "helvodb/helvoql/planner/match_strategy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "helvodb/helvoql/parser/parse_query.h"

namespace helvodb::helvoql {
namespace {

MatchClause clause_of(const std::string& text) {
  auto query = parse_query(text);
  EXPECT_TRUE(query) << text << ": " << (query ? "" : query.error().message);
  if (!query || !query->match_clause) return {};
  return *query->match_clause;
}

std::string plan(const std::string& text, const MatchPlannerStats& stats = {}) {
  return choose_match_strategy(clause_of(text), stats).describe();
}

TEST(MatchStrategy, ChoiceByStatementShape) {
  const MatchPlannerStats none;
  MatchPlannerStats big;
  big.node_count = 20000;
  big.edge_count = 120000;
  big.avg_degree = 6.0;
  big.selectivity = 0.25;
  struct Case {
    const char* statement;
    MatchPlannerStats stats;
    const char* expected;
  };
  const Case cases[] = {
      {"MATCH (a) RETURN a", none,
       "GraphFirst: Traverse from nodes with labels [any], max depth 0"},
      {"MATCH (a:Doc)-[:CITES*1..3]->(b)-[:BY]->(c) RETURN a", none,
       "GraphFirst: Traverse from nodes with labels [Doc], max depth 4"},
      {"MATCH (a:Doc:Note) WHERE a.year > 3 RETURN a", none,
       "GraphFirst: Traverse from nodes with labels [Doc, Note], max depth 0"},
      // The worked examples of the candidate count.
      {"MATCH (a)-[:R]->(b) WHERE similarity(a.embedding, $v) > 0.75 RETURN a", none,
       "VectorFirst: Search top-800 candidates for 'a' with threshold 0.75, then validate graph"},
      {"MATCH (a) WHERE similarity(a.embedding, $v) > 0.8 RETURN a", none,
       "VectorFirst: Search top-1001 candidates for 'a' with threshold 0.80, then validate graph"},
      // Parenthesised: not a top-level conjunct.
      {"MATCH (a) WHERE (similarity(a.embedding, $v) > 0.8) RETURN a", none,
       "GraphFirst: Traverse from nodes with labels [any], max depth 0"},
      // Under OR, or keeping the farther points: a vector search cannot answer it.
      {"MATCH (a) WHERE a.x = 1 OR similarity(a.embedding, $v) > 0.8 RETURN a", none,
       "GraphFirst: Traverse from nodes with labels [any], max depth 0"},
      {"MATCH (a) WHERE similarity(a.embedding, $v) < 0.3 RETURN a", none,
       "GraphFirst: Traverse from nodes with labels [any], max depth 0"},
      {"MATCH (a) WHERE a.x = 1 AND similarity(a.embedding, $v) >= 0.5 RETURN a LIMIT 10", none,
       "VectorFirst: Search top-40 candidates for 'a' with threshold 0.50, then validate graph"},
      // A relationship variable anywhere keeps the traversal.
      {"MATCH (a:Doc)-[r:CITES]->(b) WHERE similarity(a.embedding, $v) > 0.8 RETURN a, r.weight",
       none, "GraphFirst: Traverse from nodes with labels [Doc], max depth 1"},
      {"MATCH (a:Doc)-[r:CITES]->(b) WHERE similarity(a.embedding, $v) > 0.8 RETURN a", none,
       "VectorFirst: Search top-1001 candidates for 'a' with threshold 0.80, then validate graph"},
      {"MATCH (a:Doc)-[r:CITES]->(b) WHERE similarity(a.embedding, $v) > 0.8 AND r.w > 1 "
       "RETURN a",
       none, "GraphFirst: Traverse from nodes with labels [Doc], max depth 1"},
      // Ordering by anything but similarity keeps the traversal.
      {"MATCH (a) WHERE similarity(a.embedding, $v) > 0.8 RETURN a ORDER BY a.title", none,
       "GraphFirst: Traverse from nodes with labels [any], max depth 0"},
      {"MATCH (a) WHERE similarity(a.embedding, $v) > 0.8 RETURN a ORDER BY similarity() DESC",
       none,
       "VectorFirst: Search top-1001 candidates for 'a' with threshold 0.80, then validate graph"},
      // A field without a dot names the alias "embedding".
      {"MATCH (a) WHERE similarity(embedding, $v) > 0.8 RETURN a", none,
       "GraphFirst: Traverse from nodes with labels [any], max depth 0"},
      {"MATCH (embedding) WHERE similarity(embedding, $v) > 0.8 RETURN embedding", none,
       "VectorFirst: Search top-1001 candidates for 'embedding' with threshold 0.80, then "
       "validate graph"},
      // A similarity on a later node: Parallel only on a big, dense graph above 0.8.
      {"MATCH (a:Doc)-[:CITES]->(b) WHERE similarity(b.embedding, $v) > 0.9 RETURN a LIMIT 10", big,
       "Parallel:\n  - GraphFirst: Traverse from nodes with labels [Doc], max depth 1\n  - "
       "VectorFirst: Search top-400 candidates for 'b' with threshold 0.90, then validate graph"},
      {"MATCH (a:Doc)-[:CITES]->(b) WHERE similarity(b.embedding, $v) > 0.8 RETURN a", big,
       "GraphFirst: Traverse from nodes with labels [Doc], max depth 1"},
      {"MATCH (a:Doc)-[:CITES]->(b) WHERE similarity(b.embedding, $v) > 0.9 RETURN a", none,
       "GraphFirst: Traverse from nodes with labels [Doc], max depth 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(plan(c.statement, c.stats), c.expected) << c.statement;
}

TEST(MatchStrategy, CandidateCount) {
  struct Case {
    std::optional<std::uint64_t> limit;
    float threshold;
    double avg_degree;
    double selectivity;
    std::uint64_t expected;
  };
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const Case cases[] = {
      {std::nullopt, 0.75f, 0, 1, 800},  // ceil(100 * 2 / 0.25)
      {10, 0.5f, 3, 0.25, 80},           // ceil(10 * 4 / 0.5)
      {std::nullopt, 0.8f, 0, 1, 1001},  // 0.8 narrowed to 32 bits first
      {10, 0.9f, 6, 0.25, 400},          // the Parallel example
      {std::nullopt, 0.5f, 0, 1, 400},   // no edges: factor 2
      {10, 0.999f, 1, 0.01, 1000},       // factor capped at 10, divisor 0.01, clamp 100 * 10
      {10, 0.995f, 1, 1, 1000},          // divisor 0.01, not 0.005: 10 * 1 / 0.01
      {10, -5.0f, 1, 1, 10},             // below the limit: the limit
      {10, 0.5f, 1, 0.0, 200},           // 1 / 0 = inf: capped at 10
      {0, 0.5f, 1, 1, 0},
      {kMax, 0.5f, 1, 1, kMax},  // the upper bound saturates instead of wrapping
  };
  for (const Case& c : cases) {
    EXPECT_EQ(match_candidate_count(c.limit, c.threshold, c.avg_degree, c.selectivity), c.expected)
        << c.limit.value_or(0) << " " << c.threshold;
  }
}

TEST(MatchStrategy, ParallelBuilderAndWalkers) {
  const auto p = build_parallel_strategy(std::nullopt, std::nullopt, {}, 2, 0, 1);
  EXPECT_EQ(p.describe(),
            "Parallel:\n  - GraphFirst: Traverse from nodes with labels [any], max depth 2\n  - "
            "VectorFirst: Search top-200 candidates for '' with threshold 0.00, then validate "
            "graph");
  const MatchClause clause = clause_of(
      "MATCH (a) WHERE a.x = 1 AND (b.y = 2 OR NOT c.z IN (1, 2)) AND similarity(d.e.f, $v) > "
      "0.5 RETURN a");
  ASSERT_TRUE(clause.where_clause);
  EXPECT_TRUE(condition_references_alias(*clause.where_clause, {"c"}));
  EXPECT_FALSE(condition_references_alias(*clause.where_clause, {"d"}));  // similarity never
  const SimilarityCondition* s = find_vector_start_similarity(*clause.where_clause);
  ASSERT_NE(s, nullptr);
  const SimilarityTarget t = similarity_target_of(*s);
  EXPECT_EQ(t.alias, "d");
  EXPECT_EQ(t.property, "e");
  EXPECT_FLOAT_EQ(t.threshold, 0.5f);
}

TEST(MatchStrategy, PlanAsksTheGraphOnlyWhenAVectorSearchCouldStart) {
  struct Case {
    const char* statement;
    MatchGraphFacts facts;
    bool asks;
    const char* expected;
  };
  // 20,000 points, 120,000 edges (degree 6) and four labels (selectivity 0.25): a Parallel over
  // a threshold above 0.8, whose vector side fetches min(1 / 0.25, 10) x 100 / 0.1 candidates.
  const MatchGraphFacts big{20000, 120000, 4};
  const Case cases[] = {
      {"MATCH (a:Doc)-[:R]->(b) RETURN a", big, false,
       "GraphFirst: Traverse from nodes with labels [Doc], max depth 1"},
      {"MATCH (a)-[:R]->(b) WHERE similarity(b.embedding, $v) > 0.9 RETURN a", big, true,
       "Parallel:\n  - GraphFirst: Traverse from nodes with labels [any], max depth 1\n  - "
       "VectorFirst: Search top-4000 candidates for 'b' with threshold 0.90, then validate "
       "graph"},
      // No labels: selectivity 1, so the factor is 1.
      {"MATCH (a)-[:R]->(b) WHERE similarity(a.embedding, $v) > 0.5 RETURN a LIMIT 10",
       {20000, 120000, 0},
       true,
       "VectorFirst: Search top-20 candidates for 'a' with threshold 0.50, then validate graph"},
      // No points: degree 0, the factor 2.
      {"MATCH (a)-[:R]->(b) WHERE similarity(a.embedding, $v) > 0.5 RETURN a LIMIT 10",
       {0, 0, 3},
       true,
       "VectorFirst: Search top-40 candidates for 'a' with threshold 0.50, then validate graph"},
  };
  for (const Case& c : cases) {
    int asked = 0;
    const MatchPlan plan = plan_match(clause_of(c.statement), [&] {
      ++asked;
      return c.facts;
    });
    EXPECT_EQ(asked, c.asks ? 1 : 0) << c.statement;
    EXPECT_EQ(plan.strategy.describe(), c.expected) << c.statement;
    const MatchExecutionStrategy* vector = plan.vector_search();
    if (plan.strategy.kind == MatchExecutionStrategy::Kind::GraphFirst) {
      EXPECT_EQ(vector, nullptr) << c.statement;
    } else {
      ASSERT_NE(vector, nullptr) << c.statement;
      EXPECT_EQ(vector->kind, MatchExecutionStrategy::Kind::VectorFirst) << c.statement;
    }
  }
  // A Parallel whose vector hint is no vector search has none to make.
  const MatchPlan graph_only{MatchExecutionStrategy::parallel(
      MatchExecutionStrategy::graph_first({}, 1), MatchExecutionStrategy::graph_first({}, 1))};
  EXPECT_EQ(graph_only.vector_search(), nullptr);
}

}  // namespace
}  // namespace helvodb::helvoql
