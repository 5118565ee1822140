#pragma once
// Helpers shared by the export bodies; not part of the folder's interface.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "vimo/core/change.h"
#include "vimo/core/container_id.h"
#include "vimo/core/errors.h"
#include "vimo/export/export.h"

namespace vimo {

using ExportWriteResult = std::expected<void, VimoEncodeError>;

inline std::uint32_t read_u32_le(const std::uint8_t* at) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(at[i]) << (8 * i);
  return value;
}

inline void append_u32_le(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

inline void append_bytes(std::vector<std::uint8_t>& out, const Bytes& bytes) {
  out.insert(out.end(), bytes.data(), bytes.data() + bytes.size());
}

// The sorted-table block size of the container stores an export builds: larger blocks compress
// better, and every reader accepts any block size up to 65,535 bytes.
inline constexpr std::size_t kExportBlockSize = 4096;

// The key of the frontiers entry of a container store.
inline constexpr std::array<std::uint8_t, 2> kFrontiersKeyBytes = {'f', 'r'};
bool is_frontiers_key(std::span<const std::uint8_t> key);

// The full snapshot's sections; for a document with a shallow history, the shallow snapshot at
// its start.
std::expected<SnapshotSections, VimoEncodeError> encode_fast_snapshot(ExportHost& doc);
// The sections of a shallow snapshot whose history starts at (or before) `frontiers`, and that
// start.
std::expected<std::pair<SnapshotSections, Frontiers>, VimoEncodeError> shallow_snapshot_parts(
    ExportHost& doc, const Frontiers& frontiers);

// The snapshot-type body writers at requested frontiers (already checked).
ExportWriteResult export_shallow_snapshot(ExportHost& doc, const Frontiers& frontiers,
                                          std::vector<std::uint8_t>& out);
ExportWriteResult export_state_only_snapshot(ExportHost& doc, const Frontiers& frontiers,
                                             std::vector<std::uint8_t>& out);
ExportWriteResult encode_snapshot_at(ExportHost& doc, const Frontiers& frontiers,
                                     std::vector<std::uint8_t>& out);

// A normal id, or a root whose name is valid or a mergeable child's.
bool is_acceptable_root(const ContainerID& id);
// InvalidRootContainerName when an op of the changes is on a root with an unacceptable name.
VimoResult<void> check_root_names(SharedArena& arena, std::span<const Change> changes);

}  // namespace vimo
