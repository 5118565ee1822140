#pragma once
// The Alpha UI's files in the application-data directory:
//
//   alpha-ui/state.yaml                      the registry (records/garden/alpha_ui_records.h)
//   alpha-ui/releases/{generation}-{sha12}/  one installed release: release.json and ui/
//   alpha-ui/releases/.installing-{uuid}/    an installation being unpacked
//
// The store itself holds no lock: callers serialise their read-change-write sequences with the
// coordinator's store lock (alpha_ui_runtime.h).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.h"
#include "domain/alpha_ui.h"

namespace tavlo::app {

inline constexpr std::string_view kAlphaUiDirName = "alpha-ui";
inline constexpr std::string_view kAlphaUiStateFileName = "state.yaml";
inline constexpr std::string_view kAlphaUiReleasesDirName = "releases";
inline constexpr std::string_view kAlphaUiInstallingPrefix = ".installing-";
inline constexpr std::uint64_t kAlphaUiStateFileLimit = 64 * 1024;  // bytes

std::filesystem::path alpha_ui_state_file(const std::filesystem::path& data_dir);
// "alpha-ui/releases", or the release's directory in it ("12-3f9a0c1b2d4e"). Pure path
// arithmetic.
std::filesystem::path alpha_ui_releases_dir(const std::filesystem::path& data_dir,
                                            const std::optional<domain::AlphaUiRelease>& release);

// The registry with no releases, no trial, no failures and no notice.
domain::AlphaUiRegistry fresh_alpha_ui_registry(std::string_view host_version,
                                                std::uint32_t native_contract);

// The registry to work with. A missing, unreadable-as-YAML, invalid or other-host file gives
// the fresh registry (nothing is written); only a failure to read an existing file is an error.
Result<domain::AlphaUiRegistry> read_alpha_ui_registry(const std::filesystem::path& data_dir,
                                                       std::string_view host_version,
                                                       std::uint32_t native_contract);

// Validates, then replaces "state.yaml" atomically (readers see the old or the new file).
Result<> write_alpha_ui_registry(const std::filesystem::path& data_dir,
                                 const domain::AlphaUiRegistry& registry);

// Removes every directory in "releases" but the kept releases' directories: stale releases and
// interrupted installations. Files stay; a link is removed as a link. A missing store is
// success; the first failure stops the cleanup.
Result<> prune_alpha_ui_releases(const std::filesystem::path& data_dir,
                                 std::span<const domain::AlphaUiRelease> keep);

}  // namespace tavlo::app
