// The plan of the ordinary SELECT path: which candidate path the planner picks from what the
// indexes answer (and which questions it asks on the way), the strategy of a filtered NEAR with
// its index width and walk, and the steps after the candidates in the order the run takes them.

#include "helvodb/helvoql/planner/run_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "helvodb/helvoql/ast/condition_functions.h"
#include "helvodb/helvoql/parser/parse_query.h"

namespace helvodb::helvoql {
namespace {

// Answers the planner's questions from a script and records which were asked.
struct ScriptedFacts final : CandidateFacts {
  std::optional<std::uint64_t> filter_ids;
  std::optional<std::uint64_t> equality_ids;
  bool conjunct = false;
  bool mirror = false;
  bool like = false;
  bool graph = false;
  std::vector<std::string> asked;

  std::optional<std::uint64_t> filter_index_ids() override {
    asked.emplace_back("filter");
    return filter_ids;
  }
  std::optional<std::uint64_t> equality_index_ids() override {
    asked.emplace_back("equality");
    return equality_ids;
  }
  bool conjunct_equality_index() override {
    asked.emplace_back("conjunct");
    return conjunct;
  }
  bool mirror_answers(std::uint64_t) override {
    asked.emplace_back("mirror");
    return mirror;
  }
  bool like_answers(std::uint64_t) override {
    asked.emplace_back("like");
    return like;
  }
  bool graph_pattern_ids() override {
    asked.emplace_back("graph");
    return graph;
  }
  std::uint64_t indexed_vectors() override {
    asked.emplace_back("indexed");
    return indexed;
  }
  std::uint64_t indexed = 0;
  std::uint64_t points = 0;
  std::uint64_t point_count() override {
    asked.emplace_back("points");
    return points;
  }
  std::optional<std::uint64_t> scan_ids;
  std::optional<std::uint64_t> scan_index_ids() override {
    asked.emplace_back("scan");
    return scan_ids;
  }
  bool complete_index = false;
  bool ordered_index_complete(std::string_view) override {
    asked.emplace_back("ordered");
    return complete_index;
  }
};

// A metadata-only statement's input: the WHERE is its own filter (no vector leaves).
struct Planned {
  Query query;
  SelectPlan plan;
};

Planned plan_metadata(const std::string& text, ScriptedFacts& facts, const CollectionStats& stats,
                      std::uint64_t k = 10) {
  auto parsed = parse_query(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  Planned out{*parsed, {}};
  SelectPlanInput in;
  in.select = &out.query.select;
  in.filter = out.query.select.where_clause ? &*out.query.select.where_clause : nullptr;
  in.row_budget = k;
  in.limit = k;
  out.plan = plan_select(stats, in, facts);
  return out;
}

TEST(RunPlan, MetadataCascadeAsksOnlyWhatDecides) {
  CollectionStats stats;
  stats.total_points = 100000;
  stats.row_count = 100000;
  struct Case {
    const char* where;
    std::optional<std::uint64_t> filter_ids;
    std::optional<std::uint64_t> equality_ids;
    bool conjunct;
    bool mirror;
    bool like;
    CandidatePath path;
    std::vector<std::string> asked;
  };
  const std::vector<Case> cases = {
      // An index that names no point answers at once, whatever it would cost.
      {"kind = 'x'", 0, std::nullopt, false, false, false, CandidatePath::Index, {"filter"}},
      {"kind = 'x'", 500, std::nullopt, false, false, false, CandidatePath::Index, {"filter"}},
      // Too many ids for ten rows: the equality index is asked next, then the mirror's price.
      {"kind = 'x'",
       90000,
       300,
       false,
       false,
       false,
       CandidatePath::EqLookup,
       {"filter", "equality"}},
      // A LIMIT 10 over a common value scans without asking the mirror or the text index.
      {"kind = 'x'",
       std::nullopt,
       std::nullopt,
       false,
       true,
       true,
       CandidatePath::Scan,
       {"filter", "equality", "conjunct", "scan"}},
      {"kind = 'x' AND n > 3",
       std::nullopt,
       std::nullopt,
       true,
       false,
       false,
       CandidatePath::EqLookup,
       {"filter", "equality", "conjunct"}},
      {"kind MATCH 'apple'",
       std::nullopt,
       std::nullopt,
       false,
       false,
       false,
       CandidatePath::Text,
       {}},
  };
  for (const Case& c : cases) {
    ScriptedFacts facts;
    facts.filter_ids = c.filter_ids;
    facts.equality_ids = c.equality_ids;
    facts.conjunct = c.conjunct;
    facts.mirror = c.mirror;
    facts.like = c.like;
    const Planned planned =
        plan_metadata(std::string("SELECT * FROM c WHERE ") + c.where + " LIMIT 10", facts, stats);
    EXPECT_EQ(candidate_path_name(planned.plan.candidates.path), candidate_path_name(c.path))
        << c.where;
    EXPECT_EQ(facts.asked, c.asked) << c.where;
    EXPECT_EQ(planned.plan.candidates.fetch, 10U) << c.where;
  }
  // A large LIMIT over a rare value pays for the mirror's pass; without it, the LIKE's hits,
  // else the scan.
  for (const auto& [mirror, like, path] : {std::tuple{true, false, CandidatePath::Mirror},
                                           std::tuple{false, true, CandidatePath::Like},
                                           std::tuple{false, false, CandidatePath::Scan}}) {
    ScriptedFacts facts;
    facts.mirror = mirror;
    facts.like = like;
    const Planned planned =
        plan_metadata("SELECT * FROM c WHERE kind = 'x' AND kind = 'x' AND kind = 'x' LIMIT 50000",
                      facts, stats, 50000);
    EXPECT_EQ(candidate_path_name(planned.plan.candidates.path), candidate_path_name(path));
  }
}

TEST(RunPlan, FilteredScanReadsAnEqualityIndexWherePaying) {
  CollectionStats stats;
  stats.total_points = 100000;
  stats.row_count = 100000;
  for (const auto& [ids, in_order] :
       {std::pair<std::uint64_t, bool>{800, true}, std::pair<std::uint64_t, bool>{90000, false}}) {
    ScriptedFacts facts;
    facts.scan_ids = ids;
    // A range beside the equality: no index answers the whole filter, the mirror does not pay.
    const Planned planned =
        plan_metadata("SELECT * FROM c WHERE kind = 'x' AND n > 3 LIMIT 10", facts, stats);
    EXPECT_EQ(planned.plan.candidates.path, CandidatePath::Scan);
    EXPECT_EQ(planned.plan.candidates.scan_in_index_order, in_order) << ids;
  }
}

TEST(RunPlan, FilteredNearTakesTheStrategyAndItsWidth) {
  auto parsed = parse_query("SELECT * FROM c WHERE vector NEAR [1, 0] AND kind = 'x' LIMIT 5");
  ASSERT_TRUE(parsed.has_value());
  const Condition filter = *strip_vector_predicates(*parsed->select.where_clause);
  CollectionStats stats;
  stats.total_points = 1000;
  SelectPlanInput in;
  in.select = &parsed->select;
  in.filter = &filter;
  in.near = true;
  in.row_budget = 5;
  in.limit = 5;
  ScriptedFacts facts;
  const SelectPlan chosen = plan_select(stats, in, facts);
  const StrategyChoice expected = choose_select_strategy(stats, &filter, false, 5);
  EXPECT_EQ(chosen.candidates.strategy, expected);
  EXPECT_TRUE(chooses_strategy(chosen.candidates.path));
  EXPECT_EQ(chosen.candidates.width, std::min<std::uint64_t>(expected.over_fetch * 5, 100000));
  // The index walk is chosen from the allowed ids and the index's size (none asked for a scan).
  EXPECT_EQ(chosen.candidates.walk, FilteredWalk::Overfetch);
  const std::vector<std::string> walk_questions = {"filter", "indexed", "scan"};
  EXPECT_EQ(facts.asked, chosen.candidates.path == CandidatePath::NearScan
                             ? std::vector<std::string>{"scan"}
                             : walk_questions);
  // Without an equality index every scan reads all points.
  EXPECT_FALSE(chosen.candidates.scan_in_index_order);
  facts.filter_ids = 40;
  facts.indexed = 1000;
  in.search.ef_search = 64;
  // Forced strategies keep the chosen over-fetch and name their own path.
  for (const auto& [strategy, path] :
       {std::pair{ExecutionStrategy::VectorFirst, CandidatePath::NearIndex},
        std::pair{ExecutionStrategy::GraphFirst, CandidatePath::NearScan},
        std::pair{ExecutionStrategy::Parallel, CandidatePath::NearParallel}}) {
    in.forced = strategy;
    const SelectPlan forced = plan_select(stats, in, facts);
    EXPECT_EQ(forced.candidates.path, path);
    EXPECT_EQ(forced.candidates.strategy.strategy, strategy);
    EXPECT_EQ(forced.candidates.strategy.over_fetch, expected.over_fetch);
    EXPECT_EQ(forced.candidates.walk, strategy == ExecutionStrategy::GraphFirst
                                          ? FilteredWalk::Overfetch
                                          : FilteredWalk::AllowedGraph);
  }
}

TEST(RunPlan, StepsFollowInTheRunsOrder) {
  ScriptedFacts facts;
  CollectionStats stats;
  auto parsed = parse_query("SELECT DISTINCT kind FROM c ORDER BY kind LIMIT 3 OFFSET 2");
  ASSERT_TRUE(parsed.has_value());
  SelectPlanInput in;
  in.select = &parsed->select;
  in.row_budget = 5;
  in.limit = 3;
  in.let = true;
  const SelectPlan plan = plan_select(stats, in, facts);
  std::vector<std::size_t> kinds;
  for (const SelectPlan::Step& step : plan.steps) kinds.push_back(step.index());
  using P = SelectPlan;
  const std::vector<std::size_t> expected = {
      SelectPlan::Step(P::Guard{}).index(), SelectPlan::Step(P::Distinct{}).index(),
      SelectPlan::Step(P::Order{}).index(), SelectPlan::Step(P::Offset{}).index(),
      SelectPlan::Step(P::Limit{}).index(), SelectPlan::Step(P::LetValues{}).index()};
  EXPECT_EQ(kinds, expected);
  EXPECT_EQ(std::get<P::Offset>(plan.steps[3]).count, 2U);
  EXPECT_EQ(std::get<P::Limit>(plan.steps[4]).count, 3U);
  // ORDER BY a field reads every row before it cuts.
  EXPECT_EQ(plan.candidates.fetch, kPlanRowCap);
  EXPECT_EQ(plan.candidates.path, CandidatePath::Scan);
}

TEST(RunPlan, FieldOrderedWalkByItsBoundAndFloor) {
  CollectionStats stats;
  stats.total_points = 1000;
  struct Case {
    const char* text;
    std::uint64_t points;
    std::optional<bool> forced;
    std::optional<OrderedWalk> walk;
  };
  const std::vector<Case> cases = {
      {"SELECT * FROM c ORDER BY n LIMIT 5", 5000000, std::nullopt, OrderedWalk::Limited},
      {"SELECT * FROM c ORDER BY n LIMIT 5", 10, false, std::nullopt},
      // A WHERE keeping a tenth or more walks when the collection fits the bound.
      {"SELECT * FROM c WHERE n > 3 ORDER BY n LIMIT 5", 1000, std::nullopt, OrderedWalk::Filtered},
      {"SELECT * FROM c WHERE n > 3 ORDER BY n LIMIT 5", 200000, std::nullopt, std::nullopt},
      {"SELECT * FROM c WHERE n > 3 ORDER BY n LIMIT 5", 200000, true, OrderedWalk::Filtered},
      // Without statistics an equality keeps a tenth, three of them far less.
      {"SELECT * FROM c WHERE k = 'a' AND k = 'a' AND k = 'a' ORDER BY n LIMIT 5", 1000,
       std::nullopt, std::nullopt},
      {"SELECT * FROM c ORDER BY n, m LIMIT 5", 1000, std::nullopt, OrderedWalk::Sorted},
      {"SELECT * FROM c ORDER BY n, m LIMIT 5", 200000, std::nullopt, std::nullopt},
      {"SELECT * FROM c WHERE n > 3 ORDER BY n, m LIMIT 5", 1000, true, std::nullopt},
  };
  for (const Case& c : cases) {
    auto parsed = parse_query(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    // An index that lacks a point never walks, forced or not; a complete one as its bounds say.
    for (const bool complete : {false, true}) {
      ScriptedFacts facts;
      facts.points = c.points;
      facts.complete_index = complete;
      SelectPlanInput in;
      in.select = &parsed->select;
      in.filter = parsed->select.where_clause ? &*parsed->select.where_clause : nullptr;
      in.field_ordered = true;
      in.forced_ordered_walk = c.forced;
      in.row_budget = 5;
      in.limit = 5;
      EXPECT_EQ(plan_select(stats, in, facts).ordered_walk, complete ? c.walk : std::nullopt)
          << c.text << " " << c.points << " complete " << complete;
    }
  }
}

// A search command's filtered search: the width its filter's selectivity buys (a tenth: ten
// times k), within the cap, and the walk over the ids the secondary indexes allow; it asks
// for those ids and the index's size, nothing else.
TEST(RunPlan, FilteredSearchPlansItsWidthAndWalk) {
  auto parsed = parse_query("SELECT * FROM c WHERE kind = 'x'");
  ASSERT_TRUE(parsed.has_value());
  const Condition& filter = *parsed->select.where_clause;
  CollectionStats stats;
  stats.total_points = 1000;
  stats.field_stats["kind"].distinct_values = 10;
  SearchParams perfect;
  perfect.quality = quality::Perfect{};
  struct Case {
    std::optional<std::uint64_t> allowed;
    SearchParams params;
    std::uint64_t k;
    std::uint64_t cap;
    FilteredSearchPlan plan;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {}, 5, 10000, {50, FilteredWalk::Overfetch}},
      {40, {}, 5, 10000, {50, FilteredWalk::AllowedCandidates}},
      {500, perfect, 5, 10000, {50, FilteredWalk::ExactScore}},
      {40, {}, 5, 30, {30, FilteredWalk::AllowedCandidates}},
  };
  for (const Case& c : cases) {
    ScriptedFacts facts;
    facts.filter_ids = c.allowed;
    facts.indexed = 1000;
    EXPECT_EQ(plan_filtered_search(stats, &filter, c.k, c.cap, c.params, facts), c.plan)
        << c.allowed.value_or(0) << " cap " << c.cap;
    EXPECT_EQ(facts.asked, (std::vector<std::string>{"filter", "indexed"}));
  }
  // Without a filter the width is k plus ten.
  ScriptedFacts facts;
  EXPECT_EQ(plan_filtered_search(stats, nullptr, 5, 10000, {}, facts).width, 15U);
}

TEST(RunPlan, PathNamesRoundTrip) {
  for (std::uint8_t i = 0; i <= static_cast<std::uint8_t>(CandidatePath::Evaluated); ++i) {
    const auto path = static_cast<CandidatePath>(i);
    EXPECT_EQ(candidate_path_from_name(candidate_path_name(path)), path);
  }
  EXPECT_FALSE(candidate_path_from_name("nowhere").has_value());
}

}  // namespace
}  // namespace helvodb::helvoql
