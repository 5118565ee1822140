/*
 * Checks Garden identities as text and reads, writes and accepts the two files that carry them.
 * Reading settles whether a text has the record's shape; the accept functions run that reader and
 * then test what it leaves open, the version and, for the reference, the locator. An identity
 * passes the check unchanged, so no form is converted to another.
 */
#include "records/garden/garden_identity.h"

#include <array>

#include "base/hex.h"
#include "records/yaml/yaml.h"

namespace tavlo::records {

namespace {

constexpr std::string_view kInvalidIdentity = "Garden identity is invalid";

bool is_hex(char c) { return hex_digit_value(c) >= 0; }

// True for an empty text as well; the caller has already made sure of 32 characters.
bool all_hex(std::string_view text) {
  for (char c : text) {
    if (!is_hex(c)) return false;
  }
  return true;
}

// 8-4-4-4-12 hexadecimal groups, hyphens at offsets 8, 13, 18 and 23.
bool is_hyphenated(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    // The four hyphen places demand a hyphen and the other 32 places a hex digit, so a hyphen
    // anywhere else fails too.
    if (hyphen_place ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

bool is_uuid_text(std::string_view text) {
  // The length picks the form, which also keeps the substr calls in range: 38 is 36 plus two
  // braces, 45 is 36 plus the 9 characters of the prefix.
  switch (text.size()) {
    case 32:
      return all_hex(text);
    case 36:
      return is_hyphenated(text);
    case 38:
      return text.front() == '{' && text.back() == '}' && is_hyphenated(text.substr(1, 36));
    case 45:
      return text.starts_with("urn:uuid:") && is_hyphenated(text.substr(9));
    default:
      return false;
  }
}

}  // namespace

std::expected<GardenId, std::string> GardenId::from_text(std::string_view text) {
  if (!is_uuid_text(text)) return std::unexpected(std::string(kInvalidIdentity));
  GardenId id;
  id.text_ = std::string(text);
  return id;
}

std::expected<GardenId, std::string> parse_garden_identity(std::string_view text) {
  return GardenId::from_text(text);
}

std::expected<StoredGardenReferenceField, std::string> stored_garden_reference_key(
    std::string_view key) {
  // Parallel to the keys from fields(): a key's position there selects the entry here, so locator
  // at position 1 gives the second one. Reordering or adding a field means changing both.
  static constexpr std::array<StoredGardenReferenceField, 4> kFields = {
      StoredGardenReferenceField::version, StoredGardenReferenceField::locator,
      StoredGardenReferenceField::id, StoredGardenReferenceField::confirmed};
  static constexpr auto kKeys = field_keys<StoredGardenReference>();
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    if (kKeys[i] == key) return kFields[i];
  }
  return std::unexpected(unknown_field_message(key, kKeys));
}

std::expected<GardenMarker, ReadError> garden_marker_from_yaml(std::string_view text) {
  return yaml::read_yaml<GardenMarker>(text);
}

std::expected<StoredGardenReference, ReadError> stored_garden_reference_from_yaml(
    std::string_view text) {
  return yaml::read_yaml<StoredGardenReference>(text);
}

std::string garden_marker_to_yaml(const GardenMarker& marker) { return yaml::write_yaml(marker); }

std::string stored_garden_reference_to_yaml(const StoredGardenReference& reference) {
  return yaml::write_yaml(reference);
}

Result<GardenMarker> accept_garden_marker(std::string_view text) {
  auto marker = garden_marker_from_yaml(text);
  if (!marker)
    return fail(ErrorKind::unavailable, "Garden unavailable: its identity marker is invalid");
  if (marker->version != kGardenIdentityVersion) {
    // std::to_string takes the 8-bit version as an int, so version 2 appears as the digit 2 and
    // not as a character.
    return fail(ErrorKind::unavailable, "Garden unavailable: unsupported identity version " +
                                            std::to_string(marker->version));
  }
  return std::move(*marker);
}

Result<StoredGardenReference> accept_stored_garden_reference(std::string_view text) {
  constexpr std::string_view kInvalid = "Invalid Garden identity reference (left untouched)";
  auto reference = stored_garden_reference_from_yaml(text);
  if (!reference) return fail(std::string(kInvalid) + ": " + reference.error().text());
  if (reference->version != kGardenIdentityVersion || reference->locator.empty()) {
    return fail(std::string(kInvalid));
  }
  return std::move(*reference);
}

}  // namespace tavlo::records
