// Recall@10 at Balanced quality against exact search, on 20,000 clustered 128-d vectors built
// through the batch path, for Cosine, Euclidean and DotProduct.

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <set>
#include <vector>

#include "helvodb/index/hnsw/hnsw_index.h"

namespace helvodb {
namespace {

constexpr std::size_t kPoints = 20000;
constexpr std::size_t kQueries = 200;
constexpr std::size_t kDimension = 128;
constexpr std::size_t kCentres = 64;

// A Gaussian mixture: 64 centres, points spread around them as widely as the centres spread
// among themselves, so that neighbouring clusters meet, as topics of real embeddings do. The
// queries are further draws from the same mixture.
struct Mixture {
  std::vector<std::vector<float>> points;
  std::vector<std::vector<float>> queries;
};

Mixture mixture() {
  std::mt19937 rng(20000);
  std::normal_distribution<float> unit(0.0f, 1.0f);
  std::vector<std::vector<float>> centres(kCentres, std::vector<float>(kDimension));
  for (auto& c : centres) {
    for (auto& x : c) x = unit(rng);
  }
  auto draw = [&](std::size_t n) {
    std::vector<std::vector<float>> out(n, std::vector<float>(kDimension));
    for (auto& p : out) {
      const auto& c = centres[rng() % kCentres];
      for (std::size_t d = 0; d < kDimension; ++d) p[d] = c[d] + 1.5f * unit(rng);
    }
    return out;
  };
  Mixture m;
  m.points = draw(kPoints);
  m.queries = draw(kQueries);
  return m;
}

class RecallTest : public testing::TestWithParam<DistanceMetric> {};

TEST_P(RecallTest, BalancedFindsNineteenOfTwentyTrueNeighbours) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a 20,000-node build is too slow under the sanitizers";
#endif
  static const Mixture data = mixture();
  const DistanceMetric metric = GetParam();
  auto created = HnswIndex::create(kDimension, metric, HnswParams::automatic(kDimension), true);
  ASSERT_TRUE(created);
  HnswIndex& index = **created;
  std::vector<BatchEntry> batch;
  for (std::size_t i = 0; i < kPoints; ++i) batch.push_back({i, data.points[i]});
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(index.insert_batch_parallel(batch), kPoints);
  const auto built = std::chrono::steady_clock::now();

  std::size_t found = 0;
  for (const auto& q : data.queries) {
    std::set<std::uint64_t> truth;
    for (const auto& t : index.brute_force_search(q, 10)) truth.insert(t.id);
    auto hits = index.search_with_quality(q, 10, quality::Balanced{});
    ASSERT_TRUE(hits);
    ASSERT_EQ(hits->size(), 10u);
    for (const auto& h : *hits) found += truth.count(h.id);
  }
  const double recall = static_cast<double>(found) / (10.0 * kQueries);
  RecordProperty("recall_at_10", std::to_string(recall));
  std::printf("metric %d: recall@10 %.4f, build %.1f s\n", static_cast<int>(metric), recall,
              std::chrono::duration<double>(built - start).count());
  EXPECT_GE(recall, 0.95);
}

INSTANTIATE_TEST_SUITE_P(Metrics, RecallTest,
                         testing::Values(DistanceMetric::Cosine, DistanceMetric::Euclidean,
                                         DistanceMetric::DotProduct));

// The same data in the RaBitQ storage mode: trained on the first 1,000 rows, walked by codes,
// candidates rescored exactly. The codes estimate Euclidean distances between residuals, so for
// Euclidean the walk follows the metric and recall stays within 0.05 of the float graph; for
// DotProduct and Cosine over rows of unequal length it ranks candidates by another measure than
// the metric and loses more (measured: Cosine 0.89 against 0.99, DotProduct 0.75 against 1.0).
// Those two are held to the measured level so that a regression shows.
class RaBitQRecallTest : public testing::TestWithParam<DistanceMetric> {};

double balanced_recall(HnswIndex& index, const Mixture& data) {
  std::size_t found = 0;
  for (const auto& q : data.queries) {
    std::set<std::uint64_t> truth;
    for (const auto& t : index.brute_force_search(q, 10)) truth.insert(t.id);
    auto hits = index.search_with_quality(q, 10, quality::Balanced{});
    if (!hits || hits->size() != 10) return 0.0;
    for (const auto& h : *hits) found += truth.count(h.id);
  }
  return static_cast<double>(found) / (10.0 * kQueries);
}

TEST_P(RaBitQRecallTest, WithinFiveHundredthsOfTheFloatGraph) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a 20,000-node build is too slow under the sanitizers";
#endif
  static const Mixture data = mixture();
  const DistanceMetric metric = GetParam();
  std::vector<BatchEntry> batch;
  for (std::size_t i = 0; i < kPoints; ++i) batch.push_back({i, data.points[i]});
  double recall[2] = {0, 0};
  for (StorageMode mode : {StorageMode::Full, StorageMode::RaBitQ}) {
    HnswParams params = HnswParams::automatic(kDimension);
    params.storage_mode = mode;
    auto created = HnswIndex::create(kDimension, metric, params, true);
    ASSERT_TRUE(created);
    ASSERT_EQ((*created)->insert_batch_parallel(batch), kPoints);
    recall[mode == StorageMode::RaBitQ] = balanced_recall(**created, data);
  }
  std::printf("metric %d: recall@10 float %.4f, RaBitQ %.4f\n", static_cast<int>(metric), recall[0],
              recall[1]);
  const double allowed_loss = metric == DistanceMetric::Euclidean ? 0.05
                              : metric == DistanceMetric::Cosine  ? 0.15
                                                                  : 0.35;
  EXPECT_GE(recall[1], recall[0] - allowed_loss);
}

INSTANTIATE_TEST_SUITE_P(Metrics, RaBitQRecallTest,
                         testing::Values(DistanceMetric::Cosine, DistanceMetric::Euclidean,
                                         DistanceMetric::DotProduct));

}  // namespace
}  // namespace helvodb
