#pragma once
// Graph patterns: the MATCH statement's clause and the MATCH predicate inside a WHERE.

#include "helvodb/helvoql/ast/query_tree.h"
#include "helvodb/helvoql/grammar/parse_tree.h"
#include "helvodb/helvoql/parser/build_support.h"

namespace helvodb::helvoql {

// A `graph_pattern` node: its nodes and relationships in source order.
ParseResult<GraphPattern> build_graph_pattern(Node node);

// The hop bounds of a `rel_range` node. A bound that does not read takes its default (1 below,
// 4294967295 above); a bare "*" is (1, 4294967295).
std::pair<std::uint32_t, std::uint32_t> build_relationship_range(Node node);

// A `graph_match_expr` node inside a WHERE.
ParseResult<Condition> build_graph_match_predicate(Node node);

// A `match_query` node.
ParseResult<MatchClause> build_match_clause(Node node);

}  // namespace helvodb::helvoql
