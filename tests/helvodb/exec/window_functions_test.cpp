// Ranking window functions over result rows: numbering with ties, partitions, missing keys, the
// written payloads and the warning of an OVER clause without ORDER BY.

#include "helvodb/exec/window_functions.h"

#include <gtest/gtest.h>

#include "helvodb/core/log.h"

namespace helvodb::exec {
namespace {

using helvoql::OverClause;
using helvoql::WindowFunction;
using helvoql::WindowFunctionType;
using helvoql::WindowOrderBy;

// Numbers small sets of rows with ranking window functions and reads the numbers back from the
// payloads. Fixture owns the payloads and scores; rows() hands out pointers to those payloads,
// evaluate_window_functions writes through them, and field() then collects one output member per
// row in input order. The payload vector must therefore stay alive and unresized from rows() until
// the evaluation is done.
struct Fixture {
  std::vector<std::optional<JsonValue>> payloads;
  std::vector<float> scores;

  std::vector<WindowRow> rows() {
    std::vector<WindowRow> out;
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      // Rows beyond the end of scores get 0, so tests that order by payload fields can leave the
      // scores empty.
      out.push_back(WindowRow{&payloads[i], i < scores.size() ? scores[i] : 0.0F});
    }
    return out;
  }
  std::vector<std::optional<std::uint64_t>> field(const char* name) const {
    std::vector<std::optional<std::uint64_t>> out;
    for (const auto& p : payloads) {
      // An absent payload and a payload without the member both come back as nullopt, so a number
      // that was never written cannot pass for 0.
      const JsonValue* v = p ? p->find(name) : nullptr;
      out.push_back(v ? std::optional(v->as_unsigned()) : std::nullopt);
    }
    return out;
  }
};

JsonValue row_of(std::initializer_list<std::pair<const char*, JsonValue>> members) {
  JsonObject o;
  for (const auto& [k, v] : members) o.set(k, v);
  return JsonValue(std::move(o));
}

WindowFunction window(WindowFunctionType type, OverClause over) {
  // With the last member empty, results appear under the function's own name, such as "rank" or
  // "dense_rank".
  return WindowFunction{type, std::move(over), std::nullopt};
}

using Numbers = std::vector<std::optional<std::uint64_t>>;

TEST(WindowFunctionTest, TiesByScoreDescending) {
  Fixture f{{JsonValue(JsonObject()), JsonValue(JsonObject()), JsonValue(JsonObject())},
            {0.9F, 0.9F, 0.7F}};
  // The payloads are empty objects, so "similarity" can only come from the row scores; true asks
  // for descending order.
  const OverClause over{{}, {WindowOrderBy{"similarity", true}}};
  auto rows = f.rows();
  evaluate_window_functions(
      rows, {window(WindowFunctionType::Rank, over), window(WindowFunctionType::DenseRank, over),
             window(WindowFunctionType::RowNumber, over)});
  // The scores 0.9, 0.9, 0.7 separate the three functions: rank skips 2 after the tie, dense_rank
  // does not, and row_number numbers the tied rows in input order.
  EXPECT_EQ(f.field("rank"), (Numbers{1, 1, 3}));
  EXPECT_EQ(f.field("dense_rank"), (Numbers{1, 1, 2}));
  EXPECT_EQ(f.field("row_number"), (Numbers{1, 2, 3}));
}

TEST(WindowFunctionTest, PartitionsByCompactTextSoOneAndOnePointZeroDiffer) {
  Fixture f{{row_of({{"g", JsonValue(1)}, {"v", JsonValue(5)}}),
             row_of({{"g", JsonValue(1.0)}, {"v", JsonValue(6)}}),
             row_of({{"g", JsonValue(1)}, {"v", JsonValue(4)}}), row_of({{"v", JsonValue(1)}})},
            {}};
  auto rows = f.rows();
  evaluate_window_functions(rows, {window(WindowFunctionType::RowNumber,
                                          OverClause{{"g"}, {WindowOrderBy{"v", false}}})});
  // Rows 0 and 2 share g = 1 and are ordered by v, 4 before 5, so they get 2 and 1. The row with g
  // = 1.0 and the row without g each form a partition of their own and start again at 1.
  EXPECT_EQ(f.field("row_number"), (Numbers{2, 1, 1, 1}));
}

TEST(WindowFunctionTest, MissingKeysSortLastAscendingFirstDescending) {
  Fixture f{
      {row_of({{"v", JsonValue(2)}}), row_of({}), row_of({{"v", JsonValue("z")}}), row_of({})}, {}};
  auto rows = f.rows();
  WindowFunction asc =
      window(WindowFunctionType::Rank, OverClause{{}, {WindowOrderBy{"v", false}}});
  // Both functions are ranks, so without separate aliases they would write to the same member.
  asc.alias = "asc";
  WindowFunction desc =
      window(WindowFunctionType::Rank, OverClause{{}, {WindowOrderBy{"v", true}}});
  desc.alias = "desc";
  evaluate_window_functions(rows, {asc, desc});
  // Ascending order is "z", 2, then the two missing keys tied at 3. Descending reverses all of it:
  // the missing keys tie at 1, 2 gets 3 because of the gap, and "z" gets 4.
  EXPECT_EQ(f.field("asc"), (Numbers{2, 3, 1, 3}));
  EXPECT_EQ(f.field("desc"), (Numbers{3, 1, 4, 1}));
}

TEST(WindowFunctionTest, PayloadShapesAndNoOrderBy) {
  Fixture f{{std::nullopt, JsonValue(JsonArray{JsonValue(1)}), row_of({{"rank", JsonValue("x")}})},
            {}};
  auto rows = f.rows();
  // The capture has to exist before the evaluation, or the warning would not be recorded.
  LogCapture capture;
  evaluate_window_functions(rows, {window(WindowFunctionType::Rank, OverClause{})});
  ASSERT_TRUE(f.payloads[0].has_value());
  // An absent payload becomes a new object to hold the number, a non-object payload stays as it
  // was, and an existing "rank" member is overwritten. Without ORDER BY all rows tie, hence rank 1
  // for both.
  EXPECT_EQ(*f.payloads[0], row_of({{"rank", JsonValue(std::uint64_t{1})}}));
  EXPECT_EQ(*f.payloads[1], JsonValue(JsonArray{JsonValue(1)}));
  EXPECT_EQ(*f.payloads[2], row_of({{"rank", JsonValue(std::uint64_t{1})}}));
  const auto records = capture.records();
  // The warning is issued once for the function, not once for each of the three rows.
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].message,
            "Window function OVER clause has no ORDER BY; ranking order is non-deterministic");
  ASSERT_NE(records[0].field("function"), nullptr);
  EXPECT_EQ(*records[0].field("function"), "rank");
}

TEST(WindowFunctionTest, KeysAreReadBeforeAnyNumberIsWritten) {
  // The second function orders by the first one's output name: it must see the rows as they
  // came, where that field is missing, so every row ties.
  Fixture f{{row_of({{"v", JsonValue(3)}}), row_of({{"v", JsonValue(1)}})}, {}};
  auto rows = f.rows();
  WindowFunction first =
      window(WindowFunctionType::RowNumber, OverClause{{}, {WindowOrderBy{"v", false}}});
  first.alias = "n";
  WindowFunction second =
      window(WindowFunctionType::DenseRank, OverClause{{}, {WindowOrderBy{"n", false}}});
  evaluate_window_functions(rows, {first, second});
  EXPECT_EQ(f.field("n"), (Numbers{2, 1}));
  // Had the second function seen the freshly written n values 2 and 1, its ranks would have been 2
  // and 1 instead of a tie.
  EXPECT_EQ(f.field("dense_rank"), (Numbers{1, 1}));
}

}  // namespace
}  // namespace helvodb::exec
