#pragma once
// The two versions of one diff pass, as vectors and as frontiers.

#include "vimo/core/version.h"

namespace vimo {

struct DiffCalcVersionInfo {
  const VersionVector& from_vv;
  const VersionVector& to_vv;
  const Frontiers& from_frontiers;
  const Frontiers& to_frontiers;
};

}  // namespace vimo
