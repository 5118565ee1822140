// The executor route of a collection SELECT from the vector predicates of its WHERE: the shapes
// no executor runs, the union and NOT-similarity shapes, and the LET bindings that only the
// ordinary SELECT path evaluates.

#include "helvodb/helvoql/planner/select_route.h"

#include <gtest/gtest.h>

#include <string>

#include "helvodb/helvoql/parser/parse_query.h"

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

// "ordinary", "similarity first" or the error text.
std::string route_of(const std::string& statement) {
  const Query query = query_of(statement);
  VectorPredicateShape shape;
  if (query.select.where_clause) {
    auto checked = check_vector_predicate_shapes(*query.select.where_clause);
    if (!checked) return checked.error().message();
    shape = *checked;
  }
  const auto route = route_select_statement(query, shape);
  if (!route) return route.error().message();
  return *route == SelectRoute::select ? "ordinary" : "similarity first";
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
      {"SELECT * FROM docs WHERE vector NEAR $v OR kind = 'x'", "similarity first"},
      {let + "SELECT * FROM docs WHERE vector NEAR $v OR kind = 'x'", refused + "OR/union"},
      {let + "SELECT * FROM docs WHERE vector NEAR $v AND kind = 'x'", "ordinary"},
      {let + "SELECT * FROM docs", "ordinary"},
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
