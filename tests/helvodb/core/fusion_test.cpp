// Fusion of ranked lists: each strategy's arithmetic, its validation and texts, and the
// two-list wrapper's engine error.

#include "helvodb/core/fusion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "helvodb/core/log.h"

namespace helvodb {
namespace {

std::map<std::uint64_t, float> by_id(const RankedList& list) {
  std::map<std::uint64_t, float> out;
  for (const RankedHit& h : list) EXPECT_TRUE(out.emplace(h.id, h.score).second) << h.id;
  return out;
}

RankedList fused(const FusionStrategy& s, std::vector<RankedList> branches) {
  auto r = fuse(s, std::move(branches));
  EXPECT_TRUE(r.has_value()) << (r ? "" : fusion_error_text(r.error()));
  return r ? *r : RankedList{};
}

std::string failure(const FusionStrategy& s, std::vector<RankedList> branches) {
  auto r = fuse(s, std::move(branches));
  EXPECT_FALSE(r.has_value());
  return r ? "" : fusion_error_text(r.error());
}

TEST(FusionTest, ReciprocalRankSums) {
  // 1 is first in both branches, 3 third in one only.
  const std::vector<RankedList> two = {{{1, 0.9f}, {2, 0.8f}, {3, 0.7f}}, {{1, 5.0f}, {4, 4.0f}}};
  auto rrf = by_id(fused(fusion::Rrf{60}, two));
  EXPECT_FLOAT_EQ(rrf[1], 2.0f / 61.0f);
  EXPECT_FLOAT_EQ(rrf[3], 1.0f / 63.0f);
  EXPECT_EQ(fused(fusion::Rrf{60}, two).front().id, 1u);
  EXPECT_FLOAT_EQ(by_id(fused(fusion::Rrf{0}, two))[1], 2.0f);

  // A repeated id takes its first position; positions count the repeat.
  auto repeated = by_id(fused(fusion::Rrf{0}, {{{7, 1}, {7, 1}, {8, 1}}}));
  EXPECT_FLOAT_EQ(repeated[7], 1.0f);
  EXPECT_FLOAT_EQ(repeated[8], 1.0f / 3.0f);

  // Weighted RRF counts positions from 0: the same input gives 2/60.
  EXPECT_FLOAT_EQ(by_id(fused(fusion::WeightedRrf{{1, 1}, 60}, two))[1], 2.0f / 60.0f);
  EXPECT_FLOAT_EQ(by_id(fused(fusion::WeightedRrf{{0.25f, 0.75f}, 1}, two))[4], 0.75f / 2.0f);
}

TEST(FusionTest, ValidationTexts) {
  const std::vector<RankedList> two = {{{1, 1}}, {{2, 1}}};
  struct Case {
    FusionStrategy strategy;
    std::string text;
  };
  const Case cases[] = {
      {fusion::Weighted{0.5f, 0.3f, 0.1f}, "Weights must sum to 1.0, got 0.9000"},
      {fusion::Weighted{-0.1f, 0.6f, 0.5f}, "Weights must be non-negative, got -0.1000"},
      {fusion::RelativeScore{0.7f, 0.4f}, "Weights must sum to 1.0, got 1.1000"},
      {fusion::RelativeScore{1.2f, -0.2f}, "Weights must be non-negative, got -0.2000"},
      {fusion::WeightedRrf{{1, 1}, 0}, "Weights must be non-negative, got 0.0000"},
      {fusion::WeightedRrf{{1, -2}, 60}, "Weights must be non-negative, got -2.0000"},
      {fusion::WeightedRrf{{1, 1, 1}, 60},
       "WeightedRRF requires one weight per branch: 3 weights for 2 branches"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure(c.strategy, two), c.text);

  // Nothing to fuse: no validation at all.
  EXPECT_TRUE(fuse(fusion::Weighted{5, 0, 0}, {}).value().empty());
  EXPECT_TRUE(fuse(fusion::Weighted{5, 0, 0}, {{}, {}}).value().empty());
  // A sum within 0.001 of 1 passes.
  EXPECT_TRUE(fuse(fusion::Weighted{0.5f, 0.3f, 0.2005f}, two).has_value());

  auto wrapped = fuse_two_lists(fusion::WeightedRrf{{1, 1, 1}, 60}, {{1, 1}}, {});
  ASSERT_FALSE(wrapped.has_value());
  EXPECT_EQ(wrapped.error().message(),
            "[HELVO-009] Configuration error: Fusion error: WeightedRRF requires one weight per "
            "branch: 3 weights for 2 branches");
  EXPECT_TRUE(fuse_two_lists(fusion::WeightedRrf{{1, 1, 1}, 60}, {}, {}).value().empty());
}

TEST(FusionTest, AverageMaximumAndWeightedMix) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto avg = by_id(fused(fusion::Average{}, {{{1, 0.2f}, {1, 0.6f}}, {{1, 0.4f}, {2, 1.0f}}}));
  EXPECT_FLOAT_EQ(avg[1], 0.5f);  // the repeat counts once, with its best score 0.6
  EXPECT_FLOAT_EQ(avg[2], 1.0f);

  auto max = by_id(fused(fusion::Maximum{}, {{{1, nan}}, {{1, 0.2f}}}));
  EXPECT_FLOAT_EQ(max[1], 0.2f);

  // Three branches, one empty: share = 1/3.
  auto mix = by_id(fused(fusion::Weighted{0.6f, 0.3f, 0.1f}, {{{9, 0.5f}}, {}, {}}));
  EXPECT_FLOAT_EQ(mix[9], 0.6f * 0.5f + 0.3f * 0.5f + 0.1f / 3.0f);
}

TEST(FusionTest, RelativeScoreNormalisesEachBranch) {
  // Flat dense branch: 0.5 each; sparse-only ids get the sparse share only.
  auto flat =
      by_id(fused(fusion::RelativeScore{0.4f, 0.6f}, {{{1, 3}, {2, 3}}, {{2, 10}, {3, 0}}}));
  EXPECT_FLOAT_EQ(flat[1], 0.4f * 0.5f);
  EXPECT_FLOAT_EQ(flat[2], 0.6f * 1.0f + 0.4f * 0.5f);
  EXPECT_FLOAT_EQ(flat[3], 0.0f);

  // One branch: the best gets dense_weight, the worst 0, whatever the metric.
  auto single = fused(fusion::RelativeScore{0.7f, 0.3f}, {{{5, 0.1f}, {6, 0.9f}}});
  EXPECT_EQ(single.front().id, 6u);
  EXPECT_FLOAT_EQ(by_id(single)[6], 0.7f);
  EXPECT_FLOAT_EQ(by_id(single)[5], 0.0f);

  LogCapture logs;
  auto three = by_id(
      fused(fusion::RelativeScore{0.5f, 0.5f}, {{{1, 1}, {2, 0}}, {{1, 1}, {2, 0}}, {{3, 9}}}));
  EXPECT_FALSE(three.contains(3));
  EXPECT_EQ(logs.count(LogLevel::warn,
                       "RelativeScore fusion received 3 branches but only supports 2 (dense + "
                       "sparse). Branches beyond index 1 are ignored."),
            1u);
}

TEST(FusionTest, OrderIsTotalOverScores) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto list = fused(
      fusion::Maximum{},
      {{{1, 0.5f}, {2, std::numeric_limits<float>::infinity()}, {3, nan}, {4, -0.0f}, {5, 0.0f}}});
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0].id, 3u);  // positive NaN ranks above +inf
  EXPECT_EQ(list[1].id, 2u);
  EXPECT_EQ(list[2].id, 1u);
  EXPECT_EQ(list[3].id, 5u);  // +0 above -0
  EXPECT_EQ(list[4].id, 4u);
}

}  // namespace
}  // namespace helvodb
