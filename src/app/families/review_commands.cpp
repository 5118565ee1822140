// The review views: every note of the Garden with its review items, and one note opened for
// review. Both are async_pool commands, so their bodies already run on the blocking pool and the
// Garden reads never hold the dispatching thread. The file work runs as one blocking task whose
// abnormal end (an exception) is answered as the task's join error text rather than as a
// failure of the command loop.

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "app/commands/command_registry.h"
#include "app/commands/request_records.h"
#include "app/families/command_families.h"
#include "app/families/family_support.h"
#include "app/storage/drafts/emergency_drafts.h"
#include "app/storage/notes/note_file.h"
#include "app/storage/notes/note_store.h"
#include "domain/review_items.h"
#include "records/note/note_list_records.h"

namespace tavlo::app {
namespace {

// "{task} task failed: {reason}": the answer of a blocking task that ended abnormally.
std::string join_error_text(std::string_view task, std::string_view reason) {
  std::string text(task);
  text.append(" task failed: ");
  text.append(reason);
  return text;
}

// Runs the blocking task `work` (answering CommandAnswer) and turns an abnormal end into its
// join error text.
template <class Work>
CommandAnswer join_blocking_task(std::string_view task, Work&& work) {
  try {
    return std::forward<Work>(work)();
  } catch (const std::exception& e) {
    return error_answer(join_error_text(task, e.what()));
  } catch (...) {
    return error_answer(join_error_text(task, "it ended abnormally"));
  }
}

struct ReviewNoteLoad {
  records::EditingNote note;
  std::vector<domain::ReviewTask> tasks;
};

// The note as "open_editing_note" opens it (never as a daily note), with the review items of
// its validated copy.
Result<ReviewNoteLoad> load_review_note(const AppHandle& app, const std::string& id) {
  records::EditingNote note;
  {
    const GateGuard guard = TAVLO_TRY(lock_note_mutation_gate(app));
    note = TAVLO_TRY(load_editing_note(app_data_dir_of(app), OpenEditingNoteRequest{id, false}, {},
                                       scoped_backend_of(app), app.garden_caches.get()));
  }
  const domain::NoteDocument validated = TAVLO_TRY(validate_note_document(note.document));
  std::vector<domain::ReviewTask> tasks = domain::extract_review_items(validated);
  return ReviewNoteLoad{std::move(note), std::move(tasks)};
}

CommandAnswer open_review_note(const CommandRequest& request, const LoadNoteByIdRequest& args) {
  return join_blocking_task("Review note", [&]() -> CommandAnswer {
    const ReviewNoteLoad loaded = TAVLO_TRY(load_review_note(request.app, args.id));
    return records::review_note_to_json(loaded.note, loaded.tasks);
  });
}

struct ReviewListing {
  std::vector<records::ReviewNote> notes;
  std::vector<records::NoteListFailure> failures;
};

// Every listed note, in listing order, with its summary and review items (an empty list for a
// note without any); unreadable note files become failures, not a failed listing.
Result<ReviewListing> list_review_notes(const AppHandle& app) {
  const GateGuard guard = TAVLO_TRY(lock_note_mutation_gate(app));
  const GardenRoot garden = TAVLO_TRY(current_garden_of(app));
  NoteListing listing = TAVLO_TRY(list_note_files(garden));
  ReviewListing review;
  review.notes.reserve(listing.notes.size());
  for (const domain::NoteDocument& note : listing.notes) {
    review.notes.push_back(
        records::ReviewNote{summarize_note(note), domain::extract_review_items(note)});
  }
  review.failures = std::move(listing.failures);
  return review;
}

CommandAnswer list_note_review(const CommandRequest& request) {
  return join_blocking_task("Note review", [&]() -> CommandAnswer {
    const ReviewListing review = TAVLO_TRY(list_review_notes(request.app));
    return records::note_review_list_to_json(review.notes, review.failures);
  });
}

}  // namespace

void register_review_commands(CommandRegistry& registry) {
  registry.define("open_review_note", bind_args<LoadNoteByIdRequest>(open_review_note));
  registry.define("list_note_review", bind_args<>(list_note_review));
}

}  // namespace tavlo::app
