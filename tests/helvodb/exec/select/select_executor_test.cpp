// The SELECT executor over a real collection: row budgets, admission (rate limit on a fake clock),
// the field-ordered fast path and its limits, the refused vector-predicate shapes, the
// similarity executor's NOT, union, sparse, hybrid and fused paths, compound statements, LET
// values, window numbers and vector GROUP BY.

#include "helvodb/exec/select_executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "helvodb/exec/filtered_paths.h"
#include "helvodb/exec/relational.h"
#include "select_fixture.h"

namespace helvodb::exec {
namespace {

using testing::json;
using testing::select_config;
using testing::SelectFixture;

// 40 points on a line: id i at (i, 0), price 100 - i, cat "c{i % 10}", sub "s{i % 20}".
class SelectExecutorTest : public ::testing::Test {
 protected:
  SelectExecutorTest() : fx_(select_config(2)) {
    std::vector<Point> points;
    for (std::uint64_t i = 1; i <= 40; ++i) {
      const std::string payload = R"({"price":)" + std::to_string(100 - i) + R"(,"cat":"c)" +
                                  std::to_string(i % 10) + R"(","sub":"s)" +
                                  std::to_string(i % 20) + R"("})";
      points.push_back(SelectFixture::point(i, {static_cast<float>(i), 0.0F}, payload));
    }
    fx_.upsert(std::move(points));
  }

  helvoql::QueryParameters vector_param(float x) {
    helvoql::QueryParameters p;
    p.set("v", json("[" + std::to_string(x) + ", 0]"));
    return p;
  }

  SelectFixture fx_;
};

TEST(RowBudgetTest, LimitsOffsetsAndCaps) {
  struct Case {
    std::optional<std::uint64_t> limit;
    std::optional<std::uint64_t> offset;
    RowBudget expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, {10, 10}},
      {500000, std::nullopt, {100000, 100000}},
      {10, 5, {10, 15}},
      {99999, 10, {99999, 100000}},
      {std::nullopt, 3, {10, 13}},
      {5, std::numeric_limits<std::uint64_t>::max(), {5, 100000}},
  };
  for (const Case& c : cases) {
    helvoql::SelectStatement s;
    s.limit = c.limit;
    s.offset = c.offset;
    EXPECT_EQ(row_budget(s), c.expected) << c.limit.value_or(0) << " " << c.offset.value_or(0);
  }
}

TEST_F(SelectExecutorTest, WithoutLimitAnswersTenRows) {
  EXPECT_EQ(fx_.ids("SELECT * FROM c").size(), 10U);
  EXPECT_EQ(fx_.ids("SELECT * FROM c LIMIT 500000").size(), 40U);
  EXPECT_EQ(fx_.ids("SELECT * FROM c WHERE price > 0 LIMIT 3 OFFSET 38").size(), 2U);
}

TEST_F(SelectExecutorTest, RateLimitOnAFakeClock) {
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  GuardrailLimits limits;
  limits.rate_limit_qps = 2;
  fx_.collection().guard_rails = std::make_shared<GuardRails>([now] { return *now; }, limits);
  EXPECT_TRUE(fx_.run("SELECT * FROM c LIMIT 1").has_value());
  EXPECT_TRUE(fx_.run("SELECT * FROM c LIMIT 1").has_value());
  auto third = fx_.run("SELECT * FROM c LIMIT 1");
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().message(),
            "[HELVO-027] Guard-rail violation: Rate limit exceeded: 2 queries/second");
  // Half a second refills one token at 2 per second: one more passes, the next does not.
  *now += std::chrono::milliseconds(500);
  EXPECT_TRUE(fx_.run("SELECT * FROM c LIMIT 1").has_value());
  EXPECT_FALSE(fx_.run("SELECT * FROM c LIMIT 1").has_value());
}

// Failed statements open the circuit: with a threshold of 2 the third statement is refused
// before it runs, even a sound one; after the recovery period one passes and closes it again.
TEST_F(SelectExecutorTest, FailuresOpenTheCircuitUntilItRecovers) {
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  GuardrailLimits limits;
  limits.max_cardinality = 1;
  limits.circuit_failure_threshold = 2;
  limits.circuit_recovery_seconds = 30;
  fx_.collection().guard_rails = std::make_shared<GuardRails>([now] { return *now; }, limits);
  EXPECT_FALSE(fx_.run("SELECT * FROM c LIMIT 2").has_value());
  EXPECT_FALSE(fx_.run("SELECT * FROM c LIMIT 2").has_value());
  auto refused = fx_.run("SELECT * FROM c LIMIT 1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "[HELVO-027] Guard-rail violation: Circuit breaker open, recovery in 30s");
  *now += std::chrono::seconds(30);
  EXPECT_TRUE(fx_.run("SELECT * FROM c LIMIT 1").has_value());
  EXPECT_TRUE(fx_.run("SELECT * FROM c LIMIT 1").has_value());
}

TEST_F(SelectExecutorTest, CardinalityLimitFailsTheStatement) {
  GuardrailLimits limits;
  limits.max_cardinality = 5;
  fx_.collection().guard_rails->set_limits(limits);
  auto rows = fx_.run("SELECT * FROM c LIMIT 6");
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().message(),
            "[HELVO-027] Guard-rail violation: Cardinality exceeded: max=5, actual=6");
  EXPECT_EQ(fx_.ids("SELECT * FROM c LIMIT 5").size(), 5U);
}

TEST_F(SelectExecutorTest, FastPathTakesTheFilterAtSelectivityTenthNotTwentieth) {
  ASSERT_TRUE(fx_.collection().create_index("price").has_value());
  ASSERT_TRUE(fx_.collection().create_index("cat").has_value());
  struct Case {
    const char* text;
    bool fast;
    std::vector<std::uint64_t> ids;
  };
  // cat has 10 distinct values (selectivity 0.1), sub 20 (0.05).
  const std::vector<Case> cases = {
      {"SELECT * FROM c WHERE cat = 'c3' ORDER BY price LIMIT 3", true, {33, 23, 13}},
      {"SELECT * FROM c WHERE sub = 's3' ORDER BY price LIMIT 3", false, {23, 3}},
      {"SELECT * FROM c WHERE cat = 'c3' ORDER BY price DESC LIMIT 2 OFFSET 1", true, {13, 23}},
      {"SELECT * FROM c ORDER BY price LIMIT 2 OFFSET 1", true, {39, 38}},
      {"SELECT * FROM c ORDER BY cat, price LIMIT 3", true, {40, 30, 20}},
      {"SELECT * FROM c WHERE price > 65 ORDER BY cat, price LIMIT 3", false, {30, 20, 10}},
  };
  for (const Case& c : cases) {
    ExecutionTrace trace;
    ExecutionOptions options;
    options.trace = &trace;
    EXPECT_EQ(fx_.ids(c.text, {}, options), c.ids) << c.text;
    EXPECT_EQ(trace.fast_path, c.fast) << c.text;
    // The general executors answer the same rows.
    ExecutionOptions general;
    general.overrides.fast_path = false;
    EXPECT_EQ(fx_.ids(c.text, {}, general), c.ids) << c.text;
  }
}

TEST_F(SelectExecutorTest, FastPathNeedsAnIndexHoldingEveryPoint) {
  ExecutionTrace trace;
  ExecutionOptions options;
  options.trace = &trace;
  // No index on price: the general path answers and the field is counted.
  EXPECT_EQ(fx_.ids("SELECT * FROM c ORDER BY price LIMIT 2", {}, options),
            (std::vector<std::uint64_t>{40, 39}));
  EXPECT_FALSE(trace.fast_path);
  EXPECT_EQ(fx_.collection().unindexed_filter_counts->read(
                [](const auto& counts) { return counts.at("price"); }),
            1U);
  // A point without the field sorts first; an index that lacks it must not answer.
  ASSERT_TRUE(fx_.collection().create_index("price").has_value());
  fx_.upsert({SelectFixture::point(41, {41.0F, 0.0F}, R"({"cat":"c1"})")});
  trace = {};
  EXPECT_EQ(fx_.ids("SELECT * FROM c ORDER BY price LIMIT 2", {}, options),
            (std::vector<std::uint64_t>{41, 40}));
  EXPECT_FALSE(trace.fast_path);
}

TEST_F(SelectExecutorTest, FastPathAbandonsAnExpiredPoint) {
  ASSERT_TRUE(fx_.collection().create_index("price").has_value());
  fx_.upsert({SelectFixture::point(40, {40.0F, 0.0F}, R"({"price":60,"_helvo_expires_at":1})")});
  ExecutionTrace trace;
  ExecutionOptions options;
  options.trace = &trace;
  EXPECT_EQ(fx_.ids("SELECT * FROM c ORDER BY price LIMIT 2", {}, options),
            (std::vector<std::uint64_t>{39, 38}));
  EXPECT_FALSE(trace.fast_path);
}

TEST_F(SelectExecutorTest, RefusedShapes) {
  struct Case {
    const char* text;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"SELECT * FROM c WHERE vector NEAR_FUSED [$v, $v] USING FUSION 'rrf' AND vector NEAR $v",
       "[HELVO-010] Query error: NEAR_FUSED must be the only vector predicate and cannot appear "
       "under OR/NOT; combine it only with AND <metadata filter>."},
      {"LET x = 1 SELECT * FROM c WHERE vector SPARSE_NEAR {1: 0.5} OR price = 1",
       "[HELVO-010] Query error: LET bindings are not supported with SPARSE_NEAR"},
      {"SELECT * FROM c WHERE vector NEAR $missing",
       "[HELVO-010] Query error: Missing query "
       "parameter: $missing"},
  };
  for (const Case& c : cases) {
    auto rows = fx_.run(c.text, vector_param(1));
    ASSERT_FALSE(rows.has_value()) << c.text;
    EXPECT_EQ(rows.error().message(), c.message) << c.text;
  }
}

TEST_F(SelectExecutorTest, NearOrderedBySimilarityAndFiltered) {
  const auto p = vector_param(10.2F);
  EXPECT_EQ(fx_.ids("SELECT * FROM c WHERE vector NEAR $v LIMIT 3", p),
            (std::vector<std::uint64_t>{10, 11, 9}));
  for (const ExecutionStrategy s : {ExecutionStrategy::VectorFirst, ExecutionStrategy::GraphFirst,
                                    ExecutionStrategy::Parallel}) {
    ExecutionOptions options;
    options.overrides.strategy = s;
    EXPECT_EQ(fx_.ids("SELECT * FROM c WHERE vector NEAR $v AND cat = 'c3' LIMIT 3", p, options),
              (std::vector<std::uint64_t>{13, 3, 23}))
        << execution_strategy_name(s);
  }
  // DESC on similarity puts the nearest first for a distance metric too.
  EXPECT_EQ(fx_.ids("SELECT * FROM c WHERE vector NEAR $v AND price > 85 "
                    "ORDER BY similarity() DESC LIMIT 2",
                    p),
            (std::vector<std::uint64_t>{10, 11}));
}

TEST_F(SelectExecutorTest, NotSimilarityAndUnion) {
  const auto p = vector_param(1.0F);
  // Euclidean: similarity > 2.5 means closer than 2.5, so NOT keeps the points at 2.5 or beyond.
  const auto kept =
      fx_.ids("SELECT * FROM c WHERE NOT similarity(vector, $v) > 2.5 ORDER BY price DESC", p);
  EXPECT_EQ(kept, (std::vector<std::uint64_t>{4, 5, 6, 7, 8, 9, 10, 11, 12, 13}));
  // A point found by both sides appears once; the vector side keeps its distance as score.
  auto rows = fx_.run(
      "SELECT * FROM c WHERE similarity(vector, $v) > 1.5 OR cat = 'c2' ORDER BY price DESC "
      "LIMIT 5",
      p);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  std::vector<std::uint64_t> ids;
  for (const auto& r : *rows) ids.push_back(r.point.id);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2, 12, 22, 32}));
  EXPECT_FLOAT_EQ((*rows)[0].score, 0.0F);  // the vector side's distance
  EXPECT_FLOAT_EQ((*rows)[2].score, 1.0F);  // found by the filter alone
}

// The union is cut to the row budget best first in the metric's direction: for a distance the
// nearest vector hit (distance 0) must survive the cut ahead of the filter's rows at score 1.0.
TEST_F(SelectExecutorTest, UnionCutKeepsTheNearestHits) {
  auto rows = fx_.run("SELECT * FROM c WHERE similarity(vector, $v) > 1.5 OR cat = 'c2' LIMIT 3",
                      vector_param(1.0F));
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_EQ(rows->size(), 3U);
  // Both vector hits, nearest first; the last place goes to one of the filter's rows (ties at
  // 1.0 keep the scan's order).
  EXPECT_EQ((*rows)[0].point.id, 1U);
  EXPECT_EQ((*rows)[1].point.id, 2U);
  EXPECT_EQ((*rows)[2].point.id % 10, 2U);
}

// Distances are not clamped in the capped scan: at 0.5, 1.7 and 3.2 the two farther points keep
// their own distances, so the nearer one wins even though the farther one is met first.
TEST(CappedScanTest, DistancesKeepTheirValues) {
  SelectFixture fx(select_config(1));
  fx.upsert({SelectFixture::point(1, {3.2F}, R"({"k":1})"),
             SelectFixture::point(2, {1.7F}, R"({"k":1})"),
             SelectFixture::point(3, {0.5F}, R"({"k":1})")});
  const std::vector<float> query = {0.0F};
  const Condition every = Condition::compare(Condition::Kind::Eq, "k", JsonValue(1U));
  const Rows best = scan_vectors_capped(fx.collection(), every, query, 2, nullptr);
  ASSERT_EQ(best.size(), 2U);
  EXPECT_EQ(best[0].point.id, 3U);
  EXPECT_EQ(best[1].point.id, 2U);
  EXPECT_NEAR(best[0].score, 0.5F, 1e-5);
  EXPECT_NEAR(best[1].score, 1.7F, 1e-5);
  EXPECT_TRUE(scan_vectors_capped(fx.collection(), every, query, 0, nullptr).empty());
}

// Points 1..4 on a line with sparse vectors (4 has none): the sparse path answers by sparse
// score, the hybrid path fuses both branches, NEAR_FUSED fuses two dense searches.
TEST(SparseAndFusedTest, SparseHybridAndFusedPaths) {
  SelectFixture fx(select_config(2));
  std::vector<Point> points;
  const std::vector<SparseVector> sparse = {{{1}, {1.0F}}, {{1, 2}, {0.5F, 1.0F}}, {{2}, {2.0F}}};
  for (std::uint64_t i = 1; i <= 4; ++i) {
    Point p = SelectFixture::point(i, {static_cast<float>(i), 0.0F}, R"({"k":1})");
    if (i <= sparse.size()) p.sparse_vectors = NamedSparseVectors{{"", sparse[i - 1]}};
    points.push_back(std::move(p));
  }
  fx.upsert(std::move(points));
  helvoql::QueryParameters p;
  p.set("v", json("[4, 0]"));
  p.set("w", json("[1, 0]"));
  EXPECT_EQ(fx.ids("SELECT * FROM c WHERE vector SPARSE_NEAR {2: 1.0} LIMIT 3", p),
            (std::vector<std::uint64_t>{3, 2}));
  // The metadata part restricts the sparse branch too.
  EXPECT_EQ(fx.ids("SELECT * FROM c WHERE vector SPARSE_NEAR {2: 1.0} AND k = 2 LIMIT 3", p),
            (std::vector<std::uint64_t>{}));
  // RRF (k 60) of dense [4, 3, 2, 1] and sparse [3, 2]: 3 (1/62 + 1/61), 2 (1/63 + 1/62),
  // then the dense-only 4 and 1.
  EXPECT_EQ(
      fx.ids("SELECT * FROM c WHERE vector NEAR $v AND vector SPARSE_NEAR {2: 1.0} LIMIT 4", p),
      (std::vector<std::uint64_t>{3, 2, 4, 1}));
  // Two dense lists, nearest 4 and nearest 1: the ends lead one list each (1/61 + 1/64 with
  // k 60) and edge out the middle points, second and third on both (1/62 + 1/63). One list
  // alone would put 4 and 3 first.
  const auto fused =
      fx.ids("SELECT * FROM c WHERE vector NEAR_FUSED [$v, $w] USING FUSION 'rrf' LIMIT 4", p);
  ASSERT_EQ(fused.size(), 4U);
  EXPECT_EQ(std::set<std::uint64_t>(fused.begin(), fused.begin() + 2),
            (std::set<std::uint64_t>{1, 4}));
}

// The route the run takes is the planned one, for every route: the plan made before the run
// (as EXPLAIN makes it) names what the trace then records. Without the relational executor an
// aggregation is left to the ordinary path; with it, the executor answers.
TEST(SelectRouteTest, TheRunTakesThePlannedRoute) {
  SelectFixture fx(select_config(2));
  std::vector<Point> points;
  for (std::uint64_t i = 1; i <= 20; ++i) {
    Point p = SelectFixture::point(
        i, {static_cast<float>(i), 0.0F},
        R"({"k":)" + std::to_string(i % 3) + R"(,"price":)" + std::to_string(100 - i) + "}");
    p.sparse_vectors =
        NamedSparseVectors{{"", SparseVector{{1, 2}, {1.0F, static_cast<float>(i)}}}};
    points.push_back(std::move(p));
  }
  fx.upsert(std::move(points));
  ASSERT_TRUE(fx.collection().create_index("price").has_value());
  helvoql::QueryParameters p;
  p.set("v", json("[4, 0]"));
  p.set("w", json("[1, 0]"));
  struct Case {
    const char* text;
    const char* route;
    bool relational;
  };
  const std::vector<Case> cases = {
      {"SELECT * FROM c WHERE vector NEAR $v AND k = 1 LIMIT 3", "select", false},
      {"SELECT * FROM c ORDER BY price LIMIT 3", "ordered_walk", false},
      {"SELECT * FROM c WHERE similarity(vector, $v) > 1.5 OR k = 2 LIMIT 4", "union", false},
      {"SELECT * FROM c WHERE NOT similarity(vector, $v) > 2.5 LIMIT 4", "not_similarity", false},
      {"SELECT * FROM c WHERE vector SPARSE_NEAR {2: 1.0} LIMIT 3", "sparse", false},
      {"SELECT * FROM c WHERE vector NEAR $v AND vector SPARSE_NEAR {2: 1.0} LIMIT 4", "hybrid",
       false},
      {"SELECT * FROM c WHERE vector NEAR_FUSED [$v, $w] USING FUSION 'rrf' LIMIT 4", "fused",
       false},
      {"SELECT k, COUNT(*) FROM c GROUP BY k", "select", false},
      {"SELECT k, COUNT(*) FROM c GROUP BY k", "relational", true},
  };
  for (const Case& c : cases) {
    auto parsed = helvoql::parse_query(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    auto planned = plan_select_statement(fx.collection(), *parsed, p, {}, c.relational);
    ASSERT_TRUE(planned.has_value()) << c.text << ": " << planned.error().message();
    ASSERT_TRUE((*planned)->plan.has_value()) << c.text;
    EXPECT_EQ(helvoql::select_route_name(*(*planned)->plan), c.route) << c.text;
    ExecutionTrace trace;
    ExecutionOptions options;
    options.trace = &trace;
    if (c.relational) {
      options.hooks.execute_relational =
          relational_hook([](std::string_view) -> CollectionHandle { return nullptr; }, options);
    }
    auto rows = fx.run(c.text, p, options);
    ASSERT_TRUE(rows.has_value()) << c.text << ": " << rows.error().message();
    EXPECT_FALSE(rows->empty()) << c.text;
    EXPECT_EQ(trace.route, c.route) << c.text;
  }
}

TEST_F(SelectExecutorTest, CompoundStatements) {
  // A LIMIT written on a later SELECT is that branch's, replaced by 100000: nothing is cut.
  const auto unioned =
      fx_.ids("SELECT * FROM c WHERE cat = 'c1' UNION SELECT * FROM c WHERE cat = 'c2' LIMIT 7");
  EXPECT_EQ(unioned.size(), 8U);
  for (const std::uint64_t id : unioned) EXPECT_TRUE(id % 10 == 1 || id % 10 == 2) << id;
  EXPECT_EQ(fx_.ids("SELECT * FROM c WHERE cat = 'c1' UNION ALL SELECT * FROM c WHERE sub = 's1' "
                    "LIMIT 100")
                .size(),
            6U);
  EXPECT_EQ(fx_.ids("SELECT * FROM c WHERE cat = 'c1' INTERSECT SELECT * FROM c WHERE sub = 's1' "
                    "LIMIT 100")
                .size(),
            2U);
  EXPECT_EQ(fx_.ids("SELECT * FROM c WHERE cat = 'c1' EXCEPT SELECT * FROM c WHERE sub = 's1' "
                    "LIMIT 100")
                .size(),
            2U);
}

TEST_F(SelectExecutorTest, LetValuesOrderAndLandInThePayload) {
  auto rows = fx_.run("LET x = price * 2 SELECT * FROM c WHERE cat = 'c5' ORDER BY x LIMIT 2",
                      vector_param(1));
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_EQ(rows->size(), 2U);
  EXPECT_EQ((*rows)[0].point.id, 35U);
  EXPECT_EQ((*rows)[0].point.payload->find("x")->number_as_double(), 130.0);
}

// Window numbers are written into each row's payload before the statement's own ORDER BY.
TEST_F(SelectExecutorTest, WindowNumbersPerPartition) {
  auto rows = fx_.run(
      "SELECT cat, ROW_NUMBER() OVER (PARTITION BY cat ORDER BY price DESC) AS r FROM c WHERE cat "
      "IN ('c1', 'c2') ORDER BY price LIMIT 8");
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  std::vector<std::pair<std::uint64_t, std::uint64_t>> got;
  for (const auto& row : *rows) {
    const JsonValue* r = row.point.payload->find("r");
    ASSERT_NE(r, nullptr) << row.point.id;
    got.emplace_back(row.point.id, r->as_unsigned());
  }
  // Cheapest first; in each category the dearest point (the lowest id) is number 1.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected = {
      {32, 4}, {31, 4}, {22, 3}, {21, 3}, {12, 2}, {11, 2}, {2, 1}, {1, 1}};
  EXPECT_EQ(got, expected);
}

TEST_F(SelectExecutorTest, VectorHitsGroupedByCategory) {
  auto rows = fx_.run(
      "SELECT cat, MAX(score), AVG(score), COUNT(*) FROM c WHERE vector NEAR $v AND price > 80 "
      "GROUP BY cat ORDER BY cat LIMIT 3",
      vector_param(1));
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_EQ(rows->size(), 3U);
  const JsonValue& first = *(*rows)[0].point.payload;
  EXPECT_EQ(first.find("cat")->as_string(), "c0");
  EXPECT_EQ(first.find("Count_*")->type(), JsonValue::Type::null);
  // c0 holds 10 (distance 9) of the points priced above 80.
  EXPECT_FLOAT_EQ(static_cast<float>(first.find("max_score")->number_as_double()), 9.0F);
}

// A scan that stops at its LIMIT walks the live payload map: between statements points are
// upserted, rewritten and deleted at random, and every answer is checked against the set of
// payloads written so far (each row matches and is live, and the count is min(limit, matches)).
TEST(SelectScanTest, EarlyStoppingScanSeesEveryChangeSinceTheLastStatement) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  CollectionConfig config = select_config(0);
  config.metadata_only = true;
  SelectFixture fx(std::move(config));
  std::map<std::uint64_t, int> written;  // id -> its "cat" number
  for (int round = 0; round < 60; ++round) {
    std::vector<Point> points;
    for (int i = 0; i < 8; ++i) {
      const std::uint64_t id = 1 + rng() % 200;
      const int cat = static_cast<int>(rng() % 4);
      points.push_back(
          SelectFixture::point(id, {}, R"({"cat":"c)" + std::to_string(cat) + R"("})"));
    }
    for (const Point& p : points) written[p.id] = p.payload->find("cat")->as_string()[1] - '0';
    fx.upsert(std::move(points));
    std::vector<std::uint64_t> gone;
    for (int i = 0; i < 5; ++i) gone.push_back(1 + rng() % 200);
    ASSERT_TRUE(fx.collection().delete_points(gone).has_value());
    for (const std::uint64_t id : gone) written.erase(id);
    const int cat = static_cast<int>(rng() % 4);
    const std::size_t limit = 1 + rng() % 12;
    std::size_t matching = 0;
    for (const auto& [id, c] : written) matching += c == cat ? 1 : 0;
    const auto ids = fx.ids("SELECT * FROM c WHERE cat = 'c" + std::to_string(cat) + "' LIMIT " +
                            std::to_string(limit));
    ASSERT_EQ(ids.size(), std::min(limit, matching)) << "round " << round;
    std::set<std::uint64_t> distinct;
    for (const std::uint64_t id : ids) {
      ASSERT_TRUE(written.contains(id)) << "deleted point " << id << " answered";
      EXPECT_EQ(written[id], cat) << "point " << id;
      EXPECT_TRUE(distinct.insert(id).second) << "point " << id << " answered twice";
    }
  }
}

}  // namespace
}  // namespace helvodb::exec
