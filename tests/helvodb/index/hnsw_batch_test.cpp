// Batch insertion: the path by batch size, mappings
// repaired to the nodes the graph assigned, rolled back when the graph refuses, and batches
// racing single inserts and searches; on one worker a batch links as one-by-one inserts do.

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "helvodb/core/log.h"
#include "helvodb/index/hnsw/hnsw_index.h"
#include "support/temp_dir.h"

namespace helvodb {
namespace {

std::vector<std::vector<float>> random_rows(std::size_t count, std::size_t dimension,
                                            std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<std::vector<float>> out(count, std::vector<float>(dimension));
  for (auto& row : out) {
    for (auto& x : row) x = g(rng);
  }
  return out;
}

std::vector<BatchEntry> entries(const std::vector<std::vector<float>>& rows,
                                std::uint64_t first_id) {
  std::vector<BatchEntry> out;
  for (std::size_t i = 0; i < rows.size(); ++i) out.push_back({first_id + i, rows[i]});
  return out;
}

std::unique_ptr<HnswIndex> make_index(std::size_t dimension, std::size_t max_elements = 100000) {
  HnswParams p = HnswParams::automatic(dimension);
  p.max_elements = max_elements;
  auto created = HnswIndex::create(dimension, DistanceMetric::Euclidean, p, true);
  EXPECT_TRUE(created);
  return std::move(*created);
}

// Every id names the node holding its vector (its exact score is 0) and that node names the id
// back (exact search finds the id); nearly every node is found through the graph (the pruning
// of full lists may leave a rare node without incoming links, and the widths are small).
void expect_mappings_agree(const HnswIndex& index, const std::vector<BatchEntry>& batch) {
  std::size_t reached = 0;
  for (const BatchEntry& e : batch) {
    const ScoredPoint candidate[] = {{e.id, 1.0f}};
    const auto own = index.rerank_exact(e.vector, candidate, 1);
    ASSERT_EQ(own.size(), 1u) << e.id;
    EXPECT_EQ(own.front().score, 0.0f) << e.id;
    const auto exact = index.brute_force_search(e.vector, 1);
    ASSERT_EQ(exact.size(), 1u);
    EXPECT_EQ(exact.front().id, e.id);
    const auto hits = index.search_with_ef(e.vector, 1, 64);
    reached += !hits.empty() && hits.front().id == e.id ? 1 : 0;
  }
  EXPECT_GE(reached, batch.size() * 98 / 100);
}

std::string graph_bytes(const NativeHnsw& g, const std::filesystem::path& dir,
                        const std::string& name) {
  EXPECT_TRUE(g.dump_graph(dir, name, false));
  std::string bytes;
  for (const char* ext : {".vectors", ".graph"}) {
    std::ifstream in(dir / (name + ext), std::ios::binary);
    bytes.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return bytes;
}

// Workers take rows in order from a shared counter, so one worker links a batch exactly as
// inserting its rows one by one does (same levels, same descents, same lists), into an empty
// graph and after earlier inserts alike.
TEST(BatchInsertTest, OnOneWorkerABatchLinksAsOneByOneInserts) {
  constexpr std::size_t kDim = 10;
  const auto rows = random_rows(1400, kDim, 11);
  tavlo::testing::TempDir dir;
  for (const std::size_t before : {std::size_t{0}, std::size_t{400}}) {
    SCOPED_TRACE("rows inserted first: " + std::to_string(before));
    auto make = [&] {
      auto g = std::make_unique<NativeHnsw>(DistanceEngine::create(DistanceMetric::Euclidean, kDim),
                                            8, 80, 64, std::nullopt, 1.2f);
      g->set_rng_state_for_testing(1234);
      return g;
    };
    auto single = make();
    for (const auto& r : rows) ASSERT_TRUE(single->insert(r));
    auto batched = make();
    for (std::size_t i = 0; i < before; ++i) ASSERT_TRUE(batched->insert(rows[i]));
    std::vector<std::span<const float>> batch(rows.begin() + static_cast<std::ptrdiff_t>(before),
                                              rows.end());
    {
      tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
      ASSERT_TRUE(batched->parallel_insert(batch));
    }
    EXPECT_EQ(batched->count(), rows.size());
    EXPECT_EQ(batched->entry_point(), single->entry_point());
    EXPECT_EQ(batched->max_layer(), single->max_layer());
    // Compared whole without printing: the files run to tens of kilobytes.
    EXPECT_TRUE(graph_bytes(*batched, dir.path(), "batched") ==
                graph_bytes(*single, dir.path(), "single"));
  }
}

// Many workers side by side on clustered rows: every node but the entry point keeps a link in
// on layer 0, and nearly every node is found by its own vector.
TEST(BatchInsertTest, ManyWorkersLeaveEveryNodeReachable) {
  constexpr std::size_t kDim = 16;
  std::mt19937 rng(12);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<std::vector<float>> centres(12, std::vector<float>(kDim));
  for (auto& c : centres) {
    for (auto& x : c) x = 6.0f * g(rng);
  }
  std::vector<std::vector<float>> rows(3000, std::vector<float>(kDim));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (std::size_t j = 0; j < kDim; ++j) rows[i][j] = centres[i % centres.size()][j] + g(rng);
  }
  auto graph = std::make_unique<NativeHnsw>(DistanceEngine::create(DistanceMetric::Euclidean, kDim),
                                            8, 100, 64, std::nullopt, 1.2f);
  std::vector<std::span<const float>> batch(rows.begin(), rows.end());
  {
    tbb::global_control many(tbb::global_control::max_allowed_parallelism, 8);
    ASSERT_TRUE(graph->parallel_insert(batch));
  }
  ASSERT_EQ(graph->count(), rows.size());
  std::vector<std::size_t> in_links(rows.size(), 0);
  for (std::size_t n = 0; n < rows.size(); ++n) {
    for (std::size_t m : graph->neighbors(n, 0)) ++in_links[m];
  }
  std::size_t missing = 0;
  for (std::size_t n = 0; n < rows.size(); ++n) {
    if (n == graph->entry_point()) continue;
    EXPECT_GT(in_links[n], 0u) << "node " << n << " has no link in";
    const auto hits = graph->search(rows[n], 10, 100);
    if (std::none_of(hits.begin(), hits.end(), [&](const ScoredNode& h) { return h.node == n; }))
      ++missing;
  }
  // The bar one-by-one inserts meet here too (about 1 in 3,000 falls out of its own top 10).
  EXPECT_LE(missing, rows.size() / 1000) << missing << " nodes not found by their own vectors";
}

// A tall graph (M 2: a dozen layers, and many rows that rise above the top while others link)
// built by many workers: every node a list names on a layer has a list of its own there (a node
// that links there keeps at least one link), the file loads back to the same bytes, and the
// loaded graph keeps growing, with risers, beside the one that was not dumped.
TEST(BatchInsertTest, TallGraphsKeepEveryUpperLayerList) {
  constexpr std::size_t kDim = 8;
  tavlo::testing::TempDir dir;
  for (const std::uint64_t seed : {3u, 17u, 2024u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const auto rows = random_rows(2600, kDim, static_cast<std::uint32_t>(seed));
    auto graph = std::make_unique<NativeHnsw>(
        DistanceEngine::create(DistanceMetric::Euclidean, kDim), 2, 40, 16, std::nullopt, 1.2f);
    // Mixed: a small state draws a top level first, and then no row ever rises.
    graph->set_rng_state_for_testing(seed * 0x9e3779b97f4a7c15ULL);
    for (std::size_t i = 0; i < 200; ++i) ASSERT_TRUE(graph->insert(rows[i]));
    std::vector<std::span<const float>> batch(rows.begin() + 200, rows.begin() + 2400);
    {
      tbb::global_control many(tbb::global_control::max_allowed_parallelism, 8);
      ASSERT_TRUE(graph->parallel_insert(batch));
    }
    ASSERT_GE(graph->layer_count(), 6u);
    auto expect_named_nodes_linked = [&](const NativeHnsw& g) {
      for (std::size_t l = 1; l < g.layer_count(); ++l) {
        for (std::size_t n = 0; n < g.layer_size(l); ++n) {
          for (std::size_t m : g.neighbors(n, l)) {
            EXPECT_FALSE(g.neighbors(m, l).empty())
                << "node " << m << " named by " << n << " on layer " << l;
          }
        }
      }
    };
    expect_named_nodes_linked(*graph);
    const std::string bytes = graph_bytes(*graph, dir.path(), "tall");
    auto loaded = NativeHnsw::load_graph(dir.path(), "tall", DistanceMetric::Euclidean, kDim,
                                         std::uint64_t{1} << 30);
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(graph_bytes(**loaded, dir.path(), "again") == bytes);
    for (std::size_t i = 2400; i < rows.size(); ++i) {
      ASSERT_TRUE((*loaded)->insert(rows[i]));
      ASSERT_TRUE(graph->insert(rows[i]));
    }
    expect_named_nodes_linked(**loaded);
    std::size_t found = 0;
    for (std::size_t q = 0; q < rows.size(); q += 13) {
      const auto hits = (*loaded)->search(rows[q], 1, 40);
      if (!hits.empty() && hits[0].node == q) ++found;
    }
    // Two links a node on the upper layers and ef 40 find about 85 % of rows by their own vector.
    EXPECT_GE(found, (rows.size() / 13) * 3 / 4);
  }
}

TEST(BatchInsertTest, NinetyNineOneByOneAHundredSideBySide) {
  for (std::size_t size : {99u, 100u}) {
    const auto rows = random_rows(size, 8, 1);
    const auto batch = entries(rows, 500);
    auto index = make_index(8);
    EXPECT_EQ(index->insert_batch_parallel(batch), size);
    EXPECT_EQ(index->len(), size);
    EXPECT_EQ(index->graph().count(), size);
    // Only the parallel path reserves every layer's slots for the whole batch up front.
    EXPECT_EQ(index->graph().preallocated_nodes(), size == 100 ? 100u : 0u);
    // Into an empty graph the first row is the entry point unless a later one drew higher.
    EXPECT_NE(index->graph().entry_point(), kNoNode);
    expect_mappings_agree(*index, batch);
  }
}

TEST(BatchInsertTest, LargeBatchesBesideSingleInsertsStayConsistent) {
  const auto rows = random_rows(2600, 16, 2);
  auto index = make_index(16, 64);  // rows and layers grow while batches run
  const std::vector<std::vector<float>> first(rows.begin(), rows.begin() + 1200);
  const std::vector<std::vector<float>> second(rows.begin() + 1200, rows.begin() + 2500);
  ASSERT_EQ(index->insert_batch_parallel(entries(first, 0)), first.size());
  for (std::size_t i = 2500; i < 2600; i += 10) ASSERT_TRUE(index->insert(i, rows[i]));
  ASSERT_EQ(index->insert_batch_parallel(entries(second, 1200)), second.size());
  EXPECT_EQ(index->graph().count(), 1200u + 10u + 1300u);
  EXPECT_EQ(index->len(), 1200u + 10u + 1300u);
  EXPECT_GE(index->graph().preallocated_nodes(), 2510u);
  for (std::size_t node = 0; node < index->graph().count(); node += 97) {
    const auto list = index->graph().neighbors(node, 0);
    EXPECT_FALSE(list.empty()) << node;
    EXPECT_LE(list.size(), 2 * index->graph().max_connections());
  }
  expect_mappings_agree(*index, entries(second, 1200));
}

TEST(BatchInsertTest, RefusedRowsRegisterNothing) {
  auto index = make_index(4);
  EXPECT_EQ(index->insert_batch_parallel({}), 0u);
  auto rows = random_rows(150, 4, 3);
  rows.back().pop_back();
  LogCapture capture;
  EXPECT_EQ(index->insert_batch_parallel(entries(rows, 0)), 0u);
  EXPECT_EQ(index->len(), 0u);
  EXPECT_EQ(index->graph().stored_rows(), 0u);
  EXPECT_EQ(capture.count(LogLevel::error,
                          "insert_batch_parallel: dimension validation failed: [HELVO-004] Vector "
                          "dimension mismatch: expected 4, got 3"),
            1u);
}

TEST(BatchInsertTest, FailedBatchesRestoreTheMappings) {
  auto index = make_index(4, 16);
  const auto base = random_rows(16, 4, 4);
  const auto base_batch = entries(base, 0);
  ASSERT_EQ(index->insert_batch_parallel(base_batch), 16u);
  const std::uint64_t saved = alloc_byte_limit();
  for (std::size_t size : {150u, 40u}) {
    // A known id (3), a fresh id twice (900), and fresh ids; the matrix cannot grow.
    auto rows = random_rows(size, 4, 5);
    auto batch = entries(rows, 1000);
    batch[0].id = 3;
    batch[1].id = 900;
    batch[size - 1].id = 900;
    set_alloc_byte_limit(64);
    LogCapture capture;
    const std::size_t inserted = index->insert_batch_parallel(batch);
    set_alloc_byte_limit(saved);
    EXPECT_EQ(inserted, 0u);
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(
        capture.records()[0].message.rfind(
            "insert_batch_parallel: parallel_insert failed: [HELVO-033] Allocation failed:", 0),
        0u)
        << capture.records()[0].message;
    EXPECT_EQ(index->len(), 16u);
    EXPECT_EQ(index->graph().stored_rows(), 16u);
    expect_mappings_agree(*index, base_batch);
  }
  // The nodes the failed batches registered are skipped; the next batch's ids are repaired to
  // the rows the graph really gave them.
  const auto more = random_rows(120, 4, 6);
  const auto more_batch = entries(more, 2000);
  ASSERT_EQ(index->insert_batch_parallel(more_batch), more.size());
  EXPECT_EQ(index->len(), 136u);
  expect_mappings_agree(*index, more_batch);
  expect_mappings_agree(*index, base_batch);
}

TEST(BatchInsertTest, ReinsertedIdsMoveToTheirNewNode) {
  auto index = make_index(4);
  const auto rows = random_rows(200, 4, 7);
  ASSERT_EQ(index->insert_batch_parallel(entries(rows, 0)), 200u);
  auto moved = random_rows(120, 4, 8);
  auto batch = entries(moved, 0);  // ids 0..119 again, with new vectors
  batch.push_back({7, moved[0]});  // and id 7 twice: the later vector wins
  ASSERT_EQ(index->insert_batch_parallel(batch), 121u);
  EXPECT_EQ(index->len(), 200u);
  const auto hits = index->search_with_ef(moved[0], 2, 64);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(std::set<std::uint64_t>({hits[0].id, hits[1].id}), std::set<std::uint64_t>({0, 7}));
  // The old vector of id 5 no longer finds id 5 at distance 0: its node has no id any more.
  for (const auto& h : index->search_with_ef(rows[5], 10, 64)) {
    EXPECT_FALSE(h.id == 5 && h.score == 0.0f);
  }
  EXPECT_NE(index->brute_force_search(rows[5], 1).front().score, 0.0f);
}

TEST(BatchInsertTest, BatchesRaceSingleInsertsAndSearches) {
  constexpr std::size_t kDim = 16;
  const auto rows = random_rows(2400, kDim, 9);
  HnswParams p = HnswParams::automatic(kDim);
  p.max_elements = 32;
  auto created = HnswIndex::create(kDim, DistanceMetric::Cosine, p, true);
  ASSERT_TRUE(created);
  HnswIndex& index = **created;
  std::atomic<bool> running{true};
  std::atomic<std::size_t> bad{0};
  std::vector<std::thread> writers;
  for (std::size_t t = 0; t < 2; ++t) {
    writers.emplace_back([&, t] {
      for (std::size_t start = t * 600; start < (t + 1) * 600; start += 150) {
        std::vector<BatchEntry> batch;
        for (std::size_t i = start; i < start + 150; ++i) batch.push_back({i, rows[i]});
        if (index.insert_batch_parallel(batch) != batch.size()) bad.fetch_add(1);
      }
    });
  }
  for (std::size_t t = 2; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (std::size_t i = t * 600; i < (t + 1) * 600; ++i) {
        if (!index.insert(i, rows[i])) bad.fetch_add(1);
      }
    });
  }
  std::vector<std::thread> readers;
  for (std::size_t t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      std::size_t q = t;
      while (running.load()) {
        auto hits = index.search_with_quality(rows[q % rows.size()], 10, quality::Balanced{});
        if (!hits || hits->size() > 10) bad.fetch_add(1);
        std::set<std::uint64_t> seen;
        for (std::size_t i = 0; hits && i < hits->size(); ++i) {
          const auto& h = (*hits)[i];
          if (h.id >= rows.size() || !seen.insert(h.id).second) bad.fetch_add(1);
          // Exact answers (small collections, reranked candidates) carry the plain cosine.
          if (!(std::fabs(h.score) <= 1.0001f)) bad.fetch_add(1);
          if (i > 0 && (*hits)[i - 1].score < h.score) bad.fetch_add(1);
        }
        q += 13;
      }
    });
  }
  for (auto& w : writers) w.join();
  running.store(false);
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0u);
  EXPECT_EQ(index.len(), rows.size());
  EXPECT_EQ(index.graph().count(), rows.size());
  std::size_t self_found = 0;
  for (std::size_t i = 0; i < rows.size(); i += 8) {
    const auto hits = index.search_with_ef(rows[i], 1, 64);
    self_found += !hits.empty() && hits.front().id == i ? 1 : 0;
  }
  EXPECT_GE(self_found, rows.size() / 8 * 95 / 100);
}

}  // namespace
}  // namespace helvodb
