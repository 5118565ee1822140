#pragma once
// What a note keeps before a change made outside the editor (a note that sync brings in)
// replaces its file: the file as it is, when it parses, as a boundary version, and both sides of
// the incoming note's pending pairing decision as versions. The incoming note has passed the note
// rules and comes with its checked id. The caller holds NoteMutationGate.

#include <optional>
#include <string_view>

#include "app/storage/garden/garden_root.h"
#include "app/storage/note_versions/note_version_store.h"
#include "app/storage/notes/valid_note.h"
#include "base/error.h"
#include "domain/note_document.h"

namespace tavlo::app {

Result<void> reconcile_outside_edit(const GardenRoot& root, const ValidNote& incoming,
                                    const VersionClock& clock = {});

// The file a caller has read and parsed already: the note that `found_path` holds (none when it
// holds none, or no note). When the incoming note's file is that path, the found note is kept
// instead of the file being read and parsed again.
struct FoundNoteFile {
  std::string_view found_path;
  const ValidNote* note;  // null: no note
};
Result<void> reconcile_outside_edit(const GardenRoot& root, const ValidNote& incoming,
                                    const FoundNoteFile& found, const VersionClock& clock);

}  // namespace tavlo::app
