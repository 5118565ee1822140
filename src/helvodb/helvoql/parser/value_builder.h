#pragma once
// Operands of statements: literal values, comparison operators, query vectors and the
// arithmetic of ORDER BY and LET.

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

// "=", "!=" / "<>", ">", ">=", "<", "<=".
ParseResult<CompareOp> parse_compare_op(std::string_view text);

// The components of a `vector_literal`, in source order.
ParseResult<std::vector<float>> build_vector_literal(Node node);

// A `vector_value` node: a literal vector or a $parameter.
ParseResult<VectorExpr> build_vector_value(Node node);

// An `order_by_arithmetic` node (also the expression of a LET binding).
ParseResult<ArithmeticExpr> build_arithmetic_expr(Node node);

}  // namespace helvodb::helvoql
