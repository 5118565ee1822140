#pragma once
// Compound SELECTs (UNION, UNION ALL, INTERSECT, EXCEPT): every branch runs as an ordinary SELECT
// capped at 100,000 rows, and the row lists merge left to right by point id, the higher score
// winning where two rows of one id meet. Every merged list is sorted by score and capped at
// 100,000 rows; the first SELECT's LIMIT cuts the final list.

#include <cstddef>
#include <functional>

#include "helvodb/core/error.h"
#include "helvodb/exec/statement_support.h"
#include "helvodb/helvoql/ast/query_tree.h"
#include "helvodb/helvoql/ast/values.h"

namespace helvodb::exec {

inline constexpr std::size_t kCompoundRowCap = 100000;

// Consumes both lists; never fails.
Rows apply_set_operation(Rows left, Rows right, helvoql::SetOperator op);

using SelectRunner =
    std::function<HelvoResult<Rows>(const helvoql::Query&, const helvoql::QueryParameters&)>;

// The chain of `query` (which has a compound part), each branch through `run`; the first failing
// branch's error ends it.
HelvoResult<Rows> execute_compound_query(const helvoql::Query& query,
                                         const helvoql::QueryParameters& parameters,
                                         const SelectRunner& run);

}  // namespace helvodb::exec
