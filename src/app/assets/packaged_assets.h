#pragma once
// The packaged web UI compiled into the program (generated at build time from the folder named
// by the CMake cache variable TAVLO_UI_DIST_DIR).

#include "app/assets/asset_map.h"

namespace tavlo::app {

const AssetTable& packaged_asset_table();

inline AssetProvider packaged_assets() { return AssetProvider(packaged_asset_table()); }

}  // namespace tavlo::app
