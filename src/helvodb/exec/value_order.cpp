/*
 * Reads values out of payloads, orders them, and computes scores from them. Expression evaluation
 * recurses over the tree and asks the score lookup for each variable, which in turn falls back to
 * the dotted-path walk into the row's payload. Nothing here keeps state, and lookups that find
 * nothing usable give 0 instead of an error.
 */
#include "helvodb/exec/value_order.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace helvodb::exec {

const JsonValue* get_nested_value(const JsonValue& value, std::string_view path) {
  const JsonValue* at = &value;
  while (true) {
    const std::size_t dot = path.find('.');
    // For "a.b" the first pass looks up "a" and the second "b"; without a dot, substr up to npos
    // takes the whole remaining path.
    at = at->find(path.substr(0, dot));  // nullptr when not an object or absent
    if (at == nullptr || dot == std::string_view::npos) return at;
    path.remove_prefix(dot + 1);
  }
}

namespace {

// Only the relative size of these numbers matters: they are the sort order between kinds.
int type_rank(const JsonValue& v) {
  if (v.is_null()) return 0;
  if (v.is_bool()) return 1;
  if (v.is_number()) return 2;
  if (v.is_string()) return 3;
  if (v.is_array()) return 4;
  return 5;
}

}  // namespace

std::strong_ordering compare_payload_values(const JsonValue* a, const JsonValue* b) {
  // False sorts before true, so a missing value comes first and two missing values are equal.
  if (a == nullptr || b == nullptr) return (a != nullptr) <=> (b != nullptr);
  const int ra = type_rank(*a);
  const int rb = type_rank(*b);
  if (ra != rb) return ra <=> rb;
  switch (ra) {
    case 1:
      return a->as_bool() <=> b->as_bool();
    case 2:
      // Integers are compared as doubles too, so 9007199254740993 and 9007199254740992 count as
      // equal.
      return total_order(a->number_as_double(), b->number_as_double());
    case 3: {
      const int c = a->as_string().compare(b->as_string());
      return c <=> 0;
    }
    default:
      return std::strong_ordering::equal;
  }
}

std::strong_ordering compare_window_values(const JsonValue& a, const JsonValue& b) {
  return compare_json_values(a, b);
}

float resolve_score_variable(const ScoredRow& row, std::string_view name) {
  // Searched first, so a LET value named "similarity" hides the row's own score.
  if (row.variables != nullptr) {
    for (const auto& [key, value] : *row.variables) {
      if (key == name) return value;
    }
  }
  if (name == "similarity" || name == "fused_score") return row.score;
  if (name == "bm25_score" || name == "graph_score" || name == "vector_score" ||
      name == "sparse_score") {
    // Without a component list the row's score stands in; with a list that lacks the name the
    // answer is 0.
    if (row.component_scores == nullptr) return row.score;
    for (const auto& [key, value] : *row.component_scores) {
      if (key == name) return value;
    }
    return 0.0F;
  }
  if (row.payload == nullptr) return 0.0F;
  const JsonValue* found = get_nested_value(*row.payload, name);
  if (found == nullptr || !found->is_number()) return 0.0F;
  return static_cast<float>(found->number_as_double());
}

float evaluate_arithmetic(const helvoql::ArithmeticExpr& expr, const ScoredRow& row, int depth) {
  constexpr int kMaxDepth = 64;
  // The root has depth 0, and the limit bounds the recursion on deeply nested expressions.
  if (depth >= kMaxDepth) return 0.0F;
  using E = helvoql::ArithmeticExpr;
  if (const auto* literal = expr.get_if<E::Literal>()) return static_cast<float>(literal->value);
  if (expr.get_if<E::Similarity>() != nullptr) return row.score;
  if (const auto* variable = expr.get_if<E::Variable>()) {
    return resolve_score_variable(row, variable->name);
  }
  // Only a BinaryOp may get this far; std::get throws for any other alternative.
  const auto& op = std::get<E::BinaryOp>(expr.node);
  const float l = evaluate_arithmetic(*op.left, row, depth + 1);
  const float r = evaluate_arithmetic(*op.right, row, depth + 1);
  switch (op.op) {
    case helvoql::ArithmeticOp::Add:
      return l + r;
    case helvoql::ArithmeticOp::Sub:
      return l - r;
    case helvoql::ArithmeticOp::Mul:
      return l * r;
    case helvoql::ArithmeticOp::Div:
      // 1 / 0.00000001 gives 0, as the divisor is below the epsilon of about 0.00000012; a NaN
      // divisor fails the comparison and gives 0 too.
      return std::fabs(r) > std::numeric_limits<float>::epsilon() ? l / r : 0.0F;
  }
  return 0.0F;
}

}  // namespace helvodb::exec
