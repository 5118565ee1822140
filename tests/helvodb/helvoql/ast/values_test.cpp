// Literal values: payload values of every kind, temporal expressions at a fixed clock, integer
// tokens in both ranges, and binding $parameters.

#include "helvodb/helvoql/ast/values.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "helvodb/helvoql/tree_builders.h"

namespace helvodb::helvoql {
namespace {

using namespace test;

// Seconds since the epoch. Every expectation that involves Now is written relative to this value,
// so no result depends on when the test runs.
constexpr std::int64_t kNow = 1'700'000'000;

// Returns a clock that stands still at the given second. When reads is given, each call adds one
// to it; the clock keeps only the pointer, so the counter must outlive the clock.
WallClock fixed_clock(std::int64_t seconds, int* reads = nullptr) {
  return [seconds, reads] {
    if (reads != nullptr) ++*reads;
    return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
  };
}

TemporalExpr interval(std::int64_t n, IntervalUnit unit) {
  return TemporalExpr::Interval{{n, unit}};
}

// Results are in seconds, and units have fixed lengths: 2 weeks is 2 * 7 * 86,400 = 1,209,600, and
// a month is 30 * 86,400 = 2,592,000 whatever the calendar says. An interval on its own is just
// its length; the current time comes in only through a Now node. In the overflow row INT64_MAX *
// 60 wraps to -60, and the expected value is computed in unsigned arithmetic because signed
// overflow would be undefined in the test itself.
TEST(TemporalExprTest, EvaluateAtAFixedClock) {
  const struct {
    const char* what;
    TemporalExpr expr;
    std::int64_t expected;
  } cases[] = {
      {"now", TemporalExpr::Now{}, kNow},
      {"two weeks", interval(2, IntervalUnit::Weeks), 1'209'600},
      {"a month is 30 days", interval(1, IntervalUnit::Months), 2'592'000},
      {"seconds", interval(-5, IntervalUnit::Seconds), -5},
      {"minutes and hours", interval(3, IntervalUnit::Minutes), 180},
      {"now - 1 day", TemporalExpr::Subtract{TemporalExpr::Now{}, interval(1, IntervalUnit::Days)},
       kNow - 86'400},
      {"now + 1 day", TemporalExpr::Add{TemporalExpr::Now{}, interval(1, IntervalUnit::Days)},
       kNow + 86'400},
      {"now - 7 days - 1 hour",
       TemporalExpr::Subtract{
           TemporalExpr::Subtract{TemporalExpr::Now{}, interval(7, IntervalUnit::Days)},
           interval(1, IntervalUnit::Hours)},
       kNow - 604'800 - 3'600},
      {"overflow wraps", interval(INT64_MAX, IntervalUnit::Minutes),
       static_cast<std::int64_t>(static_cast<std::uint64_t>(INT64_MAX) * 60u)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expr.evaluate(fixed_clock(kNow)), c.expected) << c.what;
  // A clock before the epoch reads 0; the clock is read at every node.
  EXPECT_EQ(TemporalExpr(TemporalExpr::Now{}).evaluate(fixed_clock(-50)), 0);
  // The three reads are one for the Add node, one for the interval and one for Now, so even nodes
  // that do not need the time ask for it. The sum is still exact because this clock never moves
  // between reads.
  int reads = 0;
  const TemporalExpr sum = TemporalExpr::Add{interval(1, IntervalUnit::Days), TemporalExpr::Now{}};
  EXPECT_EQ(sum.evaluate(fixed_clock(kNow, &reads)), kNow + 86'400);
  EXPECT_EQ(reads, 3);
}

// Signed integers change JSON kind with their sign: -5 becomes a signed number and 5 an unsigned
// one. NaN and infinity have no JSON number and become null, as does a subquery, which has no
// value of its own here. A parameter that was not bound first is written as its name, "$limit".
TEST(ValueToJsonTest, EveryKind) {
  const struct {
    Value value;
    JsonValue expected;
  } cases[] = {
      {integer(-5), JsonValue(std::int64_t{-5})},
      {integer(5), JsonValue(std::uint64_t{5})},
      {unsigned_integer(18446744073709551615ull),
       JsonValue(std::uint64_t{18446744073709551615ull})},
      {floating(1.5), JsonValue(1.5)},
      {floating(std::nan("")), JsonValue()},
      {floating(HUGE_VAL), JsonValue()},
      {text("s"), JsonValue("s")},
      {boolean(true), JsonValue(true)},
      {Value::Null{}, JsonValue()},
      {parameter("limit"), JsonValue("$limit")},
      {Value::Temporal{TemporalExpr::Now{}}, JsonValue(std::int64_t{kNow})},
      {Value::ScalarSubquery{Subquery{}}, JsonValue()},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.to_json(fixed_clock(kNow)), c.expected);
}

// The first kind tried is the signed one: up to 9223372036854775807 the result is an Integer, one
// more makes it an UnsignedInteger, and past 18446744073709551615 there is no value. A negative
// number has only the signed range. One sign is allowed, at least one digit must follow it, and
// the whole text must be used, so "12a" is refused instead of read as 12.
TEST(IntegerLiteralTest, BothRanges) {
  const struct {
    const char* text;
    std::optional<Value> expected;
  } cases[] = {
      {"0", integer(0)},
      {"-9223372036854775808", integer(INT64_MIN)},
      {"+42", integer(42)},
      {"9223372036854775807", integer(INT64_MAX)},
      {"9223372036854775808", unsigned_integer(9223372036854775808ull)},
      {"+18446744073709551615", unsigned_integer(18446744073709551615ull)},
      {"18446744073709551616", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {"1.5", std::nullopt},
      {"12a", std::nullopt},
      {"+-1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_integer_literal(c.text), c.expected) << c.text;
}

// The kind of the result follows the size of the number and not how the JSON stores it: unsigned 7
// comes back as an Integer, and only a number too large for the signed range becomes an
// UnsignedInteger. A value that is not a parameter passes through unchanged.
TEST(ResolveParameterTest, BoundKindsAndErrors) {
  QueryParameters params;
  params.set("n", JsonValue());
  params.set("b", JsonValue(true));
  params.set("u", JsonValue(std::uint64_t{7}));
  params.set("big", JsonValue(std::uint64_t{18446744073709551615ull}));
  params.set("neg", JsonValue(std::int64_t{-3}));
  params.set("f", JsonValue(2.5));
  params.set("s", JsonValue("x"));
  params.set("a", JsonValue(JsonArray{JsonValue(1)}));
  const struct {
    Value in;
    Value out;
  } ok[] = {
      {parameter("n"), Value::Null{}},
      {parameter("b"), boolean(true)},
      {parameter("u"), integer(7)},
      {parameter("big"), unsigned_integer(18446744073709551615ull)},
      {parameter("neg"), integer(-3)},
      {parameter("f"), floating(2.5)},
      {parameter("s"), text("x")},
      {text("plain"), text("plain")},
  };
  for (const auto& c : ok) EXPECT_EQ(resolve_parameter_value(c.in, params), c.out);
  // A name that was never set is an error, unlike "n" above, which is set to JSON null and
  // resolves to Null.
  EXPECT_EQ(resolve_parameter_value(parameter("gone"), params).error().message(),
            "[HELVO-010] Query error: Missing parameter: $gone");
  // An array has no matching literal kind; the message quotes its JSON text.
  EXPECT_EQ(resolve_parameter_value(parameter("a"), params).error().message(),
            "[HELVO-010] Query error: Unsupported parameter type for $a: [1]");
}

}  // namespace
}  // namespace helvodb::helvoql
