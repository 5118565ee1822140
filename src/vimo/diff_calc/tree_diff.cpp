/*
 * Turns two versions of one tree into a list of node changes by driving the kept TreeMoveState
 * from one to the other. The state is first brought to the start version in silence and its nodes
 * are indexed by parent. Moves are then retreated down to the common ancestor and applied up to
 * the target, with items emitted as places change. State and index have to change together,
 * because sibling order and subtrees are read from both. The state is left at the target version,
 * where the next diff picks it up.
 */
#include "vimo/diff_calc/tree_diff.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <vector>

#include "vimo/core/fault.h"
#include "vimo/oplog/ancestors.h"
#include "vimo/oplog/oplog.h"

namespace vimo {

namespace {

// Paired with a lamport it makes an inclusive upper key: with a high of 7, (7, any peer) is in
// range and (8, 0) is not.
constexpr PeerID kHighestPeer = std::numeric_limits<PeerID>::max();
// Used for ordering only; an item that needs a position faults on a missing one instead of taking
// this value.
const FractionalIndex kMissingPosition{0x80};

// Nodes by the parent their last effective move gives, for one diff.
using ChildrenCache = std::map<TreeParentId, std::set<TreeID>>;

std::string parent_string(const TreeParentId& parent) {
  switch (parent.kind) {
    case TreeParentId::Kind::node:
      return "Node(" + parent.node.debug_string() + ")";
    case TreeParentId::Kind::root:
      return "Root";
    case TreeParentId::Kind::deleted:
      return "Deleted";
    case TreeParentId::Kind::unexist:
      return "Unexist";
  }
  return {};
}

// Keeps the index in step with the records after a retreat or an apply. Unexist has no set in the
// index, so a creation only inserts and an uncreate only erases, while the deleted area is a key
// like the others. A target missing from its old parent's set means that index and records have
// drifted apart.
void move_child(ChildrenCache& cache, TreeID target, const TreeParentId& from,
                const TreeParentId& to) {
  if (from.kind != TreeParentId::Kind::unexist) {
    const auto set = cache.find(from);
    if (set == cache.end() || set->second.erase(target) == 0) {
      internal_fault("target " + target.debug_string() +
                     " should be present in TreeParentToChildrenCache before moving from " +
                     parent_string(from) + " to " + parent_string(to));
    }
  }
  if (to.kind != TreeParentId::Kind::unexist) cache[to].insert(target);
}

struct SortedChild {
  TreeID id;
  std::optional<FractionalIndex> position;
  IdFull last_move;
};

// Siblings as the tree state orders them: position bytes (none as 0x80), then lamport, then peer
// of the last move.
std::vector<SortedChild> sorted_children(const TreeMoveState& state, const TreeParentId& parent,
                                         const ChildrenCache& cache) {
  std::vector<SortedChild> out;
  const auto set = cache.find(parent);
  if (set == cache.end()) return out;
  for (const TreeID child : set->second) {
    const MoveRecord* last = state.last_effective_move(child);
    if (!last) internal_fault("child " + child.debug_string() + " has no last effective move");
    // The index is filled from last effective moves, so a child whose last move names another
    // parent was not carried over by move_child.
    check_invariant(tree_op_parent(*last->op) == parent, "tree_op_parent(last) == parent");
    out.push_back({child, tree_op_position(*last->op), last->id});
  }
  std::ranges::sort(out, [](const SortedChild& a, const SortedChild& b) {
    return NodePosition{a.position.value_or(kMissingPosition), a.last_move.idlp()} <
           NodePosition{b.position.value_or(kMissingPosition), b.last_move.idlp()};
  });
  return out;
}

FractionalIndex required_position(const std::optional<FractionalIndex>& position) {
  if (!position) internal_fault("a created or moved tree node needs a position");
  return *position;
}

// Every node below a node that became visible, as Create items: each after its parent, a
// parent's children together in sibling order.
void append_subtree(std::vector<TreeDeltaItem>& out, TreeID root, const TreeMoveState& state,
                    const ChildrenCache& cache) {
  // The caller emits the root's own item first. The stack is last in, first out: for a root with
  // children A and B, holding A1 and B1, the output is A, B, B1, A1, which still puts parents
  // first and keeps siblings together.
  std::vector<TreeID> stack{root};
  while (!stack.empty()) {
    const TreeID parent = stack.back();
    stack.pop_back();
    const auto children = sorted_children(state, TreeParentId::of(parent), cache);
    for (const SortedChild& child : children) {
      out.push_back({child.id, TreeAction::create, TreeParentId::of(parent),
                     required_position(child.position), child.last_move});
    }
    for (const SortedChild& child : children) stack.push_back(child.id);
  }
}

TreeDeltaItem make_item(TreeID target, TreeAction action, const TreeParentId& parent,
                        std::optional<FractionalIndex> position, IdFull id) {
  // Only create and move items must carry a position; the other actions pass on whatever they were
  // given, possibly none.
  if (action == TreeAction::create || action == TreeAction::move) {
    position = required_position(position);
  }
  return {target, action, parent, std::move(position), id};
}

// The records above `low` whose ops `vv` does not include, ascending by (lamport, peer).
std::vector<MoveRecord> records_outside(const TreeMoveState& state, Lamport low,
                                        const VersionVector& vv) {
  // Holds copies, because the callers erase these records from the state while walking the result.
  std::vector<MoveRecord> out;
  for (const auto& [node, records] : state.moves()) {
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
      // The records of a node ascend by lamport, so the backward walk can stop at the first one
      // below `low`. One exactly at `low` is still tested against `vv`.
      if (it->first.first < low) break;
      if (!vv.includes_id(it->second.id.id())) out.push_back(it->second);
    }
  }
  std::ranges::sort(out, [](const MoveRecord& a, const MoveRecord& b) {
    return lamport_peer_less(a.id.lamport, a.id.peer, b.id.lamport, b.id.peer);
  });
  return out;
}

IdFull entry_id(const std::pair<Lamport, PeerID>& key, const TreeHistory::Entry& entry) {
  return IdFull{key.second, entry.counter, key.first};
}

// The common-ancestor search, and the latest single shared op when it gives up.
Frontiers common_ancestors(OpLog& oplog, const DiffCalcVersionInfo& info) {
  const std::optional<Frontiers> found =
      find_common_ancestor(oplog.dag(), info.from_frontiers, info.to_frontiers).first;
  if (found.has_value()) return *found;
  return find_single_common_ancestor(oplog.dag(), info.from_frontiers, info.to_frontiers);
}

}  // namespace

TreeDelta tree_diff_calculate(ContainerIdx tree, OpLog& oplog, HistoryCache& cache,
                              const DiffCalcVersionInfo& info) {
  cache.ensure_tree_history();
  TreeHistory* history = cache.tree_history(tree);
  TreeDelta delta;
  // A tree without ops at all has nothing to report.
  if (!history) return delta;
  TreeMoveState& state = history->state;
  ChangeStore& store = oplog.change_store();

  // Bring the working tree to the start version without reporting anything.
  if (!(state.current_vv() == info.from_vv)) {
    const Lamport low = store.min_lamport_of_frontiers(info.from_frontiers);
    for (const MoveRecord& record : records_outside(state, low, info.from_vv)) {
      state.retreat_move(record);
    }
    const Lamport high = store.max_lamport_of_frontiers(info.from_frontiers);
    std::vector<MoveRecord> redo;
    for (auto it = history->ops.begin();
         it != history->ops.end() && it->first <= std::pair{high, kHighestPeer}; ++it) {
      const IdFull id = entry_id(it->first, it->second);
      if (!state.current_vv().includes_id(id.id()) && info.from_vv.includes_id(id.id())) {
        redo.push_back({it->second.op, id, false});
      }
    }
    for (MoveRecord& record : redo) state.apply_move(std::move(record));
    // Applying and retreating set peer ends from the counters of this tree's moves alone, so the
    // exact version is written over them.
    state.current_vv() = info.from_vv;
  }

  // Has to wait until the state is at the start version. Nodes without an effective move do not
  // exist there and stay out of the index.
  ChildrenCache children;
  for (const auto& [node, records] : state.moves()) {
    if (const MoveRecord* last = state.last_effective_move(node)) {
      children[tree_op_parent(*last->op)].insert(node);
    }
  }

  const Frontiers lca = common_ancestors(oplog, info);
  const auto lca_vv = oplog.dag().frontiers_to_vv(lca);
  if (!lca_vv) internal_fault("common ancestors without a version vector");
  const Lamport high = store.max_lamport_of_frontiers(info.to_frontiers);
  const Lamport low = store.min_lamport_of_frontiers(lca);

  // Undo what lies above the common ancestor, newest first.
  if (!state.moves().empty() && !(state.current_vv() == *lca_vv && *lca_vv == info.from_vv)) {
    auto undo = records_outside(state, low, *lca_vv);
    // The list ascends, so it is walked backwards. Each peer's end then falls step by step to its
    // lowest undone counter.
    for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
      const MoveRecord& record = *it;
      const TreeID target = record.op->target;
      // Taken before the retreat, which erases the record this answer is built from.
      const ParentWithMove before = state.parent_with_last_move(target);
      state.retreat_move(record);
      const ParentWithMove now = state.parent_with_last_move(target);
      // A concurrent move with a greater lamport inside the common ancestor still decides the
      // node's place: nothing visible changes.
      if (!record.effective || before.id != record.id) continue;
      const TreeParentId old_parent = before.parent;
      // A node's id is the id of the op that created it. Once that op is undone no effective move
      // may remain, so a parent still found here is a fault.
      if (record.id.id() == ID{target.peer, target.counter} &&
          now.parent.kind != TreeParentId::Kind::unexist) {
        internal_fault("old_parent = " + parent_string(now.parent) + " instead");
      }
      move_child(children, target, old_parent, now.parent);
      // Stands when no earlier effective move is left, so the node vanishes.
      TreeAction action = TreeAction::uncreate;
      if (now.parent.kind != TreeParentId::Kind::unexist) {
        const bool was = state.is_under_deleted(old_parent);
        const bool is = state.is_under_deleted(now.parent);
        // Visibility before and after picks the action. Undoing the delete of a node that sat
        // under the root gives was = true and is = false, hence a create; undoing a move between
        // two visible parents gives a move.
        action = was ? (is ? TreeAction::move_in_delete : TreeAction::create)
                     : (is ? TreeAction::remove : TreeAction::move);
      }
      // The item carries the id and position of the move that is in force again, not those of the
      // undone one.
      delta.items.push_back(make_item(target, action, now.parent, now.position, now.id));
      if (action == TreeAction::create) append_subtree(delta.items, target, state, children);
    }
  }

  // Redo what the target has above the common ancestor, oldest first.
  state.current_vv() = *lca_vv;
  for (auto it = history->ops.lower_bound(std::pair{low, PeerID{0}});
       it != history->ops.end() && it->first <= std::pair{high, kHighestPeer}; ++it) {
    const IdFull id = entry_id(it->first, it->second);
    if (state.current_vv().includes_id(id.id()) || !info.to_vv.includes_id(id.id())) continue;
    const TreeOp& op = *it->second.op;
    // Must be read before apply_move, after which the new move may already answer for the node.
    const TreeParentId old_parent = state.parent_with_last_move(op.target).parent;
    const TreeParentId new_parent = tree_op_parent(op);
    // A move refused because it would close a cycle stays recorded as ineffective but yields no
    // item.
    if (!state.apply_move({it->second.op, id, false})) continue;
    // A move older than the node's last one (kept from the common ancestor) changes nothing.
    if (state.parent_with_last_move(op.target).id != id) continue;
    const bool is = state.is_under_deleted(new_parent);
    TreeAction action;
    // is_under_deleted answers false for unexist, so a new node needs its own test. Created below
    // a visible parent it is a create; created below a parent that is already deleted it is a
    // move_in_delete.
    if (old_parent.kind == TreeParentId::Kind::unexist || state.is_under_deleted(old_parent)) {
      action = is ? TreeAction::move_in_delete : TreeAction::create;
    } else {
      action = is ? TreeAction::remove : TreeAction::move;
    }
    move_child(children, op.target, old_parent, new_parent);
    delta.items.push_back(make_item(op.target, action, new_parent, tree_op_position(op), id));
    // Descendants of a removed node get no items of their own and stay indexed under it, so they
    // have to be listed again when it returns.
    if (action == TreeAction::create) append_subtree(delta.items, op.target, state, children);
  }

  // Also counts the ops of the target version that are not moves of this tree; the next call
  // compares this value with its start version.
  state.current_vv() = info.to_vv;
  return delta;
}

}  // namespace vimo
