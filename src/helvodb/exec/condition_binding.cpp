/*
 * Rebuilds a condition tree with the parameter references in its values replaced by what the
 * statement supplied, leaving the input tree untouched. bind_condition_params visits the node's
 * variant and recurses through And, Or, Not and Group, while IN and CONTAINS lists go through
 * bind_value_list. A failed lookup at any depth passes up through TAVLO_TRY, so the caller gets
 * either a whole new tree or the error.
 */
#include "helvodb/exec/condition_binding.h"

#include <type_traits>

#include "base/error.h"

namespace helvodb::exec {

using helvoql::Condition;
using helvoql::QueryParameters;
using helvoql::Value;

HelvoResult<std::vector<Value>> bind_value_list(const std::vector<Value>& values,
                                                const QueryParameters& parameters) {
  std::vector<Value> out;
  out.reserve(values.size());
  for (const Value& value : values) {
    auto bound = TAVLO_TRY(helvoql::resolve_parameter_value(value, parameters));
    out.push_back(std::move(bound));
  }
  return out;
}

HelvoResult<Condition> bind_condition_params(const Condition& condition,
                                             const QueryParameters& parameters) {
  return std::visit(
      [&](const auto& node) -> HelvoResult<Condition> {
        using T = std::remove_cvref_t<decltype(node)>;
        if constexpr (std::is_same_v<T, helvoql::Comparison>) {
          auto value = TAVLO_TRY(helvoql::resolve_parameter_value(node.value, parameters));
          return Condition(helvoql::Comparison{node.column, node.op, std::move(value)});
        } else if constexpr (std::is_same_v<T, helvoql::InCondition>) {
          auto values = TAVLO_TRY(bind_value_list(node.values, parameters));
          return Condition(helvoql::InCondition{node.column, std::move(values), node.negated});
        } else if constexpr (std::is_same_v<T, helvoql::BetweenCondition>) {
          auto low = TAVLO_TRY(helvoql::resolve_parameter_value(node.low, parameters));
          auto high = TAVLO_TRY(helvoql::resolve_parameter_value(node.high, parameters));
          return Condition(helvoql::BetweenCondition{node.column, std::move(low), std::move(high)});
        } else if constexpr (std::is_same_v<T, helvoql::ContainsCondition>) {
          auto values = TAVLO_TRY(bind_value_list(node.values, parameters));
          return Condition(helvoql::ContainsCondition{node.column, node.mode, std::move(values)});
        } else if constexpr (std::is_same_v<T, Condition::And> ||
                             std::is_same_v<T, Condition::Or>) {
          // Left is bound before right, so when both sides would fail, the error reported is the
          // left one's. T keeps an And an And and an Or an Or.
          auto left = TAVLO_TRY(bind_condition_params(*node.left, parameters));
          auto right = TAVLO_TRY(bind_condition_params(*node.right, parameters));
          return Condition(T{std::move(left), std::move(right)});
        } else if constexpr (std::is_same_v<T, Condition::Not> ||
                             std::is_same_v<T, Condition::Group>) {
          auto inner = TAVLO_TRY(bind_condition_params(*node.inner, parameters));
          return Condition(T{std::move(inner)});
        } else {
          // Any other kind of node is copied unchanged, so a new node type whose values may be
          // parameters needs its own branch above, or they stay unbound.
          return condition;
        }
      },
      condition.node);
}

}  // namespace helvodb::exec
