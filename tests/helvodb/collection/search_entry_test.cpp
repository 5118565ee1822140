// The collection's search entry points: candidate arithmetic, the Perfect cap, options, filters,
// multi-query and batch searches, text and hybrid searches, expiry by the collection's clock,
// and the traversals.

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "collection_fixture.h"
#include "helvodb/collection/search_plan.h"
#include "helvodb/collection/secondary_reads.h"
#include "helvodb/helvoql/planner/strategy.h"
#include "support/temp_dir.h"

namespace helvodb {
namespace {
using testing::json;
using testing::open_collection;
using testing::vector_config;

// The fixture's clock stands at this many seconds since the epoch, and the tests write their
// expiry stamps relative to it, so no result depends on the real time.
constexpr std::uint64_t kNow = 1'800'000'000;

// The index wraps at the dimension. Under the fixture's Euclidean metric two vectors on one axis
// are as far apart as their values differ: axis(4, 0, 3) lies 3 from axis(4, 0, 0), so a test
// fixes the ranking through `value`.
std::vector<float> axis(std::size_t d, std::size_t i, float value = 1.0f) {
  std::vector<float> v(d, 0.0f);
  v[i % d] = value;
  return v;
}

// An empty `payload` leaves the point's payload at its default instead of parsing an empty text as
// JSON.
Point point(std::uint64_t id, std::vector<float> v, std::string_view payload = {}) {
  Point p;
  p.id = id;
  p.vector = std::move(v);
  if (!payload.empty()) p.payload = json(payload);
  return p;
}

// Keeps the order of the rows, so comparing the ids checks the ranking as well as the membership.
std::vector<std::uint64_t> ids_of(const std::vector<SearchResult>& rows) {
  std::vector<std::uint64_t> out;
  for (const SearchResult& r : rows) out.push_back(r.point.id);
  return out;
}

// Sets the width alone; quality and rerank keep their defaults, which is what lets
// effective_quality turn it into a Custom quality.
SearchParams ef(std::uint64_t n) {
  SearchParams p;
  p.ef_search = n;
  return p;
}
SearchParams rerank(bool on) {
  SearchParams p;
  p.rerank = on;
  return p;
}
SearchParams ef_no_rerank(std::uint64_t n) {
  SearchParams p = ef(n);
  p.rerank = false;
  return p;
}
SearchParams perfect() {
  SearchParams p;
  p.quality = quality::Perfect{};
  return p;
}

// `c` is built by make(), which reads `dir` and `counter`, so both must stay declared above it.
// Members are destroyed in reverse, so the collection also goes before its directory.
struct SearchFixture : ::testing::Test {
  tavlo::testing::TempDir dir;
  int counter = 0;
  Collection c = make(DistanceMetric::Euclidean);

  // The counter gives each collection a directory of its own, so a test can hold a second one
  // beside `c`.
  Collection make(DistanceMetric metric, std::size_t dimension = 4) {
    Collection made =
        open_collection(dir / ("c" + std::to_string(counter++)), vector_config(dimension, metric));
    // Replaced before the collection is handed out, so searches made through it judge expiry at
    // kNow.
    made.wall_clock = [] {
      return std::chrono::system_clock::time_point(std::chrono::seconds(kNow));
    };
    return made;
  }
  // A failed ASSERT here returns from this helper only; the calling test runs on, with the failure
  // recorded.
  void upsert(Collection& into, std::vector<Point> points) {
    auto r = into.upsert(std::move(points));
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
};

TEST(SearchPlanTest, CandidateCountsAndEfTables) {
  // The caller's candidate count held to [k, 10000]: the collection estimates nothing itself.
  const std::size_t widths[][3] = {
      {10, 100, 100}, {10, 3, 10}, {10, 50000, 10000}, {20000, 5, 10000}, {0, 0, 0}};
  // When k itself is above the cap, the cap wins: k 20000 with 5 asked gives 10000. Zero for both
  // stays zero.
  for (const auto& [k, asked, width] : widths) {
    EXPECT_EQ(filtered_search_width(k, asked), width) << k << " " << asked;
  }

  // Small k gets proportionally more spare candidates: k 5 asks for 20, four times k, while k 1
  // asks for 11.
  EXPECT_EQ(helvoql::overfetch_count(5), 20u);
  EXPECT_EQ(helvoql::overfetch_count(1), 11u);
  for (auto [k, c] : std::vector<std::pair<std::size_t, std::size_t>>{
           {10, 200}, {11, 110}, {51, 255}, {101, 202}}) {
    // The factor falls as k grows: 20 times at k 10, 10 times at 11, 5 times at 51, 2 times at
    // 101. The count is therefore not monotonic: k 11 asks for fewer candidates than k 10.
    EXPECT_EQ(helvoql::multi_query_candidate_count(k), c) << k;
  }

  // ef of a search at a quality without reranking, and the size widening above 10,000.
  EXPECT_EQ(search_ef_for_quality(effective_quality(ef(40)), 10, 100), 40u);
  // With only 100 points there is no widening by size, and k 50 gives five times k.
  EXPECT_EQ(search_ef_for_quality(quality::Balanced{}, 50, 100), 250u);
  EXPECT_EQ(search_ef_for_quality(quality::Balanced{}, 10, 40000), 320u);
  // An explicit ef_search becomes a Custom quality of that width; turning reranking off names no
  // width, so the quality falls back to Balanced.
  EXPECT_EQ(effective_quality(ef(64)), SearchQuality{quality::Custom{64}});
  EXPECT_EQ(effective_quality(rerank(false)), SearchQuality{quality::Balanced{}});
  // The Perfect graph path's width (Accurate's, widened by size).
  struct EfCase {
    std::size_t k, n, ef;
  };
  // These values fit max(512, 16k) times sqrt(n / 10000), with the factor held between 1 and 2 and
  // the product truncated. k 33 gives 16 * 33 = 528; k 100 at 15000 points gives 1600 * 1.2247 =
  // 1959; k 1000 at 90000 points would have factor 3, is held to 2, and gives 32000.
  for (const EfCase& e :
       {EfCase{10, 5000, 512}, EfCase{32, 10000, 512}, EfCase{33, 10000, 528},
        EfCase{10, 10001, 512}, EfCase{10, 20000, 724}, EfCase{10, 40000, 1024},
        EfCase{10, 10000000, 1024}, EfCase{100, 15000, 1959}, EfCase{1000, 90000, 32000}}) {
    EXPECT_EQ(search_ef_for_quality(quality::Accurate{}, e.k, e.n), e.ef) << e.k << " " << e.n;
  }
}

TEST_F(SearchFixture, PerfectCapAndDimensionChecks) {
  // Lowered to 3 so that a handful of points reaches it. The cap is inclusive: the search over
  // three points passes and the one over four is refused.
  c.limits->write([](CollectionLimits& l) { l.max_perfect_mode_vectors = 3; });
  upsert(c, {point(1, axis(4, 0)), point(2, axis(4, 1)), point(3, axis(4, 2))});
  ASSERT_TRUE(
      c.search(axis(4, 0), 2, requested_search(2, SearchParams{.quality = quality::Perfect{}}))
          .has_value());
  upsert(c, {point(4, axis(4, 3))});
  auto refused = c.search(axis(4, 0), 2, requested_search(2, perfect()));
  ASSERT_FALSE(refused.has_value());
  // The whole message is compared, so a change to its wording or code has to be made here too.
  EXPECT_EQ(refused.error().message(),
            "[HELVO-027] Guard-rail violation: Perfect (brute-force) search rejected: collection "
            "has 4 vectors, exceeding max_perfect_mode_vectors cap of 3; raise "
            "`limits.max_perfect_mode_vectors` in HelvoConfig or use a lower quality mode");

  // Nothing is ever stored in this collection, so the error has to come from the query's length
  // alone and not from comparing it with a point.
  Collection wide = make(DistanceMetric::Cosine, 384);
  const std::string mismatch = "[HELVO-004] Vector dimension mismatch: expected 384, got 383";
  const std::vector<float> short_query(383, 1.0f);
  EXPECT_EQ(wide.search_ids(short_query, 3).error().message(), mismatch);
  EXPECT_EQ(wide.search(short_query, 3, requested_search(3, rerank(true))).error().message(),
            mismatch);
  EXPECT_EQ(
      wide.search(short_query, 3,
                  filtered_search(Filter{}, 3, FilteredWalk::Overfetch, nullptr, 3, SearchParams{}))
          .error()
          .message(),
      mismatch);
  EXPECT_EQ(wide.hybrid_search(short_query, "x", 3, {}, {}).error().message(), mismatch);
  // The first vector has the right length and the second does not, so checking only the first
  // would miss the mismatch.
  EXPECT_EQ(
      wide.multi_query_search({std::vector<float>(384), short_query}, 3, fusion::Rrf{60}, nullptr)
          .error()
          .message(),
      mismatch);
}

TEST_F(SearchFixture, OptionsFiltersAndExpiryByTheCollectionClock) {
  const std::string now = std::to_string(kNow);
  // The five points lie on one axis at distances 1 to 5 from the zero query below, so id order is
  // also rank order.
  upsert(c, {point(1, axis(4, 0, 1.0f), R"({"t":"a","_helvo_expires_at":)" + now + "}"),
             point(2, axis(4, 0, 2.0f),
                   R"({"t":"a","_helvo_expires_at":)" + std::to_string(kNow + 1) + "}"),
             point(3, axis(4, 0, 3.0f), R"({"t":"b","_helvo_expires_at":-5})"),
             point(4, axis(4, 0, 4.0f), R"({"t":"a","_helvo_expires_at":1.7e9})"),
             point(5, axis(4, 0, 5.0f), R"({"t":"b"})")});
  const auto q = axis(4, 0, 0.0f);
  // Expiry at now hides a point; now + 1, -5 and a float do not.
  EXPECT_EQ(ids_of(*c.search(q, 10)), (std::vector<std::uint64_t>{2, 3, 4, 5}));
  EXPECT_EQ(ids_of(*c.search(q, 10, requested_search(10, ef_no_rerank(40)))),
            (std::vector<std::uint64_t>{2, 3, 4, 5}));
  // Reranked to the best 2, of which the expired one is dropped: fewer than k come back.
  EXPECT_EQ(ids_of(*c.search(q, 2, requested_search(2, rerank(true)))),
            (std::vector<std::uint64_t>{2}));
  // search_ids reads no payload: the expired point is there.
  EXPECT_EQ(c.search_ids(q, 1)->front().id, 1u);

  // Points 1, 2 and 4 carry "a"; 1 has expired, which leaves 2 and 4.
  const Filter only_a{Condition::compare(Condition::Kind::Eq, "t", JsonValue("a"))};
  auto filtered = c.search(
      q, 10, filtered_search(only_a, 100, FilteredWalk::Overfetch, nullptr, 10, SearchParams{}));
  EXPECT_EQ(ids_of(*filtered), (std::vector<std::uint64_t>{2, 4}));
  EXPECT_EQ(filtered->front().component_scores->front().first, "vector_score");
  // A walk inside the allowed ids over none asks nothing.
  EXPECT_TRUE(
      c.search(q, 10,
               filtered_search(only_a, 100, FilteredWalk::ExactScore, nullptr, 10, SearchParams{}))
          ->empty());
  // With a secondary index on the field every walk, at either quality, answers the same rows.
  ASSERT_TRUE(c.create_index("t").has_value());
  // The plans below take this bitmap by address, so it has to outlive the loop that searches with
  // them.
  const std::optional<Bitmap> allowed = c.find_indexed_candidates(only_a.condition);
  ASSERT_TRUE(allowed.has_value());
  for (const FilteredWalk walk : {FilteredWalk::Overfetch, FilteredWalk::AllowedCandidates,
                                  FilteredWalk::ExactScore, FilteredWalk::AllowedGraph}) {
    for (const SearchParams& params : {SearchParams{}, ef(64)}) {
      EXPECT_EQ(ids_of(*c.search(q, 10, filtered_search(only_a, 100, walk, &*allowed, 10, params))),
                (std::vector<std::uint64_t>{2, 4}))
          << static_cast<int>(walk) << " " << params.empty();
    }
  }
  const Filter none{Condition::compare(Condition::Kind::Eq, "t", JsonValue("zzz"))};
  const std::optional<Bitmap> nothing = c.find_indexed_candidates(none.condition);
  // A value that matches nothing in an indexed field still resolves, to an empty bitmap. The graph
  // walk must then return no rows, not read the empty set as no restriction.
  ASSERT_TRUE(nothing.has_value());
  EXPECT_TRUE(
      c.search(q, 10, filtered_search(none, 100, FilteredWalk::AllowedGraph, &*nothing, 10, ef(64)))
          ->empty());

  // Batch: one list per query, filters per query, expiry not checked.
  auto batch = c.batch_search({q, axis(4, 0, 5.0f)}, 2, {std::nullopt, only_a});
  ASSERT_TRUE(batch.has_value());
  // The expired point 1 is here because a batch does not check expiry; the single search above
  // left it out.
  EXPECT_EQ(ids_of((*batch)[0]), (std::vector<std::uint64_t>{1, 2}));
  // Point 5 is nearest to this query but carries "b"; among the "a" points, 4 is at distance 1 and
  // 2 at distance 3.
  EXPECT_EQ(ids_of((*batch)[1]), (std::vector<std::uint64_t>{4, 2}));
  EXPECT_EQ(c.batch_search({q, q, q}, 2, {std::nullopt, std::nullopt}).error().message(),
            "[HELVO-009] Configuration error: Queries count (3) does not match filters count (2)");
}

TEST_F(SearchFixture, MultiQuerySearchChecksAndFuses) {
  upsert(c, {point(1, axis(4, 0)), point(2, axis(4, 1)), point(3, axis(4, 2))});
  EXPECT_EQ(c.multi_query_search({}, 3, fusion::Rrf{60}, nullptr).error().message(),
            "[HELVO-009] Configuration error: multi_query_search requires at least one vector");
  // One more than the accepted ten, to meet the limit at its edge.
  std::vector<std::vector<float>> eleven(11, axis(4, 0));
  EXPECT_EQ(c.multi_query_search(eleven, 3, fusion::Rrf{60}, nullptr).error().message(),
            "[HELVO-009] Configuration error: multi_query_search supports at most 10 vectors, got "
            "11");
  auto fused = c.multi_query_search({axis(4, 0), axis(4, 0)}, 2, fusion::Rrf{60}, nullptr);
  ASSERT_TRUE(fused.has_value());
  ASSERT_EQ(fused->size(), 2u);
  EXPECT_EQ(fused->front().point.id, 1u);
  // Point 1 leads both branches, and this fusion counts ranks from 1, so each branch adds 1 / (60
  // + 1).
  EXPECT_FLOAT_EQ(fused->front().score, 2.0f / 61.0f);
  // One query makes one branch, so two weights cannot be paired up. The fusion's own error arrives
  // wrapped in the configuration error.
  EXPECT_EQ(c.multi_query_search({axis(4, 0)}, 2, fusion::WeightedRrf{{1, 1}, 60}, nullptr)
                .error()
                .message(),
            "[HELVO-009] Configuration error: Fusion error: WeightedRRF requires one weight per "
            "branch: 2 weights for 1 branches");
}

TEST_F(SearchFixture, TextAndHybridSearch) {
  const std::string past = std::to_string(kNow - 1);
  upsert(c, {point(1, axis(4, 0, 0.0f), R"({"body":"rust garden","k":1})"),
             point(2, axis(4, 0, 1.0f), R"({"body":"rust rust systems","k":2})"),
             point(3, axis(4, 0, 2.0f), R"({"body":"flowers","k":1})"),
             point(4, axis(4, 0, 3.0f), R"({"body":"rust","_helvo_expires_at":)" + past + "}")});
  auto text = c.text_search("rust", 10);
  // Point 2 holds the term twice and point 1 once, which puts 2 first.
  EXPECT_EQ(ids_of(text), (std::vector<std::uint64_t>{2, 1}));  // 4 expired
  ASSERT_TRUE(text[0].component_scores.has_value());
  EXPECT_EQ(text[0].component_scores->front().first, "bm25_score");
  EXPECT_EQ(text[0].component_scores->front().second, text[0].score);
  const Filter k1{Condition::compare(Condition::Kind::Eq, "k", JsonValue(1))};
  // Points 1 and 3 pass the filter, but only 1 contains the term.
  EXPECT_EQ(ids_of(c.text_search_filtered("rust", 5, k1)), (std::vector<std::uint64_t>{1}));

  // Point 1 is first in both lists: 0.5/60 + 0.5/60.
  auto hybrid = c.hybrid_search(axis(4, 0, 0.0f), "garden", 3, std::nullopt, std::nullopt);
  ASSERT_TRUE(hybrid.has_value());
  ASSERT_FALSE(hybrid->empty());
  EXPECT_EQ(hybrid->front().point.id, 1u);
  EXPECT_NEAR(hybrid->front().score, 0.016667f, 1e-6);
  // This reference points into `hybrid`, which must stay alive and unchanged while `parts` is
  // read.
  const auto& parts = *hybrid->front().component_scores;
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].first, "vector_score");
  EXPECT_EQ(parts[1].first, "bm25_score");
  // Hybrid ranks count from 0, so the first place adds weight / 60 and not weight / 61 as in the
  // multi-query fusion.
  EXPECT_FLOAT_EQ(parts[1].second, 0.5f / 60.0f);
  // Weights clamp; rank constant 0 counts as 1.
  auto dense_only = c.hybrid_search(axis(4, 0, 0.0f), "flowers", 3, 1.7f, 0);
  // The vector weight 1.7 becomes 1 and the constant becomes 1, so the first row scores 1 / (1 +
  // 0). The text side is left with weight 0, even for point 3, which matches the word.
  EXPECT_FLOAT_EQ(dense_only->front().score, 1.0f);
  for (const SearchResult& r : *dense_only) EXPECT_EQ((*r.component_scores)[1].second, 0.0f);
  // The weight -0.2 becomes 0, so the text list alone decides, and point 3 is the only document
  // with the word.
  auto text_only = c.hybrid_search(axis(4, 0, 0.0f), "flowers", 3, -0.2f, std::nullopt);
  EXPECT_EQ(text_only->front().point.id, 3u);
  EXPECT_EQ((*text_only->front().component_scores)[0].second, 0.0f);
  // The expired point 4 never becomes a row, whichever list it tops.
  auto expired_top = c.hybrid_search(axis(4, 0, 3.0f), "rust", 3, std::nullopt, std::nullopt);
  // The query sits exactly on point 4, whose body is the search term, so 4 would lead the vector
  // list if expiry were ignored.
  for (const SearchResult& r : *expired_top) EXPECT_NE(r.point.id, 4u);
  auto filtered = c.hybrid_search_filtered(axis(4, 0, 0.0f), "rust", 3, {}, {}, k1);
  // Point 3 has no matching text and comes in through the vector list alone: a hybrid row needs a
  // place in only one list.
  EXPECT_EQ(ids_of(*filtered), (std::vector<std::uint64_t>{1, 3}));
}

TEST_F(SearchFixture, TextRewriteWithoutTermsDropsTheDocument) {
  upsert(c, {point(1, axis(4, 0), R"({"body":"garden notes"})")});
  EXPECT_EQ(ids_of(c.text_search("garden", 5)), (std::vector<std::uint64_t>{1}));
  // The new body yields no terms to index. The old ones must still be removed, or "garden" would
  // go on finding a text that is gone.
  upsert(c, {point(1, axis(4, 0), R"({"body":"a b"})")});
  EXPECT_TRUE(c.text_search("garden", 5).empty());
}

TEST(SecondaryReadsTest, ResolutionOrderedScansAndBitmaps) {
  SecondaryIndexes indexes;
  indexes.ensure("f");
  auto f = indexes.find("f");
  f->insert(SecondaryIndexKey(false), 5);
  f->insert(SecondaryIndexKey(false), 2);
  f->insert(SecondaryIndexKey(3.0), 7);
  f->insert(SecondaryIndexKey(10.0), 1);
  f->insert(SecondaryIndexKey(10.0), 9);
  f->insert(SecondaryIndexKey(std::string("b")), 4);
  // Keys sort as booleans, then numbers, then strings, and ids ascend within a key. The limit of 4
  // cuts inside key 10, so 9 is left out.
  EXPECT_EQ(ordered_ids(*f, false, 4, 6), (std::vector<std::uint64_t>{2, 5, 7, 1}));
  // Only the keys are reversed: under key 10 the ids still ascend, 1 before 9.
  EXPECT_EQ(ordered_ids(*f, true, 4, 6), (std::vector<std::uint64_t>{4, 1, 9, 7}));
  EXPECT_EQ(ordered_ids(*f, false, 0, 6), std::vector<std::uint64_t>{});
  // The index holds six ids. Told to expect seven, the scan gives no answer at all, which differs
  // from the empty list that a limit of 0 gives.
  EXPECT_FALSE(ordered_ids(*f, false, 4, 7).has_value());

  // Keeps the two kinds of nothing apart: nullopt means the indexes cannot answer the condition,
  // an empty list means they answer that no id matches.
  auto values = [](const std::optional<Bitmap>& b) {
    return b ? std::optional(b->values()) : std::nullopt;
  };
  using V = std::vector<std::uint32_t>;
  auto eq = [](JsonValue v) { return Condition::compare(Condition::Kind::Eq, "f", std::move(v)); };
  const auto unindexed = Condition::compare(Condition::Kind::Eq, "g", JsonValue(1));
  EXPECT_EQ(values(resolve_filter_ids(indexes, eq(JsonValue(10)))), V({1, 9}));
  EXPECT_EQ(values(resolve_filter_ids(indexes, eq(JsonValue(11)))), V{});
  EXPECT_EQ(values(resolve_filter_ids(indexes, eq(JsonValue()))), std::nullopt);
  EXPECT_EQ(values(resolve_filter_ids(indexes, unindexed)), std::nullopt);
  // An empty list can match nothing, so this resolves to the empty set even though "g" has no
  // index.
  EXPECT_EQ(values(resolve_filter_ids(indexes, Condition::in("g", {}))), V{});
  // The null element adds no ids and does not spoil the answer; "b" alone gives 4.
  EXPECT_EQ(values(resolve_filter_ids(indexes, Condition::in("f", {JsonValue(), JsonValue("b")}))),
            V({4}));
  // The range follows the key order across types, so the string key "b", which sorts after the
  // numbers, brings in 4 beside 1 and 9.
  EXPECT_EQ(values(resolve_filter_ids(indexes,
                                      Condition::compare(Condition::Kind::Gt, "f", JsonValue(5)))),
            V({1, 4, 9}));
  EXPECT_EQ(
      values(resolve_filter_ids(
          indexes, Condition::group(Condition::Kind::And,
                                    {eq(JsonValue(10)), Condition::compare(Condition::Kind::Neq,
                                                                           "f", JsonValue(1))}))),
      V({1, 9}));
  EXPECT_EQ(
      values(resolve_filter_ids(indexes, Condition::group(Condition::Kind::And, {unindexed}))),
      std::nullopt);
  // Ids matching the unindexed branch are unknown, so returning just 7 for the other branch would
  // lose rows; the whole Or is left unresolved.
  EXPECT_EQ(values(resolve_filter_ids(
                indexes, Condition::group(Condition::Kind::Or, {eq(JsonValue(3)), unindexed}))),
            std::nullopt);
  EXPECT_EQ(values(resolve_filter_ids(indexes, Condition::group(Condition::Kind::Or, {}))), V{});

  // This id is 2^32, one past what the bitmap's 32-bit values can hold. Cut to 32 bits it would
  // become 0, so the lookups give no bitmap for the key at all, though 7 would fit.
  f->insert(SecondaryIndexKey(3.0), 4294967296ULL);
  EXPECT_EQ(values(resolve_filter_ids(indexes, eq(JsonValue(3)))), std::nullopt);
  EXPECT_FALSE(lookup_bitmap(*f, SecondaryIndexKey(3.0)).has_value());
  EXPECT_EQ(values(lookup_bitmap(*f, SecondaryIndexKey(99.0))), V{});
  // This lookup returns 64-bit ids, so it still answers in full where the bitmap cannot.
  EXPECT_EQ(index_eq_lookup(indexes, "f", SecondaryIndexKey(3.0)),
            (std::vector<std::uint64_t>{7, 4294967296ULL}));
}

TEST_F(SearchFixture, DepthFirstAndParallelTraversals) {
  auto edge = [](std::uint64_t id, std::uint64_t from, std::uint64_t to, std::string label = "r") {
    GraphEdge e;
    e.id = id;
    e.source = from;
    e.target = to;
    e.label = std::move(label);
    return e;
  };
  ASSERT_TRUE(c.add_edge(edge(10, 1, 2)).has_value());
  ASSERT_TRUE(c.add_edge(edge(11, 2, 3)).has_value());
  ASSERT_TRUE(c.add_edge(edge(12, 1, 3)).has_value());
  TraversalConfig config;
  config.max_depth = 3;
  config.min_depth = 1;
  config.limit = 100;
  // The walk goes deep first and reaches 3 through 2, by edges 10 and 11 at depth 2. Edge 12 then
  // leads to a node already visited and adds no row.
  EXPECT_EQ(c.traverse_dfs(1, config),
            (std::vector<TraversalResult>{{{10}, 2, 1}, {{10, 11}, 3, 2}}));
  config.min_depth = 0;  // the start node is never a row
  EXPECT_EQ(c.traverse_dfs(1, config).size(), 2u);
  config.rel_types = {"R"};  // labels compare exactly
  EXPECT_TRUE(c.traverse_dfs(1, config).empty());
  config.rel_types = {};
  config.limit = 0;
  EXPECT_TRUE(c.traverse_dfs(1, config).empty());
  // All four calls above count, including the two that returned nothing.
  EXPECT_EQ(c.traversal_stats->traversals.load(), 4u);

  // Five neighbours at depth 1, each with one at depth 2: limit 5 with min_depth 2 answers the
  // depth-2 rows.
  for (std::uint64_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(c.add_edge(edge(100 + i, 50, 60 + i)).has_value());
    ASSERT_TRUE(c.add_edge(edge(200 + i, 60 + i, 70 + i)).has_value());
  }
  TraversalConfig wide;
  wide.max_depth = 2;
  wide.min_depth = 2;
  // The limit has to count only rows deep enough to be returned: if the five neighbours at depth 1
  // used it up, nothing would be left for depth 2.
  wide.limit = 5;
  const std::uint64_t start[] = {50};
  auto rows = c.traverse_parallel(start, wide);
  ASSERT_EQ(rows.size(), 5u);
  for (const TraversalResult& r : rows) EXPECT_EQ(r.depth, 2u);
  // The same start twice gives its rows once; shallowest first.
  const std::uint64_t twice[] = {1, 1};
  wide.min_depth = 1;
  wide.limit = 10;
  auto merged = c.traverse_parallel(twice, wide);
  // From node 1 only 2 and 3 can be reached, so two rows are right; without merging the repeated
  // start there would be more.
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].depth, 1u);
}

}  // namespace
}  // namespace helvodb
