// The full flush: what it writes, in which order it stops, and what a reopen reads back.

#include <gtest/gtest.h>

#include "collection_fixture.h"
#include "helvodb/collection/training.h"
#include "helvodb/core/log.h"
#include "helvodb/index/deferred/deferred_indexer.h"
#include "helvodb/storage/frame_log.h"
#include "support/temp_dir.h"

namespace helvodb {
namespace {
namespace fs = std::filesystem;
using testing::json;
using testing::open_collection;
using testing::put_point;
using testing::vector_config;

// Fills a collection in a temporary directory with payloads, text, an edge, a sparse index and
// buffered vectors, runs flush_full, and checks the files, the change counter and a second
// collection opened on the same directory. The other test puts a directory in the way of the index
// save, so it can tell the steps that ran before the failure from those that did not, then clears
// the way and flushes the same collection again. Both expect a flushed log to shrink to
// kLogHeaderBytes, its entries being held by the saved files from then on.
std::vector<float> vec(float x) { return {x, 1.0F, 2.0F, 3.0F}; }

// A missing file counts as 0 bytes; file_size alone would throw for it.
std::uint64_t size_of(const fs::path& p) { return fs::exists(p) ? fs::file_size(p) : 0; }

TEST(FlushFullTest, WritesEveryFileAndReopensTheSame) {
  LogCapture quiet;
  tavlo::testing::TempDir dir;
  CollectionConfig config = vector_config(4);
  config.deferred_indexing = config_file::DeferredIndexerConfig{true, 1000, 5000};
  Collection c = open_collection(dir.path(), config);
  for (std::uint64_t id = 1; id <= 40; ++id) {
    put_point(c, id, vec(static_cast<float>(id)),
              json(R"({"body":"word)" + std::to_string(id) + R"("})"));
  }
  for (std::uint64_t id = 1; id <= 3; ++id) {
    // The first value() unwraps the read, the second the optional payload, which is empty for a
    // point without one.
    const JsonValue payload = c.payload_storage->get()->retrieve(id).value().value();
    ASSERT_TRUE(c.bm25->get()->index_point_text(dir.path(), id, &payload).has_value());
  }
  ASSERT_TRUE(c.add_edge(GraphEdge{1, 1, 2, "E", {}}).has_value());
  {
    auto sparse = std::make_unique<SparseIndex>();
    ASSERT_TRUE(
        sparse->upsert_logged(dir / "sparse-b.wal", {{1, SparseVector{{3}, {0.5F}}}}).has_value());
    c.sparse_indexes->get().emplace("b", std::move(sparse));
  }
  // Buffered, not yet indexed: 41 is still stored, 42 was deleted since it was buffered.
  put_point(c, 41, vec(41));
  {
    // Vector 42 goes straight into the vector store, past the indexes. The block ends the lock's
    // life: the same lock is taken again below on this thread, which would hang if this one were
    // still held.
    auto lock = c.vector_storage->lock_unique();
    ASSERT_TRUE(c.vector_storage->get()->store(42, vec(42)).has_value());
  }
  const std::vector<float> v41 = vec(41), v42 = vec(42);
  const BatchEntry buffered[] = {{41, v41}, {42, v42}};
  c.deferred_indexer->append(buffered);
  c.deferred_indexer->buffer()->start_buffering();
  {
    auto lock = c.vector_storage->lock_unique();
    ASSERT_TRUE(c.vector_storage->get()->remove(42).has_value());
  }
  // The flush must bring the counter back to 0, so it has to start from something else; the exact
  // number is not compared.
  c.index_changes->store(41);

  // Without a quantiser: no codebook.
  ASSERT_TRUE(c.flush_full().has_value());
  EXPECT_FALSE(fs::exists(dir / "codebook.pq"));
  EXPECT_EQ(c.index_changes->load(), 0U);
  EXPECT_EQ(c.deferred_indexer->buffer()->len(), 0U);
  EXPECT_EQ(c.deferred_indexer->buffer()->state(), BufferState::idle);
  // The flush drains the buffer into the index but asks the vector store first: 41 is still there
  // and goes in, 42 was removed after it was buffered and is dropped.
  EXPECT_TRUE(c.index->get()->mappings_snapshot().id_to_idx.contains(41));
  EXPECT_FALSE(c.index->get()->mappings_snapshot().id_to_idx.contains(42));
  for (const char* file :
       {"config.json", "vectors.idx", "bm25.snapshot", "edge_store.bin", "property_index.bin",
        "range_index.bin", "native_meta.bin", "sparse-b.idx"}) {
    EXPECT_TRUE(fs::exists(dir / file)) << file;
  }
  EXPECT_EQ(size_of(dir / "edges.wal"), kLogHeaderBytes);
  EXPECT_EQ(size_of(dir / "bm25.wal"), kLogHeaderBytes);
  EXPECT_EQ(size_of(dir / "sparse-b.wal"), kLogHeaderBytes);

  // With a quantiser: "codebook.pq" beside the rest.
  std::vector<std::vector<float>> training;
  for (int i = 0; i < 40; ++i) training.push_back(vec(static_cast<float>(i)));
  // With m = 2 the 4 dimensions split into two halves of 2, each with its own 4 centroids.
  ASSERT_TRUE(train_pq_for_collection(c, training, {.m = 2, .k = 4}).has_value());
  // Removed first, so that the file found after the flush can only be the flush's own and not one
  // left by training.
  fs::remove(dir / "codebook.pq");
  ASSERT_TRUE(c.flush_full().has_value());
  EXPECT_TRUE(fs::exists(dir / "codebook.pq"));
  EXPECT_FALSE(fs::exists(dir / "rotation.opq"));

  // The first collection is still open, so its text state can be compared with what this one read
  // from disk.
  Collection again = open_collection(dir.path(), config);
  EXPECT_EQ(again.graph->edges().get_edge(1), (GraphEdge{1, 1, 2, "E", {}}));
  EXPECT_EQ(again.bm25->get()->copy_state().documents, c.bm25->get()->copy_state().documents);
  EXPECT_EQ(again.payload_storage->get()->retrieve(40).value(), json(R"({"body":"word40"})"));
  // Points 1 to 40 and the buffered 41 make 41; had 42 slipped in, it would be 42.
  EXPECT_EQ(again.index->get()->len(), 41U);  // the saved index, 41 included
  EXPECT_EQ(again.config().storage_mode, StorageMode::ProductQuantization);
}

TEST(FlushFullTest, StopsAtTheFirstFailure) {
  LogCapture quiet;
  tavlo::testing::TempDir dir;
  Collection c = open_collection(dir.path(), vector_config(4));
  put_point(c, 1, vec(1), json(R"({"body":"hello"})"));
  const JsonValue payload = json(R"({"body":"hello"})");
  ASSERT_TRUE(c.bm25->get()->index_point_text(dir.path(), 1, &payload).has_value());
  ASSERT_TRUE(c.add_edge(GraphEdge{1, 1, 1, "SELF", {}}).has_value());
  c.index_changes->store(1);
  // Sizes before the failed flush, to show afterwards that neither log was cut.
  const std::uint64_t edge_log = size_of(dir / "edges.wal");
  const std::uint64_t text_log = size_of(dir / "bm25.wal");
  // A directory where the index save writes its generation file: the index save fails, the
  // counter keeps its value and no later step runs.
  fs::create_directory(dir / "native_hnsw.gen");
  auto failed = c.flush_full();
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message().starts_with("[HELVO-011] IO error: "))
      << failed.error().message();
  // A reset here would claim changes as saved that are in no index file.
  EXPECT_EQ(c.index_changes->load(), 1U);
  EXPECT_TRUE(fs::exists(dir / "config.json"));  // the first step's file stays written
  for (const char* file :
       {"edge_store.bin", "property_index.bin", "bm25.snapshot", "vectors.idx"}) {
    EXPECT_FALSE(fs::exists(dir / file)) << file;
  }
  // Cutting a log before its snapshot is in place would lose the entries, so a stopped flush has
  // to leave both at full length.
  EXPECT_EQ(size_of(dir / "edges.wal"), edge_log);
  EXPECT_EQ(size_of(dir / "bm25.wal"), text_log);
  // The text snapshot encoded beside the failed save left no temporary behind.
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("bm25.snapshot")) << entry.path();
  }

  fs::remove(dir / "native_hnsw.gen");
  // The failure leaves the collection usable: the same object flushes in full, and now the logs
  // shrink and the counter is reset.
  ASSERT_TRUE(c.flush_full().has_value());
  EXPECT_EQ(size_of(dir / "edges.wal"), kLogHeaderBytes);
  EXPECT_EQ(size_of(dir / "bm25.wal"), kLogHeaderBytes);
  EXPECT_EQ(c.index_changes->load(), 0U);
}

}  // namespace
}  // namespace helvodb
