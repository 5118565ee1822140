#pragma once
// The candidate rows of a WHERE that no stored filter answers whole: a full-text MATCH wherever
// it stands, a NEAR under OR or NOT, a test of the point id. Each NEAR leaf is searched first
// (the nearest points among those its AND siblings admit), then every point that can satisfy the
// tree is tested row by row with the NEAR leaves answered by their hits.

#include <cstddef>

#include "helvodb/collection/collection.h"
#include "helvodb/core/error.h"
#include "helvodb/exec/row_where.h"
#include "helvodb/exec/select_executor.h"
#include "helvodb/helvoql/ast/query_tree.h"
#include "helvodb/helvoql/ast/values.h"

namespace helvodb::exec {

// Whether the WHERE takes this path: it holds a text MATCH (unless a NEAR and a text MATCH in its
// AND chain make it a hybrid search), a NEAR under OR or NOT, or a leaf on "id"; and none of
// SPARSE_NEAR,
// NEAR_FUSED, similarity() or a graph MATCH, which have paths of their own.
bool needs_row_evaluation(const helvoql::Condition& where);

struct EvaluatedInput {
  const helvoql::Condition* where = nullptr;
  const helvoql::QueryParameters* parameters = nullptr;
  std::size_t k = 0;  // rows wanted, and hits of each NEAR leaf
  SearchParams search;
  ExecutionTrace* trace = nullptr;
};

// The rows satisfying the WHERE, at most k: rows a NEAR scored first, best first, then rows a
// text MATCH scored, highest BM25 score first, then the rest by id; ties by id.
HelvoResult<Rows> evaluated_where_rows(const Collection& collection, const EvaluatedInput& input,
                                       const WhereEnvironment& environment, EvaluationCache& cache);

}  // namespace helvodb::exec
