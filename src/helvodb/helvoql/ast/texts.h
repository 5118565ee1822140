#pragma once
// Text forms of query-tree parts that EXPLAIN prints: WITH option values, arithmetic
// expressions (LET bindings, sort keys), ORDER BY keys and the debug form of a literal.

#include <string>
#include <utility>

#include "helvodb/helvoql/ast/query_tree.h"

namespace helvodb::helvoql {

// The shortest text that reads back as the same number (2.0 reads 2; large and small magnitudes
// may take an exponent), and the same without exponent (1e21 reads 1000000000000000000000).
std::string shortest_number_text(double value);
std::string shortest_number_text(float value);
std::string plain_number_text(double value);
std::string plain_number_text(float value);

// Strings and identifiers as written, integers in decimal, floats in their shortest decimal form
// without exponent, booleans "true" or "false".
std::string with_value_text(const WithValue& value);

// Literals in their shortest round-trip form (2.0 reads 2), variables by name, similarity() or
// similarity(field, $p) / similarity(field, [1.0, 0.5]), and every binary operation in its own
// parentheses: a + b * 2 reads (a + (b * 2)).
std::string arithmetic_expr_text(const ArithmeticExpr& expr);

// An ORDER BY item as EXPLAIN's sort key: (expression text, "ASC" or "DESC"). Both similarity
// forms read "similarity()", an aggregate only its function name ("Count", ...).
std::pair<std::string, std::string> sort_key_text(const SelectOrderBy& item);

// "Count", "Sum", "Avg", "Min", "Max", "First".
std::string_view aggregate_type_name(AggregateType type);

// The variant name with the payload in parentheses: Integer(5), Float(2.0), String("a\"b"),
// Boolean(true), Parameter("p"); Null alone.
std::string value_debug_text(const Value& value);

}  // namespace helvodb::helvoql
