// WHERE clauses, statement -> compact tree or error: the left-folded logic, NOT and groups, the
// scalar predicates, and the vector, similarity and geographic predicates.

#include "helvodb/helvoql/parser/condition_builder.h"

#include <gtest/gtest.h>

#include <string>

#include "helvodb/helvoql/parser/query_limits.h"
#include "tree_dump.h"

namespace helvodb::helvoql {
namespace {

// Checks WHERE clauses by comparing strings: a case pairs the text after WHERE with the compact
// dump of its tree, or with "error: " and the message. The table runner puts a fixed SELECT in
// front of the text, so the first three tests are plain lists of rows. The last test leaves that
// path. It parses a WHERE clause from its grammar rule and calls the builder itself, because the
// depth guard it measures lies beyond what the statement entry lets through.
struct Case {
  const char* where;
  const char* expect;
};

// A row that differs does not stop the table: EXPECT_EQ records it with its WHERE text and the
// loop goes on.
void run_table(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(helvoql_tests::where_of(std::string("SELECT * FROM docs WHERE ") + c.where), c.expect)
        << c.where;
  }
}

// AND binds tighter than OR, and equal operators nest to the left, so a OR b OR c becomes Or(Or(a,
// b), c). Written parentheses stay in the tree as Group nodes, even doubled ones, and add to its
// depth. The column `notes` shows that a name beginning with "not" is not taken for the operator.
TEST(ConditionBuilder, LogicFoldsLeftWithoutFlattening) {
  run_table({
      {"a = 1", "a = 1"},
      {"a = 1 AND b = 2 OR c = 3", "Or(And(a = 1, b = 2), c = 3)"},
      {"a = 1 OR b = 2 OR c = 3", "Or(Or(a = 1, b = 2), c = 3)"},
      {"a = 1 AND b = 2 AND c = 3", "And(And(a = 1, b = 2), c = 3)"},
      {"a = 1 AND b = 2 OR c = 3 AND d = 4", "Or(And(a = 1, b = 2), And(c = 3, d = 4))"},
      {"a = 1 AND (b = 2 OR c = 3)", "And(a = 1, Group(Or(b = 2, c = 3)))"},
      {"NOT NOT a = 1", "Not(Not(a = 1))"},
      {"NOT (a = 1)", "Not(Group(a = 1))"},
      {"((a = 1))", "Group(Group(a = 1))"},
      {"notes = 'x'", "notes = 'x'"},
      // An error in the right operand is the whole answer.
      {"a = 1 OR b = 99999999999999999999", "error: Invalid integer"},
  });
}

// Several spellings meet in one form: <> dumps as !=, and CONTAINS with a single value dumps as a
// list of one. BETWEEN keeps its bounds as written, even 5 AND 1. The CONTAINS mode comes from the
// keyword and not from the text: 'contains all' inside a string selects nothing, while a comment
// between CONTAINS and ALL does not hide the mode. One bad integer fails a whole IN list.
TEST(ConditionBuilder, ScalarPredicates) {
  run_table({
      {"a.b = 1", "a.b = 1"},
      {"a . b = 1", "a.b = 1"},
      {"`my col`.\"x\"\"y\" = 1", "my col.x\"y = 1"},
      {"x <> 1", "x != 1"},
      {"x != 1", "x != 1"},
      {"x >= 1.5", "x >= f1.5"},
      {"x NOT IN (1, 2)", "x NOT IN [1, 2]"},
      {"x IN (1)", "x IN [1]"},
      {"x IN (1, 2, 99999999999999999999)", "error: Invalid integer"},
      {"x BETWEEN 5 AND 1", "x BETWEEN 5 AND 1"},
      {"x ilike 'A%'", "x ILIKE 'A%'"},
      {"x LIKE 'it''s%'", "x LIKE 'it's%'"},
      {"x IS NOT NULL", "x IS NOT NULL"},
      {"x IS NULL", "x IS NULL"},
      {"tags CONTAINS ALL ('a', 'b')", "tags CONTAINS ALL ['a', 'b']"},
      {"tags contains any ('a')", "tags CONTAINS ANY ['a']"},
      {"tags CONTAINS 'a'", "tags CONTAINS ['a']"},
      {"tags CONTAINS 'contains all'", "tags CONTAINS ['contains all']"},
      {"tags CONTAINS  -- c\n ALL ('a')", "tags CONTAINS ALL ['a']"},
      {"title MATCH 'it''s here'", "title MATCH 'it's here'"},
      {"body CONTAINS_TEXT ''", "body CONTAINS_TEXT ''"},
      {"flag = TRUE AND n = NULL AND p = $q", "And(And(flag = true, n = null), p = $q)"},
  });
}

// Sparse entries come out ordered by index with duplicates added up: 3: 0.5 twice gives 3: 1, and
// 0.5 with -0.5 sums to zero, so the entry disappears. An index must fit 32 unsigned bits, so
// 4294967296 is refused. A repeated fusion option keeps its last value (k = 40), a missing
// strategy reads rrf, and a given one keeps its case.
TEST(ConditionBuilder, VectorAndGeographicPredicates) {
  run_table({
      {"vector NEAR [0.1, 0.2]", "NEAR [0.1, 0.2]"},
      {"vector NEAR $q", "NEAR $q"},
      {"vector NEAR_FUSED [$a, [1.0, 2.0]]", "NEAR_FUSED [$a, [1, 2]] rrf"},
      {"vector NEAR_FUSED [$a, $b] USING FUSION 'rrf' (k = 60, k = 40)",
       "NEAR_FUSED [$a, $b] rrf k=40"},
      {"vector NEAR_FUSED [$a] USING FUSION 'RRF'", "NEAR_FUSED [$a] RRF"},
      {"vector NEAR_FUSED [$a] USING FUSION 'it''s'", "NEAR_FUSED [$a] it's"},
      {"vector SPARSE_NEAR {3: 0.5, 1: 0.25, 3: 0.5}", "SPARSE_NEAR {1: 0.25, 3: 1}"},
      {"vector SPARSE_NEAR {2: 0.5, 2: -0.5}", "SPARSE_NEAR {}"},
      {"vector SPARSE_NEAR {-1: 0.5}", "error: Invalid sparse entry index"},
      {"vector SPARSE_NEAR {4294967296: 1.0}", "error: Invalid sparse entry index"},
      {"vector SPARSE_NEAR $s USING 'title_idx'", "SPARSE_NEAR $s USING title_idx"},
      {"similarity(embedding, $v) >= 0.8", "similarity(embedding, $v) >= 0.8"},
      {"similarity(embedding, [1, 2]) > 2", "similarity(embedding, [1, 2]) > 2"},
      {"GEO_DISTANCE(location, 48.85, 2.35) < 1000", "GEO_DISTANCE(location, 48.85, 2.35) < 1000"},
      {"GEO_BBOX(location, 49.0, 3.0, 48.0, 2.0)", "GEO_BBOX(location, 49, 3, 48, 2)"},
      // A dense-vector predicate OR a plain filter builds (it runs on the union path).
      {"vector NEAR $v OR y = 1", "Or(NEAR $v, y = 1)"},
  });
}

TEST(ConditionBuilder, NestingGuardFailsPast256) {
  // Built straight from the grammar: the entry's prescan would refuse this text first.
  const auto nested = [](std::size_t n) {
    // The fixed part before WHERE is 19 characters long, blank included, which is the count the
    // substr below removes so that the text starts where the where_clause rule does.
    return "SELECT * FROM docs WHERE " + std::string(n, '(') + "a = 1" + std::string(n, ')');
  };
  // These are the two sides of the bound: 84 brackets build and 85 do not, so the guard's count
  // runs well ahead of the depth of the finished tree.
  for (const std::size_t n : {84U, 85U}) {
    // The tree borrows its text: keep the WHERE clause alive while the tree is used.
    const std::string where = nested(n).substr(19);
    const auto tree = HelvoQLParser::parse(HelvoQLRule::where_clause, where);
    ASSERT_TRUE(tree);
    const auto built = build_where_clause(tree->root());
    if (n == 84) {
      ASSERT_TRUE(built) << built.error().message;
      // 84 Group nodes and the comparison inside them make 85.
      EXPECT_EQ(condition_depth_and_like_count(*built).depth, 85U);
    } else {
      ASSERT_FALSE(built);
      EXPECT_EQ(built.error().message, "Condition nesting too deep");
      // The fragment is the innermost condition, the point where the guard gave up, not the outer
      // bracket.
      EXPECT_EQ(built.error().fragment, "a = 1");
    }
  }
}

}  // namespace
}  // namespace helvodb::helvoql
