/*
 * Decides which ids, daily dates and metadata combinations a note may have. NoteId and DailyDate
 * are built from text only through from_text, which runs the check, and the Result functions turn
 * its text refusal into an Error. validate_note_metadata builds a note from checked parts and
 * validate_note_frontmatter_options then adds the options. check_note_rules applies the same two
 * private rule functions to a finished note, so both routes refuse with the same messages.
 */
#include "domain/note_identity.h"

#include "base/call_counts.h"
#include "domain/note_dates.h"
#include "domain/note_text.h"

namespace tavlo::domain {

namespace {

// Whether `text` may be an id: no separator or control, not blank, "." or "..".
bool sound_note_id(std::string_view text) {
  if (is_blank(text) || text == "." || text == ".." || text.size() > kNoteIdMaxBytes) return false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Most ids are ASCII: a byte below 0x80 is its own character, checked without decoding
    // (a listing checks every note's id).
    if (const auto byte = static_cast<unsigned char>(text[pos]); byte < 0x80) {
      if (byte == '/' || byte == '\\' || byte <= 0x1F || byte == 0x7F) return false;
      ++pos;
      continue;
    }
    const char32_t c = decode_next(text, pos);
    // Past ASCII this refuses the control characters U+0080 to U+009F. The loop has no step of its
    // own here: decode_next moves pos.
    if (c == '/' || c == '\\' || c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
  }
  return true;
}

}  // namespace

std::expected<NoteId, std::string> NoteId::from_text(std::string_view text) {
  count_call(CountedCall::note_id_check);
  // The refusal is made only when refused: a listing checks every note's id.
  if (!sound_note_id(text)) return std::unexpected(std::string(kNoteIdMessage));
  return NoteId(std::string(text));
}

bool is_note_id(std::string_view text) {
  // Counted here because sound_note_id does not count, so a check through either entry adds one.
  count_call(CountedCall::note_id_check);
  return sound_note_id(text);
}

std::expected<DailyDate, std::string> DailyDate::from_text(std::string_view text) {
  // Canonical means: parses, renders back byte for byte, and is exactly ten bytes.
  auto date = parse_civil_date(text);
  // The length and the round trip catch different cases: "+2024-1-05" parses and is ten bytes long
  // but renders as "2024-01-05", while "-0001-01-01" renders back unchanged but is eleven bytes
  // long.
  if (!date || text.size() != 10 || format_civil_date(*date) != text)
    return std::unexpected(std::string(kDailyDateMessage));
  return DailyDate(std::string(text));
}

Result<NoteId> check_note_id(std::string_view id) {
  // The text error becomes the message of an Error.
  return TAVLO_TRY(NoteId::from_text(id));
}

Result<DailyDate> parse_daily_date(std::string_view text) {
  return TAVLO_TRY(DailyDate::from_text(text));
}

bool is_daily_date(std::string_view text) {
  // Only a text of the form "DDDD-DD-DD" is parsed.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (const std::size_t at : {0, 1, 2, 3, 5, 6, 8, 9})
    if (text[at] < '0' || text[at] > '9') return false;
  // A well-shaped text can still name no day, as 2023-02-29 does; the shape test above refuses
  // nothing that from_text accepts.
  return DailyDate::from_text(text).has_value();
}

namespace {

Result<void> check_metadata_rules(std::string_view id, NoteKind kind,
                                  std::optional<std::string_view> date,
                                  std::string_view updated_at) {
  // A date and the daily kind require each other, and the date must then equal the id. The kind is
  // tested first, so a regular note gets its own message even when the date also differs from the
  // id.
  if (date) {
    if (kind == NoteKind::note) return fail("regular note cannot have a daily date");
    if (id != *date) return fail("daily note identity must match its date");
  } else if (kind == NoteKind::daily) {
    return fail("daily note identity must match its date");
  }
  if (!is_rfc3339(updated_at)) return fail("note update time must be RFC 3339");
  return {};
}

Result<void> check_option_rules(const NoteOptions& options) {
  if (options.toc_depth && (*options.toc_depth < 1 || *options.toc_depth > 6))
    return fail("Table of contents depth must be between 1 and 6");
  if (options.tavlo && options.tavlo->pending_decision &&
      !is_rfc3339(options.tavlo->pending_decision->detected_at))
    return fail("pending decision detection time must be RFC 3339");
  return {};
}

}  // namespace

Result<NoteDocument> validate_note_metadata(NoteId id, NoteKind kind,
                                            std::optional<std::string> title,
                                            std::optional<DailyDate> date, NoteBody content,
                                            std::string updated_at) {
  // The view into date is used only during this call, and the parts are moved into the document
  // only after the rules hold.
  TAVLO_TRY(check_metadata_rules(
      id.text(), kind, date ? std::optional<std::string_view>(date->text()) : std::nullopt,
      updated_at));
  NoteDocument document;
  document.id = id.str();
  document.kind = kind;
  document.title = std::move(title);
  if (date) document.date = date->str();
  document.content = std::move(content);
  document.updated_at = std::move(updated_at);
  return document;
}

Result<NoteDocument> validate_note_frontmatter_options(NoteDocument document, NoteOptions options) {
  TAVLO_TRY(check_option_rules(options));
  document.options = std::move(options);
  return document;
}

Result<void> check_note_rules(const NoteDocument& note) {
  // is_daily_date accepts exactly what parse_daily_date accepts, so the second call is sure to
  // fail here and its error() may be read.
  if (note.date && !is_daily_date(*note.date))
    return std::unexpected(parse_daily_date(*note.date).error());
  TAVLO_TRY(check_metadata_rules(note.id, note.kind, note.date, note.updated_at));
  return check_option_rules(note.options);
}

NoteDocument stamp_note_updated_at(NoteDocument document, OffsetTime time) {
  document.updated_at = format_rfc3339(time);
  return document;
}

}  // namespace tavlo::domain
