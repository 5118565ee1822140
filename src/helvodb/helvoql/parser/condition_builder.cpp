/*
 * Turns the parse tree of a WHERE clause into a tree of `Condition` values. Control descends
 * through three levels: a fold of OR operands, each of them a fold of AND operands, each of those
 * a primary condition. A primary condition either recurses, for a parenthesised group or NOT, or
 * hands its child to one predicate builder. The predicate builders here mostly read children by
 * position through a `ChildCursor`, so the order of their calls must match the order of the
 * children. Nesting depth travels as an argument, no state outlives a call, and the first error
 * ends the build.
 */
#include "helvodb/helvoql/parser/condition_builder.h"

#include <optional>
#include <vector>

#include "base/error.h"
#include "helvodb/helvoql/parser/match_builder.h"
#include "helvodb/helvoql/parser/query_limits.h"
#include "helvodb/helvoql/parser/value_builder.h"

namespace helvodb::helvoql {

namespace {

// The children of a predicate node, taken one after the other.
class ChildCursor {
 public:
  // Gathers the nodes into a vector first, so that `peek` and `take_rule` can work on a plain
  // index.
  explicit ChildCursor(Node node) {
    for (const Node child : node.children()) children_.push_back(child);
  }
  // At the end it returns nullopt without moving, so it can be called again and gives the same
  // answer.
  std::optional<Node> next() {
    if (at_ >= children_.size()) return std::nullopt;
    return children_[at_++];
  }
  std::optional<Node> peek() const {
    if (at_ >= children_.size()) return std::nullopt;
    return children_[at_];
  }
  // Passes over children until one of `rule`, which is taken.
  std::optional<Node> take_rule(HelvoQLRule rule) {
    // Children passed over are gone for later calls; when nothing matches, the cursor is left at
    // the end.
    while (at_ < children_.size()) {
      const Node child = children_[at_++];
      if (child.rule() == rule) return child;
    }
    return std::nullopt;
  }

 private:
  std::vector<Node> children_;
  // Index of the next child not yet taken; it never exceeds `children_.size()`.
  std::size_t at_ = 0;
};

// The column is found by position, whatever the rule of the child, so this has to be the first
// read from a fresh cursor.
ParseResult<std::string> next_column_name(ChildCursor& cursor) {
  const auto child = cursor.next();
  if (!child) return builder_error("Expected column name");
  return column_name_of(*child);
}

// `message` is used only when no child is left; an error from `build_value` is passed on as it is.
ParseResult<Value> build_next_value(ChildCursor& cursor, std::string message) {
  const auto child = cursor.next();
  if (!child) return builder_error(std::move(message));
  return build_value(*child);
}

// Keeps source order and duplicates. A list without `value` children gives an empty vector, not an
// error.
ParseResult<std::vector<Value>> build_values_of_list(Node list) {
  std::vector<Value> values;
  for (const Node child : list.children()) {
    if (child.rule() != HelvoQLRule::value) continue;
    auto value = TAVLO_TRY(build_value(child));
    values.push_back(std::move(value));
  }
  return values;
}

struct TextMatch {
  std::string column;
  std::string query;
};

// Shared by the MATCH and CONTAINS_TEXT predicates, which differ only in the message and in the
// condition type they wrap the result in.
ParseResult<TextMatch> build_text_match_condition(Node node, std::string missing_message) {
  ChildCursor cursor(node);
  auto column = TAVLO_TRY(next_column_name(cursor));
  const auto text = cursor.next();
  if (!text) return builder_error(std::move(missing_message));
  return TextMatch{std::move(column), unquote_string(text->text())};
}

// Whether the keyword after CONTAINS in `text` is ALL (blanks and comments between).
bool contains_all_keyword(std::string_view text) {
  // Upper-casing first makes the search for both keywords independent of case.
  const std::string upper = ascii_upper(text);
  std::size_t at = upper.find("CONTAINS");
  if (at == std::string::npos) return false;
  // Steps over the 8 letters of CONTAINS. With " CONTAINS -- x\n ALL (" the word is found at 1, so
  // the scan starts at 9, skips the blank, jumps from the comment at 10 past the newline at 14,
  // skips one more blank and finds ALL at 16.
  at += 8;
  while (at < upper.size()) {
    const char c = upper[at];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++at;
    } else if (c == '-' && at + 1 < upper.size() && upper[at + 1] == '-') {
      const std::size_t eol = upper.find('\n', at);
      // A comment with no newline after it runs to the end of the text, so no keyword can follow.
      if (eol == std::string::npos) return false;
      at = eol + 1;
    } else {
      break;
    }
  }
  // `at` is at most `upper.size()` here, which `compare` accepts; at the very end it compares an
  // empty piece and gives false.
  return upper.compare(at, 3, "ALL") == 0;
}

}  // namespace

std::string column_name_of(Node node) {
  if (node.rule() != HelvoQLRule::column_name && node.rule() != HelvoQLRule::where_column) {
    return extract_identifier(node);
  }
  std::string name;
  // Records that an identifier was seen, so the dot goes between identifiers only: `meta` and
  // `tag` give "meta.tag", a lone `meta` stays "meta".
  bool any = false;
  for (const Node child : node.children()) {
    if (child.rule() != HelvoQLRule::identifier) continue;
    if (any) name += '.';
    name += extract_identifier(child);
    any = true;
  }
  // A column node without identifier children falls back to its raw source text.
  return any ? name : std::string(node.text());
}

ParseResult<Condition> build_where_clause(Node node) {
  auto children = node.children();
  // The first child is dereferenced below, which an empty range would not allow.
  if (children.begin() == children.end()) return builder_error("Expected condition");
  // Only the first child is built. Depth starts at 0 here, and everything below adds to it.
  return build_logical_condition(*children.begin(), 0, build_and_condition, Condition::or_of);
}

ParseResult<Condition> build_logical_condition(Node node, std::uint64_t depth,
                                               ChildConditionBuilder child,
                                               ConditionCombiner combine) {
  // Checked before any operand is built, so that the limit stops the recursion on the way down and
  // not after it.
  TAVLO_TRY(check_condition_nesting(depth, node.text()));
  std::optional<Condition> result;
  for (const Node operand : node.children()) {
    auto built = child(operand, depth + 1);
    if (!built) return built;
    // Folds to the left: `a OR b OR c` becomes or_of(or_of(a, b), c). The first operand is taken
    // as it is, so a single one gets no wrapper.
    result = result ? combine(std::move(*result), std::move(*built)) : std::move(*built);
  }
  if (!result) return builder_error("Expected condition");
  return std::move(*result);
}

ParseResult<Condition> build_and_condition(Node node, std::uint64_t depth) {
  // Same fold, one level below OR, which is what makes AND bind tighter. The depth is passed on
  // unchanged because the OR fold has already added 1 for this node.
  return build_logical_condition(node, depth, build_primary_condition, Condition::and_of);
}

ParseResult<Condition> build_primary_condition(Node node, std::uint64_t depth) {
  // Needed here as well as in the fold, because a chain of NOTs recurses through this function
  // alone.
  TAVLO_TRY(check_condition_nesting(depth, node.text()));
  auto children = node.children();
  if (children.begin() == children.end()) return builder_error("Expected primary condition");
  const Node child = *children.begin();
  switch (child.rule()) {
    case HelvoQLRule::or_expr: {
      // A pair of parentheses costs three levels: a primary condition at depth 2 starts the inner
      // OR fold at 3, whose AND fold runs at 4 and whose primary conditions run at 5.
      auto inner = build_logical_condition(child, depth + 1, build_and_condition, Condition::or_of);
      if (!inner) return inner;
      // The parentheses are kept as a `Group` node of their own instead of being dissolved into
      // the inner condition.
      return Condition(Condition::Group{std::move(*inner)});
    }
    case HelvoQLRule::not_expr: {
      auto operand = child.children();
      if (operand.begin() == operand.end()) return builder_error("Expected expression after NOT");
      // The operand is itself a primary node, so NOT covers just the one condition after it and
      // costs a single level of depth.
      auto inner = build_primary_condition(*operand.begin(), depth + 1);
      if (!inner) return inner;
      return Condition(Condition::Not{std::move(*inner)});
    }
    case HelvoQLRule::graph_match_expr:
      return build_graph_match_predicate(child);
    case HelvoQLRule::similarity_expr:
      return build_similarity_condition(child);
    case HelvoQLRule::sparse_vector_search:
      return build_sparse_vector_search(child);
    case HelvoQLRule::vector_search:
      return build_near_condition(child);
    case HelvoQLRule::vector_fused_search:
      return build_vector_search(child);
    case HelvoQLRule::geo_distance_expr:
      return build_geo_distance_condition(child);
    case HelvoQLRule::geo_bbox_expr:
      return build_geo_bbox_condition(child);
    case HelvoQLRule::match_expr:
      return build_match_condition(child);
    case HelvoQLRule::in_expr:
      return build_in_condition(child);
    case HelvoQLRule::between_expr:
      return build_between_condition(child);
    case HelvoQLRule::like_expr:
      return build_like_condition(child);
    case HelvoQLRule::contains_text_expr:
      return build_contains_text_condition(child);
    case HelvoQLRule::contains_expr:
      return build_contains_condition(child);
    case HelvoQLRule::is_null_expr:
      return build_is_null_condition(child);
    case HelvoQLRule::compare_expr:
      return build_comparison(child);
    // Reached by a child rule that has no builder above; the error carries the source text of that
    // child.
    default:
      return builder_error("Unknown condition type", std::string(child.text()));
  }
}

ParseResult<Condition> build_comparison(Node node) {
  ChildCursor cursor(node);
  auto column = TAVLO_TRY(next_column_name(cursor));
  const auto op_node = cursor.next();
  if (!op_node) return builder_error("Expected operator");
  // The operator must be read before the value, since both are simply the next child of the
  // cursor.
  auto op = TAVLO_TRY(parse_compare_op(op_node->text()));
  auto value = TAVLO_TRY(build_next_value(cursor, "Expected value"));
  return Condition(Comparison{std::move(column), op, std::move(value)});
}

ParseResult<Condition> build_in_condition(Node node) {
  ChildCursor cursor(node);
  auto column = TAVLO_TRY(next_column_name(cursor));
  bool negated = false;
  // Peeks first, so that the child is consumed only if it is NOT; otherwise it stays for the
  // search below. `x NOT IN (1, 2)` gives column x, values 1 and 2, and `negated` true.
  if (const auto next = cursor.peek(); next && next->rule() == HelvoQLRule::not_kw) {
    cursor.next();
    negated = true;
  }
  const auto list = cursor.take_rule(HelvoQLRule::value_list);
  if (!list) return builder_error("Expected value list");
  auto values = TAVLO_TRY(build_values_of_list(*list));
  return Condition(InCondition{std::move(column), std::move(values), negated});
}

ParseResult<Condition> build_between_condition(Node node) {
  ChildCursor cursor(node);
  auto column = TAVLO_TRY(next_column_name(cursor));
  // The bounds are kept in the order written and are not compared with each other.
  auto low = TAVLO_TRY(build_next_value(cursor, "Expected low value"));
  auto high = TAVLO_TRY(build_next_value(cursor, "Expected high value"));
  return Condition(BetweenCondition{std::move(column), std::move(low), std::move(high)});
}

ParseResult<Condition> build_like_condition(Node node) {
  ChildCursor cursor(node);
  auto column = TAVLO_TRY(next_column_name(cursor));
  const auto op = cursor.next();
  if (!op) return builder_error("Expected LIKE or ILIKE");
  // An operator text other than ILIKE, in whatever letter case, is treated as the case-sensitive
  // LIKE.
  const bool case_insensitive = ascii_upper(op->text()) == "ILIKE";
  const auto pattern = cursor.next();
  if (!pattern) return builder_error("Expected pattern");
  return Condition(
      LikeCondition{std::move(column), unquote_string(pattern->text()), case_insensitive});
}

ParseResult<Condition> build_is_null_condition(Node node) {
  std::string column;
  // Stays true unless a NOT turns up among the children. They are told apart by rule and not by
  // position, so other tokens are simply passed over.
  bool is_null = true;
  for (const Node child : node.children()) {
    switch (child.rule()) {
      case HelvoQLRule::column_name:
      case HelvoQLRule::where_column:
      case HelvoQLRule::identifier:
        column = column_name_of(child);
        break;
      case HelvoQLRule::not_kw:
        is_null = false;
        break;
      default:
        break;
    }
  }
  if (column.empty()) return builder_error("Expected column name in IS NULL");
  return Condition(IsNullCondition{std::move(column), is_null});
}

ParseResult<Condition> build_match_condition(Node node) {
  auto match = TAVLO_TRY(build_text_match_condition(node, "Expected match query"));
  return Condition(MatchCondition{std::move(match.column), std::move(match.query)});
}

ParseResult<Condition> build_contains_text_condition(Node node) {
  auto match = TAVLO_TRY(build_text_match_condition(node, "Expected CONTAINS_TEXT query"));
  return Condition(ContainsTextCondition{std::move(match.column), std::move(match.query)});
}

ParseResult<Condition> build_contains_condition(Node node) {
  const std::string whole(node.text());
  ChildCursor cursor(node);
  auto column = TAVLO_TRY(next_column_name(cursor));
  // The presence of a list separates the ANY and ALL forms from the single-value form.
  if (node.first_child(HelvoQLRule::value_list)) {
    // The column's own text could hold "contains all": look only past the column.
    const std::size_t after_column = (*node.children().begin()).end() - node.start();
    // The mode comes from the source text, not from a child node; whatever is not ALL counts as
    // `Any`. The offset is relative to this node: if it starts at 20 and its column ends at 24,
    // the search begins at 4.
    const ContainsMode mode = contains_all_keyword(std::string_view(whole).substr(after_column))
                                  ? ContainsMode::All
                                  : ContainsMode::Any;
    // Starts behind the column already taken and skips whatever stands before the list.
    const auto list = cursor.take_rule(HelvoQLRule::value_list);
    if (!list) return builder_error("Expected value list", whole);
    auto values = TAVLO_TRY(build_values_of_list(*list));
    return Condition(ContainsCondition{std::move(column), mode, std::move(values)});
  }
  auto value = TAVLO_TRY(build_next_value(cursor, "Expected value after CONTAINS"));
  std::vector<Value> values;
  values.push_back(std::move(value));
  // The single form also uses a vector, here with exactly one element, so all three modes share
  // one shape.
  return Condition(ContainsCondition{std::move(column), ContainsMode::Single, std::move(values)});
}

}  // namespace helvodb::helvoql
