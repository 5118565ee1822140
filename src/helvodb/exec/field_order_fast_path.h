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

// The rows, or nothing when the fast path does not apply (the caller runs the general path).
// `overrides.fast_path` false never takes it; true takes it without the selectivity floor and
// the 100000-point bound.
std::optional<Rows> try_field_order_fast_path(const Collection& collection,
                                              const helvoql::Query& query,
                                              const helvoql::QueryParameters& parameters,
                                              const VectorPredicateSummary& summary,
                                              const RowBudget& budget,
                                              const ExecutionOverrides& overrides);

}  // namespace helvodb::exec
