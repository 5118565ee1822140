#pragma once
// Binding a WHERE tree's $parameters to the values that came with the statement, before it is
// turned into a stored filter or evaluated row by row. Vector parameters stay in place: vector
// predicates resolve them when they run. LIKE patterns, full-text texts and geographic
// arguments are never bound.

#include <vector>

#include "helvodb/core/error.h"
#include "helvodb/helvoql/ast/query_tree.h"
#include "helvodb/helvoql/ast/values.h"

namespace helvodb::exec {

// Each value bound in order; the first failure ends the list.
HelvoResult<std::vector<helvoql::Value>> bind_value_list(
    const std::vector<helvoql::Value>& values, const helvoql::QueryParameters& parameters);

// A new tree of the same shape with the values of comparisons, IN, BETWEEN (low first) and
// CONTAINS bound; the first failure of a left-to-right walk is the answer.
HelvoResult<helvoql::Condition> bind_condition_params(const helvoql::Condition& condition,
                                                      const helvoql::QueryParameters& parameters);

}  // namespace helvodb::exec
