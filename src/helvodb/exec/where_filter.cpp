/*
 * Translates WHERE conditions from the query tree to the engine's filter and back again. Both
 * directions recurse over the tree and build new nodes, copying fields and values out of the
 * source. The way back returns an optional in which an empty result means that every point passes,
 * and fold combines such results for And and Or. A round trip keeps the meaning of the shapes it
 * handles but not always the form, since BETWEEN returns as two comparisons and a group loses its
 * node.
 */
#include "helvodb/exec/where_filter.h"

#include <cmath>
#include <optional>
#include <type_traits>
#include <utility>

namespace helvodb::exec {

using FilterCondition = helvodb::Condition;
using FilterKind = helvodb::Condition::Kind;
using helvoql::Value;

JsonValue where_value_to_json(const Value& value) {
  // A parameter still unresolved here becomes null, so parameters have to be replaced by their
  // values before the translation.
  if (value.get_if<Value::Parameter>() != nullptr) return JsonValue();
  return value.to_json();
}

namespace {

std::vector<JsonValue> values_to_json(const std::vector<Value>& values) {
  std::vector<JsonValue> out;
  out.reserve(values.size());
  for (const Value& v : values) out.push_back(where_value_to_json(v));
  return out;
}

// Only numbers make a bound; strings, booleans, parameters and non-finite floats turn into null.
JsonValue between_bound(const Value& value) {
  if (const auto* i = value.get_if<Value::Integer>()) return JsonValue(i->value);
  if (const auto* u = value.get_if<Value::UnsignedInteger>()) return JsonValue(u->value);
  if (const auto* f = value.get_if<Value::Float>()) {
    return std::isfinite(f->value) ? JsonValue(f->value) : JsonValue();
  }
  return JsonValue();
}

// Maps by name, so it does not depend on how either enum numbers its operators.
FilterKind comparison_kind(helvoql::CompareOp op) {
  switch (op) {
    case helvoql::CompareOp::Eq:
      return FilterKind::Eq;
    case helvoql::CompareOp::NotEq:
      return FilterKind::Neq;
    case helvoql::CompareOp::Gt:
      return FilterKind::Gt;
    case helvoql::CompareOp::Gte:
      return FilterKind::Gte;
    case helvoql::CompareOp::Lt:
      return FilterKind::Lt;
    case helvoql::CompareOp::Lte:
      return FilterKind::Lte;
  }
  return FilterKind::Eq;
}

}  // namespace

FilterCondition to_filter_condition(const helvoql::Condition& condition) {
  using C = helvoql::Condition;
  // The generic lambda is compiled once per node type, and if constexpr keeps only the branch that
  // fits, so each branch may use fields the other types lack.
  return std::visit(
      [](const auto& node) -> FilterCondition {
        using T = std::remove_cvref_t<decltype(node)>;
        if constexpr (std::is_same_v<T, helvoql::Comparison>) {
          return FilterCondition::compare(comparison_kind(node.op), node.column,
                                          where_value_to_json(node.value));
        } else if constexpr (std::is_same_v<T, helvoql::InCondition>) {
          auto in = FilterCondition::in(node.column, values_to_json(node.values));
          // The filter has no kind for NOT IN, so it is written as a Not around the In.
          return node.negated ? FilterCondition::negate(std::move(in)) : in;
        } else if constexpr (std::is_same_v<T, helvoql::BetweenCondition>) {
          // Both ends are included: price BETWEEN 10 AND 20 becomes price >= 10 and price <= 20.
          return FilterCondition::group(
              FilterKind::And,
              {FilterCondition::compare(FilterKind::Gte, node.column, between_bound(node.low)),
               FilterCondition::compare(FilterKind::Lte, node.column, between_bound(node.high))});
        } else if constexpr (std::is_same_v<T, helvoql::LikeCondition>) {
          return FilterCondition::with_text(
              node.case_insensitive ? FilterKind::ILike : FilterKind::Like, node.column,
              node.pattern);
        } else if constexpr (std::is_same_v<T, helvoql::IsNullCondition>) {
          return FilterCondition::null_test(
              node.is_null ? FilterKind::IsNull : FilterKind::IsNotNull, node.column);
        } else if constexpr (std::is_same_v<T, helvoql::MatchCondition> ||
                             std::is_same_v<T, helvoql::ContainsTextCondition>) {
          // MATCH and the text containment test share one filter kind, so the way back cannot tell
          // them apart and gives ContainsTextCondition for both.
          return FilterCondition::with_text(FilterKind::Contains, node.column, node.query);
        } else if constexpr (std::is_same_v<T, helvoql::ContainsCondition>) {
          auto values = values_to_json(node.values);
          switch (node.mode) {
            case helvoql::ContainsMode::Any:
              return FilterCondition::array(FilterKind::ArrayContainsAny, node.column,
                                            std::move(values));
            case helvoql::ContainsMode::All:
              return FilterCondition::array(FilterKind::ArrayContainsAll, node.column,
                                            std::move(values));
            case helvoql::ContainsMode::Single:
              // Single leaves the switch and is handled below, where one value is compared instead
              // of a list.
              break;
          }
          // Only the first value is used; the emptiness test guards values[0], and an empty list
          // compares with null.
          return FilterCondition::compare(FilterKind::ArrayContains, node.column,
                                          values.empty() ? JsonValue() : std::move(values[0]));
        } else if constexpr (std::is_same_v<T, helvoql::GeoDistanceCondition>) {
          // The cast carries the number over, so the two CompareOp enums must number their
          // operators alike; reordering one alone would change the comparison.
          return FilterCondition::geo_distance(node.column, node.lat, node.lng,
                                               static_cast<helvodb::CompareOp>(node.op),
                                               node.threshold);
        } else if constexpr (std::is_same_v<T, helvoql::GeoBboxCondition>) {
          return FilterCondition::geo_bbox(node.column, node.lat_min, node.lng_min, node.lat_max,
                                           node.lng_max);
        } else if constexpr (std::is_same_v<T, C::And> || std::is_same_v<T, C::Or>) {
          // Both operands are translated first and become the two members of one group, so a AND b
          // AND c nests and is not flattened.
          return FilterCondition::group(
              std::is_same_v<T, C::And> ? FilterKind::And : FilterKind::Or,
              {to_filter_condition(*node.left), to_filter_condition(*node.right)});
        } else if constexpr (std::is_same_v<T, C::Not>) {
          return FilterCondition::negate(to_filter_condition(*node.inner));
        } else if constexpr (std::is_same_v<T, C::Group>) {
          // Parentheses only steer parsing; the tree's shape already holds the precedence, so the
          // inner condition stands for the group.
          return to_filter_condition(*node.inner);
        } else {
          return FilterCondition::group(FilterKind::And, {});  // every point passes
        }
      },
      condition.node);
}

namespace {

Value literal_of(const JsonValue& v) {
  if (v.is_bool()) return Value::Boolean{v.as_bool()};
  if (v.is_string()) return Value::String{v.as_string()};
  // The two integer types are tested before is_number, which would turn them into doubles and lose
  // digits above 9007199254740992.
  if (v.type() == JsonValue::Type::signed_integer) return Value::Integer{v.as_signed()};
  if (v.type() == JsonValue::Type::unsigned_integer) return Value::UnsignedInteger{v.as_unsigned()};
  if (v.is_number()) return Value::Float{v.number_as_double()};
  // Null, and also arrays and objects, which have no literal form here.
  return Value::Null{};
}

std::vector<Value> literals_of(const std::vector<JsonValue>& values) {
  std::vector<Value> out;
  out.reserve(values.size());
  for (const JsonValue& v : values) out.push_back(literal_of(v));
  return out;
}

// And skips the members that pass every point and passes every point without others; Or
// passes every point when one member does, and no point without members.
std::optional<helvoql::Condition> fold(FilterKind kind,
                                       const std::vector<FilterCondition>& members) {
  std::optional<helvoql::Condition> out;
  for (const FilterCondition& member : members) {
    // Calls back into the function that called fold, so nested groups are handled at any depth.
    std::optional<helvoql::Condition> next = query_condition_of(member);
    if (!next) {
      // One member that passes every point decides the whole Or, so the remaining members need no
      // translation.
      if (kind == FilterKind::Or) return std::nullopt;
      // Dropping the member leaves the And unchanged: x = 1 AND (every point) is just x = 1.
      continue;
    }
    if (!out) {
      out = std::move(next);
    } else if (kind == FilterKind::And) {
      // The query tree joins two conditions at a time, so members a, b, c become (a AND b) AND c,
      // and a single member is returned without a wrapper.
      out = helvoql::Condition::and_of(std::move(*out), std::move(*next));
    } else {
      out = helvoql::Condition::or_of(std::move(*out), std::move(*next));
    }
  }
  // An In over an empty list matches no value, which expresses "no point" without a special node.
  // It is reached only without members, since a member that passes everything has already
  // returned.
  if (!out && kind == FilterKind::Or) return helvoql::InCondition{"", {}, false};
  return out;
}

}  // namespace

std::optional<helvoql::Condition> query_condition_of(const FilterCondition& filter) {
  using helvoql::CompareOp;
  const auto compare = [&](CompareOp op) {
    // The condition owns copies of the field and value, so it may outlive the filter.
    return helvoql::Condition(helvoql::Comparison{filter.field, op, literal_of(filter.value)});
  };
  switch (filter.kind) {
    case FilterKind::Eq:
      return compare(CompareOp::Eq);
    case FilterKind::Neq:
      return compare(CompareOp::NotEq);
    case FilterKind::Gt:
      return compare(CompareOp::Gt);
    case FilterKind::Gte:
      return compare(CompareOp::Gte);
    case FilterKind::Lt:
      return compare(CompareOp::Lt);
    case FilterKind::Lte:
      return compare(CompareOp::Lte);
    case FilterKind::In:
      // The negated flag is always false here; a negated list arrives as a Not around the In and
      // goes through that case.
      return helvoql::InCondition{filter.field, literals_of(filter.values), false};
    case FilterKind::Contains:
      return helvoql::ContainsTextCondition{filter.field, filter.text};
    case FilterKind::IsNull:
      return helvoql::IsNullCondition{filter.field, true};
    case FilterKind::IsNotNull:
      return helvoql::IsNullCondition{filter.field, false};
    case FilterKind::And:
    case FilterKind::Or:
      return fold(filter.kind, filter.conditions);
    case FilterKind::Not: {
      // A Not without a member has nothing to negate and counts as passing every point.
      if (filter.conditions.empty()) return std::nullopt;
      std::optional<helvoql::Condition> inner = query_condition_of(filter.conditions.front());
      // NOT of a filter every point passes keeps no point.
      if (!inner) return helvoql::InCondition{"", {}, false};
      // Only the first member is negated.
      return helvoql::Condition::Not{std::move(*inner)};
    }
    case FilterKind::Like:
    case FilterKind::ILike:
      return helvoql::LikeCondition{filter.field, filter.text, filter.kind == FilterKind::ILike};
    case FilterKind::ArrayContains:
      // Wraps the one value in a list, the mirror of the Single case above.
      return helvoql::ContainsCondition{
          filter.field, helvoql::ContainsMode::Single, {literal_of(filter.value)}};
    case FilterKind::ArrayContainsAny:
    case FilterKind::ArrayContainsAll:
      return helvoql::ContainsCondition{filter.field,
                                        filter.kind == FilterKind::ArrayContainsAny
                                            ? helvoql::ContainsMode::Any
                                            : helvoql::ContainsMode::All,
                                        literals_of(filter.values)};
    case FilterKind::GeoDistance:
      // The same cast in the other direction, resting on the same matching order of the two enums.
      return helvoql::GeoDistanceCondition{filter.field, filter.lat, filter.lng,
                                           static_cast<CompareOp>(filter.op), filter.threshold};
    case FilterKind::GeoBbox:
      return helvoql::GeoBboxCondition{filter.field, filter.lat_min, filter.lng_min, filter.lat_max,
                                       filter.lng_max};
  }
  // Reached only if the kind holds a value outside the cases above, since each case returns.
  return std::nullopt;
}

}  // namespace helvodb::exec
