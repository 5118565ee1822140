#pragma once
// What the search derives from each note of a Garden, kept between searches: the note as the
// listing read and validated it, with its display title lowercased once, and its content once a
// search has read it (lowercased unless ASCII). Keyed on the shared note the Garden's listing
// hands out (list_shared_note_files), which stays the same object while the note's file is
// unchanged and is a new one after any save or outside edit; so a search over an unchanged
// Garden reads and lowercases nothing, and a changed note is prepared again.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/storage/notes/note_store.h"
#include "base/error.h"
#include "domain/note_document.h"

namespace tavlo::app::indexing {

struct PreparedNote {
  PreparedNote() = default;
  PreparedNote(const PreparedNote&) = delete;
  PreparedNote& operator=(const PreparedNote&) = delete;
  ~PreparedNote() { delete lowered_.load(std::memory_order_relaxed); }

  std::shared_ptr<const domain::NoteDocument> note;  // as listed: the listing validated it
  std::string lowered_title;                         // lowercase(note_display_title(note))

  // Whether the content is known to be ASCII (settle_content), and its lowercase copy, made
  // only for a content that is not: an ASCII content is matched as it stands
  // (match_prepared_note), which spares a second copy of most notes. A note is settled by the
  // first search that reads it, so that that search reads its bytes once (find_in_text_if_ascii);
  // searches running side by side may settle it together.
  enum class Content : std::uint8_t { unknown, ascii, lowered };
  Content content() const { return content_.load(std::memory_order_acquire); }
  // For a settled note: lowercase(note.content), or null for an ASCII content.
  const std::string* lowered_content() const { return lowered_.load(std::memory_order_acquire); }
  // Settles the note as `ascii` (what a scan of its content found) and answers lowered_content.
  const std::string* settle_content(bool ascii) const;

 private:
  mutable std::atomic<Content> content_{Content::unknown};
  mutable std::atomic<const std::string*> lowered_{nullptr};  // owned
};

std::shared_ptr<const PreparedNote> prepare_note(
    std::shared_ptr<const domain::NoteDocument> listed);

// What a search matches: the notes of one listing, prepared, in listing order, and the listing's
// problems (unreadable and invalid files among them) as warnings.
struct SearchableNotes {
  std::vector<std::shared_ptr<const PreparedNote>> notes;
  std::vector<std::string> warnings;
};

// A listing's notes as a search takes them: all prepared by an earlier search (`ready`), or the
// notes of a listing with those the memo knows prepared and the others null, prepared by the
// search as it matches them (prepare_listed), so that a Garden's first search goes over its notes
// once. The search then hands them to `keep` (the memo's, or nothing).
struct NotesToMatch {
  std::shared_ptr<const SearchableNotes> ready;  // when set, the rest is empty
  std::shared_ptr<const SharedNoteListing> listing;
  std::shared_ptr<SearchableNotes> partial;  // notes[i] null: to prepare from listing->notes[i]
  std::function<void(std::shared_ptr<const SearchableNotes>)> keep;
  // What the search's visit (ListingVisit) made of listing->notes[i] as the listing took it in;
  // empty: nothing was visited.
  std::vector<const void*> visited;
};

// The prepared form of `listed`, or the error of its id when that breaks the id rules (which
// fails the search: the first such note in listing order).
Result<std::shared_ptr<const PreparedNote>> prepare_listed(
    const std::shared_ptr<const domain::NoteDocument>& listed);

// One per Garden (a GardenCaches slot); locks itself.
class NoteSearchMemo {
 public:
  // The notes made for a listing of this generation (SharedNoteListing::generation), while it
  // is the last one kept; null otherwise and for generation 0.
  std::shared_ptr<const SearchableNotes> kept(std::uint64_t generation);

  // The notes of `listing` (of its generation) to match: the kept ones, or those the memo knows
  // with the rest to prepare; `keep` of the answer then keeps them all for the next search and
  // lets go of the notes no longer listed.
  NotesToMatch to_match(std::shared_ptr<const SharedNoteListing> listing);

  // Whether the memo holds no prepared note: the search will prepare every note it lists.
  bool knows_none();

 private:
  struct Entry {
    std::shared_ptr<const domain::NoteDocument> source;  // keeps the key's object alive
    std::shared_ptr<const PreparedNote> prepared;
    std::uint64_t seen = 0;
  };
  // Keeps `notes` (all prepared) as the notes of `generation`, after a search of `round`; the
  // notes at `fresh` are new to the memo (all of them when `knew_none`).
  void keep(std::uint64_t generation, std::uint64_t round, bool knew_none,
            const std::vector<std::size_t>& fresh, std::shared_ptr<const SearchableNotes> notes);
  std::mutex mutex_;
  std::unordered_map<const domain::NoteDocument*, Entry> entries_;  // guarded by mutex_
  // What a search that found no entries prepared, not yet in `entries_`: a Garden's first
  // search prepares every note, and the map is wanted only by a later search over a listing
  // that changed (index_unindexed). Guarded by mutex_.
  std::shared_ptr<const SearchableNotes> unindexed_;
  std::uint64_t unindexed_round_ = 0;            // guarded by mutex_
  void index_unindexed();                        // with mutex_ held
  std::uint64_t round_ = 0;                      // guarded by mutex_
  std::uint64_t kept_generation_ = 0;            // guarded by mutex_
  std::shared_ptr<const SearchableNotes> kept_;  // guarded by mutex_
};

// The notes of `listing` to match; without a memo every note is prepared by the search, for it
// alone. `visited`: what the search's visit answered for each note of the listing (or empty),
// handed on unless the memo has every note prepared.
NotesToMatch notes_to_match(NoteSearchMemo* memo, std::shared_ptr<const SharedNoteListing> listing,
                            std::vector<const void*> visited = {});

}  // namespace tavlo::app::indexing
