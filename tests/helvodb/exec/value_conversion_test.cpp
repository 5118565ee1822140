// The per-element conversions of statement execution: vectors given as JSON, id lists and the
// HAVING values bound to the statement's parameters.

#include "helvodb/exec/value_conversion.h"

#include <gtest/gtest.h>

#include <limits>

namespace helvodb::exec {
namespace {

using helvoql::Value;

// Feeds hand-built JSON values, id values and HAVING conditions to three conversion functions and
// compares either the converted result or the exact error text. Each conversion returns a value or
// an error, so the tests assert has_value() before reading either side. The tests share no state;
// the HAVING test calls its resolver twice on the same condition, before and after the parameter
// is set.
TEST(ValueConversionTest, VectorItems) {
  auto ok = convert_vector_json(JsonArray{JsonValue(1), JsonValue(-2), JsonValue(0.5)});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (std::vector<float>{1.0F, -2.0F, 0.5F}));
  // This is the largest float written as a double. The limit itself must convert, while 1e39 in
  // the failure table must not.
  auto largest = convert_vector_json(JsonArray{JsonValue(3.4028234663852886e38)});
  ASSERT_TRUE(largest.has_value());
  EXPECT_EQ(largest->at(0), std::numeric_limits<float>::max());

  struct Case {
    JsonArray items;
    const char* message;
  };
  // 1e39 is finite as a double but above the float limit of about 3.4e38, so finiteness has to
  // hold for the float. The string and null rows fail on type, even with a valid 1 in front.
  const std::vector<Case> failures = {
      {{JsonValue(1e39)},
       "[HELVO-010] Query error: vector values must be finite f32-compatible numbers"},
      {{JsonValue(-1e39)},
       "[HELVO-010] Query error: vector values must be finite f32-compatible numbers"},
      {{JsonValue(1), JsonValue("2")}, "[HELVO-010] Query error: vector values must be numeric"},
      {{JsonValue()}, "[HELVO-010] Query error: vector values must be numeric"},
  };
  for (const auto& c : failures) {
    auto r = convert_vector_json(c.items);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(ValueConversionTest, IdLists) {
  // 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds, so it must never
  // pass through a signed type.
  auto ok = convert_id_values({Value::Integer{3}, Value::UnsignedInteger{9223372036854775808ULL}});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (std::vector<std::uint64_t>{3, 9223372036854775808ULL}));

  // One negative id fails the whole list; the valid 4 before it is not returned.
  auto negative = convert_id_values({Value::Integer{4}, Value::Integer{-1}});
  ASSERT_FALSE(negative.has_value());
  EXPECT_EQ(negative.error().message(), "[HELVO-010] Query error: ID must be non-negative, got -1");
  auto text = convert_id_values({Value::String{"7"}});
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().message(), "[HELVO-010] Query error: ID values must be integers");
}

TEST(ValueConversionTest, HavingParameters) {
  helvoql::HavingCondition condition;
  condition.op = helvoql::CompareOp::Gte;
  condition.value = Value::Parameter{"min"};
  helvoql::QueryParameters parameters;
  auto missing = resolve_having_values({condition}, parameters);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "[HELVO-010] Query error: Missing parameter: $min");

  parameters.set("min", JsonValue(2.5));
  auto bound = resolve_having_values({condition}, parameters);
  ASSERT_TRUE(bound.has_value());
  ASSERT_EQ(bound->size(), 1U);
  EXPECT_EQ(bound->at(0).value, Value(Value::Float{2.5}));
  EXPECT_EQ(bound->at(0).op, helvoql::CompareOp::Gte);
}

}  // namespace
}  // namespace helvodb::exec
