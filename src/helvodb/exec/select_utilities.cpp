/*
 * Small read-only helpers over the query tree. Two of them hand out pointers into the tree they
 * are given instead of copies, so that tree must outlive the result. The others answer from their
 * arguments alone and keep no state.
 */
#include "helvodb/exec/select_utilities.h"

namespace helvodb::exec {

using helvoql::Condition;

// Recurses on the left side of an And and loops on the right, so stack depth grows with left
// nesting and not with a long right-hand chain. For (a AND b) AND c the patterns arrive as a, b,
// c.
void collect_graph_match_conditions(const Condition& condition,
                                    std::vector<const helvoql::GraphPattern*>& out) {
  const Condition* node = &condition;
  while (true) {
    if (const auto* group = node->get_if<Condition::Group>()) {
      node = &*group->inner;
      continue;
    }
    if (const auto* conjunction = node->get_if<Condition::And>()) {
      collect_graph_match_conditions(*conjunction->left, out);
      node = &*conjunction->right;
      continue;
    }
    if (const auto* match = node->get_if<helvoql::GraphMatchPredicate>()) {
      out.push_back(&match->pattern);
    }
    return;
  }
}

bool is_score_aggregate(const helvoql::AggregateFunction& aggregate) {
  if (aggregate.argument.get_if<helvoql::AggregateArg::Score>() != nullptr) return true;
  const auto* column = aggregate.argument.get_if<helvoql::AggregateArg::Column>();
  if (column == nullptr) return false;
  if (aggregate.function_type != helvoql::AggregateType::Avg &&
      aggregate.function_type != helvoql::AggregateType::Max) {
    return false;
  }
  constexpr std::string_view kScore = "score";
  // The equal length checked here keeps the index in the loop below within both strings.
  if (column->name.size() != kScore.size()) return false;
  for (std::size_t i = 0; i < kScore.size(); ++i) {
    const char c = column->name[i];
    // Folds ASCII letters only, so the outcome does not depend on the locale.
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != kScore[i]) return false;
  }
  return true;
}

std::string strip_alias_prefix(std::string_view name,
                               const std::function<bool(std::string_view)>& is_alias) {
  // Only the first dot counts: with alias d, "d.meta.price" becomes "meta.price", while
  // "meta.price" stays whole when meta is no alias.
  const auto dot = name.find('.');
  if (dot == std::string_view::npos) return std::string(name);
  if (!is_alias(name.substr(0, dot))) return std::string(name);
  return std::string(name.substr(dot + 1));
}

const std::vector<helvoql::AggregateFunction>* select_aggregates(
    const helvoql::SelectColumns& columns) {
  if (const auto* list = columns.get_if<helvoql::SelectColumns::Aggregations>()) {
    return &list->aggregations;
  }
  // A mixed list without aggregates yields a pointer to an empty vector, not null, so callers must
  // test for both.
  if (const auto* mixed = columns.get_if<helvoql::SelectColumns::Mixed>())
    return &mixed->aggregations;
  return nullptr;
}

}  // namespace helvodb::exec
