// The shared helpers of the builders: the classification of MATCH RETURN and ORDER BY texts,
// and the child lookups as the statements that use them show them (JOIN USING columns, NODE
// property lists, the GROUP BY of a scalar subquery).

#include <gtest/gtest.h>

#include <string>

#include "helvodb/helvoql/parser/build_support.h"
#include "helvodb/helvoql/parser/parse_query.h"

namespace helvodb::helvoql {
namespace {

// Covers the builders' shared helpers from two sides. The classification of RETURN texts is called
// directly, with a table of bare strings and the shape expected for them. The child lookups are
// seen through whole statements: a text goes through the entry, and the test then walks the built
// statement down to the list of names the lookup collected.
TEST(ReturnExpression, ShapesByText) {
  using Kind = ReturnExpression::Kind;
  // A bracket is looked for before a dot, so a(b.c) is a call named a. A property splits at its
  // first dot, so a.b.c gives a and b.c. When one side of the dot would be empty, as in .a or a.,
  // the whole text stays a plain name.
  const struct {
    const char* text;
    ReturnExpression shape;
  } cases[] = {
      {"*", {Kind::wildcard, "", ""}},
      {"similarity()", {Kind::function_call, "similarity", ""}},
      {"count(x)", {Kind::function_call, "count", ""}},
      {"a(b.c)", {Kind::function_call, "a", ""}},
      {"(x)", {Kind::function_call, "", ""}},
      {"a.b.c", {Kind::property, "a", "b.c"}},
      {"n.title", {Kind::property, "n", "title"}},
      {".a", {Kind::plain_name, ".a", ""}},
      {"a.", {Kind::plain_name, "a.", ""}},
      {"n", {Kind::plain_name, "n", ""}},
      {"**", {Kind::plain_name, "**", ""}},
      {"", {Kind::plain_name, "", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_return_expression(c.text), c.shape) << c.text;
}

TEST(ChildLookups, AsTheBuildersUseThem) {
  const auto join = parse_query("SELECT * FROM a JOIN b USING (x, `odd name`, y)");
  ASSERT_TRUE(join) << join.error().message;
  // The quoted column loses its backticks and keeps its blank, and the columns stay in written
  // order.
  EXPECT_EQ(join->select.joins[0].using_columns, (std::vector<std::string>{"x", "odd name", "y"}));

  const auto schema = parse_query(
      "CREATE GRAPH COLLECTION kg (dimension = 4) WITH SCHEMA (NODE Doc (Title: String, body: "
      "vector, "
      "`Rank`: integer))");
  ASSERT_TRUE(schema) << schema.error().message;
  const auto& kind = std::get<CollectionKind::Graph>(
                         std::get<CreateCollectionStatement>(schema->ddl->node).kind.node)
                         .params.schema_mode;
  const auto& definitions = std::get<SchemaMode::Typed>(kind.node).definitions;
  // Must stop the test on failure, since definitions[0] is read next.
  ASSERT_EQ(definitions.size(), 1U);
  // Type names are raised to upper case, while property names keep theirs: Title: String gives
  // Title and STRING.
  EXPECT_EQ(std::get<SchemaDefinition::Node>(definitions[0].node).properties,
            (std::vector<std::pair<std::string, std::string>>{
                {"Title", "STRING"}, {"body", "VECTOR"}, {"Rank", "INTEGER"}}));

  const auto subquery =
      parse_query("SELECT * FROM a WHERE x = (SELECT MAX(y) FROM b GROUP BY c, b.d)");
  ASSERT_TRUE(subquery) << subquery.error().message;
  const auto& compared = std::get<Comparison>(subquery->select.where_clause->node);
  const auto& inner = std::get<Value::ScalarSubquery>(compared.value.node).query->select;
  ASSERT_TRUE(inner.group_by);
  // A qualified column is kept as one string with its dot, not split into table and column.
  EXPECT_EQ(inner.group_by->columns, (std::vector<std::string>{"c", "b.d"}));
}

}  // namespace
}  // namespace helvodb::helvoql
