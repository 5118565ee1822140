/*
 * Reads the location file in two steps: the YAML is gathered into a generic value, then each
 * stored form is tried on that value without parsing again. The helpers signal a mismatch with an
 * empty optional or false, so a failed attempt carries no reason and the next form can be tried.
 * Acceptance is separate: it turns either form into the current one, then checks the version and
 * what the kind requires.
 */
#include "records/garden/garden_location.h"

#include <array>
#include <filesystem>

#include "records/json/record_json.h"
#include "records/yaml/yaml.h"

namespace tavlo::records {

namespace {

using yaml::GenericValue;
using Kind = GenericValue::Kind;

std::optional<std::uint8_t> version_of(const GenericValue& v) {
  // The range test has to precede the narrowing cast; otherwise 258 would become 2 and pass as the
  // current version.
  if (v.kind() != Kind::unsigned_integer || v.as_unsigned() > 255) return std::nullopt;
  return static_cast<std::uint8_t>(v.as_unsigned());
}

std::optional<GardenLocationKind> kind_of(const GenericValue& v) {
  if (v.kind() == Kind::text) return variant_from_name<GardenLocationKind>(v.as_text());
  if (v.kind() == Kind::unsigned_integer) {
    constexpr auto variants = enum_variants(std::type_identity<GardenLocationKind>{});
    // The bound comes from the variant table, so index 1 gives filesystem and 3 matches nothing.
    // The table's order is therefore part of what a file may contain.
    if (v.as_unsigned() < variants.size()) return variants[v.as_unsigned()].value;
    return std::nullopt;
  }
  if (v.kind() == Kind::map && v.as_map().size() == 1) {
    const auto& [name, unit] = v.as_map().front();
    if (name.kind() != Kind::text) return std::nullopt;
    if (unit.kind() != Kind::null && unit.kind() != Kind::none) return std::nullopt;
    return variant_from_name<GardenLocationKind>(name.as_text());
  }
  return std::nullopt;
}

// A string, or none for null; nothing else fits.
bool optional_text_of(const GenericValue& v, std::optional<std::string>& out) {
  if (v.kind() == Kind::null || v.kind() == Kind::none) {
    out.reset();
    return true;
  }
  if (v.kind() != Kind::text) return false;
  out = v.as_text();
  return true;
}

// The field index a key names: its name, or its position number.
template <std::size_t N>
std::optional<std::size_t> key_index(const GenericValue& key,
                                     const std::array<std::string_view, N>& names) {
  if (key.kind() == Kind::unsigned_integer) {
    if (key.as_unsigned() < N) return static_cast<std::size_t>(key.as_unsigned());
    return std::nullopt;
  }
  if (key.kind() != Kind::text) return std::nullopt;
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == key.as_text()) return i;
  }
  return std::nullopt;
}

bool set_v2_field(StoredLocationV2& out, std::size_t index, const GenericValue& v) {
  // The cases follow the order of fields() in StoredLocationV2, the same order as the names
  // key_index searches. The default is index 4, since read_v2 passes no index beyond the five
  // keys.
  switch (index) {
    case 0: {
      auto version = version_of(v);
      if (!version) return false;
      out.version = *version;
      return true;
    }
    case 1: {
      auto kind = kind_of(v);
      if (!kind) return false;
      out.kind = *kind;
      return true;
    }
    case 2:
      return optional_text_of(v, out.path);
    case 3:
      return optional_text_of(v, out.folder_id);
    default:
      return optional_text_of(v, out.display_name);
  }
}

std::optional<StoredLocationV2> read_v2(const GenericValue& v) {
  static constexpr auto kNames = field_keys<StoredLocationV2>();
  StoredLocationV2 out;
  std::array<bool, kNames.size()> seen{};
  if (v.kind() == Kind::map) {
    for (const auto& [key, value] : v.as_map()) {
      auto index = key_index(key, kNames);
      // Names and position numbers lead to the same index, so a mapping with both version and 0
      // counts as a duplicate and is refused.
      if (!index || seen[*index]) return std::nullopt;
      seen[*index] = true;
      if (!set_v2_field(out, *index, value)) return std::nullopt;
    }
  } else if (v.kind() == Kind::list) {
    const auto& values = v.as_list();
    // The lower limit covers the two required fields; the upper one keeps i inside seen, which has
    // five places.
    if (values.size() < 2 || values.size() > kNames.size()) return std::nullopt;
    for (std::size_t i = 0; i < values.size(); ++i) {
      seen[i] = true;
      if (!set_v2_field(out, i, values[i])) return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  if (!seen[0] || !seen[1]) return std::nullopt;
  return out;
}

std::optional<LegacyLocation> read_legacy(const GenericValue& v) {
  static constexpr std::array<std::string_view, 1> kNames = {"path"};
  const GenericValue* path = nullptr;
  if (v.kind() == Kind::map) {
    if (v.as_map().size() != 1) return std::nullopt;
    const auto& [key, value] = v.as_map().front();
    if (!key_index(key, kNames)) return std::nullopt;
    path = &value;
  } else if (v.kind() == Kind::list) {
    if (v.as_list().size() != 1) return std::nullopt;
    path = &v.as_list().front();
  } else {
    return std::nullopt;
  }
  if (path->kind() != Kind::text) return std::nullopt;
  return LegacyLocation{path->as_text()};
}

}  // namespace

std::expected<StoredLocation, ReadError> stored_location_from_yaml(std::string_view text) {
  const GenericValue value = TAVLO_TRY(yaml::read_yaml<GenericValue>(text));
  // The current form needs at least two fields and the legacy form exactly one, so no document
  // fits both. A mapping from 0 to a folder text fails here, as 0 means version, and then reads as
  // legacy, where 0 means path.
  if (auto v2 = read_v2(value)) return StoredLocation(std::move(*v2));
  if (auto legacy = read_legacy(value)) return StoredLocation(std::move(*legacy));
  ReadError error;
  error.kind = ReadErrorKind::custom;
  error.message = std::string(kStoredLocationNoMatch);
  return std::unexpected(std::move(error));
}

std::string stored_location_to_yaml(const StoredLocationV2& location) {
  return yaml::write_yaml(location);
}

Result<StoredLocationV2> check_stored_location(const StoredLocation& location) {
  StoredLocationV2 v2;
  // A legacy location carries no version, so v2 keeps its default of 2 and passes the version test
  // below; its path still has to pass the filesystem checks.
  if (const auto* legacy = std::get_if<LegacyLocation>(&location)) {
    v2.kind = GardenLocationKind::filesystem;
    v2.path = legacy->path;
  } else {
    v2 = std::get<StoredLocationV2>(location);
  }
  if (v2.version != kGardenLocationVersion) {
    return fail("Unsupported Garden location version: " + std::to_string(v2.version));
  }
  switch (v2.kind) {
    case GardenLocationKind::app_data:
      break;
    case GardenLocationKind::filesystem:
      if (!v2.path) return fail("Filesystem Garden is missing its path");
      // What counts as absolute depends on the platform: /garden is absolute on POSIX systems but
      // not on Windows, where a drive or share is needed as well.
      if (!std::filesystem::path(*v2.path).is_absolute())
        return fail("The selected Garden path must be absolute");
      break;
    case GardenLocationKind::scoped:
      if (!v2.folder_id) return fail("Scoped Garden is missing its folder handle");
      break;
  }
  return v2;
}

std::string garden_location_info_to_json(const GardenLocationInfo& info) {
  return json::to_json(info);
}

std::expected<std::string, std::string> garden_location_info_to_json(
    const Result<GardenLocationInfo>& result) {
  // Leaves with the error's text when there is one, so the dereference below is reached with a
  // value present.
  TAVLO_TRY(status_of(result));
  return garden_location_info_to_json(*result);
}

}  // namespace tavlo::records
