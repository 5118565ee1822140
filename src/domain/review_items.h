#pragma once
// Review items: the Markdown task-list items of a note ("- [ ] Pay rent @due(2024-05-01)")
// with their due dates.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "domain/note_document.h"
#include "domain/note_identity.h"

namespace tavlo::domain {

enum class ReviewDeadlineReason { invalidDate, malformed, ambiguous };

// "invalidDate", "malformed" or "ambiguous".
std::string_view review_deadline_reason_name(ReviewDeadlineReason reason);

struct NoReviewDeadline {
  bool operator==(const NoReviewDeadline&) const = default;
};

// No due marker, a valid due date, or a marker that cannot be used.
using ReviewDeadline = std::variant<NoReviewDeadline, DailyDate, ReviewDeadlineReason>;

struct ReviewTask {
  std::uint64_t line = 0;   // 1-based line of the task marker
  std::string text;         // the line after the box, trimmed; never empty
  bool completed = false;   // "[x]" or "[X]"
  std::string source_line;  // the whole line without its line feed and trailing CRs
  ReviewDeadline deadline;
  bool operator==(const ReviewTask&) const = default;
};

// The tasks of the note's content in text order (nested items included). Markers in code
// blocks are no tasks; due markers inside code, links, images and HTML elements do not count.
std::vector<ReviewTask> extract_review_items(const NoteDocument& note);
std::vector<ReviewTask> extract_review_items(std::string_view markdown);

// Accepts only a canonical "YYYY-MM-DD" calendar date.
Result<DailyDate> check_review_deadline(std::string_view text);

}  // namespace tavlo::domain
