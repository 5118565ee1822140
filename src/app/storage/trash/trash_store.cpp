// Reading, listing and deleting Trash entries.

#include "app/storage/trash/trash_store.h"

#include <algorithm>
#include <set>

#include "app/storage/garden/garden_files.h"
#include "app/storage/notes/note_file.h"
#include "app/storage/notes/valid_note.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "domain/note_identity.h"
#include "records/note/trash_entry_records.h"

namespace tavlo::app {

namespace {

// True when `path` exists and is a regular file; a Garden error is the result.
Result<bool> is_regular_file(const GardenRoot& root, std::string_view path) {
  auto exists = TAVLO_TRY(garden_path_exists(root, path));
  if (!exists) return false;
  auto kind = TAVLO_TRY(garden_entry_kind(root, path));
  return kind.is_file;
}

}  // namespace

Result<std::string> trash_entry_dir(const GardenRoot& root, std::string_view id) {
  if (!is_uuid_text(id)) return fail("Invalid trash entry identity");
  auto dir = TAVLO_TRY(join_garden_path(kTrashDir, id));
  auto exists = TAVLO_TRY(garden_path_exists(root, dir));
  if (!exists) return dir;
  auto kind = TAVLO_TRY(garden_entry_kind(root, dir));
  if (!kind.is_dir) return fail("Trash entry must be a directory");
  return dir;
}

Result<TrashedNote> read_trash_entry(const GardenRoot& root, std::string_view id) {
  auto dir = TAVLO_TRY(trash_entry_dir(root, id));
  auto metadata_path = TAVLO_TRY(join_garden_path(dir, kTrashMetadataFile));
  auto metadata_is_file = TAVLO_TRY(is_regular_file(root, metadata_path));
  if (!metadata_is_file) return fail("Invalid trash metadata");
  auto bytes = TAVLO_TRY(read_garden_file(root, metadata_path, kTrashMetadataLimit));
  if (auto fault = find_utf8_fault(bytes)) return fail(utf8_error_text(*fault));
  auto entry = records::trash_entry_from_yaml_str(bytes);
  if (!entry) return fail(entry.error().text());
  if (entry->id != id) return fail("Trash identity mismatch");
  domain::NoteId note_id = TAVLO_TRY(domain::check_note_id(entry->note_id));
  auto note_path = TAVLO_TRY(join_garden_path_owned(dir, entry->note_id + ".md"));
  auto note_is_file = TAVLO_TRY(is_regular_file(root, note_path));
  if (!note_is_file) return fail("Invalid trashed note");
  return TrashedNote{std::move(*entry), std::move(note_id), std::move(note_path)};
}

namespace {

// The Garden paths a trashing or restoring touches.
struct TrashMove {
  std::string live;         // the note's file in "notes" or "daily"
  std::string trashed;      // the note's file inside the entry directory
  std::string entry_dir;    // "trash/{entry id}"
  std::string entry_path;   // its "entry.yaml"
  std::string created_dir;  // a directory the operation may create, removed again on failure
  bool had_created_dir = false;
};

// True when `a` and `b` hold the same bytes: the two names of one file that a half-done move
// leaves. A failed read counts as different, so nothing is removed on a guess.
bool same_bytes(const GardenRoot& root, std::string_view a, std::string_view b) {
  auto first = read_garden_file(root, a, kNoteFileLimit);
  auto second = read_garden_file(root, b, kNoteFileLimit);
  return first && second && *first == *second;
}

// Makes the note's file reachable under `keep` only, whichever step of a move between `keep`
// and `drop` failed: a move that went through before its failure showed is moved back, a second
// name left by a failed removal is removed.
void put_note_back(const GardenRoot& root, const std::string& keep, const std::string& drop) {
  auto kept = garden_path_exists(root, keep);
  auto dropped = garden_path_exists(root, drop);
  if (!kept || !dropped || !*dropped) return;
  if (!*kept) {
    (void)move_garden_file(root, drop, keep);
  } else if (same_bytes(root, keep, drop)) {
    (void)remove_garden_file(root, drop);
  }
}

// Removes `dir` when the operation made it and it is empty again.
void remove_made_dir(const GardenRoot& root, const std::string& dir, bool existed) {
  if (!existed) (void)remove_garden_dir(root, dir);
}

// After a failed trashing: the note live once, no entry, no folder the trashing made.
void undo_trashing(const GardenRoot& root, const TrashMove& move, bool had_entry_dir) {
  put_note_back(root, move.live, move.trashed);
  if (auto written = garden_path_exists(root, move.entry_path); written && *written) {
    (void)remove_garden_file(root, move.entry_path);
  }
  remove_made_dir(root, move.entry_dir, had_entry_dir);
  remove_made_dir(root, move.created_dir, move.had_created_dir);
}

// After a failed restoring: the entry whole again (its "entry.yaml" rewritten from `metadata` if
// it was removed), the note in it once, no folder the restoring made.
void undo_restoring(const GardenRoot& root, const TrashMove& move, std::string_view metadata) {
  if (auto present = garden_path_exists(root, move.entry_path); present && !*present) {
    (void)write_garden_file(root, move.entry_path, metadata);
  }
  put_note_back(root, move.trashed, move.live);
  remove_made_dir(root, move.created_dir, move.had_created_dir);
}

}  // namespace

Result<domain::TrashEntry> trash_note(const GardenRoot& root, std::string_view note_id,
                                      const Uuid& entry_id, Timestamp now) {
  const domain::NoteId id = TAVLO_TRY(domain::check_note_id(note_id));
  const std::string path = TAVLO_TRY(note_file_path(root, note_id));
  if (!TAVLO_TRY(is_regular_file(root, path)))
    return fail("Only regular note files can be trashed");
  // The parse answers a validated note; the file is the id's, so its id is not checked again.
  const domain::NoteDocument note = TAVLO_TRY(read_valid_note_file(root, id, path)).note;
  domain::TrashEntry entry = domain::new_trash_entry(note, entry_id, now);

  TrashMove move;
  move.live = path;
  move.entry_dir = TAVLO_TRY(trash_entry_dir(root, entry.id));
  move.entry_path = TAVLO_TRY(join_garden_path(move.entry_dir, kTrashMetadataFile));
  move.trashed = TAVLO_TRY(join_garden_path(move.entry_dir, std::string(note_id) + ".md"));
  move.created_dir = std::string(kTrashDir);
  move.had_created_dir = TAVLO_TRY(garden_path_exists(root, kTrashDir));
  const bool had_entry_dir = TAVLO_TRY(garden_path_exists(root, move.entry_dir));

  // All or nothing: a failure at any step (a full disk, a failed link or removal) puts the
  // Garden back as it was, so no empty entry and no note both live and trashed stays behind.
  auto trashed = [&]() -> Result<void> {
    TAVLO_TRY(ensure_garden_dir(root, move.entry_dir));
    TAVLO_TRY(write_garden_file(root, move.entry_path, records::trash_entry_to_yaml(entry)));
    return move_garden_file(root, move.live, move.trashed);
  }();
  if (!trashed) {
    undo_trashing(root, move, had_entry_dir);
    return std::unexpected(std::move(trashed.error()));
  }
  return entry;
}

Result<domain::NoteDocument> restore_note(const GardenRoot& root, std::string_view entry_id) {
  const TrashedNote trashed = TAVLO_TRY(read_trash_entry(root, entry_id));
  // The file is named by the entry's checked note id: a file of that id is not checked again.
  domain::NoteDocument note =
      std::move(TAVLO_TRY(read_valid_note_file(root, trashed.note_id, trashed.note_path)).note);
  const std::string live = TAVLO_TRY(note_file_path(root, note.id));
  if (TAVLO_TRY(garden_path_exists(root, live))) {
    return fail("A note with this identity already exists. Neither copy was changed.");
  }
  const std::string_view dir = note.kind == domain::NoteKind::daily ? kDailyDir : kNotesDir;

  TrashMove move;
  move.live = TAVLO_TRY(normalize_garden_path(std::string(dir) + "/" + note.id + ".md"));
  move.trashed = trashed.note_path;
  move.entry_dir = TAVLO_TRY(trash_entry_dir(root, entry_id));
  move.entry_path = TAVLO_TRY(join_garden_path(move.entry_dir, kTrashMetadataFile));
  move.created_dir = std::string(dir);
  move.had_created_dir = TAVLO_TRY(garden_path_exists(root, dir));
  // Kept to put the entry back whole should its removal fail half-way.
  const std::string metadata =
      TAVLO_TRY(read_garden_file(root, move.entry_path, kTrashMetadataLimit));

  auto restored = [&]() -> Result<void> {
    TAVLO_TRY(move_garden_file(root, move.trashed, move.live));
    TAVLO_TRY(remove_garden_file(root, move.entry_path));
    return remove_garden_dir(root, move.entry_dir);
  }();
  if (!restored) {
    undo_restoring(root, move, metadata);
    return std::unexpected(std::move(restored.error()));
  }
  return note;
}

Result<TrashListing> list_trash_entries(const GardenRoot& root) {
  TrashListing listing;
  auto exists = TAVLO_TRY(garden_path_exists(root, kTrashDir));
  if (!exists) return listing;
  auto kind = TAVLO_TRY(garden_entry_kind(root, kTrashDir));
  if (!kind.is_dir) return fail("Invalid trash directory");
  auto listed = TAVLO_TRY(list_garden_dir_tolerant(root, kTrashDir));
  for (const RefusedGardenEntry& refused : listed.refused) {
    listing.warnings.push_back(refused.name + ": " + refused.error.message);
  }
  for (const GardenEntry& item : listed.entries) {
    auto trashed = read_trash_entry(root, item.name);
    if (trashed) {
      listing.entries.push_back(std::move(trashed->entry));
    } else {
      listing.warnings.push_back(item.name + ": " + trashed.error().message);
    }
  }
  // Newest first by the texts' bytes; equal times keep the listing order.
  std::stable_sort(listing.entries.begin(), listing.entries.end(),
                   [](const domain::TrashEntry& a, const domain::TrashEntry& b) {
                     return a.trashed_at > b.trashed_at;
                   });
  return listing;
}

Result<std::vector<std::string>> read_confirmed_trash_entries(const GardenRoot& root,
                                                              std::span<const std::string> ids) {
  std::vector<std::string> note_paths;
  note_paths.reserve(ids.size());
  for (const std::string& id : ids) {
    auto trashed = TAVLO_TRY(read_trash_entry(root, id));
    note_paths.push_back(std::move(trashed.note_path));
  }
  return note_paths;
}

Result<CheckedTrashDeletion> check_trash_deletion(const GardenRoot& root,
                                                  std::span<const std::string> ids) {
  std::set<std::string_view> seen;
  for (const std::string& id : ids) {
    if (!seen.insert(id).second) return fail("Duplicate trash entries in confirmation");
  }
  auto note_paths = TAVLO_TRY(read_confirmed_trash_entries(root, ids));
  CheckedTrashDeletion checked{
      std::vector<std::string>(ids.begin(), ids.end()), std::move(note_paths), {}};
  checked.entry_dirs.reserve(ids.size());
  for (const std::string& note_path : checked.note_paths) {
    const std::size_t slash = note_path.rfind('/');
    if (slash == std::string::npos) return fail("Invalid trash entry path");
    std::string dir = note_path.substr(0, slash);
    // Reading proved that the metadata and the note file exist; two entries means nothing else.
    auto listed = TAVLO_TRY(list_garden_dir(root, dir));
    if (listed.size() != 2) return fail("Unexpected files in trash entry; nothing was deleted.");
    checked.entry_dirs.push_back(std::move(dir));
  }
  return checked;
}

Result<std::size_t> remove_checked_trash_entries(const GardenRoot& root,
                                                 const CheckedTrashDeletion& checked) {
  for (std::size_t i = 0; i < checked.ids.size(); ++i) {
    TAVLO_TRY(remove_garden_file(root, checked.note_paths[i]));
    auto metadata_path = TAVLO_TRY(join_garden_path(checked.entry_dirs[i], kTrashMetadataFile));
    TAVLO_TRY(remove_garden_file(root, metadata_path));
    TAVLO_TRY(remove_garden_dir(root, checked.entry_dirs[i]));
  }
  return checked.ids.size();
}

Result<std::size_t> delete_trash_entries(const GardenRoot& root, std::span<const std::string> ids) {
  auto checked = TAVLO_TRY(check_trash_deletion(root, ids));
  return remove_checked_trash_entries(root, checked);
}

}  // namespace tavlo::app
