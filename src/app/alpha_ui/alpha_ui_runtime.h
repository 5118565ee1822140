#pragma once
// The Alpha UI operations behind the commands: which UI a launch shows, the return to the
// packaged UI, the health confirmation, the status, the release check and the installation.
//
// Locking: every read-change-write of "state.yaml" and the release store runs under the
// coordinator's store lock (resolve, use-packaged and confirm whole; an installation from making
// its release folder to serving it). Downloads and the release check work outside it. The
// runtime lock is taken inside the store lock, never the other way round, and only to copy or
// replace the offered manifest or the served root.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/state/managed_states.h"
#include "base/error.h"
#include "domain/alpha_ui.h"

namespace tavlo::app {

struct AlphaUiBoot {
  bool alpha_ui = false;                    // "alphaUi", else "packaged"
  std::optional<std::uint64_t> generation;  // of the served release
  std::optional<std::string> redirect_url;  // the address the web view loads next
  bool rollback_notice = false;
};

struct AlphaUiStatus {
  bool configured = false;
  bool alpha_ui = false;  // runningSource: a root is served
  std::optional<domain::AlphaUiRelease> active;
  bool rollback_notice = false;
};

// A copy of the served root (none: the packaged UI is shown).
Result<std::optional<std::filesystem::path>> lock_alpha_ui_runtime(AlphaUiCoordinator& c);
// Serves the release's "ui" folder, or nothing.
Result<> set_alpha_ui_root(AlphaUiCoordinator& c, const std::filesystem::path& data_dir,
                           const std::optional<domain::AlphaUiRelease>& release);

// The launch step; `current_url` is the address the main web view shows.
Result<AlphaUiBoot> resolve_alpha_ui_runtime(AlphaUiCoordinator& c,
                                             const std::filesystem::path& data_dir,
                                             std::string_view current_url);
// Drops every release and serves the packaged UI; answers the packaged UI's address.
Result<std::string> use_packaged_runtime(AlphaUiCoordinator& c,
                                         const std::filesystem::path& data_dir);
// The release on trial in this launch is healthy: it becomes the active one.
Result<> confirm_alpha_ui_release(AlphaUiCoordinator& c, const std::filesystem::path& data_dir,
                                  std::uint64_t generation);
Result<AlphaUiStatus> alpha_ui_status(AlphaUiCoordinator& c, const std::filesystem::path& data_dir);

// Asks the feed for its newest release: the release an install would stage, or none when it is
// not newer (then any earlier offer is withdrawn).
Result<std::optional<domain::AlphaUiRelease>> check_alpha_ui_release(
    AlphaUiCoordinator& c, const std::filesystem::path& data_dir);
// Downloads, verifies, unpacks and stages the offered release of `generation`, starts its trial
// and serves it; answers "alpha-ui://localhost/".
Result<std::string> install_alpha_ui_release(AlphaUiCoordinator& c,
                                             const std::filesystem::path& data_dir,
                                             std::uint64_t generation);

}  // namespace tavlo::app
