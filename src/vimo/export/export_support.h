#pragma once
// Helpers shared by the export bodies; not part of the folder's interface.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vimo/core/change.h"
#include "vimo/core/container_id.h"
#include "vimo/core/errors.h"
#include "vimo/export/export.h"

namespace vimo {

using ExportWriteResult = std::expected<void, VimoEncodeError>;

inline void append_bytes(std::vector<std::uint8_t>& out, const Bytes& bytes) {
  out.insert(out.end(), bytes.data(), bytes.data() + bytes.size());
}

// The sorted-table settings of the sections a snapshot carries, chosen for size: the largest
// normal block every reader accepts (65,535 bytes) and LZ4's high-compression search at its
// default level (higher levels save under 1% more and take far longer). Readers see standard
// LZ4 frames either way.
inline constexpr std::size_t kExportBlockSize = 65535;
inline constexpr int kExportLz4Level = 9;
// A section's entries written again as one table with those settings; bytes that are not a
// table are kept as they are.
// `lz4_level` as in export_mode::ShallowSnapshot.
Bytes pack_for_export(const Bytes& section, int lz4_level = kExportLz4Level);
SnapshotSections pack_for_export(SnapshotSections sections, int lz4_level = kExportLz4Level);
// The bytes pack_for_export gives for the store's export, made from its entries directly.
Bytes pack_store_for_export(const KvWrapper& kv, int lz4_level = kExportLz4Level);

// The key of the frontiers entry of a container store.
inline constexpr std::array<std::uint8_t, 2> kFrontiersKeyBytes = {'f', 'r'};
bool is_frontiers_key(std::span<const std::uint8_t> key);

// The full snapshot's sections, packed for export; for a document with a shallow history, the
// shallow snapshot at its start.
std::expected<SnapshotSections, VimoEncodeError> encode_fast_snapshot(ExportHost& doc);
// The sections of a shallow snapshot whose history starts at (or before) `frontiers`, packed for
// export with `lz4_level`, and that start.
std::expected<std::pair<SnapshotSections, Frontiers>, VimoEncodeError> shallow_snapshot_parts(
    ExportHost& doc, const Frontiers& frontiers, int lz4_level);

// The snapshot-type body writers at requested frontiers (already checked).
ExportWriteResult export_shallow_snapshot(ExportHost& doc, const Frontiers& frontiers,
                                          std::vector<std::uint8_t>& out,
                                          int lz4_level = kExportLz4Level);
ExportWriteResult export_state_only_snapshot(ExportHost& doc, const Frontiers& frontiers,
                                             std::vector<std::uint8_t>& out);
ExportWriteResult encode_snapshot_at(ExportHost& doc, const Frontiers& frontiers,
                                     std::vector<std::uint8_t>& out);

// ---- shallow snapshot building blocks ----

// FrontiersNotFound "{what}: unreachable frontiers {debug form}".
VimoEncodeError unreachable_frontiers(std::string_view what, const Frontiers& frontiers);
// Frontiers before the shallow start (or unknown ones) become the shallow start.
Frontiers clamp_to_shallow_root(OpLog& oplog, const Frontiers& frontiers);
// The single point every later path passes through, moved off a style start, clamped.
Frontiers shallow_start_frontiers(OpLog& oplog, const Frontiers& frontiers);
// The id bytes of the containers, ordered.
std::set<std::vector<std::uint8_t>> container_key_set(SharedArena& arena,
                                                      const std::unordered_set<ContainerIdx>& set);
// Removes every key not in `kept`.
void retain_keys(const KvWrapper& kv, const std::set<std::vector<std::uint8_t>>& kept);
// The latest state's records that differ from the shallow root's (none at 256 ops or fewer after
// the start); adds the containers the state holds to `kept`.
VimoResult<std::optional<KvWrapper>> latest_state_delta(DocState& state, std::int64_t after_start,
                                                        const Frontiers& start,
                                                        const KvWrapper& root,
                                                        std::set<std::vector<std::uint8_t>>& kept);
// The sections packed for export with `lz4_level`.
std::expected<SnapshotSections, VimoEncodeError> finish_shallow_parts(
    const Bytes& oplog_part, const Frontiers& start, const KvWrapper& root,
    const std::optional<KvWrapper>& latest, const std::set<std::vector<std::uint8_t>>& kept,
    int lz4_level);
// Back to the saved frontiers, attached again when it was.
VimoResult<void> restore_checkout(ExportHost& doc, const Frontiers& saved, bool was_attached);

// Replaces the values of dead styles (no text between their anchors, not expanding both ways)
// by null in the shallow root's rich-text records, and the same styles in the latest state's;
// answers whether the shallow root changed.
VimoResult<bool> redact_dead_style_values(const KvWrapper& root,
                                          const std::optional<KvWrapper>& latest);

// A normal id, or a root whose name is valid or a mergeable child's.
bool is_acceptable_root(const ContainerID& id);
// DecodeDataCorruptionError for a change without ops; InvalidRootContainerName when an op of the
// changes is on a root with an unacceptable name.
VimoResult<void> check_decoded_changes(SharedArena& arena, std::span<const Change> changes);

}  // namespace vimo
