/*
 * Reads integer tokens, binds parameters, and evaluates temporal expressions and literal values to
 * plain numbers or JSON. A temporal tree is walked recursively against a supplied clock, and the
 * overloads without a clock pass the system one. Converting a value to JSON does not look up
 * parameters, so resolve_parameter_value has to run first where the bound value is wanted.
 * Temporal arithmetic wraps on overflow, while integer literals outside the accepted ranges are
 * refused.
 */
#include "helvodb/helvoql/ast/values.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

namespace helvodb::helvoql {
namespace {

// Whole seconds since the epoch, never negative: an earlier reading counts as 0, and fractions are
// cut off, so 1.9 s gives 1.
std::int64_t clock_seconds(const WallClock& clock) {
  const auto since = clock().time_since_epoch();
  if (since.count() < 0) return 0;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? std::numeric_limits<std::int64_t>::max() : seconds;
}

// Indexed by the interval's unit, so the order must match that enum. The last entry is a fixed 30
// days (30 * 86400).
constexpr std::int64_t kUnitSeconds[] = {1, 60, 3600, 86400, 604800, 2592000};

// Signed overflow is undefined in C++, so these three helpers compute in unsigned 64-bit, which
// wraps modulo 2^64, and convert back: adding 1 to 9223372036854775807 gives -9223372036854775808.
std::int64_t wrapping_mul(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}
std::int64_t wrapping_add(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
std::int64_t wrapping_sub(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

HelvoError value_query_error(std::string text) { return herr::Query{std::move(text)}; }

}  // namespace

std::int64_t TemporalExpr::evaluate(const WallClock& clock) const {
  const std::int64_t now = clock_seconds(clock);
  // The case numbers must agree with what tag() reports for each alternative, or std::get throws.
  // With now at 1700000000, subtracting an interval of 7 in the 86400-second unit gives 1700000000
  // - 604800 = 1699395200.
  switch (tag()) {
    case 0:
      return now;
    case 1: {
      const auto& i = std::get<Interval>(node).value;
      return wrapping_mul(i.magnitude, kUnitSeconds[static_cast<std::size_t>(i.unit)]);
    }
    case 2: {
      const auto& s = std::get<Subtract>(node);
      const std::int64_t left = s.left->evaluate(clock);
      return wrapping_sub(left, s.right->evaluate(clock));
    }
    default: {
      const auto& a = std::get<Add>(node);
      const std::int64_t left = a.left->evaluate(clock);
      return wrapping_add(left, a.right->evaluate(clock));
    }
  }
}

std::int64_t TemporalExpr::evaluate() const { return evaluate(system_wall_clock()); }

JsonValue Value::to_json(const WallClock& clock) const {
  switch (kind()) {
    case Kind::Integer:
      return JsonValue(std::get<Integer>(node).value);
    case Kind::UnsignedInteger:
      return JsonValue(std::get<UnsignedInteger>(node).value);
    case Kind::Float: {
      const double d = std::get<Float>(node).value;
      // JSON numbers cannot hold NaN or infinity, so these take the default JsonValue, the same
      // result as Null.
      return std::isfinite(d) ? JsonValue(d) : JsonValue();
    }
    case Kind::String:
      return JsonValue(std::get<String>(node).value);
    case Kind::Boolean:
      return JsonValue(std::get<Boolean>(node).value);
    case Kind::Null:
      return JsonValue();
    case Kind::Parameter:
      return JsonValue("$" + std::get<Parameter>(node).name);
    case Kind::Temporal:
      return JsonValue(std::get<Temporal>(node).expr.evaluate(clock));
    case Kind::Subquery:
      return JsonValue();
  }
  return JsonValue();
}

JsonValue Value::to_json() const { return to_json(system_wall_clock()); }

std::optional<Value> parse_integer_literal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // from_chars takes no "+"; a "+" is allowed before the digits of either reading.
  std::string_view digits = text;
  const bool plus = digits.front() == '+';
  if (plus) digits.remove_prefix(1);
  auto all_digits = [](std::string_view t) {
    if (t.empty()) return false;
    for (char c : t)
      if (c < '0' || c > '9') return false;
    return true;
  };
  // Testing plus first keeps front() off an empty view when the text is a lone "+". A second sign,
  // as in "+-5", then fails the digit check.
  const bool minus = !plus && digits.front() == '-';
  if (!all_digits(minus ? digits.substr(1) : digits)) return std::nullopt;
  std::int64_t signed_value = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), signed_value);
  if (ec == std::errc() && p == digits.data() + digits.size()) return Value::Integer{signed_value};
  // A negative number that did not fit has no unsigned reading; 9223372036854775808 without a
  // minus goes on and becomes UnsignedInteger.
  if (minus) return std::nullopt;
  std::uint64_t unsigned_value = 0;
  auto [q, ec2] = std::from_chars(digits.data(), digits.data() + digits.size(), unsigned_value);
  if (ec2 == std::errc() && q == digits.data() + digits.size())
    return Value::UnsignedInteger{unsigned_value};
  return std::nullopt;
}

HelvoResult<Value> resolve_parameter_value(const Value& value, const QueryParameters& parameters) {
  const auto* parameter = value.get_if<Value::Parameter>();
  if (parameter == nullptr) return value;
  const JsonValue* bound = parameters.find(parameter->name);
  // Only an absent name fails here; a name bound to JSON null is found and gives Null.
  if (bound == nullptr)
    return helvo_fail(value_query_error("Missing parameter: $" + parameter->name));
  switch (bound->type()) {
    case JsonValue::Type::null:
      return Value::Null{};
    case JsonValue::Type::boolean:
      return Value::Boolean{bound->as_bool()};
    case JsonValue::Type::unsigned_integer: {
      const std::uint64_t u = bound->as_unsigned();
      // Unsigned JSON numbers that fit are folded into Integer, so 5 has one form whichever way
      // the JSON stored it; 9223372036854775808 stays unsigned.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return Value::UnsignedInteger{u};
      return Value::Integer{static_cast<std::int64_t>(u)};
    }
    case JsonValue::Type::signed_integer:
      return Value::Integer{bound->as_signed()};
    case JsonValue::Type::floating:
      return Value::Float{bound->as_double()};
    case JsonValue::Type::string:
      return Value::String{bound->as_string()};
    case JsonValue::Type::array:
    case JsonValue::Type::object:
      break;
  }
  return helvo_fail(value_query_error("Unsupported parameter type for $" + parameter->name + ": " +
                                      json_value_text(*bound)));
}

}  // namespace helvodb::helvoql
