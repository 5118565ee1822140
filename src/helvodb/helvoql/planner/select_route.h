#pragma once
// The vector-predicate shape of a WHERE, which the planner routes by: the shapes only the
// similarity executor runs (an OR of a vector predicate and a plain filter, run as a union of
// both sides; a NOT over a vector predicate; SPARSE_NEAR; NEAR_FUSED), the shapes no executor
// runs (refused before any search), and the statements whose LET bindings only the ordinary
// SELECT path can evaluate.

#include <cstdint>

#include "helvodb/core/error.h"
#include "helvodb/helvoql/ast/query_tree.h"

namespace helvodb::helvoql {

// "Similarity-type" predicates are NEAR, NEAR_FUSED and similarity(); every other leaf,
// SPARSE_NEAR included, is a metadata leaf here.
struct VectorPredicateShape {
  // Some OR has similarity-type leaves on one side and only metadata leaves on the other.
  bool has_union = false;
  // Some NOT holds a similarity-type leaf.
  bool has_not_similarity = false;
  bool has_sparse = false;
  bool has_fused = false;
};

// The shape of a WHERE, or the engine's query error for the shapes no executor runs: two
// similarity-type predicates on both sides of an OR ("Multiple similarity() conditions in OR are
// not supported. ..."), and a NEAR_FUSED that is not the only vector predicate or lies under OR
// or NOT ("NEAR_FUSED must be the only vector predicate ...").
HelvoResult<VectorPredicateShape> check_vector_predicate_shapes(const Condition& where);

// With LET bindings a statement may only take the ordinary path (which evaluates them), so a
// WHERE of the similarity executor's shapes is refused with "LET bindings are not supported
// with {}": SPARSE_NEAR, NEAR_FUSED, NOT similarity() or OR/union, the first that applies.
HelvoResult<void> check_let_shapes(const Query& query, const VectorPredicateShape& shape);

}  // namespace helvodb::helvoql
