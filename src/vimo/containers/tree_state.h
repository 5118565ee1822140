#pragma once
// A movable tree: nodes with a parent and a place among their siblings. A deleted node is moved
// under the deleted root and keeps its subtree; a later move can bring it back. Moves are
// checked for a missing parent and for cycles (local ops fail, import diffs skip the move).
//
// Siblings are ordered by position bytes (a node without one sorts as the single byte 0x80),
// then by lamport and peer of the node's last move. Up to 16 siblings are a sorted vector; the
// seventeenth turns them into an AggTree keyed by first and last key with a count per subtree,
// beside a map from node to leaf.

#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "vimo/containers/container_state.h"
#include "vimo/tree/agg_tree.h"

namespace vimo {

// The reserved node id that stands for the deleted root in tree ops.
inline constexpr TreeID kDeletedTreeRoot{0xFFFF'FFFF'FFFF'FFFFull, 0x7FFF'FFFF};

struct TreeIdHash {
  std::size_t operator()(const TreeID& id) const noexcept {
    return std::hash<std::uint64_t>()(id.peer * 0x9E37'79B9'7F4A'7C15ull ^
                                      static_cast<std::uint32_t>(id.counter));
  }
};

// A node's sort key among its siblings.
struct NodePosition {
  FractionalIndex position;
  IdLp idlp;
};
bool operator<(const NodePosition& a, const NodePosition& b);
bool operator==(const NodePosition& a, const NodePosition& b);

struct TreeStateNode {
  TreeParentId parent;
  std::optional<FractionalIndex> position;
  IdFull last_move_op;
};

// A node as listings report it.
struct TreeNodeInfo {
  TreeID id;
  TreeParentId parent;
  FractionalIndex position;
  std::size_t index = 0;
  IdFull last_move_op;
};

namespace tree_detail {
struct Child {
  std::shared_ptr<const NodePosition> key;
  TreeID id;
};
struct Range {
  std::shared_ptr<const NodePosition> first;
  std::shared_ptr<const NodePosition> last;
  std::size_t count = 0;
};
struct ChildTraits {
  using Elem = Child;
  using Agg = Range;
  static Range measure(const Child& c) { return {c.key, c.key, 1}; }
  static void add(Range& into, const Range& next) {
    if (next.count == 0) return;
    if (into.count == 0) into.first = next.first;
    into.last = next.last;
    into.count += next.count;
  }
  static std::size_t len(const Child&) { return 1; }
};
struct CountUnit {
  static std::size_t of(const Range& r) { return r.count; }
  static std::size_t to_offset(const Child&, std::size_t n) { return n; }
  static std::size_t from_offset(const Child&, std::size_t n) { return n; }
};

// The ordered children of one parent.
class NodeChildren {
 public:
  static constexpr std::size_t kVectorLimit = 16;

  std::size_t size() const { return tree_form_ ? tree_.total().count : vec_.size(); }
  bool is_tree_form() const { return tree_form_; }
  // Inserts at the key's place; an equal key is an internal fault.
  void insert(std::shared_ptr<const NodePosition> key, TreeID id);
  // Appends as the last child (decoding keeps the order it is given).
  void push_back(std::shared_ptr<const NodePosition> key, TreeID id);
  bool remove(TreeID id);
  std::optional<std::size_t> index_of(TreeID id) const;
  template <class F>
  void for_each(F&& visit) const {
    if (!tree_form_) {
      for (const auto& c : vec_) visit(c);
    } else {
      for (const auto leaf : tree_.leaves()) visit(leaf.elem);
    }
  }

 private:
  void to_tree_form();

  bool tree_form_ = false;
  std::vector<Child> vec_;
  AggTree<ChildTraits> tree_;
  std::unordered_map<TreeID, LeafHandle, TreeIdHash> leaves_;
};
}  // namespace tree_detail

class TreeState final : public ContainerState {
 public:
  explicit TreeState(ContainerIdx idx) : ContainerState(idx) {}

  bool is_ancestor_of(TreeID candidate, TreeParentId start) const;
  // Places `target` under `parent`; with `check`, a missing parent or a cycle fails and changes
  // nothing.
  VimoResult<void> mov(TreeID target, TreeParentId parent, IdFull op,
                       std::optional<FractionalIndex> position, bool check);
  std::optional<std::size_t> get_index_by_tree_id(TreeID target) const;
  const TreeStateNode* node(TreeID id) const;
  std::size_t node_count() const { return trees_.size(); }
  bool is_live(TreeID id) const;
  // The node of a metadata map when that node is live.
  std::optional<TreeID> live_node_of(const ContainerID& meta) const;
  std::vector<TreeNodeInfo> nodes_under(TreeParentId parent) const;
  // Children of a parent in sibling order (empty when it has none).
  std::vector<TreeID> children_of(TreeParentId parent) const;
  bool children_in_tree_form(TreeParentId parent) const;

  StateKind kind() const override { return StateKind::tree; }
  std::unique_ptr<ContainerState> clone() const override;
  VimoResult<std::vector<ContainerID>> apply_local_op(const Op& op, IdFull id,
                                                      StateContext& ctx) override;
  VimoResult<void> check_diff(const StateDiff& diff, StateContext& ctx) const override;
  VimoResult<void> apply_diff(const StateDiff& diff, DiffMode mode, StateContext& ctx) override;
  VimoResult<EventDiff> apply_diff_and_convert(const StateDiff& diff, DiffMode mode,
                                               StateContext& ctx) override;
  EventDiff to_diff(StateContext& ctx) const override;
  VimoValue get_value() const override;
  bool is_empty() const override { return trees_.empty(); }
  std::optional<ChildIndex> get_child_index(const ContainerID& child) const override;
  // Trees have no value part: their value comes from the state.
  void encode_value(std::vector<std::uint8_t>&) const override {}
  void encode_state(std::vector<std::uint8_t>& out) const override;

 private:
  friend VimoResult<std::unique_ptr<TreeState>> decode_tree_state(
      ContainerIdx idx, std::span<const std::uint8_t> state);

  std::shared_ptr<const NodePosition> key_of(const std::optional<FractionalIndex>& position,
                                             IdFull op) const;
  void detach(TreeID target);
  void uncreate(TreeID target);
  VimoValue node_value(TreeID id, const TreeParentId& parent, std::size_t index) const;

  std::unordered_map<TreeID, TreeStateNode, TreeIdHash> trees_;
  std::map<TreeParentId, tree_detail::NodeChildren> children_;
};

// Metadata map of a node.
ContainerID tree_node_meta(TreeID id);

// A tree record's state part (it has no value part): the peer table, then a record of three
// fields over the nodes, breadth first under the root and then under the deleted root:
//   node ids    peer index (DeltaRle u64), counter (DeltaRle i32)
//   nodes       parent (DeltaRle u64: 0 the root, 1 the deleted root, else its row + 2), the last
//               move's peer index (DeltaRle u64), counter (DeltaRle i32) and lamport - counter
//               (DeltaRle i32), the position's index (Plain u64)
//   positions   a byte string holding the position arena of the distinct positions, ascending
VimoResult<std::unique_ptr<TreeState>> decode_tree_state(ContainerIdx idx,
                                                         std::span<const std::uint8_t> state);

}  // namespace vimo
