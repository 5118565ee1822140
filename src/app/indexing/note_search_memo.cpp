#include "app/indexing/note_search_memo.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "domain/note_identity.h"
#include "domain/note_search.h"
#include "domain/note_text.h"

namespace tavlo::app::indexing {

namespace {

// Notes one parallel task prepares: lowercasing a note takes microseconds.
constexpr std::size_t kNotesPerTask = 32;
// Memo entries one parallel task makes: two reference counts each.
constexpr std::size_t kEntriesPerTask = 512;

// Prepares the notes `out` lacks; the first note (in order) with an id that breaks the rules
// answers its error.
Result<void> prepare_missing(
    std::vector<std::shared_ptr<const PreparedNote>>& out,
    const std::vector<std::shared_ptr<const domain::NoteDocument>>& notes) {
  std::vector<std::optional<Error>> refused(notes.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, notes.size(), kNotesPerTask),
                    [&](const tbb::blocked_range<std::size_t>& range) {
                      for (std::size_t i = range.begin(); i != range.end(); ++i) {
                        if (out[i]) continue;
                        if (domain::is_note_id(notes[i]->id))
                          out[i] = prepare_note(notes[i]);
                        else
                          refused[i] = std::move(domain::check_note_id(notes[i]->id).error());
                      }
                    });
  for (std::optional<Error>& error : refused)
    if (error) return std::unexpected(std::move(*error));
  return {};
}

}  // namespace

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

std::shared_ptr<const SearchableNotes> NoteSearchMemo::kept(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  return generation != 0 && generation == kept_generation_ ? kept_ : nullptr;
}

void NoteSearchMemo::keep(std::uint64_t generation, std::shared_ptr<const SearchableNotes> notes) {
  std::lock_guard lock(mutex_);
  kept_generation_ = generation;
  kept_ = generation != 0 ? std::move(notes) : nullptr;
}

void NoteSearchMemo::index_unindexed() {
  if (unindexed_.empty()) return;
  entries_.reserve(entries_.size() + unindexed_.size());
  for (Entry& entry : unindexed_) {
    const domain::NoteDocument* key = entry.source.get();
    entries_.insert_or_assign(key, std::move(entry));
  }
  unindexed_ = {};
}

Result<std::vector<std::shared_ptr<const PreparedNote>>> NoteSearchMemo::prepare(
    const std::vector<std::shared_ptr<const domain::NoteDocument>>& notes) {
  std::vector<std::shared_ptr<const PreparedNote>> out(notes.size());
  std::uint64_t round = 0;
  std::vector<std::size_t> missing;
  bool knew_none = false;
  {
    std::lock_guard lock(mutex_);
    round = ++round_;
    index_unindexed();
    knew_none = entries_.empty();
    for (std::size_t i = 0; i < notes.size() && !knew_none; ++i) {
      auto it = entries_.find(notes[i].get());
      if (it == entries_.end()) {
        missing.push_back(i);
        continue;
      }
      it->second.seen = round;
      out[i] = it->second.prepared;
    }
  }
  if (knew_none || !missing.empty()) TAVLO_TRY(prepare_missing(out, notes));
  // The entries of the notes just prepared, made side by side: each touches the counts of two
  // objects no longer in the cache.
  const std::size_t fresh_count = knew_none ? notes.size() : missing.size();
  std::vector<Entry> fresh(fresh_count);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, fresh_count, kEntriesPerTask),
                    [&](const tbb::blocked_range<std::size_t>& range) {
                      for (std::size_t k = range.begin(); k != range.end(); ++k) {
                        const std::size_t i = knew_none ? k : missing[k];
                        fresh[k] = Entry{notes[i], out[i], round};
                      }
                    });
  std::lock_guard lock(mutex_);
  if (entries_.empty()) {
    // Nothing kept to let go of: the prepared notes wait for a search that needs the map. A
    // search running alongside that also found none replaces them with its own.
    unindexed_ = std::move(fresh);
    return out;
  }
  for (Entry& entry : fresh) {
    const domain::NoteDocument* key = entry.source.get();
    entries_.insert_or_assign(key, std::move(entry));
  }
  // A note saved or removed since leaves its old entry behind: let go of every unseen one. A
  // search running alongside may have marked some with a later round; those stay.
  std::erase_if(entries_, [&](const auto& item) { return item.second.seen < round; });
  return out;
}

Result<std::vector<std::shared_ptr<const PreparedNote>>> prepare_notes(
    NoteSearchMemo* memo, const std::vector<std::shared_ptr<const domain::NoteDocument>>& notes) {
  if (memo != nullptr) return memo->prepare(notes);
  std::vector<std::shared_ptr<const PreparedNote>> out(notes.size());
  TAVLO_TRY(prepare_missing(out, notes));
  return out;
}

}  // namespace tavlo::app::indexing
