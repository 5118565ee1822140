#pragma once
// Which folder is the current Garden, and the proof that it is still the same Garden.
//
// Three small files carry that knowledge:
//   {app data}/garden-location.yaml   where the Garden lives; absent: the application-data
//                                     directory itself is the Garden (a new user's default)
//   {Garden}/.tavlo/garden.yaml       the marker holding the Garden's identity
//   {app data}/garden-identity.yaml   which identity was last seen at which location, so that a
//                                     Garden folder that vanished, was emptied or was swapped for
//                                     another folder is refused instead of being treated as new
//
// A reader never rewrites, renames or deletes a location or identity file it cannot understand:
// it fails with a message saying "(left untouched)".

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/storage/garden/garden_root.h"
#include "base/error.h"
#include "base/file_read.h"
#include "records/garden/garden_identity.h"
#include "records/garden/garden_location.h"

namespace tavlo::scoped_storage {
class ScopedStorage;
}

namespace tavlo::app {

inline constexpr std::string_view kGardenLocationFile = "garden-location.yaml";
inline constexpr std::string_view kGardenIdentityFile = "garden-identity.yaml";
// Both hold a few short fields and one path.
inline constexpr FileReadLimit kGardenLocationFileLimit{64 * 1024, "the Garden location"};
inline constexpr FileReadLimit kGardenIdentityFileLimit{64 * 1024, "the Garden identity reference"};

// The standard entries at a Garden root, all directories, in layout order.
inline constexpr std::array<std::string_view, 8> kGardenLayout = {
    ".tavlo", "notes", "daily", "quotes", "web", "trash", "versions", "editing-history"};

// "filesystem:{root}" (invalid UTF-8 in the path replaced by U+FFFD) or "scoped:{folder id}".
std::string garden_locator(const GardenLocation& location);

// ---- the current Garden ----

// The stored location, or nothing when "garden-location.yaml" does not exist. An unreadable file
// is "Invalid Garden location (left untouched): {reader's error}".
Result<std::optional<records::StoredLocation>> read_garden_location(
    const std::filesystem::path& app_data_dir);

// Where the stored location says the Garden lives (its version is not looked at here). A scoped
// location is reached through `scoped_backend`, the run's backend; null stands for a run without
// a scoped-storage service, where a scoped Garden is refused as unsupported.
Result<GardenLocation> load_garden_root(
    const std::filesystem::path& app_data_dir,
    const std::shared_ptr<scoped_storage::ScopedStorage>& scoped_backend = nullptr);

// Opens `location`: adopts a marker found there, or creates the identity of a Garden that has
// content but no marker yet, or refuses ("Garden unavailable: ...", of kind unavailable). May write
// the marker and "garden-identity.yaml"; never writes into a folder without content.
Result<GardenRoot> open_available_garden(const GardenLocation& location,
                                         const std::filesystem::path& app_data_dir);

// load_garden_root, then open_available_garden: the Garden nearly every command works on.
Result<GardenRoot> current_garden(
    const std::filesystem::path& app_data_dir,
    const std::shared_ptr<scoped_storage::ScopedStorage>& scoped_backend = nullptr);

// ---- the identity reference ----

Result<std::optional<records::StoredGardenReference>> read_garden_identity_reference(
    const std::filesystem::path& app_data_dir);
// Replaces "garden-identity.yaml" durably.
Result<void> write_garden_identity_reference(const std::filesystem::path& app_data_dir,
                                             std::string_view locator,
                                             const records::GardenId& identity, bool confirmed);

struct GardenIdentityForLocation {
  std::string locator;
  std::optional<std::string> identity;  // only when a confirmed reference names this locator
};
Result<GardenIdentityForLocation> read_identity_for_garden(
    const GardenLocation& location, const std::filesystem::path& app_data_dir);

// ---- describing and choosing locations ----

// The stored location as the UI shows it. Opening an external file-system Garden to learn its
// availability may write its marker and the identity reference.
Result<records::GardenLocationInfo> describe_garden_location(
    const std::filesystem::path& app_data_dir);
Result<records::GardenLocationInfo> describe_filesystem_garden(
    const std::filesystem::path& app_data_dir, const std::filesystem::path& folder);

enum class GardenDestinationKind { available_destination, existing_garden, conflict };
struct GardenDestinationInspection {
  GardenDestinationKind kind = GardenDestinationKind::available_destination;
  std::optional<std::string>
      warning;  // only for a conflict: "{name} exists but is not a directory"
  bool operator==(const GardenDestinationInspection&) const = default;
};
Result<GardenDestinationInspection> inspect_garden_destination(const GardenLocation& location);

// Refuses a destination equal to, inside, or containing the current Garden (whole path parts
// compared). Scoped locations always pass.
Result<void> check_destination_outside_garden(const GardenLocation& current,
                                              const GardenLocation& destination);

}  // namespace tavlo::app
