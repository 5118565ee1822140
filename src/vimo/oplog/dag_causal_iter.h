#pragma once
// Walks the DAG nodes between a start version and a target in causal order: a node's stretch
// comes only after every stretch it depends on inside the target, each peer's stretches come in
// counter order, and ties between ready stretches are broken by peer and counter, so every
// replica holding the same history walks it in the same order.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "vimo/core/dag_node.h"
#include "vimo/core/ids.h"
#include "vimo/core/version.h"
#include "vimo/oplog/app_dag.h"

namespace vimo {

class DagCausalIter {
 public:
  // `target`: per peer, the counters to visit (forward spans). `after_peer`: the stretches ready
  // at the start go out as if one of that peer had just been handed out (its peer's first).
  DagCausalIter(AppDag& dag, Frontiers start, const SpanMap& target,
                std::optional<PeerID> after_peer = std::nullopt);

  struct Item {
    AppDagNodeRef node;
    std::size_t from = 0;  // the stretch [from, to) of the node's ops
    std::size_t to = 0;
  };
  std::optional<Item> next();

  // Looks up every node of `target` as the constructor does and in its order (each peer's
  // stretches in counter order, the peers in the reverse of the map's iteration), building no
  // walk: a lazily loaded DAG loads its stored blocks, and so stores their texts in the arena,
  // in the order of these lookups.
  static void look_up_all(AppDag& dag, const SpanMap& target);

  // The peer of the op a walk of the closed version `closed` from the empty version hands out
  // last, `tops` holding its frontiers (and perhaps more of its IDs). Found from a node that
  // every op of `closed` lies below or above (its version, its own ops, the rest descending from
  // its last op): the walk hands that node out once it has handed out everything not above it,
  // with nothing else ready (what would be is out already or waits on the node), and from there
  // walks the part above as a walk of that part alone does. The node is looked for from the tops
  // down in Lamport order, a bounded number of nodes, so this costs the top of `closed`, not its
  // history. Nothing when none turns up, below a shallow start, or when a lookup meets the open
  // transaction's node. Its lookups may load stored blocks: the search meets every op above the
  // node it finds, so that part is then loaded and cut as over the whole history loaded (an op
  // left unloaded lies below the node, and nothing below a node depends on it or on what lies
  // above it). The order blocks load in stores no text in the arena where the caller stored
  // every block's texts first (a merge's planning does).
  static std::optional<PeerID> last_peer(AppDag& dag, const VersionVector& closed,
                                         const std::vector<ID>& tops);

  // The peer of the stretch a walk of `closed` from the version `below` (no start frontiers, no
  // peer after) hands out last, found over the walk's stretches and edges alone: no items, no
  // nodes kept. Needs each peer's part beyond `below` to start a node (as above a node that
  // splits the history: see last_peer), else nothing; nothing too for an empty walk or where a
  // lookup fails. Its lookups are the walk's construction's, in its order.
  static std::optional<PeerID> last_peer_from(AppDag& dag, const VersionVector& below,
                                              const VersionVector& closed);

  // The versions a split search's candidates take: node_vv over a history loaded whole; over one
  // not loaded whole only where node_vv_near_heads has one, since a version that only a walk of
  // the history below gives would load all of it (in no better way than the whole load a caller
  // makes when its search declines). Once one cannot be had every later ask declines, and
  // declined() tells the search to give up.
  class SplitVersions {
   public:
    explicit SplitVersions(AppDag& dag);
    std::optional<ImVersionVector> operator()(const AppDagNodeRef& node);
    bool declined() const { return declined_; }

   private:
    AppDag& dag_;
    bool whole_;
    bool declined_ = false;
  };

  // A node that splits a history as last_peer's does, and the version `splits` answers for it.
  struct Split {
    AppDagNodeRef node;
    VersionVector version;
  };
  // The first node met going down from `tops`, in descending Lamport order through each node's
  // deps and its peer's earlier op, for which `splits` answers a version; at most `limit` nodes
  // are looked at. `splits` is asked only of nodes whose ops `within` holds all of (it must
  // answer only for a node that every op of a version holding `within` lies below or above, as
  // last_peer's does), and not of those the nodes met before already rule out. Nothing when none
  // turns up within the limit, or when a node cannot be had or is the open transaction's. Its
  // lookups may load stored blocks (see last_peer for why the nodes it answers with are then cut
  // as over the whole history loaded). `given_up`, when set, is asked after each `splits` that
  // answers nothing: true ends the search there with nothing (for a caller whose `splits` can no
  // longer answer, say once a version it needs cannot be had, so that the search neither meets
  // nor loads more nodes for no answer).
  static std::optional<Split> search_split(
      AppDag& dag, const std::vector<ID>& tops, const VersionVector& within, int limit,
      const std::function<std::optional<VersionVector>(const AppDagNodeRef&)>& splits,
      const std::function<bool()>& given_up = {});

  // The last ID handed out (the start frontiers before the first).
  const Frontiers& frontier() const { return frontier_; }

 private:
  // An edge of the walk: `waiter` (an index into entries_) waits for the op `dep`.
  struct Edge {
    ID dep;
    std::uint32_t waiter = 0;
    bool done = false;
  };
  // The index of the entry starting at `id`, or none.
  std::optional<std::size_t> entry_index(const ID& id) const;
  // The node holding `id`, which starts the entry `at` when that is given.
  AppDagNodeRef node_at(const ID& id, std::optional<std::size_t> at) const;

  // The target span of `peer`, or null.
  CounterSpan* span_of(PeerID peer);
  // The slot of span_slots_ a peer's span index goes into.
  static std::size_t span_slot(PeerID peer) {
    return static_cast<std::size_t>((peer * 0x9E3779B97F4A7C15ULL) >> (64 - kSpanSlotBits));
  }

  // A stretch start waiting to be taken, with the index of the entry starting there (the
  // entries never change once built), or kNoEntry.
  static constexpr std::uint32_t kNoEntry = UINT32_MAX;
  struct Stacked {
    ID id;
    std::uint32_t at = kNoEntry;
  };

  AppDag* dag_;
  Frontiers frontier_;
  std::vector<Stacked> stack_;
  // Per peer, the counters still to visit, by peer.
  std::vector<std::pair<PeerID, CounterSpan>> spans_;
  // Per slot (span_slot), one index into spans_ plus one, or 0: the construction asks the span
  // of every entry's peer and of each of its dependencies' (two peers in turn, which a cache of
  // the last one asked would miss), and a peer whose slot another took is searched for.
  static constexpr int kSpanSlotBits = 6;
  std::array<std::uint16_t, std::size_t{1} << kSpanSlotBits> span_slots_{};
  // Every stretch the walk was cut into at the start, in ID order, with how many of its edges
  // are still open; a stretch leaves the count (0) once it is ready. A whole history is walked
  // for a merge into a loaded document, so these are flat rather than maps keyed by ID.
  std::vector<ID> entries_;
  std::vector<std::uint32_t> waiting_;
  // The node each entry starts, as looked up at the start, so that next() looks nothing up
  // again; kept only while the DAG has not written a node since those lookups (null for an
  // entry to look up again).
  std::vector<AppDagNodeRef> nodes_;
  std::uint64_t node_writes_ = 0;
  // The edges by the entry holding their dependency: entry k's are [edge_first_[k],
  // edge_first_[k + 1]).
  std::vector<Edge> edges_;
  std::vector<std::uint32_t> edge_first_;
  std::vector<Stacked> ready_;  // scratch of next()
};

}  // namespace vimo
