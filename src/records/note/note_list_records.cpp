/*
 * Builds note summaries and writes them, the review tasks and the read failures as JSON, passing
 * one JsonWriter from function to function. The functions that take a writer append at its current
 * place: most write members and need an object already open, while note_summary_to_json writes a
 * whole object and so must follow a key or stand in an array. The functions returning a string own
 * the writer and take its text once everything is closed. Members come out in call order, so
 * moving a call changes the answer.
 */
#include "records/note/note_list_records.h"

#include <type_traits>
#include <variant>

#include "domain/note_text.h"
#include "records/note/note_document_records.h"

namespace tavlo::records {

namespace {

// Key and array are written together or not at all: the empty check must come before the key, or
// the key would be left without a value.
void texts_to_json(json::JsonWriter& w, std::string_view key,
                   const std::vector<std::string>& texts) {
  if (texts.empty()) return;
  w.key(key);
  w.begin_array();
  for (const std::string& text : texts) w.value(text);
  w.end_array();
}

void deadline_to_json(json::JsonWriter& w, const domain::ReviewDeadline& deadline) {
  w.key("deadline");
  w.begin_object();
  w.key("kind");
  std::visit(
      [&](const auto& d) {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, domain::NoReviewDeadline>) {
          w.value("none");
        } else if constexpr (std::is_same_v<D, domain::DailyDate>) {
          w.value("date");
          w.key("date");
          w.value(d.text());
        } else {
          // Every alternative other than the two named above lands here, so one added to
          // ReviewDeadline is either written as "invalid" or fails to compile if
          // review_deadline_reason_name does not take it.
          w.value("invalid");
          w.key("reason");
          w.value(domain::review_deadline_reason_name(d));
        }
      },
      deadline);
  w.end_object();
}

}  // namespace

std::string note_preview(std::string_view body) {
  std::size_t start = 0;
  // For "\n\nHi", start goes 0, 1, 2 and the third pass returns "Hi". A last line without a line
  // feed sets end to the size, so start becomes size + 1 and the loop ends before substr could
  // throw. Only '\n' splits, so a line ending in "\r\n" keeps its '\r'.
  while (start <= body.size()) {
    std::size_t end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = body.substr(start, end - start);
    if (!domain::is_blank(line)) return std::string(line);
    start = end + 1;
  }
  return {};
}

NoteSummary make_note_summary(const domain::NoteDocument& note, std::vector<std::string> tags,
                              std::vector<std::string> link_targets) {
  NoteSummary summary;
  summary.tags = std::move(tags);
  summary.options = note.options;
  summary.link_targets = std::move(link_targets);
  summary.id = note.id;
  summary.kind = note.kind;
  // A missing title and an empty one become the same here, while the date below stays optional and
  // keeps the difference.
  summary.title = note.title.value_or(std::string());
  summary.preview = note_preview(note.content);
  summary.date = note.date;
  summary.updated_at = note.updated_at;
  return summary;
}

void note_summary_to_json(json::JsonWriter& w, const NoteSummary& summary) {
  w.begin_object();
  texts_to_json(w, "tags", summary.tags);
  // The options are written straight into the summary's own object, between "tags" and
  // "linkTargets", not nested under a key.
  note_options_to_json(w, summary.options);
  texts_to_json(w, "linkTargets", summary.link_targets);
  w.key("id");
  w.value(summary.id);
  note_kind_to_json(w, summary.kind);
  w.key("title");
  w.value(summary.title);
  w.key("preview");
  w.value(summary.preview);
  w.key("date");
  json::write(w, summary.date);
  w.key("updatedAt");
  w.value(summary.updated_at);
  w.end_object();
}

std::string note_summary_to_json(const NoteSummary& summary) {
  json::JsonWriter w;
  note_summary_to_json(w, summary);
  return w.take();
}

// Unlike the tags of a summary, the member is written even when there is nothing to list, as an
// empty array.
void note_list_failures_to_json(json::JsonWriter& w, std::span<const NoteListFailure> failures) {
  w.key("failures");
  w.begin_array();
  for (const NoteListFailure& failure : failures) {
    w.begin_object();
    w.key("path");
    w.value(failure.path);
    w.key("reason");
    w.value(failure.reason);
    w.end_object();
  }
  w.end_array();
}

std::string note_list_to_json(std::span<const NoteSummary> notes,
                              std::span<const NoteListFailure> failures) {
  json::JsonWriter w;
  w.begin_object();
  w.key("notes");
  w.begin_array();
  for (const NoteSummary& summary : notes) note_summary_to_json(w, summary);
  w.end_array();
  note_list_failures_to_json(w, failures);
  w.end_object();
  return w.take();
}

void review_tasks_to_json(json::JsonWriter& w, std::span<const domain::ReviewTask> tasks) {
  w.key("tasks");
  w.begin_array();
  for (const domain::ReviewTask& task : tasks) {
    w.begin_object();
    w.key("line");
    w.value(task.line);
    w.key("text");
    w.value(task.text);
    w.key("completed");
    w.value(task.completed);
    w.key("sourceLine");
    w.value(task.source_line);
    deadline_to_json(w, task.deadline);
    w.end_object();
  }
  w.end_array();
}

std::string note_review_list_to_json(std::span<const ReviewNote> notes,
                                     std::span<const NoteListFailure> failures) {
  json::JsonWriter w;
  w.begin_object();
  w.key("notes");
  w.begin_array();
  for (const ReviewNote& entry : notes) {
    w.begin_object();
    w.key("note");
    note_summary_to_json(w, entry.note);
    review_tasks_to_json(w, entry.tasks);
    w.end_object();
  }
  w.end_array();
  note_list_failures_to_json(w, failures);
  w.end_object();
  return w.take();
}

// The note's members and "tasks" share one object here, whereas the review list nests the summary
// under "note"; a note member named "tasks" would therefore clash.
std::string review_note_to_json(const EditingNote& note,
                                std::span<const domain::ReviewTask> tasks) {
  json::JsonWriter w;
  w.begin_object();
  editing_note_members_to_json(w, note);
  review_tasks_to_json(w, tasks);
  w.end_object();
  return w.take();
}

}  // namespace tavlo::records
