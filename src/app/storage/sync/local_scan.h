#pragma once
// Bringing the local replicas in line with the Garden before anything is exchanged: every
// Markdown file of "notes", "daily", "web/history" and "web/index" (one level, names ending in
// ".md" byte for byte) is recorded as present with its text, every note in the Trash as deleted
// (its text left as the replica holds it) unless a live file of its path is there. A replica is
// rewritten only when its document gained a change, so a scan of an unchanged Garden writes
// nothing.
//
// Run in the blocking pool under the note mutation gate and the sync gate that the callers hold;
// no locks here.

#include <array>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "app/storage/garden/garden_root.h"
#include "base/error.h"
#include "domain/sync_rules.h"
#include "domain/trash_rules.h"
#include "vimo/doc/vimo_doc.h"

namespace tavlo::app {

// The folders whose Markdown files are synchronised, in the order they are scanned.
inline constexpr std::array<std::string_view, 4> kSyncedGardenDirs = {"notes", "daily",
                                                                      "web/history", "web/index"};

// Called just before an operation fails with "Invalid sync presence state for {}": the caller
// sends the diagnostic (the lifecycle layer owns it, and it sits above this one).
using PresenceRejectionReport = std::function<void()>;

// Records `state`, and for a present note `markdown`, in the local replica of `path` (a
// normalised synchronised path), making the replica when there is none, and lists the path in
// the replica path catalog. An existing replica whose presence cannot be read fails "Invalid
// sync presence state for {path}" after `report` ran. After any failure the document is dropped
// unsaved (a failure to list the path comes after the save).
Result<void> update_note_replica(const std::filesystem::path& base, std::string_view path,
                                 std::string_view markdown, domain::SyncPresenceState state,
                                 const PresenceRejectionReport& report);

// Gives the loaded replica `doc` of `path` its presence register when it has none and saves it
// then; nothing is written otherwise. Called on each replica before its changes are exported.
Result<void> mark_replica_presence(const std::filesystem::path& base, std::string_view path,
                                   vimo::VimoDoc& doc, const PresenceRejectionReport& report);

// The whole Garden into the replicas, then the catalog reconciled: a listed pairing copy whose
// file and replica are both gone is retired. The first failure ends the scan ("Note is not
// UTF-8: {path}", the Garden's, the replicas' or the catalogs' texts); replicas saved before it
// stay saved.
Result<void> scan_synced_notes(const std::filesystem::path& base, const GardenRoot& garden,
                               const PresenceRejectionReport& report);

// The Garden path a trashed note had: "notes/{id}.md" or "daily/{id}.md".
Result<std::string> trashed_note_path(const domain::TrashEntry& entry);

// While sync is configured: records as deleted the notes of the Trash entries `ids` (in the
// Trash's listing order), before the entries are removed. Nothing without a configuration.
Result<void> record_trash_sync_deletions(const std::filesystem::path& app_data_dir,
                                         const GardenRoot& root, std::span<const std::string> ids,
                                         const PresenceRejectionReport& report);

}  // namespace tavlo::app
