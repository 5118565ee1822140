/*
 * Checks and converts values one by one into freshly built lists, leaving the inputs untouched.
 * Failures leave through the HelvoResult, as query errors or, for a parameter, as the error of its
 * lookup.
 */
#include "helvodb/exec/value_conversion.h"

#include <cmath>
#include <string>

#include "base/error.h"

namespace helvodb::exec {

HelvoResult<std::vector<float>> convert_vector_json(const JsonArray& items) {
  constexpr double kLargestFloat = 3.4028234663852886e38;
  std::vector<float> out;
  out.reserve(items.size());
  for (const JsonValue& item : items) {
    if (!item.is_number()) return helvo_fail(herr::Query{"vector values must be numeric"});
    const double v = item.number_as_double();
    // The range check comes before the cast because converting a double outside float's range is
    // undefined; 1e39 is refused here, while 0.1 passes and is rounded.
    if (!std::isfinite(v) || std::fabs(v) > kLargestFloat) {
      return helvo_fail(herr::Query{"vector values must be finite f32-compatible numbers"});
    }
    out.push_back(static_cast<float>(v));
  }
  return out;
}

HelvoResult<std::vector<std::uint64_t>> convert_id_values(
    const std::vector<helvoql::Value>& values) {
  using V = helvoql::Value;
  std::vector<std::uint64_t> out;
  out.reserve(values.size());
  for (const V& value : values) {
    if (const auto* i = value.get_if<V::Integer>()) {
      // Without this test -1 would be cast to 18446744073709551615 and name a different point.
      if (i->value < 0) {
        return helvo_fail(herr::Query{"ID must be non-negative, got " + std::to_string(i->value)});
      }
      out.push_back(static_cast<std::uint64_t>(i->value));
    } else if (const auto* u = value.get_if<V::UnsignedInteger>()) {
      out.push_back(u->value);
    } else {
      return helvo_fail(herr::Query{"ID values must be integers"});
    }
  }
  return out;
}

HelvoResult<std::vector<helvoql::HavingCondition>> resolve_having_values(
    const std::vector<helvoql::HavingCondition>& conditions,
    const helvoql::QueryParameters& parameters) {
  std::vector<helvoql::HavingCondition> out;
  out.reserve(conditions.size());
  for (const auto& condition : conditions) {
    // A failed lookup leaves the function here; otherwise the resolved value joins a copy of the
    // condition's aggregate and operator.
    auto value = TAVLO_TRY(helvoql::resolve_parameter_value(condition.value, parameters));
    out.push_back(helvoql::HavingCondition{condition.aggregate, condition.op, std::move(value)});
  }
  return out;
}

}  // namespace helvodb::exec
