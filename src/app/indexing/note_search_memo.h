#pragma once
// What the search derives from each note of a Garden, kept between searches: the note as
// validated, with its display title and content lowercased once. Keyed on the shared note the
// Garden's listing hands out (list_shared_note_files), which stays the same object while the
// note's file is unchanged and is a new one after any save or outside edit; so a search over an
// unchanged Garden reads and lowercases nothing, and a changed note is prepared again.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/storage/notes/note_store.h"
#include "domain/note_document.h"

namespace tavlo::app::indexing {

struct PreparedNote {
  std::optional<std::string> invalid;  // why validation refused the note
  domain::NoteDocument note;           // the validated note (empty when invalid)
  std::string lowered_title;           // lowercase(note_display_title(note))
  std::string lowered_content;         // lowercase(note.content)
};

std::shared_ptr<const PreparedNote> prepare_note(const domain::NoteDocument& listed);

// One per Garden (a GardenCaches slot); locks itself.
class NoteSearchMemo {
 public:
  // The prepared form of every listed note, in listing order; notes the memo does not know are
  // prepared in parallel. Entries of notes no longer listed are let go.
  std::vector<std::shared_ptr<const PreparedNote>> prepare(
      const std::vector<std::shared_ptr<const domain::NoteDocument>>& notes);

 private:
  struct Entry {
    std::shared_ptr<const domain::NoteDocument> source;  // keeps the key's object alive
    std::shared_ptr<const PreparedNote> prepared;
    std::uint64_t seen = 0;
  };
  std::mutex mutex_;
  std::unordered_map<const domain::NoteDocument*, Entry> entries_;  // guarded by mutex_
  std::uint64_t round_ = 0;                                         // guarded by mutex_
};

// Without a memo every note is prepared (in parallel) for this search alone.
std::vector<std::shared_ptr<const PreparedNote>> prepare_notes(
    NoteSearchMemo* memo, const std::vector<std::shared_ptr<const domain::NoteDocument>>& notes);

}  // namespace tavlo::app::indexing
