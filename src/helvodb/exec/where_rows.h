#pragma once
// The whole WHERE tree applied to rows a path already produced (for graph patterns and ORs that
// no stored filter can answer), and the ids that the graph patterns of a WHERE match together.

#include <cstdint>
#include <optional>
#include <vector>

#include "helvodb/collection/collection.h"
#include "helvodb/core/error.h"
#include "helvodb/exec/row_where.h"
#include "helvodb/exec/select_executor.h"
#include "helvodb/helvoql/ast/query_tree.h"
#include "helvodb/helvoql/ast/values.h"

namespace helvodb::exec {

// The collection's metric for similarity tests and the hook's graph patterns (a WHERE with a
// graph pattern fails when no MATCH executor is plugged in).
WhereEnvironment where_environment(const Collection& collection,
                                   const helvoql::QueryParameters& parameters,
                                   const ExecutionHooks& hooks);

// The rows whose point satisfies the whole WHERE, in order.
HelvoResult<Rows> filter_rows_by_where(Rows rows, const helvoql::Condition& where,
                                       const helvoql::QueryParameters& parameters,
                                       const WhereEnvironment& environment, EvaluationCache& cache);

// The ids every graph pattern of the WHERE matches, ascending; nothing when no MATCH executor
// is plugged in or the WHERE holds no pattern.
HelvoResult<std::optional<std::vector<std::uint64_t>>> intersect_match_ids(
    const Collection& collection, const std::vector<helvoql::GraphPattern>& patterns,
    const helvoql::QueryParameters& parameters, const ExecutionHooks& hooks);

}  // namespace helvodb::exec
