#pragma once
// From the numeric fold of an aggregation (`helvoql::Aggregator`, filled per chunk by the
// planner's chunk fold) to the answer: the finalized result, the columns a statement's aggregates
// read, and each aggregate's member name and value, for the answer and for HAVING.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "helvodb/core/json_values.h"
#include "helvodb/helvoql/ast/query_tree.h"
#include "helvodb/helvoql/planner/search_assembly.h"

namespace helvodb::exec {

struct AggregateResult {
  std::uint64_t count = 0;
  std::unordered_map<std::string, std::uint64_t> counts;
  std::unordered_map<std::string, double> sums;
  std::unordered_map<std::string, double> avgs;
  std::unordered_map<std::string, double> mins;
  std::unordered_map<std::string, double> maxs;
};

AggregateResult finalize_aggregator(helvoql::Aggregator&& aggregator);

struct AggregationColumns {
  std::vector<std::string> columns;  // each once, in first-appearance order
  bool counts_rows = false;          // some aggregate takes `*`
};

AggregationColumns aggregation_columns(const std::vector<helvoql::AggregateFunction>& aggregates);

// The alias, else "count" for `*`, else "<function>_<column>" ("sum_price", "avg_score").
std::string aggregate_output_name(const helvoql::AggregateFunction& aggregate);

// The member value: counts as unsigned integers (0 for a column without numbers), the others as
// float numbers, null when absent, not finite or not defined for the argument.
JsonValue aggregate_output_value(const helvoql::AggregateFunction& aggregate,
                                 const AggregateResult& result);

// The aggregate's number for HAVING; nothing where the answer would say null or a count of a
// column without numbers (so such a condition is false).
std::optional<double> having_aggregate_value(const helvoql::AggregateFunction& aggregate,
                                             const AggregateResult& result);

}  // namespace helvodb::exec
