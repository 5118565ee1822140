#pragma once
// The move history of one tree container as a working tree: per node, the moves applied so far
// (ordered by lamport, then peer) and whether each took effect. A move that would put a node
// under itself does not take effect; the node's parent is the one its last effective move gives.
// `current_vv` is the version whose moves the records hold; the tree diff moves it back and
// forth instead of rebuilding it.

#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include "vimo/containers/container_state.h"
#include "vimo/containers/tree_state.h"
#include "vimo/core/ids.h"
#include "vimo/core/op.h"
#include "vimo/core/version.h"

namespace vimo {

struct MoveRecord {
  std::shared_ptr<const TreeOp> op;
  IdFull id;
  bool effective = false;
};

// Where an op puts its target: a delete into the deleted area, a create or move under its parent
// (none: the root; the reserved id: the deleted area).
TreeParentId tree_op_parent(const TreeOp& op);
// The op's position; none for a delete.
std::optional<FractionalIndex> tree_op_position(const TreeOp& op);

struct ParentWithMove {
  TreeParentId parent;
  std::optional<FractionalIndex> position;
  IdFull id;  // no meaning when parent is unexist
};

class TreeMoveState {
 public:
  using RecordKey = std::pair<Lamport, PeerID>;
  using Records = std::map<RecordKey, MoveRecord>;

  // Adds the record, effective unless its target is an ancestor of the op's parent; the op's
  // peer end in current_vv becomes counter + 1.
  bool apply_move(MoveRecord record);
  // Removes the record; the op's peer end in current_vv falls back to its counter.
  void retreat_move(const MoveRecord& record);
  bool is_ancestor_of(TreeID ancestor, const TreeParentId& node) const;
  const MoveRecord* last_effective_move(TreeID node) const;
  ParentWithMove parent_with_last_move(TreeID node) const;
  bool is_under_deleted(const TreeParentId& parent) const;

  std::unordered_map<TreeID, Records, TreeIdHash>& moves() { return moves_; }
  const std::unordered_map<TreeID, Records, TreeIdHash>& moves() const { return moves_; }
  VersionVector& current_vv() { return current_vv_; }

 private:
  std::unordered_map<TreeID, Records, TreeIdHash> moves_;
  VersionVector current_vv_;
};

}  // namespace vimo
