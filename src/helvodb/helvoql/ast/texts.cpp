/*
 * Builds strings from query-tree variants by testing for one alternative after another; where the
 * last one is taken with std::get, a variant holding anything else throws. Floating-point text
 * comes from a single std::to_chars helper, which the public number functions call with or without
 * fixed notation. The arithmetic form recurses through its operands and hands similarity leaves to
 * a helper, and sort keys reuse that form. Nothing is kept between calls.
 */
#include "helvodb/helvoql/ast/texts.h"

#include <charconv>
#include <string_view>

#include "base/debug_quote.h"
#include "helvodb/core/json_values.h"
#include "helvodb/helvoql/ast/forms.h"

namespace helvodb::helvoql {
namespace {

template <class F>
std::string shortest(F value, std::chars_format format = std::chars_format::general) {
  // Fixed notation of a double can pass 300 characters (1e308 takes 309 digits); in a short buffer
  // to_chars would fail and the result would be empty.
  char buffer[512];
  // Without a format, to_chars picks the shorter of fixed and scientific notation, so 100000.0
  // gives 1e+05; passing general explicitly would choose by the size of the exponent instead.
  const auto [end, ec] = format == std::chars_format::general
                             ? std::to_chars(buffer, buffer + sizeof buffer, value)
                             : std::to_chars(buffer, buffer + sizeof buffer, value, format);
  return ec == std::errc() ? std::string(buffer, end) : std::string();
}

// A float that reads as an integer gets ".0", so it still reads as a float.
template <class F>
std::string float_with_point(F value) {
  std::string text = shortest_number_text(value);
  // Text with a point, an exponent or letters is left alone: 2 becomes 2.0 and -0 becomes -0.0,
  // but 1e+21, nan and inf stay as they are.
  if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
  return text;
}

std::string_view op_text(ArithmeticOp op) {
  switch (op) {
    case ArithmeticOp::Add:
      return "+";
    case ArithmeticOp::Sub:
      return "-";
    case ArithmeticOp::Mul:
      return "*";
    case ArithmeticOp::Div:
      return "/";
  }
  return "+";
}

std::string similarity_text(const OrderByExpr& expr) {
  const auto* full = expr.get_if<OrderByExpr::Similarity>();
  if (full == nullptr) return "similarity()";
  std::string out = "similarity(" + full->similarity.field + ", ";
  if (const auto* p = full->similarity.vector.get_if<VectorExpr::Parameter>()) {
    out += "$" + p->name;
  } else {
    out += "[";
    // A vector that is not a parameter must be a literal list, or std::get throws; an empty list
    // prints as [].
    const auto& values = std::get<VectorExpr::Literal>(full->similarity.vector.node).values;
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i != 0) out += ", ";
      out += float_with_point(values[i]);
    }
    out += "]";
  }
  return out + ")";
}

}  // namespace

std::string shortest_number_text(double value) { return shortest(value); }
// The float overload keeps the value narrow: 0.1f reads 0.1, whereas widened to double it would
// read 0.10000000149011612.
std::string shortest_number_text(float value) { return shortest(value); }
std::string plain_number_text(double value) { return shortest(value, std::chars_format::fixed); }
std::string plain_number_text(float value) { return shortest(value, std::chars_format::fixed); }

std::string with_value_text(const WithValue& value) {
  if (const auto* s = value.get_if<WithValue::String>()) return s->value;
  if (const auto* id = value.get_if<WithValue::Identifier>()) return id->value;
  if (const auto* i = value.get_if<WithValue::Integer>()) return std::to_string(i->value);
  if (const auto* b = value.get_if<WithValue::Boolean>()) return b->value ? "true" : "false";
  return plain_number_text(std::get<WithValue::Float>(value.node).value);
}

std::string arithmetic_expr_text(const ArithmeticExpr& expr) {
  if (const auto* literal = expr.get_if<ArithmeticExpr::Literal>()) {
    return shortest_number_text(literal->value);
  }
  if (const auto* variable = expr.get_if<ArithmeticExpr::Variable>()) return variable->name;
  if (const auto* similarity = expr.get_if<ArithmeticExpr::Similarity>()) {
    return similarity_text(*similarity->expr);
  }
  const auto& op = std::get<ArithmeticExpr::BinaryOp>(expr.node);
  // Both operands recurse, so the grouping follows the tree and needs no precedence rules: a - b -
  // c, held as (a - b) - c, reads ((a - b) - c).
  std::string out = "(" + arithmetic_expr_text(*op.left) + " ";
  out += op_text(op.op);
  return out + " " + arithmetic_expr_text(*op.right) + ")";
}

std::string_view aggregate_type_name(AggregateType type) {
  // Entries are picked by enum value, so their order must follow AggregateType and a new
  // enumerator needs a name here. The returned view points at a string literal and so outlives the
  // local array.
  constexpr std::string_view kNames[] = {"Count", "Sum", "Avg", "Min", "Max", "First"};
  return kNames[static_cast<std::size_t>(type)];
}

std::pair<std::string, std::string> sort_key_text(const SelectOrderBy& item) {
  std::string expression;
  if (const auto* field = item.expr.get_if<OrderByExpr::Field>()) {
    expression = field->name;
  } else if (const auto* aggregate = item.expr.get_if<OrderByExpr::Aggregate>()) {
    expression = aggregate_type_name(aggregate->function.function_type);
  } else if (const auto* arithmetic = item.expr.get_if<OrderByExpr::Arithmetic>()) {
    expression = arithmetic_expr_text(arithmetic->expr);
  } else {
    // Both similarity forms land here and lose their arguments; one nested in arithmetic goes
    // through arithmetic_expr_text and keeps them.
    expression = "similarity()";
  }
  return {std::move(expression), item.descending ? "DESC" : "ASC"};
}

std::string value_debug_text(const Value& value) {
  std::string out;
  const auto wrap = [&](std::string_view name, const std::string& payload) {
    out += name;
    out += '(';
    out += payload;
    out += ')';
  };
  if (const auto* i = value.get_if<Value::Integer>()) {
    wrap("Integer", std::to_string(i->value));
  } else if (const auto* u = value.get_if<Value::UnsignedInteger>()) {
    wrap("UnsignedInteger", std::to_string(u->value));
  } else if (const auto* f = value.get_if<Value::Float>()) {
    wrap("Float", float_with_point(f->value));
  } else if (const auto* s = value.get_if<Value::String>()) {
    wrap("String", tavlo::debug_quote(s->value));
  } else if (const auto* b = value.get_if<Value::Boolean>()) {
    wrap("Boolean", b->value ? "true" : "false");
  } else if (value.get_if<Value::Null>()) {
    out = "Null";
  } else if (const auto* p = value.get_if<Value::Parameter>()) {
    wrap("Parameter", tavlo::debug_quote(p->name));
  } else if (const auto* t = value.get_if<Value::Temporal>()) {
    wrap("Temporal", json_value_text(temporal_expr_to_value(t->expr)));
  } else {
    // Whatever matched no earlier branch is shown with ".." in place of its contents, so a nested
    // query is not printed.
    wrap("ScalarSubquery", "..");
  }
  return out;
}

}  // namespace helvodb::helvoql
