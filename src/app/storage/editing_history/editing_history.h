#pragma once
// The editing history of a note, inside the Garden:
//
//   editing-history/{hex BLAKE3 of the note id}.yaml                 the note's record
//   editing-history/{hex BLAKE3 of the note id}.invalid-{hex BLAKE3 of its bytes}.yaml
//   editing-history/{hex BLAKE3 of the note id}.recovered-{hex BLAKE3 of the after text}.yaml
//
// The record holds the editor's undo history at the last completed save (`committed`) and, while
// a save is between announcing its write and committing it, that save (`pending`: the file text
// before and the checkpoint being written). A record that cannot be read is copied byte for byte
// to its ".invalid-" name before a fresh one replaces it; a pending write that matches neither
// the text before nor the text after is kept whole under its ".recovered-" name, with both texts
// in "versions/originals", before the save is made again. The copies are never read or removed.
//
// Every reader and writer here runs under the caller's NoteMutationGate; nothing locks.

#include <optional>
#include <string>
#include <string_view>

#include "app/storage/garden/garden_files.h"
#include "app/storage/garden/garden_root.h"
#include "app/storage/note_versions/note_version_store.h"
#include "app/storage/notes/note_file.h"
#include "base/error.h"
#include "base/file_read.h"
#include "domain/note_document.h"
#include "records/note/editing_history_records.h"

namespace tavlo::app {

inline constexpr std::string_view kEditingHistoryDir = "editing-history";
// An editing-history file with a pending save holds up to five texts of its note (the committed
// text and its editor document, the text before, the text being written and its editor
// document) and the editor's undo history twice: room for six texts. Writing a longer record is
// refused ("Editing history too large: {path} would exceed the {} limit for editing histories"),
// so every record written can be read back.
inline constexpr FileReadLimit kEditingHistoryFileLimit = note_texts_limit(6, "editing histories");

// Whether the editor history's document (its state's "doc") is `content`; true without a history.
bool editor_document_is(const std::optional<records::EditingHistory>& history,
                        std::string_view content);
// Whether the checkpoint's editor document is the body of its text (true without a history or
// a document). A record whose checkpoints fail this is damaged: every written checkpoint holds
// the history of exactly the text it was saved with.
bool history_matches_text(const records::Checkpoint& checkpoint);

// "editing-history/{hex BLAKE3 of the id}.yaml".
std::string editing_history_path(std::string_view note_id);

// The signature of a note file's text (lower-case hex BLAKE3 of its bytes); none for no file.
std::optional<std::string> file_signature(const std::optional<std::string>& text);

// The text of the Garden file `path`, or none when it does not exist; bytes that are not UTF-8
// give the UTF-8 error's text.
Result<std::optional<std::string>> read_optional_garden_text(
    const GardenRoot& root, std::string_view path, const FileReadLimit& limit = kNoteFileLimit);

// The record at `history_path`, none without a file, or "Invalid editing history at {} (left
// untouched): {}". Reading never changes the file. The file is read every time; a file that holds
// the text this process last read or wrote (compared a piece at a time) is not read whole nor
// parsed again (see editing_history.cpp).
Result<std::optional<records::EditingHistoryFile>> parse_editing_history(
    const GardenRoot& root, std::string_view history_path);
// The same for a caller that writes the record anew before anyone reads it again (the editor's
// save): the record this process remembered is handed over instead of copied, and forgotten.
Result<std::optional<records::EditingHistoryFile>> parse_editing_history_to_rewrite(
    const GardenRoot& root, std::string_view history_path);
// Whether the record at `history_path` has a pending write (false without a file); the errors of
// parse_editing_history.
Result<bool> editing_history_is_pending(const GardenRoot& root, std::string_view history_path);

// Writes the record durably (read back and compared).
Result<void> write_editing_history(const GardenRoot& root, std::string_view history_path,
                                   const records::EditingHistoryFile& file);
// The same with the record's text staged beforehand (stage_garden_file of
// records::editing_history_file_to_yaml of `file` at `history_path`). The staged bytes of a
// record without a pending write are taken: they are remembered with `file` (moved, when given
// so).
Result<void> publish_editing_history(const GardenRoot& root, StagedGardenFile& staged,
                                     const records::EditingHistoryFile& file);
Result<void> publish_editing_history(const GardenRoot& root, StagedGardenFile& staged,
                                     records::EditingHistoryFile&& file);

// Copies the history file's bytes, unchanged, to "{path without .yaml}.invalid-{hex BLAKE3 of the
// bytes}.yaml" and answers that path. The file itself is not touched.
Result<std::string> preserve_invalid_history(const GardenRoot& root, std::string_view history_path);

enum class PendingWriteState {
  landed,      // the file holds the text being written
  not_landed,  // the file still holds the text before (or is still absent)
  neither,     // the file changed outside while the save was pending
};

// Byte for byte; an absent file with an absent `before` has not landed.
PendingWriteState classify_pending_write(const std::optional<std::string>& before,
                                         std::string_view after,
                                         const std::optional<std::string>& current);

// The note as the editor opens it: `note` (the caller's note, used only when there is neither a
// file nor a committed checkpoint) with its file's signature and text and the committed editing
// history. A history that cannot be read is set aside first (notice "Editing history was invalid
// and preserved at {}. Starting fresh undo."); a pending write is settled (one that matches
// neither side is saved again through apply_editing_save). `clock` stamps the versions recorded
// on the way.
Result<records::EditingNote> load_editing_history(const GardenRoot& root,
                                                  const domain::NoteDocument& note,
                                                  const VersionClock& clock = {});

}  // namespace tavlo::app
