// EXPLAIN's plan and text through the query entry, and the plan cache: what EXPLAIN reports
// after a SELECT ran, what makes it miss, and the cache's two tiers on their own.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "helvodb/exec/compound_query.h"
#include "helvodb/exec/explain_plan.h"
#include "helvodb/exec/plan_cache.h"
#include "helvodb/exec/select_executor.h"
#include "helvodb/helvoql/parser/parse_query.h"
#include "statement_support.h"
#include "support/temp_dir.h"

namespace helvodb {
namespace {

using testing::answer_of;
using testing::run_statement;

class ExplainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Database::open(tmp_.path());
    ASSERT_TRUE(opened.has_value());
    db_ = *opened;
    ASSERT_EQ(answer_of(*db_, "CREATE COLLECTION docs (dimension = 2)"), "");
    params_.set("v", JsonValue(JsonArray{JsonValue(0.6), JsonValue(0.8)}));
    params_.set("w", JsonValue(JsonArray{JsonValue(1.0), JsonValue(0.0)}));
    ASSERT_EQ(answer_of(*db_,
                        "INSERT INTO docs (id, vector, category) VALUES (1, $v, 'tech'), "
                        "(2, $w, 'art')",
                        params_)
                  .substr(0, 1),
              "1");
  }

  // The EXPLAIN row's "tree" text and its "plan" object.
  std::pair<std::string, JsonValue> explain(std::string_view select) {
    auto rows = run_statement(*db_, "EXPLAIN " + std::string(select), params_);
    EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().message());
    if (!rows || rows->size() != 1) return {};
    const JsonValue& payload = *rows->front().point.payload;
    return {payload.find("tree")->as_string(), *payload.find("plan")};
  }
  std::string cache_lines(std::string_view select) {
    const std::string tree = explain(select).first;
    const auto at = tree.find("Cache hit: ");
    return at == std::string::npos ? tree : tree.substr(at);
  }

  tavlo::testing::TempDir tmp_{"helvo-explain"};
  std::shared_ptr<Database> db_;
  helvoql::QueryParameters params_;
};

constexpr const char* kGolden =
    "SELECT * FROM docs WHERE vector NEAR $v AND category = 'tech' LIMIT 5";

TEST_F(ExplainTest, GoldenTextWithoutStatistics) {
  const auto [tree, plan] = explain(kGolden);
  EXPECT_EQ(tree,
            "Query Plan:\n"
            "├─ VectorSearch\n"
            "│  ├─ Collection: docs\n"
            "│  ├─ ef_search: 100\n"
            "│  └─ Candidates: 5\n"
            "├─ Filter\n"
            "│  ├─ Conditions: category = ?\n"
            "│  └─ Selectivity: 50.0%\n"
            "└─ Limit: 5\n"
            "\n"
            "Estimated cost: 0.106ms\n"
            "Index used: HNSW\n"
            // The run's choice on two points: filter first, then score the survivors.
            "Filter strategy: pre-filtering (high selectivity)\n"
            // The plan the run takes: the exact scan of the filter's points.
            "Run strategy: GraphFirst\n"
            "Candidate path: near_scan\n"
            "Cache hit: false\n"
            "Plan reuse count: 0\n");
  EXPECT_EQ(plan.find("cache_hit")->as_bool(), false);
  EXPECT_EQ(plan.find("run_strategy")->as_string(), "GraphFirst");
  EXPECT_EQ(plan.find("candidate_path")->as_string(), "near_scan");
  EXPECT_EQ(plan.find("plan_reuse_count")->as_unsigned(), 0u);
}

TEST_F(ExplainTest, CostsAndFilterStrategies) {
  // A table scan, a filter of one leaf and a limit: 1.0 + 1.0 + 0.005 + 0.001.
  EXPECT_NEAR(explain("SELECT * FROM docs WHERE category = 'tech' LIMIT 5")
                  .second.find("estimated_cost_ms")
                  ->number_as_double(),
              2.006, 1e-12);
  struct Case {
    const char* where;
    const char* selectivity;
  };
  const std::vector<Case> cases = {
      {"vector NEAR $v AND a = 1 AND b = 2 AND c = 3", "12.5%"},
      {"vector NEAR $v AND a = 1 AND b = 2 AND c = 3 AND d = 4", "6.2%"},
  };
  const auto strategy_text = [](helvoql::ExecutionStrategy strategy) -> std::string {
    switch (strategy) {
      case helvoql::ExecutionStrategy::VectorFirst:
        return "post-filtering (low selectivity)";
      case helvoql::ExecutionStrategy::GraphFirst:
        return "pre-filtering (high selectivity)";
      case helvoql::ExecutionStrategy::Parallel:
        return "parallel (index search beside a filtered scan)";
    }
    return "";
  };
  auto docs = db_->resolve_collection("docs");
  ASSERT_TRUE(docs.has_value());
  for (const Case& c : cases) {
    const std::string select = std::string("SELECT * FROM docs WHERE ") + c.where;
    const auto [tree, plan] = explain(select);
    EXPECT_NE(tree.find(std::string("Selectivity: ") + c.selectivity), std::string::npos) << tree;
    // The strategy and candidate path EXPLAIN prints are the ones the run takes.
    const auto parsed = helvoql::parse_query(select);
    ASSERT_TRUE(parsed.has_value());
    exec::ExecutionTrace trace;
    exec::ExecutionOptions options;
    options.trace = &trace;
    ASSERT_TRUE(exec::execute_query(**docs, *parsed, params_, options).has_value());
    ASSERT_TRUE(trace.strategy.has_value());
    EXPECT_NE(tree.find("Filter strategy: " + strategy_text(*trace.strategy)), std::string::npos)
        << tree;
    EXPECT_NE(tree.find("Run strategy: " +
                        std::string(helvoql::execution_strategy_name(*trace.strategy)) + "\n"),
              std::string::npos)
        << tree;
    EXPECT_NE(tree.find("Candidate path: " + trace.candidate_path + "\n"), std::string::npos)
        << tree;
  }
  // A MATCH plan traversing from two labels at depth 2: 1.0 + 2 x 0.05 + 0.1.
  helvoql::MatchClause clause;
  const auto match = exec::build_match_plan(
      clause, exec::MatchPlanShape{"GraphFirst", {"Doc", "Tag"}, 2, false, std::nullopt});
  EXPECT_NEAR(match.estimated_cost_ms, 1.2, 1e-12);
  EXPECT_FALSE(match.index_used.has_value());
  EXPECT_NE(exec::format_query_plan(match).find("└─ MatchTraversal\n   ├─ Strategy: GraphFirst\n"
                                                "   ├─ Start Labels: [Doc, Tag]\n"
                                                "   ├─ Max Depth: 2\n"
                                                "   ├─ Relationships: 0\n"
                                                "   └─ Similarity: no\n"),
            std::string::npos);
}

// A statement another executor runs whole prints that route and no candidate node; the
// ordinary path prints its candidate path and no route.
TEST_F(ExplainTest, RouteLinesNameTheExecutorThatRuns) {
  struct Case {
    const char* select;
    const char* route;  // "" for none
    const char* path;   // "" for none
  };
  const std::vector<Case> cases = {
      {"SELECT category, COUNT(*) FROM docs GROUP BY category", "relational", ""},
      {"SELECT * FROM docs WHERE similarity(vector, $v) > 0.5 OR category = 'art'", "union", ""},
      {"SELECT * FROM docs WHERE NOT similarity(vector, $v) > 0.5", "not_similarity", ""},
      {"SELECT * FROM docs WHERE category = 'art'", "", "scan"},
  };
  for (const Case& c : cases) {
    const auto [tree, plan] = explain(c.select);
    const auto line_of = [&](const std::string& label) {
      const auto at = tree.find(label);
      if (at == std::string::npos) return std::string();
      return tree.substr(at + label.size(), tree.find('\n', at) - at - label.size());
    };
    EXPECT_EQ(line_of("Route: "), c.route) << tree;
    EXPECT_EQ(line_of("Candidate path: "), c.path) << tree;
    const JsonValue* route = plan.find("route");
    EXPECT_EQ(route != nullptr ? route->as_string() : "", c.route) << c.select;
  }
}

TEST_F(ExplainTest, PlanCacheCountsExplainHitsUntilTheDataChanges) {
  EXPECT_EQ(cache_lines(kGolden), "Cache hit: false\nPlan reuse count: 0\n");
  EXPECT_EQ(cache_lines(kGolden), "Cache hit: false\nPlan reuse count: 0\n");
  ASSERT_TRUE(run_statement(*db_, kGolden, params_).has_value());
  EXPECT_EQ(cache_lines(kGolden), "Cache hit: true\nPlan reuse count: 1\n");
  // Running the SELECT again neither replaces nor counts the entry.
  ASSERT_TRUE(run_statement(*db_, kGolden, params_).has_value());
  EXPECT_EQ(cache_lines(kGolden), "Cache hit: true\nPlan reuse count: 2\n");
  // Whitespace and keyword case parse to the same statement.
  EXPECT_EQ(cache_lines("select *  from docs where vector near $v and category = 'tech' limit 5"),
            "Cache hit: true\nPlan reuse count: 3\n");

  ASSERT_EQ(answer_of(*db_, "INSERT INTO docs (id, vector) VALUES (3, $w)", params_).substr(0, 1),
            "3");
  EXPECT_EQ(cache_lines(kGolden), "Cache hit: false\nPlan reuse count: 0\n");
  ASSERT_TRUE(run_statement(*db_, kGolden, params_).has_value());
  EXPECT_EQ(cache_lines(kGolden), "Cache hit: true\nPlan reuse count: 1\n");

  ASSERT_TRUE(run_statement(*db_, "ANALYZE docs").has_value());
  EXPECT_EQ(cache_lines(kGolden), "Cache hit: false\nPlan reuse count: 0\n");
  ASSERT_TRUE(run_statement(*db_, kGolden, params_).has_value());
  EXPECT_EQ(cache_lines(kGolden), "Cache hit: true\nPlan reuse count: 1\n");

  // Any collection created anywhere in the database moves the schema generation.
  ASSERT_EQ(answer_of(*db_, "CREATE METADATA COLLECTION other"), "");
  EXPECT_EQ(cache_lines(kGolden), "Cache hit: false\nPlan reuse count: 0\n");

  // A SELECT that fails records nothing.
  const char* missing = "SELECT * FROM nowhere WHERE a = 1";
  EXPECT_FALSE(run_statement(*db_, missing).has_value());
  EXPECT_EQ(cache_lines(missing), "Cache hit: false\nPlan reuse count: 0\n");
}

TEST_F(ExplainTest, CachedPlanRunsForTheSameParametersOnly) {
  const std::string select = "SELECT * FROM docs WHERE category = $c";
  const auto parsed = helvoql::parse_query(select);
  ASSERT_TRUE(parsed.has_value());
  const auto ids_for = [&](const char* category) {
    helvoql::QueryParameters p = params_;
    p.set("c", JsonValue(category));
    auto rows = db_->execute_query(*parsed, p);
    std::vector<std::uint64_t> ids;
    if (rows) {
      for (const SearchResult& row : *rows) ids.push_back(row.point.id);
    }
    return std::make_pair(ids, p);
  };
  const auto [tech, tech_params] = ids_for("tech");
  EXPECT_EQ(tech, std::vector<std::uint64_t>{1});
  // The run filed the plan it ran, keyed by the statement with its parameter values.
  const auto entry = db_->plan_cache().find(db_->compute_plan_cache_key(*parsed, tech_params));
  ASSERT_NE(entry, nullptr);
  ASSERT_NE(entry->select, nullptr);
  ASSERT_TRUE(entry->select->plan.has_value());
  EXPECT_EQ(entry->plan.candidate_path,
            std::string(helvoql::candidate_path_name(entry->select->plan->candidates.path)));
  // Another value is another statement: its own plan and its own rows, never the cached ones.
  EXPECT_EQ(ids_for("art").first, std::vector<std::uint64_t>{2});
  EXPECT_EQ(ids_for("none").first, std::vector<std::uint64_t>{});
  // The first value again runs its cached plan, which stays the one filed.
  EXPECT_EQ(ids_for("tech").first, std::vector<std::uint64_t>{1});
  EXPECT_EQ(db_->plan_cache().find(db_->compute_plan_cache_key(*parsed, tech_params)), entry);
  // A write makes the entry unreachable; the next run plans again and answers the new rows.
  ASSERT_EQ(
      answer_of(*db_, "INSERT INTO docs (id, vector, category) VALUES (4, $w, 'tech')", params_)
          .substr(0, 1),
      "4");
  EXPECT_EQ(ids_for("tech").first, (std::vector<std::uint64_t>{1, 4}));
}

TEST_F(ExplainTest, LargeParametersShareOneEntryThatKeepsNoPlan) {
  const auto parsed = helvoql::parse_query("SELECT * FROM docs WHERE category = $c");
  ASSERT_TRUE(parsed.has_value());
  // A value past the keyed size (as a query vector is) leaves the parameters out of the key.
  const auto params_for = [&](const char* category) {
    helvoql::QueryParameters p = params_;
    p.set("c", JsonValue(category));
    p.set("pad", JsonValue(std::string(exec::kMaxKeyedParameterBytes, 'x')));
    return p;
  };
  const auto ids_for = [&](const char* category) {
    std::vector<std::uint64_t> ids;
    if (auto rows = db_->execute_query(*parsed, params_for(category))) {
      for (const SearchResult& row : *rows) ids.push_back(row.point.id);
    }
    return ids;
  };
  EXPECT_EQ(ids_for("tech"), std::vector<std::uint64_t>{1});
  const exec::PlanCacheKey key = db_->compute_plan_cache_key(*parsed, params_for("tech"));
  EXPECT_FALSE(key.bound);
  const auto entry = db_->plan_cache().find(key);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->select, nullptr);
  // Every value finds that entry and still answers its own rows.
  EXPECT_EQ(db_->plan_cache().find(db_->compute_plan_cache_key(*parsed, params_for("art"))), entry);
  EXPECT_EQ(ids_for("art"), std::vector<std::uint64_t>{2});
  // The same text without parameters is another entry.
  EXPECT_TRUE(db_->compute_plan_cache_key(*parsed, {}).bound);
  EXPECT_NE(db_->plan_cache().find(db_->compute_plan_cache_key(*parsed, {})), entry);
}

// Texts run through the database's parse cache find their key by the text; the key must be the
// one the statement's canonical form gives under the current generations, always.
TEST_F(ExplainTest, StatementTextsShareTheCanonicalPlanUntilAWrite) {
  const std::vector<std::string> spellings = {
      "SELECT * FROM docs WHERE category = $c",
      "select * from docs where category = $c",
      "SELECT  *\n  FROM docs\tWHERE category=$c",
  };
  helvoql::QueryParameters tech = params_;
  tech.set("c", JsonValue("tech"));
  const auto ids_of = [&](const Database::ParsedStatement& statement,
                          const helvoql::QueryParameters& p) {
    std::vector<std::uint64_t> ids;
    auto rows = db_->execute_query(statement, p);
    EXPECT_TRUE(rows.has_value()) << statement.text();
    if (rows) {
      for (const SearchResult& row : *rows) ids.push_back(row.point.id);
    }
    return ids;
  };
  std::vector<Database::ParsedStatement> statements;
  for (const auto& text : spellings) {
    auto parsed = db_->parse_statement(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    statements.push_back(std::move(*parsed));
  }
  std::shared_ptr<exec::CachedPlan> canonical;
  for (const auto& statement : statements) {
    SCOPED_TRACE(std::string(statement.text()));
    EXPECT_EQ(ids_of(statement, tech), std::vector<std::uint64_t>{1});
    const auto by_text = db_->statement_plan_cache_key(statement.query(), tech, statement.text());
    // Found again by the text: the same filed key, equal to the canonical one.
    EXPECT_EQ(db_->statement_plan_cache_key(statement.query(), tech, statement.text()), by_text);
    EXPECT_EQ(*by_text, db_->compute_plan_cache_key(statement.query(), tech));
    const auto entry = db_->plan_cache().find(*by_text);
    ASSERT_NE(entry, nullptr);
    if (!canonical) canonical = entry;
    EXPECT_EQ(entry, canonical) << "a spelling planned a statement of its own";
  }
  ASSERT_NE(canonical->select, nullptr);
  // Another value of the same text is another plan.
  helvoql::QueryParameters art = params_;
  art.set("c", JsonValue("art"));
  EXPECT_EQ(ids_of(statements[0], art), std::vector<std::uint64_t>{2});
  EXPECT_NE(db_->plan_cache().find(
                *db_->statement_plan_cache_key(statements[0].query(), art, statements[0].text())),
            canonical);

  // A write between two runs of the same text: the filed key no longer answers.
  const auto before =
      db_->statement_plan_cache_key(statements[0].query(), tech, statements[0].text());
  ASSERT_EQ(
      answer_of(*db_, "INSERT INTO docs (id, vector, category) VALUES (4, $w, 'tech')", params_)
          .substr(0, 1),
      "4");
  EXPECT_EQ(ids_of(statements[0], tech), (std::vector<std::uint64_t>{1, 4}));
  const auto after =
      db_->statement_plan_cache_key(statements[0].query(), tech, statements[0].text());
  EXPECT_FALSE(*after == *before);
  EXPECT_EQ(*after, db_->compute_plan_cache_key(statements[0].query(), tech));
  const auto replanned = db_->plan_cache().find(*after);
  ASSERT_NE(replanned, nullptr);
  EXPECT_NE(replanned, canonical);
  // Every spelling reaches the new entry, and new statistics move them all again.
  for (const auto& statement : statements) {
    EXPECT_EQ(ids_of(statement, tech), (std::vector<std::uint64_t>{1, 4}));
    EXPECT_EQ(db_->plan_cache().find(
                  *db_->statement_plan_cache_key(statement.query(), tech, statement.text())),
              replanned);
  }
  ASSERT_TRUE(run_statement(*db_, "ANALYZE docs").has_value());
  EXPECT_EQ(*db_->statement_plan_cache_key(statements[1].query(), tech, statements[1].text()),
            db_->compute_plan_cache_key(statements[1].query(), tech));
  EXPECT_EQ(ids_of(statements[1], tech), (std::vector<std::uint64_t>{1, 4}));
}

// Seeded soak: writes, statistics, new collections and parameter values interleaved with runs
// of several spellings; every run answers the rows a plain filter over the written points gives,
// and the key found by the text is always the one the canonical form gives.
TEST_F(ExplainTest, StatementTextKeysFollowEveryGenerationSoak) {
  const std::uint64_t seed = std::random_device{}();
  std::printf("statement-key soak seed %llu\n", static_cast<unsigned long long>(seed));
  std::mt19937_64 rng(seed);
  const std::vector<std::string> spellings = {
      "SELECT * FROM docs WHERE category = $c LIMIT 100",
      "select * from docs where category = $c limit 100",
      "SELECT *  FROM docs WHERE category = $c\nLIMIT 100",
      "SELECT * FROM docs WHERE category = $c AND id >= 0 LIMIT 100",
  };
  const std::vector<std::string> categories = {"tech", "art", "misc"};
  std::map<std::uint64_t, std::string> model = {{1, "tech"}, {2, "art"}};
  std::uint64_t next_id = 5;
  int other = 0;
  for (int step = 0; step < 300; ++step) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step));
    const auto roll = rng() % 20;
    if (roll == 0) {
      const std::string category = categories[rng() % categories.size()];
      const std::string insert = "INSERT INTO docs (id, vector, category) VALUES (" +
                                 std::to_string(next_id) + ", $w, '" + category + "')";
      ASSERT_TRUE(run_statement(*db_, insert, params_).has_value());
      model[next_id++] = category;
      continue;
    }
    if (roll == 1) {
      ASSERT_TRUE(run_statement(*db_, "ANALYZE docs").has_value());
      continue;
    }
    if (roll == 2) {
      const std::string create = "CREATE METADATA COLLECTION other" + std::to_string(other++);
      ASSERT_EQ(answer_of(*db_, create), "");
      continue;
    }
    auto statement = db_->parse_statement(spellings[rng() % spellings.size()]);
    ASSERT_TRUE(statement.has_value());
    helvoql::QueryParameters p = params_;
    const std::string category = categories[rng() % categories.size()];
    p.set("c", JsonValue(category));
    if (rng() % 8 == 0) p.set("pad", JsonValue(std::string(exec::kMaxKeyedParameterBytes, 'x')));
    EXPECT_EQ(*db_->statement_plan_cache_key(statement->query(), p, statement->text()),
              db_->compute_plan_cache_key(statement->query(), p));
    auto rows = db_->execute_query(*statement, p);
    ASSERT_TRUE(rows.has_value());
    std::vector<std::uint64_t> ids;
    for (const SearchResult& row : *rows) ids.push_back(row.point.id);
    std::ranges::sort(ids);
    std::vector<std::uint64_t> expected;
    for (const auto& [id, c] : model) {
      if (c == category) expected.push_back(id);
    }
    ASSERT_EQ(ids, expected) << statement->text() << " c=" << category;
  }
}

TEST_F(ExplainTest, LimitLineSaysWhetherTheStatementWroteOne) {
  const std::string defaulted = explain("SELECT * FROM docs WHERE category = 'tech'").first;
  EXPECT_NE(defaulted.find("Limit: 10 (default)\n"), std::string::npos) << defaulted;
  const std::string written = explain(kGolden).first;
  EXPECT_NE(written.find("Limit: 5\n"), std::string::npos) << written;
  EXPECT_EQ(written.find("(default)"), std::string::npos) << written;
  // A full-text MATCH shows among the filter's conditions.
  const std::string text = explain("SELECT * FROM docs WHERE category MATCH 'tech'").first;
  EXPECT_NE(text.find("category MATCH ?"), std::string::npos) << text;
}

TEST_F(ExplainTest, AnalyzeRenumbersTheGraphBreadthFirst) {
  ASSERT_EQ(answer_of(*db_, "CREATE COLLECTION big (dimension = 4)"), "");
  auto big = writable(db_->resolve_collection("big"));
  ASSERT_TRUE(big.has_value());
  std::vector<Point> points;
  for (std::uint64_t id = 1; id <= 1200; ++id) {
    Point p;
    p.id = id;
    p.vector = {static_cast<float>(id % 17), static_cast<float>(id % 29),
                static_cast<float>(id % 7), 1.0F};
    points.push_back(std::move(p));
  }
  ASSERT_TRUE(big->upsert(std::move(points)).has_value());
  const auto entry_and_first_neighbours = [&] {
    return big->index->read([](const std::unique_ptr<HnswIndex>& index) {
      const NativeHnsw& graph = index->graph();
      const std::size_t entry = graph.entry_point();
      return std::make_pair(entry, graph.neighbors(entry, 0));
    });
  };
  ASSERT_EQ(big->index->read(
                [](const std::unique_ptr<HnswIndex>& index) { return index->graph().count(); }),
            1200U);
  const auto [entry_before, neighbours_before] = entry_and_first_neighbours();
  const auto search = [&] { return big->search(std::vector<float>{3, 5, 2, 1}, 5); };
  const auto answer_before = search();
  ASSERT_TRUE(answer_before.has_value());

  ASSERT_TRUE(answer_of(*db_, "ANALYZE big").starts_with("0 ")) << answer_of(*db_, "ANALYZE big");
  // The entry point becomes node 0 and its layer-0 neighbours follow it in list order.
  const auto [entry_after, neighbours_after] = entry_and_first_neighbours();
  EXPECT_EQ(entry_after, 0U);
  std::vector<std::size_t> expected;
  for (std::size_t i = 0; i < neighbours_after.size(); ++i) expected.push_back(i + 1);
  EXPECT_EQ(neighbours_after, expected);
  EXPECT_EQ(neighbours_after.size(), neighbours_before.size());
  EXPECT_FALSE(entry_before == 0 && neighbours_before == expected);  // it was not so before
  // Searches answer as before (equal scores may come in another order).
  const auto answer_after = search();
  ASSERT_TRUE(answer_after.has_value());
  ASSERT_EQ(answer_after->size(), answer_before->size());
  for (std::size_t i = 0; i < answer_after->size(); ++i) {
    EXPECT_EQ((*answer_after)[i].score, (*answer_before)[i].score) << i;
  }
}

TEST_F(ExplainTest, AnalyzeWritesStatisticsThatExplainReads) {
  const auto analyzed = answer_of(*db_, "ANALYZE docs");
  EXPECT_NE(analyzed.find("\"total_points\":2"), std::string::npos) << analyzed;
  EXPECT_TRUE(std::filesystem::exists(tmp_.path() / "docs" / "collection.stats.json"));
  const auto [tree, plan] = explain("SELECT * FROM docs WHERE category = 'tech'");
  EXPECT_NE(tree.find("Estimation method: "), std::string::npos) << tree;
  EXPECT_EQ(answer_of(*db_, "ANALYZE `..`"),
            "[HELVO-034] Invalid collection name '..': path traversal is not allowed");
  EXPECT_TRUE(answer_of(*db_, "ANALYZE nowhere").starts_with("[HELVO-002]"));
}

exec::PlanCacheKey key_of(int n) {
  exec::PlanCacheKey key;
  key.text = std::make_shared<const std::string>("statement " + std::to_string(n));
  key.text_hash = static_cast<std::uint64_t>(n);
  return key;
}

TEST(PlanCacheTiers, HotCapacityAndWarmEviction) {
  exec::PlanCache tiers(4, 6);
  for (int i = 0; i < 7; ++i) tiers.insert(key_of(i), std::make_shared<exec::CachedPlan>());
  EXPECT_EQ(tiers.hot_size(), 4u);
  EXPECT_EQ(tiers.warm_size(), 6u);

  // With no room in the hot tier, presence is the warm tier's least-recently-used order alone.
  exec::PlanCache cache(0, 6);
  for (int i = 0; i < 7; ++i) cache.insert(key_of(i), std::make_shared<exec::CachedPlan>());
  EXPECT_EQ(cache.hot_size(), 0u);
  EXPECT_FALSE(cache.contains(key_of(0)));
  for (int i = 1; i < 7; ++i) EXPECT_TRUE(cache.contains(key_of(i))) << i;
  // A lookup moves a warm entry to the warm tier's end: the next eviction takes another.
  ASSERT_NE(cache.get(key_of(1)), nullptr);
  cache.insert(key_of(7), std::make_shared<exec::CachedPlan>());
  EXPECT_TRUE(cache.contains(key_of(1)));
  EXPECT_FALSE(cache.contains(key_of(2)));
  EXPECT_EQ(cache.get(key_of(1))->reuse_count.load(), 2u);
  EXPECT_EQ(cache.get(key_of(99)), nullptr);
  EXPECT_EQ(cache.hits(), 2u);
  EXPECT_EQ(cache.misses(), 1u);
  // Keys differ by any generation, even with one text.
  exec::PlanCacheKey moved = key_of(1);
  moved.write_generations.push_back(1);
  EXPECT_FALSE(cache.contains(moved));
}

TEST(PlanCacheTiers, DefaultCapacities) {
  exec::PlanCache cache;
  for (int i = 0; i < 1001; ++i) cache.insert(key_of(i), std::make_shared<exec::CachedPlan>());
  EXPECT_EQ(cache.hot_size(), 1000u);
  EXPECT_EQ(cache.warm_size(), 1001u);
}

SearchResult row(std::uint64_t id, float score) {
  SearchResult r;
  r.point.id = id;
  r.score = score;
  return r;
}

std::string ids_and_scores(const exec::Rows& rows) {
  std::string out;
  for (const auto& r : rows) {
    out += std::to_string(r.point.id) + ":" + std::to_string(static_cast<int>(r.score * 10)) + " ";
  }
  return out;
}

TEST(SetOperations, MergeByIdWithTheHigherScore) {
  using Op = helvoql::SetOperator;
  const exec::Rows left = {row(7, 0.4f), row(1, 0.2f), row(3, 0.8f)};
  const exec::Rows right = {row(7, 0.9f), row(5, 0.1f)};
  struct Case {
    Op op;
    exec::Rows left;
    exec::Rows right;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {Op::Union, left, right, "7:9 3:8 1:2 5:1 "},
      {Op::UnionAll, left, right, "7:9 3:8 7:4 1:2 5:1 "},
      {Op::Intersect, left, right, "7:9 "},
      {Op::Except, left, right, "3:8 1:2 "},
      {Op::Except, left, {}, "3:8 7:4 1:2 "},
      // Equal scores: the left row stays.
      {Op::Union, {row(7, 0.5f)}, {row(7, 0.5f)}, "7:5 "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ids_and_scores(exec::apply_set_operation(c.left, c.right, c.op)), c.expected)
        << static_cast<int>(c.op);
  }
  exec::Rows big_left, big_right;
  for (std::uint64_t i = 0; i < 80000; ++i) {
    big_left.push_back(row(i, static_cast<float>(i)));
    big_right.push_back(row(100000 + i, static_cast<float>(i) + 0.5f));
  }
  const auto merged = exec::apply_set_operation(big_left, big_right, Op::Union);
  ASSERT_EQ(merged.size(), exec::kCompoundRowCap);
  EXPECT_EQ(merged.front().point.id, 100000u + 79999u);
  // Two rows per whole score from 79999 down: the cap keeps scores 79999.5 to 30000.
  EXPECT_EQ(merged.back().score, 30000.0f);
}

TEST_F(ExplainTest, CompoundChainsMergeLeftToRightAndTheFirstLimitCuts) {
  ASSERT_EQ(answer_of(*db_, "CREATE METADATA COLLECTION m"), "");
  ASSERT_FALSE(answer_of(*db_,
                         "INSERT INTO m (id, n, k) VALUES (1, 1, 'a'), (2, 2, 'a'), (3, 3, "
                         "'b')")
                   .starts_with("["));
  // (A EXCEPT B) UNION C; rows of equal score come in no defined order.
  std::string merged = answer_of(*db_,
                                 "SELECT * FROM m WHERE k = 'a' EXCEPT SELECT * FROM m WHERE n = 1 "
                                 "UNION SELECT * FROM m WHERE n = 3");
  EXPECT_TRUE(merged == "2 {\"k\":\"a\",\"n\":2}\n3 {\"k\":\"b\",\"n\":3}" ||
              merged == "3 {\"k\":\"b\",\"n\":3}\n2 {\"k\":\"a\",\"n\":2}")
      << merged;
  // The first SELECT's LIMIT cuts the merged list; a later one's does not limit its branch.
  merged = answer_of(*db_, "SELECT * FROM m LIMIT 1 UNION ALL SELECT * FROM m LIMIT 1");
  EXPECT_EQ(std::count(merged.begin(), merged.end(), '\n'), 0) << merged;
  merged = answer_of(*db_, "SELECT * FROM m LIMIT 5 UNION ALL SELECT * FROM m LIMIT 1");
  EXPECT_EQ(std::count(merged.begin(), merged.end(), '\n'), 4) << merged;
}

}  // namespace
}  // namespace helvodb
