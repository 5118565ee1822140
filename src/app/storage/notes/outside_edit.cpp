/*
 * Both overloads share one helper, which first records the note's current file as a boundary
 * version and then keeps the incoming note's pairing versions, returning at the first error.
 */
#include "app/storage/notes/outside_edit.h"

#include <string>

#include "app/storage/editing_history/editing_history.h"
#include "app/storage/notes/note_file.h"

namespace tavlo::app {

namespace {

Result<void> reconcile_with(const GardenRoot& root, const ValidNote& incoming,
                            const FoundNoteFile* found, const VersionClock& clock) {
  const domain::NoteId& id = incoming.id;
  NoteVersionStore store(root, clock);
  const std::string path = TAVLO_TRY(note_file_path(root, id.text()));
  // A find at any other path says nothing about this id's file, so that case falls through to the
  // disk read, as a null `found` does.
  if (found != nullptr && found->found_path == path) {
    // A null note here means nothing to record; the file is not read again.
    if (found->note) {
      TAVLO_TRY(store.record_boundary_version(found->note->id, found->note->note, false));
    }
  } else if (const auto current = TAVLO_TRY(read_optional_garden_text(root, path))) {
    // The file of this id: one that names it is not checked again.
    if (auto on_disk = parse_valid_note_file(path, *current, &id)) {
      // A missing or unparsable file is passed over without error, but a failed read returns.
      TAVLO_TRY(store.record_boundary_version(on_disk->id, on_disk->note, false));
    }
  }
  return store.preserve_pairing_versions(id, incoming.note);
}

}  // namespace

Result<void> reconcile_outside_edit(const GardenRoot& root, const ValidNote& incoming,
                                    const VersionClock& clock) {
  return reconcile_with(root, incoming, nullptr, clock);
}

Result<void> reconcile_outside_edit(const GardenRoot& root, const ValidNote& incoming,
                                    const FoundNoteFile& found, const VersionClock& clock) {
  return reconcile_with(root, incoming, &found, clock);
}

}  // namespace tavlo::app
