#include "app/indexing/note_search_memo.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "app/storage/notes/note_file.h"
#include "domain/note_search.h"
#include "domain/note_text.h"

namespace tavlo::app::indexing {

namespace {

// Notes one parallel task prepares: lowercasing a note takes microseconds.
constexpr std::size_t kNotesPerTask = 32;

void prepare_missing(std::vector<std::shared_ptr<const PreparedNote>>& out,
                     const std::vector<std::shared_ptr<const domain::NoteDocument>>& notes) {
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, notes.size(), kNotesPerTask),
                    [&](const tbb::blocked_range<std::size_t>& range) {
                      for (std::size_t i = range.begin(); i != range.end(); ++i)
                        if (!out[i]) out[i] = prepare_note(*notes[i]);
                    });
}

}  // namespace

std::shared_ptr<const PreparedNote> prepare_note(const domain::NoteDocument& listed) {
  auto prepared = std::make_shared<PreparedNote>();
  auto valid = validate_note_document(listed);
  if (!valid) {
    prepared->invalid = valid.error().message;
    prepared->note.id = listed.id;
    return prepared;
  }
  prepared->note = std::move(*valid);
  prepared->lowered_title = domain::lowercase(domain::note_display_title(prepared->note));
  prepared->lowered_content = domain::lowercase(prepared->note.content);
  return prepared;
}

std::vector<std::shared_ptr<const PreparedNote>> NoteSearchMemo::prepare(
    const std::vector<std::shared_ptr<const domain::NoteDocument>>& notes) {
  std::vector<std::shared_ptr<const PreparedNote>> out(notes.size());
  std::uint64_t round = 0;
  std::vector<std::size_t> missing;
  {
    std::lock_guard lock(mutex_);
    round = ++round_;
    for (std::size_t i = 0; i < notes.size(); ++i) {
      auto it = entries_.find(notes[i].get());
      if (it == entries_.end()) {
        missing.push_back(i);
        continue;
      }
      it->second.seen = round;
      out[i] = it->second.prepared;
    }
  }
  if (!missing.empty()) prepare_missing(out, notes);
  std::lock_guard lock(mutex_);
  for (const std::size_t i : missing)
    entries_.insert_or_assign(notes[i].get(), Entry{notes[i], out[i], round});
  // A note saved or removed since leaves its old entry behind: let go of every unseen one. A
  // search running alongside may have marked some with a later round; those stay.
  std::erase_if(entries_, [&](const auto& item) { return item.second.seen < round; });
  return out;
}

std::vector<std::shared_ptr<const PreparedNote>> prepare_notes(
    NoteSearchMemo* memo, const std::vector<std::shared_ptr<const domain::NoteDocument>>& notes) {
  if (memo != nullptr) return memo->prepare(notes);
  std::vector<std::shared_ptr<const PreparedNote>> out(notes.size());
  prepare_missing(out, notes);
  return out;
}

}  // namespace tavlo::app::indexing
