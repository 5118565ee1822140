#pragma once
// The text trackers a document keeps from one import to the next, so that merging concurrent
// changes costs what the new changes cost. A single-use diff pass starts its trackers at the
// common ancestor with unknown base content and, once the histories fork, replays the whole
// container from the empty version to place the concurrent ops exactly. The trackers kept here
// already hold every op of their containers up to a recorded version; an import feeds them only
// the changes after it (local ones since the last import included) and reads the difference
// between its two versions from them.
//
// Only imports whose new ops are all text ops of containers with a known place, over a history
// kept whole, whose walk would not be linear take this way; the others run the full pass. Used
// under the document's op-log lock.

#include <cstdint>
#include <optional>
#include <unordered_map>

#include "vimo/core/container_idx.h"
#include "vimo/core/errors.h"
#include "vimo/core/version.h"
#include "vimo/diff_calc/diff_calculator.h"
#include "vimo/diff_calc/history_cache.h"
#include "vimo/diff_calc/tracker_calculators.h"

namespace vimo {

class OpLog;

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
  // Off, every import runs the full pass (tests compare the two).
  void set_enabled(bool on) {
    enabled_ = on;
    if (!on) clear();
  }

 private:
  VimoResult<> start_tracker(OpLog& oplog, HistoryCache& cache, ContainerIdx idx);
  VimoResult<> catch_up(OpLog& oplog, HistoryCache& cache, const VersionVector& to_vv);

  bool enabled_ = true;
  std::uint64_t rollbacks_seen_ = 0;
  std::unordered_map<ContainerIdx, KeptTextTracker> texts_;
  // Every tracker holds its container's ops up to here.
  VersionVector recorded_;
  Frontiers recorded_frontiers_;
};

}  // namespace vimo
