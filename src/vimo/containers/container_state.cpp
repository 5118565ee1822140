/*
 * Answers questions about finished event diffs from their contents alone: whether two text diffs
 * match, whether a diff carries anything, and which child containers it inserts. Each function
 * tests the variant's alternatives in turn, and kinds it does not name fall through to a default
 * answer.
 */
#include "vimo/containers/container_state.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vimo {

bool operator==(const TextEventDiff& a, const TextEventDiff& b) {
  const auto x = a.delta.items();
  const auto y = b.delta.items();
  // Deltas split into different numbers of items are unequal, even if their joined text agrees.
  return std::ranges::equal(x, y, [](const auto& p, const auto& q) {
    return p.retain == q.retain && p.len == q.len && p.del == q.del && p.value == q.value &&
           p.attr == q.attr;
  });
}

bool event_diff_is_empty(const EventDiff& diff) {
  if (const auto* list = std::get_if<ListEventDelta>(&diff)) return list->items.empty();
  if (const auto* text = std::get_if<TextEventDiff>(&diff)) return text->delta.empty();
  if (const auto* map = std::get_if<MapEventDelta>(&diff)) return map->updated.empty();
  if (const auto* tree = std::get_if<TreeEventDiff>(&diff)) return tree->items.empty();
  if (const auto* counter = std::get_if<CounterEventDiff>(&diff)) {
    // The bound is absolute, about 2.2e-16: 1e-17 counts as empty, while -0.5 does not.
    return std::fabs(counter->value) < std::numeric_limits<double>::epsilon();
  }
  return true;
}

std::vector<ContainerIdx> event_diff_inserted_children(const EventDiff& diff) {
  std::vector<ContainerIdx> out;
  if (const auto* list = std::get_if<ListEventDelta>(&diff)) {
    for (const auto& item : list->items) {
      if (const auto* insert = std::get_if<list_event::Insert>(&item)) {
        for (const auto& v : insert->values) {
          if (v.container) out.push_back(*v.container);
        }
      }
    }
  } else if (const auto* map = std::get_if<MapEventDelta>(&diff)) {
    for (const auto& [key, entry] : map->updated) {
      // A deletion has no value, so that is tested before its container is read.
      if (entry.value && entry.value->container) out.push_back(*entry.value->container);
    }
  }
  return out;
}

}  // namespace vimo
