#pragma once
// The pure parts of testing a WHERE tree row by row: which predicates a tree holds (so the
// caller reads vectors, or keeps rows in order, only when needed) and how a similarity score
// meets its threshold.

#include "helvodb/helvoql/ast/query_tree.h"

namespace helvodb::exec {

// Tree tests; And and Or left side first, through Not and Group, stopping at the first hit.
bool contains_graph_match(const helvoql::Condition& condition);
bool contains_similarity(const helvoql::Condition& condition);
bool contains_or(const helvoql::Condition& condition);

// Whether `score` meets `threshold` (narrowed to 32 bits) under `op`. Equality holds within
// 0.001. A metric where smaller is closer (a distance) turns the ordering operators around.
bool similarity_threshold_holds(float score, helvoql::CompareOp op, double threshold,
                                bool higher_is_better);

}  // namespace helvodb::exec
