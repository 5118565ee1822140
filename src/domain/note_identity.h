#pragma once
// Note identities, daily dates and the consistency of a note's metadata. Every refusal is one
// user-facing message that callers answer unchanged.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"
#include "domain/note_document.h"
#include "domain/rfc3339.h"

namespace tavlo::domain {

// An identity accepted by check_note_id: usable as one file-name component. The text is kept
// exactly as given (never trimmed or case-folded).
class NoteId {
 public:
  static std::expected<NoteId, std::string> from_text(std::string_view text);
  std::string_view text() const { return text_; }
  const std::string& str() const { return text_; }
  bool operator==(const NoteId&) const = default;

 private:
  explicit NoteId(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// A canonical "YYYY-MM-DD" calendar date, years 0000 to 9999.
class DailyDate {
 public:
  static std::expected<DailyDate, std::string> from_text(std::string_view text);
  std::string_view text() const { return text_; }
  const std::string& str() const { return text_; }
  bool operator==(const DailyDate&) const = default;

 private:
  explicit DailyDate(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// The longest note id, in bytes: "{id}.md" must be one file name, and file systems allow 255
// bytes for one.
inline constexpr std::size_t kNoteIdMaxBytes = 255 - 3;
inline constexpr std::string_view kNoteIdMessage = "note id must be a non-empty filename component";
inline constexpr std::string_view kDailyDateMessage = "daily date must be a valid YYYY-MM-DD date";

Result<NoteId> check_note_id(std::string_view id);
// Whether check_note_id accepts `id`, without making the id or the refusal.
bool is_note_id(std::string_view id);
Result<DailyDate> parse_daily_date(std::string_view text);
// Whether parse_daily_date accepts `text`, without making its refusal: a listing asks it of
// every note's name, nearly none of them dates.
bool is_daily_date(std::string_view text);

// Builds the note from its parts (options at their defaults) once kind, date and update time
// agree. `date` must already have passed parse_daily_date.
Result<NoteDocument> validate_note_metadata(NoteId id, NoteKind kind,
                                            std::optional<std::string> title,
                                            std::optional<DailyDate> date, NoteBody content,
                                            std::string updated_at);

// Installs `options` into `document` after checking the table-of-contents depth and the
// detection time of a pending decision.
Result<NoteDocument> validate_note_frontmatter_options(NoteDocument document, NoteOptions options);

// The rules of validate_note_metadata and validate_note_frontmatter_options checked on a whole
// note where it is, in their order and with their messages, the daily date's form first: the
// first broken rule's error. The id is not checked (see check_note_id).
Result<void> check_note_rules(const NoteDocument& note);

// Replaces updated_at with `time` in RFC 3339 form at its offset.
NoteDocument stamp_note_updated_at(NoteDocument document, OffsetTime time);

}  // namespace tavlo::domain
