#pragma once
// The SELECT shapes the ordinary path cannot run: NOT similarity() (a scan that keeps the points
// failing the threshold), an OR of a vector predicate and a plain filter (the union of a vector
// search and a filtered scan), SPARSE_NEAR alone or fused with NEAR, and NEAR_FUSED. Every path
// ends with the same finishing steps, so the caller receives rows ready to project.

#include <cstdint>
#include <optional>
#include <vector>

#include "helvodb/collection/collection.h"
#include "helvodb/core/error.h"
#include "helvodb/core/guardrails.h"
#include "helvodb/core/point_forms.h"
#include "helvodb/exec/row_ordering.h"
#include "helvodb/exec/select_executor.h"
#include "helvodb/helvoql/ast/query_tree.h"
#include "helvodb/helvoql/ast/values.h"

namespace helvodb::exec {

inline constexpr std::uint64_t kNotSimilarityScanLimit = 5000000;

// Runs the plan's similarity path (`path`, the shape the planner read from the WHERE).
// `row_budget` is the rows needed before OFFSET. Every failure also counts as a circuit failure.
HelvoResult<Rows> execute_similarity_query(const Collection& collection,
                                           const helvoql::SelectStatement& select,
                                           const helvoql::QueryParameters& parameters,
                                           const VectorPredicateSummary& summary,
                                           std::uint64_t row_budget, helvoql::SimilarityPath path,
                                           QueryContext& context, const ExecutionOptions& options,
                                           const DistinctStep& distinct);

// The WHERE of the union path in three parts: what needs the vector search, the filter OR-ed
// with it, and the filter AND-ed with both.
struct SplitCondition {
  std::optional<helvoql::Condition> vector_part;
  std::optional<helvoql::Condition> or_filter;
  std::optional<helvoql::Condition> and_filter;
};
SplitCondition split_vector_condition(const helvoql::Condition& condition);

// A literal's pairs, or a parameter given as {"indices": [...], "values": [...]} or as
// {"index": weight}; pairs sorted by index, equal indices summed, zero weights dropped.
HelvoResult<SparseVector> resolve_sparse_vector_param(const helvoql::SparseVectorExpr& vector,
                                                      const helvoql::QueryParameters& parameters);

// The k best points of the named sparse index ("" the default one), restricted by the WHERE's
// metadata part and by `allowed` (ascending) when given; expired points are dropped.
HelvoResult<Rows> execute_sparse_search(const Collection& collection,
                                        const helvoql::SparseVectorSearch& search,
                                        const helvoql::QueryParameters& parameters,
                                        const helvoql::Condition* where, std::size_t k,
                                        const std::vector<std::uint64_t>* allowed);

}  // namespace helvodb::exec
