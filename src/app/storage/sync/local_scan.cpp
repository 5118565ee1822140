#include "app/storage/sync/local_scan.h"

#include <array>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "app/storage/garden/garden_files.h"
#include "app/storage/garden/garden_path.h"
#include "app/storage/notes/note_file.h"
#include "app/storage/notes/verified_garden.h"
#include "app/storage/sync/note_replicas.h"
#include "app/storage/sync/sync_document.h"
#include "app/storage/trash/trash_store.h"
#include "base/utf8.h"
#include "records/sync/sync_config.h"

namespace tavlo::app {

namespace {

using domain::SyncPresenceState;

constexpr std::string_view kMarkdownSuffix = ".md";

std::unexpected<Error> scan_presence_rejected(std::string_view path,
                                              const PresenceRejectionReport& report) {
  if (report) report();
  // The underlying text is not passed on: the path says which replica to look at.
  return fail(ErrorKind::invalid_input, "Invalid sync presence state for " + std::string(path));
}

// A deletion (no `markdown`) changes the presence alone: the text stays as it was, so an edit
// made elsewhere meanwhile merges into the whole text, and a restore finds it unchanged.
// Emptying it would merge with that edit into a mix of both.
Result<void> update_replica(const std::filesystem::path& base, std::string_view path,
                            std::optional<std::string_view> markdown, SyncPresenceState state,
                            const PresenceRejectionReport& report, ReplicaPathRecorder& recorder) {
  std::optional<vimo::VimoDoc> loaded =
      TAVLO_TRY(load_sync_replica(base, path, ReplicaCopy::local));
  std::optional<vimo::VersionVector> before;
  if (loaded) {
    before = vimo::oplog_vv(*loaded);
    if (!ensure_presence_register(*loaded)) return scan_presence_rejected(path, report);
  } else {
    loaded = vimo::vimo_doc_new();
    vimo::start_auto_commit(*loaded);
  }
  vimo::VimoDoc& doc = *loaded;
  if (markdown) TAVLO_TRY(write_sync_markdown(doc, *markdown));
  TAVLO_TRY(write_sync_presence(doc, state));
  vimo::commit(doc);
  // An unchanged document is not written again: a scan of an unchanged Garden costs reads only.
  if (!before || vimo::oplog_vv(doc) != *before) {
    TAVLO_TRY(save_sync_replica(base, path, ReplicaCopy::local, doc));
  }
  return recorder.record(path);
}

// The marker is checked once for the folder, not before every file (as a note listing does): an
// unchanged scan must cost little more than reading the files.
// `live`: gains the path of every file recorded as present.
Result<void> scan_folder(const std::filesystem::path& base, const GardenRoot& garden,
                         std::string_view folder, const PresenceRejectionReport& report,
                         ReplicaPathRecorder& recorder, std::set<std::string>& live) {
  const std::string dir = TAVLO_TRY(normalize_garden_path(folder));
  const VerifiedGarden verified = TAVLO_TRY(VerifiedGarden::open(garden));
  if (!TAVLO_TRY(verified.exists(dir))) return {};
  // The strict listing: a symbolic link or a name that is not UTF-8 stops the scan.
  const std::vector<GardenEntry> entries = TAVLO_TRY(list_garden_dir(garden, dir));
  const GardenDirReader reader(verified, dir);
  for (const GardenEntry& entry : entries) {
    if (!entry.is_file || !entry.name.ends_with(kMarkdownSuffix)) continue;
    const std::string text = TAVLO_TRY(reader.read(entry, kNoteFileLimit));
    if (!is_valid_utf8(text)) {
      return fail(ErrorKind::invalid_input, "Note is not UTF-8: " + entry.path);
    }
    TAVLO_TRY(update_replica(base, entry.path, text, SyncPresenceState::present, report, recorder));
    live.insert(entry.path);
  }
  return {};
}

// Listed pairing copies whose file and replica are both gone will not come back: retire them.
Result<void> retire_vanished_pairing_copies(const std::filesystem::path& base,
                                            const GardenRoot& garden) {
  std::vector<std::string> vanished;
  const VerifiedGarden verified = TAVLO_TRY(VerifiedGarden::open(garden));
  for (std::string& path : TAVLO_TRY(list_replica_paths(base))) {
    if (TAVLO_TRY(verified.exists(path))) continue;
    if (TAVLO_TRY(load_sync_replica(base, path, ReplicaCopy::local))) continue;
    if (is_pairing_copy_path(path)) vanished.push_back(std::move(path));
  }
  return retire_replica_paths(base, vanished);
}

// The four folders, then the Trash, each note's path recorded in `recorder`.
Result<void> scan_into_replicas(const std::filesystem::path& base, const GardenRoot& garden,
                                const PresenceRejectionReport& report,
                                ReplicaPathRecorder& recorder) {
  std::set<std::string> live;
  for (std::string_view folder : kSyncedGardenDirs) {
    TAVLO_TRY(scan_folder(base, garden, folder, report, recorder, live));
  }
  // A Trash entry whose note never had a replica gets one, marked deleted: another device may
  // have it. A live file of the same id (the note made again, today's daily note opened again)
  // is the note now: an older copy in the Trash never deletes it.
  const TrashListing trash = TAVLO_TRY(list_trash_entries(garden));
  for (const domain::TrashEntry& entry : trash.entries) {
    const std::string path = TAVLO_TRY(trashed_note_path(entry));
    if (live.contains(path)) continue;
    TAVLO_TRY(
        update_replica(base, path, std::nullopt, SyncPresenceState::deleted, report, recorder));
  }
  return {};
}

}  // namespace

Result<std::string> trashed_note_path(const domain::TrashEntry& entry) {
  const std::string_view dir = entry.kind == domain::NoteKind::daily ? "daily" : "notes";
  return normalize_garden_path(std::string(dir) + "/" + entry.note_id +
                               std::string(kMarkdownSuffix));
}

Result<void> update_note_replica(const std::filesystem::path& base, std::string_view path,
                                 std::string_view markdown, SyncPresenceState state,
                                 const PresenceRejectionReport& report) {
  ReplicaPathRecorder recorder(base);
  std::optional<std::string_view> text;
  if (state == SyncPresenceState::present) text = markdown;
  TAVLO_TRY(update_replica(base, path, text, state, report, recorder));
  return recorder.flush();
}

Result<void> mark_replica_presence(const std::filesystem::path& base, std::string_view path,
                                   vimo::VimoDoc& doc, const PresenceRejectionReport& report) {
  auto added = ensure_presence_register(doc);
  if (!added) return scan_presence_rejected(path, report);
  if (!*added) return {};
  return save_sync_replica(base, path, ReplicaCopy::local, doc);
}

Result<void> scan_synced_notes(const std::filesystem::path& base, const GardenRoot& garden,
                               const PresenceRejectionReport& report) {
  ReplicaPathRecorder recorder(base);
  const Result<void> scanned = scan_into_replicas(base, garden, report, recorder);
  // Every replica saved is listed, also when the scan stopped part-way.
  const Result<void> listed = recorder.flush();
  if (!scanned) return scanned;
  TAVLO_TRY(listed);
  return retire_vanished_pairing_copies(base, garden);
}

Result<void> record_trash_sync_deletions(const std::filesystem::path& app_data_dir,
                                         const GardenRoot& root, std::span<const std::string> ids,
                                         const PresenceRejectionReport& report) {
  if (!TAVLO_TRY(records::read_sync_config(app_data_dir))) return {};
  const TrashListing trash = TAVLO_TRY(list_trash_entries(root));
  const std::set<std::string_view> confirmed(ids.begin(), ids.end());
  ReplicaPathRecorder recorder(app_data_dir);
  const VerifiedGarden verified = TAVLO_TRY(VerifiedGarden::open(root));
  for (const domain::TrashEntry& entry : trash.entries) {
    if (!confirmed.contains(entry.id)) continue;
    const std::string path = TAVLO_TRY(trashed_note_path(entry));
    // Emptying an older copy from the Trash leaves a live note of that id as it is.
    if (TAVLO_TRY(verified.exists(path))) continue;
    auto updated = update_replica(app_data_dir, path, std::nullopt, SyncPresenceState::deleted,
                                  report, recorder);
    if (!updated) {
      (void)recorder.flush();  // list what was saved; the first error is the answer
      return updated;
    }
  }
  return recorder.flush();
}

}  // namespace tavlo::app
