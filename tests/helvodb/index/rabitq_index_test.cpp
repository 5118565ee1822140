// An HnswIndex in the RaBitQ storage mode: sampling and training on insert, codes in node order,
// installing a quantiser from outside, batches, and the quantised search against the float one.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "helvodb/index/hnsw/hnsw_index.h"
#include "helvodb/index/hnsw/rabitq_backend.h"
#include "support/temp_dir.h"

namespace helvodb {
namespace {

std::vector<std::vector<float>> points(std::size_t n, std::size_t d, std::uint32_t seed,
                                       float spread = 1.5f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<std::vector<float>> centres(16, std::vector<float>(d));
  for (auto& c : centres)
    for (float& x : c) x = normal(rng);
  std::vector<std::vector<float>> out(n, std::vector<float>(d));
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < d; ++j) out[i][j] = centres[i % 16][j] + spread * normal(rng);
  }
  return out;
}

std::unique_ptr<HnswIndex> rabitq_index(std::size_t d, std::size_t max_elements,
                                        DistanceMetric metric = DistanceMetric::Euclidean) {
  HnswParams params = HnswParams::automatic(d);
  params.max_elements = max_elements;
  params.storage_mode = StorageMode::RaBitQ;
  auto created = HnswIndex::create(d, metric, params, true);
  EXPECT_TRUE(created);
  return std::move(*created);
}

// Every stored row's code equals the quantiser's encoding of that row: codes follow node order.
void expect_codes_follow_rows(const HnswIndex& index) {
  const RaBitQBackend* backend = index.rabitq_backend();
  ASSERT_NE(backend, nullptr);
  auto q = backend->quantizer();
  ASSERT_TRUE(q);
  const std::size_t rows = index.graph().stored_rows();
  ASSERT_EQ(backend->code_count(), rows);
  for (std::size_t i = 0; i < rows; ++i) {
    const auto expected = q->encode(index.graph().copy_row(i));
    const auto stored = backend->code_of(i);
    ASSERT_TRUE(expected && stored) << i;
    EXPECT_EQ(stored->bits, expected->bits) << i;
    EXPECT_EQ(stored->norm, expected->norm) << i;
    EXPECT_EQ(stored->factor, expected->factor) << i;
  }
  EXPECT_FALSE(backend->code_of(rows));
}

TEST(RaBitQIndexTest, DimensionZeroIsRefused) {
  HnswParams params;
  params.storage_mode = StorageMode::RaBitQ;
  auto created = HnswIndex::create(0, DistanceMetric::Euclidean, params, true);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(),
            "[HELVO-032] Invalid dimension 0: must be between 1 and 65536");
}

TEST(RaBitQIndexTest, TrainsDuringTheInsertThatFillsTheSample) {
  const auto rows = points(40, 24, 1);
  auto index = rabitq_index(24, 10);
  const RaBitQBackend* backend = index->rabitq_backend();
  ASSERT_NE(backend, nullptr);
  EXPECT_EQ(backend->training_threshold(), 10u);
  for (std::size_t i = 0; i < 9; ++i) ASSERT_TRUE(index->insert(i, rows[i]));
  EXPECT_FALSE(backend->quantizer());
  EXPECT_EQ(backend->sample_size(), 9u);
  EXPECT_EQ(backend->code_count(), 0u);

  ASSERT_TRUE(index->insert(9, rows[9]));
  auto q = backend->quantizer();
  ASSERT_TRUE(q);
  EXPECT_EQ(backend->sample_size(), 0u);
  EXPECT_EQ(backend->code_count(), 10u);
  // Trained on the ten rows with seed 42: the same quantiser as training them directly.
  std::vector<std::span<const float>> first(rows.begin(), rows.begin() + 10);
  auto direct = RaBitQIndex::train(first, 42);
  ASSERT_TRUE(direct);
  EXPECT_EQ(q->serialize(), direct->serialize());

  for (std::size_t i = 10; i < 40; ++i) ASSERT_TRUE(index->insert(i, rows[i]));
  EXPECT_EQ(backend->code_count(), 40u);
  EXPECT_EQ(backend->quantizer(), q);
  expect_codes_follow_rows(*index);
}

TEST(RaBitQIndexTest, InstallEncodesEveryStoredRow) {
  const auto rows = points(30, 16, 2);
  std::vector<std::span<const float>> all(rows.begin(), rows.end());
  auto trained = RaBitQIndex::train(all, 7);
  ASSERT_TRUE(trained);
  auto quantizer = std::make_shared<const RaBitQIndex>(*trained);

  // Not a RaBitQ index: nothing installed.
  auto plain = HnswIndex::create(16, DistanceMetric::Euclidean, HnswParams{}, true);
  ASSERT_TRUE(plain);
  auto refused = (*plain)->install_rabitq_quantizer(quantizer);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
  EXPECT_EQ((*plain)->rabitq_backend(), nullptr);

  auto index = rabitq_index(16, 1000);
  for (std::size_t i = 0; i < 5; ++i) ASSERT_TRUE(index->insert(i, rows[i]));
  EXPECT_EQ(index->rabitq_backend()->sample_size(), 5u);

  // A quantiser of another dimension fails on the first row and changes nothing.
  const std::vector<std::span<const float>> narrow = {std::span<const float>(rows[0]).first(8)};
  auto other = RaBitQIndex::train(narrow, 1);
  ASSERT_TRUE(other);
  auto failed = index->install_rabitq_quantizer(std::make_shared<const RaBitQIndex>(*other));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "[HELVO-028] Invalid quantizer config: RaBitQ encode: expected dimension 8, got 16");
  EXPECT_FALSE(index->rabitq_backend()->quantizer());
  EXPECT_EQ(index->rabitq_backend()->sample_size(), 5u);

  auto installed = index->install_rabitq_quantizer(quantizer);
  ASSERT_TRUE(installed);
  EXPECT_TRUE(*installed);
  EXPECT_EQ(index->rabitq_backend()->quantizer(), quantizer);
  EXPECT_EQ(index->rabitq_backend()->code_count(), 5u);
  EXPECT_EQ(index->rabitq_backend()->sample_size(), 0u);
  for (std::size_t i = 5; i < 30; ++i) ASSERT_TRUE(index->insert(i, rows[i]));
  EXPECT_EQ(index->rabitq_backend()->code_count(), 30u);
  expect_codes_follow_rows(*index);
}

TEST(RaBitQIndexTest, SavedQuantiserInstallsAfterReload) {
  const auto rows = points(50, 12, 3);
  std::vector<std::span<const float>> all(rows.begin(), rows.end());
  tavlo::testing::TempDir dir("rabitq-install");
  ASSERT_TRUE(RaBitQIndex::train(all, 42)->save(dir.path()));
  auto loaded = RaBitQIndex::load(dir.path());
  ASSERT_TRUE(loaded && *loaded);
  auto index = rabitq_index(12, 1000);
  for (std::size_t i = 0; i < rows.size(); ++i) ASSERT_TRUE(index->insert(i, rows[i]));
  auto installed =
      index->install_rabitq_quantizer(std::make_shared<const RaBitQIndex>(std::move(**loaded)));
  ASSERT_TRUE(installed && *installed);
  EXPECT_EQ(index->rabitq_backend()->code_count(), rows.size());
}

TEST(RaBitQIndexTest, BatchesGoRowByRow) {
  const auto rows = points(250, 20, 4);
  auto index = rabitq_index(20, 100);
  std::vector<BatchEntry> batch;
  for (std::size_t i = 0; i < rows.size(); ++i) batch.push_back({1000 + i, rows[i]});
  ASSERT_EQ(index->insert_batch_parallel(batch), rows.size());
  EXPECT_EQ(index->len(), rows.size());
  EXPECT_EQ(index->rabitq_backend()->code_count(), rows.size());
  // Each id names the row that holds its vector.
  for (std::size_t i = 0; i < rows.size(); i += 37) {
    auto hits = index->search_with_ef(rows[i], 1, 64);
    ASSERT_FALSE(hits.empty());
    EXPECT_EQ(hits[0].id, 1000 + i);
  }
}

// The quantised walk from 5,000 nodes on, the float search below; both answer exact scores,
// best first.
TEST(RaBitQIndexTest, SearchAnswersExactScoresBestFirst) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a 5,000-node build is too slow under the sanitizers";
#endif
  const std::size_t d = 32;
  const auto rows = points(5000, d, 5);
  const auto queries = points(30, d, 6);
  for (DistanceMetric metric :
       {DistanceMetric::Euclidean, DistanceMetric::Cosine, DistanceMetric::DotProduct}) {
    auto index = rabitq_index(d, 5000, metric);
    for (std::size_t i = 0; i < 4999; ++i) ASSERT_TRUE(index->insert(i, rows[i]));
    const DistanceEngine engine = DistanceEngine::create(metric, d);
    // Answers exact scores, best first; tells how many queries the graph's float search answers
    // with the same nodes.
    auto check = [&]() {
      std::size_t same_as_float = 0;
      for (const auto& q : queries) {
        const auto hits = index->search_with_ef(q, 10, 40);
        EXPECT_EQ(hits.size(), 10u);
        for (std::size_t j = 0; j < hits.size(); ++j) {
          const float exact = HnswIndex::score_of(metric, engine.distance(q, rows[hits[j].id]));
          // The float graph finishes cosines from kept norms: equal to rounding.
          EXPECT_NEAR(hits[j].score, exact, 1e-6f);
          if (j > 0 && metric == DistanceMetric::Euclidean) {
            EXPECT_LE(hits[j - 1].score, hits[j].score);
          } else if (j > 0) {
            EXPECT_GE(hits[j - 1].score, hits[j].score);
          }
        }
        std::vector<std::uint64_t> float_ids;
        for (const auto& n : index->graph().search(q, 10, 40)) float_ids.push_back(n.node);
        std::vector<std::uint64_t> ids;
        for (const auto& h : hits) ids.push_back(h.id);
        same_as_float += ids == float_ids;
      }
      return same_as_float;
    };
    EXPECT_EQ(check(), queries.size()) << "4,999 nodes: the float search";
    ASSERT_TRUE(index->insert(4999, rows[4999]));
    EXPECT_LT(check(), queries.size()) << "5,000 nodes: the quantised walk";
    // A query equal to the centroid has no residual: the float search answers it.
    const auto centroid = index->rabitq_backend()->quantizer()->centroid();
    EXPECT_EQ(index->search_with_ef(centroid, 10, 40).size(), 10u);
  }
}

// Inserts cross the training threshold and the 5,000-node mark while other threads search:
// no crash, no deadlock, every answer well-formed, and in the end one code per row.
TEST(RaBitQIndexTest, InsertsAndSearchesRunTogether) {
  const std::size_t d = 16;
  const std::size_t n = 6000;
  const auto rows = points(n, d, 7);
  HnswParams params;
  params.max_connections = 8;
  params.ef_construction = 40;
  params.max_elements = n;
  params.storage_mode = StorageMode::RaBitQ;
  auto created = HnswIndex::create(d, DistanceMetric::Euclidean, params, true);
  ASSERT_TRUE(created);
  HnswIndex& index = **created;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> done{false};
  std::atomic<std::size_t> bad{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 3; ++w) {
    threads.emplace_back([&] {
      for (std::size_t i = next++; i < n; i = next++) {
        if (!index.insert(i, rows[i])) ++bad;
      }
    });
  }
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      std::size_t q = static_cast<std::size_t>(w);
      while (!done.load()) {
        const auto hits = index.search_with_ef(rows[q % n], 5, 24);
        if (hits.size() > 5) ++bad;
        for (std::size_t j = 1; j < hits.size(); ++j) bad += hits[j - 1].score > hits[j].score;
        q += 7;
      }
    });
  }
  for (int w = 0; w < 3; ++w) threads[w].join();
  done = true;
  for (std::size_t w = 3; w < threads.size(); ++w) threads[w].join();
  EXPECT_EQ(bad.load(), 0u);
  EXPECT_EQ(index.len(), n);
  EXPECT_EQ(index.rabitq_backend()->code_count(), n);
  expect_codes_follow_rows(index);
}

// Every stored point is found by its own vector through the quantised walk: 10,000 points in
// batches of 500, each searched at the default quality, on random data and on tight clusters.
// The walk alone, led by estimates, missed 4 and 1 of them that the float graph search finds.
TEST(RaBitQIndexTest, EveryStoredPointIsFoundByItsOwnVector) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a 10,000-node build is too slow under the sanitizers";
#endif
  const std::size_t n = 10000;
  const std::size_t d = 32;
  struct Case {
    const char* name;
    std::vector<std::vector<float>> rows;
  };
  std::mt19937 rng(11);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<std::vector<float>> random(n, std::vector<float>(d));
  for (auto& r : random)
    for (float& x : r) x = normal(rng);
  const Case cases[] = {{"random", std::move(random)}, {"tight clusters", points(n, d, 13, 0.05f)}};
  for (const Case& c : cases) {
    auto index = rabitq_index(d, n);
    for (std::size_t at = 0; at < n; at += 500) {
      std::vector<BatchEntry> batch;
      for (std::size_t i = at; i < at + 500; ++i) batch.push_back({i, c.rows[i]});
      ASSERT_EQ(index->insert_batch_parallel(batch), batch.size()) << c.name;
    }
    ASSERT_TRUE(index->rabitq_backend()->quantizer()) << c.name;
    std::size_t absent = 0;
    for (std::size_t i = 0; i < n; ++i) {
      auto hits = index->search_with_quality(c.rows[i], 10, quality::Balanced{});
      ASSERT_TRUE(hits) << hits.error().message();
      bool found = false;
      for (const auto& h : *hits) found |= h.id == i;
      absent += found ? 0 : 1;
    }
    EXPECT_EQ(absent, 0u) << c.name << ": " << absent << " of " << n
                          << " absent from their own top-10";
  }
}

}  // namespace
}  // namespace helvodb
