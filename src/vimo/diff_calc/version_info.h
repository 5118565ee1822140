#pragma once
// The two versions of one diff pass, as vectors and as frontiers, and the version it replays
// ops from.

#include "vimo/core/version.h"

namespace vimo {

struct DiffCalcVersionInfo {
  const VersionVector& from_vv;
  const VersionVector& to_vv;
  const Frontiers& from_frontiers;
  const Frontiers& to_frontiers;
  // Where the pass replays ops from (none: from_vv itself), and whether that is the empty
  // version, before any op.
  const VersionVector* replay_base_vv = nullptr;
  bool replay_base_is_critical = false;
};

}  // namespace vimo
