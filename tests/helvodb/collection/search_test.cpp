// The collection's vector search: its checks, expiry, and the rescoring of candidates from the
// stored PQ codes.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <random>

#include "collection_fixture.h"
#include "helvodb/collection/training.h"
#include "helvodb/core/log.h"
#include "helvodb/index/simd/distance.h"
#include "support/temp_dir.h"

namespace helvodb {
namespace {
using testing::json;
using testing::open_collection;
using testing::put_point;
using testing::vector_config;

std::vector<float> random_vector(std::mt19937& rng, std::size_t d) {
  std::normal_distribution<float> dist(0.0F, 1.0F);
  std::vector<float> v(d);
  for (float& x : v) x = dist(rng);
  return v;
}

// Keeps the order of the hits, so comparing two id lists compares the ranking as well as the
// membership.
std::vector<std::uint64_t> ids_of(const std::vector<ScoredPoint>& hits) {
  std::vector<std::uint64_t> out;
  for (const ScoredPoint& h : hits) out.push_back(h.id);
  return out;
}

// Counts records that have both the warn level and exactly this text; each match adds 1 through
// the bool.
std::size_t warnings(const LogCapture& log, const std::string& message) {
  std::size_t n = 0;
  for (const LogRecord& r : log.records()) n += r.level == LogLevel::warn && r.message == message;
  return n;
}

TEST(CollectionSearchTest, ChecksAndExpiry) {
  tavlo::testing::TempDir dir;
  {
    CollectionConfig config = vector_config(384);
    config.metadata_only = true;
    Collection meta = open_collection(dir / "meta", config);
    // The query has the configured 384 dimensions, so the refusal comes from the collection's kind
    // and not from a length mismatch.
    EXPECT_EQ(meta.search(std::vector<float>(384), 3).error().message(),
              "[HELVO-015] Vector search not supported on metadata-only collection 'c'. Use "
              "query() instead.");
  }
  Collection c = open_collection(dir / "v", vector_config(384));
  EXPECT_EQ(c.search(std::vector<float>(383), 3).error().message(),
            "[HELVO-004] Vector dimension mismatch: expected 384, got 383");

  // Read before the points are written. By the time of the search the clock has normally reached
  // or passed this second, so the point that expires at it is due.
  const auto now =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  const std::string n = std::to_string(now);
  // The first and last payloads hold a whole number that is already due, and their points vanish.
  // A negative number, a fraction, a string, a future time and a member inside an array all leave
  // the point in place.
  const std::vector<std::pair<std::string, bool>> payloads = {
      {R"({"_helvo_expires_at":)" + n + "}", false},
      {R"({"_helvo_expires_at":-5})", true},
      {R"({"_helvo_expires_at":1.5})", true},
      {R"({"_helvo_expires_at":"0"})", true},
      {R"({"_helvo_expires_at":)" + std::to_string(now + 100000) + "}", true},
      {R"([{"_helvo_expires_at":0}])", true},
      {R"({"_helvo_expires_at":0})", false},
  };
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    std::vector<float> v(384, 0.0F);
    // Only the first component differs from the zero query and it grows with i, so the expected
    // ranking is simply the order of the ids. The point without a payload, at 50, comes last.
    v[0] = static_cast<float>(i);
    put_point(c, i + 1, v, json(payloads[i].first));
  }
  std::vector<float> no_payload(384, 0.0F);
  no_payload[0] = 50.0F;
  put_point(c, 100, no_payload);
  // The limit of 20 exceeds the 8 stored points, so an id missing from the answer was filtered
  // out, not cut off.
  auto results = c.search(std::vector<float>(384, 0.0F), 20);
  ASSERT_TRUE(results.has_value());
  std::vector<std::uint64_t> got;
  for (const SearchResult& r : *results) {
    got.push_back(r.point.id);
    EXPECT_EQ(r.point.vector.size(), 384U);
    ASSERT_TRUE(r.component_scores.has_value());
    EXPECT_EQ(*r.component_scores,
              (std::vector<std::pair<std::string, float>>{{"vector_score", r.score}}));
  }
  // Nearest first; the expired points (equal to now, and 0) are gone.
  EXPECT_EQ(got, (std::vector<std::uint64_t>{2, 3, 4, 5, 6, 100}));
  // The nearest survivor is id 2, which was stored with payloads[1], as ids run one ahead of the
  // list.
  EXPECT_EQ(results->at(0).point.payload, json(payloads[1].first));
  EXPECT_FALSE(results->back().point.payload.has_value());
}

// A PQ collection of 16 dimensions with 200 points and a trained quantiser.
struct PqFixture {
  // Declared before the collection because members are built in this order and destroyed in
  // reverse: the directory exists before the collection opens in it and outlives it.
  tavlo::testing::TempDir dir;
  Collection c;
  std::vector<std::vector<float>> vectors;
  std::vector<float> query;

  explicit PqFixture(DistanceMetric metric)
      : c(open_collection(dir / "c", vector_config(16, metric))) {
    std::mt19937 rng(99);
    for (std::uint64_t id = 1; id <= 200; ++id) {
      vectors.push_back(random_vector(rng, 16));
      put_point(c, id, vectors.back());
    }
    // Each vector is coded as 4 numbers from 0 to 15. Training comes after the points are stored,
    // and the tests then expect codes for every candidate. The check is an EXPECT because gtest's
    // ASSERT macros cannot be used in a constructor.
    auto trained = train_pq_for_collection(c, vectors, {.m = 4, .k = 16, .oversampling = 4});
    EXPECT_TRUE(trained.has_value());
    query = random_vector(rng, 16);
  }
  // Asks the graph directly, bypassing the rescoring, which gives the tests the candidates and
  // scores that rescore_with_pq starts from.
  std::vector<ScoredPoint> hnsw(std::size_t n) const { return c.index->get()->search(query, n); }
  // Computes the expected Euclidean score independently of the collection's own rescoring. The id
  // must have codes and the quantiser must still be set.
  float adc(std::uint64_t id) const {
    const ProductQuantizer& pq = *c.pq_quantizer->get();
    const std::vector<float> table = pq.compute_distance_table(query);
    const auto& codes = c.pq_codes->get().at(id);
    float sum = 0.0F;
    // The table holds 16 entries per subspace in one flat array, so code 5 in subspace 2 reads
    // entry 2 * 16 + 5 = 37. The root is taken once, over the whole sum.
    for (std::size_t j = 0; j < pq.num_subspaces(); ++j) sum += table[j * 16 + codes[j]];
    return std::sqrt(sum);
  }
};

TEST(PqRescoreTest, EuclideanByLookupTable) {
  PqFixture f(DistanceMetric::Euclidean);
  // k 5 with oversampling 4 fetches max(20, 37) = 37 candidates, all coded: the kernel path.
  const auto candidates = f.hnsw(37);
  ASSERT_EQ(candidates.size(), 37U);
  std::vector<ScoredPoint> want;
  for (const ScoredPoint& h : candidates) want.push_back({h.id, f.adc(h.id)});
  sort_by_orientation(want, DistanceMetric::Euclidean, 5);
  const auto got = f.c.rescore_with_pq(f.query, 5);
  ASSERT_EQ(got.size(), 5U);
  EXPECT_EQ(ids_of(got), ids_of(want));
  // A small tolerance is allowed here, since the kernel need not add the floats in the same order
  // as adc. The scalar case below is compared exactly.
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i].score, want[i].score, 1e-4);

  // Only 7 coded candidates: the scalar sum; the uncoded keep their graph scores in the sort.
  auto& codes = f.c.pq_codes->get();
  for (std::size_t i = 7; i < candidates.size(); ++i) codes.erase(candidates[i].id);
  want.clear();
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    want.push_back({candidates[i].id, i < 7 ? f.adc(candidates[i].id) : candidates[i].score});
  }
  sort_by_orientation(want, DistanceMetric::Euclidean, 5);
  const auto mixed = f.c.rescore_with_pq(f.query, 5);
  EXPECT_EQ(ids_of(mixed), ids_of(want));
  for (std::size_t i = 0; i < mixed.size(); ++i) EXPECT_EQ(mixed[i].score, want[i].score);
}

TEST(PqRescoreTest, BadCodesKeepGraphScores) {
  PqFixture f(DistanceMetric::Euclidean);
  const auto candidates = f.hnsw(37);
  std::vector<ScoredPoint> graph_top(candidates.begin(), candidates.begin() + 5);
  // Trained codes have four entries below 16. The first bad value is one entry short, and the
  // second has the right length but holds 16, just past the range.
  for (std::vector<std::uint16_t> bad :
       {std::vector<std::uint16_t>{1, 2, 3}, std::vector<std::uint16_t>{1, 2, 16, 0}}) {
    LogCapture log;
    // The damaged candidate is eleventh, outside the graph's top 5, yet one bad entry makes the
    // whole batch fall back to the graph's order.
    f.c.pq_codes->get()[candidates[10].id] = bad;
    const auto got = f.c.rescore_with_pq(f.query, 5);
    EXPECT_EQ(ids_of(got), ids_of(graph_top));
    // The capture is new in each round, so this is one warning per rejected batch, not one per
    // candidate.
    EXPECT_EQ(warnings(log, "batch ADC rescore rejected candidates; keeping HNSW scores"), 1U);
  }
}

TEST(PqRescoreTest, OffOrWithoutQuantizer) {
  PqFixture f(DistanceMetric::Euclidean);
  // Oversampling 0 or absent: the plain graph search.
  for (std::optional<std::uint32_t> off :
       {std::optional<std::uint32_t>(0), std::optional<std::uint32_t>()}) {
    f.c.config_file->update([&](CollectionConfig& c) { c.pq_rescore_oversampling = off; });
    EXPECT_EQ(ids_of(f.c.rescore_with_pq(f.query, 5)), ids_of(f.hnsw(5)));
  }
  // Rescoring on but no quantiser: the first k of the over-fetched candidates, as the graph
  // ordered them.
  f.c.config_file->update([](CollectionConfig& c) { c.pq_rescore_oversampling = 4; });
  f.c.pq_quantizer->get().reset();
  // Fetches 37 and then cuts to 5, as the graph is approximate and a direct search for 5 could
  // find other points.
  auto fetched = f.hnsw(37);
  fetched.resize(5);
  EXPECT_EQ(ids_of(f.c.rescore_with_pq(f.query, 5)), ids_of(fetched));
}

TEST(PqRescoreTest, CosineByDecodedCodes) {
  PqFixture f(DistanceMetric::Cosine);
  const auto candidates = f.hnsw(37);
  LogCapture log;
  // One candidate's codes do not decode: it keeps its graph score, the others are rescored.
  const std::uint64_t broken = candidates[3].id;
  // Code 99 is beyond the 16 centroids. Unlike the Euclidean batch, only this candidate falls
  // back.
  f.c.pq_codes->get()[broken] = {99, 0, 0, 0};
  const ProductQuantizer& pq = *f.c.pq_quantizer->get();
  std::vector<ScoredPoint> want;
  for (const ScoredPoint& h : candidates) {
    if (h.id == broken) {
      want.push_back(h);
    } else {
      // value() would throw for the broken candidate, which is why that one is handled in the
      // other branch.
      want.push_back({h.id, simd_cosine(f.query, pq.decode(f.c.pq_codes->get().at(h.id)).value())});
    }
  }
  sort_by_orientation(want, DistanceMetric::Cosine, 5);
  const auto got = f.c.rescore_with_pq(f.query, 5);
  EXPECT_EQ(ids_of(got), ids_of(want));
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].score, want[i].score);
  // Cosine scores run from largest to smallest, the reverse of Euclidean distances.
  for (std::size_t i = 1; i < got.size(); ++i) EXPECT_GE(got[i - 1].score, got[i].score);
  EXPECT_EQ(warnings(log, "PQ rescore failed; using HNSW score"), 1U);
}

}  // namespace
}  // namespace helvodb
