#pragma once
// Two rules of a note's life outside its file: the record the trash keeps for a trashed note, and
// whether a new version may take the place of the last one in the version manifest, so that a
// burst of saves within a few seconds leaves one entry.

#include <cstdint>
#include <string>

#include "base/time.h"
#include "base/uuid.h"
#include "domain/note_document.h"
#include "domain/revision_ref.h"

namespace tavlo::domain {

inline constexpr std::int64_t kRevisionCoalescingWindowMs = 5000;

struct TrashEntry {
  std::string id;  // lower-case hyphenated UUID; also the entry's directory name
  std::string note_id;
  std::string title;  // the note's display title when it was trashed
  NoteKind kind = NoteKind::note;
  std::string trashed_at;  // RFC 3339 in UTC

  bool operator==(const TrashEntry&) const = default;
};

// The entry for trashing `note` now, under the new identity `entry_id`.
TrashEntry new_trash_entry(const NoteDocument& note, const Uuid& entry_id, Timestamp now);

// True when `next` may replace `last`: neither is protected or a boundary, and `next` was
// recorded 0 to 4,999 ms after `last`. The caller asks only when the manifest holds at least two
// entries.
bool revisions_coalesce(const RevisionRef& last, const RevisionRef& next);

}  // namespace tavlo::domain
