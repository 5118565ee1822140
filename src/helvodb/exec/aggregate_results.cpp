#include "helvodb/exec/aggregate_results.h"

#include <algorithm>
#include <cmath>

namespace helvodb::exec {

using helvoql::AggregateArg;
using helvoql::AggregateFunction;
using helvoql::AggregateType;

AggregateResult finalize_aggregator(helvoql::Aggregator&& aggregator) {
  AggregateResult result;
  result.count = aggregator.count;
  for (auto& [name, acc] : aggregator.columns) {
    result.counts.emplace(name, acc.count);
    result.sums.emplace(name, acc.sum);
    result.mins.emplace(name, acc.min);
    result.maxs.emplace(name, acc.max);
    if (acc.count != 0) result.avgs.emplace(name, acc.sum / static_cast<double>(acc.count));
  }
  aggregator.columns.clear();
  aggregator.count = 0;
  return result;
}

namespace {

const char* function_name(AggregateType type) {
  switch (type) {
    case AggregateType::Count:
      return "count";
    case AggregateType::Sum:
      return "sum";
    case AggregateType::Avg:
      return "avg";
    case AggregateType::Min:
      return "min";
    case AggregateType::Max:
      return "max";
    case AggregateType::First:
      return "first";
  }
  return "";
}

// The payload column an aggregate reads; nothing for `*`.
std::optional<std::string> argument_column(const AggregateArg& argument) {
  if (const auto* column = argument.get_if<AggregateArg::Column>()) return column->name;
  if (argument.get_if<AggregateArg::Score>() != nullptr) return std::string("score");
  return std::nullopt;
}

template <class T>
std::optional<T> find_value(const std::unordered_map<std::string, T>& map, const std::string& key) {
  const auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

const std::unordered_map<std::string, double>* float_map(AggregateType type,
                                                         const AggregateResult& result) {
  switch (type) {
    case AggregateType::Sum:
      return &result.sums;
    case AggregateType::Avg:
      return &result.avgs;
    case AggregateType::Min:
      return &result.mins;
    case AggregateType::Max:
      return &result.maxs;
    default:
      return nullptr;
  }
}

}  // namespace

AggregationColumns aggregation_columns(const std::vector<AggregateFunction>& aggregates) {
  AggregationColumns out;
  for (const auto& aggregate : aggregates) {
    const auto column = argument_column(aggregate.argument);
    if (!column) {
      out.counts_rows = true;
      continue;
    }
    if (std::find(out.columns.begin(), out.columns.end(), *column) == out.columns.end()) {
      out.columns.push_back(*column);
    }
  }
  return out;
}

std::string aggregate_output_name(const AggregateFunction& aggregate) {
  if (aggregate.alias) return *aggregate.alias;
  if (const auto* column = aggregate.argument.get_if<AggregateArg::Column>()) {
    return std::string(function_name(aggregate.function_type)) + "_" + column->name;
  }
  if (aggregate.argument.get_if<AggregateArg::Score>() != nullptr) {
    return std::string(function_name(aggregate.function_type)) + "_score";
  }
  return "count";
}

JsonValue aggregate_output_value(const AggregateFunction& aggregate,
                                 const AggregateResult& result) {
  const auto column = argument_column(aggregate.argument);
  if (aggregate.function_type == AggregateType::Count) {
    if (!column) return JsonValue(result.count);
    return JsonValue(find_value(result.counts, *column).value_or(0));
  }
  const auto* map = float_map(aggregate.function_type, result);
  if (!column || map == nullptr) return JsonValue();
  const auto value = find_value(*map, *column);
  if (!value || !std::isfinite(*value)) return JsonValue();
  return JsonValue(*value);
}

std::optional<double> having_aggregate_value(const AggregateFunction& aggregate,
                                             const AggregateResult& result) {
  const auto* column = aggregate.argument.get_if<AggregateArg::Column>();
  const bool wildcard = aggregate.argument.get_if<AggregateArg::Wildcard>() != nullptr;
  if (aggregate.function_type == AggregateType::Count) {
    if (wildcard) return static_cast<double>(result.count);
    if (column == nullptr) return std::nullopt;
    const auto count = find_value(result.counts, column->name);
    if (!count) return std::nullopt;
    return static_cast<double>(*count);
  }
  const auto* map = float_map(aggregate.function_type, result);
  if (column == nullptr || map == nullptr) return std::nullopt;
  return find_value(*map, column->name);
}

}  // namespace helvodb::exec
