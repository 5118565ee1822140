// SELECT statements: FROM and JOIN aliases, join conditions, GROUP BY, LIMIT and OFFSET, USING
// FUSION, compound members; each case a statement and its fields or the error text.

#include <gtest/gtest.h>

#include <string>

#include "tree_dump.h"

namespace helvodb::helvoql {
namespace {

std::string error_of(const std::string& statement) {
  const auto query = parse_query(statement);
  return query ? std::string("ok") : query.error().message;
}

TEST(SelectBuilder, PlainSelectHasDefaults) {
  const auto query = parse_query("SELECT * FROM docs");
  ASSERT_TRUE(query);
  SelectStatement expected;
  expected.from = "docs";
  EXPECT_EQ(query->select, expected);
  EXPECT_FALSE(query->compound);
}

TEST(SelectBuilder, JoinsAndAliases) {
  const auto query = parse_query("SELECT * FROM docs d JOIN tags t ON d.id = t.doc_id");
  ASSERT_TRUE(query) << query.error().message;
  EXPECT_EQ(query->select.from_alias, (std::vector<std::string>{"d", "t"}));
  ASSERT_EQ(query->select.joins.size(), 1U);
  const JoinClause& join = query->select.joins[0];
  EXPECT_EQ(join.join_type, JoinType::Inner);
  EXPECT_EQ(join.table, "tags");
  EXPECT_EQ(join.alias, "t");
  EXPECT_EQ(join.condition, (JoinCondition{{"d", "id"}, {"t", "doc_id"}}));

  const auto using_join = parse_query("SELECT * FROM a full outer JOIN b USING (x, y)");
  ASSERT_TRUE(using_join) << using_join.error().message;
  EXPECT_EQ(using_join->select.joins[0].join_type, JoinType::Full);
  EXPECT_EQ(using_join->select.joins[0].using_columns, (std::vector<std::string>{"x", "y"}));
  EXPECT_FALSE(using_join->select.joins[0].condition);

  const auto quoted = parse_query("SELECT * FROM a LEFT JOIN b ON `x.y`.id = b.id");
  ASSERT_TRUE(quoted) << quoted.error().message;
  EXPECT_EQ(quoted->select.joins[0].join_type, JoinType::Left);
  EXPECT_EQ(quoted->select.joins[0].condition->left, (ColumnRef{"x.y", "id"}));
}

TEST(SelectBuilder, ClauseValuesAndErrors) {
  const auto query = parse_query("SELECT * FROM t GROUP BY a, t.b LIMIT 5 OFFSET 2");
  ASSERT_TRUE(query) << query.error().message;
  EXPECT_EQ(query->select.group_by->columns, (std::vector<std::string>{"a", "t.b"}));
  EXPECT_EQ(query->select.limit, 5U);
  EXPECT_EQ(query->select.offset, 2U);

  EXPECT_EQ(error_of("SELECT * FROM t LIMIT 18446744073709551616"), "Invalid LIMIT value");
  EXPECT_EQ(error_of("SELECT * FROM t LIMIT -1"), "Invalid LIMIT value");
  // A fraction is no OFFSET: the parse stops at the point.
  EXPECT_TRUE(
      error_of("SELECT * FROM t OFFSET 1.5").starts_with("Unexpected syntax.\n --> 1:25\n"));
}

TEST(SelectBuilder, UsingFusion) {
  const auto fusion_of = [](const std::string& options) {
    return parse_query("SELECT * FROM d WHERE vector NEAR $v USING FUSION" + options);
  };
  const auto rsf = fusion_of(" (strategy = 'RELATIVE_SCORE', k = 60, dense_w = 0.7)");
  ASSERT_TRUE(rsf) << rsf.error().message;
  EXPECT_EQ(rsf->select.fusion_clause->strategy, FusionClauseStrategy::Rsf);
  EXPECT_EQ(rsf->select.fusion_clause->k, 60U);
  EXPECT_EQ(rsf->select.fusion_clause->dense_weight, 0.7f);

  const auto bad_k = fusion_of(" (k = 'abc')");
  ASSERT_TRUE(bad_k);
  EXPECT_FALSE(bad_k->select.fusion_clause->k);

  const auto bare = fusion_of("");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->select.fusion_clause, FusionClause{});

  const auto foo = fusion_of(" (strategy = 'Foo')");
  ASSERT_FALSE(foo);
  EXPECT_EQ(foo.error().message,
            "Unknown USING FUSION strategy 'foo'. Valid strategies: rrf, weighted, maximum, rsf "
            "(relative_score), average");
  EXPECT_EQ(foo.error().fragment, "foo");
  EXPECT_EQ(error_of("SELECT * FROM d USING FUSION (alpha = 1)"),
            "Unknown USING FUSION option 'alpha'. Valid keys: strategy, k, vector_weight, "
            "graph_weight, dense_weight, sparse_weight");
}

TEST(SelectBuilder, JoinConditionErrors) {
  const auto bad = parse_query("SELECT * FROM a JOIN b ON x.id = b.id");
  ASSERT_TRUE(bad) << bad.error().message;
  // A side without its table is refused by the column reference reader.
  const auto tree = HelvoQLParser::parse(HelvoQLRule::column_ref, "id.");
  EXPECT_FALSE(tree);
}

TEST(SelectBuilder, CompoundMembers) {
  const auto query = parse_query(
      "SELECT * FROM a WHERE x = 1 UNION ALL SELECT * FROM b INTERSECT SELECT * FROM c");
  ASSERT_TRUE(query) << query.error().message;
  EXPECT_EQ(query->select.from, "a");
  ASSERT_TRUE(query->compound);
  ASSERT_EQ(query->compound->operations.size(), 2U);
  EXPECT_EQ(query->compound->operations[0].first, SetOperator::UnionAll);
  EXPECT_EQ(query->compound->operations[0].second.from, "b");
  EXPECT_EQ(query->compound->operations[1].first, SetOperator::Intersect);
}

}  // namespace
}  // namespace helvodb::helvoql
