#pragma once
// A list container: values in order, each remembering the id of the op that inserted it. An
// element is inserted once and removed once; it never moves and is never overwritten.
//
// Up to 4 elements live in a plain array (its child containers found by a scan); a fifth insert
// moves them into an AggTree counting elements per subtree, with a map from child container to
// leaf; a removal that leaves fewer than 5 moves them back.

#include <cstddef>
#include <unordered_map>
#include <vector>

#include "vimo/containers/container_state.h"
#include "vimo/tree/agg_tree.h"

namespace vimo {

struct ListElement {
  VimoValue value;
  IdFull id;
};

class ListState final : public ContainerState {
 public:
  static constexpr std::size_t kInlineElements = 4;

  explicit ListState(ContainerIdx idx) : ContainerState(idx) {}

  std::size_t len() const { return tree_form_ ? tree_.total() : small_.size(); }
  bool is_inline() const { return !tree_form_; }
  // Inserts before the element now at `index` (index <= len, else an internal fault).
  void insert(std::size_t index, VimoValue value, IdFull id);
  ListElement remove(std::size_t index);
  // Removes [start, end); child containers removed go to `removed` when given, in list order.
  void drain(std::size_t start, std::size_t end, std::vector<ContainerID>* removed = nullptr);
  const ListElement& get(std::size_t index) const;
  // Replaces the content with `elems` in order (decoding).
  void assign(std::vector<ListElement> elems);
  template <class F>
  void for_each(F&& visit) const {
    if (!tree_form_) {
      for (const auto& e : small_) visit(e);
    } else {
      for (const auto leaf : tree_.leaves()) visit(leaf.elem);
    }
  }

  StateKind kind() const override { return StateKind::list; }
  std::unique_ptr<ContainerState> clone() const override;
  VimoResult<std::vector<ContainerID>> apply_local_op(const Op& op, IdFull id,
                                                      StateContext& ctx) override;
  // "list diff retains {} items but state only has {}" and its insert and delete siblings, as
  // the Unknown error kind.
  VimoResult<void> check_diff(const StateDiff& diff, StateContext& ctx) const override;
  VimoResult<void> apply_diff(const StateDiff& diff, DiffMode mode, StateContext& ctx) override;
  VimoResult<EventDiff> apply_diff_and_convert(const StateDiff& diff, DiffMode mode,
                                               StateContext& ctx) override;
  EventDiff to_diff(StateContext& ctx) const override;
  VimoValue get_value() const override;
  bool is_empty() const override { return len() == 0; }
  std::optional<ChildIndex> get_child_index(const ContainerID& child) const override;
  void encode_value(std::vector<std::uint8_t>& out) const override;
  void encode_state(std::vector<std::uint8_t>& out) const override;

 private:
  struct Traits {
    using Elem = ListElement;
    using Agg = std::size_t;
    static std::size_t measure(const ListElement&) { return 1; }
    static void add(std::size_t& into, const std::size_t& next) { into += next; }
    static std::size_t len(const ListElement&) { return 1; }
  };
  struct CountUnit {
    static std::size_t of(std::size_t n) { return n; }
    static std::size_t to_offset(const ListElement&, std::size_t n) { return n; }
    static std::size_t from_offset(const ListElement&, std::size_t n) { return n; }
  };
  using Tree = AggTree<Traits>;

  void to_tree_form();
  void to_small_form();
  LeafHandle leaf_at(std::size_t index) const;
  void apply(const ListRawDiff& diff, StateContext& ctx, ListEventDelta* event);

  bool tree_form_ = false;
  std::vector<ListElement> small_;
  Tree tree_;
  std::unordered_map<ContainerID, LeafHandle> children_;  // tree form only
};

// The value part of a list or movable-list record (count, then portable values).
VimoResult<VimoValue> decode_list_value(std::span<const std::uint8_t>& in);
// The state part of a list record: the peer table, then a record of one table, the full id of
// each element in list order (state_codec.h's full-id columns).
VimoResult<std::unique_ptr<ListState>> decode_list_state(ContainerIdx idx, const VimoValue& value,
                                                         std::span<const std::uint8_t> state);

}  // namespace vimo
