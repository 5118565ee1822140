#pragma once
// Memory snapshot files: the three memory documents and the expiry registry of one agent memory
// in one numbered file, "snapshot_" + the version zero-padded to 8 digits + ".hamm", in the
// directory a `SnapshotManager` owns. Little-endian:
//   "HAMM", the format byte 2, then for the semantic, episodic, procedural and TTL sections in
//   that order a u64 length and the bytes, then the CRC-32 (IEEE, as zlib) of all bytes before it
// so a file is 41 bytes plus its sections.
//
// Saves of one manager run one at a time: each lists the directory, takes the highest version
// plus one, writes the file through `atomic_write_file` (a synced temporary renamed into place,
// the directory synced after the rename) and only then prunes the oldest versions beyond `keep`.
// So a version is never taken twice, and a cut at any point leaves the old or the new newest
// file whole. A cut save's temporary ("{name}.tmp.*") is removed by the next save, which takes
// the same version again. Nothing about versions is held in memory: every operation lists the
// directory.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "helvodb/core/error.h"

namespace helvodb::agent {

inline constexpr std::string_view kSnapshotMagic = "HAMM";
inline constexpr std::uint8_t kSnapshotFormat = 2;
inline constexpr std::size_t kSnapshotMinBytes = 41;

struct MemorySnapshotSections {
  std::string semantic;
  std::string episodic;
  std::string procedural;
  std::string ttl;
  bool operator==(const MemorySnapshotSections&) const = default;
};

namespace snaperr {
struct Io {
  IoError error;
  bool operator==(const Io&) const = default;
};
struct InvalidMagic {
  bool operator==(const InvalidMagic&) const = default;
};
struct UnsupportedVersion {
  std::uint8_t found = 0;
  bool operator==(const UnsupportedVersion&) const = default;
};
struct ChecksumMismatch {
  std::uint32_t expected = 0;  // stored
  std::uint32_t actual = 0;    // computed
  bool operator==(const ChecksumMismatch&) const = default;
};
struct Corrupted {
  std::string text;
  bool operator==(const Corrupted&) const = default;
};
}  // namespace snaperr

class MemorySnapshotError {
 public:
  using Variant = std::variant<snaperr::Io, snaperr::InvalidMagic, snaperr::UnsupportedVersion,
                               snaperr::ChecksumMismatch, snaperr::Corrupted>;
  template <class V>
  requires std::is_constructible_v<Variant, V&&> MemorySnapshotError(V&& v)
      : v_(std::forward<V>(v)) {}  // NOLINT: each variant is an error
  const Variant& variant() const { return v_; }
  // "IO error: {}", "Invalid snapshot magic bytes", "Unsupported snapshot version: {}",
  // "Checksum mismatch: expected {:08x}, got {:08x}", "Corrupted data: {}".
  std::string message() const;
  bool operator==(const MemorySnapshotError&) const = default;

 private:
  Variant v_;
};

template <class T = void>
using SnapshotResult = std::expected<T, MemorySnapshotError>;

std::string encode_memory_snapshot(const MemorySnapshotSections& sections);
// Size, magic, format byte, checksum, then the four sections; bytes between the TTL section and
// the checksum are ignored.
SnapshotResult<MemorySnapshotSections> decode_memory_snapshot(std::string_view bytes);

// "snapshot_{:08}.hamm"
std::string snapshot_file_name(std::uint64_t version);
// The version a directory entry's name stands for: "snapshot_" + an optional "+" and decimal
// digits without overflow + ".hamm"; nothing for any other name.
std::optional<std::uint64_t> snapshot_version_of(std::string_view file_name);

class SnapshotManager {
 public:
  SnapshotManager(std::filesystem::path directory, std::size_t keep)
      : directory_(std::move(directory)), keep_(keep) {}

  const std::filesystem::path& directory() const { return directory_; }
  std::size_t keep() const { return keep_; }

  // The new version. A failure to list after the rename is answered although the file is in
  // place; pruning failures are ignored.
  SnapshotResult<std::uint64_t> save(const MemorySnapshotSections& sections);
  // Ascending; empty when the directory cannot be inspected.
  SnapshotResult<std::vector<std::uint64_t>> list_versions() const;
  SnapshotResult<MemorySnapshotSections> load(std::uint64_t version) const;
  // Corrupted "No snapshots found" without any file.
  SnapshotResult<std::pair<std::uint64_t, MemorySnapshotSections>> load_latest() const;

 private:
  std::filesystem::path directory_;
  std::size_t keep_;
  std::mutex save_lock_;  // one save at a time: each picks its version from a fresh listing
};

}  // namespace helvodb::agent
