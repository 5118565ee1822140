/*
 * Rewrites and reads WHERE trees for MATCH without changing the caller's tree: the two strip
 * functions for conditions return a new one, and the collector only appends to a vector. Column
 * names are cut at their first full stop throughout, but stripping asks a predicate whether the
 * prefix is an alias, while collecting takes any non-empty prefix as one.
 */
#include "helvodb/helvoql/ast/match_rewrite.h"

#include "helvodb/helvoql/ast/condition_functions.h"

namespace helvodb::helvoql {

// With "n" accepted, "n.address.city" gives "address.city"; text without a full stop is returned
// whole and the predicate is not called.
std::string strip_alias_prefix(std::string_view text, const AliasPredicate& is_alias) {
  const auto dot = text.find('.');
  if (dot != std::string_view::npos && is_alias(text.substr(0, dot)))
    return std::string(text.substr(dot + 1));
  return std::string(text);
}

Condition strip_condition_alias(Condition condition, const AliasPredicate& is_alias) {
  // The result is a new string, complete before the assignment, so the view into `column` is not
  // read after its text is replaced.
  auto strip = [&](std::string& column) { column = strip_alias_prefix(column, is_alias); };
  std::visit(
      [&](auto& leaf) {
        using T = std::decay_t<decltype(leaf)>;
        if constexpr (std::is_same_v<T, InCondition> || std::is_same_v<T, BetweenCondition> ||
                      std::is_same_v<T, LikeCondition> || std::is_same_v<T, IsNullCondition> ||
                      std::is_same_v<T, MatchCondition> || std::is_same_v<T, ContainsCondition> ||
                      std::is_same_v<T, ContainsTextCondition> ||
                      std::is_same_v<T, GeoDistanceCondition> ||
                      std::is_same_v<T, GeoBboxCondition>) {
          strip(leaf.column);
        }
      },
      condition.node);
  return condition;
}

std::optional<Condition> strip_similarity_conditions(const Condition& condition) {
  return strip_conditions(
      condition, [](Condition::Kind kind) { return kind == Condition::Kind::Similarity; }, false);
}

namespace {

// "alias.property" split at its first full stop; nothing when either side is empty.
std::optional<std::pair<std::string, std::string>> split_qualified(const std::string& column) {
  const auto dot = column.find('.');
  // "n.a.b" gives "n" and "a.b"; "age", ".age" and "n." give nothing.
  if (dot == std::string::npos || dot == 0 || dot + 1 == column.size()) return std::nullopt;
  return std::pair{column.substr(0, dot), column.substr(dot + 1)};
}

std::optional<JsonValue> bound_json(const Value& value, const QueryParameters& parameters,
                                    const WallClock& clock) {
  auto resolved = resolve_parameter_value(value, parameters);
  if (!resolved) return std::nullopt;
  return resolved->to_json(clock);
}

}  // namespace

void collect_property_terms(const Condition& condition, const QueryParameters& parameters,
                            std::vector<PropertyTerm>& terms, const WallClock& clock) {
  const Condition* c = &condition;
  // Recursion takes the left side and the loop goes on with the right, so terms come out left to
  // right and only left nesting deepens the stack.
  while (true) {
    if (const auto* group = c->get_if<Condition::Group>()) {
      c = &*group->inner;
    } else if (const auto* both = c->get_if<Condition::And>()) {
      collect_property_terms(*both->left, parameters, terms, clock);
      c = &*both->right;
    } else {
      // An Or or a Not ends the walk here, since a test beneath one need not hold for the whole
      // condition to be true.
      break;
    }
  }
  if (const auto* cmp = c->get_if<Comparison>()) {
    auto names = split_qualified(cmp->column);
    // PropertyPredicate has no kind for inequality, so NotEq leaves here and its label in the
    // switch below is never reached.
    if (!names || cmp->op == CompareOp::NotEq) return;
    auto value = bound_json(cmp->value, parameters, clock);
    if (!value) return;
    PropertyPredicate::Kind kind = PropertyPredicate::Kind::Eq;
    switch (cmp->op) {
      case CompareOp::Eq:
      case CompareOp::NotEq:
        kind = PropertyPredicate::Kind::Eq;
        break;
      case CompareOp::Gt:
        kind = PropertyPredicate::Kind::Gt;
        break;
      case CompareOp::Gte:
        kind = PropertyPredicate::Kind::Gte;
        break;
      case CompareOp::Lt:
        kind = PropertyPredicate::Kind::Lt;
        break;
      case CompareOp::Lte:
        kind = PropertyPredicate::Kind::Lte;
        break;
    }
    terms.push_back({std::move(names->first),
                     std::move(names->second),
                     {kind, std::move(*value), JsonValue()}});
  } else if (const auto* between = c->get_if<BetweenCondition>()) {
    // `n.age BETWEEN 18 AND 30` gives alias "n", property "age" and a Range from 18 to 30. Both
    // ends must resolve before anything is appended, so a half-open range never comes out.
    auto names = split_qualified(between->column);
    if (!names) return;
    auto low = bound_json(between->low, parameters, clock);
    if (!low) return;
    auto high = bound_json(between->high, parameters, clock);
    if (!high) return;
    terms.push_back({std::move(names->first),
                     std::move(names->second),
                     {PropertyPredicate::Kind::Range, std::move(*low), std::move(*high)}});
  }
}

void collect_property_terms(const Condition& condition, const QueryParameters& parameters,
                            std::vector<PropertyTerm>& terms) {
  collect_property_terms(condition, parameters, terms, system_wall_clock());
}

}  // namespace helvodb::helvoql
