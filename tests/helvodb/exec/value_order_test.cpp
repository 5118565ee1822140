// Dotted paths, the type-rank order and the window order of JSON values, and the 32-bit ORDER BY
// arithmetic with its score variables.

#include "helvodb/exec/value_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace helvodb::exec {
namespace {

using helvoql::ArithmeticExpr;
using helvoql::ArithmeticOp;

// Checks path lookup into JSON values, two three-way orders over them, and 32-bit arithmetic over
// a scored row. Small builders make the inputs: one-member objects for payloads, and literal,
// variable and binary nodes for expressions. The order tests sort through the comparison functions
// or compare pairs directly, and the arithmetic tests hang a payload or score tables on a
// ScoredRow by pointer, so those objects must outlive the call that reads the row.
JsonValue object_of(std::string key, JsonValue value) {
  JsonObject o;
  o.set(std::move(key), std::move(value));
  return JsonValue(std::move(o));
}

TEST(NestedValueTest, FollowsObjectMembersOnly) {
  const JsonValue nested = object_of("a", object_of("b", 1));
  ASSERT_NE(get_nested_value(nested, "a.b"), nullptr);
  EXPECT_EQ(*get_nested_value(nested, "a.b"), JsonValue(1));
  JsonArray arr;
  arr.push_back(object_of("b", 1));
  // An array on the path ends the lookup, even when one of its elements has the wanted member.
  EXPECT_EQ(get_nested_value(object_of("a", JsonValue(arr)), "a.b"), nullptr);
  // The path is split at dots first, so a key that itself contains a dot cannot be reached.
  EXPECT_EQ(get_nested_value(object_of("a.b", 1), "a.b"), nullptr);
  EXPECT_EQ(get_nested_value(JsonValue(3), "a"), nullptr);
  // The path "a..b" has an empty middle segment, which is looked up as the key "" rather than
  // skipped.
  EXPECT_EQ(get_nested_value(object_of("a", object_of("", object_of("b", 2))), "a..b")
                ->number_as_double(),
            2.0);
}

TEST(PayloadOrderTest, RanksTypesThenValues) {
  JsonArray one;
  one.push_back(JsonValue(1));
  const std::vector<JsonValue> values = {JsonValue(2),    JsonValue("10"), JsonValue(),
                                         JsonValue(true), JsonValue(one),  JsonValue(1.5)};
  // Sorting pointers lets nullptr stand for a missing field, which is distinct from the JSON null
  // at index 2, and lets the result be compared by identity.
  std::vector<const JsonValue*> sorted = {&values[0], &values[1], &values[2], &values[3],
                                          &values[4], nullptr,    &values[5]};
  std::stable_sort(sorted.begin(), sorted.end(), [](const JsonValue* a, const JsonValue* b) {
    return compare_payload_values(a, b) < 0;
  });
  // The expected order is missing, null, true, 1.5, 2, "10", [1]. Type rank decides first, so the
  // text "10" follows both numbers whatever its digits say.
  const std::vector<const JsonValue*> expected = {nullptr,    &values[2], &values[3], &values[5],
                                                  &values[0], &values[1], &values[4]};
  EXPECT_EQ(sorted, expected);
}

TEST(PayloadOrderTest, SameKindCases) {
  struct Case {
    JsonValue a, b;
    std::strong_ordering want;
  };
  // Integers and floats compare by value, yet -0.0 sorts below 0.0, unlike the built-in operator.
  // Strings compare by bytes, so "B" (0x42) precedes "a" (0x61). Two objects tie whatever they
  // contain. In the last row, turning -5 into an unsigned number would make it huge and reverse
  // the answer.
  const std::vector<Case> cases = {
      {JsonValue(3), JsonValue(3.0), std::strong_ordering::equal},
      {JsonValue(-0.0), JsonValue(0.0), std::strong_ordering::less},
      {JsonValue("B"), JsonValue("a"), std::strong_ordering::less},
      {JsonValue("ab"), JsonValue("abc"), std::strong_ordering::less},
      {JsonValue(false), JsonValue(true), std::strong_ordering::less},
      {JsonValue(), JsonValue(), std::strong_ordering::equal},
      {object_of("x", 1), object_of("y", 2), std::strong_ordering::equal},
      {JsonValue(std::int64_t{-5}), JsonValue(std::uint64_t{2}), std::strong_ordering::less},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_payload_values(&c.a, &c.b), c.want) << json_value_text(c.a);
  }
  EXPECT_EQ(compare_payload_values(nullptr, nullptr), std::strong_ordering::equal);
}

TEST(WindowOrderTest, NumbersByValueStringsBeforeNumbersNullLast) {
  auto sorted = [](std::vector<JsonValue> values) {
    std::stable_sort(values.begin(), values.end(), [](const JsonValue& a, const JsonValue& b) {
      return compare_window_values(a, b) < 0;
    });
    return values;
  };
  EXPECT_EQ(sorted({JsonValue(10), JsonValue(2), JsonValue(2.5)}),
            (std::vector<JsonValue>{JsonValue(2), JsonValue(2.5), JsonValue(10)}));
  // The two strings compare as text, so "10" comes before "9", and both come before the number 9.
  EXPECT_EQ(sorted({JsonValue("10"), JsonValue(9), JsonValue("9")}),
            (std::vector<JsonValue>{JsonValue("10"), JsonValue("9"), JsonValue(9)}));
  // Null goes last here, the opposite of the payload order, so the two comparison functions cannot
  // be swapped.
  EXPECT_EQ(sorted({JsonValue(), JsonValue(1), JsonValue("a")}),
            (std::vector<JsonValue>{JsonValue("a"), JsonValue(1), JsonValue()}));
  EXPECT_EQ(compare_window_values(JsonValue(2), JsonValue(2.0)), std::strong_ordering::equal);
}

ArithmeticExpr binary(ArithmeticExpr l, ArithmeticOp op, ArithmeticExpr r) {
  return ArithmeticExpr::BinaryOp{std::move(l), op, std::move(r)};
}
ArithmeticExpr lit(double v) { return ArithmeticExpr::Literal{v}; }
ArithmeticExpr var(std::string name) { return ArithmeticExpr::Variable{std::move(name)}; }

TEST(ArithmeticTest, TableOfExpressions) {
  const JsonValue with_price = object_of("price", 4);
  const JsonValue without_price = object_of("other", 4);
  struct Case {
    const char* what;
    ArithmeticExpr expr;
    const JsonValue* payload;
    float want;
  };
  // Every row is evaluated with a score of 0.5, so "similarity - 1" gives -0.5 and "similarity +
  // similarity()" gives 1. A missing price counts as 0. A divisor as small as 0.0000001 is treated
  // like zero: the result is 0, not 10,000,000. The wanted values are exact in binary, which is
  // why plain equality works.
  const std::vector<Case> cases = {
      {"price * 2", binary(var("price"), ArithmeticOp::Mul, lit(2)), &with_price, 8.0F},
      {"price * 2 without price", binary(var("price"), ArithmeticOp::Mul, lit(2)), &without_price,
       0.0F},
      {"1 / 0", binary(lit(1), ArithmeticOp::Div, lit(0)), nullptr, 0.0F},
      {"1 / 0.0000001", binary(lit(1), ArithmeticOp::Div, lit(0.0000001)), nullptr, 0.0F},
      {"1 / 0.5", binary(lit(1), ArithmeticOp::Div, lit(0.5)), nullptr, 2.0F},
      {"similarity - 1", binary(var("similarity"), ArithmeticOp::Sub, lit(1)), nullptr, -0.5F},
      {"similarity + similarity()",
       binary(var("similarity"), ArithmeticOp::Add, ArithmeticExpr::Similarity{}), nullptr, 1.0F},
  };
  for (const auto& c : cases) {
    ScoredRow row;
    row.score = 0.5F;
    row.payload = c.payload;
    EXPECT_EQ(evaluate_arithmetic(c.expr, row), c.want) << c.what;
  }
}

TEST(ArithmeticTest, DeepExpressionsCountZeroBelowTheCap) {
  ArithmeticExpr expr = lit(1);
  // Each pass makes the tree so far the right operand, so the left literals sit at depths 1, 2, 3
  // and so on. Without the cap the sum would be 71.
  for (int i = 0; i < 70; ++i) expr = binary(lit(1), ArithmeticOp::Add, std::move(expr));
  // Operands at depth 64 and below count 0: the literals at depths 1..63 remain.
  EXPECT_EQ(evaluate_arithmetic(expr, ScoredRow{}), 63.0F);
}

TEST(ScoreVariableTest, ResolutionRules) {
  const NamedScores components = {{"vector_score", 0.25F}};
  const NamedScores variables = {{"similarity", 7.0F}};
  ScoredRow plain;
  plain.score = 0.5F;
  // With no component scores attached, a named score falls back to the row's own score.
  EXPECT_EQ(resolve_score_variable(plain, "bm25_score"), 0.5F);
  EXPECT_EQ(resolve_score_variable(plain, "fused_score"), 0.5F);
  ScoredRow fused = plain;
  fused.component_scores = &components;
  EXPECT_EQ(resolve_score_variable(fused, "vector_score"), 0.25F);
  // Once component scores are attached, a name they lack resolves to 0 and no longer to the row's
  // 0.5.
  EXPECT_EQ(resolve_score_variable(fused, "bm25_score"), 0.0F);
  ScoredRow let = plain;
  let.variables = &variables;
  // An attached variable wins over the built-in meaning of its name: similarity is 7 here although
  // the score is 0.5.
  EXPECT_EQ(resolve_score_variable(let, "similarity"), 7.0F);
  const JsonValue text_price = object_of("price", "4");
  ScoredRow texty = plain;
  texty.payload = &text_price;
  // A numeric string in the payload is not converted, so "4" counts as 0.
  EXPECT_EQ(resolve_score_variable(texty, "price"), 0.0F);
}

}  // namespace
}  // namespace helvodb::exec
