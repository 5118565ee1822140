#include "app/indexing/note_search_memo.h"

#include "domain/note_identity.h"
#include "domain/note_search.h"
#include "domain/note_text.h"

namespace tavlo::app::indexing {

std::shared_ptr<const PreparedNote> prepare_note(
    std::shared_ptr<const domain::NoteDocument> listed) {
  auto prepared = std::make_shared<PreparedNote>();
  prepared->lowered_title = domain::lowercase(domain::note_display_title(*listed));
  prepared->note = std::move(listed);
  return prepared;
}

const std::string* PreparedNote::settle_content(bool ascii) const {
  if (ascii) {
    content_.store(Content::ascii, std::memory_order_release);
    return nullptr;
  }
  if (const std::string* kept = lowered_.load(std::memory_order_acquire)) return kept;
  // Two searches may lower it at once: the first copy published stays, the other goes.
  const std::string* mine = new std::string(domain::lowercase(note->content));
  const std::string* expected = nullptr;
  if (!lowered_.compare_exchange_strong(expected, mine, std::memory_order_acq_rel)) {
    delete mine;
    mine = expected;
  }
  content_.store(Content::lowered, std::memory_order_release);
  return mine;
}

Result<std::shared_ptr<const PreparedNote>> prepare_listed(
    const std::shared_ptr<const domain::NoteDocument>& listed) {
  if (!domain::is_note_id(listed->id))
    return std::unexpected(std::move(domain::check_note_id(listed->id).error()));
  return prepare_note(listed);
}

std::shared_ptr<const SearchableNotes> NoteSearchMemo::kept(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  return generation != 0 && generation == kept_generation_ ? kept_ : nullptr;
}

void NoteSearchMemo::index_unindexed() {
  if (!unindexed_) return;
  entries_.reserve(entries_.size() + unindexed_->notes.size());
  for (const std::shared_ptr<const PreparedNote>& prepared : unindexed_->notes) {
    const domain::NoteDocument* key = prepared->note.get();
    entries_.insert_or_assign(key, Entry{prepared->note, prepared, unindexed_round_});
  }
  unindexed_.reset();
}

namespace {

// The listing's problems as a search's warnings, and a place for each of its notes.
std::shared_ptr<SearchableNotes> searchable_of(const SharedNoteListing& listing) {
  auto searchable = std::make_shared<SearchableNotes>();
  for (const auto& failure : listing.failures)
    searchable->warnings.push_back(failure.path + ": " + failure.reason);
  searchable->notes.resize(listing.notes.size());
  return searchable;
}

}  // namespace

NotesToMatch NoteSearchMemo::to_match(std::shared_ptr<const SharedNoteListing> listing) {
  NotesToMatch out;
  if ((out.ready = kept(listing->generation))) return out;
  out.partial = searchable_of(*listing);
  std::vector<std::shared_ptr<const PreparedNote>>& notes = out.partial->notes;
  std::uint64_t round = 0;
  bool knew_none = false;
  auto fresh = std::make_shared<std::vector<std::size_t>>();
  {
    std::lock_guard lock(mutex_);
    round = ++round_;
    index_unindexed();
    knew_none = entries_.empty();
    for (std::size_t i = 0; i < notes.size() && !knew_none; ++i) {
      auto it = entries_.find(listing->notes[i].get());
      if (it == entries_.end()) {
        fresh->push_back(i);
        continue;
      }
      it->second.seen = round;
      notes[i] = it->second.prepared;
    }
  }
  out.keep = [this, generation = listing->generation, round, knew_none,
              fresh](std::shared_ptr<const SearchableNotes> done) {
    keep(generation, round, knew_none, *fresh, std::move(done));
  };
  out.listing = std::move(listing);
  return out;
}

void NoteSearchMemo::keep(std::uint64_t generation, std::uint64_t round, bool knew_none,
                          const std::vector<std::size_t>& fresh,
                          std::shared_ptr<const SearchableNotes> notes) {
  std::lock_guard lock(mutex_);
  kept_generation_ = generation;
  kept_ = generation != 0 ? notes : nullptr;
  if (knew_none || entries_.empty()) {
    // Nothing kept to let go of: the prepared notes wait for a search that needs the map. A
    // search running alongside that also found none replaces them with its own.
    unindexed_ = std::move(notes);
    unindexed_round_ = round;
    return;
  }
  for (std::size_t i : fresh) {
    const std::shared_ptr<const PreparedNote>& prepared = notes->notes[i];
    entries_.insert_or_assign(prepared->note.get(), Entry{prepared->note, prepared, round});
  }
  // A note saved or removed since leaves its old entry behind: let go of every unseen one. A
  // search running alongside may have marked some with a later round; those stay.
  std::erase_if(entries_, [&](const auto& item) { return item.second.seen < round; });
}

bool NoteSearchMemo::knows_none() {
  std::lock_guard lock(mutex_);
  return entries_.empty() && !unindexed_;
}

NotesToMatch notes_to_match(NoteSearchMemo* memo, std::shared_ptr<const SharedNoteListing> listing,
                            std::vector<const void*> visited) {
  const bool all_visited = visited.size() == listing->notes.size();
  NotesToMatch out;
  if (memo != nullptr) {
    out = memo->to_match(std::move(listing));
  } else {
    out.partial = searchable_of(*listing);
    out.listing = std::move(listing);
  }
  if (!out.ready && all_visited) out.visited = std::move(visited);
  return out;
}

}  // namespace tavlo::app::indexing
