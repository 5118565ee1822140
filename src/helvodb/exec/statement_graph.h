#pragma once
// The graph statements: INSERT EDGE, INSERT NODE, DELETE EDGE and SELECT EDGES, on graph
// collections only (any other name is HELVO-002). SELECT EDGES understands one equality on
// source, target or label, or an AND of two, and looks edges up by the most selective side.

#include <vector>

#include "helvodb/core/error.h"
#include "helvodb/core/graph_edge.h"
#include "helvodb/exec/statement_support.h"
#include "helvodb/helvoql/ast/query_tree.h"

namespace helvodb::exec {

HelvoResult<Rows> execute_insert_edge(const helvoql::InsertEdgeStatement& statement,
                                      const CollectionResolver& graph);
HelvoResult<Rows> execute_insert_node(const helvoql::InsertNodeStatement& statement,
                                      const CollectionResolver& graph);
// One row {"deleted": whether it existed, "edge_id"} with point id 0.
HelvoResult<Rows> execute_delete_edge(const helvoql::DeleteEdgeStatement& statement,
                                      const CollectionResolver& graph);
// One row per edge, point id = edge id: {"edge_id", "label", "properties", "source", "target"}.
HelvoResult<Rows> execute_select_edges(const helvoql::SelectEdgesStatement& statement,
                                       const CollectionResolver& graph);

// The edges of `collection` that a SELECT EDGES WHERE clause selects, in the order found.
HelvoResult<std::vector<GraphEdge>> parse_select_edges_filter(const Collection& collection,
                                                              const helvoql::Condition& condition);

}  // namespace helvodb::exec
