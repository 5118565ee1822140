#include "app/storage/sync/local_scan.h"

#include <array>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "app/storage/garden/garden_files.h"
#include "app/storage/garden/garden_path.h"
#include "app/storage/notes/note_file.h"
#include "app/storage/sync/note_replicas.h"
#include "app/storage/sync/sync_document.h"
#include "app/storage/trash/trash_store.h"
#include "base/utf8.h"
#include "records/sync/sync_config.h"

namespace tavlo::app {

namespace {

using domain::SyncPresenceState;

// The folders whose Markdown files are synchronised, in scan order.
constexpr std::array<std::string_view, 4> kScannedDirs = {"notes", "daily", "web/history",
                                                          "web/index"};
constexpr std::string_view kMarkdownSuffix = ".md";

std::unexpected<Error> presence_rejected(std::string_view path,
                                         const PresenceRejectionReport& report) {
  if (report) report();
  // The underlying text is not passed on: the path says which replica to look at.
  return fail(ErrorKind::invalid_input, "Invalid sync presence state for " + std::string(path));
}

Result<void> update_replica(const std::filesystem::path& base, std::string_view path,
                            std::string_view markdown, SyncPresenceState state,
                            const PresenceRejectionReport& report, ReplicaPathRecorder& recorder) {
  std::optional<vimo::VimoDoc> loaded =
      TAVLO_TRY(load_sync_replica(base, path, ReplicaCopy::local));
  std::optional<vimo::VersionVector> before;
  if (loaded) {
    before = vimo::oplog_vv(*loaded);
    if (!ensure_presence_register(*loaded)) return presence_rejected(path, report);
  } else {
    loaded = vimo::vimo_doc_new();
    vimo::start_auto_commit(*loaded);
  }
  vimo::VimoDoc& doc = *loaded;
  TAVLO_TRY(write_sync_markdown(doc, markdown));
  TAVLO_TRY(write_sync_presence(doc, state));
  vimo::commit(doc);
  // An unchanged document is not written again: a scan of an unchanged Garden costs reads only.
  if (!before || vimo::oplog_vv(doc) != *before) {
    TAVLO_TRY(save_sync_replica(base, path, ReplicaCopy::local, doc));
  }
  return recorder.record(path);
}

// The Garden path of a trashed note where it lived: "notes/{id}.md" or "daily/{id}.md".
Result<std::string> former_note_path(const domain::TrashEntry& entry) {
  const std::string_view dir = entry.kind == domain::NoteKind::daily ? "daily" : "notes";
  return normalize_garden_path(std::string(dir) + "/" + entry.note_id +
                               std::string(kMarkdownSuffix));
}

Result<void> scan_folder(const std::filesystem::path& base, const GardenRoot& garden,
                         std::string_view folder, const PresenceRejectionReport& report,
                         ReplicaPathRecorder& recorder) {
  const std::string dir = TAVLO_TRY(normalize_garden_path(folder));
  if (!TAVLO_TRY(garden_path_exists(garden, dir))) return {};
  const std::vector<GardenEntry> entries = TAVLO_TRY(list_garden_dir(garden, dir));
  for (const GardenEntry& entry : entries) {
    if (!entry.is_file || !entry.name.ends_with(kMarkdownSuffix)) continue;
    const std::string text = TAVLO_TRY(read_garden_file(garden, entry.path, kNoteFileLimit));
    if (!is_valid_utf8(text)) {
      return fail(ErrorKind::invalid_input, "Note is not UTF-8: " + entry.path);
    }
    TAVLO_TRY(update_replica(base, entry.path, text, SyncPresenceState::present, report, recorder));
  }
  return {};
}

// Listed pairing copies whose file and replica are both gone will not come back: retire them.
Result<void> retire_vanished_pairing_copies(const std::filesystem::path& base,
                                            const GardenRoot& garden) {
  std::vector<std::string> vanished;
  for (std::string& path : TAVLO_TRY(list_replica_paths(base))) {
    if (TAVLO_TRY(garden_path_exists(garden, path))) continue;
    if (TAVLO_TRY(load_sync_replica(base, path, ReplicaCopy::local))) continue;
    if (is_pairing_copy_path(path)) vanished.push_back(std::move(path));
  }
  return retire_replica_paths(base, vanished);
}

}  // namespace

Result<void> update_note_replica(const std::filesystem::path& base, std::string_view path,
                                 std::string_view markdown, SyncPresenceState state,
                                 const PresenceRejectionReport& report) {
  ReplicaPathRecorder recorder(base);
  return update_replica(base, path, markdown, state, report, recorder);
}

Result<void> mark_replica_presence(const std::filesystem::path& base, std::string_view path,
                                   vimo::VimoDoc& doc, const PresenceRejectionReport& report) {
  auto added = ensure_presence_register(doc);
  if (!added) return presence_rejected(path, report);
  if (!*added) return {};
  return save_sync_replica(base, path, ReplicaCopy::local, doc);
}

Result<void> scan_synced_notes(const std::filesystem::path& base, const GardenRoot& garden,
                               const PresenceRejectionReport& report) {
  // One reading of the catalog for the whole scan; it is written only when a path is new.
  ReplicaPathRecorder recorder(base);
  for (std::string_view folder : kScannedDirs) {
    TAVLO_TRY(scan_folder(base, garden, folder, report, recorder));
  }
  // A Trash entry whose note never had a replica gets one, marked deleted: another device may
  // have it.
  const TrashListing trash = TAVLO_TRY(list_trash_entries(garden));
  for (const domain::TrashEntry& entry : trash.entries) {
    const std::string path = TAVLO_TRY(former_note_path(entry));
    TAVLO_TRY(update_replica(base, path, "", SyncPresenceState::deleted, report, recorder));
  }
  return retire_vanished_pairing_copies(base, garden);
}

Result<void> record_trash_sync_deletions(const std::filesystem::path& app_data_dir,
                                         const GardenRoot& root, std::span<const std::string> ids,
                                         const PresenceRejectionReport& report) {
  if (!TAVLO_TRY(records::read_sync_config(app_data_dir))) return {};
  const TrashListing trash = TAVLO_TRY(list_trash_entries(root));
  const std::set<std::string_view> confirmed(ids.begin(), ids.end());
  ReplicaPathRecorder recorder(app_data_dir);
  for (const domain::TrashEntry& entry : trash.entries) {
    if (!confirmed.contains(entry.id)) continue;
    const std::string path = TAVLO_TRY(former_note_path(entry));
    TAVLO_TRY(update_replica(app_data_dir, path, "", SyncPresenceState::deleted, report, recorder));
  }
  return {};
}

}  // namespace tavlo::app
