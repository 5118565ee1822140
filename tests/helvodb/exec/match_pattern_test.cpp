// MATCH by graph traversal on a small citation graph: start nodes, directions, ranges, edge
// uniqueness, alias consistency, relationship properties, WHERE over nodes and edges, the
// binding-set dedup, LIMIT, the pattern errors and the depth guard.

#include "helvodb/exec/match_pattern.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "helvodb/exec/match_query.h"
#include "match_fixture.h"

namespace helvodb::exec::testing {
namespace {

// Nodes 1, 2, 4 are Docs, 3 a Person, 5 unlabelled with a self-loop.
// CITES: 10: 1->2 {w:1}, 11: 2->4 {w:2}, 14: 4->1 {w:0.5}, 15: 2->1 {w:3}; BY: 12: 1->3.
class MatchPatternTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g.node(1, {1, 0}, R"({"_labels":["Doc"],"title":"a","year":2020})");
    g.node(2, {0, 1}, R"({"_labels":["Doc"],"title":"b","year":2021})");
    g.node(3, {1, 1}, R"({"_labels":["Person"],"name":"Ann","age":30})");
    g.node(4, {1, 2}, R"({"_labels":["Doc"],"title":"c","year":2021.5})");
    g.node(5, {2, 1}, R"({"name":"loop"})");
    g.edge(10, 1, 2, "CITES", R"({"w":1})");
    g.edge(11, 2, 4, "CITES", R"({"w":2})");
    g.edge(12, 1, 3, "BY");
    g.edge(13, 5, 5, "SELF");
    g.edge(14, 4, 1, "CITES", R"({"w":0.5})");
    g.edge(15, 2, 1, "CITES", R"({"w":3})");
  }
  MatchGraph g;
};

// The rows' bindings sorted, for statements whose start nodes come from a scan (no order).
std::string sorted_bindings(const HelvoResult<std::vector<SearchResult>>& rows) {
  if (!rows) return rows.error().message();
  std::string text = bindings_text(rows);
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t bar = text.find('|'); bar != std::string::npos; bar = text.find('|', start)) {
    parts.push_back(text.substr(start, bar - start + 1));
    start = bar + 1;
  }
  std::ranges::sort(parts);
  std::string out;
  for (const std::string& p : parts) out += p;
  return out;
}

TEST_F(MatchPatternTest, PatternsAnswerTheirBindings) {
  struct Case {
    const char* statement;
    const char* params;
    const char* expected;  // bindings of the rows, sorted
  };
  const Case cases[] = {
      {"MATCH (a:Doc)-[:CITES]->(b:Doc) RETURN a", "{}", "a=1 b=2 |a=2 b=1 |a=2 b=4 |a=4 b=1 |"},
      {"MATCH (a:Doc)<-[:CITES]-(b) RETURN a", "{}", "a=1 b=2 |a=1 b=4 |a=2 b=1 |a=4 b=2 |"},
      // The second hop must come back to the node bound to a.
      {"MATCH (a)-[:CITES]->(b)-[:CITES]->(a) RETURN a", "{}", "a=1 b=2 |a=2 b=1 |"},
      // Anonymous middle nodes: one row per distinct (a, c).
      {"MATCH (a {title: 'a'})-[:CITES]->()-[:CITES]->(c) RETURN c", "{}", "a=1 c=1 |a=1 c=4 |"},
      // A self-loop is listed twice (outgoing, incoming) and gives one row.
      {"MATCH (a)-[r]-(b) WHERE a.name = 'loop' RETURN a", "{}", "a=5 b=5 |"},
      // An edge is taken once per path, so the loop gives paths of one edge only.
      {"MATCH (a)-[:SELF*1..5]-(b) RETURN a", "{}", "a=5 b=5 |"},
      // Relationship properties: typed equality; an edge without properties never matches.
      {"MATCH (a)-[:CITES {w: 1}]->(b) RETURN a", "{}", "a=1 b=2 |"},
      {"MATCH (a)-[:CITES {w: 0.5004}]->(b) RETURN a", "{}", "a=4 b=1 |"},
      {"MATCH (a)-[:BY {w: 1}]->(b) RETURN a", "{}", ""},
      {"MATCH (a)-[:BY]->(b:Person {age: 30}) RETURN a", "{}", "a=1 b=3 |"},
      {"MATCH (n:Person {age: 30}) RETURN n", "{}", "n=3 |"},
      {"MATCH (n:Nobody) RETURN n", "{}", ""},
      {"MATCH (:Doc) RETURN *", "{}", "|||"},
      {"MATCH (:Doc)-[:CITES]->() RETURN *", "{}", "|"},
      // Any edge of a variable-length relationship may satisfy its WHERE test.
      {"MATCH (a {title: 'a'})-[r:CITES*1..2]->(b) WHERE r.w > 2 RETURN b", "{}", "a=1 b=1 |"},
      {"MATCH (a)-[r:CITES]->(b) WHERE r.w >= 2 RETURN b", "{}", "a=2 b=1 |a=2 b=4 |"},
      // An Integer expected value never equals a float; a Float one compares numerically.
      {"MATCH (b:Doc) WHERE b.year >= $y RETURN b", R"({"y":2020})", "b=1 |b=2 |"},
      {"MATCH (b:Doc) WHERE b.year >= $y RETURN b", R"({"y":2020.0})", "b=1 |b=2 |b=4 |"},
      {"MATCH (b:Doc) WHERE b.year >= 2021 AND b.year < 2022 RETURN b", "{}", "b=2 |"},
      {"MATCH (b:Doc) WHERE b.title IN ('a', 'c') OR b.year = 2021 RETURN b", "{}",
       "b=1 |b=2 |b=4 |"},
      {"MATCH (b:Doc) WHERE NOT b.title LIKE 'a%' RETURN b", "{}", "b=2 |b=4 |"},
      // An unbound prefix reads the whole column on the current node.
      {"MATCH (x:Person) WHERE zz.name = 'Ann' RETURN x", "{}", ""},
      {"MATCH (x:Person) WHERE name = 'Ann' RETURN x", "{}", "x=3 |"},
      {"MATCH (b:Doc) WHERE b.year >= $y RETURN b", "{}",
       "[HELVO-010] Query error: Missing parameter: $y"},
      {"MATCH (b:Doc) WHERE b.year >= $y RETURN b", R"({"y":[1,2]})",
       "[HELVO-010] Query error: Unsupported parameter type for $y: [1,2]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sorted_bindings(g.run(c.statement, c.params)), c.expected) << c.statement;
  }
}

TEST_F(MatchPatternTest, ZeroHopRangesKeepPathOrderAndScores) {
  const auto rows = g.run("MATCH (a {title: 'a'})-[r:CITES*0..2]->(b) RETURN b");
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  EXPECT_EQ(bindings_text(rows), "a=1 b=1 |a=1 b=2 |a=1 b=4 |a=1 b=1 |");
  const std::vector<std::string> paths = {"[]", "[10]", "[10,11]", "[10,15]"};
  const std::vector<float> scores = {1.0f, 0.5f, 1.0f / 3, 1.0f / 3};
  for (std::size_t i = 0; i < rows->size(); ++i) {
    const JsonValue& payload = *(*rows)[i].point.payload;
    EXPECT_EQ(json_value_text(*payload.find("_edge_paths")->as_object().find("r")), paths[i]);
    EXPECT_FLOAT_EQ((*rows)[i].score, scores[i]);
    EXPECT_EQ((*rows)[i].point.id, i == 0 || i == 3 ? 1U : (i == 1 ? 2U : 4U));
  }
}

TEST_F(MatchPatternTest, ARelationshipAliasUsedTwiceHoldsTheLaterEdge) {
  const auto rows = g.run("MATCH (a {title: 'a'})-[r:CITES]->(b)-[r:CITES]->(c) RETURN c");
  ASSERT_TRUE(rows.has_value());
  std::vector<std::string> edges;
  for (const SearchResult& r : *rows) {
    edges.push_back(json_value_text(*r.point.payload->find("_edge_bindings")));
  }
  std::ranges::sort(edges);
  EXPECT_EQ(edges, (std::vector<std::string>{R"({"r":11})", R"({"r":15})"}));
}

TEST_F(MatchPatternTest, LimitStopsTheWalkAndOrderCollectsEverything) {
  EXPECT_EQ(bindings_text(g.run("MATCH (a:Doc)-[:CITES]->(b) RETURN a LIMIT 2")),
            "a=1 b=2 |a=2 b=4 |");
  EXPECT_EQ(bindings_text(g.run("MATCH (a:Doc)-[:CITES]->(b) RETURN a ORDER BY b.title DESC, "
                                "a.title LIMIT 3")),
            "a=2 b=4 |a=1 b=2 |a=2 b=1 |");
  EXPECT_EQ(bindings_text(
                g.run("MATCH (a {title: 'a'})-[r:CITES*0..2]->(b) RETURN b ORDER BY depth DESC, "
                      "b.title")),
            "a=1 b=1 |a=1 b=4 |a=1 b=2 |a=1 b=1 |");
  // Without r the depth-2 path back to 1 has the bindings of the depth-0 row: one row.
  EXPECT_EQ(bindings_text(
                g.run("MATCH (a {title: 'a'})-[:CITES*0..2]->(b) RETURN b ORDER BY depth DESC")),
            "a=1 b=4 |a=1 b=2 |a=1 b=1 |");
}

TEST_F(MatchPatternTest, PatternErrorsAndTheDepthGuard) {
  const helvoql::QueryParameters none;
  helvoql::MatchClause empty;
  EXPECT_EQ(execute_match_query(g.collection(), empty, none, nullptr).error().message(),
            "[HELVO-010] Query error: MATCH query must have at least one pattern");
  helvoql::MatchClause nodeless;
  nodeless.patterns.emplace_back();
  EXPECT_EQ(execute_match_query(g.collection(), nodeless, none, nullptr).error().message(),
            "[HELVO-010] Query error: Pattern must have at least one node");

  GuardrailLimits limits = g.collection().guardrail_limits();
  limits.max_depth = 1;
  g.collection().guard_rails->set_limits(limits);
  EXPECT_EQ(g.run("MATCH (a {title: 'a'})-[:CITES*1..3]->(b) RETURN b").error().message(),
            "[HELVO-027] Guard-rail violation: Traversal depth exceeded: max=1, actual=2");
  EXPECT_TRUE(g.run("MATCH (a {title: 'a'})-[:CITES]->(b) RETURN b").has_value());
}

// Single-node patterns narrowed by the node property index answer what a scan answers.
TEST_F(MatchPatternTest, IndexNarrowingMatchesTheFullTest) {
  for (std::uint64_t id = 100; id < 160; ++id) {
    g.node(id, {1, static_cast<float>(id)},
           R"({"_labels":["P"],"age":)" + std::to_string(id % 50) + (id % 7 == 0 ? ".0004" : "") +
               "}");
  }
  const char* wheres[] = {
      "n.age > 30 AND n.age <= 40",
      "n.age > 30 OR n.age <= 5",
      "n.age = 21",
      "n.age = 12.0",
      "n.age BETWEEN 10 AND 12",
      "n.age >= 48",
  };
  for (const char* where : wheres) {
    const std::string text = std::string("MATCH (n:P) WHERE ") + where + " RETURN n";
    const auto narrowed = g.run(text);
    ASSERT_TRUE(narrowed.has_value()) << where;
    // The same test on every candidate: the label-free scan path, which no index narrows.
    const auto scanned = g.run(std::string("MATCH (n) WHERE (") + where + ") RETURN n");
    ASSERT_TRUE(scanned.has_value()) << where;
    std::vector<std::uint64_t> a;
    std::vector<std::uint64_t> b;
    for (const auto& r : *narrowed) a.push_back(r.point.id);
    for (const auto& r : *scanned) {
      if (r.point.id >= 100) b.push_back(r.point.id);
    }
    std::ranges::sort(a);
    std::ranges::sort(b);
    EXPECT_EQ(a, b) << where;
    EXPECT_FALSE(a.empty()) << where;
  }
  // A node whose payload changed leaves the index with it.
  g.node(131, {1, 1}, R"({"_labels":["P"],"age":99})");
  EXPECT_EQ(bindings_text(g.run("MATCH (n:P) WHERE n.age = 31 RETURN n")), "");
  EXPECT_EQ(bindings_text(g.run("MATCH (n:P) WHERE n.age = 99 RETURN n")), "n=131 |");
}

}  // namespace
}  // namespace helvodb::exec::testing

namespace helvodb::exec::testing {
namespace {

// Two equalities on one alias go through a composite index when one covers exactly them; an
// index over more properties narrows nothing. Either way the rows are the scan's.
TEST(MatchCompositeNarrowing, CompositeIndexesAnswerLikeTheScan) {
  MatchGraph g;
  g.collection().composite_index->add_definition("p_age_s", {"P", {"age", "s"}, {}});
  g.collection().composite_index->add_definition("p_age_s_t", {"P", {"age", "s", "t"}, {}});
  std::vector<Point> points;
  for (std::uint64_t id = 1; id <= 40; ++id) {
    points.push_back({id,
                      {1, static_cast<float>(id)},
                      json(R"({"_labels":["P"],"age":)" + std::to_string(id % 4) + R"(,"s":")" +
                           (id % 3 == 0 ? "x" : "y") + R"(","t":1})"),
                      {}});
  }
  g.nodes(std::move(points));
  const auto ids = [&](const std::string& text) {
    std::vector<std::uint64_t> out;
    const auto rows = g.run(text);
    EXPECT_TRUE(rows.has_value()) << text;
    if (rows) {
      for (const auto& r : *rows) out.push_back(r.point.id);
    }
    std::ranges::sort(out);
    return out;
  };
  const std::vector<std::uint64_t> expected{3, 15, 27, 39};  // age 3 and s "x"
  EXPECT_EQ(ids("MATCH (n:P) WHERE n.age = 3 AND n.s = 'x' RETURN n"), expected);
  EXPECT_EQ(ids("MATCH (n) WHERE (n.age = 3 AND n.s = 'x') RETURN n"), expected);
  EXPECT_EQ(ids("MATCH (n:P) WHERE n.s = 'x' AND n.age = 3 AND n.t = 1 RETURN n"), expected);
  const auto narrowed = single_node_allowed_ids(
      g.collection(), helvoql::parse_query("MATCH (n:P) RETURN n")->match_clause->patterns.front(),
      *helvoql::parse_query("MATCH (n:P) WHERE n.age = 3 AND n.s = 'x' "
                            "RETURN n")
           ->match_clause->where_clause,
      {});
  ASSERT_TRUE(narrowed.has_value());
  EXPECT_EQ(narrowed->size(), expected.size());
}

// The dedup's hashed id keys against the byte signatures they stand for: random binding sets
// over few variables and ids (many repeats, variables missing or present, paths of every
// length, the same variable as node, edge and path) give the same new/seen answers.
TEST(MatchBindingSetSeen, AgreesWithSignatures) {
  const unsigned seed = std::random_device{}();
  std::printf("MatchBindingSetSeen seed %u\n", seed);
  std::mt19937 rng(seed);
  const std::vector<std::string> names{"a", "b", "ab", ""};
  auto pick = [&](std::uint64_t n) {
    return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng);
  };
  // Half the sets share one statement-wide table per kind (as a walk's rows do), half are built
  // by name with tables of their own: the kept codes must not depend on which table a set has.
  const auto shared = BindingNames::of(names);
  for (int round = 0; round < 20; ++round) {
    BindingSetSeen seen;
    std::unordered_set<std::string> signatures;
    for (int i = 0; i < 3000; ++i) {
      const bool statement = pick(2) == 0;
      NodeBindings nodes = statement ? NodeBindings(shared) : NodeBindings();
      EdgeBindings edges = statement ? EdgeBindings(shared) : EdgeBindings();
      EdgePaths paths = statement ? EdgePaths(shared) : EdgePaths();
      for (const std::string& name : names) {
        if (pick(2) == 0) nodes.emplace(name, pick(4));
        if (pick(3) == 0) edges.emplace(name, pick(3));
        if (pick(3) == 0) {
          std::vector<std::uint64_t>& ids = paths[name];
          for (std::uint64_t k = pick(4); k > 0; --k) ids.push_back(pick(3) + (pick(8) << 33));
        }
      }
      const bool fresh = signatures.insert(binding_signature(nodes, edges, paths)).second;
      ASSERT_EQ(seen.insert(nodes, edges, paths), fresh) << "seed " << seed << " step " << i;
    }
  }
}

// A set on a statement's table binds by slot; names it lacks give it a table of its own, and
// sets on different tables compare by what they bind.
TEST(MatchBindings, SlotsAndNamesAgree) {
  const auto names = BindingNames::of({"c", "a", "b", "a"});
  ASSERT_EQ(names->size(), 3U);
  EXPECT_EQ(names->slot("a"), 0U);
  EXPECT_EQ(names->slot("c"), 2U);
  EXPECT_FALSE(names->slot("ab").has_value());
  NodeBindings row(names);
  EXPECT_TRUE(row.empty());
  row.bind(2, 7);
  row.bind(0, 5);
  EXPECT_EQ(row.size(), 2U);
  EXPECT_EQ(row.at("c"), 7U);
  EXPECT_FALSE(row.contains("b"));
  NodeBindings copy = row;
  copy.unbind(2);
  EXPECT_TRUE(row.contains("c"));  // a copy is its own
  NodeBindings by_name;
  by_name.emplace("c", 7);
  by_name.emplace("a", 5);
  EXPECT_EQ(row, by_name);
  EXPECT_NE(copy, by_name);
  row.emplace("zz", 1);  // not in the statement's table
  EXPECT_EQ(names->size(), 3U);
  std::string order;
  for (const auto& [alias, id] : row) order += alias + "=" + std::to_string(id) + ";";
  EXPECT_EQ(order, "a=5;c=7;zz=1;");
  EdgePaths paths(names);
  paths.bind(1, {4, 5});
  paths.value(1).push_back(6);
  EXPECT_EQ(paths.at("b"), (std::vector<std::uint64_t>{4, 5, 6}));
}

TEST(MatchBindings, KeepsVariablesInByteOrder) {
  NodeBindings b;
  EXPECT_TRUE(b.emplace("b", 2).second);
  EXPECT_TRUE(b.emplace("a", 1).second);
  EXPECT_FALSE(b.emplace("a", 9).second);  // bound already: unchanged
  b.insert_or_assign("c", 3);
  b["b"] = 5;
  std::string order;
  for (const auto& [alias, id] : b) order += alias + "=" + std::to_string(id) + ";";
  EXPECT_EQ(order, "a=1;b=5;c=3;");
  EXPECT_EQ(b.erase("b"), 1U);
  EXPECT_EQ(b.erase("b"), 0U);
  EXPECT_FALSE(b.contains("b"));
  EXPECT_EQ(b.at("c"), 3U);
  EXPECT_THROW((void)b.at("zz"), std::out_of_range);
}

TEST(MatchMetrics, LatencyBuckets) {
  const std::pair<std::uint64_t, std::size_t> cases[] = {
      {0, 0},  {1, 1},   {4, 1},   {5, 2},    {24, 3},    {25, 4},
      {99, 5}, {100, 6}, {999, 8}, {4999, 9}, {5000, 10}, {1000000, 10}};
  for (const auto& [ms, bucket] : cases) EXPECT_EQ(latency_bucket(ms), bucket) << ms;
}

}  // namespace
}  // namespace helvodb::exec::testing
