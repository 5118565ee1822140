#pragma once
// One write path for a note, in two values and one commit.
//
// LoadedNote is what an operation found of the note's files when it began, read once while it
// holds NoteMutationGate: the note file (path, text, parse made at most once), and, when asked
// for, the editing-history record and the version manifest. NoteChange is what the operation
// asks of those files, described against that value: a version file to write, an intent and a
// committed record of the editing history, the note file's new text, its removal or its move to
// the Trash, a revision to enter in the manifest, a version of the note as written. The
// operation decides everything before the commit (its checks, the copies and versions it keeps
// first); commit_note_change then makes the steps present, in this order:
//
//   1. the version file (flushed, renamed, its folder flushed; its manifest entry waits for 4);
//   2. the intent: the editing-history record with its pending write;
//   3. the note file: written, removed, moved to the Trash with its entry, or back out of it;
//   4. the manifest: the revision of step 1 (or of the pending write) entered; or, for a change
//      that keeps the note as written, that version recorded whole (file, then entry);
//   5. the committed record: the pending write's checkpoint made the committed one.
//
// Every step is durable before the next starts (see write_garden_file): a crash between two
// steps leaves what recover_pending_save settles (after 2: the file still the text before or
// already the text after; after 3: the text after with the pending write; after 4: the entry
// listed, the pending write still to commit). The editor's save makes some steps in its own way
// (NoteCommitSteps: bytes flushed ahead, the work that does not depend on a write beside it),
// still in this order.

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/storage/garden/garden_root.h"
#include "app/storage/note_versions/note_version_store.h"
#include "app/storage/notes/note_store.h"
#include "app/storage/notes/valid_note.h"
#include "base/error.h"
#include "domain/note_document.h"
#include "domain/note_identity.h"
#include "records/note/editing_history_records.h"

namespace tavlo::app {

// How an operation reads the note file; each keeps the refusals it has always answered.
enum class NoteFileRead {
  // Any bytes within the note file limit, after the Garden's marker check (the sync apply: a
  // file that is not UTF-8 is found, and the step that meets it decides).
  bytes,
  // A text: bytes that are not UTF-8 give the UTF-8 error's text (the editor's save and its
  // recovery, read_optional_garden_text).
  utf8_text,
  // A note file that must exist, read as read_note_file reads it ("Note is not UTF-8: {path}").
  note_file,
};

struct LoadedNote {
  LoadedNote(domain::NoteId note_id, std::string file_path)
      : id(std::move(note_id)), path(std::move(file_path)) {}

  domain::NoteId id;                // checked once, by the operation
  std::string path;                 // the note file's Garden path
  std::optional<std::string> text;  // the file as found; none: no file (or not read)
  // The editing-history record at history_path, when loaded (none inside: no record).
  std::optional<std::optional<records::EditingHistoryFile>> history;
  std::optional<std::vector<domain::RevisionRef>> manifest;  // when loaded

  // The file's parse, made on the first call and kept: every step of the operation that looks
  // at the file takes this one. The file is the note's, so a file that names `id` is not
  // checked again. Only for a loaded file.
  const Result<ValidNote>& parse() const;
  // The parse as found by someone else (a caller that parsed the same text already).
  void take_parse(Result<ValidNote> parsed) { parsed_ = std::move(parsed); }
  std::string history_path() const;

 private:
  mutable std::optional<Result<ValidNote>> parsed_;
};

// The file at `path` as `how` reads it; none when there is none. For an operation that learns the
// note's id from the file itself (its parse), and so makes its LoadedNote after the read.
Result<std::optional<std::string>> read_found_note_file(const GardenRoot& root,
                                                        std::string_view path, NoteFileRead how);
// Reads the note file at `path` (none when there is none) as `how` says.
Result<LoadedNote> load_note(const GardenRoot& root, domain::NoteId id, std::string path,
                             NoteFileRead how);
// The editing-history record (parse_editing_history) and the version manifest, into `note`.
Result<void> load_editing_history_of(const GardenRoot& root, LoadedNote& note);
Result<void> load_version_manifest_of(const NoteVersionStore& store, LoadedNote& note);

// The checks and preparation of prepare_note_file with the stored note taken from `note` (the
// file at `note.path`, loaded and parsed once here when the preparation meets it): for a caller
// that checked the id and wants the file it prepares against kept for its change.
Result<PreparedNoteFile> prepare_note_file(const GardenRoot& root, LoadedNote& note,
                                           domain::NoteDocument document);

// Step 3 of a change.
struct NoteFileWrite {
  std::string text;
  // Instead of `text`: a text the caller keeps where it is until the commit is done (a note's
  // text is not copied to be written, e.g. the committed record's own).
  const std::string* borrowed = nullptr;
  const std::string& bytes() const { return borrowed != nullptr ? *borrowed : text; }
};
struct NoteFileRemoval {};
// The note file moved into a Trash entry: the entry's folder made, its "entry.yaml" written,
// then the file moved. All or nothing: a failure at any of these puts the Garden back as it was
// (the note live once, no entry, no folder the move made).
struct NoteFileToTrash {
  std::string trashed;      // the note's file inside the entry's folder
  std::string entry_dir;    // "trash/{entry id}"
  std::string entry_path;   // its "entry.yaml"
  std::string entry_yaml;   // its bytes
  std::string created_dir;  // a folder the move may make ("trash")
  bool had_created_dir = false;
  bool had_entry_dir = false;
};
// The note file moved back out of its Trash entry to the note's path, then the entry's
// "entry.yaml" and folder removed. All or nothing: a failure puts the entry back whole (its
// "entry.yaml" rewritten from `entry_yaml` if it was removed) with the note in it once, and
// removes a folder the move made.
struct NoteFileFromTrash {
  std::string trashed;
  std::string entry_dir;
  std::string entry_path;
  std::string entry_yaml;   // the entry's bytes as read, to put it back
  std::string created_dir;  // a folder the move may make ("notes" or "daily")
  bool had_created_dir = false;
};
using NoteFileStep = std::variant<std::monostate, NoteFileWrite, NoteFileRemoval, NoteFileToTrash,
                                  NoteFileFromTrash>;

struct NoteChange {
  // 1. A version derived against the store, its file written first; its revision is `listed`
  // (and the intent's), stamped by the write.
  NoteVersionStore::VersionRecording* version = nullptr;
  // 2. The editing-history record with its pending write.
  std::optional<records::EditingHistoryFile> intent;
  // 3.
  NoteFileStep file;
  // 4. The revision entered in the manifest after the file.
  std::optional<domain::RevisionRef> listed;
  // 4. Or: a note recorded whole as an ordinary version after the file (the note as written).
  const domain::NoteDocument* recorded_after = nullptr;
  // 5. The record with the new committed checkpoint; its revision is dropped when the manifest
  // step failed and the failure was let pass (a checkpoint names only a listed revision). The
  // record is left here as written.
  std::optional<records::EditingHistoryFile> committed;
  // 5. Or: the intent's pending write committed at its turn (its checkpoint taken out of
  // `intent`), so that the note's texts are not held a second time meanwhile.
  bool commit_intent = false;
};

// How a caller that overlaps a commit's work with its writes (the editor's save: bytes flushed
// ahead into temporary files, checks and plans on helpers) makes some of the steps. A step given
// here is made by it at its turn; the commit keeps the order, which steps run, and what a failed
// version step takes out of the records.
struct NoteCommitSteps {
  // After 1 (run or not): the revision the manifest is to list, none when nothing is.
  std::function<void(const std::optional<domain::RevisionRef>& listed)> after_version;
  // 2.
  std::function<Result<void>(const records::EditingHistoryFile& intent)> intent;
  // Between 2 and 3: the last checks before the file changes; an error stops the commit with
  // the pending write recorded.
  std::function<Result<void>()> before_note_file;
  // 3 (when the change has a file step).
  std::function<Result<void>()> note_file;
  // 4: answers whether the revision is listed (false: its failure was let pass).
  std::function<Result<bool>()> manifest;
  // 5: takes the committed record (its revision dropped already when not listed).
  std::function<Result<void>(records::EditingHistoryFile&& committed)> committed;
};

// How a commit meets a failed version step (the version file, the manifest entry). Without
// `let_pass` the failure stops the commit; with it, `let_pass` answers an error to stop with or
// lets the commit go on without that version. A failure to remove the versions that left the
// manifest never stops the commit: it goes to `maintenance_failed` (or is dropped).
struct VersionFaults {
  std::function<Result<void>(Error)> let_pass;
  std::function<void(Error)> maintenance_failed;
};

// Runs the steps `change` holds, in the order above, against the note `note` was loaded as.
// The first error stops it: what was written before stays for recovery (a move to the Trash is
// undone instead).
Result<void> commit_note_change(const GardenRoot& root, const LoadedNote& note, NoteChange& change,
                                NoteVersionStore& store, const VersionFaults& faults = {},
                                const NoteCommitSteps& steps = {});

// Makes a note file reachable under `keep` only, whichever step of a move between `keep` and
// `drop` failed: a move that went through before its failure showed is moved back, a second
// name left by a failed removal is removed (only when both hold the same bytes).
void put_note_file_back(const GardenRoot& root, const std::string& keep, const std::string& drop);

}  // namespace tavlo::app
