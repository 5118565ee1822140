/*
 * Turns the value-level nodes of a parse into tree values: literals, parameters, dates and
 * intervals, vectors, WITH options and the arithmetic of ORDER BY. `build_value` unwraps a `value`
 * node and passes its child to the temporal, subquery or literal builder; a subquery leads back
 * into the statement builder, so the two recurse into each other. Arithmetic descends from
 * `build_additive` through `build_multiplicative` to `build_atom`, which starts again at the top
 * for a nested expression. The first error ends the build and is handed to the caller.
 */
#include "helvodb/helvoql/parser/value_builder.h"

#include <charconv>
#include <string>

#include "base/error.h"
#include "helvodb/helvoql/ast/values.h"
#include "helvodb/helvoql/parser/statement_builder.h"

namespace helvodb::helvoql {

namespace {

// Reads vector components directly as float, so "1e40", which fits a double, is out of range and
// gives nothing. Empty text and trailing characters give nothing either.
std::optional<float> read_float(std::string_view text) {
  float value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Declared ahead because the three levels form a cycle: `build_atom` needs it for a nested
// expression, and it reaches `build_atom` through `build_multiplicative`.
ParseResult<ArithmeticExpr> build_additive(Node node);

// The first child with a known rule decides the result; children with other rules are passed over.
// Reaching the end means that no operand was found.
ParseResult<ArithmeticExpr> build_atom(Node node) {
  for (const Node child : node.children()) {
    switch (child.rule()) {
      case HelvoQLRule::order_by_similarity: {
        // Both parts are held as optionals until the loop ends, so their order does not matter and
        // each missing part gets its own message.
        std::optional<std::string> field;
        std::optional<VectorExpr> vector;
        for (const Node part : child.children()) {
          if (part.rule() == HelvoQLRule::similarity_field) {
            field = std::string(part.text());
          } else if (part.rule() == HelvoQLRule::vector_value) {
            auto built = TAVLO_TRY(build_vector_expr(part));
            vector = std::move(built);
          }
        }
        if (!field) return builder_error("Expected field in ORDER BY similarity");
        if (!vector) return builder_error("Expected vector in ORDER BY similarity");
        return ArithmeticExpr(ArithmeticExpr::Similarity{OrderByExpr(
            OrderByExpr::Similarity{SimilarityOrderBy{std::move(*field), std::move(*vector)}})});
      }
      // The form without arguments carries neither field nor vector, and so has nothing that could
      // be missing.
      case HelvoQLRule::order_by_similarity_bare:
        return ArithmeticExpr(
            ArithmeticExpr::Similarity{OrderByExpr(OrderByExpr::SimilarityBare{})});
      // A nested expression is returned as its own subtree, with no marker for the grouping; the
      // shape of the tree keeps it. "2 * (a + b)" becomes Mul(2, Add(a, b)).
      case HelvoQLRule::arithmetic_additive:
        return build_additive(child);
      case HelvoQLRule::integer:
      case HelvoQLRule::float_: {
        // Integers are read as doubles too, since a literal in arithmetic has one numeric form.
        // Beyond 2^53 not every integer is exact: 9007199254740993 becomes 9007199254740992.
        const auto value = read_double(child.text());
        if (!value) {
          return builder_error(child.rule() == HelvoQLRule::integer ? "Invalid integer literal"
                                                                    : "Invalid float literal",
                               std::string(child.text()));
        }
        return ArithmeticExpr(ArithmeticExpr::Literal{*value});
      }
      case HelvoQLRule::identifier:
        return ArithmeticExpr(ArithmeticExpr::Variable{extract_identifier(child)});
      default:
        break;
    }
  }
  return builder_error("Invalid arithmetic atom");
}

// One precedence level: operands separated by operator nodes, folded to the left.
ParseResult<ArithmeticExpr> build_arithmetic_binary(Node node, std::string_view level,
                                                    ParseResult<ArithmeticExpr> (*operand)(Node)) {
  // Gathered into a vector for access by index: operands sit at even positions and operators at
  // odd ones. "a - b + c" gives five parts; i = 1 builds Sub(a, b) and i = 3 builds Add(Sub(a, b),
  // c). A lone operand is returned as it is, without a wrapping node.
  std::vector<Node> parts;
  for (const Node child : node.children()) parts.push_back(child);
  if (parts.empty()) return builder_error("Empty " + std::string(level) + " expression");
  auto result = operand(parts[0]);
  if (!result) return result;
  for (std::size_t i = 1; i < parts.size(); i += 2) {
    ArithmeticOp op;
    switch (parts[i].rule()) {
      case HelvoQLRule::add_op:
        op = ArithmeticOp::Add;
        break;
      case HelvoQLRule::sub_op:
        op = ArithmeticOp::Sub;
        break;
      case HelvoQLRule::mul_op:
        op = ArithmeticOp::Mul;
        break;
      case HelvoQLRule::div_op:
        op = ArithmeticOp::Div;
        break;
      default:
        return builder_error("Expected arithmetic operator", std::string(parts[i].text()));
    }
    // Guards the access to `parts[i + 1]`: for "a +" there are two parts, so at i = 1 no operand
    // is left.
    if (i + 1 >= parts.size()) return builder_error("Missing right operand");
    auto right = operand(parts[i + 1]);
    if (!right) return right;
    // The tree built so far becomes the left child of the new node, which is what makes "a - b -
    // c" mean (a - b) - c.
    result = ArithmeticExpr(ArithmeticExpr::BinaryOp{std::move(*result), op, std::move(*right)});
  }
  return result;
}

ParseResult<ArithmeticExpr> build_multiplicative(Node node) {
  return build_arithmetic_binary(node, "multiplicative", build_atom);
}

// Its operands are whole multiplicative expressions, and that alone makes "*" and "/" bind
// tighter: "a + b * c" becomes Add(a, Mul(b, c)).
ParseResult<ArithmeticExpr> build_additive(Node node) {
  return build_arithmetic_binary(node, "additive", build_multiplicative);
}

// Blanks that split an interval text: ASCII white space.
constexpr std::string_view kBlanks = " \t\n\r\f\v";

// Accepts a lone NOW() or INTERVAL, or one addition or subtraction of two such operands. The
// operands go through `build_temporal_expr`, which takes no arithmetic, so sums do not nest.
ParseResult<TemporalExpr> build_temporal_value(Node node) {
  auto children = node.children();
  if (children.begin() == children.end()) return builder_error("Expected temporal expression");
  const Node child = *children.begin();
  switch (child.rule()) {
    case HelvoQLRule::temporal_arithmetic: {
      std::vector<Node> parts;
      for (const Node part : child.children()) parts.push_back(part);
      if (parts.size() < 3) return builder_error("Expected left operand, operator, right operand");
      auto left = build_temporal_expr(parts[0]);
      if (!left) return left;
      // The operator is recognised by its text; whatever is not "-" counts as addition.
      const bool subtract = parts[1].text() == "-";
      auto right = build_temporal_expr(parts[2]);
      if (!right) return right;
      if (subtract)
        return TemporalExpr(TemporalExpr::Subtract{std::move(*left), std::move(*right)});
      return TemporalExpr(TemporalExpr::Add{std::move(*left), std::move(*right)});
    }
    case HelvoQLRule::now_function:
      return TemporalExpr(TemporalExpr::Now{});
    case HelvoQLRule::interval_expr:
      return build_interval_value(child);
    default:
      return builder_error("Unknown temporal expression", std::string(child.text()));
  }
}

}  // namespace

// The whole text must be one number: "1.5x", "+1.5", the empty string and an out-of-range "1e400"
// all give nothing, and the caller words the error. `std::from_chars` ignores the locale, so the
// decimal sign is "." everywhere.
std::optional<double> read_double(std::string_view text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Removes all leading "$" signs, not just one: "$q" and "$$q" both give "q". A text of nothing but
// "$" gives an empty name.
std::string parameter_name(std::string_view text) {
  const std::size_t first = text.find_first_not_of('$');
  return first == std::string_view::npos ? std::string() : std::string(text.substr(first));
}

// Takes the literal node itself, without the `value` wrapper, and is shared by `build_value` and
// `build_with_clause`. Temporal expressions and subqueries are not literals and end in the error
// at the bottom.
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
      // The grammar rule has already settled that this is a boolean, so anything other than TRUE,
      // in any case, is read as false.
      return Value(Value::Boolean{ascii_upper(text) == "TRUE"});
    case HelvoQLRule::null_value:
      return Value(Value::Null{});
    case HelvoQLRule::parameter:
      return Value(Value::Parameter{parameter_name(text)});
    default:
      return builder_error("Unknown value type", std::string(text));
  }
}

// Accepts a `value` node or a bare literal node, so callers need not know which one they hold.
// Subqueries and temporal values are recognised only inside the wrapper.
ParseResult<Value> build_value(Node node) {
  if (node.rule() != HelvoQLRule::value) return build_literal_value(node);
  auto children = node.children();
  if (children.begin() == children.end()) return builder_error("Expected value");
  const Node child = *children.begin();
  switch (child.rule()) {
    case HelvoQLRule::temporal_expr: {
      auto temporal = TAVLO_TRY(build_temporal_value(child));
      return Value(Value::Temporal{std::move(temporal)});
    }
    case HelvoQLRule::subquery_expr: {
      auto subquery = TAVLO_TRY(build_scalar_subquery(child));
      return Value(Value::ScalarSubquery{std::move(subquery)});
    }
    default:
      return build_literal_value(child);
  }
}

// Keys are lower-cased, and options stay in written order with duplicates kept; what a repeated
// key means is left to the consumer.
ParseResult<WithClause> build_with_clause(Node node) {
  WithClause clause;
  for (const Node list : node.children_of(HelvoQLRule::with_option_list)) {
    for (const Node option : list.children_of(HelvoQLRule::with_option)) {
      auto parts = option.children();
      auto it = parts.begin();
      if (it == parts.end()) return builder_error("Expected option key");
      std::string key = ascii_lower((*it).text());
      // Steps from the key to the value node. The literal itself is one level deeper, as the first
      // child of that node.
      if (++it == parts.end()) return builder_error("Expected option value");
      auto inner = (*it).children();
      if (inner.begin() == inner.end()) return builder_error("Expected WITH value");
      const Node literal = *inner.begin();
      // Bare words are handled before the literal builder is called, because `build_literal_value`
      // refuses an identifier as an unknown type.
      if (literal.rule() == HelvoQLRule::identifier) {
        clause.options.push_back(WithOption{
            std::move(key), WithValue(WithValue::Identifier{extract_identifier(literal)})});
        continue;
      }
      auto value = TAVLO_TRY(build_literal_value(literal));
      // Copies the literal over kind by kind, since `WithValue` holds fewer kinds than `Value`.
      // NULL and parameters are valid literals but have no counterpart here, so they reach the
      // last branch and are refused.
      WithValue with;
      if (const auto* i = value.get_if<Value::Integer>()) {
        with = WithValue::Integer{i->value};
      } else if (const auto* f = value.get_if<Value::Float>()) {
        with = WithValue::Float{f->value};
      } else if (auto* str = value.get_if<Value::String>()) {
        with = WithValue::String{std::move(str->value)};
      } else if (const auto* b = value.get_if<Value::Boolean>()) {
        with = WithValue::Boolean{b->value};
      } else if (value.get_if<Value::UnsignedInteger>() != nullptr) {
        // An integer that needed the unsigned kind does not fit the signed WITH integer. It gets a
        // message of its own, as the kind is right and just the size is not.
        return builder_error("WITH value exceeds i64::MAX");
      } else {
        return builder_error("Invalid WITH value type");
      }
      clause.options.push_back(WithOption{std::move(key), std::move(with)});
    }
  }
  return clause;
}

// Builds one operand of a temporal sum from the operand node itself, whereas
// `build_temporal_value` starts from the node around it.
ParseResult<TemporalExpr> build_temporal_expr(Node node) {
  if (node.rule() == HelvoQLRule::now_function) return TemporalExpr(TemporalExpr::Now{});
  if (node.rule() == HelvoQLRule::interval_expr) return build_interval_value(node);
  return builder_error("Expected NOW() or INTERVAL", std::string(node.text()));
}

// Expects a signed whole number and a unit, parted by blanks: '-7 days' gives -7 and Days. The
// unit is stored beside the number and nothing is converted.
ParseResult<TemporalExpr> build_interval_value(Node node) {
  const auto literal = node.first_child(HelvoQLRule::string);
  if (!literal) return builder_error("Expected interval string");
  // Kept in a named string because `pieces` holds views into it, which stay valid only as long as
  // it lives.
  const std::string text = unquote_string(literal->text());
  std::vector<std::string_view> pieces;
  const std::string_view view(text);
  std::size_t at = 0;
  // Runs of blanks count as one separator, and blanks at either end are ignored. For " 7  days "
  // the views cover indexes 1 and 4 to 7; the search from 8 finds only the last blank and ends the
  // loop.
  while (at < view.size()) {
    const std::size_t start = view.find_first_not_of(kBlanks, at);
    if (start == std::string_view::npos) break;
    std::size_t end = view.find_first_of(kBlanks, start);
    if (end == std::string_view::npos) end = view.size();
    pieces.push_back(view.substr(start, end - start));
    at = end;
  }
  // Exactly two pieces are required, so "7days" (one) and "7 days ago" (three) are both refused.
  if (pieces.size() != 2) {
    return builder_error("INTERVAL format: '<number> <unit>' (e.g., '7 days')", text);
  }
  std::string_view magnitude_text = pieces[0];
  if (magnitude_text.starts_with('+')) magnitude_text.remove_prefix(1);
  std::int64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(magnitude_text.data(),
                                         magnitude_text.data() + magnitude_text.size(), magnitude);
  // After the strip "+-7" would read as -7, so the unstripped piece is tested for "+-" as well. A
  // lone "+" leaves nothing to read, and "1.5" stops at the dot, so both are refused.
  if (magnitude_text.empty() || magnitude_text.starts_with("-+") || ec != std::errc() ||
      end != magnitude_text.data() + magnitude_text.size() || pieces[0].starts_with("+-")) {
    return builder_error("Invalid interval magnitude", std::string(pieces[0]));
  }
  std::string unit_text = ascii_lower(pieces[1]);
  // Abbreviations are listed one by one and matched whole. "m" and "min" mean minutes; months have
  // to be spelled "month" or "months".
  static constexpr std::pair<std::string_view, IntervalUnit> kUnits[] = {
      {"s", IntervalUnit::Seconds},      {"sec", IntervalUnit::Seconds},
      {"second", IntervalUnit::Seconds}, {"seconds", IntervalUnit::Seconds},
      {"m", IntervalUnit::Minutes},      {"min", IntervalUnit::Minutes},
      {"minute", IntervalUnit::Minutes}, {"minutes", IntervalUnit::Minutes},
      {"h", IntervalUnit::Hours},        {"hour", IntervalUnit::Hours},
      {"hours", IntervalUnit::Hours},    {"d", IntervalUnit::Days},
      {"day", IntervalUnit::Days},       {"days", IntervalUnit::Days},
      {"w", IntervalUnit::Weeks},        {"week", IntervalUnit::Weeks},
      {"weeks", IntervalUnit::Weeks},    {"month", IntervalUnit::Months},
      {"months", IntervalUnit::Months}};
  // Compares the lower-cased unit, so "Days" matches; the error below reports it as it was
  // written.
  for (const auto& [spelling, unit] : kUnits) {
    if (unit_text == spelling) {
      return TemporalExpr(TemporalExpr::Interval{IntervalValue{magnitude, unit}});
    }
  }
  return builder_error("Unknown interval unit (use: seconds, minutes, hours, days, weeks, months)",
                       std::string(pieces[1]));
}

// Matches the exact text without trimming. Both spellings of "not equal" map to `NotEq`, and "=="
// is refused.
ParseResult<CompareOp> parse_compare_op(std::string_view text) {
  if (text == "=") return CompareOp::Eq;
  if (text == "!=" || text == "<>") return CompareOp::NotEq;
  if (text == ">") return CompareOp::Gt;
  if (text == ">=") return CompareOp::Gte;
  if (text == "<") return CompareOp::Lt;
  if (text == "<=") return CompareOp::Lte;
  return builder_error("Invalid comparison operator", std::string(text));
}

// One unreadable component fails the whole vector, so positions cannot shift through a dropped
// value. A literal without components gives an empty vector, and no dimension is checked here.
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

// A parameter keeps its name without the "$", to be resolved outside this builder; a literal is
// converted to floats at once.
ParseResult<VectorExpr> build_vector_expr(Node node) {
  auto children = node.children();
  if (children.begin() == children.end()) return builder_error("Expected vector expression");
  const Node child = *children.begin();
  if (child.rule() == HelvoQLRule::parameter) {
    return VectorExpr(VectorExpr::Parameter{parameter_name(child.text())});
  }
  if (child.rule() != HelvoQLRule::vector_literal) {
    return builder_error("Expected vector literal or parameter", std::string(child.text()));
  }
  auto values = TAVLO_TRY(build_vector_literal(child));
  return VectorExpr(VectorExpr::Literal{std::move(values)});
}

// Unwraps the outer node and starts at the lowest precedence level, so its first child must be the
// additive expression.
ParseResult<ArithmeticExpr> build_arithmetic_expr(Node node) {
  auto children = node.children();
  if (children.begin() == children.end()) return builder_error("Empty arithmetic expression");
  return build_additive(*children.begin());
}

}  // namespace helvodb::helvoql
