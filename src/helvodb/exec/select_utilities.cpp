#include "helvodb/exec/select_utilities.h"

namespace helvodb::exec {

using helvoql::Condition;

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

std::string strip_alias_prefix(std::string_view name,
                               const std::function<bool(std::string_view)>& is_alias) {
  const auto dot = name.find('.');
  if (dot == std::string_view::npos) return std::string(name);
  if (!is_alias(name.substr(0, dot))) return std::string(name);
  return std::string(name.substr(dot + 1));
}

}  // namespace helvodb::exec
