#pragma once
// A movable list keeps two layers. List items are positions of the sequence, one per insert or
// move op, identified by that op; an item is visible only while an element points at it.
// Elements are what the user sees: a value, the id of the op that last set it, and the item it
// stands at. A move makes a new item and repoints the element; a set replaces the value in place.
//
// Two index spaces: user indexes count visible items, op indexes (ops and diffs) count every
// item. Both come from the per-subtree counts of the item tree.

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "vimo/containers/container_state.h"
#include "vimo/containers/id_map.h"
#include "vimo/tree/agg_tree.h"

namespace vimo {

struct IdLpHash {
  std::size_t operator()(const IdLp& id) const noexcept {
    return std::hash<std::uint64_t>()(id.peer * 0x9E37'79B9'7F4A'7C15ull ^ id.lamport);
  }
};
struct CompactIdLpHash {
  std::size_t operator()(const CompactIdLp& id) const noexcept { return IdLpHash()(id.idlp()); }
};

// An optional element id in 12 bytes: the reserved lamport stands for none.
class PointedBy {
 public:
  PointedBy() = default;
  PointedBy(std::nullopt_t) {}                                             // NOLINT: as optional
  PointedBy(CompactIdLp id) : peer_(id.peer()), lamport_(id.lamport()) {}  // NOLINT
  explicit operator bool() const { return lamport_ != kCompactLamportNone; }
  bool has_value() const { return lamport_ != kCompactLamportNone; }
  CompactIdLp operator*() const { return CompactIdLp::from(IdLp{peer_, lamport_}); }
  void reset() { lamport_ = kCompactLamportNone; }

 private:
  PeerID peer_ = 0;
  Lamport lamport_ = kCompactLamportNone;
};

struct MovableListItem {
  IdFull id;
  PointedBy pointed_by;    // none: a dead item
  std::uint32_t slot = 0;  // the element's slot in the table, while pointed at
};

struct MovableListElement {
  VimoValue value;
  IdLp value_id;
  std::optional<IdLp> pos;
};

namespace movable_list_detail {
// Counts kept per subtree of the item tree.
struct Cache {
  std::uint32_t all = 0;   // items, dead ones included
  std::uint32_t user = 0;  // visible items
};
struct Traits {
  using Elem = MovableListItem;
  using Agg = Cache;
  static Cache measure(const MovableListItem& item) { return {1, item.pointed_by ? 1u : 0u}; }
  static void add(Cache& into, const Cache& next) {
    into.all += next.all;
    into.user += next.user;
  }
  static std::size_t len(const MovableListItem&) { return 1; }
};
struct AllUnit {
  static std::size_t of(const Cache& c) { return c.all; }
  static std::size_t to_offset(const MovableListItem&, std::size_t n) { return n; }
  static std::size_t from_offset(const MovableListItem&, std::size_t n) { return n; }
};
struct UserUnit {
  static std::size_t of(const Cache& c) { return c.user; }
  static std::size_t to_offset(const MovableListItem& item, std::size_t n) {
    return item.pointed_by ? n : 0;
  }
  static std::size_t from_offset(const MovableListItem& item, std::size_t n) {
    return item.pointed_by ? n : 0;
  }
};
}  // namespace movable_list_detail

// Elements by id, held in slots that items name directly, so reading a visible value needs no
// hash lookup.
class MovableListElements {
 public:
  std::size_t size() const { return ids_.size(); }
  bool empty() const { return ids_.empty(); }
  MovableListElement* find(CompactIdLp id) {
    const std::uint32_t* slot = ids_.find(id.idlp());
    return slot ? &*slots_[*slot] : nullptr;
  }
  const MovableListElement* find(CompactIdLp id) const {
    return const_cast<MovableListElements*>(this)->find(id);
  }
  std::optional<std::uint32_t> slot_of(CompactIdLp id) const {
    const std::uint32_t* slot = ids_.find(id.idlp());
    return slot ? std::optional(*slot) : std::nullopt;
  }
  MovableListElement& at_slot(std::uint32_t slot) { return *slots_[slot]; }
  const MovableListElement& at_slot(std::uint32_t slot) const { return *slots_[slot]; }
  // Adds or replaces; answers the slot.
  std::uint32_t set(CompactIdLp id, MovableListElement element) {
    const std::uint32_t next =
        free_.empty() ? static_cast<std::uint32_t>(slots_.size()) : free_.back();
    const auto [slot, added] = ids_.try_insert(id.idlp(), next);
    if (!added) {
      slots_[*slot] = std::move(element);
    } else if (next == slots_.size()) {
      slots_.emplace_back(std::move(element));
    } else {
      free_.pop_back();
      slots_[next] = std::move(element);
    }
    return *slot;
  }
  std::optional<MovableListElement> erase(CompactIdLp id) {
    const auto slot = ids_.erase(id.idlp());
    if (!slot) return std::nullopt;
    std::optional<MovableListElement> out = std::move(slots_[*slot]);
    slots_[*slot].reset();
    free_.push_back(*slot);
    return out;
  }

 private:
  IdMap<std::uint32_t> ids_;
  std::vector<std::optional<MovableListElement>> slots_;
  std::vector<std::uint32_t> free_;
};

class MovableListState final : public ContainerState {
 public:
  explicit MovableListState(ContainerIdx idx) : ContainerState(idx) {}

  std::size_t len() const { return tree_.total().user; }
  std::size_t len_with_dead() const { return tree_.total().all; }
  // The value at a user index (< len, else an internal fault).
  const VimoValue& get(std::size_t index) const;
  const MovableListElement* element(CompactIdLp id) const;
  // The element id at a user index.
  CompactIdLp element_at(std::size_t index) const;
  std::size_t element_count() const { return elements_.size(); }
  // Every item in sequence order.
  template <class F>
  void for_each_item(F&& visit) const {
    for (const auto leaf : tree_.leaves()) visit(leaf.elem);
  }

  // Decoding: appends a visible item with its element, or a dead item.
  void push_decoded_item(IdFull item, CompactIdLp elem, VimoValue value, IdLp value_id);
  void push_dead_item(IdFull item);
  bool has_item(IdLp id) const { return item_index_.contains(id); }

  StateKind kind() const override { return StateKind::movable_list; }
  std::unique_ptr<ContainerState> clone() const override;
  VimoResult<std::vector<ContainerID>> apply_local_op(const Op& op, IdFull id,
                                                      StateContext& ctx) override;
  VimoResult<void> check_diff(const StateDiff& diff, StateContext& ctx) const override;
  VimoResult<void> apply_diff(const StateDiff& diff, DiffMode mode, StateContext& ctx) override;
  VimoResult<EventDiff> apply_diff_and_convert(const StateDiff& diff, DiffMode mode,
                                               StateContext& ctx) override;
  EventDiff to_diff(StateContext& ctx) const override;
  VimoValue get_value() const override;
  bool is_empty() const override { return len_with_dead() == 0 && elements_.empty(); }
  std::optional<ChildIndex> get_child_index(const ContainerID& child) const override;
  void encode_value(std::vector<std::uint8_t>& out) const override;
  void encode_state(std::vector<std::uint8_t>& out) const override;

 private:
  using Cache = movable_list_detail::Cache;
  using Traits = movable_list_detail::Traits;
  using AllUnit = movable_list_detail::AllUnit;
  using UserUnit = movable_list_detail::UserUnit;
  using Tree = AggTree<Traits>;

  struct PosChange {
    std::optional<LeafHandle> new_leaf;
    std::optional<LeafHandle> old_leaf;
    bool new_was_dead = false;
  };
  struct Indexes {
    std::optional<std::size_t> insert;
    std::optional<std::size_t> remove;
  };

  LeafHandle insert_list_item(std::size_t op_index, IdFull id);
  // Whether the list item of `pos` exists and holds no element.
  bool item_is_dead(IdLp pos) const;
  std::optional<VimoValue> set_element(CompactIdLp elem, VimoValue value, IdLp value_id);
  PosChange set_element_pos(CompactIdLp elem, IdLp pos, bool remove_old);
  Indexes pos_change_to_indexes(const PosChange& change) const;
  std::size_t user_index(LeafHandle leaf) const;
  std::size_t user_index_of_op_index(std::size_t op_index) const;
  LeafHandle leaf_at_op_index(std::size_t op_index) const;
  LeafHandle leaf_at_user_index(std::size_t index) const;
  std::optional<VimoResult<EventDiff>> apply(const MovableListInnerDelta& diff, DiffMode mode,
                                             StateContext& ctx, bool convert);

  Tree tree_;
  IdMap<LeafHandle> item_index_;
  MovableListElements elements_;
  std::unordered_map<ContainerID, CompactIdLp> child_elements_;
};

// A movable-list record: the value part is a list's (list_state.h), the visible values in order.
// The state part is the peer table, then a record of four tables:
//   items         a row per visible item, after a first row standing before them all: the count
//                 of invisible items that follow it (DeltaRle u64), whether the element's id is
//                 the item's (BoolRle), whether the element's value id is the element's (BoolRle)
//   item ids      the full id of every item in order (state_codec.h's full-id columns)
//   element ids   the element id (peer index, lamport) where it is not the item's
//   set ids       the value id (peer index, lamport) where it is not the element's
VimoResult<std::unique_ptr<MovableListState>> decode_movable_list_state(
    ContainerIdx idx, const VimoValue& value, std::span<const std::uint8_t> state);

}  // namespace vimo
