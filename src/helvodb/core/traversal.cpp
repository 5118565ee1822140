/*
 * Seeds a breadth-first traversal and replaces the label list of a request.
 */
#include "helvodb/core/traversal.h"

namespace helvodb {

BfsTraversal::BfsTraversal(std::uint64_t start_node, BfsConfig config)
    : settings(std::move(config)), start(start_node) {
  // The labels are read from settings because config has already been moved from.
  relationship_types.reserve(settings.relationship_types.size());
  for (const std::string& name : settings.relationship_types) relationship_types.insert(name);
  visited.insert(start_node);
  queue.emplace_back(start_node, 0);
}

TraversalRequest TraversalRequest::with_rel_types(std::vector<std::string> types) && {
  relationship_types = std::move(types);
  return std::move(*this);
}

// Works on a copy so that a named request keeps its own labels; the overload for temporaries
// reuses the object's storage instead.
TraversalRequest TraversalRequest::with_rel_types(std::vector<std::string> types) const& {
  TraversalRequest copy = *this;
  copy.relationship_types = std::move(types);
  return copy;
}

}  // namespace helvodb
