#pragma once
// The text trackers a document keeps from one import to the next, so that merging concurrent
// changes costs what the concurrent part costs. A single-use diff pass starts its trackers at the
// common ancestor with unknown base content and, once the histories fork, replays the whole
// container from the empty version to place the concurrent ops exactly. The trackers kept here
// start instead at a base version that every op they are fed saw whole (OpLog::seen_by_all):
// unknown content stands for the text there. Concurrent inserts then land exactly where a replay
// of the whole history puts them: an op placed after its left origin only meets, before its
// right origin, items inserted after the base, because every version it is checked out to holds
// the base whole; text deleted before the base lies only after such runs, so its absence leaves
// the candidates an insert walks and their order unchanged. A document loaded from its snapshot
// therefore replays only the ops since the common ancestor of its first merge, and later imports
// feed the kept trackers only the changes after their recorded version (local ones since the
// last import included); a change that did not see the base whole starts them over at a lower
// base.
//
// The trackers are fed the changes above their recorded version in the order a replay of the
// whole history feeds them (kept trackers too, between imports: a walk from the recorded
// version feeds a peer's run whole before another's change that saw only its first part). A
// tracker's spans split where the checkouts between changes cut them, so that order decides how
// an insert typed across a version is split, and the state keeps each piece a diff hands it as a
// leaf of its own, which the snapshot writes: fed in any other order, the same text could be
// saved with other bytes than the full pass saves. Where the new changes all descend from one
// of them whose history holds every older change they depend on, the walk from the recorded
// version hands them out in that order, and kept trackers take it instead (the walk of the whole
// history costs the whole history at every import); elsewhere a walk from a change below the
// recorded version that every change lies below or above hands them out in that order too. The full
// pass replays the whole history only when it does not start at the import's own start version;
// where it does (a fast forward: the new changes fork inside that version, whose part above the
// fork touched no text they touch; or new changes that all saw that version whole), it keeps the
// tracker it starts there and feeds it in the order of a walk from there, so such an import takes
// the full pass, which replays only the new part; kept trackers catch up at a later import.
//
// The full pass's replay parses every stored block held only as bytes (a save writes the blocks
// it flushes so, a load leaves them so), and a parse appends the block's text to the arena.
// What lies next to what in the arena decides which texts join later (a local insert with the
// text typed before it), and so the bytes later saves write. Trackers read only the changes
// above their base (kept ones only the new changes), so before they run, the blocks are parsed
// as that pass would parse them.
//
// Only imports whose new ops are all text ops of containers with a known place, over a history
// kept whole, whose walk would not be linear take this way; the others run the full pass. Used
// under the document's op-log lock.

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>

#include "vimo/core/container_idx.h"
#include "vimo/core/errors.h"
#include "vimo/core/version.h"
#include "vimo/diff_calc/diff_calculator.h"
#include "vimo/diff_calc/history_cache.h"
#include "vimo/diff_calc/tracker_calculators.h"
#include "vimo/oplog/dag_causal_iter.h"
#include "vimo/oplog/oplog.h"

namespace vimo {

class OpLog;

// A walk from `recorded` (a version of its own; OpLog::iter_causal_from) up to `to_vv` that hands
// out the changes above `recorded` in the order, and cut into the pieces, that a walk of the
// whole history up to `to_vv` gives them; none when no such walk is known.
std::optional<CausalChangeIter> walk_above_in_whole_order(OpLog& oplog,
                                                          const VersionVector& recorded,
                                                          const VersionVector& to_vv);
// The same walk started from a node that splits the history (every op of `to_vv` lies below or
// above it), the way walk_above_in_whole_order takes where the roots above `recorded` do not tell
// the order; none when no such node turns up.
std::optional<CausalChangeIter> walk_from_split(OpLog& oplog, const VersionVector& recorded,
                                                const VersionVector& to_vv);

class MergeTrackers {
 public:
  // The diff pass of an import from `from` to `to` (which includes `from`), or nothing when this
  // way does not apply. An error drops every tracker.
  std::optional<VimoResult<DiffPassResult>> import_pass(OpLog& oplog, HistoryCache& cache,
                                                        const VersionVector& from_vv,
                                                        const Frontiers& from_frontiers,
                                                        const VersionVector& to_vv,
                                                        const Frontiers& to_frontiers);
  void clear();
  // How many catch-ups walked the whole history (the order of a shorter walk not known).
  std::uint64_t whole_walks() const { return whole_walks_; }
  // Whether trackers are kept from an earlier import (the next one need not start them).
  bool kept() const { return !texts_.empty(); }
  // Off, every import runs the full pass (tests compare the two).
  void set_enabled(bool on) {
    enabled_ = on;
    if (!on) clear();
  }

 private:
  VimoResult<> start_tracker(OpLog& oplog, HistoryCache& cache, ContainerIdx idx);
  // Fed in the order of a walk of the whole history; `fresh`: the trackers started at their base
  // in this import; `lowered`: at a base lowered after a first try. `whole` keeps that walk
  // between a first try and one from a lowered base.
  VimoResult<bool> catch_up(OpLog& oplog, HistoryCache& cache, const VersionVector& to_vv,
                            bool fresh, bool lowered, std::optional<DagCausalIter>& whole);
  // Trackers dropped and the base set for a merge from `from_vv` to `to_vv`: their meet, or with
  // `lower` the version below it that every change up to `to_vv` saw whole; false when the DAG
  // gives none.
  bool start_over(OpLog& oplog, const VersionVector& from_vv, const VersionVector& to_vv,
                  bool lower);

  bool enabled_ = true;
  std::uint64_t whole_walks_ = 0;
  std::uint64_t rollbacks_seen_ = 0;
  std::unordered_map<ContainerIdx, KeptTextTracker> texts_;
  // Every tracker holds its container's ops from `base_` up to `recorded_`; unknown content
  // stands for the text at `base_` (none when it is empty).
  VersionVector base_;
  VersionVector recorded_;
  // Those of `recorded_` after an import (none while the trackers start at their base).
  Frontiers recorded_frontiers_;
  // A first try's base and the lower one every change above it saw whole, for start_over.
  std::optional<std::pair<VersionVector, VersionVector>> seen_below_;
};

}  // namespace vimo
