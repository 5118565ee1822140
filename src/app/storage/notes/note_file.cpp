#include "app/storage/notes/note_file.h"

#include <algorithm>
#include <vector>

#include "app/storage/garden/garden_path.h"
#include "app/storage/notes/valid_note.h"
#include "app/storage/notes/verified_garden.h"
#include "base/call_counts.h"
#include "base/time.h"
#include "base/utf8.h"
#include "domain/note_identity.h"
#include "domain/note_text.h"
#include "records/note/front_matter_scan.h"
#include "records/note/note_document_records.h"

namespace tavlo::app {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kMarker = "---";
constexpr std::string_view kOpening = "---\n";
constexpr std::string_view kUpdatedAtKey = "updated_at:";
constexpr std::string_view kFrontMatterPrefix = "invalid note front matter: ";

std::unexpected<Error> front_matter_error(std::string_view detail) {
  std::string message(kFrontMatterPrefix);
  message += detail;
  return fail(ErrorKind::invalid_input, std::move(message));
}

// The length of the line break at `at` of `text`: 1 for LF, 2 for CR LF, 0 for none.
std::size_t line_break_at(std::string_view text, std::size_t at) {
  if (at >= text.size()) return 0;
  if (text[at] == '\n') return 1;
  return text.substr(at).starts_with("\r\n") ? 2 : 0;
}

struct SplitFile {
  std::optional<std::string_view> front_matter;  // none: the file has no front matter
  std::string_view front_matter_end;             // the line break after its last line
  std::string_view body;
  domain::NoteFileStyle style;
};

// Files of other editors may begin with a byte-order mark and end their lines with CR LF, the
// marker lines included, or mix both line ends; either break ends a marker line.
Result<SplitFile> split_note_file(std::string_view text) {
  SplitFile out;
  if (text.starts_with(kByteOrderMark)) {
    out.style.byte_order_mark = true;
    text.remove_prefix(kByteOrderMark.size());
  }
  const std::size_t first_break = text.find('\n');
  out.style.crlf =
      first_break != std::string_view::npos && first_break > 0 && text[first_break - 1] == '\r';
  const std::size_t opening = text.starts_with(kMarker) ? line_break_at(text, kMarker.size()) : 0;
  if (opening == 0) {
    out.body = text;
    return out;
  }
  const std::string_view rest = text.substr(kMarker.size() + opening);
  for (std::size_t at = rest.find("\n---"); at != std::string_view::npos;
       at = rest.find("\n---", at + 1)) {
    const std::size_t closing = line_break_at(rest, at + 1 + kMarker.size());
    if (closing == 0) continue;
    const std::size_t end = at > 0 && rest[at - 1] == '\r' ? at - 1 : at;
    out.front_matter = rest.substr(0, end);
    out.front_matter_end = rest.substr(end, at + 1 - end);
    out.body = rest.substr(at + 1 + kMarker.size() + closing);
    out.body.remove_prefix(line_break_at(out.body, 0));
    return out;
  }
  return fail(ErrorKind::invalid_input, "note front matter is not closed");
}

// Every LF not already after a CR gets one; lone CRs stay as they are.
std::string with_crlf_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

std::string_view trim_ascii(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const std::size_t start = s.find_first_not_of(kSpace);
  if (start == std::string_view::npos) return {};
  return s.substr(start, s.find_last_not_of(kSpace) - start + 1);
}

std::string notes_path_text(std::string_view id) {
  std::string path(kNotesDir);
  path += '/';
  path += id;
  path += ".md";
  return path;
}

}  // namespace

std::string_view garden_path_stem(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(0, dot);
}

Result<std::string> pick_newest_updated_at(std::string_view front_matter) {
  struct Line {
    std::string_view text;
    bool update = false;
  };
  std::vector<Line> lines;
  std::size_t updates = 0;
  std::size_t start = 0;
  while (start <= front_matter.size()) {
    std::size_t end = front_matter.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = front_matter.size();
    std::string_view line = front_matter.substr(start, end - start);
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    const bool update = line.starts_with(kUpdatedAtKey);
    updates += update ? 1 : 0;
    if (!last || !line.empty()) lines.push_back(Line{line, update});
    if (last) break;
    start = end + 1;
  }
  if (updates < 2) return std::string(front_matter);

  std::size_t newest = 0;  // index into lines
  std::optional<Timestamp> newest_time;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].update) continue;
    const std::string_view value = trim_ascii(lines[i].text.substr(kUpdatedAtKey.size()));
    auto scalar = records::yaml::read_yaml<std::string>(value);
    if (!scalar) return front_matter_error(scalar.error().text());
    const std::optional<Timestamp> time = parse_rfc3339(*scalar);
    if (!time) return front_matter_error("note update time must be RFC 3339");
    if (!newest_time || *time >= *newest_time) {
      newest_time = time;
      newest = i;
    }
  }
  std::string out;
  out.reserve(front_matter.size());
  bool first = true;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].update && i != newest) continue;
    if (!first) out += '\n';
    out += lines[i].text;
    first = false;
  }
  return out;
}

namespace {

// The note's id checked as check_note_id checks it (not again when it is `known`'s text), then
// the other rules, where the note is: nothing of it is copied or rebuilt. With `made`, an id
// that is not `known`'s is made into it.
Result<void> check_note(const domain::NoteDocument& note, const domain::NoteId* known,
                        std::optional<domain::NoteId>* made = nullptr) {
  if (known == nullptr || note.id != known->text()) {
    if (made != nullptr) {
      made->emplace(TAVLO_TRY(domain::check_note_id(note.id)));
    } else if (!domain::is_note_id(note.id)) {
      return std::unexpected(domain::check_note_id(note.id).error());
    }
  }
  return domain::check_note_rules(note);
}

}  // namespace

Result<ValidNote> validate_note(domain::NoteDocument note, const domain::NoteId* known) {
  std::optional<domain::NoteId> made;
  TAVLO_TRY(check_note(note, known, &made));
  return ValidNote{made ? std::move(*made) : *known, std::move(note)};
}

Result<domain::NoteDocument> validate_note_document(domain::NoteDocument note) {
  TAVLO_TRY(check_note(note, nullptr));
  return note;
}

namespace {

// `owner`, when given, holds the bytes `text` views and is given up: the body becomes the
// note's content in place, which spares a copy of every note a listing reads. The note is
// built field by field where it will stay and checked there: a listing parses every note.
Result<domain::NoteDocument> parse_note(std::string_view path, std::string_view text,
                                        std::optional<std::string_view> daily_hint,
                                        const domain::NoteId* known, std::string* owner = nullptr,
                                        std::optional<domain::NoteId>* made = nullptr) {
  count_call(CountedCall::note_file_parse);
  const SplitFile split = TAVLO_TRY(split_note_file(text));

  // The common form, scanned cheaply, has one update time and no kept keys.
  std::optional<records::Metadata> metadata =
      split.front_matter ? records::scan_simple_note_metadata(*split.front_matter) : std::nullopt;
  std::string kept_front_matter;
  if (!metadata) {
    metadata.emplace();
    if (split.front_matter && !domain::is_blank(*split.front_matter)) {
      std::string repaired = TAVLO_TRY(pick_newest_updated_at(*split.front_matter));
      auto read = records::note_metadata_from_yaml(repaired);
      if (!read) return front_matter_error(read.error().text());
      *metadata = std::move(*read);
      if (!metadata->kept.empty()) {
        // The kept keys' lines are taken with the line break that ends the front matter in the
        // file, so the last key's block is whole (a kept trailing blank line included).
        repaired += split.front_matter_end;
        kept_front_matter = records::kept_front_matter_text(repaired, metadata->kept);
      }
    }
  }

  const std::string_view stem = garden_path_stem(path);
  domain::NoteDocument note;
  note.options = std::move(metadata->options);
  note.kind = metadata->kind ? *metadata->kind
              : (daily_hint || metadata->date || domain::is_daily_date(stem))
                  ? domain::NoteKind::daily
                  : domain::NoteKind::note;
  if (metadata->date) {
    note.date = std::move(metadata->date);
  } else if (note.kind == domain::NoteKind::daily) {
    // The date a caller expects, else the file name's when it is a date.
    if (daily_hint) {
      note.date.emplace(*daily_hint);
    } else if (domain::is_daily_date(stem)) {
      note.date.emplace(stem);
    }
  }
  note.id = metadata->id ? std::move(*metadata->id) : std::string(stem);
  if (owner != nullptr) {
    // Nothing views the text below this point. The body ends the file: it is kept where it
    // was read, behind the front matter, rather than moved to the bytes' start.
    const auto offset = static_cast<std::size_t>(split.body.data() - owner->data());
    const std::size_t length = split.body.size();
    if (offset + length == owner->size()) {
      note.content = domain::NoteBody::within(std::move(*owner), offset);
    } else {
      owner->erase(0, offset);
      owner->resize(length);
      note.content = std::move(*owner);
    }
  } else {
    note.content = std::string(split.body);
  }
  note.updated_at =
      metadata->updated_at ? std::move(*metadata->updated_at) : format_rfc3339(now_utc());
  note.title = std::move(metadata->title);
  note.kept_front_matter = std::move(kept_front_matter);
  note.file_style = split.style;

  TAVLO_TRY(check_note(note, known, made));
  if (note.id != stem) return fail("note identity does not match its filename");
  return note;
}

// The parse with its id as a NoteId: `known` when the note has its text, else the one its check
// made.
Result<ValidNote> parse_valid(std::string_view path, std::string_view text,
                              const domain::NoteId* known) {
  std::optional<domain::NoteId> made;
  domain::NoteDocument note =
      TAVLO_TRY(parse_note(path, text, std::nullopt, known, nullptr, &made));
  return ValidNote{made ? std::move(*made) : *known, std::move(note)};
}

}  // namespace

Result<domain::NoteDocument> parse_note_file(std::string_view path, std::string_view text,
                                             std::optional<std::string_view> daily_hint) {
  return parse_note(path, text, daily_hint, nullptr);
}

Result<domain::NoteDocument> parse_note_file_bytes(std::string_view path, std::string bytes) {
  const std::string_view text = bytes;
  return parse_note(path, text, std::nullopt, nullptr, &bytes);
}

Result<ValidNote> parse_valid_note_file(std::string_view path, std::string_view text,
                                        const domain::NoteId* known) {
  return parse_valid(path, text, known);
}

Result<domain::NoteDocument> parse_note_file(const domain::NoteId& known, std::string_view path,
                                             std::string_view text) {
  return parse_note(path, text, std::nullopt, &known);
}

Result<std::string> render_note_file(const domain::NoteDocument& note) {
  const std::string yaml = TAVLO_TRY(records::note_front_matter_to_yaml(note));
  std::string out;
  out.reserve(kOpening.size() + yaml.size() + 6);
  out += kOpening;
  out += yaml;
  if (!out.ends_with('\n')) out += '\n';
  out += "---\n\n";
  return out;
}

bool note_file_holds_body(std::string_view text, std::string_view content) {
  const auto split = split_note_file(text);
  if (!split) return false;
  if (split->body == content) return true;
  return split->style.crlf && split->body == with_crlf_line_ends(content);
}

Result<void> check_note_file_size(std::string_view path, std::uint64_t size) {
  if (size <= kNoteFileLimit.max_bytes) return {};
  return fail(ErrorKind::limit_exceeded, "Note too large to save: " + std::string(path) +
                                             " would exceed the " +
                                             file_limit_text(kNoteFileLimit.max_bytes) +
                                             " limit for " + std::string(kNoteFileLimit.what));
}

Result<void> check_note_size(const domain::NoteDocument& note) {
  const std::string head = TAVLO_TRY(render_note_file(note));
  std::uint64_t size = head.size() + note.content.size();
  if (note.file_style.crlf) {
    // with_crlf_line_ends puts a CR before every LF that has none.
    size += static_cast<std::uint64_t>(std::ranges::count(head, '\n'));
    for (std::size_t i = note.content.find('\n'); i != std::string::npos;
         i = note.content.find('\n', i + 1)) {
      if (i == 0 || note.content[i - 1] != '\r') ++size;
    }
  }
  if (note.file_style.byte_order_mark) size += kByteOrderMark.size();
  return check_note_file_size(note.date ? daily_note_path(*note.date) : notes_path_text(note.id),
                              size);
}

Result<std::string> note_file_text(const domain::NoteDocument& note) {
  std::string text = TAVLO_TRY(render_note_file(note));
  text += note.content;
  if (note.file_style.crlf) text = with_crlf_line_ends(text);
  if (note.file_style.byte_order_mark) text.insert(0, kByteOrderMark);
  return text;
}

std::string daily_note_path(std::string_view date) {
  std::string path(kDailyDir);
  path += '/';
  path += date;
  path += ".md";
  return path;
}

Result<std::string> note_file_path(const VerifiedGarden& garden, std::string_view id) {
  std::string notes_path = TAVLO_TRY(normalize_garden_path(notes_path_text(id)));
  if (!domain::is_daily_date(id)) return notes_path;
  std::string daily_path = daily_note_path(id);
  if (!TAVLO_TRY(garden.exists(daily_path))) return notes_path;
  if (TAVLO_TRY(garden.exists(notes_path))) {
    return fail("Conflicting note files: " + daily_path + " and " + notes_path +
                ". Neither file was changed.");
  }
  return daily_path;
}

Result<std::string> note_file_path(const GardenRoot& root, std::string_view id) {
  const VerifiedGarden garden = TAVLO_TRY(VerifiedGarden::open(root));
  return note_file_path(garden, id);
}

Result<std::string> read_note_file_text(const VerifiedGarden& garden, std::string_view path) {
  std::string bytes = TAVLO_TRY(garden.read(path, kNoteFileLimit));
  if (!is_valid_utf8(bytes)) return fail("Note is not UTF-8: " + std::string(path));
  return bytes;
}

Result<domain::NoteDocument> read_note_file(const VerifiedGarden& garden, std::string_view path,
                                            std::optional<std::string_view> daily_hint) {
  const std::string bytes = TAVLO_TRY(read_note_file_text(garden, path));
  return parse_note_file(path, bytes, daily_hint);
}

Result<domain::NoteDocument> read_note_file(const GardenRoot& root, std::string_view path,
                                            std::optional<std::string_view> daily_hint) {
  const VerifiedGarden garden = TAVLO_TRY(VerifiedGarden::open(root));
  return read_note_file(garden, path, daily_hint);
}

Result<ValidNote> read_valid_note_file(const GardenRoot& root, const domain::NoteId& id,
                                       std::string_view path) {
  const VerifiedGarden garden = TAVLO_TRY(VerifiedGarden::open(root));
  const std::string bytes = TAVLO_TRY(read_note_file_text(garden, path));
  return parse_valid_note_file(path, bytes, &id);
}

}  // namespace tavlo::app
