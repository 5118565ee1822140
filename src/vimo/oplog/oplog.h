#pragma once
// OpLog: a document's whole history. The changes live in the ChangeStore, the causal structure
// in the AppDag. Every committed or imported change enters through insert_new_change; imported
// changes whose dependencies are missing wait in the pending-changes table until a release lets
// them in. An import checkpoint records what an import changes so that a failed import can be
// rolled back exactly.
//
// The op log is used under the document's op-log lock; none of its operations takes that lock.

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "vimo/change_store/change_store.h"
#include "vimo/core/arena.h"
#include "vimo/core/change.h"
#include "vimo/core/container_idx.h"
#include "vimo/core/errors.h"
#include "vimo/core/ids.h"
#include "vimo/core/version.h"
#include "vimo/oplog/ancestors.h"
#include "vimo/oplog/app_dag.h"
#include "vimo/oplog/dag_causal_iter.h"
#include "vimo/oplog/pending_changes.h"

namespace vimo {

class OpLog;

// The op-log side of an import checkpoint.
struct ImportCheckpoint {
  VersionVector vv_copy;
  VersionVector checkpoint_vv;
  std::map<ID, ChangesBlockRef> saved_blocks;
  PendingUndoMap pending_undo;
  ArenaCheckpoint arena_checkpoint;
};

// One stored change of a causal walk and the counters [cnt, end) of it to use; `current_vv` is
// the version the change applies at (one cell, refilled for every item). A consumer may only
// raise the change's own peer in it (as walk_change_op_views does), below the change's end: the
// walk refills the next item's version from what the cell holds.
struct CausalChangeItem {
  BlockChangeRef change;
  Counter cnt = 0;
  Counter end = 0;
  std::shared_ptr<VersionVector> current_vv;
};

class CausalChangeIter {
 public:
  CausalChangeIter(OpLog& oplog, DagCausalIter dag_iter, VersionVector lca_vv,
                   VersionVector merged_vv);
  std::optional<CausalChangeItem> next();

 private:
  void advance();

  DagCausalIter dag_iter_;
  std::shared_ptr<VersionVector> current_vv_;
  OpLog* oplog_;
  VersionVector lca_vv_;
  VersionVector merged_vv_;
  AppDagNodeRef node_;  // the stretch being handed out, as a node of its own
  Counter cur_cnt_ = 0;
  // Whether *current_vv_ holds node_'s version (its peer raised by the items handed out since).
  bool vv_of_node_ = false;
  // The change handed out last and its end.
  BlockChangeRef last_;
  Counter last_end_ = 0;
};

struct CausalPlan {
  std::optional<std::set<ContainerIdx>> concurrent_containers;
  Frontiers start;
  VersionVector lca_vv;
  VersionVector merged;
  DiffMode diff_mode = DiffMode::checkout;
  bool start_is_meet_or_empty = false;
};

struct CausalIterStart {
  // Only when the replay starts at `from` although some new changes fork inside it: the
  // containers the concurrent part of `from` touched.
  std::optional<std::set<ContainerIdx>> concurrent_containers;
  VersionVector lca_vv;
  DiffMode diff_mode = DiffMode::checkout;
  bool start_is_meet_or_empty = false;
  CausalChangeIter changes;
};

class OpLog {
 public:
  using OpCount = std::shared_ptr<std::atomic<std::size_t>>;

  OpLog(SharedArena arena, MergeInterval merge_interval);
  OpLog(const OpLog&) = delete;
  OpLog& operator=(const OpLog&) = delete;

  AppDag& dag() { return *dag_; }
  ChangeStore& change_store() { return change_store_; }
  SharedArena& arena() { return arena_; }
  const PendingChanges& pending_changes() const { return pending_; }
  std::optional<Change>& uncommitted_change() { return uncommitted_change_; }
  const OpCount& op_count() const { return op_count_; }
  const std::optional<ImportCheckpoint>& import_checkpoint() const { return import_checkpoint_; }
  // How many times the op log dropped changes it held (an import rolled back, a reset): what was
  // derived from them before is stale.
  std::uint64_t rollbacks() const { return rollbacks_; }

  // Appends a change that continues its peer's history and whose deps are all in the DAG;
  // anything else is an internal fault. `from_txn`: the commit of a local transaction. Answers
  // the timestamp of the stored change that now holds the change's last op.
  std::int64_t insert_new_change(Change change, bool from_txn);
  // The same, taking from `change` what is stored (see ChangeStore::insert_change_from).
  std::int64_t insert_new_change_from(Change& change, bool from_txn);
  // Fills an empty op log from stored change-store bytes; nothing is loaded yet. Answers the
  // root containers the stored blocks name.
  VimoResult<std::vector<ContainerID>> decode_change_store(std::span<const std::uint8_t> bytes);
  // Ops above the shallow start.
  std::size_t count_ops();

  // Parks an imported change under the first dependency the DAG lacks.
  void record_pending_change(Change change, const ID& waits_for);
  // Inserts a change whose dependencies have all arrived, minus what the op log already has;
  // records its range in `status` when given.
  void try_apply_pending(Change change, SpanMap* status);
  // Lets in every waiting change that the IDs of `worklist` (last IDs of merged changes) make
  // ready, and the ones those make ready in turn.
  void release_pending(std::vector<ID> worklist, SpanMap* status);
  // The part of `change` the op log lacks; none when it has all of it.
  std::optional<Change> trim_change_to_vv(Change change);

  void begin_import_checkpoint(const ArenaCheckpoint& arena_checkpoint);
  void rollback_import_checkpoint();
  void discard_import_checkpoint();
  // An empty op log over a new store, the arena cut back to `arena_checkpoint`.
  void reset_to_empty(const ArenaCheckpoint& arena_checkpoint);

  Frontiers vv_to_frontiers(const VersionVector& vv) { return dag_->vv_to_frontiers(vv); }
  // FrontiersNotFound with the first ID the op log lacks.
  VimoResult<Frontiers> shrink_frontiers(const Frontiers& last_ids);

  // The replay of the changes between two versions, in causal order.
  CausalIterStart iter_causal(const VersionVector& from_vv, const Frontiers& from_frontiers,
                              const VersionVector& to_vv, const Frontiers& to_frontiers);
  // The greatest version at or below `meet` that every change of `merged` beyond it saw whole
  // (its dependencies, with its own peer's earlier counters, include it), so that a replay
  // starting there never needs a version before its start; none when the DAG cannot tell.
  // A merge asks it while planning and again when its trackers start: the last answer is kept
  // and given again for the same two versions (in the same iteration order, which decides the
  // order the lowering checks the changes in and so the shape of the answer) over the same
  // history.
  std::optional<VersionVector> seen_by_all(VersionVector meet, const VersionVector& merged);
  // Where that replay would start and the diff mode it gives, without building the walk.
  CausalPlan plan_causal(const VersionVector& from_vv, const Frontiers& from_frontiers,
                         const VersionVector& to_vv, const Frontiers& to_frontiers);
  // The changes from `start_vv` (whose frontiers are `start_frontiers`) up to `to_vv`, which
  // includes it, in causal order; `after_peer` as DagCausalIter takes it.
  CausalChangeIter iter_causal_from(const VersionVector& start_vv, const Frontiers& start_frontiers,
                                    const VersionVector& to_vv,
                                    std::optional<PeerID> after_peer = std::nullopt);
  // The changes above `above` up to `to_vv` (which includes it), in the order of a walk of the
  // whole history up to `to_vv` from the empty version: the order a replay of everything feeds
  // them in, which a tracker started at `above` follows to split its spans as that replay does.
  CausalChangeIter iter_causal_above(const VersionVector& above, const VersionVector& to_vv);
  // The same from a walk of the whole history built before (whole_history_walk), so that
  // several starts above the empty version share one construction of it.
  CausalChangeIter iter_causal_above(DagCausalIter whole, const VersionVector& above,
                                     const VersionVector& to_vv);
  // The walk of the whole history up to `to_vv` from the empty version that iter_causal_above
  // follows. Building it looks up every node, which loads every stored block of that history
  // (storing its texts in the arena as its parse would; see ChangeStore::dag_nodes_containing).
  DagCausalIter whole_history_walk(const VersionVector& to_vv);
  // The lookups of that walk's construction alone, in its order: the blocks it would load load
  // as they would there, and the walk itself is not built.
  void look_up_as_whole_history_walk(const VersionVector& to_vv);
  // Stores the texts of every block those lookups would load, in their order, without loading a
  // node: what a planning's own lookups load afterwards adds nothing to the arena, so the arena
  // (whose order decides which texts join, and so what is saved) no longer follows them.
  void store_texts_as_whole_history_walk(const VersionVector& to_vv);
  // Loads the stored blocks of the changes above `base` (a version of its own) up to `to_vv`,
  // after a planning up to `to_vv` stored every block's texts: the nodes above `base` are then
  // cut as a load of the whole history cuts them (only changes above a version of its own depend
  // on its ops above it), so a walk of that part built now is the one built after the whole
  // walk's lookups, and later loads, below `base`, add nothing to the arena nor cut a node of
  // it. A shallow history, whose texts were not stored up front, takes the whole walk's lookups.
  void look_up_above(const VersionVector& base, const VersionVector& to_vv);

 private:
  std::unique_ptr<AppDag> make_dag();

  std::unique_ptr<AppDag> dag_;
  std::optional<Change> uncommitted_change_;
  SharedArena arena_;
  OpCount op_count_;
  ChangeStore change_store_;
  PendingChanges pending_;
  MergeInterval merge_interval_;
  std::optional<ImportCheckpoint> import_checkpoint_;
  std::uint64_t rollbacks_ = 0;
  // The last seen_by_all: its two versions, the DAG's version and the rollbacks then (a history
  // only grows between rollbacks, so an equal version holds the same changes), and the answer.
  struct SeenByAllMemo {
    VersionVector meet;
    VersionVector merged;
    VersionVector dag_vv;
    std::uint64_t rollbacks = 0;
    std::optional<VersionVector> answer;
  };
  std::optional<SeenByAllMemo> seen_memo_;
  std::optional<VersionVector> seen_by_all_uncached(VersionVector meet,
                                                    const VersionVector& merged);
};

}  // namespace vimo
