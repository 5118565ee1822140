#pragma once
// What a repository scan saw ("index/{repository id}.yaml"): a YAML mapping from a file's path
// relative to the repository root ("/" separators) to the BLAKE3 hex digest of its content.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "records/read_error.h"

namespace tavlo::records {

using RepositoryScanManifest = std::map<std::string, std::string>;

// A block mapping in ascending byte order of the paths; "{}" when empty.
std::string repository_scan_manifest_to_yaml(const RepositoryScanManifest& manifest);
// An empty document or empty plain scalar is the empty mapping; keys and values are scalars read
// as their text; a key given twice keeps its last value; no form is checked.
std::expected<RepositoryScanManifest, ReadError> repository_scan_manifest_from_yaml(
    std::string_view text);

// The names other subsystems call.
inline std::string scan_manifest_to_yaml(const RepositoryScanManifest& manifest) {
  return repository_scan_manifest_to_yaml(manifest);
}
inline std::expected<RepositoryScanManifest, ReadError> scan_manifest_from_yaml(
    std::string_view text) {
  return repository_scan_manifest_from_yaml(text);
}

// The previous manifest of a scan: a missing file is empty, an unreadable file its error, a text
// that does not read "Invalid index manifest: {}".
Result<RepositoryScanManifest> load_repository_scan_manifest(
    const Result<std::optional<std::string>>& file);

}  // namespace tavlo::records
