#pragma once
// Scalar subqueries: a parenthesised SELECT in a value position. Before a statement runs, every
// subquery that does not refer to the outer statement is run once and replaced, in a copy, by
// the one value it yields; correlated ones are left for validation to refuse. Subqueries may
// nest, at most eight levels deep.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "helvodb/core/error.h"
#include "helvodb/core/json_values.h"
#include "helvodb/exec/statement_support.h"
#include "helvodb/helvoql/ast/query_tree.h"
#include "helvodb/helvoql/ast/values.h"

namespace helvodb::exec {

inline constexpr std::uint32_t kMaxSubqueryDepth = 8;

// How a subquery's statement runs: through the database's query entry, and, for an
// aggregating one, through the aggregation executor, which answers one JSON object.
struct SubqueryRunner {
  std::function<HelvoResult<Rows>(const helvoql::Query&, const helvoql::QueryParameters&)> execute;
  std::function<HelvoResult<JsonValue>(const helvoql::Query&, const helvoql::QueryParameters&)>
      aggregate;
};

// Nothing when the statement needs no resolution ("unchanged"), else the rewritten copy, or the
// first error.
HelvoResult<std::optional<helvoql::Query>> resolve_scalar_subqueries(
    const helvoql::Query& query, const helvoql::QueryParameters& parameters,
    const SubqueryRunner& runner);

// Replaces, in place, every uncorrelated subquery of the statement's value positions.
HelvoResult<void> resolve_subqueries_in_query(helvoql::Query& query,
                                              const helvoql::QueryParameters& parameters,
                                              std::uint32_t depth, const SubqueryRunner& runner);

// Runs one subquery at `depth` and answers its single value (Null for no row).
HelvoResult<helvoql::Value> execute_scalar_subquery(const helvoql::Subquery& subquery,
                                                    const helvoql::QueryParameters& parameters,
                                                    std::uint32_t depth,
                                                    const SubqueryRunner& runner);

// A JSON scalar as a query value; arrays and objects are refused.
HelvoResult<helvoql::Value> scalar_from_json(const JsonValue& value);

// Whether a subquery correlated with the target table is left in the rows of an INSERT or
// UPSERT or the SET values of an UPDATE (resolution leaves those, and nothing else refuses
// them before the write).
bool dml_values_correlated(const helvoql::Query& query);

}  // namespace helvodb::exec
