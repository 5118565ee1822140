#pragma once
// Where the current Garden lives ("garden-location.yaml" in the application-data directory) and
// the answer that describes it to the UI.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "base/error.h"
#include "records/read_error.h"
#include "records/record.h"

namespace tavlo::records {

enum class GardenLocationKind : std::uint8_t { app_data, filesystem, scoped };
constexpr auto enum_variants(std::type_identity<GardenLocationKind>) {
  return std::array{Variant<GardenLocationKind>{"appData", GardenLocationKind::app_data},
                    Variant<GardenLocationKind>{"filesystem", GardenLocationKind::filesystem},
                    Variant<GardenLocationKind>{"scoped", GardenLocationKind::scoped}};
}

inline constexpr std::uint8_t kGardenLocationVersion = 2;

// The current form of the location file. Which keys a kind needs is checked by
// check_stored_location, not by reading.
struct StoredLocationV2 {
  std::uint8_t version = kGardenLocationVersion;
  GardenLocationKind kind = GardenLocationKind::app_data;
  std::optional<std::string> path;          // filesystem: absolute folder path
  std::optional<std::string> folder_id;     // scoped: the granted folder's identifier
  std::optional<std::string> display_name;  // scoped: the Garden's name ("Garden" when absent)

  static constexpr std::string_view record_name = "StoredLocationV2";
  static constexpr auto unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields() {
    return std::make_tuple(
        required("version", &StoredLocationV2::version), required("kind", &StoredLocationV2::kind),
        optional("path", &StoredLocationV2::path, WhenAbsent::leave_out),
        optional("folderId", &StoredLocationV2::folder_id, WhenAbsent::leave_out),
        optional("displayName", &StoredLocationV2::display_name, WhenAbsent::leave_out));
  }
  bool operator==(const StoredLocationV2&) const = default;
};

// The earlier form: the folder of a file-system Garden and nothing else.
struct LegacyLocation {
  std::string path;

  static constexpr std::string_view record_name = "LegacyLocation";
  static constexpr auto unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields() {
    return std::make_tuple(required("path", &LegacyLocation::path));
  }
  bool operator==(const LegacyLocation&) const = default;
};

using StoredLocation = std::variant<StoredLocationV2, LegacyLocation>;

inline constexpr std::string_view kStoredLocationNoMatch =
    "data did not match any variant of untagged enum StoredLocation";

// Reads the whole location file: the current form first, then the legacy one. A fault of the
// YAML itself is reported as it is; a document that fits neither form is the custom error
// kStoredLocationNoMatch (an empty text included).
//
// Each form is tried on the document's gathered value. The current form is a mapping (keys by
// name or by their index 0 to 4) or a sequence of 2 to 5 values in key order; `version` an
// integer 0 to 255; `kind` a variant name, a variant index 0 to 2, or a one-entry mapping from
// the variant name to an empty or null value; the three texts a string or null. The legacy form
// is a mapping whose only key is `path` (or 0) with a string, or a sequence of one string.
std::expected<StoredLocation, ReadError> stored_location_from_yaml(std::string_view text);

// The current form, optional keys only when present.
std::string stored_location_to_yaml(const StoredLocationV2& location);

// A location as the Garden storage accepts it (the legacy form counts as a file-system
// location): "Unsupported Garden location version: {}", "Filesystem Garden is missing its path",
// "The selected Garden path must be absolute", "Scoped Garden is missing its folder handle".
Result<StoredLocationV2> check_stored_location(const StoredLocation& location);

enum class GardenAvailability : std::uint8_t { ready, offline, permission_required, unavailable };
constexpr auto enum_variants(std::type_identity<GardenAvailability>) {
  return std::array{
      Variant<GardenAvailability>{"ready", GardenAvailability::ready},
      Variant<GardenAvailability>{"offline", GardenAvailability::offline},
      Variant<GardenAvailability>{"permissionRequired", GardenAvailability::permission_required},
      Variant<GardenAvailability>{"unavailable", GardenAvailability::unavailable}};
}

// The answer of "get_garden_location" and "activate_garden_destination".
struct GardenLocationInfo {
  GardenLocationKind kind = GardenLocationKind::app_data;
  std::string display_name;
  std::optional<std::string> display_path;  // null for a scoped Garden
  bool external = false;
  GardenAvailability availability = GardenAvailability::ready;

  static constexpr std::string_view record_name = "GardenLocationInfo";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields() {
    return std::make_tuple(required("kind", &GardenLocationInfo::kind),
                           required("displayName", &GardenLocationInfo::display_name),
                           optional("displayPath", &GardenLocationInfo::display_path),
                           required("external", &GardenLocationInfo::external),
                           required("availability", &GardenLocationInfo::availability));
  }
  bool operator==(const GardenLocationInfo&) const = default;
};

std::string garden_location_info_to_json(const GardenLocationInfo& info);
// A command's answer: the object, or the error's message as the command's error text.
std::expected<std::string, std::string> garden_location_info_to_json(
    const Result<GardenLocationInfo>& result);

}  // namespace tavlo::records
