// Binding a WHERE tree's $parameters: every bound position, the failures in walk order, vector
// parameters left in place, and binding twice.

#include "helvodb/exec/condition_binding.h"

#include <gtest/gtest.h>

#include <string>

#include "exec_fixture.h"
#include "helvodb/helvoql/parser/parse_query.h"

namespace helvodb::exec {
namespace {

using helvoql::Condition;
using helvoql::Value;

using testing::where_of;

// A later pair with the same name is set after the earlier one, so names in a list are expected to
// be distinct.
helvoql::QueryParameters params(std::initializer_list<std::pair<const char*, JsonValue>> items) {
  helvoql::QueryParameters out;
  for (const auto& [k, v] : items) out.set(k, v);
  return out;
}

TEST(ConditionBindingTest, BindsEveryValuePosition) {
  struct Case {
    const char* where;
    helvoql::QueryParameters parameters;
    const char* bound;
  };
  // A null parameter becomes the literal NULL and is not treated as missing. The last case is 2^64
  // - 1, which does not fit a signed 64-bit integer and must keep its value.
  const std::vector<Case> cases = {
      {"price > $min", params({{"min", JsonValue(10)}}), "price > 10"},
      {"x IN ($a, 3, $b)", params({{"a", JsonValue("u")}, {"b", JsonValue()}}),
       "x IN ('u', 3, NULL)"},
      {"x BETWEEN $lo AND $hi", params({{"lo", JsonValue(1)}, {"hi", JsonValue(2.5)}}),
       "x BETWEEN 1 AND 2.5"},
      {"NOT (a = $x OR b = $y)", params({{"x", JsonValue(true)}, {"y", JsonValue(-5)}}),
       "NOT (a = true OR b = -5)"},
      {"n = $big", params({{"big", JsonValue(std::uint64_t{18446744073709551615ULL})}}),
       "n = 18446744073709551615"},
  };
  for (const auto& c : cases) {
    auto bound = bind_condition_params(where_of(c.where), c.parameters);
    ASSERT_TRUE(bound.has_value()) << c.where << ": " << bound.error().message();
    EXPECT_EQ(*bound, where_of(c.bound)) << c.where;
    // The bound tree holds no parameters any more, so a second pass with an empty set must succeed
    // and change nothing.
    auto again = bind_condition_params(*bound, {});
    ASSERT_TRUE(again.has_value()) << c.where;
    EXPECT_EQ(*again, *bound) << c.where;
  }
}

TEST(ConditionBindingTest, FirstFailureInWalkOrder) {
  struct Case {
    const char* where;
    helvoql::QueryParameters parameters;
    const char* message;
  };
  // Each case fixes which failure is reported. In the IN list $a binds and 3 passes before the
  // array in $b fails; BETWEEN looks at its low end first, so $lo is named although $hi is given;
  // AND goes left before right.
  const std::vector<Case> cases = {
      {"price > $min", {}, "Missing parameter: $min"},
      {"x IN ($a, 3, $b)", params({{"a", JsonValue("u")}, {"b", JsonValue(JsonArray{})}}),
       "Unsupported parameter type for $b: []"},
      {"x BETWEEN $lo AND $hi", params({{"hi", JsonValue(2)}}), "Missing parameter: $lo"},
      {"a = $first AND b = $second", {}, "Missing parameter: $first"},
  };
  for (const auto& c : cases) {
    auto bound = bind_condition_params(where_of(c.where), c.parameters);
    ASSERT_FALSE(bound.has_value()) << c.where;
    EXPECT_EQ(bound.error().message(), std::string("[HELVO-010] Query error: ") + c.message);
  }
}

TEST(ConditionBindingTest, VectorParametersStayForTheSearch) {
  // $v is deliberately absent from the parameters: a vector position neither binds nor reports a
  // missing parameter, while $x beside it is replaced.
  const Condition where = where_of("vector NEAR $v AND a = $x");
  auto bound = bind_condition_params(where, params({{"x", JsonValue(1)}}));
  ASSERT_TRUE(bound.has_value());
  EXPECT_EQ(*bound, where_of("vector NEAR $v AND a = 1"));
}

TEST(ConditionBindingTest, ValueListsBindInOrder) {
  // Literals pass through unchanged and keep their positions, so the list has the same length
  // before and after.
  auto bound =
      bind_value_list({Value::Parameter{"a"}, Value::Integer{3}}, params({{"a", JsonValue(2.5)}}));
  ASSERT_TRUE(bound.has_value());
  EXPECT_EQ(*bound, (std::vector<Value>{Value::Float{2.5}, Value::Integer{3}}));
}

}  // namespace
}  // namespace helvodb::exec
