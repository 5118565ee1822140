/*
 * Merges diffs of one container into a single diff, in the internal or the event form, and tells
 * whether a diff is empty and which children it inserts. compose_payload requires both payloads to
 * have the same form, then hands them to compose_state_diff or compose_event_diff, which pick a
 * rule by container kind. The earlier diff is changed in place and the later one is used up.
 * Internal lists go through compose_list_raw, which consumes both deltas piece by piece with
 * pop_delta_item and collects the result through push_out.
 */
#include "vimo/state/events.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "vimo/containers/list_delta.h"
#include "vimo/core/fault.h"

namespace vimo {

namespace {

// Rounding leftovers count as zero: 0.1 + 0.2 - 0.3 leaves about 5.6e-17, below the epsilon of
// about 2.2e-16. A NaN fails the comparison and so counts as a change.
bool counter_is_zero(double delta) {
  return std::fabs(delta) < std::numeric_limits<double>::epsilon();
}

bool state_diff_is_empty(const StateDiff& diff) {
  if (const auto* list = std::get_if<ListRawDiff>(&diff)) return list->items.empty();
  if (const auto* movable = std::get_if<MovableListInnerDelta>(&diff)) {
    return movable->list.empty() && movable->elements.empty();
  }
  if (const auto* map = std::get_if<MapDelta>(&diff)) return map->updates.empty();
  if (const auto* text = std::get_if<RichtextRawDiff>(&diff)) return text->items.empty();
  if (const auto* tree = std::get_if<TreeDelta>(&diff)) return tree->items.empty();
  if (const auto* counter = std::get_if<CounterDiff>(&diff)) return counter_is_zero(counter->delta);
  return true;
}

// Tree diffs compose by running the later items after the earlier ones.
template <class Item>
void append_all(std::vector<Item>& into, std::vector<Item>& later) {
  into.insert(into.end(), std::make_move_iterator(later.begin()),
              std::make_move_iterator(later.end()));
}

// A removal marker (the key is absent at the target) never wins; otherwise the later write
// wins on (lamport, peer), the earlier one on a tie.
void compose_map_delta(MapDelta& earlier, MapDelta later) {
  for (auto& [key, update] : later.updates) {
    auto it = earlier.updates.find(key);
    if (it == earlier.updates.end()) {
      // A key the earlier delta lacks is taken over as it is, even when it carries a removal
      // marker.
      earlier.updates.emplace(key, std::move(update));
      continue;
    }
    if (!update) continue;
    // The null test must come first, since the comparison reads through it->second. With equal
    // lamports the peer decides: (5, peer 1) loses to (5, peer 2).
    if (!it->second ||
        lamport_peer_less(it->second->lamp, it->second->peer, update->lamp, update->peer)) {
      it->second = std::move(update);
    }
  }
}

bool compose_state_diff(StateDiff& earlier, StateDiff later) {
  if (earlier.index() != later.index()) return false;
  if (auto* list = std::get_if<ListRawDiff>(&earlier)) {
    *list = compose_list_raw(*list, std::get<ListRawDiff>(later));
    return true;
  }
  if (auto* map = std::get_if<MapDelta>(&earlier)) {
    compose_map_delta(*map, std::get<MapDelta>(std::move(later)));
    return true;
  }
  if (auto* tree = std::get_if<TreeDelta>(&earlier)) {
    append_all(tree->items, std::get<TreeDelta>(later).items);
    return true;
  }
  // Movable lists, rich text and counters end up here in the internal form, with `earlier`
  // untouched.
  return false;
}

// Keeps the output compact: empty items vanish, and Retain 2 followed by Retain 3 becomes Retain
// 5. Inserts are not joined, as each slice carries its own id.
void push_out(std::vector<ListRawItem>& out, ListRawItem item) {
  if (list_raw_item_len(item) == 0) return;
  if (!out.empty()) {
    if (auto* r = std::get_if<list_diff::Retain>(&item)) {
      if (auto* last = std::get_if<list_diff::Retain>(&out.back())) {
        last->n += r->n;
        return;
      }
    } else if (auto* d = std::get_if<list_diff::Delete>(&item)) {
      if (auto* last = std::get_if<list_diff::Delete>(&out.back())) {
        last->n += d->n;
        return;
      }
    }
  }
  out.push_back(std::move(item));
}

}  // namespace

bool payload_is_empty(const DiffPayload& p) {
  if (const StateDiff* internal = payload_internal(p)) return state_diff_is_empty(*internal);
  if (const EventDiff* external = payload_external(p)) return event_diff_is_empty(*external);
  return true;
}

bool compose_event_diff(EventDiff& earlier, EventDiff later) {
  // Equal indexes guarantee that the std::get calls on `later` below find the matching kind
  // instead of throwing.
  if (earlier.index() != later.index()) return false;
  if (auto* list = std::get_if<ListEventDelta>(&earlier)) {
    *list = compose(*list, std::get<ListEventDelta>(later));
    return true;
  }
  if (auto* text = std::get_if<TextEventDiff>(&earlier)) {
    text->delta.compose(std::get<TextEventDiff>(later).delta);
    return true;
  }
  if (auto* map = std::get_if<MapEventDelta>(&earlier)) {
    for (auto& [key, entry] : std::get<MapEventDelta>(later).updated) {
      // No write order is compared here, unlike in compose_map_delta: the later entry replaces
      // whatever the key held.
      map->updated.insert_or_assign(key, std::move(entry));
    }
    return true;
  }
  if (auto* tree = std::get_if<TreeEventDiff>(&earlier)) {
    append_all(tree->items, std::get<TreeEventDiff>(later).items);
    return true;
  }
  if (auto* counter = std::get_if<CounterEventDiff>(&earlier)) {
    counter->value += std::get<CounterEventDiff>(later).value;
    return true;
  }
  return false;
}

bool compose_payload(DiffPayload& earlier, DiffPayload later) {
  if (earlier.index() != later.index()) return false;
  if (StateDiff* internal = payload_internal(earlier)) {
    return compose_state_diff(*internal, std::get<StateDiff>(std::move(later)));
  }
  if (EventDiff* external = payload_external(earlier)) {
    return compose_event_diff(*external, std::get<EventDiff>(std::move(later)));
  }
  // Two none payloads pass the index check but still give false.
  return false;
}

std::vector<ContainerIdx> event_diff_children(const EventDiff& diff, SharedArena& arena) {
  if (const auto* tree = std::get_if<TreeEventDiff>(&diff)) {
    std::vector<ContainerIdx> out;
    for (const TreeDiffItem& item : tree->items) {
      // Items of other kinds add no child. A created node's map takes its id from the node's own
      // peer and counter.
      if (item.kind != TreeDiffItem::Kind::create) continue;
      out.push_back(arena.register_container(
          ContainerID::normal(item.target.peer, item.target.counter, ContainerType::map())));
    }
    return out;
  }
  return event_diff_inserted_children(diff);
}

// ---- internal list deltas ----

std::size_t list_raw_item_len(const ListRawItem& item) {
  if (const auto* r = std::get_if<list_diff::Retain>(&item)) return r->n;
  if (const auto* d = std::get_if<list_diff::Delete>(&item)) return d->n;
  const auto& values = std::get<list_diff::Insert>(item).slice.values;
  if (const auto* range = std::get_if<SliceRange>(&values)) return range->len();
  return 1;
}

ListRawItem pop_delta_item(std::vector<ListRawItem>& stack, std::optional<std::size_t> limit) {
  // The length is a sentinel, so callers must work with their own limit and not with the length of
  // this item.
  if (stack.empty()) return list_diff::Retain{std::numeric_limits<std::size_t>::max()};
  ListRawItem& last = stack.back();
  if (!limit || list_raw_item_len(last) <= *limit) {
    ListRawItem out = std::move(last);
    stack.pop_back();
    return out;
  }
  const std::size_t n = *limit;
  if (auto* r = std::get_if<list_diff::Retain>(&last)) {
    r->n -= n;
    return list_diff::Retain{n};
  }
  if (auto* d = std::get_if<list_diff::Delete>(&last)) {
    d->n -= n;
    return list_diff::Delete{n};
  }
  auto& insert = std::get<list_diff::Insert>(last);
  auto* range = std::get_if<SliceRange>(&insert.slice.values);
  // A single value has length 1, so it gets here only with limit 0. compose_list_raw avoids that
  // by dropping empty items before it takes the minimum.
  if (!range) internal_fault("not implemented");
  const auto step = static_cast<std::uint32_t>(n);
  list_diff::Insert head{
      SliceWithId{SliceRange{range->start, range->start + step}, insert.slice.id, std::nullopt}};
  // Cutting 2 off a range 10..15 gives the head 10..12 and leaves 12..15. A placeholder range has
  // to keep its start, so it loses the 2 at its end instead; the remaining length is 3 either way.
  if (range->is_placeholder()) {
    range->end -= step;
  } else {
    range->start += step;
  }
  // The head took the old id, so the rest needs the id that lies n units further on.
  insert.slice.id = nth_id(insert.slice.id, n);
  return head;
}

ListRawDiff compose_list_raw(const ListRawDiff& first, const ListRawDiff& second) {
  // Reversed copies put the next item to handle at the back, where it can be popped or shortened
  // cheaply.
  std::vector<ListRawItem> a(first.items.rbegin(), first.items.rend());
  std::vector<ListRawItem> b(second.items.rbegin(), second.items.rend());
  std::vector<ListRawItem> out;
  while (!a.empty() || !b.empty()) {
    // An insert of the second delta uses up nothing the first produced, so it goes out whole.
    if (!b.empty() && std::holds_alternative<list_diff::Insert>(b.back())) {
      push_out(out, pop_delta_item(b, std::nullopt));
      continue;
    }
    // What the first delta deleted was never visible to the second, so no part of `second` may be
    // matched against it.
    if (!a.empty() && std::holds_alternative<list_diff::Delete>(a.back())) {
      push_out(out, pop_delta_item(a, std::nullopt));
      continue;
    }
    const std::size_t la =
        a.empty() ? std::numeric_limits<std::size_t>::max() : list_raw_item_len(a.back());
    const std::size_t lb =
        b.empty() ? std::numeric_limits<std::size_t>::max() : list_raw_item_len(b.back());
    // A zero minimum would split off empty pieces and fault on a single value. An empty stack
    // counts as the maximum length, so pop_back meets only a stack that has items.
    if (la == 0 || lb == 0) {
      (la == 0 ? a : b).pop_back();
      continue;
    }
    // Example: Retain 2, Insert range of 3, composed with Retain 3, Delete 1. The steps take 2, 1,
    // 1 and 1 units: Retain 2, one inserted unit kept, one cancelled by the delete, and the last
    // one kept against the endless retain.
    const std::size_t n = std::min(la, lb);
    ListRawItem x = pop_delta_item(a, n);
    ListRawItem y = pop_delta_item(b, n);
    if (std::holds_alternative<list_diff::Delete>(y)) {
      // Deleting what the first inserted cancels out; deleting what it kept stays a delete.
      if (std::holds_alternative<list_diff::Retain>(x)) push_out(out, list_diff::Delete{n});
    } else if (std::holds_alternative<list_diff::Insert>(x)) {
      push_out(out, std::move(x));
    } else {
      push_out(out, list_diff::Retain{n});
    }
  }
  // A trailing retain changes nothing. One pop is enough because push_out has already joined
  // neighbouring retains.
  if (!out.empty() && std::holds_alternative<list_diff::Retain>(out.back())) out.pop_back();
  return ListRawDiff{std::move(out)};
}

}  // namespace vimo
