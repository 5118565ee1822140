#include "helvodb/helvoql/parser/value_builder.h"

#include <charconv>
#include <string>

#include "helvodb/helvoql/ast/values.h"

namespace helvodb::helvoql {

namespace {

std::optional<double> read_double(std::string_view text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<float> read_float(std::string_view text) {
  float value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The text after a parameter's leading "$" signs.
std::string parameter_name(std::string_view text) {
  const std::size_t first = text.find_first_not_of('$');
  return first == std::string_view::npos ? std::string() : std::string(text.substr(first));
}

ParseResult<ArithmeticExpr> build_additive(Node node);

ParseResult<ArithmeticExpr> build_atom(Node node) {
  auto children = node.children();
  if (children.begin() == children.end()) return builder_error("Empty arithmetic expression");
  const Node child = *children.begin();
  switch (child.rule()) {
    case HelvoQLRule::float_:
    case HelvoQLRule::integer: {
      const auto value = read_double(child.text());
      if (!value) return builder_error("Invalid number", std::string(child.text()));
      return ArithmeticExpr(ArithmeticExpr::Literal{*value});
    }
    case HelvoQLRule::order_by_similarity_bare:
      return ArithmeticExpr(ArithmeticExpr::Similarity{OrderByExpr(OrderByExpr::SimilarityBare{})});
    case HelvoQLRule::order_by_similarity: {
      const auto field = child.first_child(HelvoQLRule::similarity_field);
      const auto vector = child.first_child(HelvoQLRule::vector_value);
      if (!field || !vector) {
        return builder_error("Invalid ORDER BY expression", std::string(child.text()));
      }
      auto built = build_vector_value(*vector);
      if (!built) return std::unexpected(built.error());
      return ArithmeticExpr(ArithmeticExpr::Similarity{OrderByExpr(OrderByExpr::Similarity{
          SimilarityOrderBy{std::string(field->text()), std::move(*built)}})});
    }
    case HelvoQLRule::arithmetic_additive:
      return build_additive(child);
    case HelvoQLRule::identifier:
      return ArithmeticExpr(ArithmeticExpr::Variable{extract_identifier(child)});
    default:
      return builder_error("Empty arithmetic expression", std::string(child.text()));
  }
}

// A left fold of operands separated by operator nodes.
template <class Operand>
ParseResult<ArithmeticExpr> fold_operands(Node node, Operand operand) {
  std::optional<ArithmeticExpr> result;
  std::optional<ArithmeticOp> pending;
  for (const Node child : node.children()) {
    switch (child.rule()) {
      case HelvoQLRule::add_op:
        pending = ArithmeticOp::Add;
        continue;
      case HelvoQLRule::sub_op:
        pending = ArithmeticOp::Sub;
        continue;
      case HelvoQLRule::mul_op:
        pending = ArithmeticOp::Mul;
        continue;
      case HelvoQLRule::div_op:
        pending = ArithmeticOp::Div;
        continue;
      default:
        break;
    }
    auto built = operand(child);
    if (!built) return built;
    if (!result) {
      result = std::move(*built);
    } else {
      result = ArithmeticExpr(ArithmeticExpr::BinaryOp{
          std::move(*result), pending.value_or(ArithmeticOp::Add), std::move(*built)});
    }
    pending.reset();
  }
  if (!result) return builder_error("Empty arithmetic expression");
  return std::move(*result);
}

ParseResult<ArithmeticExpr> build_multiplicative(Node node) {
  return fold_operands(node, [](Node atom) { return build_atom(atom); });
}

ParseResult<ArithmeticExpr> build_additive(Node node) {
  return fold_operands(node, [](Node term) { return build_multiplicative(term); });
}

}  // namespace

ParseResult<Value> build_literal_value(Node node) {
  const std::string_view text = node.text();
  switch (node.rule()) {
    case HelvoQLRule::string:
      return Value(Value::String{unquote_string(text)});
    case HelvoQLRule::integer: {
      auto value = parse_integer_literal(text);
      if (!value) return builder_error("Invalid integer", std::string(text));
      return std::move(*value);
    }
    case HelvoQLRule::float_: {
      const auto value = read_double(text);
      if (!value) return builder_error("Invalid float", std::string(text));
      return Value(Value::Float{*value});
    }
    case HelvoQLRule::boolean:
      return Value(Value::Boolean{ascii_upper(text) == "TRUE"});
    case HelvoQLRule::null_value:
      return Value(Value::Null{});
    case HelvoQLRule::parameter:
      return Value(Value::Parameter{parameter_name(text)});
    default:
      return builder_error("Unknown value type", std::string(text));
  }
}

ParseResult<Value> build_value(Node node) {
  if (node.rule() != HelvoQLRule::value) return build_literal_value(node);
  auto children = node.children();
  if (children.begin() == children.end()) {
    return builder_error("Unknown value type", std::string(node.text()));
  }
  const Node child = *children.begin();
  switch (child.rule()) {
    case HelvoQLRule::temporal_expr:
    case HelvoQLRule::subquery_expr:
      return builder_error("Unsupported value", std::string(child.text()));
    default:
      return build_literal_value(child);
  }
}

ParseResult<CompareOp> parse_compare_op(std::string_view text) {
  if (text == "=") return CompareOp::Eq;
  if (text == "!=" || text == "<>") return CompareOp::NotEq;
  if (text == ">") return CompareOp::Gt;
  if (text == ">=") return CompareOp::Gte;
  if (text == "<") return CompareOp::Lt;
  if (text == "<=") return CompareOp::Lte;
  return builder_error("Invalid comparison operator", std::string(text));
}

ParseResult<std::vector<float>> build_vector_literal(Node node) {
  std::vector<float> values;
  for (const Node component : node.children()) {
    if (component.rule() != HelvoQLRule::vector_component) continue;
    auto inner = component.children();
    if (inner.begin() == inner.end()) return builder_error("Expected numeric value in vector");
    const std::string_view text = (*inner.begin()).text();
    const auto value = read_float(text);
    if (!value) return builder_error("Invalid vector component", std::string(text));
    values.push_back(*value);
  }
  return values;
}

ParseResult<VectorExpr> build_vector_value(Node node) {
  auto children = node.children();
  if (children.begin() == children.end()) return builder_error("Expected vector value");
  const Node child = *children.begin();
  if (child.rule() == HelvoQLRule::parameter) {
    return VectorExpr(VectorExpr::Parameter{parameter_name(child.text())});
  }
  auto values = build_vector_literal(child);
  if (!values) return std::unexpected(values.error());
  return VectorExpr(VectorExpr::Literal{std::move(*values)});
}

ParseResult<ArithmeticExpr> build_arithmetic_expr(Node node) {
  const auto additive = node.first_child(HelvoQLRule::arithmetic_additive);
  if (!additive) return builder_error("Empty arithmetic expression");
  return build_additive(*additive);
}

}  // namespace helvodb::helvoql
