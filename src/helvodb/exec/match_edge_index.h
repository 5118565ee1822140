#pragma once
// Which relationships of a graph pattern the edge property index narrows, and the edge ids it
// allows them. A relationship of fixed length with types qualifies through its inline
// properties and the WHERE conjuncts on its variable that compare a top-level property
// (=, <, <=, >, >=, BETWEEN). Each condition becomes an inclusive range over the index's value
// order that holds every value the condition can accept (a float's equality keeps its 0.001
// margin, zero takes both signs), so the ids are a superset of the edges that pass: the walk
// still tests every edge it takes. The index keeps the ids of removed edges; the walk only takes
// edges the store still holds. A condition whose property is absent from the index for one of
// the relationship's types is left to the walk.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "helvodb/collection/collection.h"
#include "helvodb/graph/property_index.h"
#include "helvodb/helvoql/ast/plan.h"
#include "helvodb/helvoql/ast/query_tree.h"
#include "helvodb/helvoql/ast/values.h"

namespace helvodb::exec {

struct EdgeIndexCondition {
  std::string property;
  Bound lower;
  Bound upper;
  std::string text;  // "= 3", ">= 2", "BETWEEN 1 AND 3", as EXPLAIN shows it
};

struct EdgeIndexUse {
  std::size_t relationship = 0;  // its position in the pattern
  std::vector<std::string> types;
  std::vector<EdgeIndexCondition> conditions;  // all must hold
};

// The relationships of `pattern` the index narrows, in pattern order.
std::vector<EdgeIndexUse> plan_edge_index_use(const OrderedPropertyIndex& index,
                                              const helvoql::GraphPattern& pattern,
                                              const helvoql::Condition* where,
                                              const helvoql::QueryParameters& params);

// The ids every condition allows: for each, the union over the types of the index range.
std::unordered_set<std::uint64_t> edge_index_ids(const OrderedPropertyIndex& index,
                                                 const EdgeIndexUse& use);

// One line per use for EXPLAIN: "r:R.w = 3 AND r:R.w <= 5" (types joined by "|").
std::vector<std::string> describe_edge_index_use(const helvoql::GraphPattern& pattern,
                                                 const std::vector<EdgeIndexUse>& uses);

// Per relationship of the pattern, the ids the index allows it (none: not narrowed).
using AllowedEdges = std::vector<std::optional<std::unordered_set<std::uint64_t>>>;
AllowedEdges allowed_edges_of(const OrderedPropertyIndex& index,
                              const helvoql::GraphPattern& pattern, const helvoql::Condition* where,
                              const helvoql::QueryParameters& params);

// EXPLAIN's MATCH traversal told which relationships of the first pattern the run narrows by
// the collection's edge property index (nothing for another plan).
void note_edge_index_use(helvoql::QueryPlan& plan, const Collection& collection,
                         const helvoql::MatchClause& clause,
                         const helvoql::QueryParameters& params);

}  // namespace helvodb::exec
