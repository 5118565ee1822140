#pragma once
// The identity a Garden carries so that nothing is written into a folder that is not the
// expected Garden: the marker ".tavlo/garden.yaml" inside the Garden and the reference
// "garden-identity.yaml" in the application-data directory.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "records/read_error.h"
#include "records/record.h"

namespace tavlo::records {

// A UUID in its simple (32), hyphenated (36), braced (38) or URN (45 characters, "urn:uuid:" in
// lower case) text form, digits in either case, version and variant bits not examined. Kept
// exactly as written: two ids are equal only when their texts are, so the braced and hyphenated
// forms of one UUID are different identities.
class GardenId {
 public:
  GardenId() = default;
  // "Garden identity is invalid" for any other text.
  static std::expected<GardenId, std::string> from_text(std::string_view text);
  std::string_view text() const { return text_; }
  bool operator==(const GardenId&) const = default;

 private:
  std::string text_;
};

// The same check, as the readers of other records call it.
std::expected<GardenId, std::string> parse_garden_identity(std::string_view text);

inline constexpr std::uint8_t kGardenIdentityVersion = 1;

// ".tavlo/garden.yaml" under the Garden root.
struct GardenMarker {
  std::uint8_t version = kGardenIdentityVersion;
  GardenId id;

  static constexpr std::string_view record_name = "GardenMarker";
  static constexpr auto unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields() {
    return std::make_tuple(required("version", &GardenMarker::version),
                           required("id", &GardenMarker::id));
  }
  bool operator==(const GardenMarker&) const = default;
};

// "garden-identity.yaml": which identity was last seen at which Garden root.
struct StoredGardenReference {
  std::uint8_t version = kGardenIdentityVersion;
  std::string locator;  // "filesystem:{path}" or "scoped:{folder id}"
  GardenId id;
  bool confirmed = false;  // the Garden's marker carried this id when the reference was stored

  static constexpr std::string_view record_name = "StoredGardenReference";
  static constexpr auto unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields() {
    return std::make_tuple(required("version", &StoredGardenReference::version),
                           required("locator", &StoredGardenReference::locator),
                           required("id", &StoredGardenReference::id),
                           required("confirmed", &StoredGardenReference::confirmed));
  }
  bool operator==(const StoredGardenReference&) const = default;
};

enum class StoredGardenReferenceField { version, locator, id, confirmed };

// The field a key text names; any other key is the undeclared-key message listing the four.
std::expected<StoredGardenReferenceField, std::string> stored_garden_reference_key(
    std::string_view key);

// Whole-file readers and writers of the two records.
std::expected<GardenMarker, ReadError> garden_marker_from_yaml(std::string_view text);
std::expected<StoredGardenReference, ReadError> stored_garden_reference_from_yaml(
    std::string_view text);
std::string garden_marker_to_yaml(const GardenMarker& marker);
std::string stored_garden_reference_to_yaml(const StoredGardenReference& reference);

// The marker as the Garden storage accepts it: an unreadable marker is "Garden unavailable: its
// identity marker is invalid" (the reader's text dropped), a version other than 1 "Garden
// unavailable: unsupported identity version {}".
Result<GardenMarker> accept_garden_marker(std::string_view text);

// The reference as the Garden storage accepts it: an unreadable one is "Invalid Garden identity
// reference (left untouched): {reader's text}", a version other than 1 or an empty locator
// "Invalid Garden identity reference (left untouched)".
Result<StoredGardenReference> accept_stored_garden_reference(std::string_view text);

}  // namespace tavlo::records
