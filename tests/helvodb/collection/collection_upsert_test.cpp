// Point upsert: the size and dimension guards, metadata-only collections, repeated ids in one
// batch and what each derived structure keeps of them, payload removal, the quantized codes,
// sparse vectors, the histogram upkeep and the syncs of one batch.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/fs_fault_injection.h"
#include "helvodb/filter/statistics.h"
#include "points_fixture.h"
#include "support/temp_dir.h"

namespace helvodb {
namespace {

namespace fs = std::filesystem;
using point_testing::assemble_collection;
using point_testing::ids_of;
using point_testing::json;
using point_testing::point;
using Ids = std::vector<std::uint64_t>;

// Each test gets its own directory and a four-dimensional collection in it. The directory is
// declared first because the collection is built from its path, and so it also outlives the
// collection. Tests write through upsert, read the stores back through fetch_points, and ask each
// derived index directly, so a store and an index that disagree show up.
class UpsertTest : public ::testing::Test {
 protected:
  tavlo::testing::TempDir dir;
  Collection c = assemble_collection(dir.path(), point_testing::point_config(4));

  // Asks the text index itself, not the collection, and keeps the order of its ranking. At most
  // ten ids come back, so a check that expects more needs a larger limit here.
  std::vector<std::uint64_t> text_hits(std::string_view query) {
    std::vector<std::uint64_t> out;
    for (const auto& h : c.bm25->get()->search(query, 10)) out.push_back(h.point_id);
    return out;
  }
  // Reads the vector index alone, so a point that is stored but not indexed does not appear.
  std::vector<std::uint64_t> nearest(std::vector<float> q, std::size_t k) {
    std::vector<std::uint64_t> out;
    for (const auto& h : c.index->get()->search(q, k)) out.push_back(h.id);
    return out;
  }
};

// The count guard adds the number of entries in the batch to the points already stored, without
// looking for ids that repeat or already exist.
TEST_F(UpsertTest, SizeGuardsCountEveryEntryAndNameTheCapToRaise) {
  c.limits->write([](CollectionLimits& l) {
    l.max_vectors_per_collection = 3;
    l.max_payload_size = 9;  // {"a":"x"} is 9 bytes
  });
  // Exactly the cap passes; repeated ids count too.
  ASSERT_TRUE(c.upsert({point(1, {1, 0, 0, 0}), point(1, {2, 0, 0, 0})}).has_value());
  EXPECT_EQ(c.point_count(), 1u);
  // One stored point plus three entries makes 4, above the cap of 3, although the two new ids
  // would leave just three points stored.
  auto refused = c.upsert({point(2, {1, 1, 0, 0}), point(3, {1, 1, 1, 0}), point(2, {0, 0, 0, 1})});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "[HELVO-027] Guard-rail violation: upsert would raise collection size to 4, exceeding "
            "max_vectors_per_collection cap of 3; raise `limits.max_vectors_per_collection` in "
            "HelvoConfig");
  // fetch_points answers with one slot for each id asked for, and a point that is not stored
  // leaves its slot empty.
  EXPECT_EQ(c.fetch_points(Ids{2})[0], std::nullopt) << "a refused batch writes nothing";

  ASSERT_TRUE(c.upsert({point(2, {1, 1, 0, 0}, R"({"a":"x"})")}).has_value());
  // Two points are stored, so one more entry reaches the cap of 3 and passes the count guard. The
  // payload is 10 bytes against a cap of 9, so the size guard is the one that refuses.
  auto big = c.upsert({point(3, {1, 1, 0, 0}, R"({"a":"xy"})")});
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().message(),
            "[HELVO-027] Guard-rail violation: point 3 payload exceeds max_payload_size cap of 9 "
            "bytes; raise `limits.max_payload_size` in HelvoConfig");

  // A stored count already above the cap refuses even an empty batch.
  c.limits->write([](CollectionLimits& l) { l.max_vectors_per_collection = 1; });
  // Two stored points plus no entries is still 2, above the new cap of 1.
  EXPECT_FALSE(c.upsert({}).has_value());
}

// The entry with the wrong length comes second, after a good one with a payload. Nothing of point
// 1 may be written, so the whole batch has to be checked before the first store or log is touched.
TEST_F(UpsertTest, DimensionMismatchWritesNothing) {
  auto r = c.upsert({point(1, {1, 2, 3, 4}, R"({"t":"alpha"})"), point(2, {1, 2, 3})});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "[HELVO-004] Vector dimension mismatch: expected 4, got 3");
  EXPECT_EQ(ids_of(c.fetch_points(Ids{1, 2})), Ids{});
  // The text log is created by the first batch that needs it, so its absence shows that the
  // refusal came before any text was logged.
  EXPECT_FALSE(fs::exists(dir / "bm25.wal"));
  // An empty vector is a mismatch here as well; leaving the vector out is for metadata-only
  // collections.
  r = c.upsert({point(3, {})});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "[HELVO-004] Vector dimension mismatch: expected 4, got 0");
}

TEST_F(UpsertTest, RepeatedIdsInOneBatch) {
  // The index on v exists before the batch, so it has to follow each of the three writes instead
  // of being built from the final payloads.
  ASSERT_TRUE(c.create_index("v").has_value());
  ASSERT_TRUE(c.upsert({point(7, {1, 0, 0, 0}, R"({"v":1,"t":"apple","_labels":["A"]})"),
                        point(7, {0, 1, 0, 0}, R"({"v":2,"t":"banana","_labels":["B"]})"),
                        point(7, {0, 0, 9, 0}, R"({"v":3,"t":"cherry","_labels":["C"]})")})
                  .has_value());
  // The stores keep the third entry.
  const auto got = c.fetch_points(Ids{7});
  ASSERT_TRUE(got[0].has_value());
  EXPECT_EQ(got[0]->vector, (std::vector<float>{0, 0, 9, 0}));
  EXPECT_EQ(got[0]->payload, json(R"({"v":3,"t":"cherry","_labels":["C"]})"));
  EXPECT_EQ(c.point_count(), 1u);
  // The secondary, text and label indexes saw the three writes in order.
  const auto index = c.secondary_indexes->find("v");
  // Keys 1 and 2 must disappear once point 7 has moved on; a count of 3 would mean that emptied
  // keys stay behind.
  EXPECT_EQ(index->key_count(), 1u);
  EXPECT_EQ(index->ids(SecondaryIndexKey(3.0)), Ids{7});
  // A query matches a point that has any one of its words, so no hits means that both earlier
  // texts are gone.
  EXPECT_EQ(text_hits("apple banana"), Ids{});
  EXPECT_EQ(text_hits("cherry"), Ids{7});
  c.label_index->read([](const LabelIndex& labels) {
    EXPECT_FALSE(labels.nodes_with_all_labels({"A"}).has_value());
    EXPECT_FALSE(labels.nodes_with_all_labels({"B"}).has_value());
    ASSERT_TRUE(labels.nodes_with_all_labels({"C"}).has_value());
  });
  // The vector index received every vector; the last one is the point's node.
  EXPECT_EQ(nearest({0, 0, 9, 0}, 1), Ids{7});
  // The counter follows vectors handed to the index, not distinct points: three entries for id 7
  // count as 3.
  EXPECT_EQ(c.index_changes->load(), 3u);
}

// An upsert stores its vectors, lets go of the store's lock and then inserts them into the
// vector index; a deletion of its points in between finds them stored but not yet indexed. The
// insert must not leave the deleted points in the index.
TEST_F(UpsertTest, AnIndexInsertAfterADeletionOfItsPointsLeavesNoDeletedOneIndexed) {
  ASSERT_FALSE(c.deferred_indexer);
  std::vector<Point> points;
  for (std::uint64_t id = 1; id <= 6; ++id) {
    points.push_back(point(id, {static_cast<float>(id), 1, 0, 0}));
  }
  ASSERT_TRUE(c.upsert(points).has_value());
  // The insert of an upsert that stored 3 and 5 again just before 3 and 4 were deleted.
  ASSERT_TRUE(c.delete_points(Ids{3, 4}).has_value());
  const std::vector<float> v3{3, 2, 0, 0}, v5{5, 2, 0, 0};
  const BatchEntry late[] = {{3, v3}, {5, v5}};
  // Calling the second half of an upsert by hand gives the exact interleaving without threads.
  // Point 3 is no longer stored and must be skipped, while point 5 still is and must be indexed.
  c.index_batch(late);
  EXPECT_FALSE(c.index->get()->contains(3)) << "a deleted point left in the index";
  EXPECT_FALSE(c.index->get()->contains(4));
  EXPECT_TRUE(c.index->get()->contains(5));
  // Points 1, 2, 5 and 6 remain, so both lengths are 4.
  EXPECT_EQ(c.index->get()->len(), c.vector_storage->get()->len());

  // Upserts and deletions of the same points side by side end with the index holding exactly
  // the stored points.
  std::atomic<bool> done{false};
  // Each pass deletes 100 and 101, 103 and 104, and so on up to 157 and 158, leaving every third
  // id alone. The thread may run before the first batch or delete a pair twice, so deleting points
  // that are not stored has to succeed.
  std::thread deleter([&] {
    while (!done.load()) {
      for (std::uint64_t id = 100; id < 160; id += 3) {
        EXPECT_TRUE(c.delete_points(Ids{id, id + 1}).has_value());
      }
    }
  });
  for (int round = 0; round < 60; ++round) {
    std::vector<Point> batch;
    for (std::uint64_t id = 100; id < 160; ++id) {
      batch.push_back(point(id, {static_cast<float>(id), static_cast<float>(round), 1, 0}));
    }
    ASSERT_TRUE(c.upsert(std::move(batch)).has_value());
  }
  done.store(true);
  // The store and the index are compared after the join, when no deletion is still under way
  // between the two.
  deleter.join();
  std::size_t ghosts = 0;
  for (std::uint64_t id = 100; id < 160; ++id) {
    const bool stored = c.vector_storage->get()->retrieve(id)->has_value();
    ghosts += !stored && c.index->get()->contains(id) ? 1 : 0;
  }
  EXPECT_EQ(ghosts, 0u) << "deleted points left in the index";
  // With no ghosts among these ids, equal lengths also rule out the opposite error, a stored point
  // that the index lost.
  EXPECT_EQ(c.index->get()->len(), c.vector_storage->get()->len());
}

TEST_F(UpsertTest, EntryWithoutPayloadRemovesEverythingItsPayloadMadeOrLabelled) {
  ASSERT_TRUE(c.create_index("kind").has_value());
  ASSERT_TRUE(c.upsert({point(1, {1, 0, 0, 0}, R"({"kind":"fruit","t":"plum","_labels":["Food"]})"),
                        point(2, {0, 1, 0, 0}, R"({"kind":"fruit","t":"pear"})")})
                  .has_value());
  EXPECT_EQ(c.secondary_indexes->find("kind")->ids(SecondaryIndexKey(std::string("fruit"))),
            (Ids{1, 2}));
  // The entry replaces the whole point: its vector changes, and having no payload means that the
  // old one is removed, not kept. Point 2 shares the key and stays as the control.
  ASSERT_TRUE(c.upsert({point(1, {1, 0, 0, 1})}).has_value());
  const auto got = c.fetch_points(Ids{1});
  ASSERT_TRUE(got[0].has_value());
  EXPECT_EQ(got[0]->payload, std::nullopt);
  EXPECT_EQ(text_hits("plum pear"), Ids{2});
  EXPECT_EQ(c.secondary_indexes->find("kind")->ids(SecondaryIndexKey(std::string("fruit"))),
            Ids{2});
  c.label_index->read([](const LabelIndex& labels) {
    EXPECT_FALSE(labels.nodes_with_all_labels({"Food"}).has_value());
  });
}

TEST_F(UpsertTest, OneBatchSyncsEachLogOnceAndTheTextLogBeforeTheIndexSeesIt) {
  // The first batch creates the logs (and syncs the directory); count the second.
  ASSERT_TRUE(c.upsert({point(1, {1, 0, 0, 0}, R"({"t":"first"})")}).has_value());
  std::atomic<int> syncs{0};
  tavlo::observe_fs_calls_for_testing([&](tavlo::FsCall call) {
    if (call == tavlo::FsCall::fsync) ++syncs;
  });
  std::vector<Point> batch;
  for (std::uint64_t id = 10; id < 60; ++id) {
    // Fifty entries, each with its own text, so a sync for each entry would give 50 for each log
    // instead of one.
    batch.push_back(point(id, {static_cast<float>(id), 1, 0, 0},
                          R"({"t":"word)" + std::to_string(id) + R"("})"));
  }
  ASSERT_TRUE(c.upsert(std::move(batch)).has_value());
  // The observer holds a reference to the local counter, so it is taken off before the test ends
  // and before later calls can change the count.
  tavlo::observe_fs_calls_for_testing({});
  // vectors.wal, payloads.log and bm25.wal: one sync each.
  EXPECT_EQ(syncs.load(), 3);
  EXPECT_EQ(text_hits("word42"), Ids{42});

  // A text log that cannot be written fails the batch before its vectors are indexed.
  fs::remove(dir / "bm25.wal");
  // A directory under the log's name makes opening it for writing fail.
  fs::create_directory(dir / "bm25.wal");
  auto r = c.upsert({point(99, {99, 0, 0, 0}, R"({"t":"lost"})")});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("[HELVO-007] Index error: BM25 WAL open: "));
  // The vector and payload stores are written before the text log, and a failure there does not
  // undo them. The vector index comes after it, so the point can be fetched but is not found by a
  // vector search.
  EXPECT_EQ(ids_of(c.fetch_points(Ids{99})), Ids{99}) << "the stores keep what they wrote";
  EXPECT_NE(nearest({99, 0, 0, 0}, 1), Ids{99});
}

TEST(MetadataUpsertTest, VectorsAreRefusedAndPayloadsCounted) {
  tavlo::testing::TempDir dir;
  Collection c = assemble_collection(dir.path(), point_testing::metadata_config());
  auto r = c.upsert({point(1, {}, R"({"t":"a"})"), point(2, {1.0f}, R"({"t":"b"})")});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "[HELVO-014] Vector not allowed on metadata-only collection 'notes'");
  EXPECT_EQ(ids_of(c.fetch_points(Ids{1, 2})), Ids{});

  ASSERT_TRUE(c.create_index("t").has_value());
  // Point 3 has neither a vector nor a payload, so nothing is stored for it. With point 1 given
  // twice, four entries leave two points.
  ASSERT_TRUE(c.upsert({point(1, {}, R"({"t":"alpha"})"), point(2, {}, R"({"t":"beta"})"),
                        point(1, {}, R"({"t":"gamma"})"), point(3, {})})
                  .has_value());
  EXPECT_EQ(c.point_count(), 2u);
  const auto got = c.fetch_points(Ids{1, 2, 3});
  EXPECT_EQ(ids_of(got), (Ids{1, 2}));
  EXPECT_EQ(got[0]->payload, json(R"({"t":"gamma"})"));
  EXPECT_TRUE(got[0]->vector.empty());
  EXPECT_TRUE(c.secondary_indexes->find("t")->ids(SecondaryIndexKey(std::string("alpha"))).empty());
  EXPECT_EQ(c.bm25->get()->search("alpha", 5).size(), 0u);
  EXPECT_EQ(c.bm25->get()->search("gamma", 5).size(), 1u);
  // The version rises once for the accepted batch, whatever its number of entries; the refused
  // batch and the creation of the index leave it alone.
  EXPECT_EQ(c.write_version->load(), 1u);
}

TEST(QuantizedUpsertTest, CodesOfTheLastEntryOfEachId) {
  for (StorageMode mode : {StorageMode::SQ8, StorageMode::Binary}) {
    tavlo::testing::TempDir dir;
    Collection c = assemble_collection(dir.path(), point_testing::point_config(4, mode));
    ASSERT_TRUE(
        c.upsert({point(1, {1, -1, 1, -1}), point(1, {-1, 1, -1, 1}), point(2, {0, 1, 2, 3})})
            .has_value());
    const auto& map = mode == StorageMode::SQ8 ? c.sq8_codes : c.binary_codes;
    map->read([&](const auto& m) {
      ASSERT_EQ(m.size(), 2u);
      if (mode == StorageMode::SQ8) {
        // The second entry is {-1, 1, -1, 1}: its smallest component becomes 0 and its largest
        // 255. Point 2 reaches 3 in the same batch, so the scale is taken from each vector by
        // itself. The first entry would give 255, 0, 255, 0.
        EXPECT_EQ(m.at(1), (std::vector<std::uint8_t>{0, 255, 0, 255}));
      } else {
        // Each positive component sets the bit of its position, counted from the lowest:
        // components 1 and 3 give 0b1010. The first entry would give 0b0101.
        EXPECT_EQ(m.at(1), std::vector<std::uint8_t>{0b1010});
      }
    });
  }
}

// Until 128 vectors have arrived they wait in the training buffer and have no codes. The 128th
// starts the training, which also encodes the waiting vectors and empties the buffer.
TEST(QuantizedUpsertTest, The128thVectorTrainsTheProductQuantizer) {
  tavlo::testing::TempDir dir;
  Collection c = assemble_collection(
      dir.path(), point_testing::point_config(384, StorageMode::ProductQuantization));
  std::vector<Point> batch;
  for (std::uint64_t id = 0; id < 127; ++id) {
    std::vector<float> v(384);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>((id * 31 + i * 7) % 97);
    batch.push_back(point(id, std::move(v)));
  }
  ASSERT_TRUE(c.upsert(batch).has_value());
  EXPECT_FALSE(c.pq_quantizer->get().has_value());
  EXPECT_EQ(c.pq_training_buffer->get().size(), 127u);
  ASSERT_TRUE(c.upsert({point(500, std::vector<float>(384, 1.0f))}).has_value());
  ASSERT_TRUE(c.pq_quantizer->get().has_value());
  // Eight subspaces split the 384 components into runs of 48.
  EXPECT_EQ(c.pq_quantizer->get()->num_subspaces(), 8u);
  EXPECT_EQ(c.pq_quantizer->get()->num_centroids(), 128u);
  EXPECT_TRUE(c.pq_training_buffer->get().empty());
  // All 128 points have codes, the 127 buffered ones included, not just the one that started the
  // training.
  EXPECT_EQ(c.pq_codes->get().size(), 128u);
  EXPECT_TRUE(fs::exists(dir / "codebook.pq"));
  // Later vectors are encoded at once.
  ASSERT_TRUE(c.upsert({point(501, std::vector<float>(384, 2.0f))}).has_value());
  EXPECT_EQ(c.pq_codes->get().size(), 129u);
}

TEST(QuantizedUpsertTest, ACodebookThatIsNotWrittenIsNotInstalled) {
  tavlo::testing::TempDir dir;
  Collection c = assemble_collection(
      dir.path(), point_testing::point_config(384, StorageMode::ProductQuantization));
  auto vector_of = [](std::uint64_t id) {
    std::vector<float> v(384);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>((id * 31 + i * 7) % 97);
    return v;
  };
  std::vector<Point> batch;
  for (std::uint64_t id = 0; id < 127; ++id) batch.push_back(point(id, vector_of(id)));
  ASSERT_TRUE(c.upsert(batch).has_value());
  // The codebook's temporary cannot be created: the points are stored, the quantiser is not
  // installed and its training vectors are kept for the next attempt.
  tavlo::inject_fs_fault_for_testing(tavlo::FsCall::create, 1, ENOSPC);
  // The upsert still succeeds, because its points are already stored and the codes can be made
  // later from the buffered vectors.
  ASSERT_TRUE(c.upsert({point(500, vector_of(500))}).has_value());
  EXPECT_TRUE(tavlo::clear_fs_fault_for_testing());
  EXPECT_FALSE(c.pq_quantizer->get().has_value());
  EXPECT_FALSE(fs::exists(dir / "codebook.pq"));
  EXPECT_TRUE(c.pq_codes->get().empty());
  EXPECT_EQ(c.pq_training_buffer->get().size(), 128u);
  EXPECT_EQ(c.vector_storage->get()->len(), 128u);
  ASSERT_TRUE(c.upsert({point(501, vector_of(501))}).has_value());
  ASSERT_TRUE(c.pq_quantizer->get().has_value());
  EXPECT_TRUE(fs::exists(dir / "codebook.pq"));
  // The retry trains on the 128 kept vectors and the new one, so 129 points get codes and none is
  // left without.
  EXPECT_EQ(c.pq_codes->get().size(), 129u);
  EXPECT_TRUE(c.pq_training_buffer->get().empty());
}

// Each sparse name has its own index and its own log file, and one point may appear under several
// names.
TEST_F(UpsertTest, SparseVectorsAreLoggedAndIndexedByName) {
  Point p = point(1, {1, 0, 0, 0});
  p.sparse_vectors = NamedSparseVectors{{"", SparseVector{{3, 5}, {0.5f, 2.0f}}},
                                        {"tags", SparseVector{{1}, {1.0f}}}};
  Point q = point(2, {0, 1, 0, 0});
  q.sparse_vectors = NamedSparseVectors{{"", SparseVector{{5}, {1.0f}}}};
  ASSERT_TRUE(c.upsert({p, q}).has_value());
  EXPECT_TRUE(fs::exists(dir / "sparse.wal"));
  EXPECT_TRUE(fs::exists(dir / "sparse-tags.wal"));
  c.sparse_indexes->read([](const auto& map) {
    ASSERT_EQ(map.size(), 2u);
    const auto hits = sparse_search(*map.at(""), SparseVector{{5}, {1.0f}}, 5);
    ASSERT_EQ(hits.size(), 2u);
    // Point 1 has weight 2.0 at position 5 and point 2 has 1.0, so against a query weight of 1.0
    // they score 2 and 1. Position 3 is not in the query and adds nothing.
    EXPECT_EQ(hits[0].point_id, 1u);
  });
  // A name that cannot become a file name is refused.
  Point bad = point(3, {0, 0, 1, 0});
  // The name becomes part of a log's file name, and this one would lead out of the collection's
  // directory.
  bad.sparse_vectors = NamedSparseVectors{{"../x", SparseVector{{1}, {1.0f}}}};
  auto r = c.upsert({bad});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("[HELVO-005]")) << r.error().message();
}

TEST_F(UpsertTest, OnlyTheLastPayloadOfAnIdReachesTheHistograms) {
  CollectionStats s;
  s.total_points = 3;
  s.row_count = 3;
  ColumnStats column;
  column.name = "price";
  column.distinct_count = 3;
  column.distinct_values = 3;
  s.add_column_stats(column);
  s.build_column_histogram("price", {1, 5, 8}, 64);
  // The histogram has to be saved before the upsert, which updates the saved statistics; counts()
  // loads them again on each call to see the change.
  ASSERT_TRUE(c.stats_file->save(s).has_value());
  const auto counts = [&] {
    std::vector<std::uint64_t> out;
    // Held by name: a range over a member of the temporary would outlive it.
    const auto stats = c.stats_file->load();
    for (const auto& b : stats->column_stats.at("price").histogram->buckets) {
      out.push_back(b.count);
    }
    return out;
  };
  const auto before = counts();
  ASSERT_TRUE(
      c.upsert({point(1, {1, 0, 0, 0}, R"({"price":1})"), point(1, {1, 0, 0, 0}, R"({"price":5})"),
                point(1, {1, 0, 0, 0}, R"({"price":8})")})
          .has_value());
  auto after = counts();
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(after.back(), before.back() + 1) << "8 lands in the last bucket";
  // Prices 1 and 5 came from entries that were replaced within the batch. Counting them would
  // raise earlier buckets for values that no stored point has.
  for (std::size_t i = 0; i + 1 < after.size(); ++i) EXPECT_EQ(after[i], before[i]) << i;
}

}  // namespace
}  // namespace helvodb
