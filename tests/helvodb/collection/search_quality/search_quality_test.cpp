// Search quality against exact scoring, and searches running beside writers: no answer holds a
// point whose delete returned before the search began, or finds a point by words its text lost
// before then; a watchdog turns a deadlock into a failure.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <random>
#include <set>
#include <thread>

#include "collection_fixture.h"
#include "helvodb/index/simd/distance.h"
#include "support/temp_dir.h"

namespace helvodb {
namespace {
using namespace std::chrono_literals;
using testing::json;
using testing::open_collection;
using testing::vector_config;

// The generator is taken by reference, so successive calls continue one sequence and a fixed seed
// repeats the same data on each run with the same library.
std::vector<float> random_vector(std::mt19937_64& rng, std::size_t d) {
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<float> v(d);
  for (float& x : v) x = dist(rng);
  return v;
}

// Scores the whole data set by brute force and returns the positions of the k best. A position
// doubles as a point id, which holds because the test stores data[i] under id i. k must not exceed
// data.size(), since the sort's middle iterator would otherwise pass the end.
std::vector<std::uint64_t> exact_top(const std::vector<std::vector<float>>& data,
                                     const std::vector<float>& q, std::size_t k) {
  std::vector<std::pair<float, std::uint64_t>> scored;
  for (std::size_t i = 0; i < data.size(); ++i)
    scored.emplace_back(simd_distance(DistanceMetric::Cosine, q, data[i]), i);
  // Only the first k places need ordering. The comparison is descending because a larger cosine
  // score means a closer vector.
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(k), scored.end(),
                    [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::uint64_t> out;
  for (std::size_t i = 0; i < k; ++i) out.push_back(scored[i].second);
  return out;
}

TEST(SearchQualityTest, BalancedRecallAndPerfectIsExact) {
  constexpr std::size_t kPoints = 10000;
  constexpr std::size_t kDim = 384;
  constexpr std::size_t kQueries = 40;
  tavlo::testing::TempDir dir;
  Collection c = open_collection(dir / "c", vector_config(kDim, DistanceMetric::Cosine));
  std::mt19937_64 rng(384);
  std::vector<std::vector<float>> data;
  std::vector<Point> points;
  for (std::size_t i = 0; i < kPoints; ++i) {
    // The vectors are kept here as well as in the points, because the points are moved into the
    // collection and the exact scoring still needs them.
    data.push_back(random_vector(rng, kDim));
    points.push_back(Point{i, data.back(), std::nullopt, std::nullopt});
  }
  ASSERT_TRUE(c.upsert(std::move(points)).has_value());
  double balanced_found = 0;
  double accurate_found = 0;
  for (std::size_t q = 0; q < kQueries; ++q) {
    const auto query = random_vector(rng, kDim);
    const auto exact = exact_top(data, query, 10);
    // As a set, the exact answer measures recall without regard to rank: a hit in the wrong place
    // still counts.
    const std::set<std::uint64_t> want(exact.begin(), exact.end());
    auto balanced =
        c.search(query, 10, requested_search(10, SearchParams{.quality = quality::Balanced{}}));
    ASSERT_TRUE(balanced.has_value());
    for (const SearchResult& r : *balanced) balanced_found += want.contains(r.point.id) ? 1 : 0;
    auto accurate =
        c.search(query, 10, requested_search(10, SearchParams{.quality = quality::Accurate{}}));
    ASSERT_TRUE(accurate.has_value());
    for (const SearchResult& r : *accurate) accurate_found += want.contains(r.point.id) ? 1 : 0;
    auto perfect =
        c.search(query, 10, requested_search(10, SearchParams{.quality = quality::Perfect{}}));
    ASSERT_TRUE(perfect.has_value());
    // Perfect is held to more than recall. Its ids are collected in result order and must match
    // the exact list place by place.
    std::vector<std::uint64_t> got;
    for (const SearchResult& r : *perfect) got.push_back(r.point.id);
    EXPECT_EQ(got, exact) << "query " << q;
  }
  // There are 40 queries with 10 wanted ids each, so the divisor is 400; 368 hits would give 0.92.
  const double balanced = balanced_found / (10.0 * kQueries);
  const double accurate = accurate_found / (10.0 * kQueries);
  std::printf("recall@10 on %zu random %zu-d vectors: Balanced %.4f, Accurate %.4f\n", kPoints,
              kDim, balanced, accurate);
  // Balanced is the index's width-160 walk with 80 candidates rescored exactly; on structureless
  // random 384-d data it reaches about 0.92 here (0.95 on clustered data). Accurate (width 512)
  // clears 0.95.
  EXPECT_GE(balanced, 0.88);
  EXPECT_GE(accurate, 0.95);
}

TEST(SearchStressTest, SearchersBesideWritersSeeNoDeletedPointOrLostWords) {
  constexpr std::size_t kDim = 16;
  constexpr std::uint64_t kInitial = 2000;
  tavlo::testing::TempDir dir;
  Collection c = open_collection(dir / "c", vector_config(kDim, DistanceMetric::Cosine));
  std::mt19937_64 seed_rng(7);
  std::vector<Point> initial;
  for (std::uint64_t id = 0; id < kInitial; ++id) {
    initial.push_back(
        Point{id, random_vector(seed_rng, kDim), json(R"({"body":"stale words"})"), std::nullopt});
  }
  ASSERT_TRUE(c.upsert(std::move(initial)).has_value());

  // Per id: 1 once its delete returned (deleted ids are never written again), 2 once its text
  // lost the word "stale".
  std::vector<std::atomic<int>> state(kInitial);
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> violations{0};
  std::atomic<std::uint64_t> searches{0};

  // Deletes the even ids while the other writer rewrites the odd ones, so each slot of state has a
  // single writer and changes at most once.
  auto writer_deletes = [&] {
    for (std::uint64_t id = 0; id < kInitial && !stop; id += 2) {
      const std::uint64_t ids[] = {id};
      ASSERT_TRUE(c.delete_points(ids).has_value());
      // Stored only after the delete has returned. Marking it earlier would let a search that
      // starts in between count a point that may still rightly be visible.
      state[id].store(1);
      // New points come and go beside the deletes.
      std::mt19937_64 rng(id);
      // New ids start at kInitial, so deleting id 4 adds id 2004. They never reuse a deleted id
      // and fall outside the range the searchers check.
      ASSERT_TRUE(c.upsert({Point{kInitial + id, random_vector(rng, kDim),
                                  json(R"({"body":"fresh words"})"), std::nullopt}})
                      .has_value());
    }
  };
  auto writer_rewrites = [&] {
    for (std::uint64_t id = 1; id < kInitial && !stop; id += 2) {
      std::mt19937_64 rng(id * 31);
      ASSERT_TRUE(c.upsert({Point{id, random_vector(rng, kDim), json(R"({"body":"renewed"})"),
                                  std::nullopt}})
                      .has_value());
      // As with the deletes, the mark follows the finished upsert, so a searcher that reads 2
      // knows the old text was replaced before its search began.
      state[id].store(2);
    }
  };
  auto searcher = [&](std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    while (!stop) {
      std::vector<int> before(kInitial);
      // The snapshot is taken before the searches. A delete or rewrite that finishes during a
      // search is thus not held against it. One snapshot serves all three searches below, because
      // a slot never returns to 0.
      for (std::uint64_t i = 0; i < kInitial; ++i) before[i] = state[i].load();
      const auto query = random_vector(rng, kDim);
      auto check = [&](const std::vector<SearchResult>& rows, bool by_stale_word) {
        for (const SearchResult& r : rows) {
          // Ids from kInitial up have no slot in before, so this check also keeps the indexing in
          // bounds.
          if (r.point.id >= kInitial) continue;
          if (before[r.point.id] == 1) violations.fetch_add(1);
          // Lost words matter only when the word alone selected the row. A rewritten point is
          // still live, so vector and hybrid searches may return it by its vector.
          if (by_stale_word && before[r.point.id] == 2) violations.fetch_add(1);
        }
      };
      if (auto rows = c.search(query, 20)) check(*rows, false);
      check(c.text_search("stale", 50), true);
      if (auto rows = c.hybrid_search(query, "stale", 20, 0.5f, std::nullopt)) check(*rows, false);
      searches.fetch_add(1);
    }
  };

  // The threads run under a future so that the main thread can wait with a time limit, which a
  // plain join does not offer.
  auto run = std::async(std::launch::async, [&] {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back(searcher, 100 + i);
    std::thread a(writer_deletes);
    std::thread b(writer_rewrites);
    a.join();
    b.join();
    // The searchers loop until stop is set, so it must be set after the writers are joined and
    // before the searchers are; joining the searchers first would never end.
    stop = true;
    for (auto& t : threads) t.join();
  });
  // The writers finish their passes, or the time bound stops them; a deadlock never finishes.
  if (run.wait_for(20s) != std::future_status::ready) stop = true;
  if (run.wait_for(120s) != std::future_status::ready) {
    ADD_FAILURE() << "watchdog: searches and writers did not finish (deadlock)";
    // Returning would not get out of a deadlock: the destructor of a future from std::async waits
    // for its task. _Exit ends the process without running destructors.
    std::_Exit(1);
  }
  run.get();
  EXPECT_EQ(violations.load(), 0u);
  // Without this, a run in which no searcher completed a round would pass with zero violations.
  EXPECT_GT(searches.load(), 0u);
}

}  // namespace
}  // namespace helvodb
