#pragma once
// The editor's save into an opened Garden, as far as it goes without the editing-history and
// version stores: the request checked in itself (check_editing_base), the file the edit started
// from checked against the file on disk, then the note file written.
//
// A file that changed since the editor read it (an outside edit) is merged with the editor's
// work against the text the edit started from (merge_outside_edit): a clean merge is saved with
// the notice "Outside edits reconciled"; a conflict leaves the note file as it is and keeps both
// alternatives in a separate pending-decision note "reconcile-{digest}". A note whose file went
// away while the editor had it open (trashed, deleted, moved by another program) counts as a
// conflict and is never written again under its own name, where it would stand in the way of
// restoring it: its copy is titled "{title} — recovered".
//
// Callers hold NoteMutationGate.

#include <optional>
#include <string>
#include <string_view>

#include "app/storage/garden/garden_root.h"
#include "base/error.h"
#include "domain/note_document.h"
#include "records/note/editing_history_records.h"

namespace tavlo::app {

// Whether the request agrees with itself: `baseMarkdown` present exactly when `expected` has a
// signature, and then that signature is the base's ("The editing base does not match its file
// signature"); an editing history of the one codec whose "doc" is the document's content
// ("Editing history does not match the note being saved"); a document that passes the note
// rules (their message).
Result<void> check_editing_base(const records::SaveEditingNoteRequest& request);

// The signature of a note file's text (lower-case hex BLAKE3 of its bytes); none for no file.
std::optional<std::string> file_signature(const std::optional<std::string>& text);

// The text of the Garden file `path`, or none when it does not exist.
Result<std::optional<std::string>> read_optional_garden_text(const GardenRoot& root,
                                                             std::string_view path);

// What a save becomes when the note file is no longer the one the editor read.
struct OutsideEditMerge {
  // The note to store: the editor's note with the merged title and content, or (conflict) the
  // pending-decision copy that holds both alternatives.
  domain::NoteDocument note;
  bool conflict = false;
  // For a merge, the signature the note file must still have when it is written: the current
  // text's. A copy is new (null).
  std::optional<std::string> expected;
  // The note on disk as the merge read it; none when there is no file or it does not parse.
  std::optional<domain::NoteDocument> disk_note;
};

// Merges the request's note with `current_text`, the file at `note_path` now (none: gone),
// against the request's base. Only an unreadable base is an error.
Result<OutsideEditMerge> merge_outside_edit(const records::SaveEditingNoteRequest& request,
                                            std::string_view note_path,
                                            const std::optional<std::string>& current_text);

// Saves the request's note into `root`. When the file at its path does not have the expected
// signature (no file matches a null signature) the outside edit is merged first: a merge is
// saved and answered with "Outside edits reconciled"; a conflict stores the copy (answered with
// "Both alternatives are saved here. Resolve them whenever you are ready.") or, when the same
// conflict was saved before, answers that copy as it is ("Both alternatives are saved in this
// pending-decision note"), and the note file is not touched.
Result<records::EditingNote> apply_note_file_save(const GardenRoot& root,
                                                  const records::SaveEditingNoteRequest& request);

// `note` as opened from `note_path`: the file's signature and text as the editing base (none when
// there is no file), no editing history.
Result<records::EditingNote> note_with_file_version(const GardenRoot& root,
                                                    domain::NoteDocument note,
                                                    std::string_view note_path);

}  // namespace tavlo::app
