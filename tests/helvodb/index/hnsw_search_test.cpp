// Index-level searches: widths from the search quality, adaptive widths and their spread test,
// exact search of small collections, reranking, scores by metric, batch search, filtered search
// with its retry, exact scoring of candidate bitmaps and the never-failing search.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <limits>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "helvodb/core/log.h"
#include "helvodb/index/hnsw/hnsw_index.h"

namespace helvodb {
namespace {

// Checks each search path against an answer obtained another way: a literal table,
// brute_force_search, simd_distance, or a stable sort kept here as a reference. Most tests build
// an index with index_of, which numbers rows by position, so an id in an answer leads straight
// back to the row or coordinate it came from. ids_of then reduces answers to their order, so that
// two paths can be compared without their scores. Collection size decides which path is exercised:
// 50 stored rows are searched exactly, 300 or more go through the graph. Data comes from fixed
// seeds, except in the tie-order test, which draws a new seed for each run and prints it.
constexpr std::uint64_t kWideId = (std::uint64_t{1} << 32) + 5;

// One generator fills the rows in sequence, so a seed gives the same data on each run with a given
// standard library; the standard does not fix the distribution's algorithm, so another library may
// give other values. Components lie in [-1, 1), so callers that need non-negative data convert it
// themselves.
std::vector<std::vector<float>> uniform_rows(std::size_t count, std::size_t dimension,
                                             std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<std::vector<float>> out(count, std::vector<float>(dimension));
  for (auto& row : out) {
    for (auto& x : row) x = u(rng);
  }
  return out;
}

// An index over the rows with ids 0, 1, ... inserted one at a time (deterministic graphs).
std::unique_ptr<HnswIndex> index_of(const std::vector<std::vector<float>>& rows,
                                    DistanceMetric metric, bool keeps_vectors = true) {
  // The dimension is read from the first row, so the list must not be empty.
  const std::size_t dimension = rows.front().size();
  auto created =
      HnswIndex::create(dimension, metric, HnswParams::automatic(dimension), keeps_vectors);
  // The fatal ASSERT macros return void and cannot be used in a function that returns a value,
  // hence EXPECT here.
  EXPECT_TRUE(created);
  // The id equals the row's position; tests rely on this when they read rows[hit.id] or take an id
  // modulo a group size.
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_TRUE((*created)->insert(i, rows[i]));
  return std::move(*created);
}

// Keeps the order of the hits and drops the scores, so comparing two results this way also
// compares their ranking.
std::vector<std::uint64_t> ids_of(const std::vector<ScoredPoint>& hits) {
  std::vector<std::uint64_t> ids;
  for (const auto& h : hits) ids.push_back(h.id);
  return ids;
}

TEST(SearchWidthTest, EfByQualityKAndCollectionSize) {
  struct Case {
    SearchQuality quality;
    std::size_t k, n, ef;
  };
  // Above 10000 points the expected widths fit a factor of sqrt(n / 10000), truncated: for 20000
  // points 160 * 1.4142 = 226.27 gives 226, and 96 * 1.4142 = 135.76 gives 135. A width below k is
  // raised to k, as Custom 50 with k 100 gives 100. For 4000000 points the root would be 20, but
  // the cap of 2 makes 1000 into 2000.
  const Case cases[] = {
      {quality::Fast{}, 10, 5000, 96},
      {quality::Fast{}, 40, 5000, 120},
      {quality::Fast{}, 10, 20000, 135},
      {quality::Balanced{}, 10, 5000, 160},
      {quality::Balanced{}, 10, 40000, 320},
      {quality::Balanced{}, 10, 20000, 226},
      {quality::Accurate{}, 33, 5000, 528},
      {quality::Perfect{}, 10, 5000, 4096},
      {quality::Perfect{}, 50, 5000, 5000},
      {quality::Custom{50}, 100, 5000, 100},
      {quality::Custom{8}, 20, 5000, 20},
      {quality::Adaptive{50, 500}, 20, 5000, 50},
      {quality::AutoTune{}, 10, 40000, 320},
      // The factor never passes 2, and scaling cannot overflow.
      {quality::Custom{1000}, 10, 4000000, 2000},
      {quality::Custom{std::numeric_limits<std::uint64_t>::max()}, 10, 40000,
       std::numeric_limits<std::size_t>::max()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(search_ef_for_quality(c.quality, c.k, c.n), c.ef) << c.quality.index() << " " << c.k;
  }
}

TEST(SearchWidthTest, AdaptiveWidthsAndSpreadTest) {
  struct Case {
    SearchQuality quality;
    std::size_t k, n, dimension, first, second;
  };
  // In these rows the second width is twice the first unless the adaptive maximum is lower: 64
  // doubles to 128 and is cut to 100. A minimum below k is raised first, so a minimum of 4 with k
  // 10 gives 10, then 20. The AutoTune rows show the first width changing with collection size and
  // dimension.
  const Case cases[] = {
      {quality::Adaptive{64, 100}, 10, 5000, 128, 64, 100},
      {quality::Adaptive{64, 64}, 10, 5000, 128, 64, 64},  // never searches twice
      {quality::Adaptive{4, 500}, 10, 5000, 128, 10, 20},
      {quality::AutoTune{}, 10, 5000, 768, 60, 120},
      {quality::AutoTune{}, 10, 1000, 512, 20, 40},
      {quality::AutoTune{}, 10, 100001, 128, 120, 240},
  };
  for (const auto& c : cases) {
    const auto w = adaptive_widths(c.quality, c.k, c.n, c.dimension);
    // Stops the test before an empty result is dereferenced below.
    ASSERT_TRUE(w);
    EXPECT_EQ(w->first, c.first);
    EXPECT_EQ(w->second, c.second);
  }
  // A quality with one fixed width yields no pair, which tells the caller that there is no second
  // pass.
  EXPECT_FALSE(adaptive_widths(quality::Balanced{}, 10, 5000, 128));

  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Spread {
    std::vector<ScoredPoint> hits;
    bool accepted;
  };
  // The spread is the largest score minus the smallest, divided by the smallest, wherever that one
  // stands in the list: 10 and 1 give 9 although 1 comes second. The cases place the limit above
  // 1.5 and no higher than 2, with 2 itself refused. Lists of zero or one hit have no spread and
  // are accepted. Ordered comparisons with NaN are false, so the direction in which the limit is
  // tested decides how a NaN score ends.
  const Spread spreads[] = {
      {{}, true},
      {{{1, 100.0f}}, true},
      {{{1, 0.9f}, {2, 0.5f}, {3, 0.8f}}, true},
      {{{1, 10.0f}, {2, 1.0f}}, false},  // spread 9 relative to 1
      {{{1, 3.0f}, {2, 1.0f}}, false},   // exactly 2 relative to 1
      {{{1, 1e-9f}, {2, 1.5f}}, true},   // too small to divide by: absolute 1.5
      {{{1, nan}, {2, 1.0f}}, false},
  };
  for (const auto& s : spreads) EXPECT_EQ(spread_accepts(s.hits), s.accepted) << s.hits.size();
}

TEST(SearchWidthTest, RerankCandidateCount) {
  const auto thousand = index_of(uniform_rows(1000, 4, 1), DistanceMetric::Euclidean);
  // The counts fit half the search width with a floor of 4 * k: 512 gives 256 and 160 gives 80,
  // while 16 would give 8 and is raised to 40.
  EXPECT_EQ(thousand->rerank_candidate_count(quality::Accurate{}, 10, 512),
            std::optional<std::size_t>(256));
  EXPECT_EQ(thousand->rerank_candidate_count(quality::Accurate{}, 10, 16),
            std::optional<std::size_t>(40));
  EXPECT_EQ(thousand->rerank_candidate_count(quality::Balanced{}, 10, 160),
            std::optional<std::size_t>(80));
  // An empty optional means no reranking for this quality, which differs from a count of zero.
  EXPECT_EQ(thousand->rerank_candidate_count(quality::Fast{}, 10, 16), std::nullopt);
  EXPECT_EQ(thousand->rerank_candidate_count(quality::Perfect{}, 10, 512), std::nullopt);
  EXPECT_EQ(thousand->rerank_candidate_count(quality::AutoTune{}, 10, 512), std::nullopt);
  // With only 15 points for k 10 the same quality and width that gave 256 above give no count.
  const auto fifteen = index_of(uniform_rows(15, 4, 2), DistanceMetric::Euclidean);
  EXPECT_EQ(fifteen->rerank_candidate_count(quality::Accurate{}, 10, 512), std::nullopt);
  // Same rows and seed as the first index, so the missing stored vectors are the only difference;
  // without them there is nothing to compute exact scores from.
  const auto rowless = index_of(uniform_rows(1000, 4, 1), DistanceMetric::Euclidean, false);
  EXPECT_EQ(rowless->rerank_candidate_count(quality::Accurate{}, 10, 512), std::nullopt);
}

TEST(IndexSearchTest, SmallCollectionsAreSearchedExactly) {
  const auto rows = uniform_rows(50, 8, 3);
  const auto query = uniform_rows(1, 8, 4).front();
  for (DistanceMetric metric : {DistanceMetric::Cosine, DistanceMetric::Euclidean,
                                DistanceMetric::DotProduct, DistanceMetric::Jaccard}) {
    const auto index = index_of(rows, metric);
    const auto exact = index->brute_force_search(query, 7);
    ASSERT_EQ(exact.size(), 7u);
    // Custom 1 and Adaptive 1 to 2 ask for widths far below k 7. A graph walk that narrow could
    // miss neighbours, so equal ids in equal order show that the requested width plays no part at
    // this size.
    const SearchQuality qualities[] = {
        quality::Fast{},    quality::Balanced{},     quality::Accurate{}, quality::Perfect{},
        quality::Custom{1}, quality::Adaptive{1, 2}, quality::AutoTune{}};
    for (const auto& q : qualities) {
      auto hits = index->search_with_quality(query, 7, q);
      ASSERT_TRUE(hits);
      EXPECT_EQ(ids_of(*hits), ids_of(exact)) << q.index();
    }
  }
  // Without stored rows the graph answers instead.
  const auto rowless = index_of(rows, DistanceMetric::Euclidean, false);
  // Brute force reads the stored rows, so without them it answers with an empty list, not an
  // error.
  EXPECT_TRUE(rowless->brute_force_search(query, 7).empty());
  auto graph = rowless->search_with_quality(query, 7, quality::Perfect{});
  ASSERT_TRUE(graph);
  // Only the number of hits is checked, because graph answers are approximate and may differ from
  // the exact ones.
  EXPECT_EQ(graph->size(), 7u);
}

TEST(IndexSearchTest, ScoresByMetricAndOrientation) {
  struct Case {
    DistanceMetric metric;
    float distance, score;
  };
  // Cosine turns distance d into 1 - d and clamps it to [0, 1]: 1.5 gives -0.5 and so 0, -0.2
  // gives 1.2 and so 1. Euclidean distances are held squared, so 25 becomes 5. Inner products are
  // held negated, so -3 becomes 3. Hamming passes through unchanged.
  const Case cases[] = {
      {DistanceMetric::Cosine, 1.5f, 0.0f},      {DistanceMetric::Cosine, -0.2f, 1.0f},
      {DistanceMetric::Cosine, 0.25f, 0.75f},    {DistanceMetric::Euclidean, 25.0f, 5.0f},
      {DistanceMetric::DotProduct, -3.0f, 3.0f}, {DistanceMetric::Hamming, 2.0f, 2.0f},
      {DistanceMetric::Jaccard, 0.25f, 0.75f},
  };
  for (const auto& c : cases) EXPECT_EQ(HnswIndex::score_of(c.metric, c.distance), c.score);

  // Graph answers (above the exact-search size) carry the exact kernel's values, best first:
  // similarities for Cosine, DotProduct and Jaccard, distances for Euclidean and Hamming.
  auto rows = uniform_rows(300, 16, 5);
  for (auto& row : rows) {
    // Non-negative components keep cosine similarities at or above 0. A negative one would be
    // clamped to 0 in the score and no longer match the exact kernel's value.
    for (auto& x : row) x = std::fabs(x);
  }
  const auto query = rows[17];
  for (DistanceMetric metric :
       {DistanceMetric::Cosine, DistanceMetric::Euclidean, DistanceMetric::DotProduct,
        DistanceMetric::Jaccard, DistanceMetric::Hamming}) {
    const auto index = index_of(rows, metric);
    const auto hits = index->search_with_ef(query, 10, 64);
    ASSERT_EQ(hits.size(), 10u);
    const bool higher = metric == DistanceMetric::Cosine || metric == DistanceMetric::DotProduct ||
                        metric == DistanceMetric::Jaccard;
    for (std::size_t i = 0; i < hits.size(); ++i) {
      const float exact = simd_distance(metric, query, rows[hits[i].id]);
      // The tolerance is relative for values above 1 and a flat 1e-4 below that: an exact value of
      // 5 allows a difference of 5e-4.
      EXPECT_NEAR(hits[i].score, exact, 1e-4f * std::max(1.0f, std::fabs(exact)))
          << static_cast<int>(metric);
      if (i > 0) {
        EXPECT_TRUE(higher ? hits[i - 1].score >= hits[i].score
                           : hits[i - 1].score <= hits[i].score)
            << static_cast<int>(metric);
      }
    }
    // The query is a copy of row 17, which has similarity 1 to itself under these two metrics. An
    // inner product gives no such guarantee, since a longer row can score higher than the query's
    // own.
    if (metric == DistanceMetric::Jaccard || metric == DistanceMetric::Cosine) {
      EXPECT_EQ(hits.front().id, 17u);
    }
  }
}

TEST(IndexSearchTest, RerankUsesExactScoresAndSkipsUnknownIds) {
  const auto rows = uniform_rows(400, 8, 6);
  const auto index = index_of(rows, DistanceMetric::Euclidean);
  const auto& query = rows[3];
  auto reranked = index->search_reranked(query, 5, 40, 64);
  ASSERT_TRUE(reranked);
  // The order must equal that of brute force, so the candidates taken from the graph have to
  // include the true five nearest.
  EXPECT_EQ(ids_of(*reranked), ids_of(index->brute_force_search(query, 5)));
  // The query is stored row 3, and subtracting equal floats gives exactly 0, so no tolerance is
  // needed.
  EXPECT_EQ(reranked->front().score, 0.0f);

  auto via_quality = index->search_with_rerank(query, 5, 40, quality::Perfect{});
  ASSERT_TRUE(via_quality);
  EXPECT_EQ(ids_of(*via_quality), ids_of(*reranked));

  // Stored ids run from 0 to 399, so neither of these has a row. Such candidates are dropped, and
  // their incoming scores are not passed on.
  const ScoredPoint unknown[] = {{9000, 0.0f}, {9001, 1.0f}};
  EXPECT_TRUE(index->rerank_exact(query, unknown, 5).empty());
  EXPECT_TRUE(index->rerank_exact(query, {}, 5).empty());

  auto wrong = index->search_reranked(std::vector<float>(7, 0.0f), 5, 40, 64);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "[HELVO-004] Vector dimension mismatch: expected 8, got 7");
}

TEST(IndexSearchTest, BatchSearchAnswersInOrderOrFailsFirst) {
  const auto rows = uniform_rows(500, 8, 7);
  const auto index = index_of(rows, DistanceMetric::Cosine);
  std::vector<std::span<const float>> queries;
  // The last index used is 39 * 11 = 429, inside the 500 rows. The spans only point into rows,
  // which therefore has to outlive the queries.
  for (std::size_t i = 0; i < 40; ++i) queries.push_back(rows[i * 11]);
  for (const SearchQuality& q :
       {SearchQuality{quality::Balanced{}}, SearchQuality{quality::Fast{}},
        SearchQuality{quality::AutoTune{}}, SearchQuality{quality::Perfect{}}}) {
    auto batch = index->search_batch(queries, 10, q);
    ASSERT_TRUE(batch);
    ASSERT_EQ(batch->size(), queries.size());
    for (std::size_t i = 0; i < queries.size(); ++i) {
      auto one = index->search_with_quality(queries[i], 10, q);
      ASSERT_TRUE(one);
      // Each batch slot must hold what a single search for the query at the same position returns,
      // whatever order the batch is worked through.
      EXPECT_EQ(ids_of((*batch)[i]), ids_of(*one)) << q.index() << " query " << i;
    }
  }
  const std::vector<float> short_query(7, 0.5f);
  // The bad query comes last, behind 40 valid ones; the whole batch is still refused and no
  // partial answer is returned. short_query is a named local so that the span to it stays valid
  // during the call.
  queries.push_back(short_query);
  auto refused = index->search_batch(queries, 10, quality::Balanced{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "[HELVO-004] Vector dimension mismatch: expected 8, got 7");
}

TEST(IndexSearchTest, NeverFailingSearchLogsAndAnswersNothing) {
  const auto rows = uniform_rows(200, 8, 8);
  const auto index = index_of(rows, DistanceMetric::Euclidean);
  const VectorIndex& vector_index = *index;
  EXPECT_EQ(vector_index.search(rows[5], 3).front().id, 5u);
  // Created after the valid search, so the single record expected below belongs to the failing
  // call.
  LogCapture capture;
  EXPECT_TRUE(vector_index.search(std::vector<float>(9, 0.0f), 3).empty());
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, LogLevel::error);
  EXPECT_EQ(records[0].message,
            "VectorIndex::search failed: [HELVO-004] Vector dimension mismatch: expected 8, got 9");
}

// Points on a line: the i-th nearest to the origin is point i, so tests know which candidates a
// given width reaches.
std::unique_ptr<HnswIndex> line_index(DistanceMetric metric) {
  std::vector<std::vector<float>> rows;
  for (std::size_t i = 0; i < 1000; ++i) {
    // Only the first coordinate varies. From a query with first coordinate 0 and the same other
    // three, point i lies at distance 1 + i, so the nearest w points are 0 to w - 1.
    rows.push_back({1.0f + static_cast<float>(i), 0.5f, 0.25f, 1.0f});
  }
  return index_of(rows, metric);
}

TEST(FilteredSearchTest, AdmitsOnlyBitmapIdsAndRetriesOnceWider) {
  const auto index = line_index(DistanceMetric::Euclidean);
  // Has the same coordinates as point 499, so it is at distance 500 from the query below and far
  // beyond the widths used there.
  ASSERT_TRUE(index->insert(kWideId, std::vector<float>{500.0f, 0.5f, 0.25f, 1.0f}));
  const std::vector<float> query = {0.0f, 0.5f, 0.25f, 1.0f};

  Bitmap allowed;
  for (std::uint32_t id : {2u, 5u, 7u}) allowed.add(id);
  // Width 40 covers points 0 to 39 and so all three allowed ids. Fewer matches than k is a normal
  // result: three hits come back for k 10.
  auto three = index->search_with_filter(query, 10, quality::Custom{40}, allowed);
  ASSERT_TRUE(three);
  // Points 2, 5 and 7 best first; the id past 32 bits is outside the candidate list here.
  EXPECT_EQ(ids_of(*three), (std::vector<std::uint64_t>{2, 5, 7}));
  // Point 2 has first coordinate 3, so the squared distance 9 is reported as 3.
  EXPECT_EQ((*three)[0].score, 3.0f);

  // Custom(10), k 2: 10 candidates first, then one retry with 20. Point 15 is only in the
  // second list; point 35 in neither, and no second retry follows.
  Bitmap far;
  far.add(15);
  auto retried = index->search_with_filter(query, 2, quality::Custom{10}, far);
  ASSERT_TRUE(retried);
  EXPECT_EQ(ids_of(*retried), std::vector<std::uint64_t>{15});
  // Another doubling, to 40 candidates, would reach point 35, so the empty answer shows that the
  // search stops after one retry. Finding nothing is a success with an empty list, not an error.
  Bitmap farther;
  farther.add(35);
  auto none = index->search_with_filter(query, 2, quality::Custom{10}, farther);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // Ids past 32 bits cannot be in a bitmap and are always admitted.
  const std::vector<float> near_wide = {499.0f, 0.5f, 0.25f, 1.0f};
  auto wide = index->search_with_filter(near_wide, 1, quality::Balanced{}, Bitmap{});
  ASSERT_TRUE(wide);
  EXPECT_EQ(ids_of(*wide), std::vector<std::uint64_t>{kWideId});

  auto wrong = index->search_with_filter(std::vector<float>(3, 0.0f), 2, quality::Fast{}, far);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "[HELVO-004] Vector dimension mismatch: expected 4, got 3");
}

TEST(FilteredSearchTest, JaccardAndCosineRankSimilaritiesBestFirst) {
  for (DistanceMetric metric : {DistanceMetric::Jaccard, DistanceMetric::Cosine}) {
    const auto index = line_index(metric);
    Bitmap allowed;
    // Every third point is allowed. If the width of 160 reaches the nearest 160 points, 54 of them
    // pass the filter, plenty for k 5.
    for (std::uint32_t id = 0; id < 1000; id += 3) allowed.add(id);
    // Equals point 0, which the bitmap admits, so the best hit is known: id 0 with similarity 1.
    // Sorting these scores as if they were distances would put the least similar candidate first.
    const std::vector<float> query = {1.0f, 0.5f, 0.25f, 1.0f};
    auto hits = index->search_with_filter(query, 5, quality::Balanced{}, allowed);
    ASSERT_TRUE(hits);
    ASSERT_EQ(hits->size(), 5u);
    EXPECT_EQ(hits->front().id, 0u);
    for (std::size_t i = 0; i < hits->size(); ++i) {
      EXPECT_EQ((*hits)[i].id % 3, 0u);
      if (i > 0) {
        EXPECT_GE((*hits)[i - 1].score, (*hits)[i].score);
      }
    }
    EXPECT_NEAR(hits->front().score, 1.0f, 1e-6f);
  }
}

TEST(ExactScoringTest, CandidateBitmapsAndWideIds) {
  auto created = HnswIndex::create(2, DistanceMetric::DotProduct, HnswParams::automatic(2), true);
  ASSERT_TRUE(created);
  HnswIndex& index = **created;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Row {
    std::uint64_t id;
    std::vector<float> v;
  };
  // With the query {1, 0} each score is the row's first coordinate. Id 2 scores highest, 3, but is
  // not among the candidates, so it would lead the finite scores if the bitmap were ignored. The
  // wide id is inserted before id 6 to tell insertion order apart from the order of equal scores.
  const Row rows[] = {{1, {1.0f, 0.0f}},       {2, {3.0f, 0.0f}}, {3, {2.0f, 0.0f}},
                      {kWideId, {2.0f, 0.0f}}, {4, {nan, 0.0f}},  {6, {2.0f, 0.0f}}};
  for (const auto& r : rows) ASSERT_TRUE(index.insert(r.id, r.v));
  const std::vector<float> query = {1.0f, 0.0f};

  Bitmap candidates;
  // Added out of order on purpose: a bitmap is walked in ascending order, so the mapped candidates
  // are scored as 1, 3, 4, 6. The wide row follows them, which is why the tie at 2 comes out as 3,
  // 6, wide id.
  for (std::uint32_t id : {6u, 1u, 3u, 4u, 99u}) candidates.add(id);  // 99 is not mapped
  const auto hits = index.score_candidates_exact(candidates, query, 10);
  // NaN first under descending order; equal scores keep bitmap order, then row order.
  ASSERT_EQ(hits.size(), 5u);
  EXPECT_EQ(hits[0].id, 4u);
  // NaN is unequal to itself, so an equality check could not pass here.
  EXPECT_TRUE(std::isnan(hits[0].score));
  EXPECT_EQ(ids_of(std::vector<ScoredPoint>(hits.begin() + 1, hits.end())),
            (std::vector<std::uint64_t>{3, 6, kWideId, 1}));
  EXPECT_EQ(index.score_candidates_exact(candidates, query, 2).size(), 2u);

  // An empty bitmap still leaves the wide id, since a 32-bit set cannot express whether it is
  // allowed.
  const auto only_wide = index.score_candidates_exact(Bitmap{}, query, 10);
  ASSERT_EQ(only_wide.size(), 1u);
  EXPECT_EQ(only_wide[0].id, kWideId);
  EXPECT_EQ(only_wide[0].score, 2.0f);
}

// The order answers had when they were copied out of the answer heap, cut to top_k by
// nth_element and put in order by a stable sort on the distance.
std::vector<ScoredNode> stable_reference(std::span<const LayerEntry> held,
                                         std::optional<std::size_t> top_k) {
  std::vector<ScoredNode> out;
  for (const LayerEntry& e : held) out.push_back({e.node, e.distance});
  auto by_distance = [](const ScoredNode& a, const ScoredNode& b) {
    return distance_order_key(a.distance) < distance_order_key(b.distance);
  };
  // A top_k equal to or above the number of entries needs no cut, and a larger one would put the
  // nth_element position past the end.
  if (top_k && *top_k < out.size()) {
    // nth_element is not stable: which tied entries survive the cut, and in what order, follows
    // from the library's algorithm and the input order. The code under test must reproduce that
    // choice too, so changing this step changes the expected answers.
    std::nth_element(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*top_k), out.end(),
                     by_distance);
    out.resize(*top_k);
  }
  // After a cut, ties keep the order nth_element left them in; without one, they keep the order of
  // the heap's array.
  std::stable_sort(out.begin(), out.end(), by_distance);
  return out;
}

TEST(AnswerOrderTest, EqualDistancesKeepTheStableOrder) {
  // A new seed each run covers more cases over time. It is printed and added to failure messages,
  // so a failing run can be repeated by setting this constant to the reported value.
  const std::uint64_t seed = std::random_device{}();
  std::printf("EqualDistancesKeepTheStableOrder seed %llu\n",
              static_cast<unsigned long long>(seed));
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  // Few distinct distances, both zeros among them, so most answers tie with others.
  const float distances[] = {-0.0f, 0.0f, 0.25f, 0.5f, 1.0f, -1.5f, 3.0e38f};
  for (int round = 0; round < 2000; ++round) {
    const std::size_t n = rng() % 200;
    // Uses the first 1 to 7 distances of the table. With 1, each entry is -0.0 and the whole
    // answer is a single tie.
    const std::size_t distinct = 1 + rng() % std::size(distances);
    std::vector<LayerEntry> heap;
    for (std::size_t i = 0; i < n; ++i) {
      const float d = distances[rng() % distinct];
      heap.push_back({distance_order_key(d), d, static_cast<std::size_t>(rng() % 100000)});
      // Pushing one entry at a time gives the array layout of a real max-heap: the farthest entry
      // in front, the larger node first among equal keys, and the rest only partly ordered. The
      // expected tie order depends on this layout.
      std::push_heap(heap.begin(), heap.end(), [](const LayerEntry& a, const LayerEntry& b) {
        return a.key != b.key ? a.key < b.key : a.node < b.node;
      });
    }
    std::optional<std::size_t> top_k;
    // About one round in three has no limit. The others draw 0 to n + 4, which includes an empty
    // answer, exactly n, and more than there are entries.
    if (rng() % 3 != 0) top_k = rng() % (n + 5);
    const auto expected = stable_reference(heap, top_k);
    const auto got = ordered_answers(heap, top_k);
    ASSERT_EQ(got.size(), expected.size()) << "round " << round;
    for (std::size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i].node, expected[i].node) << "round " << round << " answer " << i;
      // Compares bits because -0.0 == 0.0 is true for floats, so a swapped zero sign would
      // otherwise go unnoticed.
      ASSERT_EQ(std::bit_cast<std::uint32_t>(got[i].distance),
                std::bit_cast<std::uint32_t>(expected[i].distance));
    }
  }
}

TEST(AnswerOrderTest, DuplicateVectorsAnswerTheSameOrderEveryTime) {
  // 40 distinct rows, each stored 25 times: every query ties with whole groups of copies.
  const auto distinct = uniform_rows(40, 16, 11);
  std::vector<std::vector<float>> rows;
  // Whole blocks of 40 are appended, so copy c of row q has id c * 40 + q, and id % 40 gives back
  // the row.
  for (int copy = 0; copy < 25; ++copy) rows.insert(rows.end(), distinct.begin(), distinct.end());
  for (DistanceMetric metric : {DistanceMetric::Euclidean, DistanceMetric::Cosine}) {
    const auto index = index_of(rows, metric);
    for (std::size_t q = 0; q < distinct.size(); ++q) {
      // k 30 takes the 25 copies of the query's row plus 5 hits from beyond them, so the cut falls
      // among other rows' copies.
      const auto hits = index->search_with_ef(distinct[q], 30, 120);
      ASSERT_EQ(hits.size(), 30u);
      // The 25 copies of the query's own row come first, then the next row's copies.
      std::set<std::uint64_t> own;
      for (std::size_t i = 0; i < 25; ++i) own.insert(hits[i].id);
      // A set drops repeats, so 25 entries prove that no copy was returned twice.
      EXPECT_EQ(own.size(), 25u);
      for (const std::uint64_t id : own) EXPECT_EQ(id % distinct.size(), q);
      // Scores are distances or similarities by metric: monotone from the query's copies on.
      const bool rising = hits.front().score <= hits.back().score;
      for (std::size_t i = 1; i < hits.size(); ++i) {
        EXPECT_TRUE(rising ? hits[i - 1].score <= hits[i].score
                           : hits[i - 1].score >= hits[i].score)
            << "answer " << i;
      }
      // The same query on the unchanged index must break ties the same way, so ids are compared in
      // order and not as a set.
      const auto again = index->search_with_ef(distinct[q], 30, 120);
      EXPECT_EQ(ids_of(again), ids_of(hits)) << "query " << q;
    }
  }
}

}  // namespace
}  // namespace helvodb
