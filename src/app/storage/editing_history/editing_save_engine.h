#pragma once
// The editor's save into an opened Garden, in an order that survives a crash at any point:
//
//   1. texts that could be lost are copied ("versions/originals") and versions recorded;
//   2. the intent: the editing-history record gets the pending write (text before, text after);
//   3. the note file is read again and written (unless it already holds the text);
//   4. the commit: the new version enters the manifest, thinned by version maintenance in the
//      same write (its failure is only a notice; the entry is then written alone), the record's
//      checkpoint becomes the pending write's and the pending write goes; the versions that left
//      the manifest are removed.
//
// Each of these writes flushes its file and then its folder before the next step starts: the
// intent is on the device before the note file changes, the note file before the pending write
// goes, the version file before a manifest names it, the pruned manifest before a file it no
// longer lists is removed. Leaving a folder unflushed (the version file's, or the commit's)
// would let a file system without a journal write a folder's entries in another order than the
// steps, or keep an entry naming a replaced, already freed file, long after the step. On a
// file-system Garden, work that does not depend on a write (reading the new version file back,
// planning the manifest, making the record's text) runs on helper threads while it is under way,
// and the version an ordinary save records is derived on one while the save's checks run (used
// only when what it was derived from is still the newest version). The bytes of the note file,
// the manifest and the committed record are flushed into temporary files on helpers as soon as
// they are known (StagedGardenFile): at its turn each of these steps only renames its file into
// place and flushes the folder, so the order above is the order in which the files change.
// The steps are run by the note's one commit (notes/note_write.h), which this save hands its
// staged forms of the steps (NoteCommitSteps).
//
// The intent names the text before by an alias of the committed text when the two are the same,
// so that it holds the note's text twice, not three times.
//
// A pending write left behind by a crash is settled before the next save or load of the note
// (recover_pending_save): finished when the file still holds the text before, committed when it
// holds the text after, refused when it holds anything else (the load then saves it again).
//
// A file that changed since the editor read it (an outside edit) is merged with the editor's
// work against the text the edit started from (merge_outside_edit): a clean merge is saved with
// the notice "Outside edits reconciled"; a conflict leaves the note file as it is and keeps both
// alternatives in a separate pending-decision note "reconcile-{digest}". A note whose file went
// away while the editor had it open counts as a conflict and is never written again under its
// own name: its copy is titled "{title} — recovered".
//
// A version store that cannot record (a damaged manifest or newest version file) does not keep
// the note from being saved: the save goes on without a revision, leaves the damaged file as it
// is and says so in its notice.
//
// Callers hold NoteMutationGate. `clock` stamps versions (none: the wall clock).

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/storage/garden/garden_root.h"
#include "app/storage/note_versions/note_version_store.h"
#include "base/error.h"
#include "domain/note_document.h"
#include "domain/note_identity.h"
#include "records/note/editing_history_records.h"

namespace tavlo::app {

inline constexpr std::string_view kOutsideEditsReconciled = "Outside edits reconciled";

// Whether the request agrees with itself: `baseMarkdown` present exactly when `expected` has a
// signature, and then that signature is the base's ("The editing base does not match its file
// signature"); an editing history of the one codec whose "doc" is the document's content
// ("Editing history does not match the note being saved"); a document that passes the note
// rules (their message). Answers the note's id as that check made it.
Result<domain::NoteId> check_editing_base(const records::SaveEditingNoteRequest& request);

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
  // For a conflict, the copy's id as checked.
  std::optional<domain::NoteId> copy_id;
};

// Merges the request's note with `current_text`, the file at `note_path` now (none: gone),
// against the request's base. `id` is the request's note id, checked. Only an unreadable base is
// an error.
Result<OutsideEditMerge> merge_outside_edit(const domain::NoteId& id,
                                            const records::SaveEditingNoteRequest& request,
                                            std::string_view note_path,
                                            const std::optional<std::string>& current_text);
// The same with the base and the file parsed by `parse` (given the text): a save that has parsed
// them already hands its parses over.
using NoteTextParser = std::function<Result<domain::NoteDocument>(std::string_view text)>;
Result<OutsideEditMerge> merge_outside_edit(const records::SaveEditingNoteRequest& request,
                                            const std::optional<std::string>& current_text,
                                            const NoteTextParser& parse);

// One save of the editor: restore, pairing review and outside-edit checks, versions, then the
// save path. Answers the note as written (or the existing pending-decision copy). The note's id
// is checked once, first; every step after takes that check's domain::NoteId.
Result<records::EditingNote> apply_editing_save(const GardenRoot& root,
                                                const records::SaveEditingNoteRequest& request,
                                                const VersionClock& clock = {});
// The same for a request whose note id the caller checked already (`id`, from
// check_editing_base): it is not checked again.
Result<records::EditingNote> apply_checked_editing_save(
    const GardenRoot& root, const records::SaveEditingNoteRequest& request,
    const domain::NoteId& id, const VersionClock& clock = {});

// The save path: pending write, note file, commit. `note` is stored when the file's signature is
// still `expected`; an ordinary save records a plain version, a restore a protected boundary
// version of source restored_version. Answers with no notice.
Result<records::EditingNote> save_with_pending_write(
    const GardenRoot& root, const domain::NoteDocument& note, const records::FileVersion& expected,
    const std::optional<records::EditingHistory>& history, const VersionClock& clock = {});
Result<records::EditingNote> save_restored_with_pending_write(
    const GardenRoot& root, const domain::NoteDocument& note, const records::FileVersion& expected,
    const std::optional<records::EditingHistory>& history, const VersionClock& clock = {});

// Settles a pending write of the note `note_id` whose file is `note_path`; answers the record
// as it is afterwards (none without a file).
Result<std::optional<records::EditingHistoryFile>> recover_pending_save(
    const GardenRoot& root, const domain::NoteId& note_id, std::string_view note_path,
    const VersionClock& clock = {});

}  // namespace tavlo::app
