// Deferred indexing: the buffer's states, the merge at the threshold, deleted points, buffered
// hits merged with the graph's; the pending-vector buffer's search and removal; the asynchronous
// builder's flush.

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "helvodb/core/log.h"
#include "helvodb/index/deferred/deferred_indexer.h"

namespace helvodb {
namespace {

// Two dimensions keep distances easy to work out by hand, and 256 elements leave room for the 200
// points of the largest test here.
std::unique_ptr<HnswIndex> small_index(DistanceMetric metric = DistanceMetric::Euclidean) {
  HnswParams params;
  params.max_connections = 8;
  params.ef_construction = 32;
  params.max_elements = 256;
  return std::move(*HnswIndex::create(2, metric, params, true));
}

// Drops order and repeats, so a check through this set shows which ids came back, not their rank
// or whether one came twice.
std::set<std::uint64_t> ids_of(const std::vector<ScoredPoint>& hits) {
  std::set<std::uint64_t> out;
  for (const auto& h : hits) out.insert(h.id);
  return out;
}

TEST(PendingVectorBufferTest, SearchAndRemove) {
  // The middle value is the merge threshold; 100 is far above the handful of entries appended
  // here.
  DeferredIndexer indexer({true, 100, 0});
  const std::vector<float> a = {0, 0}, b = {3, 4}, c = {1, 0};
  // Appending moves an idle buffer to buffering; an idle buffer answers nothing.
  PendingVectorBuffer& buffer = *indexer.buffer();
  EXPECT_EQ(buffer.state(), BufferState::idle);
  const BatchEntry batch[] = {{1, a}, {2, b}, {3, c}};
  indexer.append(batch);
  EXPECT_EQ(buffer.state(), BufferState::buffering);
  // A later upsert of a buffered id replaces its entry.
  const BatchEntry newer[] = {{2, b}};
  indexer.append(newer);
  EXPECT_EQ(buffer.len(), 3u);

  // Squared distances from (1, 1) are 2 for a, 13 for b and 1 for c, so the two nearest are id 3,
  // then id 1.
  const std::vector<float> query = {1, 1};
  auto euclid = buffer.search(query, 2, DistanceMetric::Euclidean);
  ASSERT_EQ(euclid.size(), 2u);
  EXPECT_EQ(euclid[0].id, 3u);
  EXPECT_EQ(euclid[1].id, 1u);
  EXPECT_LE(euclid[0].score, euclid[1].score);
  // Cosine scores rank the other way, larger first. The query equals b, so id 2 leads; its cosine
  // with c is only 3/5.
  auto cosine = buffer.search(std::vector<float>{3, 4}, 2, DistanceMetric::Cosine);
  ASSERT_EQ(cosine.size(), 2u);
  EXPECT_EQ(cosine[0].id, 2u);
  EXPECT_GE(cosine[0].score, cosine[1].score);

  // One batch naming an id twice keeps both entries; removal takes both and keeps the order.
  const BatchEntry twice[] = {{7, a}, {8, b}, {7, c}};
  indexer.append(twice);
  EXPECT_EQ(buffer.len(), 6u);
  buffer.remove(7);
  EXPECT_EQ(buffer.len(), 4u);
  // Removing an id that is not buffered changes nothing.
  buffer.remove(12345);
  EXPECT_EQ(ids_of(buffer.search(query, 10, DistanceMetric::Euclidean)),
            (std::set<std::uint64_t>{1, 2, 3, 8}));

  // The four entries are still in the buffer; the state alone makes the search answer nothing.
  buffer.set_state(BufferState::idle);
  EXPECT_TRUE(buffer.search(query, 10, DistanceMetric::Euclidean).empty());
}

TEST(DeferredIndexerTest, ThresholdThreeMergesOnTheThirdUpsert) {
  auto index = small_index();
  DeferredIndexer indexer({true, 3, 0});
  // Tells the merge whether an id still exists in storage. Here all do, so no entry is dropped.
  const auto stored = [](std::uint64_t) { return true; };
  const std::vector<float> v[] = {{0, 0}, {1, 0}, {0, 1}};
  for (std::uint64_t i = 0; i < 2; ++i) {
    const BatchEntry one[] = {{i, v[i]}};
    // The answer counts the points taken in, though they only reach the buffer: the graph is still
    // empty after both calls.
    EXPECT_EQ(index_batch_deferred(indexer, *index, one, stored), 1u);
  }
  EXPECT_EQ(indexer.buffer()->len(), 2u);
  EXPECT_EQ(index->len(), 0u);
  const BatchEntry third[] = {{2, v[2]}};
  // The third entry brings the buffer to the threshold, so the merge runs inside this call. It
  // empties the buffer but leaves it buffering, ready for the next upsert.
  index_batch_deferred(indexer, *index, third, stored);
  EXPECT_EQ(indexer.buffer()->len(), 0u);
  EXPECT_EQ(indexer.buffer()->state(), BufferState::buffering);
  EXPECT_EQ(index->len(), 3u);
  EXPECT_EQ(index->search_with_ef(v[2], 1, 10).front().id, 2u);

  // take_all leaves the indexer idle.
  index_batch_deferred(indexer, *index, third, stored);
  // The single entry appended again is below the threshold, so it was still waiting in the buffer.
  EXPECT_EQ(indexer.take_all().size(), 1u);
  EXPECT_EQ(indexer.buffer()->state(), BufferState::idle);
}

TEST(DeferredIndexerTest, DeletedWhileBufferedIsNeitherMergedNorFound) {
  auto index = small_index();
  DeferredIndexer indexer({true, 3, 0});
  std::set<std::uint64_t> storage = {1, 2, 3};
  // Captures the set by reference, so the merge sees ids erased or inserted after this line.
  const auto stored = [&storage](std::uint64_t id) { return storage.contains(id); };
  const std::vector<float> a = {0, 0}, b = {5, 5}, c = {9, 9};
  const BatchEntry first[] = {{1, a}, {2, b}};
  index_batch_deferred(indexer, *index, first, stored);
  // The delete path: storage, buffer and excluded ids.
  storage.erase(2);
  // Drops the buffered entry and also records the id as excluded, which is the one counted next.
  indexer.remove_point(2);
  EXPECT_EQ(indexer.excluded_count(), 1u);
  EXPECT_EQ(ids_of(indexer.search(b, 5, DistanceMetric::Euclidean)), (std::set<std::uint64_t>{1}));
  const BatchEntry more[] = {{3, c}, {4, c}};
  // Must come before the call below: that call merges, and the merge asks whether id 4 is stored.
  storage.insert(4);
  index_batch_deferred(indexer, *index, more, stored);
  // Id 1 was waiting, and ids 3 and 4 bring the buffer to three, which starts the merge. The graph
  // then holds 1, 3 and 4.
  EXPECT_EQ(index->len(), 3u);
  // The query is the deleted point's own vector and asks for more hits than there are points, so
  // id 2 would show up if it had been merged.
  EXPECT_FALSE(ids_of(index->search_with_ef(b, 10, 20)).contains(2));
  // Taking the buffer empties the excluded ids.
  EXPECT_EQ(indexer.excluded_count(), 0u);
}

TEST(DeferredIndexerTest, BufferedNewerVectorIsReturnedOnceWithItsScore) {
  auto index = small_index();
  const std::vector<float> old_v = {10, 10}, near = {1, 1}, other = {2, 2};
  ASSERT_TRUE(index->insert(1, old_v));
  ASSERT_TRUE(index->insert(2, other));
  DeferredIndexer indexer({true, 100, 0});
  const BatchEntry newer[] = {{1, near}};
  indexer.append(newer);
  const std::vector<float> query = {1, 1};
  const auto graph_hits = index->search_with_ef(query, 5, 20);
  ASSERT_EQ(graph_hits.size(), 2u);
  // The graph still knows id 1 by its old vector, at squared distance 162 from the query; the
  // buffered one is at 0. The merge must keep only the buffered hit, ahead of id 2 at 2.
  const auto merged =
      merge_deferred_results(graph_hits, indexer, query, 5, DistanceMetric::Euclidean);
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].id, 1u);
  EXPECT_EQ(merged[0].score, simd_distance(DistanceMetric::Euclidean, query, near));
  EXPECT_EQ(merged[1].id, 2u);
  // An idle indexer merges nothing.
  indexer.take_all();
  EXPECT_EQ(merge_deferred_results(graph_hits, indexer, query, 5, DistanceMetric::Euclidean).size(),
            2u);
}

TEST(AsyncIndexBuilderTest, FlushInsertsOnceUnderConcurrentCalls) {
  auto index = small_index();
  AsyncIndexBuilder builder({1000, 4});
  EXPECT_EQ(builder.flush_sync(*index), 0u);
  for (std::uint64_t i = 0; i < 200; ++i) {
    // Lays the ids out on a grid 17 wide, so each has its own vector: id 20 becomes (3, 1).
    builder.push(i, {static_cast<float>(i % 17), static_cast<float>(i / 17)});
  }
  std::atomic<std::size_t> total{0};
  // Holds both threads back until both exist, so that their flushes can overlap.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      total += builder.flush_sync(*index);
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  // How the points split between the two calls is left open; a point flushed twice or lost would
  // change the sum.
  EXPECT_EQ(total.load(), 200u);
  EXPECT_EQ(index->len(), 200u);
  EXPECT_EQ(builder.pending(), 0u);
  EXPECT_EQ(builder.flush_sync(*index), 0u);
}

}  // namespace
}  // namespace helvodb
