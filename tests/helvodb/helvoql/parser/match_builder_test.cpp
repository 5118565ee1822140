// MATCH statements and predicates: nodes, relationship directions, types, ranges (blanks around
// ".." trimmed), property maps, RETURN items, ORDER BY and LIMIT, and the expansion limit.

#include "helvodb/helvoql/parser/match_builder.h"

#include <gtest/gtest.h>

#include <string>

#include "tree_dump.h"

namespace helvodb::helvoql {
namespace {

using Range = std::optional<std::pair<std::uint32_t, std::uint32_t>>;

// The range of a relationship written as `rel` (inside the brackets), read through the entry
// when the range is within the expansion limit, else from the rule alone.
Range range_of(const std::string& rel) {
  // The relationship text is set between two plain nodes, so the range passes through the grammar,
  // the builder and the limit check together.
  const auto query = parse_query("MATCH (a)-[" + rel + "]->(b) RETURN a");
  if (query) return query->match_clause->patterns[0].relationships[0].range;
  // Reached when the entry refused the statement, as for *2.. with its upper bound of 4294967295.
  // The text must hold a '*': without one, find returns npos and substr throws.
  const std::string range_text = rel.substr(rel.find('*'));
  const auto tree = HelvoQLParser::parse(HelvoQLRule::rel_range, range_text);
  if (!tree) {
    ADD_FAILURE() << rel << ": " << query.error().message;
    return std::nullopt;
  }
  // Builds from the rule's own tree, so the expansion limit is not applied and the raw bounds can
  // be compared.
  return build_relationship_range(tree->root());
}

// One number sets both bounds, a missing lower bound reads 1 and a missing upper bound reads
// 4294967295. Bounds in the wrong order are kept, as 5..2 shows. A number that does not fit,
// negative or 4294967296, does not fail the build but gives the open range (1, 4294967295).
TEST(MatchBuilder, RelationshipRanges) {
  const std::pair<const char*, Range> cases[] = {
      {":KNOWS", std::nullopt},
      {":KNOWS*2", std::pair{2U, 2U}},
      {"*..3", std::pair{1U, 3U}},
      {"*2..", std::pair{2U, 4294967295U}},
      {"*1..3", std::pair{1U, 3U}},
      {"*1 .. 3", std::pair{1U, 3U}},
      {"*5..2", std::pair{5U, 2U}},
      {"*-1", std::pair{1U, 4294967295U}},
      {"*4294967296", std::pair{1U, 4294967295U}},
  };
  for (const auto& [rel, expect] : cases) EXPECT_EQ(range_of(rel), expect) << rel;

  // A bare "*" reads (1, 4294967295) and always breaks the expansion limit.
  const auto bare = parse_query("MATCH (a)-[*]->(b) RETURN a");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().message, "Graph expansion exceeded: max=32, actual=4294967295");
  // The limit is inclusive and looks at the upper bound: 32 passes, 33 is refused and reported as
  // the actual value.
  EXPECT_TRUE(parse_query("MATCH (a)-[*1..32]->(b) RETURN a"));
  const auto over = parse_query("MATCH (a)-[*1..33]->(b) RETURN a");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "Graph expansion exceeded: max=32, actual=33");
  EXPECT_EQ(over.error().fragment, "MATCH");
  // A MATCH predicate inside WHERE is not measured.
  EXPECT_TRUE(parse_query("SELECT * FROM docs WHERE MATCH (a)-[*]->(b)"));
}

TEST(MatchBuilder, PatternsAndReturn) {
  const auto query = parse_query(
      "MATCH (p:Person:Author@people {name: 'Ann', `age`: 30, name: $n})<-[w:WROTE|EDITED]-(d)"
      "-[]-(e) WHERE p.age > 3 RETURN p.name AS \"who\", similarity(), `d` "
      "ORDER BY similarity() LIMIT 5");
  ASSERT_TRUE(query) << query.error().message;
  const MatchClause& m = *query->match_clause;
  // The whole chain is one pattern: three nodes in text order, with relationships[i] standing
  // between nodes[i] and nodes[i + 1].
  ASSERT_EQ(m.patterns.size(), 1U);
  const GraphPattern& g = m.patterns[0];
  ASSERT_EQ(g.nodes.size(), 3U);
  EXPECT_EQ(g.nodes[0].alias, "p");
  EXPECT_EQ(g.nodes[0].labels, (std::vector<std::string>{"Person", "Author"}));
  EXPECT_EQ(g.nodes[0].collection, "people");
  // The map writes name twice, and the later value, $n, replaces 'Ann'.
  EXPECT_EQ(g.nodes[0].properties.at("name"), Value(Value::Parameter{"n"}));
  EXPECT_EQ(g.nodes[0].properties.at("age"), Value(Value::Integer{30}));
  ASSERT_EQ(g.relationships.size(), 2U);
  // The direction is read from the arrowhead: <-[ ]- is Incoming, and -[]- without a head is Both.
  EXPECT_EQ(g.relationships[0].direction, PatternDirection::Incoming);
  EXPECT_EQ(g.relationships[0].types, (std::vector<std::string>{"WROTE", "EDITED"}));
  EXPECT_EQ(g.relationships[1].direction, PatternDirection::Both);
  EXPECT_EQ(helvoql_tests::dump(*m.where_clause), "p.age > 3");
  ASSERT_EQ(m.return_clause.items.size(), 3U);
  EXPECT_EQ(m.return_clause.items[0].expression, "p.name");
  EXPECT_EQ(m.return_clause.items[0].alias, "who");
  EXPECT_EQ(m.return_clause.items[1].expression, "similarity()");
  // A RETURN item keeps its text as written, backticks included, whereas the alias "who" above
  // loses its quotes.
  EXPECT_EQ(m.return_clause.items[2].expression, "`d`");
  ASSERT_TRUE(m.return_clause.order_by);
  // No direction is written in the statement: similarity() sorts descending by default.
  EXPECT_TRUE((*m.return_clause.order_by)[0].descending);
  EXPECT_EQ(m.return_clause.limit, 5U);

  const auto predicate = parse_query("SELECT * FROM docs WHERE MATCH (a:Doc)-[:CITES]->(b)");
  ASSERT_TRUE(predicate);
  const auto* gm = predicate->select.where_clause->get_if<GraphMatchPredicate>();
  // get_if gives null for another kind of condition, so this has to stop the test before gm is
  // read.
  ASSERT_NE(gm, nullptr);
  EXPECT_EQ(gm->pattern.nodes[0].labels, (std::vector<std::string>{"Doc"}));
}

}  // namespace
}  // namespace helvodb::helvoql
