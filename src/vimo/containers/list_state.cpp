/*
 * Stores a list's elements with their ids in one of two forms: a plain vector while short, a tree
 * once longer than kInlineElements. Edits from local operations and diffs go through insert and
 * drain, which switch form as the length crosses that limit. In tree form, children_ maps a child
 * container to its leaf and must change together with tree_; in small form it is empty. Diffs are
 * expected to pass check_diff before they are applied, since apply faults on a bad position
 * instead of returning an error. Encoding writes values and ids separately, and decoding pairs
 * them again by position.
 */
#include "vimo/containers/list_state.h"

#include <string>

#include "vimo/containers/list_delta.h"
#include "vimo/containers/state_codec.h"
#include "vimo/core/fault.h"
#include "vimo/core/value_forms.h"
#include "vimo/encoding/encoding_arenas.h"

namespace vimo {

namespace {

const ListRawDiff& raw_list_diff(const StateDiff& diff) {
  const auto* list = std::get_if<ListRawDiff>(&diff);
  if (!list) internal_fault("internal error: entered unreachable code");
  return *list;
}

// Must agree with the number of values insert_values returns, because check_diff predicts
// positions with this count. A slice holding a value directly counts as one element.
std::size_t insert_count(const SliceWithId& slice) {
  if (const auto* range = std::get_if<SliceRange>(&slice.values)) return range->len();
  return 1;
}

std::vector<VimoValue> insert_values(const SliceWithId& slice, SharedArena& arena) {
  if (const auto* range = std::get_if<SliceRange>(&slice.values)) {
    // An empty range returns early, without asking the arena for values.
    if (range->len() == 0) return {};
    return arena.get_values(range->start, range->end);
  }
  return {std::get<VimoValue>(slice.values)};
}

}  // namespace

// Valid only in tree form with index < len(), as the lookup result is dereferenced unchecked.
// Bias::right selects the element that starts at the index, not the one ending there.
LeafHandle ListState::leaf_at(std::size_t index) const {
  return tree_.find_index<CountUnit>(index, Bias::right)->cursor.leaf;
}

void ListState::to_tree_form() {
  std::vector<ListElement> elems = std::move(small_);
  small_.clear();
  tree_.assign(std::move(elems));
  children_.clear();
  // children_ can be filled only after tree_.assign, because the leaf handles it stores come from
  // the new tree.
  for (const auto leaf : tree_.leaves()) {
    if (const ContainerID* id = leaf.elem.value.as_container()) children_[*id] = leaf.handle;
  }
  tree_form_ = true;
}

// Copies the elements out in order before clearing the tree. The handles in children_ point into
// that tree, so they are dropped with it.
void ListState::to_small_form() {
  small_.clear();
  for (const auto leaf : tree_.leaves()) small_.push_back(leaf.elem);
  tree_.clear();
  children_.clear();
  tree_form_ = false;
}

void ListState::insert(std::size_t index, VimoValue value, IdFull id) {
  if (index > len())
    internal_fault("Index " + std::to_string(index) + " out of range. The length is " +
                   std::to_string(len()));
  // Converts before inserting, so small_ does not grow past kInlineElements here. When it already
  // holds that many elements, they move to the tree and the new one is inserted there.
  if (!tree_form_ && small_.size() >= kInlineElements) to_tree_form();
  if (!tree_form_) {
    small_.insert(small_.begin() + static_cast<std::ptrdiff_t>(index),
                  ListElement{std::move(value), id});
    return;
  }
  const ContainerID* child = value.as_container();
  // The child id is copied now because `value` is moved into the tree on the next step, while the
  // leaf handle to map it to exists only afterwards.
  std::optional<ContainerID> child_id = child ? std::optional(*child) : std::nullopt;
  const auto at = tree_.insert_at_index<CountUnit>(index, ListElement{std::move(value), id});
  if (child_id) children_[*child_id] = at->at.leaf;
}

ListElement ListState::remove(std::size_t index) {
  if (index >= len()) internal_fault("assertion failed: index < len");
  if (!tree_form_) {
    ListElement out = std::move(small_[index]);
    small_.erase(small_.begin() + static_cast<std::ptrdiff_t>(index));
    return out;
  }
  ListElement out = *tree_.remove_leaf(leaf_at(index));
  if (const ContainerID* id = out.value.as_container()) children_.erase(*id);
  // Shrinks at the same limit where insert grows. With a limit of N, the insert that makes N+1
  // elements uses the tree, and removing one returns to the vector.
  if (len() <= kInlineElements) to_small_form();
  return out;
}

// Removes [start, end) and appends the ids of removed child containers to `removed` in list order,
// unless it is null. An empty range within bounds changes nothing.
void ListState::drain(std::size_t start, std::size_t end, std::vector<ContainerID>* removed) {
  if (start > end) internal_fault("assertion failed: start <= end");
  if (end > len()) internal_fault("assertion failed: end <= len");
  if (start == end) return;
  if (!tree_form_) {
    const auto first = small_.begin() + static_cast<std::ptrdiff_t>(start);
    const auto last = small_.begin() + static_cast<std::ptrdiff_t>(end);
    // Ids must be collected before the erase, which destroys the elements.
    if (removed) {
      for (auto it = first; it != last; ++it) {
        if (const ContainerID* id = it->value.as_container()) removed->push_back(*id);
      }
    }
    small_.erase(first, last);
    return;
  }
  // A single element goes through remove, which already updates children_ and the form, so only
  // reporting the id is left.
  if (end - start == 1) {
    ListElement gone = remove(start);
    if (removed) {
      if (const ContainerID* id = gone.value.as_container()) removed->push_back(*id);
    }
    return;
  }
  const Cursor from{leaf_at(start), 0};
  // A leaf holds one element, so offset 1 is just past it. Draining [2, 5) runs from the start of
  // leaf 2 to the end of leaf 4.
  const Cursor to{leaf_at(end - 1), 1};
  (void)tree_.remove_range(from, to, [&](ListElement&& gone) {
    if (const ContainerID* id = gone.value.as_container()) {
      children_.erase(*id);
      if (removed) removed->push_back(*id);
    }
  });
  if (len() <= kInlineElements) to_small_form();
}

// Replaces the whole content and picks the form once from the final length, so a long list is not
// built by repeated inserts.
void ListState::assign(std::vector<ListElement> elems) {
  tree_.clear();
  children_.clear();
  small_ = std::move(elems);
  tree_form_ = false;
  if (small_.size() > kInlineElements) to_tree_form();
}

const ListElement& ListState::get(std::size_t index) const {
  if (index >= len()) internal_fault("assertion failed: index < len");
  if (!tree_form_) return small_[index];
  return *tree_.get(leaf_at(index));
}

// children_ is copied next to tree_, so its leaf handles must stay valid in the copied tree.
std::unique_ptr<ContainerState> ListState::clone() const {
  auto copy = std::make_unique<ListState>(idx());
  copy->tree_form_ = tree_form_;
  copy->small_ = small_;
  copy->tree_ = tree_;
  copy->children_ = children_;
  return copy;
}

VimoResult<std::vector<ContainerID>> ListState::apply_local_op(const Op& op, IdFull id,
                                                               StateContext& ctx) {
  std::vector<ContainerID> removed;
  if (const auto* ins = op.content.as_list_kind<list_op::Insert>()) {
    std::vector<VimoValue> values = local_insert_values(*ins, ctx.arena);
    for (std::size_t k = 0; k < values.size(); ++k) {
      // Value k lands at pos + k with the k-th id. Three values at position 2 whose first counter
      // is 10 take positions 2, 3, 4 and counters 10, 11, 12.
      insert(ins->pos + k, std::move(values[k]), nth_id(id, k));
    }
    return removed;
  }
  if (const auto* del = op.content.as_list_kind<list_op::Delete>()) {
    const auto [start, end] = delete_span_range(del->span.span);
    drain(start, end, &removed);
    return removed;
  }
  internal_fault("internal error: entered unreachable code");
}

// Replays the diff on two numbers, leaving the list and the arena untouched. With 3 elements,
// retain 2, insert 2, delete 1 moves index to 4 and length to 5, and the delete fits because 4 + 1
// <= 5.
VimoResult<void> ListState::check_diff(const StateDiff& diff, StateContext&) const {
  std::size_t length = len();
  std::size_t index = 0;
  for (const auto& item : raw_list_diff(diff).items) {
    if (const auto* retain = std::get_if<list_diff::Retain>(&item)) {
      index += retain->n;
      if (index > length) {
        return std::unexpected(VimoError::unknown("list diff retains " + std::to_string(index) +
                                                  " items but state only has " +
                                                  std::to_string(length)));
      }
    } else if (const auto* ins = std::get_if<list_diff::Insert>(&item)) {
      if (index > length) {
        return std::unexpected(VimoError::unknown("list diff inserts at " + std::to_string(index) +
                                                  " but state only has " + std::to_string(length)));
      }
      const std::size_t c = insert_count(ins->slice);
      index += c;
      length += c;
    } else {
      const std::size_t n = std::get<list_diff::Delete>(item).n;
      if (index + n > length) {
        return std::unexpected(VimoError::unknown("list diff deletes " + std::to_string(n) +
                                                  " at " + std::to_string(index) +
                                                  " but state only has " + std::to_string(length)));
      }
      // The index stays put, since the elements after the deleted ones slide into its place. apply
      // follows the same rule.
      length -= n;
    }
  }
  return {};
}

// `index` counts positions in the partly edited list, so items must be applied in order. A null
// `event` skips building the delta.
void ListState::apply(const ListRawDiff& diff, StateContext& ctx, ListEventDelta* event) {
  std::size_t index = 0;
  for (const auto& item : diff.items) {
    if (const auto* retain = std::get_if<list_diff::Retain>(&item)) {
      index += retain->n;
      if (event) push_retain(*event, retain->n);
    } else if (const auto* ins = std::get_if<list_diff::Insert>(&item)) {
      std::vector<VimoValue> values = insert_values(ins->slice, ctx.arena);
      if (event) {
        // Event values are copied before the loop below moves the originals into the list.
        for (const auto& v : values) push_insert(*event, to_event_value(ctx.arena, v));
      }
      for (std::size_t k = 0; k < values.size(); ++k) {
        insert(index + k, std::move(values[k]), nth_id(ins->slice.id, k));
      }
      index += values.size();
    } else {
      const std::size_t n = std::get<list_diff::Delete>(item).n;
      drain(index, index + n);
      if (event) push_delete(*event, n);
    }
  }
  if (event) chop(*event);
}

VimoResult<void> ListState::apply_diff(const StateDiff& diff, DiffMode, StateContext& ctx) {
  apply(raw_list_diff(diff), ctx, nullptr);
  return {};
}

VimoResult<EventDiff> ListState::apply_diff_and_convert(const StateDiff& diff, DiffMode,
                                                        StateContext& ctx) {
  ListEventDelta event;
  apply(raw_list_diff(diff), ctx, &event);
  return EventDiff{std::move(event)};
}

// Describes the current content as inserts alone, as if the list were built from empty.
EventDiff ListState::to_diff(StateContext& ctx) const {
  ListEventDelta event;
  for_each([&](const ListElement& e) { push_insert(event, to_event_value(ctx.arena, e.value)); });
  return event;
}

VimoValue ListState::get_value() const {
  VimoList out;
  out.reserve(len());
  for_each([&](const ListElement& e) { out.push_back(e.value); });
  return VimoValue::list(std::move(out));
}

// The small form scans the elements and returns the first match. The tree form finds the leaf in
// children_ and asks the tree for its position, so a stale entry there would give a wrong index or
// a failed lookup.
std::optional<ChildIndex> ListState::get_child_index(const ContainerID& child) const {
  if (!tree_form_) {
    for (std::size_t i = 0; i < small_.size(); ++i) {
      const ContainerID* id = small_[i].value.as_container();
      if (id && *id == child) return ChildIndex{i};
    }
    return std::nullopt;
  }
  auto at = children_.find(child);
  if (at == children_.end()) return std::nullopt;
  return ChildIndex{*tree_.index_of<CountUnit>(Cursor{at->second, 0})};
}

// Writes the length first and then the values in list order; the ids go separately through
// encode_state.
void ListState::encode_value(std::vector<std::uint8_t>& out) const {
  write_uleb128(out, std::uint64_t{len()});
  for_each([&](const ListElement& e) { write_portable_value(out, e.value); });
}

void ListState::encode_state(std::vector<std::uint8_t>& out) const {
  PeerRegister peers;
  FullIdTableWriter ids;
  // Ids are gathered before anything is written, because this pass also fills the peer register
  // and the peer table has to come first in the output.
  for_each([&](const ListElement& e) { append_full_id(ids, peers, e.id); });
  write_peer_table(out, peers.peers());
  write_field_count(out, 1);
  ids.finish_into(out);
}

VimoResult<VimoValue> decode_list_value(std::span<const std::uint8_t>& in) {
  auto list = read_portable_list(in);
  // Any read failure becomes this one decode error; the reader's own error is not passed on.
  if (!list) return std::unexpected(VimoError::decode("Decode list value failed"));
  return VimoValue::list(std::move(*list));
}

VimoResult<std::unique_ptr<ListState>> decode_list_state(ContainerIdx idx, const VimoValue& value,
                                                         std::span<const std::uint8_t> state) {
  static constexpr std::string_view kContext = "Decode list state failed";
  const VimoList* values = value.as_list();
  // The caller must pass a list value, as decode_list_value returns. Another type is a fault,
  // while bad state bytes give a decode error.
  if (!values) internal_fault("internal error: entered unreachable code");
  ByteCursor in(state);
  const auto peers = read_peer_table(in, kContext);
  if (!peers) return std::unexpected(peers.error());
  auto table = FullIdTableReader::open_record(in.rest());
  if (!table)
    return std::unexpected(
        column_failure("Decode list state failed: invalid id table: ", table.error()));
  const auto rows = table->count_rows();
  if (!rows)
    return std::unexpected(
        column_failure("Decode list state failed: invalid id table: ", rows.error()));
  // The n-th id belongs to the n-th value, so the counts must match before any element is built.
  if (*rows != values->size()) {
    return std::unexpected(VimoError::decode("Decode list state failed: id/value length mismatch"));
  }
  std::vector<ListElement> elems;
  elems.reserve(values->size());
  for (const auto& v : *values) {
    auto row = table->next();
    if (!row)
      return std::unexpected(
          column_failure("Decode list state failed: invalid id table: ", row.error()));
    if (!*row)
      return std::unexpected(
          VimoError::decode("Decode list state failed: id/value length mismatch"));
    // A row refers to its peer through the peer table read above, so it must be resolved before it
    // can serve as an element id, and a failure ends the decode.
    const auto id = resolve_full_id(**row, *peers, kContext);
    if (!id) return std::unexpected(id.error());
    elems.push_back(ListElement{v, *id});
  }
  auto out = std::make_unique<ListState>(idx);
  out->assign(std::move(elems));
  return out;
}

}  // namespace vimo
