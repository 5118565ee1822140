/*
 * Checks the in-memory sparse index and its searches against exact expected values, a brute-force
 * reference and a single-threaded model. Points go in through insert and remove and are read back
 * through postings, counters and searches. Several tests cross kSparseFreezePoints, because from
 * then on a point can live in a frozen and an active segment at once, and tombstones hide what was
 * removed. Searches are compared by order as well as score, with equal scores listed by descending
 * point id.
 */
#include "helvodb/text/sparse_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <thread>

namespace helvodb {
namespace {

// The lists are passed on as given, so a test can hand over unsorted terms or fewer values than
// indices.
SparseVector vec(std::vector<std::uint32_t> indices, std::vector<float> values) {
  return SparseVector{std::move(indices), std::move(values)};
}

// Keeps the order of the hits, so comparing the ids also checks the ranking.
std::vector<std::uint64_t> ids_of(const std::vector<SparseScoredPoint>& hits) {
  std::vector<std::uint64_t> out;
  for (const auto& h : hits) out.push_back(h.point_id);
  return out;
}

TEST(SparseVectorTest, FromIndexMap) {
  // Repeated indices are summed and the result is ascending: 5 gets 0.5 + 0.25 = 0.75 and comes
  // after 2.
  EXPECT_EQ(sparse_vector_from_index_map({{5, 0.5f}, {2, 1.0f}, {5, 0.25f}}),
            vec({2, 5}, {1.0f, 0.75f}));
  // Zeros are dropped after summing, so 0.5 - 0.5 leaves no entry.
  EXPECT_EQ(sparse_vector_from_index_map({{3, 0.5f}, {3, -0.5f}}), vec({}, {}));
  EXPECT_EQ(sparse_vector_from_index_map({}), vec({}, {}));
  // Negative zero compares equal to zero and is dropped as well.
  EXPECT_EQ(sparse_vector_from_index_map({{1, -0.0f}, {2, 0.0f}}), vec({}, {}));
  // NaN is not equal to zero and stays. It also never equals itself, so the index and the value
  // are checked apart.
  const auto nan = sparse_vector_from_index_map({{4, std::nanf("")}});
  ASSERT_EQ(nan.indices, std::vector<std::uint32_t>{4});
  EXPECT_TRUE(std::isnan(nan.values[0]));
}

TEST(SparseIndexTest, InsertOverwriteAndKeepEarlierTerms) {
  SparseIndex index;
  index.insert(7, vec({1, 2}, {0.5f, 0.25f}));
  index.insert(7, vec({1}, {0.75f}));                       // term 2 stays
  index.insert(3, vec({1, 9, 4}, {-2.0f, std::nanf("")}));  // 2 pairs only; NaN weight
  // Postings are ordered by point id, not by insertion: 3 comes before 7.
  EXPECT_EQ(index.postings(1), (PostingList{{3, -2.0f}, {7, 0.75f}}));
  EXPECT_EQ(index.postings(2), (PostingList{{7, 0.25f}}));
  EXPECT_TRUE(index.postings(4).empty());
  // The maximum is taken over absolute weights, so -2.0 counts as 2.0 and beats 0.75.
  EXPECT_EQ(index.max_weight(1), 2.0f);
  EXPECT_EQ(index.max_weight(9), 0.0f);  // NaN never raises the max
  EXPECT_EQ(index.max_weight(42), 0.0f);
  // Point 7 was inserted twice into the same segment and counts once.
  EXPECT_EQ(index.doc_count(), 2u);
  EXPECT_EQ(index.doc_frequency(1), 2u);
}

TEST(SparseIndexTest, FreezeTombstonesAndNewestWeight) {
  SparseIndex index;
  // The last insert reaches the threshold and freezes the active segment, leaving it empty. Term 1
  // is in each point, while id % 3 spreads terms 100 to 102 over them.
  for (std::uint64_t id = 1; id <= kSparseFreezePoints; ++id) {
    index.insert(id, vec({1, static_cast<std::uint32_t>(100 + id % 3)}, {1.0f, 0.5f}));
  }
  EXPECT_EQ(index.frozen_segment_count(), 1u);
  EXPECT_EQ(index.active_point_count(), 0u);
  EXPECT_EQ(index.postings(1).size(), kSparseFreezePoints);

  // Re-inserted after the freeze: the newer weight once, counted twice.
  index.insert(5, vec({1}, {3.0f}));
  auto list = index.postings(1);
  EXPECT_EQ(list.size(), kSparseFreezePoints);
  // Ids start at 1 and the list is sorted, so point 5 is at position 4.
  EXPECT_EQ(list[4], (Posting{5, 3.0f}));
  EXPECT_EQ(index.doc_frequency(1), kSparseFreezePoints + 1);
  EXPECT_EQ(index.doc_count(), kSparseFreezePoints + 1);

  // Held by the active and a frozen segment: one lower count.
  index.remove(5);
  // The active copy is gone, but the tombstoned copy in the frozen segment still counts, so the
  // total falls by one and not by two.
  EXPECT_EQ(index.doc_count(), kSparseFreezePoints);
  const auto after = index.postings(1);
  EXPECT_FALSE(
      std::any_of(after.begin(), after.end(), [](const Posting& p) { return p.point_id == 5; }));
  EXPECT_EQ(index.max_weight(1), 1.0f);  // the active max went with its only posting
  index.remove(5);
  index.remove(999999);  // in no segment
  EXPECT_EQ(index.doc_count(), kSparseFreezePoints);

  // The tombstone keeps hiding the old postings after a new insert.
  index.insert(6, vec({7}, {2.0f}));
  // Each frozen point has exactly one of these three terms, so the sizes add up to the frozen
  // points less the removed 5. Point 6 is still among them, since a second insert alone hides no
  // earlier term.
  EXPECT_EQ(index.postings(101).size() + index.postings(102).size() + index.postings(100).size(),
            kSparseFreezePoints - 1);
  // With a removal between the inserts, the frozen terms of point 6 must stay hidden while its new
  // weight shows.
  index.remove(6);
  index.insert(6, vec({1}, {4.0f}));
  auto p = index.postings(1);
  EXPECT_EQ(*std::find_if(p.begin(), p.end(), [](const Posting& x) { return x.point_id == 6; }),
            (Posting{6, 4.0f}));
  for (std::uint32_t t : {100u, 101u, 102u}) {
    for (const auto& x : index.postings(t)) EXPECT_NE(x.point_id, 6u);
  }

  // Merged postings agree with the per-term merge.
  const auto merged = index.merged_postings();
  for (const auto& [term, entry] : merged) {
    EXPECT_EQ(entry.first, index.postings(term)) << term;
  }
  // Only the removed active copy of point 6 held term 7, so the merge leaves the term out instead
  // of giving it an empty list.
  EXPECT_FALSE(merged.contains(7));
}

TEST(SparseSearchTest, HeapAndTieOrder) {
  // Admission needs a strictly better score, so which of two equal points stays at the boundary
  // depends on push order, although the sorted output puts larger ids first.
  TopKHeap heap(2);
  heap.push(1, 0.9f);
  heap.push(2, 0.5f);
  heap.push(3, 0.5f);  // equal to the worst: not admitted
  EXPECT_EQ(std::move(heap).into_sorted(), (std::vector<SparseScoredPoint>{{1, 0.9f}, {2, 0.5f}}));

  SparseIndex index;
  index.insert(10, vec({1}, {1.0f}));
  index.insert(20, vec({1}, {1.0f}));
  index.insert(30, vec({1}, {0.5f}));
  const auto q = vec({1}, {1.0f});
  EXPECT_EQ(ids_of(sparse_search(index, q, 5)), (std::vector<std::uint64_t>{20, 10, 30}));
  EXPECT_EQ(ids_of(sparse_search_pruned(index, q, 5)), (std::vector<std::uint64_t>{20, 10, 30}));
  // A better point pushes out the smaller id of two equal worst entries.
  TopKHeap three(2);
  three.push(10, 1.0f);
  three.push(20, 1.0f);
  three.push(5, 2.0f);
  EXPECT_EQ(ids_of(std::move(three).into_sorted()), (std::vector<std::uint64_t>{5, 20}));

  // A k of zero, a query without terms, an empty index and an unknown term give an empty result,
  // not a failure.
  EXPECT_TRUE(sparse_search(index, q, 0).empty());
  EXPECT_TRUE(sparse_search(index, vec({}, {}), 3).empty());
  EXPECT_TRUE(sparse_search(SparseIndex(), q, 3).empty());
  EXPECT_TRUE(sparse_search(index, vec({77}, {1.0f}), 3).empty());
  // A repeated term counts twice.
  EXPECT_EQ(sparse_search(index, vec({1, 1}, {1.0f, 1.0f}), 1)[0].score, 2.0f);
}

// A running score of zero must not be read as "not seen yet": point 2 is back at zero after term 2
// and is touched again by term 3, yet may be listed once only. Point 1 ends at zero and is still a
// hit.
TEST(SparseSearchTest, CancellingWeightsListADocumentOnce) {
  SparseIndex index;
  index.insert(1, vec({1, 2}, {1.0f, 1.0f}));
  index.insert(2, vec({1, 2, 3}, {0.5f, 0.5f, 0.5f}));
  // Point 1: 1 - 1 = 0, then term 3 adds nothing; point 2: 0.5 - 0.5 + 0.5.
  const auto hits = sparse_search_dense_accumulator(index, vec({1, 2, 3}, {1.0f, -1.0f, 1.0f}), 5);
  EXPECT_EQ(hits, (std::vector<SparseScoredPoint>{{2, 0.5f}, {1, 0.0f}}));
}

// Brute force: every point's dot product with the query.
std::vector<SparseScoredPoint> brute_force(
    const std::map<std::uint64_t, std::map<std::uint32_t, float>>& docs, const SparseVector& q,
    std::size_t k) {
  std::vector<SparseScoredPoint> all;
  for (const auto& [id, terms] : docs) {
    float s = 0.0f;
    // Sharing a term makes a point a hit even if its score is zero, so this cannot be told from
    // the sum.
    bool hit = false;
    // Walks the query and not the document, so a term drawn twice for the query counts twice.
    for (std::size_t i = 0; i < q.indices.size(); ++i) {
      auto it = terms.find(q.indices[i]);
      if (it == terms.end()) continue;
      hit = true;
      s += q.values[i] * it->second;
    }
    if (hit) all.push_back({id, s});
  }
  std::sort(all.begin(), all.end(), [](const SparseScoredPoint& a, const SparseScoredPoint& b) {
    return a.score != b.score ? a.score > b.score : a.point_id > b.point_id;
  });
  if (all.size() > k) all.resize(k);
  return all;
}

TEST(SparseSearchTest, StrategiesAgreeWithBruteForce) {
  std::mt19937 random(46);
  std::uniform_real_distribution<float> weight(0.01f, 1.0f);
  for (std::uint64_t id_range : {3000ull, 5000000ull}) {  // dense array and hash map
    SparseIndex index;
    std::map<std::uint64_t, std::map<std::uint32_t, float>> docs;
    for (int n = 0; n < 12000; ++n) {
      // 12000 draws from 3000 ids hit a point about four times on average, which makes overwrites
      // and inserts after a removal common.
      const std::uint64_t id = random() % id_range;
      std::map<std::uint32_t, float> terms;
      const int count = 1 + static_cast<int>(random() % 6);
      for (int t = 0; t < count; ++t)
        terms[static_cast<std::uint32_t>(random() % 60)] = weight(random);
      if (random() % 10 == 0) {
        index.remove(id);
        docs.erase(id);
        continue;
      }
      SparseVector v;
      for (const auto& [t, w] : terms) {
        v.indices.push_back(t);
        v.values.push_back(w);
        docs[id][t] = w;  // insertion keeps earlier terms
      }
      index.insert(id, v);
    }
    for (int round = 0; round < 20; ++round) {
      SparseVector q;
      for (int t = 0; t < 3; ++t) {
        q.indices.push_back(static_cast<std::uint32_t>(random() % 60));
        q.values.push_back(weight(random));
      }
      const auto want = brute_force(docs, q, 10);
      for (const auto& got :
           {sparse_search_pruned(index, q, 10), sparse_search_dense_accumulator(index, q, 10),
            sparse_search(index, q, 10)}) {
        // Equal ids also mean equal lengths, which keeps want[i] in range below. Scores get a
        // tolerance because float sums depend on the order of addition.
        ASSERT_EQ(ids_of(got), ids_of(want)) << id_range << " round " << round;
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i].score, want[i].score, 1e-5);
      }
    }
  }
}

}  // namespace
}  // namespace helvodb

namespace helvodb {
namespace {

// Writers on disjoint point ranges beside readers, across freezes: the end state equals the same
// changes applied on one thread, and every list a reader saw was sorted and unique.
TEST(SparseIndexTest, ConcurrentWritersAndReaders) {
  SparseIndex index;
  SparseIndex model;
  constexpr int kWriters = 3;
  constexpr std::uint64_t kPerWriter = 4000;
  // A writer removes only the point it inserted one step earlier (i = 5 removes i = 4), and the id
  // ranges do not overlap, so the end state does not depend on how the threads interleave.
  auto change = [](SparseIndex& target, int w, std::uint64_t i) {
    const std::uint64_t id = static_cast<std::uint64_t>(w) * 1000000 + i;
    target.insert(id, vec({static_cast<std::uint32_t>(i % 5), 9}, {1.0f + i, 0.5f}));
    if (i % 3 == 2) target.remove(id - 1);
  };
  std::atomic<bool> done{false};
  std::atomic<bool> unsorted{false};
  std::thread reader([&] {
    while (!done.load()) {
      for (std::uint32_t t : {0u, 9u}) {
        const auto list = index.postings(t);
        for (std::size_t i = 1; i < list.size(); ++i) {
          if (list[i - 1].point_id >= list[i].point_id) unsorted = true;
        }
      }
      (void)sparse_search(index, vec({9, 1}, {1.0f, 1.0f}), 5);
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // The writer number is captured by value, because the loop changes it while the thread runs.
    writers.emplace_back([&, w] {
      for (std::uint64_t i = 0; i < kPerWriter; ++i) change(index, w, i);
    });
  }
  for (auto& t : writers) t.join();
  // Must come before the join, as the reader loops until it sees this flag.
  done = true;
  reader.join();
  for (int w = 0; w < kWriters; ++w) {
    for (std::uint64_t i = 0; i < kPerWriter; ++i) change(model, w, i);
  }
  EXPECT_FALSE(unsorted.load());
  // Without a freeze the run would have tested the active segment alone.
  EXPECT_GE(index.frozen_segment_count(), 1u);
  for (std::uint32_t t : {0u, 1u, 2u, 3u, 4u, 9u}) EXPECT_EQ(index.postings(t), model.postings(t));
  EXPECT_EQ(index.doc_count(), model.doc_count());
}

}  // namespace
}  // namespace helvodb
