#pragma once
// The note list and review answers: one summary per note, the files that could not be read,
// and the review tasks of a note. Written only, never read back.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/note_document.h"
#include "domain/review_items.h"
#include "records/json/writer.h"
#include "records/note/editing_history_records.h"

namespace tavlo::records {

struct NoteSummary {
  std::vector<std::string> tags;  // the note's hashtags; left out when empty
  domain::NoteOptions options;
  std::vector<std::string> link_targets;  // wiki-link targets; left out when empty
  std::string id;
  domain::NoteKind kind = domain::NoteKind::note;
  std::string title;    // empty when the note has none
  std::string preview;  // the body's first line that is not blank, unchanged
  std::optional<std::string> date;
  std::string updated_at;

  bool operator==(const NoteSummary&) const = default;
};

struct NoteListFailure {
  std::string path;    // the note file that could not be read
  std::string reason;  // the read failure's message

  bool operator==(const NoteListFailure&) const = default;
};

struct ReviewNote {
  NoteSummary note;
  std::vector<domain::ReviewTask> tasks;
};

// The first line of `body` (split at line feeds) whose characters are not all white space;
// empty when every line is blank.
std::string note_preview(std::string_view body);

// The summary of `note` with the tags and link targets found in it.
NoteSummary make_note_summary(const domain::NoteDocument& note, std::vector<std::string> tags,
                              std::vector<std::string> link_targets);

void note_summary_to_json(json::JsonWriter& w, const NoteSummary& summary);
std::string note_summary_to_json(const NoteSummary& summary);
// The member "failures" with its array.
void note_list_failures_to_json(json::JsonWriter& w, std::span<const NoteListFailure> failures);
// {"notes": [...], "failures": [...]}
std::string note_list_to_json(std::span<const NoteSummary> notes,
                              std::span<const NoteListFailure> failures);

// The member "tasks": each task's `line`, `text`, `completed`, `sourceLine` and `deadline`
// ({"kind":"none"}, {"kind":"date","date":...} or {"kind":"invalid","reason":...}).
void review_tasks_to_json(json::JsonWriter& w, std::span<const domain::ReviewTask> tasks);
// The answer of `list_note_review`: {"notes": [{"note", "tasks"}...], "failures": [...]}.
std::string note_review_list_to_json(std::span<const ReviewNote> notes,
                                     std::span<const NoteListFailure> failures);
// The answer of `open_review_note`: the editing-note members, then "tasks".
std::string review_note_to_json(const EditingNote& note, std::span<const domain::ReviewTask> tasks);

}  // namespace tavlo::records
