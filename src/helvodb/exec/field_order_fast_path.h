#pragma once
// ORDER BY on payload fields with a secondary index, answered from the index's key order instead
// of a search or a full scan: the first rows of the order without a WHERE, a walk of the order
// that stops once LIMIT rows pass a filter, or (several items, no WHERE) a sort of the indexed
// points. Taken only when the index holds every point of the collection, so no point without
// the field (which sorts first) is left out, and abandoned when a scanned point has vanished or
// expired.

#include <optional>

#include "helvodb/collection/collection.h"
#include "helvodb/exec/select_executor.h"
#include "helvodb/helvoql/ast/query_tree.h"
#include "helvodb/helvoql/ast/values.h"

namespace helvodb::exec {

// Whether the statement has the fast path's shape (the forms decide the rest).
bool fast_path_shape(const helvoql::Query& query, const VectorPredicateSummary& summary);

// The plan's field-ordered walk: the rows, or nothing when the field's index does not hold
// every point (or a point it names has gone), so the caller runs the plan's candidates.
std::optional<Rows> run_ordered_walk(const Collection& collection, const helvoql::Query& query,
                                     const helvoql::QueryParameters& parameters,
                                     const RowBudget& budget, helvoql::OrderedWalk walk);

}  // namespace helvodb::exec
