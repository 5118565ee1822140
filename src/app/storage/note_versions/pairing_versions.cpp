// Both sides of a pending pairing decision, kept as versions before the user resolves the draft.

#include <array>
#include <utility>

#include "app/storage/note_versions/note_version_store.h"
#include "app/storage/note_versions/version_documents.h"
#include "domain/pairing_merge.h"

namespace tavlo::app {

namespace {

// The note as one side of the decision: that side's title and content, no decision left.
domain::NoteDocument side_note(domain::NoteDocument note, const domain::PairingVersion& side) {
  note.title = side.title;
  note.content = side.content;
  if (note.options.tavlo) note.options.tavlo->pending_decision.reset();
  return note;
}

}  // namespace

Result<void> NoteVersionStore::preserve_pairing_versions(const domain::NoteId& id,
                                                         const domain::NoteDocument& note) {
  const auto sides = domain::pairing_sides(note);
  if (!sides) return {};

  const std::array<std::pair<const domain::PairingVersion*, domain::RevisionSource>, 2> order{{
      {&sides->first, domain::RevisionSource::before_pairing},
      {&sides->second, domain::RevisionSource::shared_garden},
  }};
  for (const auto& [side, source] : order) {
    const domain::NoteDocument copy = side_note(note, *side);
    const std::string dir = note_versions_dir(id);
    const std::vector<domain::RevisionRef> entries = TAVLO_TRY(read_version_manifest(dir));

    // Preserved once: an earlier call (or the first half of a failed one) may have kept it. Only
    // versions recorded for this side count, whatever else holds the same text.
    const std::string title = copy.title.value_or(std::string());
    bool preserved = false;
    for (const domain::RevisionRef& entry : entries) {
      if (entry.source != source) continue;
      const LoadedVersion stored = TAVLO_TRY(verify_saved_version(dir, entry));
      if (stored.title == title && stored.body == copy.content) {
        preserved = true;
        break;
      }
    }
    if (preserved) continue;

    const domain::RevisionRef ref = TAVLO_TRY(record_note_version(id, copy, true, true, source));
    TAVLO_TRY(append_version_manifest(id, ref));
  }
  return {};
}

}  // namespace tavlo::app
