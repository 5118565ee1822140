// Semantic validation over parsed statements: the twelve codes and titles, and statement ->
// "ok" or the error's text for each rule.

#include "helvodb/helvoql/validation/validation.h"

#include <gtest/gtest.h>

#include <string>

#include "tree_dump.h"

namespace helvodb::helvoql {
namespace {

// The "parse: " prefix keeps the two stages apart: a row that expects a validation text cannot
// pass because the parser refused the statement. One error is reported per statement, so each
// table row sees a single message.
std::string validated(const std::string& statement) {
  const auto query = parse_query(statement);
  if (!query) return "parse: " + query.error().message;
  const auto checked = validate_statement_features(*query);
  return checked ? std::string("ok") : checked.error().to_string();
}

TEST(Validation, CodesAndTitles) {
  // The position in this table is the enumerator's numeric value, since the loop casts k to the
  // kind. A kind inserted in the middle shifts the rows after it.
  const std::pair<const char*, const char*> expected[] = {
      {"V001", "Multiple similarity() conditions not supported"},
      {"V002", "OR operator not supported with similarity()"},
      {"V003", "NOT similarity() requires full scan"},
      {"V004", "Reserved keyword requires escaping"},
      {"V005", "Invalid string escaping"},
      {"V006", "similarity() requires a vector search context (NEAR or similarity() in WHERE)"},
      {"V007", "Qualified wildcard references an undeclared alias"},
      {"V008",
       "Parameterized similarity(field, $vec) inside arithmetic expressions is not yet supported"},
      {"V009", "LET bindings are not supported with DDL or DML statements"},
      {"V010", "Subqueries are parsed but not yet executable"},
      {"V011", "MATCH predicate anchor must be an alias declared in FROM/JOIN"},
      {"V012", "USING FUSION clause is misconfigured"},
  };
  // The bound must equal the number of rows in the table; a thirteenth kind needs both a row and a
  // new bound.
  for (std::size_t k = 0; k < 12; ++k) {
    const auto kind = static_cast<ValidationErrorKind>(k);
    EXPECT_EQ(validation_error_code(kind), expected[k].first);
    EXPECT_EQ(validation_error_title(kind), expected[k].second);
  }
  // The text is built from code, title, position and suggestion. The fragment "t.*" is carried in
  // the error but does not appear in the text.
  ValidationError positioned{ValidationErrorKind::UndeclaredAlias, 12, "t.*", "fix it"};
  EXPECT_EQ(positioned.to_string(),
            "[V007] Qualified wildcard references an undeclared alias at position 12: fix it");
}

// Rows come in near-identical pairs that mark where a rule starts. Two similarity searches joined
// by OR are refused but pass with AND, and two SPARSE_NEAR terms may be joined by OR. AVG(SCORE)
// needs a NEAR search only once there is a GROUP BY. A wildcard alias is matched with case, so
// Docs.* does not find docs.
TEST(Validation, StatementTable) {
  // The RSF weights are compared with 1.0 under a tolerance: 0.6 + 0.6 = 1.2 is refused, while
  // 0.5005 + 0.5 = 1.0005 passes. NEAR_FUSED with two vectors satisfies USING FUSION without a
  // second branch. With one vector and 'weighted', it is the strategy that gets reported. Code
  // V006 also covers FIRST() without GROUP BY, so the text after the colon is what tells those
  // rows apart.
  const std::pair<const char*, const char*> cases[] = {
      {"SELECT * FROM d WHERE vector NEAR $v OR similarity(b, $w) > 0.5",
       "[V001] Multiple similarity() conditions not supported: Use AND instead of OR with "
       "similarity(), or split into separate queries"},
      {"SELECT * FROM d WHERE vector NEAR $v AND similarity(b, $w) > 0.5", "ok"},
      {"SELECT * FROM d WHERE vector NEAR $v OR y = 1", "ok"},
      {"SELECT * FROM d WHERE vector SPARSE_NEAR $a OR vector SPARSE_NEAR $b", "ok"},
      {"SELECT similarity() FROM c",
       "[V006] similarity() requires a vector search context (NEAR or similarity() in WHERE): "
       "Add a vector NEAR or similarity() predicate in WHERE to provide a score context"},
      {"SELECT similarity() FROM c WHERE similarity(v, $q) > 0.3", "ok"},
      {"SELECT * FROM c ORDER BY similarity() * 2",
       "[V006] similarity() requires a vector search context (NEAR or similarity() in WHERE): "
       "Add a vector NEAR or similarity() predicate in WHERE to provide a score context"},
      {"SELECT * FROM c WHERE vector NEAR $v ORDER BY similarity(v, $q) + 1",
       "[V008] Parameterized similarity(field, $vec) inside arithmetic expressions is not yet "
       "supported: Use bare similarity() instead; parameterized similarity inside arithmetic is "
       "not yet supported"},
      {"SELECT t.* FROM docs",
       "[V007] Qualified wildcard references an undeclared alias: Alias 't' is not declared in "
       "FROM or JOIN. Use FROM ... AS t"},
      {"SELECT docs.* FROM docs", "ok"},
      {"SELECT Docs.* FROM docs",
       "[V007] Qualified wildcard references an undeclared alias: Alias 'Docs' is not declared "
       "in FROM or JOIN. Use FROM ... AS Docs"},
      {"SELECT FIRST(x) FROM c",
       "[V006] similarity() requires a vector search context (NEAR or similarity() in WHERE): "
       "FIRST() aggregate function requires a GROUP BY clause"},
      {"SELECT FIRST(x) FROM c GROUP BY y", "ok"},
      {"SELECT AVG(SCORE) FROM c GROUP BY y",
       "[V006] similarity() requires a vector search context (NEAR or similarity() in WHERE): "
       "AVG(score) requires a vector NEAR search in the WHERE clause"},
      {"SELECT AVG(SCORE) FROM c", "ok"},
      {"SELECT * FROM c USING FUSION",
       "[V012] USING FUSION clause is misconfigured: USING FUSION requires at least two fusable "
       "branches (e.g. vector NEAR + MATCH, vector NEAR + SPARSE_NEAR) or a NEAR_FUSED predicate; "
       "a single-branch query has nothing to fuse"},
      {"SELECT * FROM c WHERE vector NEAR $v AND t MATCH 'x' USING FUSION", "ok"},
      {"SELECT * FROM c WHERE vector NEAR_FUSED [$a, $b] USING FUSION", "ok"},
      {"SELECT * FROM c WHERE vector NEAR $v AND t MATCH 'x' USING FUSION (strategy = 'rsf', "
       "dense_weight = 0.6, sparse_weight = 0.6)",
       "[V012] USING FUSION clause is misconfigured: USING FUSION RSF dense_weight + "
       "sparse_weight must sum to 1.0 (got 1.2)"},
      {"SELECT * FROM c WHERE vector NEAR $v AND t MATCH 'x' USING FUSION (strategy = 'rsf', "
       "dense_weight = 0.6, sparse_weight = 0.4)",
       "ok"},
      {"SELECT * FROM c WHERE vector NEAR $v AND t MATCH 'x' USING FUSION (strategy = 'rsf', "
       "dense_weight = 0.5005, sparse_weight = 0.5)",
       "ok"},
      {"SELECT * FROM c WHERE vector NEAR_FUSED [$a] USING FUSION 'weighted'",
       "[V012] USING FUSION clause is misconfigured: NEAR_FUSED USING FUSION supports only rrf, "
       "average, or maximum; weighted/rsf are ill-defined over homogeneous query vectors"},
      {"LET x = 1 DELETE FROM d WHERE a = 1",
       "[V009] LET bindings are not supported with DDL or DML statements: LET bindings are not "
       "supported with DDL, DML, introspection, or admin statements"},
      {"LET x = 1 SELECT * FROM d", "ok"},
      // An undeclared anchor with no declared alias later binds to the FROM rows.
      {"SELECT * FROM docs d WHERE MATCH (x)-[:R]->(y)", "ok"},
  };
  for (const auto& [statement, expect] : cases) {
    // The statement is streamed into the failure text because every row shares this one line.
    EXPECT_EQ(validated(statement), expect) << statement;
  }
}

TEST(Validation, MatchAnchors) {
  // The anchor is the leftmost node of the pattern; here it is the declared alias d.
  EXPECT_EQ(validated("SELECT * FROM docs AS d WHERE MATCH (d)-[:R]->(y)"), "ok");
  // Having d at the far end is not enough: the leftmost node m is what gets checked, and the
  // message proposes the pattern turned round.
  EXPECT_EQ(validated("SELECT * FROM docs AS d WHERE MATCH (m)-[:R]->(d)"),
            "[V011] MATCH predicate anchor must be an alias declared in FROM/JOIN: MATCH anchor "
            "alias 'm' is not declared in FROM/JOIN while 'd' is. Anchor the pattern on 'd', "
            "e.g. MATCH (d)-[...]-(m)");
  // Here m is undeclared as well, yet the repeated anchor is what gets reported, with advice to
  // chain the two patterns into one.
  EXPECT_EQ(validated("SELECT * FROM docs AS d WHERE MATCH (m)-[:R]->(x) AND MATCH (m)-[:S]->(y)"),
            "[V011] MATCH predicate anchor must be an alias declared in FROM/JOIN: implicit MATCH "
            "anchor 'm' also appears in another MATCH predicate of this WHERE clause; chain into "
            "a single pattern instead, e.g. MATCH (m)-[:R]->(f)-[:S]->(g)");
  // An anchor without a name is refused even though FROM declares no alias, whereas a named one
  // could still bind to the FROM rows. Only the code is compared.
  EXPECT_TRUE(validated("SELECT * FROM docs WHERE MATCH ()-[:R]->(y)").starts_with("[V011]"));
}

TEST(Validation, CorrelationsFromParsedSubqueries) {
  // d belongs to the outer query and tags to the inner one. The two uses of d.id should give one
  // correlation, and TAGS.k none, because the inner table is recognised whatever its case.
  const auto query = parse_query(
      "SELECT * FROM docs AS d WHERE x > (SELECT COUNT(*) FROM tags WHERE d.id = 1 AND d.id = 2 "
      "AND TAGS.k = 3)");
  ASSERT_TRUE(query) << query.error().message;
  // The comparison is the whole WHERE, so it sits at the root of the condition. The resulting
  // pointer leads into query and is valid only while that lives.
  const auto* sub =
      query->select.where_clause->get_if<Comparison>()->value.get_if<Value::ScalarSubquery>();
  ASSERT_NE(sub, nullptr);
  // The single entry holds the outer name, the column and the reference as written.
  EXPECT_EQ(sub->query->correlations, (std::vector<CorrelatedColumn>{{"d", "id", "d.id"}}));
  // The same kind of subquery goes through validation here: reading a column of the outer row is
  // what makes it refused.
  EXPECT_TRUE(validated("SELECT * FROM docs AS d WHERE x > (SELECT COUNT(*) FROM tags WHERE "
                        "d.id = 1)")
                  .starts_with("[V010]"));
  // A subquery that refers only to its own table passes, so V010 concerns correlation and not
  // subqueries as such.
  EXPECT_EQ(validated("SELECT * FROM docs WHERE x > (SELECT COUNT(*) FROM tags WHERE tags.k = 1)"),
            "ok");
}

// Builds the tree by hand, so the rule is tested without relying on the parser to find
// correlations.
TEST(Validation, CorrelatedSubqueries) {
  Query query;
  query.select.from = "docs";
  Subquery sub;
  sub.select.from = "tags";
  // The outer table is written DOCS here and docs in FROM, and the subquery is still refused.
  sub.correlations.push_back(CorrelatedColumn{"DOCS", "id", "doc_id"});
  query.select.where_clause =
      Condition(Comparison{"x", CompareOp::Eq, Value(Value::ScalarSubquery{sub})});
  const auto checked = validate_statement_features(query);
  // Must stop the test on failure, because error() may be read only when the check was refused.
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().kind, ValidationErrorKind::Subquery);
  // The fragment is a fixed word, not the text of the subquery.
  EXPECT_EQ(checked.error().fragment, "subquery");
  EXPECT_TRUE(condition_has_subquery(*query.select.where_clause));
  // With the list emptied, the condition is built anew so that the tree carries the changed
  // subquery. The rest stays the same, which pins the refusal on the correlation alone.
  sub.correlations.clear();
  query.select.where_clause =
      Condition(Comparison{"x", CompareOp::Eq, Value(Value::ScalarSubquery{sub})});
  EXPECT_TRUE(validate_statement_features(query));
}

}  // namespace
}  // namespace helvodb::helvoql
