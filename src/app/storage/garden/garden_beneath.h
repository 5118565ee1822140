#pragma once
// Directories of a file-system Garden opened beneath its root without following any symbolic
// link. The Garden's writes, directory creations, removals and moves work relative to such
// descriptors (openat, renameat, linkat, unlinkat), so a folder that is renamed or replaced by a
// link while they run cannot send them outside the Garden: the check and the use are one step.
//
// openat2(2) resolves a path with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS; where the call is missing
// or filtered, each part is opened in turn with openat(2) and O_NOFOLLOW | O_DIRECTORY. Garden
// paths are canonical (no "." or ".." parts), so both stay below the root; both meet a link as
// ELOOP.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace tavlo::app {

// The root directory itself, opened for reading without following a final link. Answers the
// descriptor or the errno (ELOOP or ENOTDIR when the root is a link).
std::expected<UniqueFd, int> open_garden_root_fd(const std::filesystem::path& root);

// The Garden directory `dir` ("" for the root) opened for reading beneath `root_fd`. With
// `create`, missing directories are made (0777 less the umask) and the parent of each one made
// is flushed, so the new entry survives a crash. Answers the descriptor or the errno: ELOOP for a
// link on the way; with `create`, EEXIST when the last part exists as something else than a
// directory (ENOTDIR for an earlier part).
std::expected<UniqueFd, int> open_garden_dir_fd(int root_fd, std::string_view dir, bool create);

// The parent directory of a Garden path, opened beneath the root, and the path's last part.
struct GardenParentDir {
  UniqueFd dir;
  std::string name;  // the last part of the path; one component
};

// Opens the parent of `path` as open_garden_dir_fd does. Errors: garden_root_error when the root
// cannot be opened; "Garden entries must not be symbolic links: {path}" for a link on the way;
// else "{io text}: {path}".
Result<GardenParentDir> open_garden_parent(const std::filesystem::path& root, std::string_view path,
                                           bool create);

// The error for errno `code` met while opening the root for Garden path `path`: the two messages
// of check_filesystem_garden_root (of kind unavailable) for a root that is gone or is no longer a
// folder, else the io text naming the path.
std::unexpected<Error> garden_root_error(int code, std::string_view path);

// The error for errno `code` met while resolving Garden path `path`: a link on the way is the
// Garden's refusal, anything else the io text naming the path.
std::unexpected<Error> garden_resolution_error(int code, std::string_view path);

// Refuses `name` in `dir_fd` when it is a symbolic link ("Garden entries must not be symbolic
// links: {path}"); a missing entry or a failed look is left to the operation that follows.
Result<void> refuse_link_entry(int dir_fd, const std::string& name, std::string_view path);

// Tests only: resolve part by part, as where openat2(2) is missing.
void use_portable_beneath_resolution(bool on);

}  // namespace tavlo::app
