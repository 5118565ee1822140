// The execution routines: filtered sparse search over a real sparse index (how many hits each
// attempt asks for), min-max normalisation, literals as payload values, derived edge ids, and the
// batch-search assembly and aggregation chunk fold over stores given as lookups.

#include "helvodb/helvoql/planner/execution_routines.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <map>

#include "helvodb/helvoql/planner/search_assembly.h"
#include "helvodb/helvoql/tree_builders.h"
#include "helvodb/text/sparse_index.h"
#include "records/json/text_reader.h"

namespace helvodb::helvoql {
namespace {

using namespace test;

// A sparse index of 100 points that all share term 1 (weight = point id), searched through a
// wrapper that records the k of every search.
struct RecordingSearch {
  SparseIndex index;
  // The query weighs term 1 at 1, so a point's score equals its id and hits come back in
  // descending id order. Expected ids can be read off directly: rank r is point 101 - r.
  helvodb::SparseVector query = sparse_vector_from_index_map({{1, 1.0f}});
  std::vector<std::size_t> asked;

  RecordingSearch() {
    for (std::uint64_t id = 1; id <= 100; ++id)
      index.insert(id, sparse_vector_from_index_map({{1, static_cast<float>(id)}}));
  }
  TopKSearch searcher() {
    // The closure holds a pointer to this object, which must stay in place and alive while the
    // search is used.
    return [this](std::size_t k) {
      // Recorded before searching, so attempts that yield nothing usable still appear.
      asked.push_back(k);
      std::vector<ScoredId> out;
      for (const auto& p : sparse_search(index, query, k)) out.push_back({p.point_id, p.score});
      return out;
    };
  }
};

TEST(FilteredSparseSearchTest, AttemptsAndWhatSurvives) {
  // Without a predicate exactly k is asked for. With one, the sizes match the larger of 4k and k +
  // 10, then the larger of 8k and k + 20: k 5 gives 20 and 40, k 2 gives 12 and 22. The second
  // attempt runs only when fewer than k hits survive, and there is no third: point 50 ranks 51st
  // and is missed. Point 80 ranks 21st, beyond 12 but within 22. With k 0, nothing is missing
  // after the first attempt.
  const struct {
    const char* what;
    std::size_t k;
    IdPredicate accept;
    std::vector<std::size_t> asked;
    std::vector<std::uint64_t> ids;
  } cases[] = {
      {"no predicate", 3, nullptr, {3}, {100, 99, 98}},
      {"accepts all", 5, [](std::uint64_t) { return true; }, {20}, {100, 99, 98, 97, 96}},
      {"accepts none", 5, [](std::uint64_t) { return false; }, {20, 40}, {}},
      {"k 2 short", 2, [](std::uint64_t id) { return id == 50; }, {12, 22}, {}},
      {"second attempt finds",
       2,
       [](std::uint64_t id) { return id % 20 == 0; },
       {12, 22},
       {100, 80}},
      {"first attempt enough", 2, [](std::uint64_t id) { return id % 10 == 0; }, {12}, {100, 90}},
      {"k 0", 0, [](std::uint64_t) { return true; }, {10}, {}},
  };
  for (const auto& c : cases) {
    // A fresh recorder for each case, since the list of sizes accumulates.
    RecordingSearch search;
    const auto hits = filtered_sparse_search(search.searcher(), c.k, c.accept);
    std::vector<std::uint64_t> ids;
    for (const auto& h : hits) ids.push_back(h.id);
    EXPECT_EQ(search.asked, c.asked) << c.what;
    EXPECT_EQ(ids, c.ids) << c.what;
  }
  // The sizes saturate instead of wrapping.
  std::vector<std::size_t> asked;
  filtered_sparse_search(
      [&](std::size_t k) {
        asked.push_back(k);
        // Returning no hits forces the second attempt, so both saturated sizes are recorded.
        return std::vector<ScoredId>{};
      },
      std::numeric_limits<std::size_t>::max() / 2, [](std::uint64_t) { return true; });
  EXPECT_EQ(asked, (std::vector<std::size_t>{std::numeric_limits<std::size_t>::max(),
                                             std::numeric_limits<std::size_t>::max()}));
}

TEST(MinMaxNormalizeTest, Cases) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Copying into an ordered map lets whole results be compared at once.
  auto normalized = [](std::vector<ScoredId> in) {
    auto m = min_max_normalize_scores(in);
    return std::map<std::uint64_t, float>(m.begin(), m.end());
  };
  // The middle score maps to (0.5 - 0.25) / (0.75 - 0.25) = 0.5.
  EXPECT_EQ(normalized({{1, 0.25f}, {2, 0.75f}, {3, 0.5f}}),
            (std::map<std::uint64_t, float>{{1, 0.0f}, {2, 1.0f}, {3, 0.5f}}));
  // A single score, like equal ones, has no spread to divide by, so it gets the midpoint 0.5.
  EXPECT_EQ(normalized({{1, 3.0f}}), (std::map<std::uint64_t, float>{{1, 0.5f}}));
  EXPECT_EQ(normalized({{1, 2.0f}, {2, 2.0f}}),
            (std::map<std::uint64_t, float>{{1, 0.5f}, {2, 0.5f}}));
  // When every score is NaN there is no range either, and the midpoint replaces them. Among real
  // scores a NaN stays NaN, as the last case shows.
  EXPECT_EQ(normalized({{1, nan}, {2, nan}}),
            (std::map<std::uint64_t, float>{{1, 0.5f}, {2, 0.5f}}));
  EXPECT_TRUE(normalized({}).empty());
  // The range is taken over all entries, including the one later replaced: 1 to 3, so the 2.0 of
  // id 1 becomes 0.5. Over the surviving entries alone it would have become 0.
  const auto with_nan = normalized({{1, 1.0f}, {2, nan}, {3, 3.0f}, {1, 2.0f}});
  EXPECT_FLOAT_EQ(with_nan.at(1), 0.5f);  // the later entry of id 1 wins
  EXPECT_TRUE(std::isnan(with_nan.at(2)));
  EXPECT_FLOAT_EQ(with_nan.at(3), 1.0f);
}

TEST(LiteralToJsonTest, EveryKind) {
  // A fixed clock makes the result of NOW() repeatable.
  const WallClock clock = [] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1'000'000));
  };
  // The largest unsigned value must stay unsigned, as it does not fit a signed 64-bit integer.
  // NaN, parameters and subqueries have no payload form here and become null. Temporal expressions
  // are evaluated to whole seconds since the epoch: 1,000,000 less one hour is 996,400.
  const struct {
    Value literal;
    JsonValue expected;
  } cases[] = {
      {integer(-5), JsonValue(std::int64_t{-5})},
      {unsigned_integer(18446744073709551615ull),
       JsonValue(std::uint64_t{18446744073709551615ull})},
      {floating(1.5), JsonValue(1.5)},
      {floating(std::nan("")), JsonValue()},
      {text("t"), JsonValue("t")},
      {boolean(true), JsonValue(true)},
      {Value::Null{}, JsonValue()},
      {parameter("p"), JsonValue()},
      {Value::ScalarSubquery{Subquery{}}, JsonValue()},
      {Value::Temporal{TemporalExpr::Subtract{TemporalExpr::Now{},
                                              TemporalExpr::Interval{{1, IntervalUnit::Hours}}}},
       JsonValue(std::int64_t{1'000'000 - 3600})},
  };
  for (const auto& c : cases) EXPECT_EQ(literal_to_json(c.literal, clock), c.expected);
}

TEST(DeriveEdgeIdTest, FnvOverIdsAndLabel) {
  std::uint64_t zeros = 0xcbf29ce484222325ULL;
  // Sixteen rounds, one for each byte of the two 64-bit ids. The product wraps modulo 2^64, which
  // is defined for unsigned integers.
  for (int i = 0; i < 16; ++i) zeros *= 0x100000001b3ULL;  // XOR with 0 changes nothing
  EXPECT_EQ(derive_edge_id(0, 0, ""), zeros);
  // The order of the ids matters, so an edge and its reverse get different ids.
  EXPECT_NE(derive_edge_id(1, 2, "KNOWS"), derive_edge_id(2, 1, "KNOWS"));
  // The id depends on nothing but its inputs, so deriving it again finds the same edge.
  EXPECT_EQ(derive_edge_id(1, 2, "KNOWS"), derive_edge_id(1, 2, "KNOWS"));
  EXPECT_NE(derive_edge_id(1, 2, "KNOWS"), derive_edge_id(1, 2, "LIKES"));
}

TEST(SearchAssemblyTest, FilterVectorsOrderAndCut) {
  // Points 1..6: payload {"n": id} except 4 (none); no vector for 5 (deleted meanwhile).
  const PayloadLookup payload = [](std::uint64_t id) -> std::optional<JsonValue> {
    if (id == 4) return std::nullopt;
    JsonObject o;
    o.set("n", JsonValue(id));
    return JsonValue(o);
  };
  const VectorLookup vector = [](std::uint64_t id) -> std::optional<std::vector<float>> {
    if (id == 5) return std::nullopt;
    // The vector repeats the id, so a result can be checked to carry its own point's vector.
    return std::vector<float>{static_cast<float>(id)};
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The best score belongs to point 5, which has no vector, so a result that wrongly kept it would
  // show at the front.
  const std::vector<SearchCandidate> candidates = {{1, 0.5f}, {2, nan},  {3, 0.9f},
                                                   {4, 0.7f}, {5, 1.0f}, {6, -0.1f}};
  auto ids = [](const std::vector<AssembledResult>& results) {
    std::vector<std::uint64_t> out;
    for (const auto& r : results) out.push_back(r.id);
    return out;
  };
  EXPECT_EQ(ids(assemble_search_results(candidates, nullptr, 10, true, payload, vector)),
            (std::vector<std::uint64_t>{3, 4, 1, 6, 2}));  // NaN last, 5 dropped
  // With the flag false the smallest score comes first: -0.1, then 0.5, and the limit cuts the
  // rest.
  EXPECT_EQ(ids(assemble_search_results(candidates, nullptr, 2, false, payload, vector)),
            (std::vector<std::uint64_t>{6, 1}));
  // A filter sees null for the point without payload.
  const auto is_null = helvodb::Condition::null_test(helvodb::Condition::Kind::IsNull, "n");
  const auto results = assemble_search_results(candidates, &is_null, 10, true, payload, vector);
  EXPECT_EQ(ids(results), (std::vector<std::uint64_t>{4}));
  // The null stands in only while filtering; the result still reports that there is no payload.
  EXPECT_FALSE(results[0].payload.has_value());
  EXPECT_EQ(results[0].vector, (std::vector<float>{4.0f}));
  const auto above_two =
      helvodb::Condition::compare(helvodb::Condition::Kind::Gt, "n", JsonValue(2));
  // Points 3, 5 and 6 exceed 2. The null of point 4 does not match a comparison, and 5 is dropped
  // for its missing vector.
  EXPECT_EQ(ids(assemble_search_results(candidates, &above_two, 10, true, payload, vector)),
            (std::vector<std::uint64_t>{3, 6}));
}

TEST(AggregationFoldTest, PathsCountsAndMerge) {
  // The shapes differ on purpose: "a" is an object in 1 and 3 but a number in 2, so the path "a.b"
  // ends there, and 5 is an array without fields.
  const std::map<std::uint64_t, std::string> payloads = {
      {1, R"({"a":{"b":2},"x":3,"keep":true})"},
      {2, R"({"a":2,"x":"7","keep":true})"},
      {3, R"({"a":{"b":-1.5},"x":true,"keep":true})"},
      {4, R"({"x":5.5})"},
      {5, R"([1,2])"}};
  const PayloadLookup lookup = [&](std::uint64_t id) -> std::optional<JsonValue> {
    const auto it = payloads.find(id);
    if (it == payloads.end()) return std::nullopt;  // 6: no payload
    return *tavlo::records::json::parse(it->second);
  };
  const std::vector<std::uint64_t> ids = {1, 2, 3, 4, 5, 6};
  const std::vector<std::string> fields = {"a.b", "x", "missing"};

  Aggregator all = fold_aggregation_chunk(ids, lookup, nullptr, fields, true);
  // Counting does not depend on fields: the array and the point without payload are included.
  EXPECT_EQ(all.count, 6u);
  EXPECT_EQ(all.columns.size(), 2u);  // nothing reached "missing"
  // Sum, count, minimum, maximum: 2 and -1.5 give 0.5 over two values.
  EXPECT_EQ(all.columns.at("a.b"), (NumericAccumulator{0.5, 2, -1.5, 2}));
  EXPECT_EQ(all.columns.at("x"), (NumericAccumulator{8.5, 2, 3, 5.5}));  // "7" and true ignored

  // A filter matching 3 of them counts 3, even with no aggregated field present.
  const auto kept =
      helvodb::Condition::compare(helvodb::Condition::Kind::Eq, "keep", JsonValue(true));
  Aggregator filtered = fold_aggregation_chunk(ids, lookup, &kept, {"nothing"}, true);
  EXPECT_EQ(filtered.count, 3u);
  EXPECT_TRUE(filtered.columns.empty());
  // The last argument switches counting; without it the count stays 0 although three points match.
  EXPECT_EQ(fold_aggregation_chunk(ids, lookup, &kept, fields, false).count, 0u);

  // Chunks folded apart and merged give the sequential counts, minima and maxima.
  Aggregator left = fold_aggregation_chunk({1, 2, 3}, lookup, nullptr, fields, true);
  left.merge(fold_aggregation_chunk({4, 5, 6}, lookup, nullptr, fields, true));
  // Full equality covers the sums too, which works because these values are exact in binary. Sums
  // of arbitrary doubles can depend on how the chunks are cut.
  EXPECT_EQ(left, all);
  Aggregator zeros;
  // The negative zero goes in first: the two zeros compare equal, so only the sign bit tells which
  // one was kept as minimum.
  zeros.update("z", JsonValue(-0.0));
  zeros.update("z", JsonValue(0.0));
  EXPECT_TRUE(std::signbit(zeros.columns.at("z").min));  // 0.0 is not smaller than -0.0
}

}  // namespace
}  // namespace helvodb::helvoql
