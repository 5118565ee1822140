#pragma once
// The Alpha UI channel's records: the feed manifest and the archive's "release.json" (JSON, read
// only), and the registry "alpha-ui/state.yaml" with its releases and probation (YAML). Release
// mappings keep camelCase keys even inside the snake_case registry; both styles are part of the
// file format.
//
//   schema_version: 1
//   host_version: 0.1.23
//   native_contract: 3
//   active:
//     generation: 7
//     nativeContract: 3
//     sha256: 4f...
//     publishedAt: 2025-01-02T03:04:05Z
//     compressedBytes: 1024
//   pending: null
//   probation: null
//   failed_generations: []
//   rollback_notice: false
//
// Whether values are acceptable is decided by the domain's Alpha UI rules, not by reading.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "domain/alpha_ui.h"
#include "records/read_error.h"
#include "records/record.h"

namespace tavlo::records {

namespace json {
class JsonWriter;
}
namespace yaml {
struct OutNode;
}

template <>
struct RecordDescription<domain::AlphaUiManifest> {
  using R = domain::AlphaUiManifest;
  static constexpr std::string_view record_name = "AlphaUiManifest";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields() {
    return std::make_tuple(
        required("schemaVersion", &R::schema_version), required("channel", &R::channel),
        required("generation", &R::generation), required("nativeContract", &R::native_contract),
        required("bundleUrl", &R::bundle_url), required("sha256", &R::sha256),
        required("signature", &R::signature), required("compressedBytes", &R::compressed_bytes),
        required("unpackedBytes", &R::unpacked_bytes), required("fileCount", &R::file_count),
        required("publishedAt", &R::published_at));
  }
};

// "release.json" at the root of a bundle archive; every value must equal the manifest's.
struct AlphaUiArchiveManifest {
  std::uint32_t schema_version = 0;
  std::string channel;
  std::uint64_t generation = 0;
  std::uint32_t native_contract = 0;
  std::string published_at;

  static constexpr std::string_view record_name = "AlphaUiArchiveManifest";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields() {
    using R = AlphaUiArchiveManifest;
    return std::make_tuple(required("schemaVersion", &R::schema_version),
                           required("channel", &R::channel), required("generation", &R::generation),
                           required("nativeContract", &R::native_contract),
                           required("publishedAt", &R::published_at));
  }
  bool operator==(const AlphaUiArchiveManifest&) const = default;
};

template <>
struct RecordDescription<domain::AlphaUiRelease> {
  using R = domain::AlphaUiRelease;
  static constexpr std::string_view record_name = "AlphaUiRelease";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields() {
    return std::make_tuple(
        required("generation", &R::generation), required("nativeContract", &R::native_contract),
        required("sha256", &R::sha256), required("publishedAt", &R::published_at),
        required("compressedBytes", &R::compressed_bytes));
  }
};

template <>
struct RecordDescription<domain::AlphaUiProbation> {
  using R = domain::AlphaUiProbation;
  static constexpr std::string_view record_name = "AlphaUiProbation";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields() {
    return std::make_tuple(required("generation", &R::generation),
                           required("boot_id", &R::boot_id));
  }
};

// Every key may be absent (schema 1, empty host version, contract 0, no releases, no probation,
// no failures, no notice); the three records also read as none from the YAML null forms.
template <>
struct RecordDescription<domain::AlphaUiRegistry> {
  using R = domain::AlphaUiRegistry;
  static constexpr std::string_view record_name = "AlphaUiRegistry";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields() {
    return std::make_tuple(defaulted("schema_version", &R::schema_version),
                           defaulted("host_version", &R::host_version),
                           defaulted("native_contract", &R::native_contract),
                           optional("active", &R::active), optional("pending", &R::pending),
                           optional("probation", &R::probation),
                           defaulted("failed_generations", &R::failed_generations),
                           defaulted("rollback_notice", &R::rollback_notice));
  }
};

// JSON readers of the feed's documents (object with any key order and extra keys skipped, or an
// array of every value in order).
std::expected<domain::AlphaUiManifest, ReadError> alpha_ui_manifest_from_json(
    std::string_view text);
std::expected<AlphaUiArchiveManifest, ReadError> alpha_ui_archive_manifest_from_json(
    std::string_view text);

// YAML readers of whole texts. A text holding no document fails with "EOF while parsing a value";
// an empty document reads as an empty mapping.
std::expected<domain::AlphaUiRegistry, ReadError> alpha_ui_registry_from_yaml(
    std::string_view text);
std::expected<domain::AlphaUiRelease, ReadError> alpha_ui_release_from_yaml(std::string_view text);
std::expected<domain::AlphaUiProbation, ReadError> alpha_ui_probation_from_yaml(
    std::string_view text);

// All eight keys in order, absent records as null, no failures as "[]".
std::string alpha_ui_registry_to_yaml(const domain::AlphaUiRegistry& registry);

// Append one registry entry to a YAML mapping being built: `key` with the release mapping or
// null; "probation" with the probation mapping or null.
void alpha_ui_release_to_yaml(yaml::OutNode& mapping, std::string_view key,
                              const std::optional<domain::AlphaUiRelease>& release);
void alpha_ui_probation_to_yaml(yaml::OutNode& mapping,
                                const std::optional<domain::AlphaUiProbation>& probation);

// Writes `key` and the release object (or null) as the next member of an answer object.
void alpha_ui_release_to_json(json::JsonWriter& w, std::string_view key,
                              const std::optional<domain::AlphaUiRelease>& release);

}  // namespace tavlo::records
