// FLUSH: the files it writes and leaves alone, the index save threshold, the pending index work
// it drains, and edge writers running beside it.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "collection_test_support.h"
#include "helvodb/storage/frame_log.h"
#include "storage_helpers.h"
#include "support/temp_dir.h"

namespace helvodb {
namespace {
namespace fs = std::filesystem;
using testing::edges_of;
using testing::point_payload;
using testing::point_vector;
using testing::put_points;
using testing::vector_config;

HnswParams small_index() {
  HnswParams p = HnswParams::automatic(4);
  p.max_elements = 256;
  return p;
}

Collection must_create(const fs::path& dir) {
  auto c = Collection::create(dir, vector_config("c", 4), small_index());
  EXPECT_TRUE(c.has_value()) << c.error().message();
  return std::move(*c);
}

TEST(CollectionFlushTest, WithoutEdgesNoEdgeFilesAreMade) {
  tavlo::testing::TempDir dir;
  Collection c = must_create(dir / "c");
  put_points(c, 1, 5, true);
  ASSERT_TRUE(c.flush().has_value());
  EXPECT_TRUE(fs::exists(dir / "c" / "config.json"));
  EXPECT_TRUE(fs::exists(dir / "c" / "property_index.bin"));
  EXPECT_TRUE(fs::exists(dir / "c" / "range_index.bin"));
  EXPECT_FALSE(fs::exists(dir / "c" / "edge_store.bin"));
  EXPECT_FALSE(fs::exists(dir / "c" / "edges.wal"));
  // A property index round-trips through its file.
  PropertyIndex p;
  p.reserved = 7;
  p.indexes[{"Person", "name"}]["ann"].add(3);
  c.property_index->write([&](PropertyIndex& mine) { mine = p; });
  ASSERT_TRUE(c.flush().has_value());
  auto loaded = load_property_index_sidecar(dir / "c" / "property_index.bin");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, p);
}

// The vector index is saved only once more than 10,000 vectors went in since its last save.
TEST(CollectionFlushTest, IndexSavedPastTenThousandChanges) {
  tavlo::testing::TempDir dir;
  Collection c = must_create(dir / "c");
  put_points(c, 1, 5, true);
  c.index_changes->store(10000);
  ASSERT_TRUE(c.flush().has_value());
  EXPECT_FALSE(fs::exists(dir / "c" / "native_meta.bin"));
  EXPECT_EQ(c.index_changes->load(), 10000u);
  c.index_changes->store(10001);
  ASSERT_TRUE(c.flush().has_value());
  EXPECT_TRUE(fs::exists(dir / "c" / "native_meta.bin"));
  EXPECT_EQ(c.index_changes->load(), 0u);
}

TEST(CollectionFlushTest, DrainsPendingIndexWorkOfStoredPointsOnly) {
  tavlo::testing::TempDir dir;
  CollectionConfig config = vector_config("c", 4);
  config.deferred_indexing = config_file::DeferredIndexerConfig{true, 1000, 5000};
  auto created = Collection::create(dir / "c", config, small_index());
  ASSERT_TRUE(created.has_value());
  Collection& c = *created;
  put_points(c, 1, 4, false);
  const auto v1 = point_vector(1, 4);
  const auto v2 = point_vector(2, 4);
  const auto v9 = point_vector(9, 4);  // never stored: a point deleted while it waited
  const BatchEntry batch[] = {{1, v1}, {2, v2}, {9, v9}};
  c.deferred_indexer->append(batch);
  ASSERT_TRUE(c.flush().has_value());
  EXPECT_TRUE(c.index->get()->contains(1));
  EXPECT_TRUE(c.index->get()->contains(2));
  EXPECT_FALSE(c.index->get()->contains(9));
  EXPECT_EQ(c.deferred_indexer->buffer()->len(), 0u);
  EXPECT_EQ(c.index_changes->load(), 2u);
}

// A flush links the points the deferred indexer buffered while deletions of them run beside it:
// a point is checked as stored and inserted under one hold of the store's lock, so a deletion
// comes wholly before (the point is not inserted) or after (it takes the point out again), and
// no deleted point stays in the index.
TEST(CollectionFlushTest, BufferedPointsLinkedBesideDeletionsLeaveNoDeletedOneIndexed) {
  tavlo::testing::TempDir dir;
  constexpr std::size_t kDim = 16;
  CollectionConfig config = vector_config("c", kDim);
  config.deferred_indexing = config_file::DeferredIndexerConfig{true, 1000000, 3600000};
  auto created = Collection::create(dir / "c", config);
  ASSERT_TRUE(created.has_value()) << created.error().message();
  Collection& c = *created;
  constexpr std::uint64_t kPerRound = 3000;
  std::vector<std::uint64_t> deleted;
  for (std::uint64_t round = 0; round < 4; ++round) {
    const std::uint64_t first = round * kPerRound + 1;
    std::vector<Point> points;
    for (std::uint64_t id = first; id < first + kPerRound; ++id) {
      points.push_back({id, point_vector(id, kDim), std::nullopt, std::nullopt});
    }
    ASSERT_TRUE(c.upsert(std::move(points)).has_value());
    ASSERT_GT(c.deferred_indexer->buffer()->len(), 0u);
    std::thread flusher([&c] { EXPECT_TRUE(c.flush().has_value()); });
    // The deletions start once the flush has taken the buffered points, while it links them.
    while (c.deferred_indexer->buffer()->len() > 0) std::this_thread::yield();
    for (std::uint64_t id = first; id < first + kPerRound; id += 40) {
      std::vector<std::uint64_t> ids;
      for (std::uint64_t k = id; k < id + 40; k += 2) ids.push_back(k);
      ASSERT_TRUE(c.delete_points(ids).has_value());
      deleted.insert(deleted.end(), ids.begin(), ids.end());
    }
    flusher.join();
  }
  ASSERT_TRUE(c.flush().has_value());
  std::size_t ghosts = 0;
  for (std::uint64_t id : deleted) ghosts += c.index->get()->contains(id) ? 1 : 0;
  EXPECT_EQ(ghosts, 0u) << "deleted points left in the index";
  EXPECT_EQ(c.index->get()->len(), c.vector_storage->get()->len());
}

// Edge writers beside repeated flushes: the checkpoint is copied and the log emptied under the
// log's mutex, so no acknowledged edge falls between them, and the reopened store has them all.
TEST(CollectionFlushTest, EdgeWritersBesideFlushesLoseNothing) {
  LogCapture quiet;
  tavlo::testing::TempDir dir;
  constexpr std::uint64_t kPerWriter = 150;
  {
    Collection c = must_create(dir / "c");
    std::atomic<bool> writing{true};
    std::vector<std::thread> writers;
    for (std::uint64_t w = 0; w < 2; ++w) {
      writers.emplace_back([&c, w] {
        for (std::uint64_t i = 0; i < kPerWriter; ++i) {
          const std::uint64_t id = w * 1000 + i;
          ASSERT_TRUE(c.graph->add_edge(new_graph_edge(id, id, id + 1, "L").value()).has_value());
        }
      });
    }
    std::thread flusher([&] {
      while (writing.load()) ASSERT_TRUE(c.flush().has_value());
    });
    for (auto& t : writers) t.join();
    writing.store(false);
    flusher.join();
  }
  auto c = Collection::open(dir / "c");
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->graph->edges().edge_count(), 2 * kPerWriter);
}

}  // namespace
}  // namespace helvodb
