// Reading, listing and deleting Trash entries.

#include "app/storage/trash/trash_store.h"

#include <algorithm>
#include <set>

#include "app/storage/garden/garden_files.h"
#include "app/storage/notes/note_file.h"
#include "app/storage/notes/note_write.h"
#include "app/storage/notes/valid_note.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "domain/note_identity.h"
#include "records/note/trash_entry_records.h"

namespace tavlo::app {

namespace {

// True when `path` exists and is a regular file; a Garden error is the result.
Result<bool> is_regular_file(const GardenRoot& root, std::string_view path) {
  // A missing path is answered here as false, so the kind is asked only of a path that exists.
  // Callers then give a missing file and a directory in its place the same refusal.
  auto exists = TAVLO_TRY(garden_path_exists(root, path));
  if (!exists) return false;
  auto kind = TAVLO_TRY(garden_entry_kind(root, path));
  return kind.is_file;
}

}  // namespace

// The id becomes a path segment, so it is checked first: a text that reads as a UUID holds no
// slash and no "..". An absent directory still answers its path because trash_note asks for the
// place of an entry not made yet; for a reader the absence shows one step later, as "Invalid trash
// metadata".
Result<std::string> trash_entry_dir(const GardenRoot& root, std::string_view id) {
  if (!is_uuid_text(id)) return fail("Invalid trash entry identity");
  auto dir = TAVLO_TRY(join_garden_path(kTrashDir, id));
  auto exists = TAVLO_TRY(garden_path_exists(root, dir));
  if (!exists) return dir;
  auto kind = TAVLO_TRY(garden_entry_kind(root, dir));
  if (!kind.is_dir) return fail("Trash entry must be a directory");
  return dir;
}

// Goes from the directory to "entry.yaml" and from its contents to the note file, checking each
// before the next relies on it. The note's own text is not parsed, so an entry can be listed or
// deleted even when the note in it is damaged; restore_note does parse it.
Result<TrashedNote> read_trash_entry(const GardenRoot& root, std::string_view id) {
  auto dir = TAVLO_TRY(trash_entry_dir(root, id));
  auto metadata_path = TAVLO_TRY(join_garden_path(dir, kTrashMetadataFile));
  auto metadata_is_file = TAVLO_TRY(is_regular_file(root, metadata_path));
  if (!metadata_is_file) return fail("Invalid trash metadata");
  auto bytes = TAVLO_TRY(read_garden_file(root, metadata_path, kTrashMetadataLimit));
  if (auto fault = find_utf8_fault(bytes)) return fail(utf8_error_text(*fault));
  auto entry = records::trash_entry_from_yaml_str(bytes);
  if (!entry) return fail(entry.error().text());
  // Compared as text, not as UUID values: an upper-case id is a mismatch if the metadata has it in
  // lower case. One entry can therefore be read under a single spelling only.
  if (entry->id != id) return fail("Trash identity mismatch");
  // Must come before the join below, which makes a file name from this id.
  domain::NoteId note_id = TAVLO_TRY(domain::check_note_id(entry->note_id));
  auto note_path = TAVLO_TRY(join_garden_path_owned(dir, entry->note_id + ".md"));
  auto note_is_file = TAVLO_TRY(is_regular_file(root, note_path));
  if (!note_is_file) return fail("Invalid trashed note");
  return TrashedNote{std::move(*entry), std::move(note_id), std::move(note_path)};
}

// Gathers paths and facts first and leaves the whole move to commit_note_change at the end, so a
// refusal before that call has nothing to undo.
Result<domain::TrashEntry> trash_note(const GardenRoot& root, std::string_view note_id,
                                      const Uuid& entry_id, Timestamp now) {
  domain::NoteId id = TAVLO_TRY(domain::check_note_id(note_id));
  std::string path = TAVLO_TRY(note_file_path(root, note_id));
  if (!TAVLO_TRY(is_regular_file(root, path)))
    return fail("Only regular note files can be trashed");
  const LoadedNote found =
      TAVLO_TRY(load_note(root, std::move(id), std::move(path), NoteFileRead::note_file));
  // The parse answers a validated note; the file is the id's, so its id is not checked again.
  const Result<ValidNote>& parsed = found.parse();
  if (!parsed) return std::unexpected(parsed.error());
  domain::TrashEntry entry = domain::new_trash_entry(parsed->note, entry_id, now);
  NoteFileToTrash move;
  move.entry_dir = TAVLO_TRY(trash_entry_dir(root, entry.id));
  move.entry_path = TAVLO_TRY(join_garden_path(move.entry_dir, kTrashMetadataFile));
  // read_trash_entry rebuilds this file name from the note id in the metadata, so the two must be
  // formed alike or the entry would read as "Invalid trashed note".
  move.trashed = TAVLO_TRY(join_garden_path(move.entry_dir, std::string(note_id) + ".md"));
  move.created_dir = std::string(kTrashDir);
  // Both flags are read before the commit; asked later, they could not tell a folder that was
  // there from one made for this move.
  move.had_created_dir = TAVLO_TRY(garden_path_exists(root, kTrashDir));
  move.had_entry_dir = TAVLO_TRY(garden_path_exists(root, move.entry_dir));
  move.entry_yaml = records::trash_entry_to_yaml(entry);
  // All or nothing: a failure at any step (a full disk, a failed link or removal) puts the
  // Garden back as it was, so no empty entry and no note both live and trashed stays behind.
  NoteChange change;
  change.file = std::move(move);
  NoteVersionStore versions(root);
  TAVLO_TRY(commit_note_change(root, found, change, versions));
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
  // The restored note's own kind picks the folder. The new path and created_dir below both use it
  // and have to agree.
  const std::string_view dir = note.kind == domain::NoteKind::daily ? kDailyDir : kNotesDir;
  // The note has no live file: the change makes it.
  LoadedNote found(trashed.note_id,
                   TAVLO_TRY(normalize_garden_path(std::string(dir) + "/" + note.id + ".md")));
  NoteFileFromTrash move;
  move.trashed = trashed.note_path;
  move.entry_dir = TAVLO_TRY(trash_entry_dir(root, entry_id));
  move.entry_path = TAVLO_TRY(join_garden_path(move.entry_dir, kTrashMetadataFile));
  move.created_dir = std::string(dir);
  // Here the created directory is the live folder, not "trash" as in trash_note: it is the one
  // this move may have to make.
  move.had_created_dir = TAVLO_TRY(garden_path_exists(root, dir));
  // Kept to put the entry back whole should its removal fail half-way.
  move.entry_yaml = TAVLO_TRY(read_garden_file(root, move.entry_path, kTrashMetadataLimit));
  NoteChange change;
  change.file = std::move(move);
  NoteVersionStore versions(root);
  TAVLO_TRY(commit_note_change(root, found, change, versions));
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
  // Each name is tried as an entry id, so a stray file "a.txt" ends as the warning "a.txt: Invalid
  // trash entry identity" and the rest is still listed.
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
                     // Strictly greater: the sort needs two equal times to compare as neither
                     // before the other.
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
  // Holds views into the caller's strings, which outlive it. Two spellings of one id can pass this
  // set, but read_trash_entry accepts only the one in the metadata.
  std::set<std::string_view> seen;
  for (const std::string& id : ids) {
    if (!seen.insert(id).second) return fail("Duplicate trash entries in confirmation");
  }
  auto note_paths = TAVLO_TRY(read_confirmed_trash_entries(root, ids));
  // The ids are copied, so the result stays usable after the caller's span is gone.
  CheckedTrashDeletion checked{
      std::vector<std::string>(ids.begin(), ids.end()), std::move(note_paths), {}};
  checked.entry_dirs.reserve(ids.size());
  for (const std::string& note_path : checked.note_paths) {
    // Cutting at the last slash turns "trash/{id}/{note id}.md" into "trash/{id}".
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
  // One index reads all three lists, so they must be equally long, as check_trash_deletion builds
  // them. If a run stops once the note file is gone, the entry keeps only its metadata and
  // read_trash_entry refuses it as "Invalid trashed note".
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
