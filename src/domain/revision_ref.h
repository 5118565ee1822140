#pragma once
// One saved version of a note as its version manifest lists it. The manifest keeps the entries
// oldest first; the last entry is the newest version.

#include <cstdint>
#include <optional>
#include <string>

namespace tavlo::domain {

// Why a version was recorded; none for an ordinary save.
enum class RevisionSource {
  before_pairing,
  shared_garden,
  pairing_resolution,
  before_restore,
  restored_version,
};

struct RevisionRef {
  std::string revision;       // lower-case hex BLAKE3 of the version file's bytes
  std::int64_t recorded_at;   // milliseconds since the Unix epoch, UTC
  bool is_protected = false;  // "protected" in the stored forms (a C++ keyword)
  bool boundary = false;
  std::optional<RevisionSource> source;

  bool operator==(const RevisionRef&) const = default;
};

}  // namespace tavlo::domain
