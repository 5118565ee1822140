/*
 * Fills in the trash record for a note and decides whether two neighbouring versions may merge
 * into one.
 */
#include "domain/trash_rules.h"

#include "domain/note_search.h"
#include "domain/saturating.h"

namespace tavlo::domain {

TrashEntry new_trash_entry(const NoteDocument& note, const Uuid& entry_id, Timestamp now) {
  TrashEntry entry;
  entry.id = entry_id.to_text();
  entry.note_id = note.id;
  entry.title = std::string(note_display_title(note));
  entry.kind = note.kind;
  entry.trashed_at = format_rfc3339(now);
  return entry;
}

bool revisions_coalesce(const RevisionRef& last, const RevisionRef& next) {
  if (last.is_protected || last.boundary || next.is_protected || next.boundary) return false;
  // The gap is negative when the clock was set back between the saves, and such versions stay
  // separate. Saturation keeps extreme times from wrapping into the window.
  const std::int64_t gap = saturating_sub(next.recorded_at, last.recorded_at);
  return gap >= 0 && gap < kRevisionCoalescingWindowMs;
}

}  // namespace tavlo::domain
