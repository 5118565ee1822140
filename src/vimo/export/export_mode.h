#pragma once
// What an export is asked for (the six export modes) and what an import reports: the small part
// of the export folder that the document's public header names.

#include <optional>
#include <variant>
#include <vector>

#include "vimo/core/ids.h"
#include "vimo/core/version.h"

namespace vimo {

// ---- export modes ----

namespace export_mode {
struct Snapshot {};
struct Updates {
  VersionVector from;
};
struct UpdatesInRange {
  std::vector<IdSpan> spans;
};
struct ShallowSnapshot {
  Frontiers frontiers;
  // The LZ4 level the sections' blocks are packed with: none for the exports' own (chosen for
  // size), 0 for LZ4's fast compressor, 1 to 12 for its high-compression search. A writer's
  // choice: readers see standard LZ4 frames whichever it is.
  std::optional<int> lz4_level = std::nullopt;
};
struct StateOnly {
  std::optional<Frontiers> frontiers;  // none: the op log's latest frontiers
};
struct SnapshotAt {
  Frontiers version;
};
}  // namespace export_mode

// In this order, numbered 0 (Snapshot) to 5 (SnapshotAt).
using ExportMode =
    std::variant<export_mode::Snapshot, export_mode::Updates, export_mode::UpdatesInRange,
                 export_mode::ShallowSnapshot, export_mode::StateOnly, export_mode::SnapshotAt>;

// ---- what imports report ----

// `imported`: per peer, the counter range enclosing what went into the op log; `pending`: the
// ranges that wait for missing dependencies (none when nothing waits).
struct ImportStatus {
  SpanMap imported;
  std::optional<SpanMap> pending;
};

}  // namespace vimo
