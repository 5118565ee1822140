#pragma once
// Ordering and finishing the rows of a SELECT: ORDER BY over payload fields, scores, similarity
// to a query vector and arithmetic; the statement's LET values per row; and the finishing steps
// every vector path shares (DISTINCT, ORDER BY, OFFSET, LIMIT, the guard check).
//
// Every sort key is computed once per row before sorting, so the comparison reads prepared
// values only: a comparator that read storage could see a concurrent write and stop being a
// strict weak order. Rows equal on every item come out by ascending point id.

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "helvodb/collection/collection.h"
#include "helvodb/core/error.h"
#include "helvodb/core/guardrails.h"
#include "helvodb/exec/select_executor.h"
#include "helvodb/exec/value_order.h"
#include "helvodb/helvoql/ast/query_tree.h"
#include "helvodb/helvoql/ast/values.h"

namespace helvodb::exec {

// Whether an ORDER BY item orders by closeness to a vector: similarity(...), bare similarity(),
// or arithmetic over similarity() without any field or name.
bool is_similarity_ordered(const helvoql::SelectOrderBy& item);
bool arithmetic_uses_variable(const helvoql::ArithmeticExpr& expr);
bool arithmetic_uses_similarity(const helvoql::ArithmeticExpr& expr);

// The LET values of each row, in row order: one (name, value) per binding, each binding seeing
// the values bound before it.
std::vector<NamedScores> evaluate_let_bindings(const std::vector<helvoql::LetBinding>& bindings,
                                               std::span<const SearchResult> rows);

// Sorts the rows in place under the items. `let_values` is empty or holds one list per row.
// Afterwards each row's score is the first similarity item's value for it, when there is such
// an item. Fails only when a similarity item's vector or a row's named vector field cannot be
// read, before anything moved. With `keep` below the row count only the first `keep` rows of
// the order are kept (the same rows, in the same order, as a whole sort's first ones).
HelvoResult<void> apply_order_by(const Collection& collection, std::vector<SearchResult>& rows,
                                 const std::vector<helvoql::SelectOrderBy>& items,
                                 const helvoql::QueryParameters& parameters,
                                 const std::vector<NamedScores>& let_values,
                                 std::size_t keep = SIZE_MAX);

// The finishing of the vector paths: DISTINCT (through `distinct` when given), ORDER BY, OFFSET,
// LIMIT (10 without one, at most 100000), the guard check of the rows kept (with a context),
// then a success for the circuit breaker.
HelvoResult<std::vector<SearchResult>> finish_vector_rows(
    const Collection& collection, const helvoql::SelectStatement& select,
    const helvoql::QueryParameters& parameters, std::vector<SearchResult> rows, QueryContext* guard,
    const DistinctStep& distinct);

}  // namespace helvodb::exec
