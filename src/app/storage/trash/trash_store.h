#pragma once
// The Trash of a Garden. A trashed note is not deleted: its file is moved into an entry
//
//   trash/{entry id}/entry.yaml     the TrashEntry that says what it was
//   trash/{entry id}/{note id}.md   the note file, bytes as they were
//
// where the entry id reads as a UUID (any of its usual text forms) and an entry directory holds
// these two files and nothing else. Trashing writes "entry.yaml" before it moves the note file in,
// and restoring moves the note file out before it removes "entry.yaml", so a note file is always
// either live or inside an entry that describes it. Both are all or nothing: when a step fails
// (a full disk, a failed link, removal or flush) the steps already made are undone, so the Garden
// is as it was: no empty entry folder, no folder made for the occasion, the note live exactly
// once (or trashed exactly once). Only a second failure while undoing can leave more behind.
// Only delete_trash_entries deletes notes for
// good, and only after every confirmed entry was read back without fault and every entry
// directory was found to hold exactly its two files: anything else stops it before a single file
// is removed.
//
// Callers hold NoteMutationGate for the whole of a listing, a trashing, a restoring or a deletion.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/storage/garden/garden_root.h"
#include "base/error.h"
#include "base/file_read.h"
#include "base/time.h"
#include "base/uuid.h"
#include "domain/note_document.h"
#include "domain/note_identity.h"
#include "domain/trash_rules.h"

namespace tavlo::app {

inline constexpr std::string_view kTrashDir = "trash";
inline constexpr std::string_view kTrashMetadataFile = "entry.yaml";
// "entry.yaml" holds five short fields.
inline constexpr FileReadLimit kTrashMetadataLimit{64 * 1024, "Trash entry metadata"};

struct TrashedNote {
  domain::TrashEntry entry;
  domain::NoteId note_id;  // the entry's note id, as checked
  std::string note_path;   // Garden path of the note file inside the entry directory
};

struct TrashListing {
  std::vector<domain::TrashEntry> entries;  // newest trashedAt first
  std::vector<std::string> warnings;        // "{name}: {error}", one per unreadable entry
};

// "trash/{id}"; an absent directory is fine. "Invalid trash entry identity" unless `id` reads as
// a UUID; "Trash entry must be a directory" when it exists as anything else.
Result<std::string> trash_entry_dir(const GardenRoot& root, std::string_view id);

// Reads and checks one entry: "Invalid trash metadata", the UTF-8 or YAML error of
// "entry.yaml", "Trash identity mismatch", the note-id rule, "Invalid trashed note".
Result<TrashedNote> read_trash_entry(const GardenRoot& root, std::string_view id);

// Moves the note `note_id` into the new entry `entry_id`, trashed at `now`, and answers the entry;
// on failure the Garden is left as it was. Refusals: the note-id rule; "Only regular note files can
// be trashed" when the note has no file or its file is not a regular file; the stored note's read
// errors and rules; the Garden's message.
Result<domain::TrashEntry> trash_note(const GardenRoot& root, std::string_view note_id,
                                      const Uuid& entry_id, Timestamp now);

// Moves the note of the entry `entry_id` back to "notes" or "daily" (by its kind), removes the
// entry and answers the note; on failure the Garden is left as it was. Refusals: the entry's read
// errors (read_trash_entry); "A note with this identity already exists. Neither copy was changed."
// when a live note has its identity; the Garden's message.
Result<domain::NoteDocument> restore_note(const GardenRoot& root, std::string_view entry_id);

// Every entry of "trash" (none when it does not exist); "Invalid trash directory" when it is not
// a directory. An unreadable entry becomes a warning and the listing goes on; so does an entry
// the directory listing refuses (a symbolic link, a name that is not UTF-8), warned about as
// "{name}: {error}" with invalid UTF-8 in the name replaced.
Result<TrashListing> list_trash_entries(const GardenRoot& root);

// The trashed note paths of `ids`, read in the given order; the first failure is the result.
Result<std::vector<std::string>> read_confirmed_trash_entries(const GardenRoot& root,
                                                              std::span<const std::string> ids);

// A deletion that passed every check and may now remove its entries.
struct CheckedTrashDeletion {
  std::vector<std::string> ids;
  std::vector<std::string> note_paths;  // one per id, same order
  std::vector<std::string> entry_dirs;  // one per id, same order
};

// Every check of a deletion, with nothing removed: no identity twice ("Duplicate trash entries
// in confirmation"), every entry readable, every entry directory holding exactly its two files
// ("Unexpected files in trash entry; nothing was deleted.").
Result<CheckedTrashDeletion> check_trash_deletion(const GardenRoot& root,
                                                  std::span<const std::string> ids);

// Removes the checked entries in order: note file, "entry.yaml", the directory. The first
// failure is the result; entries removed before it stay removed. Answers the number of entries.
Result<std::size_t> remove_checked_trash_entries(const GardenRoot& root,
                                                 const CheckedTrashDeletion& checked);

// check_trash_deletion, then remove_checked_trash_entries (no sync record: the sync replicas
// are sync storage's, record_trash_sync_deletions in app/storage/sync/local_scan.h).
Result<std::size_t> delete_trash_entries(const GardenRoot& root, std::span<const std::string> ids);

}  // namespace tavlo::app
