#include "app/storage/notes/outside_edit.h"

#include <string>

#include "app/storage/editing_history/editing_history.h"
#include "app/storage/notes/note_file.h"
#include "domain/note_identity.h"

namespace tavlo::app {

namespace {

Result<void> reconcile_with(const GardenRoot& root, const domain::NoteDocument& incoming,
                            const FoundNoteFile* found, const VersionClock& clock) {
  TAVLO_TRY(domain::check_note_id(incoming.id));
  NoteVersionStore store(root, clock);
  const std::string path = TAVLO_TRY(note_file_path(root, incoming.id));
  if (found != nullptr && found->found_path == path) {
    if (found->note) TAVLO_TRY(store.record_boundary_version(*found->note, false));
  } else if (const auto current = TAVLO_TRY(read_optional_garden_text(root, path))) {
    if (auto on_disk = parse_note_file(path, *current)) {
      TAVLO_TRY(store.record_boundary_version(*on_disk, false));
    }
  }
  return store.preserve_pairing_versions(incoming);
}

}  // namespace

Result<void> reconcile_outside_edit(const GardenRoot& root, const domain::NoteDocument& incoming,
                                    const VersionClock& clock) {
  return reconcile_with(root, incoming, nullptr, clock);
}

Result<void> reconcile_outside_edit(const GardenRoot& root, const domain::NoteDocument& incoming,
                                    const FoundNoteFile& found, const VersionClock& clock) {
  return reconcile_with(root, incoming, &found, clock);
}

}  // namespace tavlo::app
