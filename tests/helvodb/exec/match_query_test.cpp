// The MATCH statement around the traversal: VectorFirst and Parallel, RETURN projections and
// result rows, ORDER BY, the guard rails, cross-collection enrichment, MATCH predicates and the
// search inside an id set.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "helvodb/core/log.h"
#include "helvodb/exec/match_conditions.h"
#include "helvodb/exec/match_cross_collection.h"
#include "helvodb/exec/match_predicate.h"
#include "helvodb/exec/match_projection.h"
#include "match_fixture.h"

namespace helvodb::exec::testing {
namespace {

using helvoql::MatchExecutionStrategy;

// Dereferences the payload unchecked, so it is for rows that carry one. The expected texts in this
// file list object keys in byte order, and a comparison with them depends on that order.
std::string payload_text(const SearchResult& r) { return json_value_text(*r.point.payload); }

// Doc nodes on the unit circle (cosine), so similarity to [1, 0] falls with the angle.
class VectorMatchTest : public ::testing::Test {
 protected:
  // Node id sits at angle (id - 1) * 0.2, so its similarity to [1, 0] is the cosine of that: 1 for
  // node 1, about 0.98 for node 2, 0.36 for node 7. Node 8 has no label, so it can't bind to
  // a:Doc, but the chain still reaches it as the far end of node 7's edge.
  void SetUp() override {
    for (std::uint64_t id = 1; id <= 8; ++id) {
      const double angle = static_cast<double>(id - 1) * 0.2;
      g.node(id, {static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle))},
             id == 8 ? R"({"title":"nolabel"})"
                     : R"({"_labels":["Doc"],"title":"t)" + std::to_string(id) + R"("})");
    }
    // Edges 101 to 107 form one chain 1->2->...->8. Each Doc has exactly one outgoing edge, so a
    // one-hop pattern gives one row for each start node that passes WHERE.
    for (std::uint64_t id = 1; id < 8; ++id) g.edge(100 + id, id, id + 1, "NEXT");
  }
  // GoogleTest builds a new fixture object for each test, so changes one test makes to the graph
  // don't reach the next.
  MatchGraph g;
};

// Runs one statement under three strategies and expects the same bindings from each. What may
// differ is the scoring: the vector rows carry the similarity, the graph rows a score taken from
// the depth.
TEST_F(VectorMatchTest, VectorFirstAnswersTheTraversalRowsWithScores) {
  const std::string text =
      "MATCH (a:Doc)-[:NEXT]->(b) WHERE similarity(a.embedding, $v) > 0.9 RETURN a.title, "
      "similarity()";
  const std::string params = R"({"v":[1,0]})";
  const auto graph = g.run(text, params, MatchExecutionStrategy::graph_first({"Doc"}, 1));
  const auto vector = g.run(text, params);  // the planner picks VectorFirst
  // A limit of one hit is below the three matching start nodes, so the rows for a=2 and a=3 must
  // come from somewhere other than that first hit.
  const auto forced_small = g.run(text, params, MatchExecutionStrategy::vector_first("a", 1, 0.9f));
  ASSERT_TRUE(graph && vector && forced_small);
  // cos(0.4) = 0.92 passes, cos(0.6) = 0.83 does not: a in {1, 2, 3}.
  EXPECT_EQ(bindings_text(vector), "a=1 b=2 |a=2 b=3 |a=3 b=4 |");
  EXPECT_EQ(bindings_text(forced_small), bindings_text(vector));  // one hit, then exact scoring
  EXPECT_EQ(bindings_text(graph), "a=1 b=2 |a=2 b=3 |a=3 b=4 |");
  // Node 1 lies exactly on the query vector, so its cosine is 1. The next assertion shows that the
  // rows come in falling similarity.
  EXPECT_FLOAT_EQ((*vector)[0].score, 1.0f);
  EXPECT_GT((*vector)[0].score, (*vector)[1].score);
  EXPECT_EQ(payload_text((*vector)[1]).find(R"("a.title":"t2")") != std::string::npos, true);
  EXPECT_NE(payload_text((*vector)[1]).find("\"similarity()\""), std::string::npos);
  // The projection leaves similarity() out of the payload when a row has no vector score, instead
  // of writing null or zero.
  EXPECT_EQ(payload_text((*graph)[1]).find("similarity()"), std::string::npos);
  EXPECT_FLOAT_EQ((*graph)[1].score, 0.5f);  // depth 1, no vector score
}

TEST_F(VectorMatchTest, VectorFirstNeedsATopLevelSimilarityAndChecksTheFirstNode) {
  // At a threshold of 0.5 the Docs 1 to 6 qualify, since cos(1.0) is 0.54 and cos(1.2) is 0.36.
  // LIMIT 3 below therefore really cuts something off.
  const auto strategy = MatchExecutionStrategy::vector_first("a", 100, 0.5f);
  EXPECT_EQ(g.run("MATCH (a:Doc) WHERE a.title = 't1' RETURN a", "{}", strategy).error().message(),
            "[HELVO-010] Query error: VectorFirst strategy requires a similarity condition in "
            "WHERE clause");
  // The strategy's threshold (0.5) bounds the hits; LIMIT keeps the three closest.
  EXPECT_EQ(bindings_text(g.run("MATCH (a:Doc) WHERE similarity(a.embedding, $v) >= 0.0 RETURN a "
                                "LIMIT 3",
                                R"({"v":[1,0]})", strategy)),
            "a=1 |a=2 |a=3 |");
  // bindings_text gives the error message for a failed run, so the empty string expected here
  // shows that an empty query vector succeeds with no rows. The non-array parameter in the next
  // assertion is an error instead.
  EXPECT_EQ(bindings_text(g.run("MATCH (a:Doc) WHERE similarity(a.embedding, $v) > 0.5 RETURN a",
                                R"({"v":[]})", strategy)),
            "");
  EXPECT_EQ(g.run("MATCH (a:Doc) WHERE similarity(a.embedding, $v) > 0.5 RETURN a", R"({"v":1})",
                  strategy)
                .error()
                .message(),
            "[HELVO-010] Query error: Parameter $v must be a vector array");
}

// The similarity condition is on b, the end node of the pattern, and not on the start node. Node 1
// is the closest to the query vector, but no NEXT edge ends there, so it never appears as b.
TEST_F(VectorMatchTest, ParallelMergesEqualBindingsAndSortsByScore) {
  const std::string text =
      "MATCH (a:Doc)-[:NEXT]->(b) WHERE similarity(b.embedding, $v) > 0.9 RETURN a";
  const auto parallel =
      g.run(text, R"({"v":[1,0]})",
            helvoql::build_parallel_strategy(
                std::nullopt, helvoql::SimilarityTarget{"b", "embedding", 0.9f}, {"Doc"}, 1, 1, 1));
  ASSERT_TRUE(parallel.has_value()) << parallel.error().message();
  // b in {2, 3} (cos 0.2, cos 0.4 above 0.9); each row once, the closer b first.
  EXPECT_EQ(bindings_text(parallel), "a=1 b=2 |a=2 b=3 |");
  // The rows are ranked by the similarity of b: a=1 leads to node 2 with cos(0.2) = 0.98, a=2 to
  // node 3 with cos(0.4) = 0.92.
  EXPECT_GT((*parallel)[0].score, (*parallel)[1].score);
  EXPECT_LT((*parallel)[1].score, 1.0f);

  // The capture is set up before the statement runs, so that the warning about the hint is among
  // its records.
  LogCapture log;
  // Both halves are GraphFirst here. The vector half is skipped with a warning, and the graph half
  // alone must still apply the similarity condition and give the same rows.
  const auto graph_only =
      g.run(text, R"({"v":[1,0]})",
            MatchExecutionStrategy::parallel(MatchExecutionStrategy::graph_first({}, 1),
                                             MatchExecutionStrategy::graph_first({}, 1)));
  EXPECT_EQ(bindings_text(graph_only), "a=1 b=2 |a=2 b=3 |");
  // Searches all captured records, because the run may log other messages before or after the
  // warning.
  bool warned = false;
  for (const LogRecord& r : log.records()) {
    warned = warned || r.message ==
                           "Parallel strategy vector_hint is not VectorFirst; skipping "
                           "vector path";
  }
  EXPECT_TRUE(warned);
}

TEST_F(VectorMatchTest, OrderBySimilarityPutsTheClosestLastWhenAscending) {
  const auto rows = g.run("MATCH (a:Doc) RETURN a ORDER BY similarity(a.embedding, $v) ASC LIMIT 2",
                          R"({"v":[1,0]})");
  // Among the Docs node 7 is farthest (0.36), then node 6 (0.54). Node 8 would be farther still,
  // but the label test excludes it.
  EXPECT_EQ(bindings_text(rows), "a=7 |a=6 |");
  const auto desc = g.run(
      "MATCH (a:Doc) RETURN a ORDER BY similarity(a.embedding, $v) DESC LIMIT 2", R"({"v":[1,0]})");
  EXPECT_EQ(bindings_text(desc), "a=1 |a=2 |");
  struct Case {
    const char* order;
    const char* error;
  };
  // An ORDER BY expression that can't be evaluated is refused with an error, not ignored. A bare
  // property name counts as such: title needs its alias, as in a.title.
  const Case errors[] = {
      {"COUNT(*)",
       "[HELVO-018] Graph operation not supported: MATCH ORDER BY aggregate expression is not "
       "supported (use similarity(), depth, alias.property, or arithmetic over properties)"},
      {"title",
       "[HELVO-018] Graph operation not supported: MATCH ORDER BY expression 'title' is not "
       "supported (use similarity(), depth, or alias.property)"},
  };
  for (const Case& c : errors) {
    EXPECT_EQ(g.run(std::string("MATCH (a:Doc) RETURN a ORDER BY ") + c.order).error().message(),
              c.error);
  }
}

// With a distance metric a smaller value means a closer point, so the comparison and the sort
// direction both have to be turned round. This pins that down for both strategies and for ORDER
// BY.
TEST(MatchEuclidean, DistancesReadAsClosenessEverywhere) {
  MatchGraph g(1, DistanceMetric::Euclidean);
  for (std::uint64_t id = 1; id <= 5; ++id) {
    g.node(id, {static_cast<float>(id)}, R"({"_labels":["N"]})");
  }
  // Distance to [0] is the id: `> 2.5` keeps the points nearer than 2.5.
  for (const auto& s : {MatchExecutionStrategy::graph_first({}, 0),
                        MatchExecutionStrategy::vector_first("n", 2, 2.5f)}) {
    // Distances 1 and 2 lie below 2.5 and distance 3 does not, so nodes 1 and 2 remain. The
    // VectorFirst run asks for just two hits, which are the same two nodes.
    EXPECT_EQ(bindings_text(
                  g.run("MATCH (n:N) WHERE similarity(n.v, $q) > 2.5 RETURN n", R"({"q":[0]})", s)),
              "n=1 |n=2 |");
  }
  // Ascending similarity order is farthest first: the key is the negated distance. (Without
  // ASC the front end orders similarity descending.)
  EXPECT_EQ(bindings_text(g.run("MATCH (n:N) RETURN n ORDER BY similarity(n.v, $q) ASC LIMIT 2",
                                R"({"q":[0]})")),
            "n=5 |n=4 |");
}

TEST(MatchRows, ProjectionsAndRowPayloads) {
  MatchGraph g;
  g.node(1, {1, 0}, R"({"_labels":["D"],"title":"x","year":2020,"meta":{"a":{"b":5}}})");
  // This payload is a bare string and not an object, so it has no fields to merge into a row. The
  // row carries it whole under _payload, as the first case expects.
  g.node(2, {0, 1}, R"("just text")");
  // Expiry times are compared with the real current time: 1 is long past, while the 99999999999 of
  // the next node is far in the future.
  g.node(3, {1, 1}, R"({"_labels":["D"],"title":"gone","_helvo_expires_at":1})");
  g.node(4, {1, 1}, R"({"_labels":["D"],"title":"later","_helvo_expires_at":99999999999})");
  g.edge(10, 1, 2, "R", R"({"w":0.5})");
  g.edge(11, 2, 4, "R");
  // One statement and the exact payload text of its first row, so an extra key fails the case just
  // as a missing one does.
  struct Case {
    const char* statement;
    const char* payload;  // of the first row
  };
  // The row's point is the end node, whose own fields appear without a prefix; projected fields
  // carry their alias or the AS name. A projection that finds nothing, such as b.title on the text
  // payload, leaves no key. Over a path, p.w gives one entry per edge, with null for edge 11
  // because it has no properties: [0.5,null].
  const Case cases[] = {
      {"MATCH (a {title: 'x'})-[r:R]->(b) RETURN a.title AS t, r.w, a.meta, b.title, "
       "similarity()",
       R"({"_bindings":{"a":1,"b":2},"_edge_bindings":{"r":10},"_payload":"just text",)"
       R"("a.meta":{"a":{"b":5}},"r.w":0.5,"t":"x"})"},
      {"MATCH (a {title: 'x'}) RETURN a",
       R"({"_bindings":{"a":1},"_labels":["D"],"a._labels":["D"],"a.meta":{"a":{"b":5}},)"
       R"("a.title":"x","a.year":2020,"meta":{"a":{"b":5}},"title":"x","year":2020})"},
      {"MATCH (a {title: 'x'})-[p:R*2]->(b) RETURN p, p.w, _bindings",
       R"({"_bindings":{"a":1,"b":4},"_edge_paths":{"p":[10,11]},"_helvo_expires_at":99999999999,)"
       R"("_labels":["D"],"p":[10,11],"p.w":[0.5,null],"title":"later"})"},
  };
  for (const Case& c : cases) {
    const auto rows = g.run(c.statement);
    ASSERT_TRUE(rows.has_value()) << c.statement << ": " << rows.error().message();
    // front() on an empty vector is undefined behaviour, so an empty result has to end the test
    // before the payload is compared.
    ASSERT_FALSE(rows->empty()) << c.statement;
    EXPECT_EQ(payload_text(rows->front()), c.payload) << c.statement;
  }
  // The expired node gives no row; the one expiring later does.
  EXPECT_EQ(bindings_text(g.run("MATCH (n:D) RETURN n")), "n=1 |n=4 |");
  // Eleven path segments find nothing.
  const JsonValue deep = json(R"({"a":{"b":{"c":1}}})");
  EXPECT_NE(resolve_payload_path(deep, "a.b.c"), nullptr);
  // Compares addresses, not values: the result points into the document that was passed in, so it
  // is valid only as long as that document lives.
  EXPECT_EQ(resolve_payload_path(deep, "a.b"), deep.find("a")->find("b"));
  EXPECT_EQ(resolve_payload_path(deep, "a.b.c.d.e.f.g.h.i.j.k"), nullptr);
  // The path goes on below the number 5, which has no members, so the lookup gives null. The
  // temporary document lives until the end of this statement, long enough for the check.
  EXPECT_EQ(resolve_payload_path(json(R"({"a":5})"), "a.b"), nullptr);
}

TEST(MatchLiterals, EqualityAndComparisonTables) {
  using V = helvoql::Value;
  using Op = helvoql::CompareOp;
  struct Eq {
    V literal;
    const char* json;
    bool equal;
  };
  // The literal's type decides the rule. Integer 10 equals a stored 10 but not 10.0, while Float
  // 10.0 accepts both within a small margin: 10.0004 passes (off by 0.0004), 0.5011 against 0.5
  // fails (off by 0.0011). The largest unsigned value must not wrap round when set against a
  // signed literal, and an unresolved parameter equals nothing.
  const Eq eqs[] = {
      {V::Integer{10}, "10", true},
      {V::Integer{10}, "10.0", false},
      {V::Float{10.0}, "10", true},
      {V::Float{10.0}, "10.0004", true},
      {V::Float{0.5}, "0.5011", false},
      {V::String{"Ann"}, R"("ann")", false},
      {V::String{"Ann"}, R"(["Ann"])", false},
      {V::Integer{-1}, "-1", true},
      {V::UnsignedInteger{18446744073709551615ULL}, "18446744073709551615", true},
      {V::Integer{1}, "18446744073709551615", false},
      {V::Null{}, "null", true},
      {V::Boolean{true}, "true", true},
      {V::Parameter{"x"}, "1", false},
  };
  for (const Eq& e : eqs)
    EXPECT_EQ(literal_equals_json(e.literal, json(e.json)), e.equal) << e.json;
  // The stored value is the left operand: Gte with stored 2021 and expected 2020 asks whether 2021
  // >= 2020.
  struct Cmp {
    Op op;
    const char* stored;
    V expected;
    bool holds;
  };
  // Null and booleans know equality only, so an ordering operator on them is false and not an
  // error. NotEq uses the same float margin as Eq: 1.0005 counts as equal to 1, so NotEq is false.
  // An Integer literal doesn't order against a stored float, which is why 2021.5 >= 2020 fails
  // until the literal is a Float.
  const Cmp cmps[] = {
      {Op::Eq, "null", V::Null{}, true},
      {Op::NotEq, "null", V::Null{}, false},
      {Op::Gt, "null", V::Integer{1}, false},
      {Op::NotEq, "5", V::Null{}, true},
      {Op::Gte, "2021", V::Integer{2020}, true},
      {Op::Gte, "2021.5", V::Integer{2020}, false},
      {Op::Gte, "2021.5", V::Float{2020}, true},
      {Op::NotEq, "1.0005", V::Float{1}, false},
      {Op::Lt, R"("ab")", V::String{"abc"}, true},
      {Op::Gt, "true", V::Boolean{false}, false},
      {Op::NotEq, "true", V::Boolean{false}, true},
  };
  for (const Cmp& c : cmps) {
    EXPECT_EQ(compare_json_to_literal(c.op, json(c.stored), c.expected), c.holds) << c.stored;
  }
  // A missing payload fails the label test even when no label is asked for.
  EXPECT_FALSE(payload_has_labels(nullptr, {}));
  // _labels has to be an array; a plain string is not read as a single label.
  const JsonValue bad = json(R"({"_labels":"Doc"})");
  EXPECT_FALSE(payload_has_labels(&bad, {"Doc"}));
  // Entries that aren't strings are passed over, and the labels asked for may come in another
  // order than they are stored.
  const JsonValue ok = json(R"({"_labels":[1,"Doc","X"]})");
  EXPECT_TRUE(payload_has_labels(&ok, {"X", "Doc"}));
}

TEST(MatchGuardRails, TimeoutAndCardinality) {
  MatchGraph g;
  for (std::uint64_t id = 1; id <= 3; ++id) g.node(id, {1, 0}, R"({"_labels":["N"]})");
  g.edge(1, 1, 2, "R");
  auto query = helvoql::parse_query("MATCH (a:N) WHERE similarity(a.e, $v) > 0.5 RETURN a");
  ASSERT_TRUE(query.has_value());
  const auto params = json(R"({"v":[1,0]})").as_object();
  MatchRunOptions vector_first;
  // Forces VectorFirst so that the time limit is tested on the path that walks over vector hits.
  vector_first.forced_strategy = MatchExecutionStrategy::vector_first("a", 10, 0.5f);
  // A time limit already passed fails at the first hit.
  auto now = std::chrono::steady_clock::now();
  MatchGuard late;
  late.timeout_ms = 5;
  // The guard reads time through this function, and the lambda returns a fixed moment. The elapsed
  // time in the message is then exactly 5 ms on any machine.
  late.clock = [&] { return now; };
  // Puts the start exactly 5 ms back. Elapsed equals the limit and the query is already refused,
  // so the limit itself is out of bounds.
  late.started_at = now - std::chrono::milliseconds(5);
  EXPECT_EQ(execute_match_query(g.collection(), *query->match_clause, params, &late, vector_first)
                .error()
                .message(),
            "[HELVO-027] Guard-rail violation: Query timed out: max=5ms, elapsed=5ms");
  late.timeout_ms = 0;  // no time limit
  EXPECT_TRUE(
      execute_match_query(g.collection(), *query->match_clause, params, &late, vector_first));
  // All three nodes match the label and have similarity 1 to the query. The count of 3 passes the
  // limit of 2 and ends the query with an error; the rows are not cut down to two.
  MatchGuard small;
  small.max_cardinality = 2;
  // The start has to come from the guard's own clock, since elapsed time is the difference between
  // two of its readings.
  small.started_at = small.clock();
  EXPECT_EQ(
      execute_match_query(g.collection(), *query->match_clause, params, &small).error().message(),
      "[HELVO-027] Guard-rail violation: Cardinality exceeded: max=2, actual=3");
  auto let = helvoql::parse_query("LET x = 1 MATCH (a) RETURN a");
  if (let) {
    EXPECT_EQ(execute_match_on_collection(g.collection(), *let, {}).error().message(),
              "[HELVO-010] Query error: LET bindings are not supported with MATCH queries in "
              "this version");
  }
}

// The statement entry admits a MATCH as a SELECT is admitted: an open circuit refuses it until
// the recovery time has passed.
TEST(MatchGuardRails, StatementEntryWaitsForAnOpenCircuit) {
  MatchGraph g;
  g.node(1, {1, 0}, R"({"name":"a"})");
  auto now = std::chrono::steady_clock::now();
  // The lambda holds now by reference, so the test moves time on by adding to that variable. The
  // replacement has to come before the failures are recorded, because they count on the breaker of
  // this object.
  g.collection().guard_rails = std::make_shared<GuardRails>([&] { return now; });
  // Five failures in a row are enough to open the circuit.
  for (int i = 0; i < 5; ++i) g.collection().guard_rails->circuit_breaker().record_failure();
  EXPECT_EQ(bindings_text(g.run("MATCH (a) RETURN a")),
            "[HELVO-027] Guard-rail violation: Circuit breaker open, recovery in 30s");
  now += std::chrono::seconds(1);
  EXPECT_EQ(bindings_text(g.run("MATCH (a) RETURN a")),
            "[HELVO-027] Guard-rail violation: Circuit breaker open, recovery in 29s");
  // 1 s and 29 s make exactly the 30 s of recovery, and at that moment the statement is let
  // through again.
  now += std::chrono::seconds(29);
  EXPECT_EQ(bindings_text(g.run("MATCH (a) RETURN a")), "a=1 |");
}

// An unbounded pattern over a dense graph runs into its time limit.
TEST(MatchGuardRails, UnboundedPatternEndsAtItsTimeLimit) {
  MatchGraph g;
  // 24 nodes joined in both directions make 24 * 23 = 552 edges. A path takes an edge at most
  // once, yet the number of such paths is far too large to list within the time limit.
  constexpr std::uint64_t kNodes = 24;
  std::vector<Point> nodes;
  for (std::uint64_t id = 1; id <= kNodes; ++id)
    nodes.push_back({id, {1, 0}, json(R"({"k":1})"), {}});
  g.nodes(std::move(nodes));
  std::vector<GraphEdge> edges;
  for (std::uint64_t s = 1; s <= kNodes; ++s) {
    for (std::uint64_t t = 1; t <= kNodes; ++t) {
      // The size before the insertion plus one gives the ids 1 to 552 without a gap or repeat.
      // Self-loops are left out.
      if (s != t) edges.push_back(*new_graph_edge(edges.size() + 1, s, t, "R"));
    }
  }
  g.edges(std::move(edges));
  helvoql::MatchClause clause;
  helvoql::GraphPattern pattern;
  pattern.nodes.resize(2);
  pattern.nodes[0].alias = "a";
  pattern.nodes[1].alias = "b";
  helvoql::RelationshipPattern rel;
  // The upper bound is the largest 32-bit unsigned value, so in practice the range has no end.
  rel.range = std::pair<std::uint32_t, std::uint32_t>{1, 4294967295U};
  pattern.relationships.push_back(rel);
  clause.patterns.push_back(pattern);
  clause.return_clause.items.push_back({"a", std::nullopt});
  GuardrailLimits limits;
  limits.timeout_ms = 50;
  // The depth limit is raised to the same value. Otherwise the walk would stop with a depth error
  // before it ever reached the time limit.
  limits.max_depth = 4294967295U;
  auto guard = MatchGuard::from_limits(limits);
  const auto started = std::chrono::steady_clock::now();
  const auto rows = execute_match_query(g.collection(), clause, {}, guard.get());
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(rows.has_value());
  // rfind with position 0 can only match at the start, which makes it a prefix test. The elapsed
  // time that follows differs from run to run and can't be compared.
  EXPECT_EQ(rows.error().message().rfind(
                "[HELVO-027] Guard-rail violation: Query timed out: max=50ms, elapsed=", 0),
            0U)
      << rows.error().message();
  // A wide margin over the 50 ms limit tolerates a slow machine, but still shows that the clock is
  // read during the walk and not just after it.
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(MatchCrossCollection, TargetsAndEnrichment) {
  MatchGraph docs(2, DistanceMetric::Cosine, "docs");
  MatchGraph authors(2, DistanceMetric::Cosine, "authors");
  docs.node(1, {1, 0}, R"({"_labels":["Doc"],"title":"d1"})");
  docs.node(7, {1, 0}, R"({"_labels":["Doc"],"title":"d7"})");
  docs.node(2, {0, 1}, R"({"ref":true})");
  docs.node(8, {0, 1}, R"({"ref":true})");
  docs.edge(1, 1, 2, "BY");
  docs.edge(2, 7, 8, "BY");
  authors.node(2, {0, 1}, R"({"name":"Ann","born":1970})");
  // This author has expired, so the row for d=7 stays in the result but gets no a.* fields.
  authors.node(8, {0, 1}, R"({"name":"Old","_helvo_expires_at":1})");
  std::map<std::string, Collection*> registry{{"docs", &docs.collection()},
                                              {"authors", &authors.collection()}};
  // The return type is spelled out because the two returns yield different types, a failure and a
  // collection, and the lambda could not deduce one from them.
  const CollectionLookup lookup = [&](std::string_view name) -> HelvoResult<Collection> {
    const auto it = registry.find(std::string(name));
    if (it == registry.end()) return helvo_fail(herr::CollectionNotFound{std::string(name)});
    return *it->second;
  };
  const auto run = [&](const std::string& text, const std::string& params) {
    auto query = helvoql::parse_query(text);
    EXPECT_TRUE(query.has_value()) << text;
    return execute_cross_collection_match(*query, json(params).as_object(), lookup);
  };
  const std::string text = "MATCH (d:Doc)-[:BY]->(a@authors) RETURN d.title";
  const auto rows = run(text, R"({"_collection":"docs"})");
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_EQ(rows->size(), 2U);
  // Node 2 exists in both collections: ref comes from docs, where the walk ran, and a.name and
  // a.born from the authors node with the same id. They are added although RETURN asks for d.title
  // alone.
  EXPECT_EQ(
      payload_text((*rows)[0]),
      R"({"_bindings":{"a":2,"d":1},"a.born":1970,"a.name":"Ann","d.title":"d1","ref":true})");
  EXPECT_EQ(payload_text((*rows)[1]), R"({"_bindings":{"a":8,"d":7},"d.title":"d7","ref":true})");

  const std::string missing_target =
      "[HELVO-010] Query error: MATCH query requires a target collection. Either use SELECT ... "
      "FROM <collection> WHERE MATCH ..., or pass {\"_collection\": \"name\"} in params.";
  EXPECT_EQ(run(text, "{}").error().message(), missing_target);
  EXPECT_EQ(run(text, R"({"_collection":5})").error().message(), missing_target);
  // An unknown base collection is an error because there is nothing to walk. An unknown
  // @collection on a node, tested below, costs only the extra fields.
  EXPECT_EQ(run(text, R"({"_collection":"nope"})").error().message(),
            "[HELVO-002] Collection 'nope' not found");
  LogCapture log;
  const auto unenriched =
      run("MATCH (d:Doc)-[:BY]->(a@people) RETURN d", R"({"_collection":"docs"})");
  ASSERT_TRUE(unenriched.has_value());
  EXPECT_EQ(unenriched->size(), 2U);
  // Has to hold before back() is called, which is undefined on an empty list.
  ASSERT_FALSE(log.records().empty());
  EXPECT_EQ(log.records().back().message,
            "cross-collection enrichment: collection not found, skipping");
}

TEST(MatchPredicates, IdSetsCacheAndAnchors) {
  MatchGraph g;
  for (std::uint64_t id = 1; id <= 5; ++id) {
    g.node(id, {1, static_cast<float>(id)}, R"({"_labels":["Doc"]})");
  }
  // REL runs 1->2->3->4 and OTHER closes the ring with 4->1. Starts of a REL edge are therefore
  // {1, 2, 3} and ends {2, 3, 4}.
  g.edge(1, 1, 2, "REL");
  g.edge(2, 2, 3, "REL");
  g.edge(3, 3, 4, "REL");
  g.edge(4, 4, 1, "OTHER");
  auto where = helvoql::parse_query(
      "SELECT * FROM docs WHERE MATCH (d:Doc)-[:REL]->(x) AND (MATCH (e:Doc)<-[:REL]-(y) AND "
      "MATCH (d:Doc)-[:REL]->(x))");
  ASSERT_TRUE(where.has_value()) << where.error().message;
  MatchPredicateCache cache;
  auto ids =
      intersect_match_ids(g.collection(), *where->select.where_clause, {}, {}, cache, nullptr);
  ASSERT_TRUE(ids.has_value()) << ids.error().message();
  // The result has two layers: the outer one tells failure from success, the inner one whether
  // there is an id set at all. No set means no restriction, while an empty set would mean that
  // nothing matches.
  ASSERT_TRUE(ids->has_value());
  EXPECT_EQ(**ids, (IdSet{2, 3}));  // {1, 2, 3} and {2, 3, 4}
  EXPECT_EQ(cache.size(), 2U);      // the repeated pattern ran once

  auto or_where =
      helvoql::parse_query("SELECT * FROM docs WHERE a = 1 OR MATCH (d:Doc)-[:REL]->(x)");
  MatchPredicateCache fresh;
  auto none =
      intersect_match_ids(g.collection(), *or_where->select.where_clause, {}, {}, fresh, nullptr);
  ASSERT_TRUE(none.has_value());
  // Under OR a MATCH can't narrow the candidates, since a point with a = 1 qualifies without
  // matching the pattern.
  EXPECT_FALSE(none->has_value());

  // Returns the pattern by value, so it outlives the parsed query, which is local to the lambda.
  // The condition must be a single MATCH, otherwise get_if finds no such predicate at the root.
  const auto pattern_of = [](const std::string& text) {
    auto q = helvoql::parse_query("SELECT * FROM docs WHERE " + text);
    EXPECT_TRUE(q.has_value()) << text;
    return q->select.where_clause->get_if<helvoql::GraphMatchPredicate>()->pattern;
  };
  const std::vector<std::string> aliases{"d"};
  struct Case {
    const char* predicate;
    const char* error;
  };
  // The first node of the pattern is the one whose ids are collected, so it must stand for a
  // declared alias. It is refused when that alias appears elsewhere in the pattern, when the node
  // names another collection, or when it has no alias.
  const Case cases[] = {
      {"MATCH (x:Doc)-[:REL]->(d)",
       "[HELVO-010] Query error: MATCH predicate anchor alias 'x' must be the declared FROM/JOIN "
       "alias 'd' used elsewhere in the pattern"},
      {"MATCH (m:Doc@other)-[:REL]->(y)",
       "[HELVO-010] Query error: MATCH predicate anchor alias 'm' has a @collection override; "
       "anchor on one of the FROM/JOIN aliases: [\"d\"]"},
      {"MATCH (:Doc)-[:REL]->(y)",
       "[HELVO-010] Query error: MATCH predicate in SELECT WHERE requires an alias on the first "
       "node, e.g. MATCH (d:Doc)-[:REL]->(x)"},
  };
  for (const Case& c : cases) {
    // A new cache for each case keeps an earlier result from answering in place of the check.
    MatchPredicateCache own;
    EXPECT_EQ(
        execute_match_predicate(own, g.collection(), pattern_of(c.predicate), {}, aliases, nullptr)
            .error()
            .message(),
        c.error);
  }
  // m is not a declared alias, but d doesn't occur in the pattern either, so m is accepted as the
  // anchor. Only node 4 has an outgoing OTHER edge.
  MatchPredicateCache own;
  auto implicit = execute_match_predicate(
      own, g.collection(), pattern_of("MATCH (m:Doc)-[:OTHER]->(y)"), {}, aliases, nullptr);
  ASSERT_TRUE(implicit.has_value());
  EXPECT_EQ(**implicit, (IdSet{4}));

  // Under a guard the walk answers to its limits, and a refused predicate is not kept.
  MatchGuard shallow;
  shallow.max_depth = 0;
  MatchPredicateCache guarded;
  EXPECT_EQ(execute_match_predicate(guarded, g.collection(),
                                    pattern_of("MATCH (d:Doc)-[:REL]->(x)"), {}, aliases, &shallow)
                .error()
                .message(),
            "[HELVO-027] Guard-rail violation: Traversal depth exceeded: max=0, actual=1");
  // If the refused run had left an entry, a later call could take it for a finished result.
  EXPECT_EQ(guarded.size(), 0U);
}

TEST(MatchPredicates, SearchInsideAnIdSet) {
  MatchGraph g(1, DistanceMetric::Euclidean);
  for (std::uint64_t id = 1; id <= 6; ++id) {
    g.node(id, {static_cast<float>(id)},
           R"({"even":)" + std::string(id % 2 == 0 ? "true" : "false") + "}");
  }
  const std::vector<float> query{4.2f};
  // Distances from 4.2 are 0.2 for node 4, 1.2 for node 3, 1.8 for node 6 and 3.2 for node 1. Node
  // 5, at 0.8, would come second but isn't in the set.
  auto rows = search_in_id_set(g.collection(), query, IdSet{1, 3, 4, 6}, nullptr, 3);
  ASSERT_TRUE(rows.has_value());
  std::vector<std::uint64_t> ids;
  for (const auto& r : *rows) ids.push_back(r.point.id);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{4, 3, 6}));
  auto filter = helvoql::parse_query("SELECT * FROM c WHERE even = true");
  // The filter leaves only 4 and 6, so two rows come back although three were asked for. The
  // condition is passed as a pointer into filter, which must stay alive during the call.
  rows =
      search_in_id_set(g.collection(), query, IdSet{1, 3, 4, 6}, &*filter->select.where_clause, 3);
  ASSERT_TRUE(rows.has_value());
  ids.clear();
  for (const auto& r : *rows) ids.push_back(r.point.id);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{4, 6}));
  // An empty set means that no point is allowed; it must not be taken for a search without
  // restriction.
  EXPECT_TRUE(search_in_id_set(g.collection(), query, IdSet{}, nullptr, 3)->empty());
  EXPECT_EQ(search_in_id_set(g.collection(), std::vector<float>{1, 2}, IdSet{1}, nullptr, 3)
                .error()
                .message(),
            "[HELVO-004] Vector dimension mismatch: expected 1, got 2");
}

// Conditions on an edge property go through the edge property index: the start nodes come from
// the edges it allows, not from a scan of every point, and the rows are those of the same
// pattern without a type (which the index cannot answer, so it walks every edge). Removed edges
// stay in the index and must not come back; zero's two signs and a float's equality margin must
// not lose a row to the index's exact key order.
TEST(MatchEdgeIndex, ConditionsNarrowTheStartsAndAnswerAsTheFullWalk) {
  MatchGraph g;
  constexpr std::uint64_t kNodes = 400;
  std::vector<Point> points;
  for (std::uint64_t id = 1; id <= kNodes; ++id) {
    points.push_back({id, {1, 0}, json(R"({"n":)" + std::to_string(id) + "}"), {}});
  }
  g.nodes(std::move(points));
  std::vector<GraphEdge> edges;
  // Edge 1000 + id leads from id to id + 1, for id 1 to 399. Each w from 1 to 9 occurs 40 times
  // but w = 0 only 39 times (10 to 390), which explains the odd counts in the cases below.
  for (std::uint64_t id = 1; id < kNodes; ++id) {
    GraphEdge e = *new_graph_edge(1000 + id, id, id + 1, "R");
    JsonObject p;
    p.set("w", JsonValue(id % 10));
    // The values lie 0.0005 above a whole number, inside the equality margin. r.f = 2.0 must
    // therefore find 2.0005, which an exact key lookup would miss.
    p.set("f", JsonValue(static_cast<double>(id % 4) + 0.0005));
    // -0.0 >= 0.0 is true in floating point, although an exact key order may place -0.0 before
    // 0.0. Edges with w = 2 all have an even id, so they all depend on this.
    p.set("z", JsonValue(id % 2 == 0 ? -0.0 : 0.5));
    e.properties = std::move(p);
    edges.push_back(std::move(e));
  }
  g.edges(std::move(edges));
  for (std::uint64_t id = 7; id < kNodes; id += 10) {  // every edge of w = 7
    ASSERT_TRUE(*g.collection().delete_edge(1000 + id));
  }

  struct Case {
    const char* pattern;  // with {T}: the relationship's type, or nothing
    const char* where;
    std::size_t rows;
  };
  // The row counts follow from the edge ids. An undirected pattern gives each edge twice with a
  // and b exchanged, so 40 edges make 80 rows. In the two-hop case each of the 39 edges with w = 0
  // is followed by one with w = 1.
  const Case cases[] = {
      {"(a)-[r{T}]->(b)", "r.w = 3", 40},
      {"(a)-[r{T} {w: 3}]->(b)", "", 40},
      {"(a)-[r{T}]->(b)", "r.w >= 8", 80},
      {"(a)-[r{T}]->(b)", "r.w > 8 AND r.w < 10", 40},
      {"(a)-[r{T}]->(b)", "r.w BETWEEN 6 AND 7", 40},  // the sevens are gone
      {"(a)-[r{T}]->(b)", "r.w = 7", 0},
      {"(a)-[r{T}]->(b)", "r.f = 2.0", 100},
      {"(a)-[r{T}]->(b)", "r.z >= 0.0 AND r.w = 2", 40},
      {"(a)-[r{T}]->(b)-[s{T}]->(c)", "s.w = 1 AND r.w = 0", 39},
      {"(a)<-[r{T}]-(b)", "r.w <= 0", 39},
      {"(a)-[r{T}]-(b)", "r.w = 5", 80},
  };
  // Takes the text by value and edits its own copy. Searching from the start each time still ends,
  // because neither replacement, ":R" or nothing, contains the marker.
  const auto with_type = [](std::string text, const char* type) {
    for (auto at = text.find("{T}"); at != std::string::npos; at = text.find("{T}")) {
      text.replace(at, 3, type);
    }
    return text;
  };
  for (const Case& c : cases) {
    const std::string where = *c.where ? std::string(" WHERE ") + c.where : "";
    const auto run = [&](const char* type, std::uint64_t& visited) {
      auto query =
          helvoql::parse_query("MATCH " + with_type(c.pattern, type) + where + " RETURN b");
      EXPECT_TRUE(query.has_value()) << c.pattern << where;
      // The type is written out so that both returns of the lambda yield the same one.
      if (!query) return std::set<std::string>{};
      // A new guard for each run starts its visit counter from zero, so the two counts can be
      // compared.
      MatchGuard guard;
      guard.started_at = guard.clock();
      auto rows = execute_match_query(g.collection(), *query->match_clause, {}, &guard);
      EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().message());
      visited = guard.nodes_visited.load();
      // Index and scan may produce rows in a different order, so the bindings are compared as a
      // set.
      std::set<std::string> out;
      for (const SearchResult& r : *rows)
        out.insert(json_value_text(*r.point.payload->find("_bindings")));
      return out;
    };
    std::uint64_t indexed_visits = 0;
    std::uint64_t walked_visits = 0;
    const auto indexed = run(":R", indexed_visits);
    const auto walked = run("", walked_visits);
    EXPECT_EQ(indexed, walked) << c.pattern << where;
    // Equality alone would also hold if both runs lost the same rows; the fixed count rules that
    // out.
    EXPECT_EQ(indexed.size(), c.rows) << c.pattern << where;
    // The scan visits every node; the index only the ends of the edges it allows, and their
    // edges.
    EXPECT_GE(walked_visits, kNodes) << c.pattern << where;
    // The budget grows with the rows and leaves 80 visits over. r.w = 7 has no rows and gets just
    // those 80, because the index may still offer its 40 removed edges, against at least 400
    // visits for the walk.
    EXPECT_LE(indexed_visits, 4 * c.rows + 2 * 40) << c.pattern << where;
  }
}

}  // namespace
}  // namespace helvodb::exec::testing
