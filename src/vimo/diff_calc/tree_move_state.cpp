/*
 * Keeps the moves of a tree per node and derives each node's parent from them instead of storing
 * it. Applying a move judges it against the records present at that moment and retreating erases
 * it, while the queries walk up through last effective moves. Whether a move took effect is never
 * judged again, so callers must apply moves in ascending (lamport, peer) order.
 */
#include "vimo/diff_calc/tree_move_state.h"

#include <limits>
#include <string>

#include "vimo/core/fault.h"

namespace vimo {

// The kind is tested first, so a delete's parent field is ignored. A move under the reserved id
// also lands in the deleted area, but keeps its position.
TreeParentId tree_op_parent(const TreeOp& op) {
  if (op.kind == TreeOp::Kind::remove) return TreeParentId::deleted();
  if (!op.parent) return TreeParentId::root();
  if (*op.parent == kDeletedTreeRoot) return TreeParentId::deleted();
  return TreeParentId::of(*op.parent);
}

std::optional<FractionalIndex> tree_op_position(const TreeOp& op) {
  if (op.kind == TreeOp::Kind::remove) return std::nullopt;
  return op.position;
}

bool TreeMoveState::apply_move(MoveRecord record) {
  const TreeID target = record.op->target;
  // With A under B, moving B under A walks from A up to B, finds the target and marks the move
  // ineffective.
  record.effective = !is_ancestor_of(target, tree_op_parent(*record.op));
  const Counter counter = record.id.counter;
  if (counter < 0) {
    current_vv_.remove(record.id.peer);
  } else {
    // Ends are exclusive: counter 4 gives end 5. The largest counter is kept as it is, since
    // adding one would overflow.
    current_vv_.insert(record.id.peer, counter == std::numeric_limits<Counter>::max()
                                           ? counter
                                           : static_cast<Counter>(counter + 1));
  }
  const bool effective = record.effective;
  const RecordKey key{record.id.lamport, record.id.peer};
  moves_[target].insert_or_assign(key, std::move(record));
  return effective;
}

void TreeMoveState::retreat_move(const MoveRecord& record) {
  const auto set = moves_.find(record.op->target);
  if (set == moves_.end()) internal_fault("retreated tree move has no records for its target");
  // An emptied record map stays in moves_; its node then reads as unexist.
  set->second.erase(RecordKey{record.id.lamport, record.id.peer});
  if (record.id.counter <= 0) {
    current_vv_.remove(record.id.peer);
  } else {
    current_vv_.insert(record.id.peer, record.id.counter);
  }
}

bool TreeMoveState::is_ancestor_of(TreeID ancestor, const TreeParentId& node) const {
  // A walk up the parents; the records never hold a cycle, so it ends at the root, the deleted
  // area or a node that does not exist yet.
  TreeParentId at = node;
  for (;;) {
    if (moves_.empty() || !moves_.contains(ancestor)) return false;
    if (at.kind != TreeParentId::Kind::node) return false;
    if (at.node == ancestor) return true;
    const TreeParentId up = parent_with_last_move(at.node).parent;
    if (up == at) internal_fault("is_ancestor_of loop");
    at = up;
  }
}

const MoveRecord* TreeMoveState::last_effective_move(TreeID node) const {
  if (node == kDeletedTreeRoot) return nullptr;
  const auto set = moves_.find(node);
  if (set == moves_.end()) return nullptr;
  // Newest first, past refused moves: with lamport 3 effective and 6 not, 3 still decides. The
  // pointer refers into moves_ and dies with its record.
  for (auto it = set->second.rbegin(); it != set->second.rend(); ++it) {
    if (it->second.effective) return &it->second;
  }
  return nullptr;
}

ParentWithMove TreeMoveState::parent_with_last_move(TreeID node) const {
  const MoveRecord* last = last_effective_move(node);
  if (!last) return {TreeParentId{TreeParentId::Kind::unexist, {}}, std::nullopt, {}};
  return {tree_op_parent(*last->op), tree_op_position(*last->op), last->id};
}

bool TreeMoveState::is_under_deleted(const TreeParentId& parent) const {
  TreeParentId at = parent;
  // Bounded by the number of nodes: a longer walk has met a cycle.
  for (std::size_t steps = 0; steps <= moves_.size() + 1; ++steps) {
    switch (at.kind) {
      case TreeParentId::Kind::deleted:
        return true;
      case TreeParentId::Kind::root:
      case TreeParentId::Kind::unexist:
        return false;
      case TreeParentId::Kind::node:
        at = parent_with_last_move(at.node).parent;
        break;
    }
  }
  internal_fault("is_under_deleted loop");
}

}  // namespace vimo
