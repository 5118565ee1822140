#pragma once
// Garden paths: text relative to the Garden root, parts separated by "/", with no empty, "." or
// ".." part and no leading or trailing "/". Every Garden file operation takes and answers paths
// in this form. Pure: nothing here touches a file.

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavlo::app {

// ".tavlo/garden.yaml": the Garden's identity marker.
inline constexpr std::string_view kGardenMarkerPath = ".tavlo/garden.yaml";

// The canonical Garden path of `path` ("\" read as "/", "." parts and repeated or trailing "/"
// dropped). Refusals, in the order checked:
//   "Garden paths must be relative filesystem paths"  "://", a leading "~", a drive letter
//                                                      ("x:" as the first two bytes) or a NUL
//   "Garden paths must stay inside the Garden"        a leading "/" or a ".." part
//   "Garden path must be UTF-8"                       a part that is not UTF-8
//   "Garden path must not be empty"                   nothing left
Result<std::string> normalize_garden_path(std::string_view path);

// normalize_garden_path("{dir}/{name}"): "notes" + "a.md" is "notes/a.md"; "../x" is refused.
Result<std::string> join_garden_path(std::string_view dir, std::string_view name);
// The same, taking over the name's storage (listings hand over each name they read).
Result<std::string> join_garden_path_owned(std::string_view dir, std::string&& name);

}  // namespace tavlo::app
