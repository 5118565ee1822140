#pragma once
// Where two versions' histories meet. find_common_ancestor walks the DAG backwards from both
// versions at once, always continuing with the stretch whose last Lamport is highest, until the
// walks meet; it also tells how a move from one version to the other is shaped (DiffMode), which
// the diff calculation needs.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vimo/core/diff_mode.h"
#include "vimo/core/ids.h"
#include "vimo/core/version.h"
#include "vimo/oplog/app_dag.h"

namespace vimo {

// A stretch of one DAG node from its first op through some op.
struct DagSpanEntry {
  Frontiers deps;  // the node's
  PeerID peer = 0;
  Counter cnt = 0;  // the node's first counter
  std::size_t len = 0;
  Lamport lamport = 0;  // of the first op

  Lamport lamport_last() const { return lamport + static_cast<Lamport>(len) - 1; }
  Counter ctr_last() const;
  ID id_last() const { return {peer, ctr_last()}; }
  bool contains(const ID& id) const {
    return id.peer == peer && id.counter >= cnt && id.counter <= ctr_last();
  }
  // Higher last Lamport ranks higher, then the larger peer, then the shorter stretch.
  static bool ranks_below(const DagSpanEntry& a, const DagSpanEntry& b);
};

// The stretch of the node holding each ID, through the ID; nothing when one is missing.
std::optional<std::vector<DagSpanEntry>> frontiers_dag_nodes(AppDag& dag,
                                                             const Frontiers& frontiers);
// What a stretch's first op follows: its deps and the previous op of its own peer (unless a dep
// stretch of that peer covers it); nothing when a dep is missing.
std::optional<std::vector<DagSpanEntry>> span_predecessors(AppDag& dag, const DagSpanEntry& entry);

// How far the search walks below the point where the two walks meet: until its answer is known
// (the default), or to its end, as tests compare. Until known, it still walks to the end while a
// lookup may load a stored block, whose parse would append texts to the arena in the walk's
// order; until_known_quiet_loads is for a caller that knows no load can store a text (every
// block's texts are in the arena already), so that loads may be left to later walks.
enum class MeetWalk : std::uint8_t { until_known, until_known_quiet_loads, to_end };

// The common ancestor of `from` and `to` and the shape of the move; nothing (with Checkout) when
// no usable common ancestor exists.
std::pair<std::optional<Frontiers>, DiffMode> find_common_ancestor(
    AppDag& dag, const Frontiers& from, const Frontiers& to, MeetWalk walk = MeetWalk::until_known);
// The frontiers where the two histories meet; empty when they share nothing.
Frontiers find_common_ancestor_exact(AppDag& dag, const Frontiers& from, const Frontiers& to,
                                     MeetWalk walk = MeetWalk::until_known);
// The latest single op every path back from both frontiers passes through; empty when none.
Frontiers find_single_common_ancestor(AppDag& dag, const Frontiers& left, const Frontiers& right);
// Whether every ID lies in the history of `frontiers` (one of them or an ancestor).
bool frontiers_include_ids(AppDag& dag, const Frontiers& frontiers, std::span<const ID> ids);
// Whether the DAG lacks the node holding `id` or one of that node's deps.
bool id_has_missing_deps(AppDag& dag, const ID& id);

}  // namespace vimo
