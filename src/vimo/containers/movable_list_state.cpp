/*
 * Keeps a list in which places and values are separate: an item is a place, an element is a value
 * with its own id, and each refers to the other. An item without an element is dead: it counts in
 * op coordinates but not in user coordinates, and much of the code converts between the two. Local
 * ops edit the state directly; diffs run through apply, which deletes items, inserts items, then
 * updates elements, composing an event on the way if asked. The tree, the item index, the element
 * store and the child map describe one list and have to change together.
 */
#include "vimo/containers/movable_list_state.h"

#include <string>

#include "vimo/containers/list_delta.h"
#include "vimo/containers/state_codec.h"
#include "vimo/core/fault.h"
#include "vimo/core/value_forms.h"
#include "vimo/encoding/encoding_arenas.h"

namespace vimo {

namespace {

const MovableListInnerDelta& inner_delta(const StateDiff& diff) {
  const auto* delta = std::get_if<MovableListInnerDelta>(&diff);
  if (!delta) internal_fault("internal error: entered unreachable code");
  return *delta;
}

CompactIdLp compact_list(IdLp id) {
  auto out = CompactIdLp::make(id.peer, id.lamport);
  if (!out) internal_fault("movable list element id has the reserved lamport");
  return *out;
}

// One piece of an event: retain `at`, then `tail`.
ListEventDelta piece_at(std::size_t at) {
  ListEventDelta piece;
  push_retain(piece, at);
  return piece;
}

}  // namespace

// ---- reading ----

std::size_t MovableListState::user_index(LeafHandle leaf) const {
  // A dead item has no width here, so its index is the number of live items before it.
  // pos_change_to_indexes relies on that for an item that has just died.
  return *tree_.index_of<UserUnit>(Cursor{leaf, 0});
}

LeafHandle MovableListState::leaf_at_op_index(std::size_t op_index) const {
  // Right bias picks the item that starts at the index, not the one that ends there. An index
  // equal to the item count faults, so a caller that allows the end tests for it first, as
  // user_index_of_op_index does.
  const auto found = tree_.find_index<AllUnit>(op_index, Bias::right);
  if (!found || !found->found) internal_fault("movable list op index out of range");
  return found->cursor.leaf;
}

LeafHandle MovableListState::leaf_at_user_index(std::size_t index) const {
  const auto found = tree_.find_index<UserUnit>(index, Bias::right);
  if (!found || !found->found) internal_fault("movable list index out of range");
  return found->cursor.leaf;
}

// For the items A (live), X (dead) and B (live), op indexes 0, 1, 2 and 3 give user indexes 0, 1,
// 1 and 2. The end is a legal input because apply asks for the index just behind a deleted run.
std::size_t MovableListState::user_index_of_op_index(std::size_t op_index) const {
  if (op_index >= len_with_dead()) return len();
  return user_index(leaf_at_op_index(op_index));
}

const VimoValue& MovableListState::get(std::size_t index) const {
  if (index >= len()) internal_fault("movable list index out of range");
  // The slot kept in the item leads to the element without a lookup by id. It has a meaning only
  // while pointed_by is set, which holds for an item found by user index.
  return elements_.at_slot(tree_.get(leaf_at_user_index(index))->slot).value;
}

CompactIdLp MovableListState::element_at(std::size_t index) const {
  if (index >= len()) internal_fault("movable list index out of range");
  return *tree_.get(leaf_at_user_index(index))->pointed_by;
}

const MovableListElement* MovableListState::element(CompactIdLp id) const {
  return elements_.find(id);
}

// ---- building blocks ----

LeafHandle MovableListState::insert_list_item(std::size_t op_index, IdFull id) {
  // The item starts out dead, with a slot of 0 that must not be read. It changes no user index
  // until set_element_pos points it at an element.
  const auto at =
      tree_.insert_at_index<AllUnit>(op_index, MovableListItem{id, std::nullopt, 0}, Bias::left);
  item_index_.set(id.idlp(), at->at.leaf);
  return at->at.leaf;
}

// Writes the value without comparing write ids; callers decide beforehand whether it wins. An
// unknown element is created without a position, so it stays unseen until set_element_pos places
// it, and the answer is then nullopt instead of an old value.
std::optional<VimoValue> MovableListState::set_element(CompactIdLp elem, VimoValue value,
                                                       IdLp value_id) {
  if (const ContainerID* child = value.as_container())
    child_elements_.insert_or_assign(*child, elem);
  MovableListElement* at = elements_.find(elem);
  if (!at) {
    elements_.set(elem, MovableListElement{std::move(value), value_id, std::nullopt});
    return std::nullopt;
  }
  if (const ContainerID* old_child = at->value.as_container()) {
    // If the same child is set again, the pair renewed above has to survive; only a different old
    // child loses its pair.
    if (!(at->value == value)) child_elements_.erase(*old_child);
  }
  at->value_id = value_id;
  return std::exchange(at->value, std::move(value));
}

// False also for an item that is not in the list, so a true answer means that the item exists and
// can be taken.
bool MovableListState::item_is_dead(IdLp pos) const {
  const LeafHandle* item = item_index_.find(pos);
  return item != nullptr && !tree_.get(*item)->pointed_by;
}

// Moves the element to the item `pos` and reports which leaves were touched. The position is
// recorded even if the list has no such item; new_leaf then stays empty. The element has to exist
// already, so set_element comes first for a new one.
MovableListState::PosChange MovableListState::set_element_pos(CompactIdLp elem, IdLp pos,
                                                              bool remove_old) {
  PosChange change;
  const std::optional<std::uint32_t> slot = elements_.slot_of(elem);
  if (!slot) internal_fault("movable list element is missing");
  MovableListElement& element = elements_.at_slot(*slot);
  if (element.pos && *element.pos == pos) {
    // Already placed there, while its item was gone; a checkout that brings the item back
    // points it at the element again.
    if (const LeafHandle* item = item_index_.find(pos)) {
      (void)tree_.update_leaf(*item, [&](MovableListItem& it) {
        if (it.pointed_by) return;
        it.pointed_by = elem;
        it.slot = *slot;
        change.new_leaf = *item;
        change.new_was_dead = true;
      });
    }
    return change;
  }
  const std::optional<IdLp> old_pos = std::exchange(element.pos, pos);
  if (const LeafHandle* item = item_index_.find(pos)) {
    change.new_leaf = *item;
    (void)tree_.update_leaf(*item, [&](MovableListItem& it) {
      // Has to be read before pointed_by is set: it tells an item that becomes visible now from
      // one that was showing already.
      change.new_was_dead = !it.pointed_by.has_value();
      it.pointed_by = elem;
      it.slot = *slot;
    });
  }
  if (old_pos) {
    if (const LeafHandle* item = item_index_.find(*old_pos)) {
      const LeafHandle old_leaf = *item;
      // A local move takes the old item out of the list, and old_leaf stays empty because its
      // handle leads nowhere any more. A diff leaves the item in place as a dead one, since there
      // only the list part removes items.
      if (remove_old) {
        item_index_.erase(*old_pos);
        const MovableListItem gone = *tree_.remove_leaf(old_leaf);
        if (!(gone.pointed_by && *gone.pointed_by == elem)) {
          internal_fault("assertion failed: the removed item belongs to the moved element");
        }
      } else {
        (void)tree_.update_leaf(old_leaf, [&](MovableListItem& it) {
          // An item that points at some other element by now is left as it is.
          if (it.pointed_by && *it.pointed_by == elem) it.pointed_by.reset();
        });
        change.old_leaf = old_leaf;
      }
    }
  }
  return change;
}

// Reads the state after the change and answers indexes for inserting first and removing second.
// Take A, B, C with A moved behind C: the dead old item has index 0 and the new one index 2. While
// the old A still shows, the insertion belongs at 3, hence the added 1; removing index 0
// afterwards gives B, C, A.
MovableListState::Indexes MovableListState::pos_change_to_indexes(const PosChange& change) const {
  Indexes out;
  if (change.new_was_dead && change.new_leaf && change.old_leaf) {
    const std::size_t old_index = user_index(*change.old_leaf);
    const std::size_t new_index = user_index(*change.new_leaf);
    out.remove = old_index;
    out.insert = new_index + (old_index < new_index ? 1 : 0);
  } else if (change.new_leaf && !change.old_leaf) {
    out.insert = user_index(*change.new_leaf);
  } else if (change.old_leaf) {
    // Reached if the target item is not in the list or was live before: nothing new appears, and
    // only the old place disappears.
    out.remove = user_index(*change.old_leaf);
  }
  return out;
}

// ---- ops and diffs ----

std::unique_ptr<ContainerState> MovableListState::clone() const {
  auto copy = std::make_unique<MovableListState>(idx());
  // Handles are slot indexes of the tree's arena, which a copy keeps.
  copy->tree_ = tree_;
  copy->item_index_ = item_index_;
  copy->elements_ = elements_;
  copy->child_elements_ = child_elements_;
  return copy;
}

VimoResult<std::vector<ContainerID>> MovableListState::apply_local_op(const Op& op, IdFull id,
                                                                      StateContext& ctx) {
  std::vector<ContainerID> removed;
  if (const auto* ins = op.content.as_list_kind<list_op::Insert>()) {
    std::vector<VimoValue> values = local_insert_values(*ins, ctx.arena);
    for (std::size_t i = 0; i < values.size(); ++i) {
      const IdFull item = nth_id(id, i);
      // A new element at a new item: what set_element and set_element_pos would do, in one step.
      const CompactIdLp elem = compact_list(item.idlp());
      if (const ContainerID* child = values[i].as_container()) {
        child_elements_.insert_or_assign(*child, elem);
      }
      // Element, position and first write share one id here. encode_state later expresses this
      // with two flags and writes no separate element or write id.
      const std::uint32_t slot =
          elements_.set(elem, MovableListElement{std::move(values[i]), item.idlp(), item.idlp()});
      const auto at = tree_.insert_at_index<AllUnit>(ins->pos + i,
                                                     MovableListItem{item, elem, slot}, Bias::left);
      item_index_.set(item.idlp(), at->at.leaf);
    }
    return removed;
  }
  if (const auto* del = op.content.as_list_kind<list_op::Delete>()) {
    const auto [start, end] = delete_span_range(del->span.span);
    if (start == end) return removed;
    // Index entry and element go together with the item; a dead item has no element and so reports
    // no child. The pair in child_elements_ stays behind, which is why get_child_index checks
    // every step.
    const auto forget = [&](const MovableListItem& item) {
      item_index_.erase(item.id.idlp());
      if (!item.pointed_by) return;
      auto elem = elements_.erase(*item.pointed_by);
      if (!elem) internal_fault("movable list element is missing");
      if (const ContainerID* child = elem->value.as_container()) removed.push_back(*child);
    };
    if (end - start == 1) {
      forget(*tree_.remove_leaf(leaf_at_op_index(start)));
      return removed;
    }
    const Cursor from{leaf_at_op_index(start), 0};
    // Items are one wide, so offset 1 is the end of the last item. Naming that item avoids asking
    // for a leaf at `end`, which may lie behind the whole list.
    const Cursor to{leaf_at_op_index(end - 1), 1};
    (void)tree_.remove_range(from, to, [&](MovableListItem&& item) { forget(item); });
    return removed;
  }
  if (const auto* mov = op.content.as_list_kind<list_op::Move>()) {
    // The new item goes in while the old one is still there, so a move to the right needs one
    // more. Moving A from 0 to 2 in A, B, C, D inserts at 3, and once the old A is gone the new
    // one stands at 2. A move to the left needs no correction.
    insert_list_item(mov->from < mov->to ? mov->to + 1 : mov->to, id);
    set_element_pos(compact_list(mov->elem_id), id.idlp(), true);
    return removed;
  }
  if (const auto* set = op.content.as_list_kind<list_op::Set>()) {
    auto old = set_element(compact_list(set->elem_id), set->value, id.idlp());
    if (old) {
      if (const ContainerID* child = old->as_container()) {
        if (!(*old == set->value)) removed.push_back(*child);
      }
    }
    return removed;
  }
  internal_fault("internal error: entered unreachable code");
}

// Walks the list part as pass 1 of apply does: a delete shortens the list and leaves the index
// where it is, and insertions are passed over. With five items, retain 2 and delete 2 leave three,
// so a further retain 2 reaches 4 and is refused. Inside apply, a delete past the end would be an
// internal fault instead of an error.
VimoResult<void> MovableListState::check_diff(const StateDiff& diff, StateContext&) const {
  const auto& delta = inner_delta(diff);
  // Op coordinates: the list part must stay inside the items it walks.
  std::size_t length = len_with_dead();
  std::size_t index = 0;
  for (const auto& item : delta.list) {
    if (const auto* retain = std::get_if<movable_diff::Retain>(&item)) {
      index += retain->n;
      if (index > length) {
        return std::unexpected(
            VimoError::unknown("movable list diff retains " + std::to_string(index) +
                               " items but state only has " + std::to_string(length)));
      }
    } else if (const auto* del = std::get_if<movable_diff::Delete>(&item)) {
      if (index + del->n > length) {
        return std::unexpected(VimoError::unknown(
            "movable list diff deletes " + std::to_string(del->n) + " at " + std::to_string(index) +
            " but state only has " + std::to_string(length)));
      }
      length -= del->n;
    }
  }
  return {};
}

// Each event piece is written in the coordinates of the visible list as the pieces before it left
// it, so the order of state changes and the order of pieces have to match. Answers nullopt if
// `convert` is false.
std::optional<VimoResult<EventDiff>> MovableListState::apply(const MovableListInnerDelta& diff,
                                                             DiffMode mode, StateContext& ctx,
                                                             bool convert) {
  ListEventDelta event;
  const auto add_piece = [&](ListEventDelta piece) {
    if (convert) event = compose(event, piece);
  };
  // A copy, because pass 1 fills in entries that lack a position or a value.
  std::map<CompactIdLp, ElementDelta> elements = diff.elements;
  // Elements whose item pass 1 deleted: (value, user index).
  std::unordered_map<CompactIdLp, std::pair<VimoValue, std::size_t>, CompactIdLpHash> removed;

  // Pass 1: deletions, in op coordinates of the list before the diff.
  std::size_t y = 0;
  for (const auto& item : diff.list) {
    if (const auto* retain = std::get_if<movable_diff::Retain>(&item)) {
      y += retain->n;
      continue;
    }
    const auto* del = std::get_if<movable_diff::Delete>(&item);
    if (!del || del->n == 0) continue;
    // Both indexes have to be taken before the items go. For a run of live, dead, live at the
    // start of the list, s is 0 and e is 2: three items are deleted, but the event deletes two. y
    // does not advance, as the following items close up.
    const std::size_t s = user_index_of_op_index(y);
    const std::size_t e = user_index_of_op_index(y + del->n);
    if (convert) {
      ListEventDelta piece = piece_at(s);
      push_delete(piece, e - s);
      add_piece(std::move(piece));
    }
    std::size_t visible = 0;
    const Cursor from{leaf_at_op_index(y), 0};
    const Cursor to{leaf_at_op_index(y + del->n - 1), 1};
    std::vector<MovableListItem> gone;
    (void)tree_.remove_range(from, to,
                             [&](MovableListItem&& it) { gone.push_back(std::move(it)); });
    for (auto& it : gone) {
      item_index_.erase(it.id.idlp());
      if (!it.pointed_by) continue;
      MovableListElement* elem = elements_.find(*it.pointed_by);
      if (!elem) internal_fault("movable list element is missing");
      // The element is erased below, so pass 3 has to build it anew and needs both a position and
      // a value. Whatever the diff leaves out is copied from the stored element here, before its
      // value is moved away. A checkout gets no such help and has to bring both itself.
      if (mode != DiffMode::checkout) {
        if (auto entry = elements.find(*it.pointed_by); entry != elements.end()) {
          if (!entry->second.pos) entry->second.pos = elem->pos;
          if (!entry->second.value_id) {
            entry->second.value = elem->value;
            entry->second.value_id = elem->value_id;
            entry->second.value_updated = false;
          }
        }
      }
      removed.insert_or_assign(*it.pointed_by, std::pair{std::move(elem->value), s + visible});
      elements_.erase(*it.pointed_by);
      ++visible;
    }
    if (visible != e - s) internal_fault("assertion failed: removed visible items == e - s");
  }

  // Pass 2: insertions, in op coordinates after the deletions.
  std::size_t z = 0;
  for (const auto& item : diff.list) {
    if (const auto* retain = std::get_if<movable_diff::Retain>(&item)) {
      z += retain->n;
    } else if (const auto* ins = std::get_if<movable_diff::Insert>(&item)) {
      // Each id lands behind the previous one. All items have to be in the list before pass 3,
      // where set_element_pos looks them up by id.
      for (const IdFull& id : ins->ids) insert_list_item(z++, id);
    }
  }

  // Pass 3: elements.
  for (auto& [elem_id, delta] : elements) {
    if (MovableListElement* existing = elements_.find(elem_id)) {
      MovableListElement& element = *existing;
      // An import takes a value only if its write is newer than the stored one; the other modes
      // take what the diff says.
      if (delta.value_id && !(delta.value == element.value) &&
          (mode != DiffMode::import || idlp_less(element.value_id, *delta.value_id))) {
        set_element(elem_id, delta.value, *delta.value_id);
        // Only a visible element shows its new value here; one whose item is dead shows it
        // when it takes an item below.
        if (element.pos) {
          if (const LeafHandle* it = item_index_.find(*element.pos);
              it && convert && tree_.get(*it)->pointed_by) {
            // The change shows as a delete and an insert at the same index, so later indexes do
            // not shift: at index 2 the piece is retain 2, delete 1, insert the new value.
            ListEventDelta piece = piece_at(user_index(*it));
            push_delete(piece, 1);
            push_insert(piece, to_event_value(ctx.arena, delta.value));
            add_piece(std::move(piece));
          }
        }
      }
      const bool same_pos = delta.pos && element.pos && *element.pos == *delta.pos;
      // An element whose item a checkout brings back takes it again, whatever the mode.
      const bool item_back = same_pos && item_is_dead(*delta.pos);
      if (item_back ||
          (delta.pos && !same_pos &&
           (mode != DiffMode::import || !element.pos || idlp_less(*element.pos, *delta.pos)))) {
        const PosChange change = set_element_pos(elem_id, *delta.pos, false);
        if (convert) {
          const Indexes at = pos_change_to_indexes(change);
          // The insertion has to be composed first: its index counts the old item as still
          // showing, and the removal index already counts the new one.
          if (at.insert) {
            ListEventDelta piece = piece_at(*at.insert);
            // Marked as a move only if the element leaves a visible place and the diff does not
            // report its value as updated.
            push_insert(piece, to_event_value(ctx.arena, element.value),
                        at.remove.has_value() && !delta.value_updated);
            add_piece(std::move(piece));
          }
          if (at.remove) {
            ListEventDelta piece = piece_at(*at.remove);
            push_delete(piece, 1);
            add_piece(std::move(piece));
          }
        }
      }
      continue;
    }
    // There is no stored element to fall back on, so the diff, completed by pass 1 where that
    // applies, has to supply both parts.
    if (!delta.pos || !delta.value_id)
      internal_fault("movable list diff element lacks pos or value");
    set_element(elem_id, delta.value, *delta.value_id);
    const PosChange change = set_element_pos(elem_id, *delta.pos, false);
    bool from_move = false;
    if (auto was = removed.find(elem_id); was != removed.end()) {
      // An element deleted in pass 1 and rebuilt here with an equal value is shown as moved, not
      // as new.
      from_move = was->second.first == delta.value;
      if (from_move) removed.erase(was);
    }
    if (convert) {
      const Indexes at = pos_change_to_indexes(change);
      if (at.insert) {
        ListEventDelta piece = piece_at(*at.insert);
        push_insert(piece, to_event_value(ctx.arena, delta.value), from_move);
        add_piece(std::move(piece));
      }
    }
  }
  if (!convert) return std::nullopt;
  return VimoResult<EventDiff>(EventDiff{std::move(event)});
}

VimoResult<void> MovableListState::apply_diff(const StateDiff& diff, DiffMode mode,
                                              StateContext& ctx) {
  apply(inner_delta(diff), mode, ctx, false);
  return {};
}

VimoResult<EventDiff> MovableListState::apply_diff_and_convert(const StateDiff& diff, DiffMode mode,
                                                               StateContext& ctx) {
  // With `convert` set, apply answers a result on every path that returns, so there is something
  // to dereference.
  return *apply(inner_delta(diff), mode, ctx, true);
}

EventDiff MovableListState::to_diff(StateContext& ctx) const {
  ListEventDelta event;
  for_each_item([&](const MovableListItem& item) {
    if (item.pointed_by) {
      push_insert(event, to_event_value(ctx.arena, elements_.at_slot(item.slot).value));
    }
  });
  return event;
}

VimoValue MovableListState::get_value() const {
  VimoList out;
  out.reserve(len());
  for_each_item([&](const MovableListItem& item) {
    if (item.pointed_by) out.push_back(elements_.at_slot(item.slot).value);
  });
  return VimoValue::list(std::move(out));
}

// A pair in child_elements_ may be stale, because deleting an element does not erase it. The child
// is therefore reported only if the element still exists, still holds this very child, and has a
// position whose item is in the list.
std::optional<ChildIndex> MovableListState::get_child_index(const ContainerID& child) const {
  auto at = child_elements_.find(child);
  if (at == child_elements_.end()) return std::nullopt;
  const MovableListElement* elem = element(at->second);
  if (!elem || !elem->pos) return std::nullopt;
  const ContainerID* held = elem->value.as_container();
  if (!held || !(*held == child)) return std::nullopt;
  const LeafHandle* item = item_index_.find(*elem->pos);
  if (!item) return std::nullopt;
  return ChildIndex{user_index(*item)};
}

// ---- decoding support ----

void MovableListState::push_decoded_item(IdFull item, CompactIdLp elem, VimoValue value,
                                         IdLp value_id) {
  // Appends to the list, so decoding has to call this and push_dead_item in list order. The caller
  // rules out repeated element ids, which would leave two items on one element.
  if (const ContainerID* child = value.as_container())
    child_elements_.insert_or_assign(*child, elem);
  const std::uint32_t slot =
      elements_.set(elem, MovableListElement{std::move(value), value_id, item.idlp()});
  item_index_.set(item.idlp(), tree_.push_back(MovableListItem{item, elem, slot}));
}

void MovableListState::push_dead_item(IdFull item) {
  item_index_.set(item.idlp(), tree_.push_back(MovableListItem{item, std::nullopt, 0}));
}

// ---- encoding ----

void MovableListState::encode_value(std::vector<std::uint8_t>& out) const {
  write_uleb128(out, std::uint64_t{len()});
  for_each_item([&](const MovableListItem& item) {
    if (item.pointed_by) write_portable_value(out, elements_.at_slot(item.slot).value);
  });
}

namespace {
using ItemsWriter = TableWriter<DeltaRle<std::uint64_t>, BoolRle, BoolRle>;
using ItemsReader = TableReader<DeltaRle<std::uint64_t>, BoolRle, BoolRle>;
using IdLpWriter = TableWriter<DeltaRle<std::uint64_t>, DeltaRle<std::uint32_t>>;
using IdLpReader = TableReader<DeltaRle<std::uint64_t>, DeltaRle<std::uint32_t>>;
}  // namespace

// Each live item gets a row that counts the dead items right behind it; the sentinel row counts
// those before the first live item. A, X, Y, B with X and Y dead gives the counts 0, 2, 0 for
// sentinel, A and B, and four item ids. An element id is written only if it differs from the
// item's id, and a write id only if it differs from the element's.
void MovableListState::encode_state(std::vector<std::uint8_t>& out) const {
  PeerRegister peers;
  struct Row {
    std::uint64_t invisible = 0;
    bool item_is_elem = true;
    bool elem_is_set = true;
  };
  std::vector<Row> rows(1);  // the sentinel
  FullIdTableWriter item_ids;
  IdLpWriter elem_ids;
  IdLpWriter set_ids;
  for_each_item([&](const MovableListItem& item) {
    append_full_id(item_ids, peers, item.id);
    if (!item.pointed_by) {
      ++rows.back().invisible;
      return;
    }
    const MovableListElement& elem = elements_.at_slot(item.slot);
    Row row;
    row.item_is_elem = (*item.pointed_by).idlp() == item.id.idlp();
    row.elem_is_set = elem.value_id == (*item.pointed_by).idlp();
    if (!row.item_is_elem) {
      elem_ids.append(peers.index((*item.pointed_by).peer()), (*item.pointed_by).lamport());
    }
    if (!row.elem_is_set) set_ids.append(peers.index(elem.value_id.peer), elem.value_id.lamport);
    rows.push_back(row);
  });
  ItemsWriter items;
  for (const Row& row : rows) items.append(row.invisible, row.item_is_elem, row.elem_is_set);
  // Can be written only after the walk, since the rows register their peers as they are built.
  write_peer_table(out, peers.peers());
  write_field_count(out, 4);
  items.finish_into(out);
  item_ids.finish_into(out);
  elem_ids.finish_into(out);
  set_ids.finish_into(out);
}

// Reads the columns in the order encode_state wrote them and takes the values of live items from
// `value`, in order. Malformed input ends in a decode error, and the partly built state is
// dropped.
VimoResult<std::unique_ptr<MovableListState>> decode_movable_list_state(
    ContainerIdx idx, const VimoValue& value, std::span<const std::uint8_t> state) {
  static constexpr std::string_view kContext = "Decode movable list state failed";
  const auto fail = [](std::string_view text) {
    return std::unexpected(
        VimoError::decode("Decode movable list state failed: " + std::string(text)));
  };
  const auto fail_column = [](std::string_view text, const ColumnError& error) {
    return std::unexpected(
        column_failure("Decode movable list state failed: " + std::string(text) + ": ", error));
  };
  ByteCursor in(state);
  const auto peers = read_peer_table(in, kContext);
  if (!peers) return std::unexpected(peers.error());
  if (auto fields = read_field_count(in, 4); !fields)
    return fail_column("invalid metadata", fields.error());
  auto items = ItemsReader::open(in);
  if (!items) return fail_column("invalid metadata", items.error());
  auto item_ids = FullIdTableReader::open(in);
  if (!item_ids) return fail_column("invalid metadata", item_ids.error());
  auto elem_ids = IdLpReader::open(in);
  if (!elem_ids) return fail_column("invalid metadata", elem_ids.error());
  auto set_ids = IdLpReader::open(in);
  if (!set_ids) return fail_column("invalid metadata", set_ids.error());
  const VimoList* values = value.as_list();
  if (!values) return fail("value is not a list");

  const auto idlp_of =
      [&](const std::tuple<std::uint64_t, std::uint32_t>& row) -> VimoResult<IdLp> {
    const auto [peer_index, lamport] = row;
    if (peer_index >= peers->size()) {
      return std::unexpected(
          VimoError::decode(std::string(kContext) + ": peer index out of range"));
    }
    return IdLp{(*peers)[static_cast<std::size_t>(peer_index)], lamport};
  };
  auto out = std::make_unique<MovableListState>(idx);
  // Takes one list item id row; `missing` and `invalid` name the failures.
  const auto next_item_id = [&](std::string_view missing,
                                std::string_view invalid) -> VimoResult<IdFull> {
    auto row = item_ids->next();
    if (!row) return fail_column(invalid, row.error());
    if (!*row) return fail(missing);
    auto id = resolve_full_id(**row, *peers, kContext);
    if (!id) return std::unexpected(id.error());
    // A repeated id would overwrite the first item's handle in the item index.
    if (out->has_item(id->idlp())) return fail("duplicate list item id");
    return *id;
  };

  auto sentinel = items->next();
  if (!sentinel) return fail_column("invalid item", sentinel.error());
  if (!*sentinel) return fail("missing sentinel item");
  std::size_t next_value = 0;
  // Of the sentinel only the count of leading dead items is used; its two flags are ignored.
  std::uint64_t invisible = std::get<0>(**sentinel);
  for (;;) {
    // Each round takes one id row, so a count that is too large fails at the first missing row.
    // Running this before the next row is read also covers dead items at the end of the list.
    for (std::uint64_t i = 0; i < invisible; ++i) {
      auto id = next_item_id("missing invisible list item id", "invalid invisible list item id");
      if (!id) return std::unexpected(id.error());
      out->push_dead_item(*id);
    }
    auto row = items->next();
    if (!row) return fail_column("invalid item", row.error());
    if (!*row) break;
    const auto [count, item_is_elem, elem_is_set] = **row;
    auto item = next_item_id("missing list item id", "invalid list item id");
    if (!item) return std::unexpected(item.error());
    // Without an id row of its own, the element takes the item's id, and below, the write id takes
    // the element's.
    IdLp elem = item->idlp();
    if (!item_is_elem) {
      auto elem_row = elem_ids->next();
      if (!elem_row) return fail_column("invalid element id", elem_row.error());
      if (!*elem_row) return fail("missing element id");
      auto id = idlp_of(**elem_row);
      if (!id) return std::unexpected(id.error());
      elem = *id;
    }
    IdLp set = elem;
    if (!elem_is_set) {
      auto set_row = set_ids->next();
      if (!set_row) return fail_column("invalid last set id", set_row.error());
      if (!*set_row) return fail("missing last set id");
      auto id = idlp_of(**set_row);
      if (!id) return std::unexpected(id.error());
      set = *id;
    }
    if (next_value >= values->size()) return fail("missing list value");
    // Input may hold a lamport that CompactIdLp refuses. That is a decode error here, while
    // compact_list treats it as an internal fault.
    const auto compact_elem = CompactIdLp::make(elem.peer, elem.lamport);
    if (!compact_elem) return fail("invalid element id: lamport out of range");
    if (out->element(*compact_elem)) return fail("duplicate element id");
    out->push_decoded_item(*item, *compact_elem, (*values)[next_value++], set);
    // The count belongs to the dead items behind the item just pushed, so it is used up at the
    // start of the next round.
    invisible = count;
  }
  // Rows left over in a column mean that the flags and counts do not match it, so the record is
  // refused even though a list could be built.
  if (auto rest = elem_ids->next(); !rest) {
    return fail_column("invalid extra element id", rest.error());
  } else if (*rest) {
    return fail("unused element id");
  }
  if (auto rest = item_ids->next(); !rest) {
    return fail_column("invalid extra list item id", rest.error());
  } else if (*rest) {
    return fail("unused list item id");
  }
  if (auto rest = set_ids->next(); !rest) {
    return fail_column("invalid extra last set id", rest.error());
  } else if (*rest) {
    return fail("unused last set id");
  }
  if (next_value < values->size()) return fail("unused list value");
  return out;
}

}  // namespace vimo
