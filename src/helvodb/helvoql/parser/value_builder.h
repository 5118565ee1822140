#pragma once
// Operands of statements: literal values, comparison operators, query vectors and the
// arithmetic of ORDER BY and LET.

#include <optional>
#include <string>
#include <vector>

#include "helvodb/helvoql/ast/query_tree.h"
#include "helvodb/helvoql/grammar/parse_tree.h"
#include "helvodb/helvoql/parser/build_support.h"

namespace helvodb::helvoql {

// A `string`, `integer`, `float`, `boolean`, `null_value` or `parameter` node. Integers above the
// signed 64-bit range up to 18446744073709551615 are `UnsignedInteger`.
ParseResult<Value> build_literal_value(Node node);

// A `value` node: a literal, a temporal expression or a scalar subquery.
ParseResult<Value> build_value(Node node);

// A `with_clause` node: its options in source order, keys with ASCII letters lower-cased.
ParseResult<WithClause> build_with_clause(Node node);

// A `now_function` or `interval_expr` node.
ParseResult<TemporalExpr> build_temporal_expr(Node node);

// An `interval_expr` node: '<number> <unit>' with blanks trimmed.
ParseResult<TemporalExpr> build_interval_value(Node node);

// "=", "!=" / "<>", ">", ">=", "<", "<=".
ParseResult<CompareOp> parse_compare_op(std::string_view text);

// The components of a `vector_literal`, in source order.
ParseResult<std::vector<float>> build_vector_literal(Node node);

// A `vector_value` node: a literal vector or a $parameter.
ParseResult<VectorExpr> build_vector_expr(Node node);

// The text after a parameter's leading "$" signs.
std::string parameter_name(std::string_view text);

// A number node's text as a 64-bit float.
std::optional<double> read_double(std::string_view text);

// An `order_by_arithmetic` node (also the expression of a LET binding).
ParseResult<ArithmeticExpr> build_arithmetic_expr(Node node);

}  // namespace helvodb::helvoql
