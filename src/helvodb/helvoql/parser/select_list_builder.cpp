/*
 * Builds the output side of a SELECT: its column list, aggregates, window functions, HAVING and
 * ORDER BY. Most builders walk a node's children into optionals and then report whichever required
 * part stayed empty, so the order of the children hardly matters. Aggregates in the select list,
 * HAVING and ORDER BY all go through build_aggregate_function, which keeps their argument rules
 * the same. Select items are sorted into one list per kind, and that result is narrowed to a
 * simpler form when a single kind was used.
 */
#include "helvodb/helvoql/parser/select_list_builder.h"

#include <optional>
#include <vector>

#include "base/error.h"
#include "helvodb/helvoql/parser/value_builder.h"

namespace helvodb::helvoql {

namespace {

// build_aggregate_function indexes this by the numeric value of AggregateType, so the order here
// must follow that enum. The names appear in error texts.
constexpr std::string_view kAggregateNames[] = {"Count", "Sum", "Avg", "Min", "Max", "First"};

// Inner blanks stay: for "  a b " first is 2 and the last non-blank is 4, so the length is 3 and
// the result is "a b". Once a first non-blank exists the second search must find one too, so only
// the first result is tested.
std::string_view trim_blanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n\f\v";
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// Later identifiers overwrite earlier ones; without any, the result is empty, which callers treat
// as no alias or no qualifier.
std::optional<std::string> last_identifier(Node node) {
  std::optional<std::string> name;
  for (const Node id : node.children_of(HelvoQLRule::identifier)) name = extract_identifier(id);
  return name;
}

ParseResult<AggregateFunction> build_aggregation_item(Node node) {
  std::optional<AggregateFunction> aggregate;
  std::optional<std::string> alias;
  for (const Node child : node.children()) {
    if (child.rule() == HelvoQLRule::aggregate_function) {
      auto built = build_aggregate_function(child);
      if (!built) return built;
      aggregate = std::move(*built);
    } else if (child.rule() == HelvoQLRule::identifier) {
      alias = extract_identifier(child);
    }
  }
  if (!aggregate) return builder_error("Expected aggregate function");
  // build_aggregate_function leaves the alias empty, since HAVING and ORDER BY use it as well; the
  // select item adds its alias here.
  aggregate->alias = std::move(alias);
  return std::move(*aggregate);
}

// Both parts are optional. Their fields are assigned only when the clause is present, and the
// items keep source order, which matters for sorting.
ParseResult<OverClause> build_over_clause(Node node) {
  OverClause over;
  for (const Node child : node.children()) {
    if (child.rule() == HelvoQLRule::partition_by_clause) {
      std::vector<std::string> partition;
      for (const Node list : child.children_of(HelvoQLRule::partition_by_list)) {
        for (const Node column : list.children_of(HelvoQLRule::column_name)) {
          partition.push_back(normalize_column_name(column.text()));
        }
      }
      over.partition_by = std::move(partition);
    } else if (child.rule() == HelvoQLRule::window_order_by_clause) {
      std::vector<WindowOrderBy> order;
      for (const Node item : child.children_of(HelvoQLRule::window_order_by_item)) {
        std::optional<std::string> column;
        bool descending = false;
        for (const Node part : item.children()) {
          if (part.rule() == HelvoQLRule::sort_direction) {
            // Any direction other than DESC counts as ascending, as does a missing one.
            descending = ascii_upper(part.text()) == "DESC";
          } else if (part.rule() == HelvoQLRule::window_order_by_expr) {
            for (const Node expr : part.children()) {
              // Ordering by similarity has no field of its own in WindowOrderBy; it is stored as
              // the column name "similarity".
              if (expr.rule() == HelvoQLRule::order_by_similarity_bare) column = "similarity";
              if (expr.rule() == HelvoQLRule::column_name) {
                column = normalize_column_name(expr.text());
              }
            }
          }
        }
        if (!column) return builder_error("Expected column name in window ORDER BY");
        order.push_back(WindowOrderBy{std::move(*column), descending});
      }
      over.order_by = std::move(order);
    }
  }
  return over;
}

// The function name is matched without regard to ASCII case. Both the function call and an OVER
// clause are required; only the alias may be absent.
ParseResult<WindowFunction> build_window_item(Node node) {
  std::optional<WindowFunctionType> type;
  std::optional<OverClause> over;
  std::optional<std::string> alias;
  for (const Node child : node.children()) {
    if (child.rule() == HelvoQLRule::window_function_call) {
      const auto name = child.first_child(HelvoQLRule::window_function_name);
      if (!name) return builder_error("Expected window function name");
      const std::string upper = ascii_upper(name->text());
      if (upper == "ROW_NUMBER") {
        type = WindowFunctionType::RowNumber;
      } else if (upper == "RANK") {
        type = WindowFunctionType::Rank;
      } else if (upper == "DENSE_RANK") {
        type = WindowFunctionType::DenseRank;
      } else {
        return builder_error("Unknown window function", upper);
      }
    } else if (child.rule() == HelvoQLRule::over_clause) {
      auto built = TAVLO_TRY(build_over_clause(child));
      over = std::move(built);
    } else if (child.rule() == HelvoQLRule::identifier) {
      alias = extract_identifier(child);
    }
  }
  if (!type) return builder_error("Expected window function");
  if (!over) return builder_error("Expected OVER clause");
  return WindowFunction{*type, std::move(*over), std::move(alias)};
}

}  // namespace

// Only the first child is examined. If it is not an item list, or there is no child, the result is
// all columns.
ParseResult<SelectColumns> build_select_list(Node node) {
  auto children = node.children();
  if (children.begin() != children.end() &&
      (*children.begin()).rule() == HelvoQLRule::select_item_list) {
    return build_select_columns(*children.begin());
  }
  return SelectColumns(SelectColumns::All{});
}

// Source order survives only within a kind: a column, an aggregate and another column become two
// columns and one aggregate, with nothing recording that the aggregate stood between them.
ParseResult<SelectColumns> build_select_columns(Node node) {
  SelectColumns::Mixed mixed;
  for (const Node item : node.children_of(HelvoQLRule::select_item)) {
    for (const Node child : item.children()) {
      switch (child.rule()) {
        case HelvoQLRule::column: {
          std::vector<Node> parts;
          for (const Node part : child.children()) parts.push_back(part);
          if (parts.empty()) return builder_error("Expected column name");
          // The first part is the column and the second, if present, its alias. The column may be
          // dotted and goes through normalize_column_name, while the alias is a plain identifier.
          Column column{normalize_column_name(parts[0].text()), std::nullopt};
          if (parts.size() > 1) column.alias = extract_identifier(parts[1]);
          mixed.columns.push_back(std::move(column));
          break;
        }
        case HelvoQLRule::similarity_select:
          mixed.similarity_scores.push_back(SimilarityScoreExpr{last_identifier(child)});
          break;
        case HelvoQLRule::qualified_wildcard:
          mixed.qualified_wildcards.push_back(last_identifier(child).value_or(std::string()));
          break;
        case HelvoQLRule::aggregation_item: {
          auto aggregate = TAVLO_TRY(build_aggregation_item(child));
          mixed.aggregations.push_back(std::move(aggregate));
          break;
        }
        case HelvoQLRule::window_item: {
          auto window = TAVLO_TRY(build_window_item(child));
          mixed.window_functions.push_back(std::move(window));
          break;
        }
        default:
          break;
      }
    }
  }
  // Each comparison adds 0 or 1, so this counts the kinds in use, not the items: three columns
  // give 1, and a column with an aggregate gives 2.
  const int kinds = !mixed.columns.empty() + !mixed.aggregations.empty() +
                    !mixed.similarity_scores.empty() + !mixed.qualified_wildcards.empty() +
                    !mixed.window_functions.empty();
  if (kinds == 1) {
    if (!mixed.columns.empty())
      return SelectColumns(SelectColumns::Columns{std::move(mixed.columns)});
    if (!mixed.aggregations.empty()) {
      return SelectColumns(SelectColumns::Aggregations{std::move(mixed.aggregations)});
    }
    // The single forms for similarity and qualified wildcards hold one item. Two similarity scores
    // still make one kind, but they fall through to the mixed form so that neither is lost. Window
    // functions have no single form and end there as well.
    if (mixed.similarity_scores.size() == 1) {
      return SelectColumns(SelectColumns::SimilarityScore{std::move(mixed.similarity_scores[0])});
    }
    if (mixed.qualified_wildcards.size() == 1) {
      return SelectColumns(
          SelectColumns::QualifiedWildcard{std::move(mixed.qualified_wildcards[0])});
    }
  }
  return SelectColumns(std::move(mixed));
}

// Type and argument are gathered first and checked together after the loop, because whether "*" is
// allowed depends on both.
ParseResult<AggregateFunction> build_aggregate_function(Node node) {
  AggregateType type = AggregateType::Count;
  bool has_type = false;
  std::optional<AggregateArg> argument;
  for (const Node child : node.children()) {
    if (child.rule() == HelvoQLRule::aggregate_type) {
      const std::string upper = ascii_upper(child.text());
      static constexpr std::pair<std::string_view, AggregateType> kTypes[] = {
          {"COUNT", AggregateType::Count}, {"SUM", AggregateType::Sum},
          {"AVG", AggregateType::Avg},     {"MIN", AggregateType::Min},
          {"MAX", AggregateType::Max},     {"FIRST", AggregateType::First}};
      has_type = false;
      for (const auto& [name, value] : kTypes) {
        if (upper == name) {
          type = value;
          has_type = true;
        }
      }
      if (!has_type) return builder_error("Unknown aggregate function", upper);
    } else if (child.rule() == HelvoQLRule::aggregate_arg) {
      // The node's text may carry blanks around the argument, and they would defeat the
      // comparisons with "*" and SCORE.
      const std::string_view text = trim_blanks(child.text());
      if (text == "*") {
        // The length test rules out most arguments before an upper-cased copy is made. A column
        // name that reads "score" in any case is therefore taken as the score argument.
        argument = AggregateArg(AggregateArg::Wildcard{});
      } else if (text.size() == 5 && ascii_upper(text) == "SCORE") {
        argument = AggregateArg(AggregateArg::Score{});
      } else {
        // The column keeps its trimmed source text; quotes are not removed here, unlike for plain
        // select columns.
        argument = AggregateArg(AggregateArg::Column{std::string(text)});
      }
    }
  }
  if (!has_type) return builder_error("Expected aggregate type");
  if (!argument) return builder_error("Expected aggregate argument");
  // Only COUNT takes "*". For SUM the error reads "Sum(*) is invalid - only COUNT(*) accepts *.
  // Use Sum(column_name) instead"; FIRST has its own wording.
  if (argument->get_if<AggregateArg::Wildcard>() != nullptr && type != AggregateType::Count) {
    const std::string name(kAggregateNames[static_cast<int>(type)]);
    if (type == AggregateType::First) {
      return builder_error("FIRST does not accept wildcard argument (*)", name + "(*)");
    }
    return builder_error(
        name + "(*) is invalid - only COUNT(*) accepts *. Use " + name + "(column_name) instead",
        name + "(*)");
  }
  return AggregateFunction{type, std::move(*argument), std::nullopt};
}

// Conditions and the operators between them go into two separate lists in source order. Two terms
// joined by AND give two conditions and one operator; no grouping or precedence is worked out
// here.
ParseResult<HavingClause> build_having_clause(Node node) {
  HavingClause having;
  for (const Node condition : node.children_of(HelvoQLRule::having_condition)) {
    for (const Node child : condition.children()) {
      if (child.rule() == HelvoQLRule::having_logical_op) {
        const std::string upper = ascii_upper(child.text());
        if (upper == "AND") having.operators.push_back(LogicalOp::And);
        if (upper == "OR") having.operators.push_back(LogicalOp::Or);
        continue;
      }
      if (child.rule() != HelvoQLRule::having_term) continue;
      // Declared inside the loop so that each term starts empty; a part missing from one term
      // cannot be filled by the term before it.
      std::optional<AggregateFunction> aggregate;
      std::optional<CompareOp> op;
      std::optional<Value> value;
      for (const Node part : child.children()) {
        if (part.rule() == HelvoQLRule::aggregate_function) {
          auto built = TAVLO_TRY(build_aggregate_function(part));
          aggregate = std::move(built);
        } else if (part.rule() == HelvoQLRule::compare_op) {
          auto parsed = TAVLO_TRY(parse_compare_op(part.text()));
          op = parsed;
        } else if (part.rule() == HelvoQLRule::value) {
          auto built = TAVLO_TRY(build_value(part));
          value = std::move(built);
        }
      }
      if (!aggregate) return builder_error("HAVING requires aggregate function");
      if (!op) return builder_error("HAVING requires comparison operator");
      if (!value) return builder_error("HAVING requires value");
      having.conditions.push_back(HavingCondition{std::move(*aggregate), *op, std::move(*value)});
    }
  }
  return having;
}

// The direction is settled only after all children of an item are read: a written ASC or DESC
// wins, otherwise the default of the expression applies.
ParseResult<std::vector<SelectOrderBy>> build_order_by_item(Node node) {
  std::vector<SelectOrderBy> items;
  for (const Node item : node.children_of(HelvoQLRule::order_by_item)) {
    std::optional<OrderByExpr> expr;
    bool default_descending = false;
    std::optional<bool> explicit_descending;
    for (const Node child : item.children()) {
      if (child.rule() == HelvoQLRule::sort_direction) {
        explicit_descending = ascii_upper(child.text()) == "DESC";
        continue;
      }
      if (child.rule() != HelvoQLRule::order_by_expr) continue;
      std::optional<OrderByExpr> built;
      for (const Node part : child.children()) {
        if (part.rule() == HelvoQLRule::property_access) {
          // Property paths keep their source text, with no unquoting.
          built = OrderByExpr(OrderByExpr::Field{std::string(part.text())});
        } else if (part.rule() == HelvoQLRule::order_by_arithmetic) {
          auto arithmetic = TAVLO_TRY(build_arithmetic_expr(part));
          // An arithmetic node that is just one variable or one similarity call is unwrapped, so
          // later code sees a field or similarity order rather than arithmetic around it.
          if (auto* variable = arithmetic.get_if<ArithmeticExpr::Variable>()) {
            built = OrderByExpr(OrderByExpr::Field{std::move(variable->name)});
          } else if (auto* similarity = arithmetic.get_if<ArithmeticExpr::Similarity>()) {
            built = std::move(*similarity->expr);
            // A bare similarity order defaults to descending, so the highest scores come first.
            // Similarity inside a larger expression stays arithmetic and defaults to ascending.
            default_descending = true;
          } else {
            built = OrderByExpr(OrderByExpr::Arithmetic{std::move(arithmetic)});
          }
        } else if (part.rule() == HelvoQLRule::aggregate_function) {
          auto aggregate = TAVLO_TRY(build_aggregate_function(part));
          built = OrderByExpr(OrderByExpr::Aggregate{std::move(aggregate)});
        } else {
          continue;
        }
        // The first recognised part is the expression; unrecognised parts are skipped by the
        // continue above and do not reach this break.
        break;
      }
      if (!built) return builder_error("Invalid ORDER BY expression");
      expr = std::move(built);
    }
    if (!expr) return builder_error("Expected ORDER BY expression");
    // An explicit ASC stores false, which still overrides a descending default because value_or
    // tests for presence, not truth.
    items.push_back(
        SelectOrderBy{std::move(*expr), explicit_descending.value_or(default_descending)});
  }
  return items;
}

// Each part of a dotted name is unquoted on its own and the dots are put back. For "t.col" the
// first dot is at 1, giving "t", and start becomes 2 for "col".
std::string normalize_column_name(std::string_view text) {
  if (text.find('.') == std::string_view::npos) return unquote_identifier(text);
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    // For the last part dot is npos, so the length is far too large; substr cuts it off at the end
    // of the text.
    out += unquote_identifier(text.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    out += '.';
    start = dot + 1;
  }
  return out;
}

}  // namespace helvodb::helvoql
