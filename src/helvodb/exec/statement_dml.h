#pragma once
// The data-change statements: INSERT and UPSERT of rows, UPDATE ... SET ... WHERE and DELETE FROM
// ... WHERE on a collection of any kind, and the routing of the four graph statements. A
// statement is not a transaction, but every row of an INSERT is converted before the one write,
// so a bad row writes nothing; UPDATE rebuilds and writes its points under the collection's
// statement write lock, so no other statement's write lands between its read and its write.

#include <vector>

#include "helvodb/core/error.h"
#include "helvodb/core/json_values.h"
#include "helvodb/exec/statement_support.h"
#include "helvodb/helvoql/ast/query_tree.h"
#include "helvodb/helvoql/ast/values.h"

namespace helvodb::exec {

// The collection lookups a data-change statement needs: any kind, and graph collections only.
struct DmlCollections {
  CollectionResolver any;
  CollectionResolver graph;
};

// A cell or SET value as JSON: integers as numbers (negative ones signed), a finite float as a
// number (else null), texts, booleans, null, a parameter's value (HELVO-009 "Missing query
// parameter: ${}" when absent), a temporal value as its epoch second; a subquery is refused.
HelvoResult<JsonValue> dml_value_to_json(const helvoql::Value& value,
                                         const helvoql::QueryParameters& parameters);

// "'vector' must be an array of numbers", then per element the numeric and f32-range checks.
HelvoResult<std::vector<float>> parse_vector_json(const JsonValue& value);

// The payload (an object, else empty) with "id" set to the point id, tested by the filter.
bool point_matches_filter(const Point& point, const helvodb::Condition& filter);

// A NEAR, NEAR_FUSED, SPARSE_NEAR, similarity() or graph MATCH anywhere in the tree.
bool has_search_predicate(const helvoql::Condition& condition);

HelvoResult<Rows> execute_dml(const helvoql::DmlStatement& statement,
                              const helvoql::QueryParameters& parameters,
                              const DmlCollections& collections);

}  // namespace helvodb::exec
