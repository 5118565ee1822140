// SELECT statements: FROM and JOIN aliases, join conditions, GROUP BY, LIMIT and OFFSET, USING
// FUSION, compound members; each case a statement and its fields or the error text.

#include <gtest/gtest.h>

#include <string>

#include "tree_dump.h"

namespace helvodb::helvoql {
namespace {

using helvoql_tests::error_of;

// Follows SELECT statements from their text to the fields of the built statement, clause by
// clause: sources and joins, limits, fusion, compound members, the select list, HAVING and ORDER
// BY. The tests parse through the entry, and most then compare single fields. Failed builds are
// compared by their message, in places with the fragment too. This first test fixes the baseline:
// a plain SELECT equals a default statement with its table name set, so a clause that is absent
// must leave its field untouched.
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
  // from_alias gathers the aliases of the whole FROM part in text order, so t appears here and
  // again in its own join.
  EXPECT_EQ(query->select.from_alias, (std::vector<std::string>{"d", "t"}));
  ASSERT_EQ(query->select.joins.size(), 1U);
  const JoinClause& join = query->select.joins[0];
  EXPECT_EQ(join.join_type, JoinType::Inner);
  EXPECT_EQ(join.table, "tags");
  EXPECT_EQ(join.alias, "t");
  EXPECT_EQ(join.condition, (JoinCondition{{"d", "id"}, {"t", "doc_id"}}));

  const auto using_join = parse_query("SELECT * FROM a full outer JOIN b USING (x, y)");
  ASSERT_TRUE(using_join) << using_join.error().message;
  // FULL OUTER, in lower case here, is the same join type as Full. A USING list fills
  // using_columns and leaves the condition empty.
  EXPECT_EQ(using_join->select.joins[0].join_type, JoinType::Full);
  EXPECT_EQ(using_join->select.joins[0].using_columns, (std::vector<std::string>{"x", "y"}));
  EXPECT_FALSE(using_join->select.joins[0].condition);

  const auto quoted = parse_query("SELECT * FROM a LEFT JOIN b ON `x.y`.id = b.id");
  ASSERT_TRUE(quoted) << quoted.error().message;
  EXPECT_EQ(quoted->select.joins[0].join_type, JoinType::Left);
  // The dot inside the backticks belongs to the table name; the split into table and column is
  // made at the dot outside them.
  EXPECT_EQ(quoted->select.joins[0].condition->left, (ColumnRef{"x.y", "id"}));
}

TEST(SelectBuilder, ClauseValuesAndErrors) {
  const auto query = parse_query("SELECT * FROM t GROUP BY a, t.b LIMIT 5 OFFSET 2");
  ASSERT_TRUE(query) << query.error().message;
  EXPECT_EQ(query->select.group_by->columns, (std::vector<std::string>{"a", "t.b"}));
  EXPECT_EQ(query->select.limit, 5U);
  EXPECT_EQ(query->select.offset, 2U);

  // 18446744073709551616 is one more than 64 unsigned bits can hold. A negative number gets the
  // same text rather than a syntax report, so the grammar lets the sign through and the builder
  // refuses it.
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
  // RELATIVE_SCORE is another name for rsf, matched in any case, and dense_w fills dense_weight.
  EXPECT_EQ(rsf->select.fusion_clause->strategy, FusionClauseStrategy::Rsf);
  EXPECT_EQ(rsf->select.fusion_clause->k, 60U);
  // The f suffix matters: the float nearest to 0.7 is not equal to the double nearest to 0.7.
  EXPECT_EQ(rsf->select.fusion_clause->dense_weight, 0.7f);

  const auto bad_k = fusion_of(" (k = 'abc')");
  ASSERT_TRUE(bad_k);
  // A k that is no number is left unset and the statement still builds, while an unknown strategy
  // or key is an error.
  EXPECT_FALSE(bad_k->select.fusion_clause->k);

  const auto bare = fusion_of("");
  ASSERT_TRUE(bare);
  // Without options the clause is still present, holding its defaults, which differs from a SELECT
  // with no USING FUSION at all.
  EXPECT_EQ(bare->select.fusion_clause, FusionClause{});

  const auto foo = fusion_of(" (strategy = 'Foo')");
  ASSERT_FALSE(foo);
  EXPECT_EQ(foo.error().message,
            "Unknown USING FUSION strategy 'foo'. Valid strategies: rrf, weighted, maximum, rsf "
            "(relative_score), average");
  // The strategy is lowered before it is looked up, so message and fragment show foo and not the
  // written Foo.
  EXPECT_EQ(foo.error().fragment, "foo");
  EXPECT_EQ(error_of("SELECT * FROM d USING FUSION (alpha = 1)"),
            "Unknown USING FUSION option 'alpha'. Valid keys: strategy, k, vector_weight, "
            "graph_weight, dense_weight, sparse_weight");
}

TEST(SelectBuilder, JoinConditionErrors) {
  const auto bad = parse_query("SELECT * FROM a JOIN b ON x.id = b.id");
  // x is neither a nor b, yet the statement builds: table names in a join condition are not
  // checked against the FROM part here.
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
  // The first SELECT stays in query->select. The rest form a flat list in text order, where an
  // entry pairs an operator with the member after it: UNION ALL with b, then INTERSECT with c.
  ASSERT_EQ(query->compound->operations.size(), 2U);
  EXPECT_EQ(query->compound->operations[0].first, SetOperator::UnionAll);
  EXPECT_EQ(query->compound->operations[0].second.from, "b");
  EXPECT_EQ(query->compound->operations[1].first, SetOperator::Intersect);
}

}  // namespace
}  // namespace helvodb::helvoql

namespace helvodb::helvoql {
namespace {

// Returns the SELECT by value, so the tests can keep it after the parsed query is gone. A
// statement that fails is recorded and gives a default SELECT.
SelectStatement select_of(const std::string& statement) {
  const auto query = parse_query(statement);
  EXPECT_TRUE(query) << statement << ": " << query.error().message;
  return query ? query->select : SelectStatement{};
}

TEST(SelectListBuilder, VariantFollowsTheItems) {
  // The number is the variant's tag: 0 for *, 1 for columns alone, 2 for aggregates alone, 3 for
  // mixed lists, 4 for a single similarity(), 5 for t.*. A second similarity() turns 4 into 3, and
  // a window function gives 3 even when it stands alone.
  const std::pair<const char*, std::size_t> cases[] = {
      {"SELECT * FROM d", 0},
      {"SELECT a, b AS bee FROM d", 1},
      {"SELECT COUNT(*), SUM(price) AS total FROM d", 2},
      {"SELECT a, COUNT(*) FROM d", 3},
      {"SELECT similarity() AS s FROM d", 4},
      {"SELECT similarity(), similarity() FROM d", 3},
      {"SELECT t.* FROM d AS t", 5},
      {"SELECT ROW_NUMBER() OVER (ORDER BY a) FROM d", 3},
  };
  for (const auto& [statement, tag] : cases) {
    EXPECT_EQ(select_of(statement).columns.tag(), tag) << statement;
  }
  const SelectStatement s = select_of("SELECT `x`.\"y\" AS v, SUM(score) FROM d");
  const auto* mixed = s.columns.get_if<SelectColumns::Mixed>();
  ASSERT_NE(mixed, nullptr);
  // Quotes are removed part by part and the parts joined with a dot.
  EXPECT_EQ(mixed->columns[0].name, "x.y");
  EXPECT_EQ(mixed->columns[0].alias, "v");
  // The name score as an argument becomes AggregateArg::Score, not an ordinary column.
  EXPECT_EQ(mixed->aggregations[0].argument, AggregateArg(AggregateArg::Score{}));
}

TEST(SelectListBuilder, AggregateWildcardOnlyForCount) {
  // Puts message and fragment into one string, or gives "ok", so a single comparison covers both.
  const auto refused = [](const std::string& statement) {
    const auto query = parse_query(statement);
    return query ? std::string("ok") : query.error().message + " [" + query.error().fragment + "]";
  };
  // FIRST has its own sentence, while SUM is pointed to a column name instead. The fragment spells
  // the function First in both its name and call form, whatever case the statement used.
  EXPECT_EQ(refused("SELECT FIRST(*) FROM d"),
            "FIRST does not accept wildcard argument (*) [First(*)]");
  EXPECT_EQ(refused("SELECT SUM(*) FROM d"),
            "Sum(*) is invalid - only COUNT(*) accepts *. Use Sum(column_name) instead [Sum(*)]");
  EXPECT_EQ(refused("SELECT COUNT(*) FROM d"), "ok");
  // The same refusal applies in HAVING, so the check is not tied to the select list.
  EXPECT_EQ(refused("SELECT a FROM d HAVING SUM(*) > 1"),
            "Sum(*) is invalid - only COUNT(*) accepts *. Use Sum(column_name) instead [Sum(*)]");
}

TEST(SelectListBuilder, WindowItems) {
  const SelectStatement s = select_of(
      "SELECT dense_rank() OVER (PARTITION BY a, `b` ORDER BY similarity() DESC, c) AS r FROM d");
  const auto* mixed = s.columns.get_if<SelectColumns::Mixed>();
  ASSERT_NE(mixed, nullptr);
  ASSERT_EQ(mixed->window_functions.size(), 1U);
  const WindowFunction& w = mixed->window_functions[0];
  EXPECT_EQ(w.function_type, WindowFunctionType::DenseRank);
  EXPECT_EQ(w.over_clause.partition_by, (std::vector<std::string>{"a", "b"}));
  // similarity() is stored under the plain name "similarity", without brackets, and c sorts
  // ascending because no direction is given.
  EXPECT_EQ(w.over_clause.order_by,
            (std::vector<WindowOrderBy>{{"similarity", true}, {"c", false}}));
  EXPECT_EQ(w.alias, "r");
}

TEST(SelectClauseBuilder, HavingTerms) {
  const SelectStatement s =
      select_of("SELECT a FROM d GROUP BY a HAVING COUNT(*) > 5 AND SUM(price) <> 100");
  ASSERT_TRUE(s.having);
  ASSERT_EQ(s.having->conditions.size(), 2U);
  EXPECT_EQ(s.having->conditions[0].aggregate.function_type, AggregateType::Count);
  EXPECT_EQ(s.having->conditions[0].op, CompareOp::Gt);
  EXPECT_EQ(s.having->conditions[1].op, CompareOp::NotEq);
  EXPECT_EQ(s.having->conditions[1].value, Value(Value::Integer{100}));
  // There is one operator fewer than conditions: operators[i] joins conditions[i] and conditions[i
  // + 1].
  EXPECT_EQ(s.having->operators, (std::vector<LogicalOp>{LogicalOp::And}));
}

TEST(SelectClauseBuilder, OrderByDirectionsAndExpressions) {
  const SelectStatement s = select_of(
      "SELECT * FROM d ORDER BY similarity(), similarity() ASC, a, t.b DESC, a * 2 + 1, "
      "COUNT(*)");
  ASSERT_TRUE(s.order_by);
  const auto& items = *s.order_by;
  ASSERT_EQ(items.size(), 6U);
  // A bare similarity() sorts descending unless a direction is written, and the ASC on the next
  // item overrides that.
  EXPECT_TRUE(items[0].descending);
  EXPECT_TRUE(items[0].expr.get_if<OrderByExpr::SimilarityBare>());
  EXPECT_FALSE(items[1].descending);
  EXPECT_EQ(items[2].expr, OrderByExpr(OrderByExpr::Field{"a"}));
  EXPECT_EQ(items[3].expr, OrderByExpr(OrderByExpr::Field{"t.b"}));
  EXPECT_TRUE(items[3].descending);
  const auto* arithmetic = items[4].expr.get_if<OrderByExpr::Arithmetic>();
  ASSERT_NE(arithmetic, nullptr);
  // Left-associative, with * binding tighter: ((a * 2) + 1).
  const auto* add = arithmetic->expr.get_if<ArithmeticExpr::BinaryOp>();
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(add->op, ArithmeticOp::Add);
  EXPECT_EQ(add->left->get_if<ArithmeticExpr::BinaryOp>()->op, ArithmeticOp::Mul);
  // COUNT(*) is recognised as an aggregate, so its star is not taken for a multiplication.
  EXPECT_TRUE(items[5].expr.get_if<OrderByExpr::Aggregate>());

  const SelectStatement sim = select_of("SELECT * FROM d ORDER BY similarity(emb, $v)");
  const auto* field = (*sim.order_by)[0].expr.get_if<OrderByExpr::Similarity>();
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->similarity.field, "emb");
  // The form with a field and a vector has the same descending default as the bare one.
  EXPECT_TRUE((*sim.order_by)[0].descending);
}

TEST(SelectClauseBuilder, ScalarSubqueryValue) {
  const SelectStatement s =
      select_of("SELECT * FROM d WHERE x > (SELECT AVG(x) FROM d WHERE y = 1 LIMIT 1)");
  const auto* value = s.where_clause->get_if<Comparison>()->value.get_if<Value::ScalarSubquery>();
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value->query->select.from, "d");
  // The LIMIT is written inside the brackets and stays with the inner SELECT.
  EXPECT_EQ(value->query->select.limit, 1U);
  EXPECT_TRUE(value->query->select.where_clause);
}

}  // namespace
}  // namespace helvodb::helvoql
