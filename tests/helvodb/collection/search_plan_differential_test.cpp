// Every way one vector search is asked of a collection (the default plan with its PQ rescoring,
// each quality level, exact reranking and a fixed width, every filtered walk at two qualities,
// bare hits, multi-query and batches) against brute force over the same points, in the full,
// PQ and RaBitQ storage modes. Exact plans must give the true neighbours; the others a recall
// floor; all of them live, distinct, filtered, best-first rows. HELVODB_PLAN_SEED=<n> replays
// one seed; the seed is printed.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "collection_fixture.h"
#include "helvodb/collection/search_plan.h"
#include "helvodb/collection/training.h"
#include "helvodb/helvoql/planner/strategy.h"
#include "support/temp_dir.h"

namespace helvodb {
namespace {

constexpr std::size_t kDimension = 16;
constexpr std::size_t kPoints = 600;
constexpr std::size_t kK = 10;

using Vectors = std::map<std::uint64_t, std::vector<float>>;

float squared_distance(const std::vector<float>& a, const std::vector<float>& b) {
  float s = 0;
  for (std::size_t i = 0; i < a.size(); ++i) s += (a[i] - b[i]) * (a[i] - b[i]);
  return s;
}

// The k nearest ids by exact distance (ties by id) among `points` that `keep` admits.
template <typename Keep>
std::vector<std::pair<float, std::uint64_t>> brute_force(const Vectors& points,
                                                         const std::vector<float>& q, std::size_t k,
                                                         Keep keep) {
  std::vector<std::pair<float, std::uint64_t>> all;
  for (const auto& [id, v] : points) {
    if (keep(id)) all.emplace_back(squared_distance(q, v), id);
  }
  std::ranges::sort(all);
  if (all.size() > k) all.resize(k);
  return all;
}

struct Mode {
  const char* name;
  StorageMode storage;
};

struct Tally {
  std::size_t found = 0;
  std::size_t wanted = 0;
  double recall() const { return wanted == 0 ? 1.0 : double(found) / double(wanted); }
};

TEST(SearchPlanDifferential, EveryPlanAnswersAsBruteForceDoes) {
  std::uint64_t seed = 7612;
  if (const char* fixed = std::getenv("HELVODB_PLAN_SEED"))
    seed = std::strtoull(fixed, nullptr, 10);
  std::printf("search plan differential: seed %llu (HELVODB_PLAN_SEED replays it)\n",
              static_cast<unsigned long long>(seed));
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  // Clustered points, so that neighbours are not all equally far.
  std::vector<std::vector<float>> centres(12, std::vector<float>(kDimension));
  for (auto& c : centres) {
    for (float& x : c) x = 4.0f * normal(rng);
  }
  auto draw = [&] {
    std::vector<float> v = centres[rng() % centres.size()];
    for (float& x : v) x += normal(rng);
    return v;
  };

  const Mode modes[] = {{"full", StorageMode::Full},
                        {"pq", StorageMode::ProductQuantization},
                        {"rabitq", StorageMode::RaBitQ}};
  for (const Mode& mode : modes) {
    SCOPED_TRACE(std::string(mode.name) + " seed " + std::to_string(seed));
    tavlo::testing::TempDir dir;
    CollectionConfig config = testing::vector_config(kDimension);
    config.storage_mode = mode.storage;
    Collection c = testing::open_collection(dir.path(), config);
    ASSERT_TRUE(c.create_index("g").has_value());
    Vectors points;
    std::vector<Point> batch;
    for (std::uint64_t id = 1; id <= kPoints; ++id) {
      Point p;
      p.id = id;
      p.vector = draw();
      p.payload = testing::json(R"({"g":)" + std::to_string(id % 3) + "}");
      points[id] = p.vector;
      batch.push_back(std::move(p));
    }
    ASSERT_TRUE(c.upsert(std::move(batch)).has_value());
    std::vector<std::vector<float>> training;
    for (const auto& [id, v] : points) training.push_back(v);
    if (mode.storage == StorageMode::ProductQuantization) {
      auto trained = train_pq_for_collection(c, training, {.m = 4, .k = 16, .oversampling = 4});
      ASSERT_TRUE(trained.has_value()) << trained.error().message();
      ASSERT_EQ(c.config().pq_rescore_oversampling, std::optional<std::uint32_t>(4));
    } else if (mode.storage == StorageMode::RaBitQ) {
      auto trained = train_rabitq_for_collection(c, training, training.size(), JsonValue());
      ASSERT_TRUE(trained.has_value()) << trained.error().message();
    }

    const Filter filter{Condition::compare(Condition::Kind::Eq, "g", JsonValue(std::int64_t{1}))};
    const std::optional<Bitmap> allowed = c.find_indexed_candidates(filter.condition);
    ASSERT_TRUE(allowed.has_value());
    auto in_group = [](std::uint64_t id) { return id % 3 == 1; };
    auto any = [](std::uint64_t) { return true; };

    struct Plan {
      std::string name;
      SearchParams params;
      bool filtered = false;
      FilteredWalk walk = FilteredWalk::Overfetch;
      bool exact = false;
      double floor = 0.0;
    };
    auto with_quality = [](SearchQuality q) {
      SearchParams p;
      p.quality = q;
      return p;
    };
    SearchParams reranked;
    reranked.rerank = true;
    SearchParams fixed_width;
    fixed_width.ef_search = 64;
    fixed_width.rerank = false;
    // The floors are loose: quantised scores order the candidates before any exact rescoring.
    const bool coded = mode.storage != StorageMode::Full;
    std::vector<Plan> plans = {
        // The default plan's PQ rescoring keeps the codes' scores (4 subspaces of 16 centroids
        // here), not exact ones.
        {"default",
         {},
         false,
         FilteredWalk::Overfetch,
         false,
         mode.storage == StorageMode::ProductQuantization ? 0.4
         : coded                                          ? 0.6
                                                          : 0.9},
        {"fast", with_quality(quality::Fast{}), false, FilteredWalk::Overfetch, false, 0.5},
        {"balanced", with_quality(quality::Balanced{}), false, FilteredWalk::Overfetch, false,
         coded ? 0.6 : 0.9},
        {"accurate", with_quality(quality::Accurate{}), false, FilteredWalk::Overfetch, false,
         coded ? 0.6 : 0.9},
        {"custom 200", with_quality(quality::Custom{200}), false, FilteredWalk::Overfetch, false,
         coded ? 0.6 : 0.9},
        {"adaptive", with_quality(quality::Adaptive{20, 200}), false, FilteredWalk::Overfetch,
         false, coded ? 0.5 : 0.8},
        {"perfect", with_quality(quality::Perfect{}), false, FilteredWalk::Overfetch, true, 1.0},
        {"reranked", reranked, false, FilteredWalk::Overfetch, false, 0.9},
        {"ef 64", fixed_width, false, FilteredWalk::Overfetch, false, coded ? 0.6 : 0.9},
    };
    for (const FilteredWalk walk : {FilteredWalk::Overfetch, FilteredWalk::AllowedCandidates,
                                    FilteredWalk::ExactScore, FilteredWalk::AllowedGraph}) {
      for (const bool accurate : {false, true}) {
        plans.push_back({"filtered walk " + std::to_string(static_cast<int>(walk)) +
                             (accurate ? " accurate" : ""),
                         accurate ? with_quality(quality::Accurate{}) : SearchParams{}, true, walk,
                         walk == FilteredWalk::ExactScore, coded ? 0.5 : 0.8});
      }
    }

    std::map<std::string, Tally> tallies;
    std::size_t pq_rescored = 0;  // rows whose score came from the PQ codes
    auto score = [&](const std::string& name, const std::vector<SearchResult>& rows,
                     const std::vector<std::pair<float, std::uint64_t>>& truth, bool filtered,
                     bool exact, const std::vector<float>& q) {
      std::set<std::uint64_t> ids;
      for (const SearchResult& r : rows) {
        ASSERT_TRUE(points.contains(r.point.id)) << name << ": unknown " << r.point.id;
        ASSERT_TRUE(ids.insert(r.point.id).second) << name << ": " << r.point.id << " twice";
        if (filtered) {
          ASSERT_TRUE(in_group(r.point.id)) << name << ": filter not applied";
        }
        ASSERT_EQ(r.point.vector, points.at(r.point.id)) << name;
      }
      for (std::size_t i = 1; i < rows.size(); ++i) {
        ASSERT_LE(rows[i - 1].score, rows[i].score) << name << ": not best first at " << i;
      }
      ASSERT_LE(rows.size(), kK) << name;
      if (exact) {
        // Up to the order of equal distances: every answer within the true k-th.
        ASSERT_EQ(rows.size(), truth.size()) << name;
        for (const SearchResult& r : rows) {
          ASSERT_LE(squared_distance(q, points.at(r.point.id)),
                    truth.back().first * 1.0001f + 1e-4f)
              << name << " is not exact: " << r.point.id;
        }
      }
      Tally& t = tallies[name];
      for (const auto& [d, id] : truth) t.found += ids.count(id);
      t.wanted += truth.size();
    };

    for (int round = 0; round < 25; ++round) {
      const std::vector<float> q = draw();
      const auto truth = brute_force(points, q, kK, any);
      const auto truth_group = brute_force(points, q, kK, in_group);
      for (const Plan& plan : plans) {
        const VectorSearchPlan asked =
            plan.filtered ? filtered_search(filter, helvoql::overfetch_count(kK) * 3, plan.walk,
                                            &*allowed, kK, plan.params)
                          : requested_search(kK, plan.params);
        auto rows = c.search(q, kK, asked);
        ASSERT_TRUE(rows.has_value()) << plan.name << ": " << rows.error().message();
        // Only the default plan's unfiltered or over-fetched walk rescores from the PQ codes;
        // every other plan scores from the stored vectors, so a full or PQ collection's rows
        // carry their exact distance.
        const bool pq_scored = mode.storage == StorageMode::ProductQuantization &&
                               plan.params.empty() && plan.walk == FilteredWalk::Overfetch;
        std::size_t inexact = 0;
        for (const SearchResult& r : *rows) {
          const float exact = std::sqrt(squared_distance(q, points.at(r.point.id)));
          if (std::fabs(r.score - exact) > 1e-3f * (1.0f + exact)) ++inexact;
        }
        if (mode.storage != StorageMode::RaBitQ && !pq_scored) {
          ASSERT_EQ(inexact, 0U) << plan.name << ": scores are not the exact distances";
        }
        if (pq_scored) pq_rescored += inexact;
        score(plan.name, *rows, plan.filtered ? truth_group : truth, plan.filtered, plan.exact, q);
        for (const SearchResult& r : *rows) {
          ASSERT_TRUE(r.component_scores.has_value()) << plan.name;
          ASSERT_EQ(r.component_scores->size(), 1U) << plan.name;
        }
      }
      // Bare hits come from the default plan's hits: the same ids in the same order.
      auto hits = c.search_ids(q, kK);
      auto rows = c.search(q, kK);
      ASSERT_TRUE(hits.has_value() && rows.has_value());
      ASSERT_EQ(hits->size(), rows->size());
      for (std::size_t i = 0; i < hits->size(); ++i) {
        ASSERT_EQ((*hits)[i].id, (*rows)[i].point.id) << "bare hit " << i;
      }
      // Several queries: a multi-query search of one vector, batches of two with and without
      // a filter.
      auto fused = c.multi_query_search({q}, kK, fusion::Rrf{60}, nullptr);
      ASSERT_TRUE(fused.has_value()) << fused.error().message();
      {
        std::set<std::uint64_t> ids;
        for (const SearchResult& r : *fused) ASSERT_TRUE(ids.insert(r.point.id).second);
        Tally& t = tallies["multi-query"];
        for (const auto& [d, id] : truth) t.found += ids.count(id);
        t.wanted += truth.size();
      }
      auto batches = c.batch_search({q, q}, kK, {std::nullopt, filter});
      ASSERT_TRUE(batches.has_value()) << batches.error().message();
      ASSERT_EQ(batches->size(), 2U);
      score("batch", (*batches)[0], truth, false, false, q);
      score("batch filtered", (*batches)[1], truth_group, true, false, q);
    }
    if (mode.storage == StorageMode::ProductQuantization) {
      EXPECT_GT(pq_rescored, 0U) << "the default plan did not rescore from the PQ codes";
    }
    for (const auto& [name, t] : tallies) {
      double floor = coded ? 0.5 : 0.8;
      for (const Plan& p : plans) {
        if (p.name == name) floor = p.floor;
      }
      std::printf("  %s %s: recall@%zu %.3f\n", mode.name, name.c_str(), kK, t.recall());
      EXPECT_GE(t.recall(), floor) << name;
    }
  }
}

}  // namespace
}  // namespace helvodb
