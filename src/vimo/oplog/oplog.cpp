/*
 * Feeds changes into an arena, a change store and a DAG so that the three describe the same
 * history. A change passes through the DAG, then the arena's parent links, then the store, after
 * which the op count is recomputed from the DAG's versions. Changes that cannot apply yet wait in
 * `pending_` under the ID they lack, and releasing one may free others. While an import checkpoint
 * is open, the store and `pending_` get places to save what they change, so a rollback can restore
 * them together with the DAG and the arena.
 */
#include "vimo/oplog/oplog.h"

#include <algorithm>
#include <utility>

#include "vimo/core/fault.h"

namespace vimo {
namespace {

std::int64_t counter_sum(const VersionMap& entries) {
  std::int64_t sum = 0;
  for (const auto& [peer, counter] : entries) sum += counter;
  return sum;
}

}  // namespace

OpLog::OpLog(SharedArena arena, MergeInterval merge_interval)
    : arena_(std::move(arena)),
      op_count_(std::make_shared<std::atomic<std::size_t>>(0)),
      change_store_(arena_, merge_interval),
      merge_interval_(std::move(merge_interval)) {
  // Made in the body because the DAG's loader copies `change_store_`, which must be constructed by
  // then.
  dag_ = make_dag();
}

std::unique_ptr<AppDag> OpLog::make_dag() {
  auto dag = std::make_unique<AppDag>([store = change_store_](const ID& id) mutable {
    std::optional<std::vector<AppDagNode>> nodes = store.dag_nodes_containing(id.peer, id.counter);
    // A failed store lookup reaches the DAG as an empty list, not as an error.
    if (!nodes) return std::vector<AppDagNode>{};
    // One node per change comes back; a change that only continues its predecessor joins its run.
    join_dag_nodes(*nodes);
    return std::move(*nodes);
  });
  dag->set_loads_store_no_text(
      [store = change_store_]() { return store.every_block_has_entries(); });
  return dag;
}

// Counters are exclusive ends, so the sums' difference is the number of ops held: ends {A: 10, B:
// 5} with a shallow start of {A: 4} give 15 - 4 = 11.
std::size_t OpLog::count_ops() {
  const std::int64_t ops =
      counter_sum(dag_->vv().entries()) - counter_sum(dag_->shallow_since_vv().entries());
  return static_cast<std::size_t>(std::max<std::int64_t>(ops, 0));
}

std::int64_t OpLog::insert_new_change(Change change, bool from_txn) {
  return insert_new_change_from(change, from_txn);
}

std::int64_t OpLog::insert_new_change_from(Change& change, bool from_txn) {
  dag_->insert_change(change, from_txn);

  // Containers the change creates get their parent now, so paths resolve before any state exists.
  std::vector<std::pair<ContainerID, ContainerIdx>> children;
  for (const Op& op : change.ops) {
    arena_.for_each_child_container(
        op.content, [&](const ContainerID& child) { children.emplace_back(child, op.container); });
  }
  // The tables are locked once for all the children, and not at all for a change that creates
  // none.
  if (!children.empty()) {
    auto tables = arena_.lock_tables();
    for (const auto& [child, parent] : children) {
      const ContainerIdx idx = SharedArena::get_or_register(*tables, child);
      SharedArena::set_parent(*tables, idx, parent);
    }
  }

  std::int64_t stored = 0;
  if (import_checkpoint_) {
    // The store gets pointers into the open checkpoint, so the blocks it saves there are the ones
    // a rollback hands back.
    const ChangeStoreCheckpoint checkpoint{&import_checkpoint_->checkpoint_vv,
                                           &import_checkpoint_->saved_blocks};
    stored = change_store_.insert_change_from(change, true, from_txn, &checkpoint);
  } else {
    stored = change_store_.insert_change_from(change, true, from_txn);
  }
  op_count_->store(count_ops());
  return stored;
}

VimoResult<std::vector<ContainerID>> OpLog::decode_change_store(
    std::span<const std::uint8_t> bytes) {
  auto imported = change_store_.import_all(bytes);
  if (!imported) return std::unexpected(std::move(imported.error()));
  // Must precede the `get` below, which looks the start node up in the DAG. A failed import has
  // returned by now, leaving the DAG and the count untouched.
  dag_->set_from_store(imported->vv, imported->frontiers);
  if (imported->start) {
    const auto& [start_vv, start_frontiers] = *imported->start;
    Frontiers deps;
    if (!start_frontiers.empty()) {
      check_invariant(start_frontiers.len() == 1, "f.len() == 1");
      const ID id = *start_frontiers.as_single();
      AppDagNodeRef node = dag_->get(id);
      check_invariant(node != nullptr, "node.is_some()");
      // The deps taken next are those of the node's first op. If the start is counter 7, a node
      // beginning at 5 would give the deps of op 5.
      check_invariant(node->cnt == id.counter, "node.cnt == id.counter");
      deps = node->deps;
    }
    dag_->set_shallow_start(start_frontiers, deps, start_vv);
  }
  op_count_->store(count_ops());
  return std::move(imported->roots);
}

void OpLog::record_pending_change(Change change, const ID& waits_for) {
  pending_.record(std::move(change), waits_for,
                  import_checkpoint_ ? &import_checkpoint_->pending_undo : nullptr);
}

// With counters 10 to 14 and a known end of 12, slice(2, 5) keeps 12 to 14. A known end of 10 or
// less returns the change whole, and 15 or more returns nothing.
std::optional<Change> OpLog::trim_change_to_vv(Change change) {
  const VersionVector& vv = dag_->vv();
  if (!vv.entries().contains(change.id.peer)) return change;
  const Counter known = vv.get(change.id.peer);
  const Counter start = change.id.counter;
  if (start >= known) return change;
  if (change.ops.empty()) return std::nullopt;
  const Counter end = change.ctr_end();
  if (known < end) {
    return change.slice(static_cast<std::size_t>(known - start),
                        static_cast<std::size_t>(end - start));
  }
  return std::nullopt;
}

void OpLog::try_apply_pending(Change change, SpanMap* status) {
  // Trimmed first: the part already held may lie before a shallow start, where its deps are
  // not in the DAG; the rest depends on that part's last op.
  std::optional<Change> trimmed = trim_change_to_vv(std::move(change));
  if (!trimmed) return;
  for (const ID& dep : trimmed->deps.ids()) {
    check_invariant(dag_->get(dep) != nullptr, "dep of a ready change should be in dag");
  }
  const ID first = trimmed->id;
  // The peer's last node must be loaded before the change can extend it.
  if (first.counter > 0) dag_->get(ID{first.peer, first.counter - 1});
  if (status != nullptr) {
    const CounterSpan range{first.counter, trimmed->ctr_end()};
    auto [it, inserted] = status->try_emplace(first.peer, range);
    if (!inserted) {
      // Widens the peer's span to cover both: [3, 5) then [5, 8) becomes [3, 8).
      it->second =
          CounterSpan{std::min(it->second.start, range.start), std::max(it->second.end, range.end)};
    }
  }
  insert_new_change(*std::move(trimmed), false);
}

void OpLog::release_pending(std::vector<ID> worklist, SpanMap* status) {
  while (!worklist.empty()) {
    const ID id = worklist.back();
    worklist.pop_back();
    PendingUndoMap* undo = import_checkpoint_ ? &import_checkpoint_->pending_undo : nullptr;
    for (Change& change : pending_.take_up_to(id, undo)) {
      // Classified afresh for each change, since every change applied in this loop moves the
      // version on. One still lacking a dependency is recorded again under that ID.
      const ChangeClass kind = classify_change(dag_->vv(), change);
      if (std::holds_alternative<ChangeContained>(kind)) continue;
      if (const ID* waits_for = std::get_if<ID>(&kind)) {
        record_pending_change(std::move(change), *waits_for);
        continue;
      }
      // Read before the change is moved away. The ID is popped only after this inner loop ends,
      // when the change has been applied, and then frees whatever waited on it.
      worklist.push_back(change.id_last());
      try_apply_pending(std::move(change), status);
    }
  }
}

void OpLog::begin_import_checkpoint(const ArenaCheckpoint& arena_checkpoint) {
  const VersionVector vv = dag_->vv();
  dag_->begin_checkpoint();
  import_checkpoint_ = ImportCheckpoint{vv, vv, {}, {}, arena_checkpoint};
}

void OpLog::rollback_import_checkpoint() {
  // Taking the checkpoint out first makes a second call do nothing.
  std::optional<ImportCheckpoint> taken = std::exchange(import_checkpoint_, std::nullopt);
  if (!taken) return;
  ++rollbacks_;
  change_store_.rollback_blocks(taken->checkpoint_vv, taken->saved_blocks);
  dag_->rollback_checkpoint();
  pending_.roll_back(std::move(taken->pending_undo));
  arena_.rollback_to(taken->arena_checkpoint);
  // Counted after the DAG is rolled back, because the count comes from its versions.
  op_count_->store(count_ops());
}

void OpLog::discard_import_checkpoint() {
  dag_->discard_checkpoint();
  import_checkpoint_.reset();
}

void OpLog::reset_to_empty(const ArenaCheckpoint& arena_checkpoint) {
  ++rollbacks_;
  arena_.rollback_to(arena_checkpoint);
  change_store_ = ChangeStore(arena_, merge_interval_);
  // Follows the new store, as the loader keeps its own copy: a DAG made earlier would go on
  // reading the old one.
  dag_ = make_dag();
  pending_.clear();
  uncommitted_change_.reset();
  import_checkpoint_.reset();
  op_count_->store(0);
}

VimoResult<Frontiers> OpLog::shrink_frontiers(const Frontiers& last_ids) {
  auto shrunk = dag_->shrink_frontiers(last_ids);
  if (!shrunk) return std::unexpected(VimoError(err::FrontiersNotFound{shrunk.error()}));
  return *std::move(shrunk);
}

}  // namespace vimo
