#pragma once
// WHERE clauses: the OR and AND chains folded to the left, NOT and parenthesised groups, and
// the predicate leaves.

#include <cstdint>
#include <functional>
#include <string>

#include "helvodb/helvoql/ast/query_tree.h"
#include "helvodb/helvoql/grammar/parse_tree.h"
#include "helvodb/helvoql/parser/build_support.h"

namespace helvodb::helvoql {

// A `where_clause` node.
ParseResult<Condition> build_where_clause(Node node);

using ChildConditionBuilder = ParseResult<Condition> (*)(Node, std::uint64_t);
using ConditionCombiner = Condition (*)(Condition, Condition);

// A left fold of a node's children built by `child` and joined by `combine`; a single child is
// its own condition.
ParseResult<Condition> build_logical_condition(Node node, std::uint64_t depth,
                                               ChildConditionBuilder child,
                                               ConditionCombiner combine);
ParseResult<Condition> build_and_condition(Node node, std::uint64_t depth);
// A `primary_expr` node: a group, NOT, or one predicate.
ParseResult<Condition> build_primary_condition(Node node, std::uint64_t depth);

// A `column_name` or `where_column` node: its identifiers joined with "."; any other node its
// identifier name.
std::string column_name_of(Node node);

ParseResult<Condition> build_comparison(Node node);
ParseResult<Condition> build_in_condition(Node node);
ParseResult<Condition> build_between_condition(Node node);
ParseResult<Condition> build_like_condition(Node node);
ParseResult<Condition> build_is_null_condition(Node node);
ParseResult<Condition> build_match_condition(Node node);
ParseResult<Condition> build_contains_text_condition(Node node);
ParseResult<Condition> build_contains_condition(Node node);

ParseResult<Condition> build_near_condition(Node node);
ParseResult<Condition> build_vector_search(Node node);
ParseResult<Condition> build_sparse_vector_search(Node node);
ParseResult<Condition> build_similarity_condition(Node node);
ParseResult<Condition> build_geo_distance_condition(Node node);
ParseResult<Condition> build_geo_bbox_condition(Node node);
// A `geo_number` node.
ParseResult<double> build_numeric_value(Node node);

}  // namespace helvodb::helvoql
