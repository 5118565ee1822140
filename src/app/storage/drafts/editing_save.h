#pragma once
// The editor's save into an opened Garden, as far as it goes without the editing-history and
// version stores: the request checked in itself (check_editing_base), the file the edit started
// from checked against the file on disk, then the note file written. A note whose file went away
// while the editor had it open (trashed, deleted, moved by another program) is never written
// again under its own name, where it would stand in the way of restoring it: the writing goes
// into a separate copy note "reconcile-{digest}" titled "{title} — recovered".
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

// Saves the request's note into `root` when the file at its path has the expected signature
// (no file matches a null signature). A file that changed is refused with "This note changed
// outside Tavlo. ..." and nothing is written; a file that is gone gets the recovered copy,
// answered with its notice.
Result<records::EditingNote> apply_note_file_save(const GardenRoot& root,
                                                  const records::SaveEditingNoteRequest& request);

// `note` as opened from `note_path`: the file's signature and text as the editing base (none when
// there is no file), no editing history.
Result<records::EditingNote> note_with_file_version(const GardenRoot& root,
                                                    domain::NoteDocument note,
                                                    std::string_view note_path);

}  // namespace tavlo::app
