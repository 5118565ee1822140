#pragma once
// What a note keeps before a change made outside the editor (a note that sync brings in)
// replaces its file: the file as it is, when it parses, as a boundary version, and both sides of
// the incoming note's pending pairing decision as versions. The caller holds NoteMutationGate.

#include "app/storage/garden/garden_root.h"
#include "app/storage/note_versions/note_version_store.h"
#include "base/error.h"
#include "domain/note_document.h"

namespace tavlo::app {

Result<void> reconcile_outside_edit(const GardenRoot& root, const domain::NoteDocument& incoming,
                                    const VersionClock& clock = {});

}  // namespace tavlo::app
