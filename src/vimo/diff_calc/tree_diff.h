#pragma once
// The tree diff of a checkout or a concurrent import: moves the container's working tree (kept in
// the history cache between diffs) to the start version, then back to the common ancestor of the
// two versions and forward to the target, and reports every node whose place changed on the way.
// A node that comes out of the deleted area brings its whole subtree with it, parents before
// children and siblings in the order the tree state keeps them.

#include "vimo/containers/container_state.h"
#include "vimo/core/container_idx.h"
#include "vimo/diff_calc/history_cache.h"
#include "vimo/diff_calc/version_info.h"

namespace vimo {

class OpLog;

TreeDelta tree_diff_calculate(ContainerIdx tree, OpLog& oplog, HistoryCache& cache,
                              const DiffCalcVersionInfo& info);

}  // namespace vimo
