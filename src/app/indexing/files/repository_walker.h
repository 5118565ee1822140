#pragma once
// The walk of a repository folder: every entry below the root in name order, depth first, with
// hidden entries, symbolic links reported but never followed, and the ignore files honoured:
// ".ignore" files everywhere; inside a git work tree also ".gitignore" files, the repository's
// "info/exclude" and the user's global excludes. Ignore files of the folders above the root
// count as well. Deeper files decide before shallower ones, and ".ignore" before ".gitignore",
// before "info/exclude", before the global excludes. An ignored folder is not entered.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tavlo::app::indexing {

enum class WalkEntryType { file, directory, symlink, other };

struct WalkEntry {
  std::string path;      // the root as given, then "/" and the relative path
  std::string relative;  // from the root, "/" between components; empty for the root
  WalkEntryType type = WalkEntryType::other;  // the entry's own type (links not followed)
  std::optional<std::string> error;           // a folder that could not be read; path names it
};

// Where the global excludes come from: HOME and XDG_CONFIG_HOME. Tests pass their own.
using EnvironmentLookup = std::function<std::optional<std::string>(const char*)>;
EnvironmentLookup process_environment();

// The global excludes file: "excludesfile" of ~/.gitconfig, then of the XDG git config, then
// $XDG_CONFIG_HOME/git/ignore (or ~/.config/git/ignore).
std::optional<std::filesystem::path> global_excludes_path(const EnvironmentLookup& env);

// Calls `visit` for the root and then every entry that is not ignored; `visit` answers false to
// stop the walk.
void walk_repository(const std::filesystem::path& root, const EnvironmentLookup& env,
                     const std::function<bool(const WalkEntry&)>& visit);

}  // namespace tavlo::app::indexing
