// Creating and opening collections: the dimension rule, a failed creation's directory, the
// configuration checks, reconciling the vector index with the vector store (gap, orphans, stale
// vectors, a persisted index of another metric), the point count, stale temporaries, damaged
// sidecars, sparse indexes found by their files, quantiser files of another dimension, and the
// record's initial state.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <regex>
#include <set>
#include <thread>
#include <utility>

#include "base/fs_fault_injection.h"
#include "collection_test_support.h"
#include "helvodb/index/quantization/product_quantizer.h"
#include "helvodb/storage/frame_log.h"
#include "storage_helpers.h"
#include "support/temp_dir.h"

namespace helvodb {
namespace {
namespace fs = std::filesystem;
using testing::count_message;
using testing::edges_of;
using testing::files_starting;
using testing::find_message;
using testing::point_payload;
using testing::point_vector;
using testing::put_points;
using testing::read_bytes;
using testing::vector_config;
using testing::write_bytes_to;

Collection must_create(const fs::path& dir, CollectionConfig config) {
  auto c = Collection::create(dir, std::move(config));
  EXPECT_TRUE(c.has_value()) << c.error().message();
  return std::move(*c);
}

Collection must_open(const fs::path& dir) {
  auto c = Collection::open(dir);
  EXPECT_TRUE(c.has_value()) << c.error().message();
  return std::move(*c);
}

std::uint64_t nearest(const Collection& c, std::uint64_t id) {
  const auto hits = c.index->get()->search(point_vector(id, c.config().dimension), 1);
  return hits.empty() ? ~std::uint64_t{0} : hits.front().id;
}

TEST(CollectionAssembleTest, NewCollectionStartsWithDefaults) {
  tavlo::testing::TempDir dir;
  Collection c = must_create(dir / "c", vector_config("c", 4));
  EXPECT_EQ(c.guardrail_limits(), GuardrailLimits{});
  EXPECT_EQ(c.limits->read([](const CollectionLimits& l) { return l; }), CollectionLimits{});
  EXPECT_EQ(c.deferred_indexer, nullptr);
  EXPECT_EQ(c.async_index_builder, nullptr);
  EXPECT_FALSE(c.column_store->present());
  EXPECT_EQ(c.write_version->load(), 0u);
  EXPECT_EQ(c.index_changes->load(), 0u);
  EXPECT_EQ(c.graph->edges().num_shards(), 256u);
  // A copy shares every component.
  Collection copy = c;
  EXPECT_EQ(copy.index.get(), c.index.get());
  copy.write_version->fetch_add(1);
  EXPECT_EQ(c.write_version->load(), 1u);

  CollectionConfig deferred = vector_config("d", 4);
  deferred.deferred_indexing = config_file::DeferredIndexerConfig{true, 64, 100};
  deferred.async_index_builder = config_file::AsyncIndexBuilderConfig{};
  Collection d = must_create(dir / "d", deferred);
  ASSERT_NE(d.deferred_indexer, nullptr);
  EXPECT_EQ(d.deferred_indexer->merge_threshold(), 64u);
  EXPECT_EQ(d.deferred_indexer->buffer()->state(), BufferState::idle);
  EXPECT_EQ(d.deferred_indexer->excluded_count(), 0u);
  EXPECT_NE(d.async_index_builder, nullptr);
}

TEST(CollectionCreateTest, DimensionRule) {
  tavlo::testing::TempDir dir;
  const struct {
    const char* name;
    std::uint64_t dimension;
    bool metadata_only;
    bool graph;
    const char* error;  // empty: created
  } cases[] = {
      {"zero", 0, false, false, "[HELVO-032] Invalid dimension 0: must be between 1 and 65536"},
      {"huge", 65537, false, false,
       "[HELVO-032] Invalid dimension 65537: must be between 1 and 65536"},
      {"max", 65536, false, false, ""},
      {"meta", 0, true, false, ""},
      {"graph", 0, false, true, ""},
  };
  for (const auto& t : cases) {
    CollectionConfig config = vector_config(t.name, t.dimension);
    config.metadata_only = t.metadata_only;
    if (t.graph) config.graph_schema = GraphSchema{};
    // A small index for the widest vectors: the automatic capacity would need 26 GB.
    HnswParams small = HnswParams::automatic(t.dimension);
    small.max_elements = 8;
    auto c = Collection::create(dir / t.name, config, small);
    if (*t.error != '\0') {
      ASSERT_FALSE(c.has_value()) << t.name;
      EXPECT_EQ(c.error().message(), t.error);
      EXPECT_FALSE(fs::exists(dir / t.name)) << t.name;
    } else {
      ASSERT_TRUE(c.has_value()) << t.name << ": " << c.error().message();
      EXPECT_TRUE(fs::exists(dir / t.name / "config.json"));
      EXPECT_EQ(c->config(), config);
    }
  }
}

TEST(CollectionCreateTest, FailedCreationRemovesItsDirectory) {
  tavlo::testing::TempDir dir;
  tavlo::inject_fs_fault_for_testing(tavlo::FsCall::rename, 1, EIO);
  auto c = Collection::create(dir / "parent" / "c", vector_config("c", 4));
  tavlo::clear_fs_fault_for_testing();
  ASSERT_FALSE(c.has_value());
  EXPECT_FALSE(fs::exists(dir / "parent" / "c"));
  // The name can be created again at once.
  EXPECT_TRUE(Collection::create(dir / "parent" / "c", vector_config("c", 4)).has_value());
}

TEST(CollectionOpenTest, ConfigurationChecks) {
  tavlo::testing::TempDir dir;
  { must_create(dir / "c", vector_config("c", 4)); }
  const std::string good = read_bytes(dir / "c" / "config.json");
  const std::regex version(R"("schema_version"\s*:\s*2\s*,?)");
  ASSERT_TRUE(std::regex_search(good, version));
  const struct {
    std::string text;
    std::string error;  // empty: opens
  } cases[] = {
      {good, ""},
      {std::regex_replace(good, version, R"("schema_version": 3,)"),
       "[HELVO-036] Collection created with newer schema version (v3), current HelvoDB supports "
       "up to v2"},
      {std::regex_replace(good, version, ""), ""},
      {"{ not json", "[HELVO-012] Serialization error: "},
  };
  for (const auto& t : cases) {
    write_bytes_to(dir / "c" / "config.json", t.text);
    auto c = Collection::open(dir / "c");
    if (t.error.empty()) {
      EXPECT_TRUE(c.has_value()) << c.error().message();
    } else {
      ASSERT_FALSE(c.has_value());
      EXPECT_TRUE(c.error().message().starts_with(t.error)) << c.error().message();
    }
  }
  fs::remove(dir / "c" / "config.json");
  auto missing = Collection::open(dir / "c");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), "HELVO-011");
}

// Vectors that reached the store but never an index save are indexed at open and saved, so the
// next open finds the counts equal and reads no vector.
TEST(CollectionOpenTest, GapRecoveryFillsAndSavesTheIndex) {
  tavlo::testing::TempDir dir;
  {
    Collection c = must_create(dir / "c", vector_config("c", 8));
    put_points(c, 1, 40, false);
  }
  ASSERT_FALSE(fs::exists(dir / "c" / "native_meta.bin"));
  {
    LogCapture log;
    Collection c = must_open(dir / "c");
    const auto records = log.records();
    const LogRecord* warned =
        find_message(records, "Crash recovery: re-indexed gap vectors into HNSW");
    ASSERT_NE(warned, nullptr);
    EXPECT_EQ(*warned->field("recovered"), "40");
    EXPECT_EQ(*warned->field("gap_total"), "40");
    const LogRecord* done =
        find_message(records, "Collection index reconciliation completed on open");
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->level, LogLevel::info);
    EXPECT_EQ(*done->field("collection"), "c");
    EXPECT_EQ(c.index->get()->len(), 40u);
    EXPECT_EQ(c.config().point_count, 40u);
    EXPECT_EQ(nearest(c, 17), 17u);
    EXPECT_TRUE(fs::exists(dir / "c" / "native_meta.bin"));
  }
  LogCapture log;
  Collection c = must_open(dir / "c");
  EXPECT_EQ(count_message(log, "gap recovery skipped — counts match, no scan needed"), 1u);
  EXPECT_EQ(count_message(log, "Crash recovery: re-indexed gap vectors into HNSW"), 0u);
  EXPECT_EQ(c.index->get()->len(), 40u);
  EXPECT_EQ(nearest(c, 3), 3u);
}

TEST(CollectionOpenTest, OrphansLeaveAndStaleVectorsAreReinserted) {
  tavlo::testing::TempDir dir;
  {
    Collection c = must_create(dir / "c", vector_config("c", 8, DistanceMetric::Euclidean));
    put_points(c, 1, 20, true);
    ASSERT_TRUE(c.index->get()->save(c.path).has_value());
    // After the save: 3 leaves the store only, 5 gets a new vector in the store only.
    ASSERT_TRUE(c.vector_storage->get()->remove(3).has_value());
    ASSERT_TRUE(c.vector_storage->get()->store(5, point_vector(5, 8, 1)).has_value());
  }
  LogCapture log;
  Collection c = must_open(dir / "c");
  const auto records = log.records();
  const LogRecord* orphans =
      find_message(records, "Crash recovery: removed HNSW ids absent from vector storage");
  ASSERT_NE(orphans, nullptr);
  EXPECT_EQ(*orphans->field("orphans"), "1");
  const LogRecord* stale =
      find_message(records, "Crash recovery: re-upserted stale WAL-touched vectors into HNSW");
  ASSERT_NE(stale, nullptr);
  EXPECT_EQ(*stale->field("reindexed"), "1");  // the unchanged vectors are not counted
  EXPECT_FALSE(c.index->get()->contains(3));
  EXPECT_EQ(c.index->get()->stored_vector(5), point_vector(5, 8, 1));
  EXPECT_EQ(c.config().point_count, 19u);
  const auto hits = c.index->get()->search(point_vector(5, 8, 1), 1);
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits.front().id, 5u);
  // A rewritten vector is known only through the vector log, which this open emptied: the repair
  // was saved, and the next open holds the new vector without repairing again.
  c = Collection();
  LogCapture again;
  Collection reopened = must_open(dir / "c");
  EXPECT_EQ(count_message(again, "Crash recovery: removed HNSW ids absent from vector storage"),
            0u);
  EXPECT_EQ(reopened.index->get()->stored_vector(5), point_vector(5, 8, 1));
  EXPECT_FALSE(reopened.index->get()->contains(3));
}

// The collection's own top hit for a point's vector: the index merged with the pending buffer.
std::uint64_t searched(const Collection& c, std::uint64_t id) {
  const auto hits = c.search_ids(point_vector(id, c.config().dimension), 1);
  return hits && !hits->empty() ? hits->front().id : ~std::uint64_t{0};
}

// A collection whose saved index holds points 1..`indexed` while the stores hold 1..`stored`
// (less the ones in `removed`): what a crash leaves after writes the index's save missed.
void saved_index_behind_stores(const fs::path& path, std::uint64_t indexed, std::uint64_t stored,
                               std::initializer_list<std::uint64_t> removed = {}) {
  Collection c = must_create(path, vector_config("c", 8));
  put_points(c, 1, indexed, true);
  ASSERT_TRUE(c.index->get()->save(c.path).has_value());
  for (std::uint64_t id : removed) ASSERT_TRUE(c.vector_storage->get()->remove(id).has_value());
  put_points(c, indexed + 1, stored, false);
}

// Opens with the link of the pending points left to the first write, flush or close.
struct LinkOnDemand {
  LinkOnDemand() { Collection::set_pending_link_in_background(false); }
  ~LinkOnDemand() { Collection::set_pending_link_in_background(true); }
};

// A gap under a quarter of the index waits in the pending buffer, found by searches, and is not
// saved by the open: each open finds it again, until the close saves the linked index.
TEST(CollectionOpenTest, ASmallGapWaitsPendingAtEachOpenUntilACheckpoint) {
  LinkOnDemand on_demand;
  tavlo::testing::TempDir dir;
  const fs::path graph = dir / "c" / "native_hnsw.graph";
  saved_index_behind_stores(dir / "c", 100, 105);
  const std::string saved = read_bytes(graph);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Collection c = must_open(dir / "c");
    EXPECT_EQ(c.pending_buffer->len(), 5u);
    EXPECT_EQ(c.index->get()->len(), 100u);
    for (std::uint64_t id : {1u, 50u, 101u, 105u}) EXPECT_EQ(searched(c, id), id);
    EXPECT_EQ(read_bytes(graph), saved);
  }
  {
    // The close links them, counts them as changes of the index and saves it.
    Collection c = must_open(dir / "c");
    ASSERT_TRUE(c.save_index_on_close().has_value());
    EXPECT_EQ(c.pending_buffer->len(), 0u);
    EXPECT_EQ(nearest(c, 103), 103u);
  }
  Collection c = must_open(dir / "c");
  EXPECT_EQ(c.pending_buffer->len(), 0u);
  EXPECT_EQ(c.index->get()->len(), 105u);
  EXPECT_EQ(nearest(c, 103), 103u);
}

// A deletion and a new point both missed the saved index: the counts agree, yet the new point
// must be found (and then linked) once the deleted one has left.
TEST(CollectionOpenTest, GapHiddenByEqualCountsIsRecoveredAfterTheOrphans) {
  LinkOnDemand on_demand;
  tavlo::testing::TempDir dir;
  saved_index_behind_stores(dir / "c", 10, 11, {3});
  LogCapture quiet;
  Collection c = must_open(dir / "c");
  EXPECT_FALSE(c.index->get()->contains(3));
  EXPECT_EQ(c.pending_buffer->len(), 1u);
  EXPECT_EQ(searched(c, 11), 11u);
  c.link_pending_vectors();
  EXPECT_TRUE(c.index->get()->contains(11));
  EXPECT_EQ(c.index->get()->len(), 10u);
  EXPECT_EQ(nearest(c, 11), 11u);
}

// Runs `search` held just before it merges the unindexed buffers while `write` runs on a
// thread of its own: held until the write's graph insert is done (`inserted`), then as long as
// an unguarded drop of those points from the buffer would take.
template <class Search>
auto held_before_merge(const std::function<void()>& write, const std::function<bool()>& inserted,
                       Search search) {
  std::thread writer;
  bool armed = true;
  Collection::set_unindexed_merge_hook([&] {
    if (!std::exchange(armed, false)) return;
    writer = std::thread(write);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!inserted() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  });
  struct Unhook {
    ~Unhook() { Collection::set_unindexed_merge_hook(nullptr); }
  } unhook;
  auto got = search();
  Collection::set_unindexed_merge_hook(nullptr);
  EXPECT_TRUE(writer.joinable()) << "the search never merged the buffers";
  if (writer.joinable()) writer.join();
  return got;
}

using Ids = std::vector<std::uint64_t>;

// Each search entry that merges the unindexed buffers, answering its top ids.
std::vector<
    std::pair<const char*, std::function<Ids(const Collection&, const std::vector<float>&)>>>
merging_entries() {
  const auto ids_of = [](const auto& hits) {
    Ids out;
    if (hits) {
      for (const auto& h : *hits) out.push_back(h.point.id);
    }
    return out;
  };
  return {
      {"default",
       [](const Collection& c, const std::vector<float>& q) {
         const auto hits = c.search_ids(q, 1);
         return hits && !hits->empty() ? Ids{hits->front().id} : Ids{};
       }},
      {"quality",
       [=](const Collection& c, const std::vector<float>& q) {
         return ids_of(c.search(q, 1, requested_search(1, {.quality = quality::Balanced{}})));
       }},
      {"fused",
       [=](const Collection& c, const std::vector<float>& q) {
         return ids_of(c.multi_query_search({q, q}, 1, fusion::Rrf{60}, nullptr));
       }},
      {"batch",
       [](const Collection& c, const std::vector<float>& q) {
         const auto rows = c.batch_search({q}, 1, {std::nullopt});
         return rows && rows->size() == 1 && !rows->front().empty()
                    ? Ids{rows->front().front().point.id}
                    : Ids{};
       }},
  };
}

// A search that walked the index before the link inserted a chunk, and reads the buffer only
// after the link could have dropped that chunk from it, still finds the chunk's points: the drop
// waits for the search (the graph insert does not).
TEST(CollectionOpenTest, ASearchOverlappingTheLinkFindsEveryPendingPoint) {
  LinkOnDemand on_demand;
  tavlo::testing::TempDir dir;
  saved_index_behind_stores(dir / "c", 100, 105);
  for (const auto& [name, entry] : merging_entries()) {
    SCOPED_TRACE(name);
    Collection c = must_open(dir / "c");
    ASSERT_EQ(c.pending_buffer->len(), 5u);
    const Ids got = held_before_merge([view = c]() mutable { view.link_pending_vectors(); },
                                      [&] { return c.indexed_vector_count() == 105; },
                                      [&] { return entry(c, point_vector(103, 8)); });
    EXPECT_EQ(got, Ids{103}) << "a pending point missed while its chunk was linked";
    EXPECT_EQ(c.pending_buffer->len(), 0u);
    EXPECT_EQ(c.indexed_vector_count(), 105u);
    EXPECT_EQ(searched(c, 103), 103u);
  }
}

// The deferred indexer's buffer the same way: a merge at the threshold and a flush each link
// the buffered points while a search that walked the graph before them has yet to merge.
TEST(CollectionOpenTest, ASearchOverlappingADeferredMergeFindsEveryBufferedPoint) {
  const auto upsert = [](Collection& c, std::uint64_t first, std::uint64_t last) {
    std::vector<Point> points;
    for (std::uint64_t id = first; id <= last; ++id) {
      Point p;
      p.id = id;
      p.vector = point_vector(id, 8);
      points.push_back(std::move(p));
    }
    ASSERT_TRUE(c.upsert(std::move(points)).has_value());
  };
  const struct {
    const char* write;
    std::size_t indexed;
  } writes[] = {{"merge", 10}, {"flush", 9}};
  tavlo::testing::TempDir dir;
  int n = 0;
  for (const auto& w : writes) {
    for (const auto& [name, entry] : merging_entries()) {
      SCOPED_TRACE(std::string(w.write) + " " + name);
      CollectionConfig config = vector_config("d", 8);
      config.deferred_indexing = config_file::DeferredIndexerConfig{true, 10, 1000000};
      Collection c = must_create(dir / std::to_string(++n), config);
      upsert(c, 1, 9);
      ASSERT_EQ(c.deferred_indexer->buffer()->len(), 9u);
      ASSERT_EQ(c.indexed_vector_count(), 0u);
      const bool merge = std::string_view(w.write) == "merge";
      const Ids got = held_before_merge(
          [&, view = c]() mutable {
            if (merge) {
              upsert(view, 10, 10);
            } else {
              ASSERT_TRUE(view.flush().has_value());
            }
          },
          [&] { return c.indexed_vector_count() == w.indexed; },
          [&] { return entry(c, point_vector(5, 8)); });
      EXPECT_EQ(got, Ids{5}) << "a buffered point missed while it was merged";
      EXPECT_EQ(c.deferred_indexer->buffer()->len(), 0u);
      EXPECT_EQ(c.indexed_vector_count(), w.indexed);
      EXPECT_EQ(searched(c, 5), 5u);
    }
  }
}

// A deletion syncs the vector log alone. Here the payload and text logs lose everything the
// deletion wrote to them (as a power cut may keep them): the open hands the vector log's
// deletions to the payload store, which drops those payloads durably before the log is emptied,
// and the text index drops the documents of points without a payload. Each id is whole or gone,
// at this open and the next.
TEST(CollectionOpenTest, ADeletionLosingItsPayloadAndTextRecordsIsWholeAtTheOpen) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> deleted;
  };
  std::vector<std::uint64_t> many;
  for (std::uint64_t id = 13; id <= 290; ++id) many.push_back(id);
  const Case cases[] = {{"a few ids", {2, 12, 15, 17, 999}}, {"the overlapped removal", many}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    tavlo::testing::TempDir dir;
    const fs::path d = dir / "c";
    std::uintmax_t payload_bytes = 0, text_bytes = 0;
    {
      Collection c = must_create(d, vector_config("c", 4));
      std::vector<Point> batch;
      for (std::uint64_t id = 1; id <= 300; ++id) {
        batch.push_back(Point{id, point_vector(id, 4), point_payload(id), std::nullopt});
      }
      ASSERT_TRUE(c.upsert(batch).has_value());
      // The text index is then restored from its checkpoint and log, not from the payloads.
      ASSERT_TRUE(c.flush_full().has_value());
      ASSERT_TRUE(fs::exists(d / "bm25.snapshot"));
      // A write after the flush, so that the text log holds frames the snapshot does not.
      ASSERT_TRUE(c.upsert({Point{301, point_vector(301, 4), point_payload(301), std::nullopt}})
                      .has_value());
      payload_bytes = fs::file_size(d / "payloads.log");
      text_bytes = fs::file_size(d / "bm25.wal");
      ASSERT_TRUE(c.delete_points(k.deleted).has_value());
      ASSERT_GT(fs::file_size(d / "payloads.log"), payload_bytes);
      ASSERT_GT(fs::file_size(d / "bm25.wal"), text_bytes);
    }
    fs::resize_file(d / "payloads.log", payload_bytes);
    fs::resize_file(d / "bm25.wal", text_bytes);
    const std::set<std::uint64_t> gone(k.deleted.begin(), k.deleted.end());
    for (int open = 1; open <= 2; ++open) {
      SCOPED_TRACE("open " + std::to_string(open));
      Collection c = must_open(d);
      c.link_pending_vectors();
      for (std::uint64_t id = 1; id <= 301; ++id) {
        const bool deleted = gone.contains(id);
        const auto got = c.fetch_points(std::vector<std::uint64_t>{id})[0];
        const auto payload = c.payload_storage->get()->retrieve(id);
        ASSERT_TRUE(payload.has_value());
        // The payload's text is "text {id}": the id is a term of its own from 10 on (a term has
        // two bytes at least).
        const auto hits = c.bm25->get()->search(std::to_string(id), 5);
        const bool text_found =
            std::ranges::any_of(hits, [&](const Bm25Hit& h) { return h.point_id == id; });
        const bool has_term = id >= 10;
        ASSERT_EQ(got.has_value(), !deleted) << "id " << id;
        ASSERT_EQ(payload->has_value(), !deleted) << "id " << id;
        ASSERT_EQ(text_found, !deleted && has_term) << "id " << id;
        if (!deleted) {
          EXPECT_EQ(got->payload, point_payload(id));
        }
        EXPECT_EQ(c.index->get()->contains(id), !deleted) << "id " << id;
      }
      EXPECT_EQ(c.point_count(), 301 - (gone.size() - gone.count(999)));
    }
  }
}

// A point deleted and then stored again as a node, without a vector, keeps its new payload: the
// vector log's delete entry would otherwise take it at the next open, so that log is emptied
// before a payload-only store follows a deletion.
TEST(CollectionOpenTest, ANodeStoredUnderADeletedIdKeepsItsPayload) {
  tavlo::testing::TempDir dir;
  const fs::path d = dir / "c";
  const JsonValue node = tavlo::records::json::parse(R"({"kind":"node"})").value();
  {
    Collection c = must_create(d, vector_config("c", 4));
    ASSERT_TRUE(c.upsert({Point{1, point_vector(1, 4), point_payload(1), std::nullopt},
                          Point{2, point_vector(2, 4), point_payload(2), std::nullopt}})
                    .has_value());
    ASSERT_TRUE(c.delete_points(std::vector<std::uint64_t>{1}).has_value());
    ASSERT_TRUE(c.upsert_graph_node(1, node).has_value());
    // A second node with no deletion between writes nothing to the vector log.
    const auto vector_log = fs::file_size(d / "vectors.wal");
    ASSERT_TRUE(c.upsert_graph_node(3, node).has_value());
    EXPECT_EQ(fs::file_size(d / "vectors.wal"), vector_log);
  }
  for (int open = 1; open <= 2; ++open) {
    Collection c = must_open(d);
    const auto payload = c.payload_storage->get()->retrieve(1);
    ASSERT_TRUE(payload.has_value() && payload->has_value()) << "open " << open;
    EXPECT_EQ(**payload, node);
    EXPECT_FALSE(c.vector_storage->get()->retrieve(1)->has_value());
    EXPECT_EQ(c.sorted_point_ids(), (std::vector<std::uint64_t>{1, 2, 3}));
  }
}

TEST(CollectionOpenTest, PersistedIndexOfAnotherMetricIsRebuilt) {
  tavlo::testing::TempDir dir;
  CollectionConfig config = vector_config("c", 8, DistanceMetric::Cosine);
  {
    Collection c = must_create(dir / "c", config);
    put_points(c, 1, 30, true);
    ASSERT_TRUE(c.index->get()->save(c.path).has_value());
  }
  config.metric = DistanceMetric::Euclidean;
  ASSERT_TRUE(ConfigFile(dir / "c", config).save_config().has_value());
  LogCapture log;
  Collection c = must_open(dir / "c");
  const auto records = log.records();
  const LogRecord* mismatch = find_message(
      records,
      "persisted HNSW index does not match the collection config; falling back to full rebuild "
      "from vector storage");
  ASSERT_NE(mismatch, nullptr);
  EXPECT_EQ(*mismatch->field("loaded_metric"), distance_metric_name(DistanceMetric::Cosine));
  EXPECT_EQ(*mismatch->field("config_metric"), distance_metric_name(DistanceMetric::Euclidean));
  EXPECT_EQ(c.index->get()->metric(), DistanceMetric::Euclidean);
  EXPECT_EQ(c.index->get()->len(), 30u);
  EXPECT_EQ(nearest(c, 11), 11u);
}

TEST(CollectionOpenTest, MetadataOnlyCountsPayloadsAndSkipsRecovery) {
  tavlo::testing::TempDir dir;
  CollectionConfig config = vector_config("m", 0);
  config.metadata_only = true;
  {
    Collection c = must_create(dir / "m", config);
    put_points(c, 1, 3, false);
  }
  LogCapture log;
  Collection c = must_open(dir / "m");
  EXPECT_EQ(c.config().point_count, 3u);
  EXPECT_EQ(count_message(log, "gap recovery skipped — counts match, no scan needed"), 0u);
  // The text index was rebuilt from the payloads (there is no snapshot yet).
  ASSERT_NE(c.bm25->get(), nullptr);
  EXPECT_EQ(c.bm25->get()->document_count(), 3u);
}

TEST(CollectionOpenTest, StaleTemporariesAreRemoved) {
  tavlo::testing::TempDir dir;
  { must_create(dir / "c", vector_config("c", 4)); }
  for (const char* name : {"config.json.tmp", ".stats.json.tmp", "property_index.bin.tmp.1.2.3",
                           "range_index.bin.tmp.9.9.9", "edge_store.bin.tmp.4.5.6"}) {
    write_bytes_to(dir / "c" / name, "half written");
  }
  Collection c = must_open(dir / "c");
  EXPECT_EQ(files_starting(dir / "c", "config.json"), std::vector<std::string>{"config.json"});
  EXPECT_TRUE(files_starting(dir / "c", ".stats").empty());
  EXPECT_TRUE(files_starting(dir / "c", "property_index").empty());
  EXPECT_TRUE(files_starting(dir / "c", "range_index").empty());
  EXPECT_TRUE(files_starting(dir / "c", "edge_store").empty());
}

// A sidecar that does not decode is never overwritten: the property and range indexes move
// aside and start empty; the edge checkpoint, the only copy of the edges, fails the open.
TEST(CollectionOpenTest, DamagedSidecars) {
  tavlo::testing::TempDir dir;
  { must_create(dir / "c", vector_config("c", 4)); }
  for (const char* name : {"property_index.bin", "range_index.bin"}) {
    LogCapture log;
    write_bytes_to(dir / "c" / name, "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff");
    Collection c = must_open(dir / "c");
    EXPECT_FALSE(fs::exists(dir / "c" / name));
    const auto aside = files_starting(dir / "c", std::string(name) + ".damaged-");
    ASSERT_EQ(aside.size(), 1u) << name;
    EXPECT_EQ(read_bytes(dir / "c" / aside[0]), "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff");
    bool warned = false;
    for (const LogRecord& r : log.records()) {
      warned |= r.message.starts_with(std::string("Failed to load ") + name + " from ") &&
                r.message.ends_with(". Starting with empty default.");
    }
    EXPECT_TRUE(warned) << name;
    // The next flush writes a fresh file beside the one set aside.
    ASSERT_TRUE(c.flush().has_value());
    EXPECT_TRUE(fs::exists(dir / "c" / name));
    EXPECT_EQ(files_starting(dir / "c", std::string(name) + ".damaged-").size(), 1u);
  }
  write_bytes_to(dir / "c" / "edge_store.bin", "\x05garbage");
  write_bytes_to(dir / "c" / "edges.wal", "");
  auto c = Collection::open(dir / "c");
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().message().starts_with(
      "[HELVO-008] Index corrupted: " + (dir / "c" / "edge_store.bin").string() + ": "))
      << c.error().message();
  EXPECT_EQ(read_bytes(dir / "c" / "edge_store.bin"), "\x05garbage");
}

TEST(CollectionOpenTest, EdgesComeBackFromTheLogAndTheCheckpoint) {
  tavlo::testing::TempDir dir;
  auto weighted = new_graph_edge(2, 2, 3, "KNOWS").value();
  weighted.properties.set("since", JsonValue(std::int64_t{2001}));
  {
    Collection c = must_create(dir / "c", vector_config("c", 4));
    ASSERT_TRUE(c.graph->add_edge(new_graph_edge(1, 1, 2, "KNOWS").value()).has_value());
    ASSERT_TRUE(c.graph->add_edge(weighted).has_value());
  }
  std::map<std::uint64_t, GraphEdge> expected;
  {
    Collection c = must_open(dir / "c");  // from "edges.wal" alone
    expected = edges_of(c);
    ASSERT_EQ(expected.size(), 2u);
    EXPECT_EQ(expected.at(2), weighted);
    ASSERT_TRUE(c.flush().has_value());
    EXPECT_EQ(fs::file_size(dir / "c" / "edges.wal"), kLogHeaderBytes);
  }
  Collection c = must_open(dir / "c");  // from "edge_store.bin"
  EXPECT_EQ(edges_of(c), expected);
  const JsonValue since(std::int64_t{2001});
  EXPECT_EQ(c.graph->edge_properties().lookup_range("KNOWS", "since", &since, &since),
            std::vector<std::uint64_t>{2});
}

TEST(CollectionOpenTest, SparseIndexesAreFoundByTheirFiles) {
  tavlo::testing::TempDir dir;
  {
    Collection c = must_create(dir / "c", vector_config("c", 4));
    // Never saved: only their logs exist.
    for (const char* name : {"", "tags"}) {
      auto index = std::make_unique<SparseIndex>();
      auto wal = sparse_wal_path(c.path, name);
      ASSERT_TRUE(wal.has_value());
      ASSERT_TRUE(
          index->upsert_logged(*wal, {{7, sparse_vector_from_index_map({{3, 0.5F}, {9, 1.0F}})}})
              .has_value());
    }
  }
  write_bytes_to(dir / "c" / "sparse-.meta", "");  // prefix and suffix alone: not an index
  Collection c = must_open(dir / "c");
  std::set<std::string> names;
  c.sparse_indexes->read([&](const auto& map) {
    for (const auto& [name, index] : map) {
      names.insert(name);
      EXPECT_EQ(index->postings(9).size(), 1u) << name;
    }
  });
  EXPECT_EQ(names, (std::set<std::string>{"", "tags"}));
  // A flush saves them; the next open loads the same.
  ASSERT_TRUE(c.flush().has_value());
  EXPECT_TRUE(fs::exists(dir / "c" / "sparse-tags.meta"));
}

TEST(CollectionOpenTest, CodebookOfAnotherDimensionIsNotInstalled) {
  tavlo::testing::TempDir dir;
  CollectionConfig config = vector_config("c", 4);
  config.storage_mode = StorageMode::ProductQuantization;
  {
    Collection c = must_create(dir / "c", config);
    put_points(c, 1, 8, true);
  }
  std::vector<std::vector<float>> training;
  for (std::uint64_t i = 0; i < 64; ++i) training.push_back(point_vector(i, 8));
  auto pq = ProductQuantizer::train(training, 2, 4);
  ASSERT_TRUE(pq.has_value()) << pq.error().message();
  ASSERT_TRUE(pq->save(dir / "c").has_value());
  LogCapture log;
  Collection c = must_open(dir / "c");
  EXPECT_EQ(count_message(log,
                          "codebook.pq dimension does not match the collection; quantizer not "
                          "installed"),
            1u);
  EXPECT_FALSE(c.pq_quantizer->read([](const auto& q) { return q.has_value(); }));

  // One of the right dimension is installed and every stored vector encoded.
  std::vector<std::vector<float>> four;
  for (std::uint64_t i = 0; i < 64; ++i) four.push_back(point_vector(i, 4));
  auto right = ProductQuantizer::train(four, 2, 4);
  ASSERT_TRUE(right.has_value());
  ASSERT_TRUE(right->save(dir / "c").has_value());
  Collection reopened = must_open(dir / "c");
  EXPECT_TRUE(reopened.pq_quantizer->read([](const auto& q) { return q.has_value(); }));
  EXPECT_EQ(reopened.pq_codes->read([](const auto& m) { return m.size(); }), 8u);
}

}  // namespace
}  // namespace helvodb
