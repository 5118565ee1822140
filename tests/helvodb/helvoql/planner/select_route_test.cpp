// The route the planner gives a collection SELECT: the vector-predicate shapes of its WHERE
// (those no executor runs, the similarity executor's), the relational executor's JOINs and
// aggregations, and the LET bindings that only the ordinary SELECT path evaluates.

#include "helvodb/helvoql/planner/select_route.h"

#include <gtest/gtest.h>

#include <string>

#include "helvodb/helvoql/ast/condition_functions.h"
#include "helvodb/helvoql/parser/parse_query.h"
#include "helvodb/helvoql/planner/run_plan.h"

namespace helvodb::helvoql {
namespace {

constexpr const char* kMultiple =
    "[HELVO-010] Query error: Multiple similarity() conditions in OR are not supported. Use AND "
    "to apply filters sequentially, or split into separate queries.";
constexpr const char* kFused =
    "[HELVO-010] Query error: NEAR_FUSED must be the only vector predicate and cannot appear "
    "under OR/NOT; combine it only with AND <metadata filter>.";

Query query_of(const std::string& text) {
  auto query = parse_query(text);
  EXPECT_TRUE(query) << text << ": " << (query ? "" : query.error().message);
  return query ? *query : Query{};
}

// "union", "not", "sparse", "fused" for the flags set, or the error text.
std::string shape_of(const std::string& where) {
  const Query query = query_of("SELECT * FROM docs WHERE " + where);
  if (!query.select.where_clause) return "no where";
  const auto shape = check_vector_predicate_shapes(*query.select.where_clause);
  if (!shape) return shape.error().message();
  std::string out;
  const auto flag = [&](bool on, const char* name) {
    if (on) out += (out.empty() ? "" : " ") + std::string(name);
  };
  flag(shape->has_union, "union");
  flag(shape->has_not_similarity, "not");
  flag(shape->has_sparse, "sparse");
  flag(shape->has_fused, "fused");
  return out.empty() ? "plain" : out;
}

TEST(VectorPredicateShapes, Table) {
  const std::string fused = "vector NEAR_FUSED [[0.1], [0.2]] USING FUSION 'rrf'";
  const struct {
    std::string where;
    std::string shape;
  } cases[] = {
      {"vector NEAR $v", "plain"},
      {"vector NEAR $v AND kind = 'x'", "plain"},
      {"vector NEAR $v OR kind = 'x'", "union"},
      {"kind = 'x' OR (vector NEAR $v AND price < 3)", "union"},
      {"similarity(e, $v) > 0.5 OR kind = 'x'", "union"},
      // SPARSE_NEAR is a metadata leaf here: its OR with NEAR is a union.
      {"vector NEAR $v OR vector SPARSE_NEAR {1: 0.5}", "union sparse"},
      {"vector SPARSE_NEAR {1: 0.5}", "sparse"},
      // A side holding both kinds is no metadata-only side.
      {"(vector NEAR $v AND a = 1) OR (similarity(e, $w) > 0.5 AND b = 2)", kMultiple},
      {"kind = 'x' OR price < 3", "plain"},
      {"NOT (similarity(e, $v) > 0.5)", "not"},
      {"NOT (kind = 'x') AND vector NEAR $v", "plain"},
      {"vector NEAR $v OR similarity(e, $w) > 0.5", kMultiple},
      // One similarity leaf under OR with itself is not "multiple".
      {"similarity(e, $v) > 0.5 OR similarity(e, $v) < 0.1", kMultiple},
      {fused, "fused"},
      {fused + " AND price < 10", "fused"},
      {fused + " AND vector NEAR $v", kFused},
      {fused + " AND vector SPARSE_NEAR {1: 0.5}", kFused},
      {fused + " OR price < 10", kFused},
      {"NOT (" + fused + ")", kFused},
  };
  for (const auto& c : cases) EXPECT_EQ(shape_of(c.where), c.shape) << c.where;
}

// An empty collection: no index names anything.
struct EmptyFacts final : CandidateFacts {
  std::optional<std::uint64_t> filter_index_ids() override { return std::nullopt; }
  std::optional<std::uint64_t> equality_index_ids() override { return std::nullopt; }
  bool conjunct_equality_index() override { return false; }
  bool mirror_answers(std::uint64_t) override { return false; }
  bool like_answers(std::uint64_t) override { return false; }
  bool graph_pattern_ids() override { return false; }
  std::uint64_t indexed_vectors() override { return 0; }
  std::uint64_t point_count() override { return 0; }
  std::optional<std::uint64_t> scan_index_ids() override { return std::nullopt; }
  bool ordered_index_complete(std::string_view) override { return complete; }
  bool complete = false;
};

// The planned route's name (`select_route_name`), or the error text. The binder's part of the
// input: the shape, LET, JOINs and aggregation.
std::string route_of(const std::string& statement, bool relational_executor = true,
                     bool index_complete = false) {
  const Query query = query_of(statement);
  VectorPredicateShape shape;
  if (query.select.where_clause) {
    auto checked = check_vector_predicate_shapes(*query.select.where_clause);
    if (!checked) return checked.error().message();
    shape = *checked;
  }
  SelectPlanInput in;
  in.select = &query.select;
  in.shape = shape;
  in.let = !query.let_bindings.empty();
  in.joins_or_aggregation = !query.select.joins.empty() || query.select.is_aggregation_query();
  in.relational_executor = relational_executor;
  in.field_ordered = query.select.order_by.has_value() && !query.select.where_clause;
  // A dense NEAR beside the WHERE's other predicates.
  in.near = query.select.where_clause &&
            condition_any(*query.select.where_clause, [](const Condition& c) {
              return c.kind() == Condition::Kind::VectorSearch;
            });
  EmptyFacts facts;
  facts.complete = index_complete;
  const SelectPlan plan = plan_select(CollectionStats{}, in, facts);
  if (!std::holds_alternative<SelectPlan::Relational>(plan.route)) {
    if (auto let = check_let_shapes(query, shape); !let) return let.error().message();
  }
  return std::string(select_route_name(plan));
}

TEST(SelectRoute, PlannerRoutesEachShapeToItsExecutor) {
  const struct {
    std::string statement;
    std::string route;
    bool relational_executor = true;
    bool index_complete = false;
  } cases[] = {
      {"SELECT * FROM docs WHERE vector NEAR $v AND kind = 'x'", "select"},
      {"SELECT * FROM docs", "select"},
      {"SELECT * FROM docs WHERE vector NEAR $v OR kind = 'x'", "union"},
      {"SELECT * FROM docs WHERE NOT (similarity(e, $v) > 0.5)", "not_similarity"},
      // NOT similarity() is taken before the union it also holds.
      {"SELECT * FROM docs WHERE (vector NEAR $v OR a = 1) AND NOT (similarity(e, $w) > 0.1)",
       "not_similarity"},
      {"SELECT * FROM docs WHERE vector SPARSE_NEAR {1: 0.5}", "sparse"},
      {"SELECT * FROM docs WHERE vector SPARSE_NEAR {1: 0.5} AND vector NEAR $v", "hybrid"},
      {"SELECT * FROM docs WHERE vector NEAR_FUSED [[0.1], [0.2]] USING FUSION 'rrf'", "fused"},
      {"SELECT kind, COUNT(*) FROM docs GROUP BY kind", "relational"},
      {"SELECT * FROM docs JOIN t ON docs.g = t.id", "relational"},
      // Aggregations before the similarity shapes: the relational executor takes them whole.
      {"SELECT COUNT(*) FROM docs WHERE vector NEAR $v OR kind = 'x'", "relational"},
      // Without the relational executor they are left to the ordinary path.
      {"SELECT kind, COUNT(*) FROM docs GROUP BY kind", "select", false},
      // A key-order walk only over an index that names every point.
      {"SELECT * FROM docs ORDER BY price LIMIT 3", "select", true, false},
      {"SELECT * FROM docs ORDER BY price LIMIT 3", "ordered_walk", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(route_of(c.statement, c.relational_executor, c.index_complete), c.route)
        << c.statement;
  }
}

TEST(SelectRoute, LetBindingsTakeTheOrdinaryPathOrAreRefused) {
  const std::string let = "LET boost = similarity() * 2 ";
  const std::string refused = "[HELVO-010] Query error: LET bindings are not supported with ";
  const struct {
    std::string statement;
    std::string route;
  } cases[] = {
      // The union shape runs without LET; with LET it is refused, here where the route is
      // chosen and before any search.
      {"SELECT * FROM docs WHERE vector NEAR $v OR kind = 'x'", "union"},
      {let + "SELECT * FROM docs WHERE vector NEAR $v OR kind = 'x'", refused + "OR/union"},
      {let + "SELECT * FROM docs WHERE vector NEAR $v AND kind = 'x'", "select"},
      {let + "SELECT * FROM docs", "select"},
      {let + "SELECT * FROM docs WHERE NOT (similarity(e, $v) > 0.5)",
       refused + "NOT similarity()"},
      {let + "SELECT * FROM docs WHERE vector NEAR_FUSED [[0.1], [0.2]] USING FUSION 'rrf'",
       refused + "NEAR_FUSED"},
      // SPARSE_NEAR is named first, even when the statement also has the union shape.
      {let + "SELECT * FROM docs WHERE vector NEAR $v OR vector SPARSE_NEAR {1: 0.5}",
       refused + "SPARSE_NEAR"},
      {let + "SELECT * FROM docs WHERE (vector NEAR $v OR a = 1) AND NOT (similarity(e, $w) > 0.1)",
       refused + "NOT similarity()"},
      // A shape no executor runs is refused before the LET check.
      {let + "SELECT * FROM docs WHERE vector NEAR $v OR similarity(e, $w) > 0.5", kMultiple},
  };
  for (const auto& c : cases) EXPECT_EQ(route_of(c.statement), c.route) << c.statement;
}

}  // namespace
}  // namespace helvodb::helvoql
