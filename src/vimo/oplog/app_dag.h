#pragma once
// The causal DAG of a document's history. Nodes are runs of consecutive ops of one peer (see
// AppDagNode); an edge is the dependency of a run's first op on the last op of another run. A
// dependency that points inside a run is made a run end by splitting the run there, so every
// dependency names the last op of some node.
//
// `vv` and `frontiers` always describe the full history; `node_map` holds only the loaded part.
// A document opened from stored bytes loads nothing up front: each peer's nodes are built from
// its stored blocks, newest first, when a lookup reaches them (ensure_lazy_load_node), and a
// dependency on a run that is not loaded yet waits in `unhandled_dep_points` until the run is
// loaded and cut there.
//
// The DAG is used under the op log's lock; its own mutexes are taken in the order node_map,
// unparsed_vv, unhandled_dep_points, saved_state, never the other way round.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "vimo/core/change.h"
#include "vimo/core/dag_node.h"
#include "vimo/core/ids.h"
#include "vimo/core/locks.h"
#include "vimo/core/version.h"

namespace vimo {

// The DAG nodes of the stored block that holds an ID, in counter order, runs already joined;
// empty when no block holds it.
using DagNodeSource = std::function<std::vector<AppDagNode>(const ID&)>;

using DagNodeMap = std::map<ID, AppDagNodeRef>;

// One peer's loaded nodes in counter order, contiguous, with room kept below the first: the run
// grows at its low end (stored blocks load newest first) and its high end (new changes), and a
// dependency cuts it mostly near the part loaded last, so an insertion moves the shorter side.
// Beside the nodes it keeps each one's start counter, which lookups search without reading the
// nodes they pass. A node put in place of another through begin() or back() must start where
// that one did (the same run grown, marked or cut at its end).
class NodeRun {
 public:
  const AppDagNodeRef* begin() const { return buf_.data() + head_; }
  const AppDagNodeRef* end() const { return buf_.data() + buf_.size(); }
  AppDagNodeRef* begin() { return buf_.data() + head_; }
  AppDagNodeRef* end() { return buf_.data() + buf_.size(); }
  // starts()[i] is begin()[i]->cnt.
  const Counter* starts() const { return starts_.data() + head_; }
  std::size_t size() const { return buf_.size() - head_; }
  bool empty() const { return size() == 0; }
  // The index of the node a lookup found last (see DagNodeIndex), checked before it is used.
  std::size_t& hint() const { return hint_; }
  const AppDagNodeRef& front() const { return buf_[head_]; }
  AppDagNodeRef& back() { return buf_.back(); }
  const AppDagNodeRef& back() const { return buf_.back(); }

  void push_back(AppDagNodeRef node) {
    starts_.push_back(node->cnt);
    buf_.push_back(std::move(node));
  }
  // Puts `node` before the one at `at` (an index into the run).
  void insert(std::size_t at, AppDagNodeRef node);
  // Puts `nodes` before the first.
  void insert_front(std::vector<AppDagNodeRef> nodes);
  // Moves `nodes` (at least to - from of them) in place of [from, to) (indices into the run).
  void replace(std::size_t from, std::size_t to, std::span<AppDagNodeRef> nodes);
  // Drops [from, to) (indices into the run).
  void erase(std::size_t from, std::size_t to);

 private:
  // Makes room for `count` nodes below the first.
  void reserve_front(std::size_t count);

  std::vector<AppDagNodeRef> buf_;  // [0, head_) is the room below, all null
  std::vector<Counter> starts_;     // by the same index as buf_
  std::size_t head_ = 0;
  mutable std::size_t hint_ = 0;
};

// The loaded nodes, by peer and then start counter. A merge into a freshly loaded document looks
// up and loads a whole history's nodes, so lookups are a binary search in the peer's run rather
// than a walk down a tree, and a node costs no tree entry of its own.
class DagNodeIndex {
 public:
  using Run = NodeRun;

  DagNodeIndex() = default;
  // A copy starts without the runs found, which point into the runs it was taken from.
  DagNodeIndex(const DagNodeIndex& other) : runs_(other.runs_) { index_runs(); }
  DagNodeIndex& operator=(const DagNodeIndex& other) {
    runs_ = other.runs_;
    index_runs();
    return *this;
  }

  // The node whose run holds `id`, or null.
  AppDagNodeRef find_holding(const ID& id) const;
  // The same as the index's own handle (valid until the next write), or null: a lookup that
  // returns a handle copies it once.
  const AppDagNodeRef* holding(const ID& id) const;
  // The node starting at `key`, or null.
  AppDagNodeRef find(const ID& key) const;
  // The peer's nodes in counter order, or null when none was ever loaded. Every node lookup
  // takes it, mostly answered by the peer's slot: that part goes inline into the lookups.
  const Run* run_of(PeerID peer) const {
    const RunSlot& slot = run_slots_[run_slot(peer)];
    if (slot.run != nullptr && slot.peer == peer) [[likely]] {
      return slot.run;
    }
    return run_of_listed(peer);
  }
  Run* run_of(PeerID peer) {
    return const_cast<Run*>(std::as_const(*this).run_of(peer));  // NOLINT: the same run
  }
  // The index in its peer's run of the node holding `id`, or nothing.
  std::optional<std::size_t> index_holding(const ID& id) const;
  // The same in a run already found: the index in `run` of the node holding `counter`.
  static std::optional<std::size_t> index_holding(const Run& run, Counter counter);
  // Sets the node starting at node->id_start(), replacing one that starts there.
  void assign(AppDagNodeRef node);
  // Puts `nodes` (in counter order, each ending at or before the next one's start) where they
  // go, as assign() would one after another.
  void assign_all(std::vector<AppDagNodeRef> nodes);
  // Drops the node starting at `key`, if any.
  void erase(const ID& key);
  // Drops the peer's nodes starting in [from, to).
  void erase_starting_in(PeerID peer, Counter from, Counter to);
  // The node with the largest start below ID{peer, Counter max}: the peer's last, or (when the
  // peer has none) the last node of the nearest peer below it; null when there is none.
  AppDagNodeRef* last_at_or_below(PeerID peer);
  std::size_t size() const;
  DagNodeMap to_map() const;

 private:
  // The node of id.peer with the largest start at or below id.counter, or null.
  const AppDagNodeRef* last_starting_by(const ID& id) const;
  // run_of where the peer's slot does not give it: the scan of the runs, which then fills the slot.
  const Run* run_of_listed(PeerID peer) const;
  // The peer's run, made when it has none.
  Run& run_for(PeerID peer);
  void index_runs();

  // A run found by peer, kept in a slot chosen by the peer's hash.
  struct RunSlot {
    PeerID peer = 0;
    Run* run = nullptr;
  };
  static constexpr std::size_t kRunSlots = 16;
  static std::size_t run_slot(PeerID peer) {
    return static_cast<std::size_t>((peer * 0x9E37'79B9'7F4A'7C15ull) >> 60);
  }

  std::map<PeerID, Run> runs_;
  // The runs by peer in a flat list (a history has a handful of peers): found by a scan of a few
  // words rather than down the tree.
  std::vector<std::pair<PeerID, Run*>> run_index_;
  // The runs found last by peer, one slot per hash. A walk switches peers at every other lookup
  // and a node's version walks down each peer's nodes one by one, so a lookup mostly finds its
  // run in its slot, and the node near where the run's last lookup ended (each run keeps that).
  // A run, once made, stays where it is in the map; the hint in it is checked before it is used
  // (a write may have moved its nodes).
  mutable std::array<RunSlot, kRunSlots> run_slots_{};
};

enum class DepPointChange : std::uint8_t { inserted = 0, removed = 1 };

// What the DAG saved when an import checkpoint was taken, and the undo records written since.
struct DagSavedState {
  Frontiers frontiers;
  Frontiers shallow_since_frontiers;
  Frontiers shallow_root_deps;
  std::vector<std::pair<DepPointChange, ID>> dep_set_undo;
  VersionVector vv;
  VersionVector unparsed_vv;
  ImVersionVector shallow_since_vv;
  AppDagNodeRef pending_txn_node;
  // The first value each touched key had; null for a key the import created.
  std::map<ID, AppDagNodeRef> node_undo;
};

class AppDag {
 public:
  explicit AppDag(DagNodeSource source = {});
  ~AppDag();
  // Answers whether loading any node still stored leaves the arena as it is (every such block
  // has its texts there already): the one walk that versions every node it takes may then load
  // stored nodes in its own order. Unset, only a DAG with nothing left to load takes that walk.
  void set_loads_store_no_text(std::function<bool()> check) {
    loads_store_no_text_ = std::move(check);
  }
  AppDag(const AppDag&) = delete;
  AppDag& operator=(const AppDag&) = delete;

  const Frontiers& frontiers() const { return frontiers_; }
  const VersionVector& vv() const { return vv_; }
  const Frontiers& shallow_since_frontiers() const { return shallow_since_frontiers_; }
  const Frontiers& shallow_root_deps() const { return shallow_root_deps_; }
  const ImVersionVector& shallow_since_vv() const { return shallow_since_vv_; }
  const AppDagNodeRef& pending_txn_node() const { return pending_txn_node_; }

  // Counts the writes to the loaded nodes (a load, a new or grown run, a cut, a rollback): a
  // node looked up before is still the one the DAG holds for its IDs while the count stands.
  std::uint64_t node_writes() const { return node_writes_; }

  // Copies, taken under the lock of each.
  VersionVector unparsed_vv();
  std::set<ID> unhandled_dep_points();
  DagNodeMap loaded_nodes();

  // The node whose run holds `id`, after loading it; also the open transaction's node for an ID
  // of its peer. Null when the DAG does not hold it.
  AppDagNodeRef get(const ID& id);
  // The loaded nodes holding `from` and the counters after it of its peer up to `to`, in order,
  // as get() would give them; empty where get() might load (or the history is shallow), and
  // short where the loaded nodes stop.
  std::vector<AppDagNodeRef> loaded_run(const ID& from, Counter to);
  // Loads the stored blocks of the ID's peer, newest first, until the run holding it is loaded.
  void ensure_lazy_load_node(const ID& id);
  // Loads the stored blocks holding the ops above `base` up to `to_vv`. When `base` is a version
  // of its own, only ops above it depend on its ops above it: the nodes above it are then cut as
  // they are with the whole history loaded, and no later load cuts them.
  void load_above(const VersionVector& base, const VersionVector& to_vv);
  // Adds the nodes of one stored block of `peer` below the peer's loaded part.
  void lazy_load_block_nodes(std::vector<AppDagNode> nodes, PeerID peer);
  // Adds the nodes of stored blocks of `peer`, newest first, each right below the one before it
  // and the first below the peer's loaded part: as many lazy_load_block_nodes calls would, in
  // one placement.
  void lazy_load_blocks(std::vector<std::vector<AppDagNode>> blocks, PeerID peer);

  // Everything the node's first op depends on, computed once and kept on the node.
  ImVersionVector node_vv(const AppDagNodeRef& node);
  // node_vv where it is known, its deps' are, or the walk down from the heads gives it (as
  // node_vv takes those ways); nothing where only a walk of the history below would, which over
  // a history not loaded whole loads all of it.
  std::optional<ImVersionVector> node_vv_near_heads(const AppDagNodeRef& node);
  // The same computed with a table for every node it passes through: the way a shallow history
  // takes, and the reference for the flat one.
  ImVersionVector node_vv_by_tables(const AppDagNodeRef& node);
  // Off, node_vv always takes the tables' way (tests and the bench compare the two).
  void set_flat_versions(bool on) { flat_versions_ = on; }
  // On (the default), node_vv takes a version from its deps' known ones, else (once nothing is
  // left to load) from one walk down from the heads that versions every node it takes
  // (learn_versions_below_heads), else from the walk down from the heads (vv_below_heads) while
  // those walks have not taken too many ops, before the walk to the roots: a merge into a freshly
  // loaded document asks the versions of nodes near its heads, where the walk to the roots passes
  // (and loads) the whole history. Those versions' tables are built in peer order; nothing written
  // follows a node version's order. Off, the tests compare the walk to the roots alone.
  void set_versions_from_heads(bool on) { versions_from_heads_ = on; }
  // The version of `deps` as the DAG's full version less what a walk down from the heads finds
  // outside it; nothing when the walk would pass more than `budget` ops, or an ID is missing.
  std::optional<VersionVector> vv_below_heads(const Frontiers& deps, std::size_t budget);
  // The versions of many nodes at once, from one walk down from the heads over the part of the
  // DAG above the lowest of them (what vv_below_heads takes for one, walked once for all): each
  // node's version is the DAG's full version less what the walk finds outside it. Fills the
  // version of every node given that lacks one (but a root's, which node_vv gives at once) and
  // answers true; false, with none filled, where
  // node_vv would not take the heads' way, when a lookup fails, or when the walk would take
  // more than `budget` ops. The loads it makes are the blocks of the part it walks.
  // `every_node_taken`: each node the walk takes is asked too, so the walk goes on down to where
  // every branch it met has merged, and every node above there gets its version; so does the
  // node there when a single op is left where the walk stops (without a lookup of its deps).
  bool learn_versions_below_heads(std::span<const AppDagNodeRef> nodes, std::size_t budget,
                                  bool every_node_taken = false);
  // How many node versions took the tables' way (the bench counts the merges that did).
  std::uint64_t table_versions() const { return table_versions_; }
  // Nothing when some ID is not in the DAG.
  std::optional<VersionVector> frontiers_to_vv(const Frontiers& frontiers);
  // Whether `vv` is a version of its own, every op it holds depending only on ops it holds (the
  // versions of its frontiers give it back); false when it names an op the DAG lacks. Walks down
  // from its last ops no lower than the ops beyond it, so it costs the history above it.
  bool is_closed_version(const VersionVector& vv);
  // The minimal frontiers of a version; an ID it names that the DAG lacks is an internal fault.
  Frontiers vv_to_frontiers(const VersionVector& vv);
  // The minimal frontiers covering `last_ids` (at most one per peer); the first ID the DAG lacks
  // as the error.
  std::expected<Frontiers, ID> shrink_frontiers(const Frontiers& last_ids);
  // The lamport an op depending on exactly these IDs gets; nothing when one is missing.
  std::optional<Lamport> frontiers_to_next_lamport(const Frontiers& frontiers);
  // Raises the change's lamport above its deps; true (lamport raised as far as it got) when a
  // dep is missing.
  bool update_lamport_from_deps(Change& change);

  // Visits the nodes reachable from the one holding `start` (which must exist), newest last op
  // first (ties: larger peer), each once, while `visit` answers true.
  void walk_ancestors(const ID& start, const std::function<bool(const AppDagNode&)>& visit);
  // Whether `target` lies in `start`'s node or one of its ancestors; the walk stops once the
  // Lamport order proves it cannot.
  bool travel_ancestors(const ID& start, const IdFull& target);

  // Whether `frontiers` lies before the start of a shallow history (checkout refuses those).
  bool is_before_shallow_root(const Frontiers& frontiers);
  // Whether a change with these deps depends on history a shallow document does not hold.
  bool deps_before_shallow_root(const Frontiers& deps);
  // The deps of the part of `change` the DAG does not hold yet: when it holds a prefix (a
  // sender may join the shallow start's change with later ops of its peer), the rest builds on
  // that prefix's last op, not on the change's own deps (which may lie before a shallow start).
  Frontiers new_part_deps(const Change& change);
  bool new_part_before_shallow_root(const Change& change) {
    return deps_before_shallow_root(new_part_deps(change));
  }

  // The DAG part of inserting a change: continuity checks, versions, and the node it extends or
  // starts. Broken continuity is an internal fault.
  void insert_change(const Change& change, bool from_txn);
  // Versions of a store opened from bytes: nothing loaded yet.
  void set_from_store(const VersionVector& vv, const Frontiers& frontiers);
  // The start of a shallow history; `deps` are the deps of the change at `frontiers`.
  void set_shallow_start(const Frontiers& frontiers, const Frontiers& deps,
                         const VersionVector& vv);
  // The open transaction's ops, counted in `vv` and `frontiers` by the transaction itself.
  void set_pending_txn_node(AppDagNodeRef node) { pending_txn_node_ = std::move(node); }
  // Makes `node` the open transaction's first pending node. The node of the transaction
  // committed before is reused when nobody else holds it, so a commit per keystroke allocates
  // no node here.
  void start_pending_txn_node(AppDagNode node);
  VersionVector& vv_mut() { return vv_; }
  Frontiers& frontiers_mut() { return frontiers_; }

  // Import checkpoints: save the versions, record what the import changes, and restore or drop.
  void begin_checkpoint();
  void rollback_checkpoint();
  void discard_checkpoint();
  bool undo_recording() const { return undo_recording_; }

 private:
  // get() where no loaded node holds the ID: the load of its run, or the open transaction's node.
  AppDagNodeRef get_unloaded(const ID& id);
  // node_map must be held by the caller for the *_locked helpers.
  // Makes each dep (an op of another peer than the node depending on it) the last op of its run
  // and marks the run, or keeps it as a dependency point while its run is not loaded: as one
  // dep after another would, each run changed once.
  void link_deps_locked(DagNodeIndex& nodes, std::span<const ID> deps);
  // A dep that lands in a loaded run, with the index of the node holding it in its peer's run
  // before any of the deps linked with it changed the run, and its place among those deps.
  struct DepHit {
    PeerID peer;
    std::size_t at;
    std::size_t order;
    ID dep;
  };
  // The lists a load and its links fill, kept between loads: a merge into a freshly loaded
  // document loads thousands of blocks, each of which would grow its own.
  struct LoadRoom {
    std::vector<ID> foreign_deps;     // lazy_load_blocks
    std::vector<ID> used;             // lazy_load_blocks
    std::vector<DepHit> hits;         // link_deps_locked
    std::vector<ID> waiting;          // link_deps_locked
    std::vector<ID> inserted;         // link_deps_locked
    std::vector<AppDagNodeRef> span;  // link_deps_locked
  };
  // Fills `flat` on the node and every node its version depends on.
  void compute_flat_vv(const AppDagNodeRef& target);
  // Whether node_vv may take a version from the deps' or from the heads.
  bool takes_heads_way() const;
  // node_vv's ways that need no walk of the history below: each sets the node's version and
  // answers true, or answers false.
  bool version_from_known_deps(const AppDagNodeRef& target);
  bool version_from_heads(const AppDagNodeRef& target);
  // is_closed_version by the versions of each peer's last op (the way a shallow history takes).
  bool is_closed_by_versions(const VersionVector& vv);
  void record_node_before_change(const ID& key, const AppDagNodeRef& value);
  // record_node_before_change for the keys of one peer, under one lock of the saved state and
  // one lookup of the peer's bounds: a load's links cut and mark a run's nodes one after another.
  class PeerNodeUndo {
   public:
    PeerNodeUndo(AppDag& dag, PeerID peer);
    void record(const ID& key, const AppDagNodeRef& value) {
      if (undo_ == nullptr) return;
      // At or above the checkpoint's version: added since, and dropped whole by a rollback; below
      // the part loaded at the checkpoint: loaded since, and dropped whole as well.
      if (key.counter >= 0 && (key.counter >= end_ || key.counter < loaded_from_)) return;
      undo_->try_emplace(key, value);
    }

   private:
    std::optional<Mutex<std::optional<DagSavedState>>::Guard> saved_;
    std::map<ID, AppDagNodeRef>* undo_ = nullptr;  // null when nothing is recorded
    Counter end_ = 0;
    Counter loaded_from_ = 0;
  };
  // A version built from per-peer ends, its table filled in ascending peer order: the versions
  // the walks from the heads give all take that shape. Sorts `ends`. Made in `batch`'s room when
  // one is given.
  ImVersionVector version_in_peer_order(std::vector<std::pair<PeerID, Counter>>& ends,
                                        ImVersionVector::PeerOrderBatch* batch = nullptr);
  // The tables learn_versions_below_heads keeps between calls, and its walk over them.
  struct HeadWalkRoom;
  bool learn_versions_in(HeadWalkRoom& room, std::span<const AppDagNodeRef> nodes,
                         std::size_t budget, bool every_node_taken);
  // Records the points' changes, in the order given.
  void record_dep_point_changes(DepPointChange kind, std::span<const ID> points);

  Frontiers frontiers_;
  Frontiers shallow_since_frontiers_;
  Frontiers shallow_root_deps_;
  DagNodeSource source_;
  std::function<bool()> loads_store_no_text_;
  // Whether node_vv may take the walk that versions every node it takes (it may load nodes).
  bool may_walk_every_node();
  VersionVector vv_;
  ImVersionVector shallow_since_vv_;
  Mutex<DagNodeIndex> node_map_;
  std::uint64_t node_writes_ = 0;
  Mutex<VersionVector> unparsed_vv_;
  // In ascending order, each once: a block's load takes the points inside it, next to each other,
  // and adds its deps on runs not loaded yet together, mostly in runs of ascending IDs.
  Mutex<std::vector<ID>> unhandled_dep_points_;
  AppDagNodeRef pending_txn_node_;
  AppDagNodeRef spare_txn_node_;  // a committed transaction's node that nobody else holds
  Mutex<std::optional<DagSavedState>> saved_state_;
  std::shared_ptr<const VvLayout> vv_layout_root_;  // the empty shape of the flat versions
  bool flat_versions_ = true;
  bool versions_from_heads_ = true;
  std::uint64_t table_versions_ = 0;
  std::size_t head_walk_ops_ = 0;  // the ops the walks down from the heads took
  // node_writes_ when node_vv's walk giving every node it takes a version last failed.
  std::optional<std::uint64_t> every_walk_failed_at_;
  // The tables of the peer sets the walks from the heads gave versions of, and the one used last.
  std::vector<std::shared_ptr<const PeerOrderTable>> peer_order_shapes_;
  std::size_t last_peer_order_shape_ = 0;
  std::vector<Counter> peer_order_ends_;          // room for version_in_peer_order
  std::unique_ptr<HeadWalkRoom> head_walk_room_;  // none while a walk holds it
  LoadRoom load_room_;
  bool undo_recording_ = false;
};

}  // namespace vimo
