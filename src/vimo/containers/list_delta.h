#pragma once
// Helpers of the list kinds. Building list event deltas: appending pieces in canonical form (joined
// runs, at most 8 values per insert item) and composing a delta with one that applies after it. The
// movable list builds its events piece by piece, each piece in the indexes of the list as it stands
// at that moment, so pieces are composed rather than concatenated.

#include <cstddef>
#include <utility>
#include <vector>

#include "vimo/containers/container_state.h"

namespace vimo {

inline constexpr std::size_t kMaxInsertValues = 8;

void push_retain(ListEventDelta& delta, std::size_t n);
void push_delete(ListEventDelta& delta, std::size_t n);
void push_insert(ListEventDelta& delta, EventValue value, bool from_move = false);
void push_inserts(ListEventDelta& delta, std::vector<EventValue> values, bool from_move = false);
// Drops a trailing retain, which changes nothing.
void chop(ListEventDelta& delta);

// The delta that does `first` and then `second` (second's indexes count the list after first).
ListEventDelta compose(const ListEventDelta& first, const ListEventDelta& second);

// A value as events report it: a container is registered in the arena and named by its index.
EventValue to_event_value(SharedArena& arena, VimoValue value);

// The values a local list insert carries, out of the arena's value table (a placeholder slice
// is an internal fault: local ops always carry their values).
std::vector<VimoValue> local_insert_values(const list_op::Insert& insert, SharedArena& arena);

// The positions [start, end) a delete span removes: forward from pos for a positive length,
// backward ending at pos otherwise (a length of 0 removes nothing).
std::pair<std::size_t, std::size_t> delete_span_range(const DeleteSpan& span);

// The id of the k-th atom of an op whose first atom is `first`.
inline IdFull nth_id(const IdFull& first, std::size_t k) {
  return IdFull{first.peer, first.counter + static_cast<Counter>(k),
                first.lamport + static_cast<Lamport>(k)};
}

}  // namespace vimo
