/*
 * Builds HelvoQL tree nodes from plain C++ values, so that a test can write an expected tree as
 * one nested expression. The small wrappers at the top make a Value, the condition builders put
 * such values into leaves, and and_, or_, not_ and group nest the results. Arguments are taken by
 * value and moved into the node. No builder checks its input.
 */
#pragma once
// Short builders of query-tree nodes for the HelvoQL tree tests.

#include <string>
#include <utility>
#include <vector>

#include "helvodb/helvoql/ast/query_tree.h"

namespace helvodb::helvoql::test {

// Signed and unsigned numbers become different node types, so integer(5) and unsigned_integer(5)
// are not interchangeable in an expected tree.
inline Value integer(std::int64_t v) { return Value::Integer{v}; }
inline Value unsigned_integer(std::uint64_t v) { return Value::UnsignedInteger{v}; }
inline Value floating(double v) { return Value::Float{v}; }
inline Value text(std::string v) { return Value::String{std::move(v)}; }
inline Value boolean(bool v) { return Value::Boolean{v}; }
inline Value parameter(std::string name) { return Value::Parameter{std::move(name)}; }

inline Condition cmp(std::string column, CompareOp op, Value v) {
  return Comparison{std::move(column), op, std::move(v)};
}
inline Condition between(std::string column, Value low, Value high) {
  return BetweenCondition{std::move(column), std::move(low), std::move(high)};
}
inline Condition in_list(std::string column, std::vector<Value> values, bool negated = false) {
  return InCondition{std::move(column), std::move(values), negated};
}
inline Condition is_null(std::string column, bool null = true) {
  return IsNullCondition{std::move(column), null};
}
inline Condition like(std::string column, std::string pattern) {
  return LikeCondition{std::move(column), std::move(pattern), false};
}
inline Condition match(std::string column, std::string query) {
  return MatchCondition{std::move(column), std::move(query)};
}
inline Condition near(std::vector<float> v) {
  return VectorSearch{VectorExpr::Literal{std::move(v)}};
}
inline Condition near_param(std::string name) {
  return VectorSearch{VectorExpr::Parameter{std::move(name)}};
}
inline Condition similarity(std::string field, std::vector<float> v, CompareOp op, double t) {
  return SimilarityCondition{std::move(field), VectorExpr::Literal{std::move(v)}, op, t};
}
// The trailing underscore is needed because and, or and not are operator tokens in C++. The node
// is binary, so and_(a, and_(b, c)) and and_(and_(a, b), c) are different trees.
inline Condition and_(Condition a, Condition b) {
  return Condition::And{std::move(a), std::move(b)};
}
inline Condition or_(Condition a, Condition b) { return Condition::Or{std::move(a), std::move(b)}; }
inline Condition not_(Condition a) { return Condition::Not{std::move(a)}; }
// Parentheses are a node of their own: group(a) is a different tree from a.
inline Condition group(Condition a) { return Condition::Group{std::move(a)}; }
inline Condition graph_match(std::string label) {
  GraphPattern p;
  p.nodes.push_back(NodePattern{std::string("n"), {std::move(label)}, {}, std::nullopt});
  return GraphMatchPredicate{std::move(p)};
}

// SELECT * FROM `from` LIMIT `limit`.
inline Query select_query(std::string from, std::optional<std::uint64_t> limit = std::nullopt) {
  // Only the source and the limit are set; everything else keeps the defaults of Query.
  Query q;
  q.select.from = std::move(from);
  q.select.limit = limit;
  return q;
}

}  // namespace helvodb::helvoql::test
