#pragma once
// The note file: one UTF-8 file per note, "notes/{id}.md" for a regular note and
// "daily/{date}.md" for a daily note. Byte layout of a written file:
//
//   "---\n"  front matter (a YAML block mapping, ends with "\n")  "---\n"  "\n"  body
//
// The body is the note's Markdown as given (see the file style below); nothing is appended.
// Front-matter keys are written in a fixed order: the options that are set (tocDepth, project,
// pinned, tavlo), id, kind, title and date when set, updated_at, then the keys other tools wrote,
// in their order and as the lines the file had, comments included
// (records::kept_front_matter_text).
//
// Files of other editors are read and written back in their own spelling (NoteFileStyle): a
// leading UTF-8 byte-order mark is not part of the note and is written again; marker lines may
// end with CR LF; a file whose first line ends with CR LF is written with CR LF line ends
// throughout, the body the UI sends with LF included, so the kept keys' CR LF lines stay byte
// for byte. Files Tavlo creates have LF line ends and no byte-order mark.
//
// Reading splits after an opening "---" line at the first following "---" line (either line
// break ends a marker line) and drops exactly one line break after the closing line. Reading and
// resolving never write or delete anything.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/storage/garden/garden_root.h"
#include "base/error.h"
#include "base/file_read.h"
#include "domain/note_document.h"

namespace tavlo::app {

class VerifiedGarden;

inline constexpr std::string_view kNotesDir = "notes";
inline constexpr std::string_view kDailyDir = "daily";

// A note file longer than this is refused unread by listing, loading and saving. A synchronized
// note is limited to 360 KiB anyway; this leaves room for notes that other tools wrote.
inline constexpr FileReadLimit kNoteFileLimit{kNoteFileBytes, "note files"};
// The most a note's text grows when a YAML record holds it: a control character is written as
// "\xNN". Files that hold note texts derive their limits from the two, so that whatever holds
// the largest note Tavlo writes can be read back.
inline constexpr std::uint64_t kYamlTextGrowth = 4;
// The limit of a file that holds `texts` note texts, each as a YAML record writes it.
constexpr FileReadLimit note_texts_limit(std::uint64_t texts, std::string_view what) {
  return FileReadLimit{kNoteFileLimit.max_bytes * kYamlTextGrowth * texts, what};
}

// Nothing, or the refusal of a note file of `size` bytes at `path` that reading would refuse:
// "Note too large to save: {path} would exceed the 16 MiB limit for note files" (kind
// limit_exceeded). Every note write checks this before it writes anything, so the app never
// writes a note it cannot read back.
Result<void> check_note_file_size(std::string_view path, std::uint64_t size);
// The same for the file note_file_text(note) makes (measured without making it), at the path a
// note of that id and date is written to.
Result<void> check_note_size(const domain::NoteDocument& note);

// The last "/"-separated part of `path` up to its last "." ("notes/my.note.md" -> "my.note"; a
// part without "." is taken whole).
std::string_view garden_path_stem(std::string_view path);

// The note that `text`, read from the Garden path `path`, holds. `daily_hint` is the daily date
// a caller expects; without one it comes from the file name when that is a "YYYY-MM-DD" date.
// A missing id is the file name's stem (and must equal it when present); a missing updated_at is
// the current UTC time.
Result<domain::NoteDocument> parse_note_file(std::string_view path, std::string_view text,
                                             std::optional<std::string_view> daily_hint = {});

// The same for the bytes of a whole file, taken over: the body stays where it was read.
Result<domain::NoteDocument> parse_note_file_bytes(std::string_view path, std::string bytes);

// The front matter with only the newest of several "updated_at:" lines (compared as instants;
// the later line wins a tie), or unchanged when it holds fewer than two.
Result<std::string> pick_newest_updated_at(std::string_view front_matter);

// The note unchanged when every note rule holds, else the first broken rule's message.
Result<domain::NoteDocument> validate_note_document(domain::NoteDocument note);

// "---\n", the front matter, "---\n\n": the whole file but its body, with LF line ends.
Result<std::string> render_note_file(const domain::NoteDocument& note);

// The whole file of `note`: render_note_file and the content, in the note's file style.
Result<std::string> note_file_text(const domain::NoteDocument& note);

// Whether `text`, a whole note file, holds `content` as its body: byte for byte, or with the CR LF
// line ends a file in that style writes it with. False for text that is no note file.
bool note_file_holds_body(std::string_view text, std::string_view content);

// "daily/{date}.md"; `date` must already be a valid daily date.
std::string daily_note_path(std::string_view date);

// The Garden path of the file holding the note `id`: "notes/{id}.md", except that for a date
// identity it is "daily/{id}.md" when that file exists. Both existing is refused with
// "Conflicting note files: {daily} and {notes}. Neither file was changed."
Result<std::string> note_file_path(const GardenRoot& root, std::string_view id);
Result<std::string> note_file_path(const VerifiedGarden& garden, std::string_view id);

// Reads the Garden file `path` (at most kNoteFileLimit; "Note is not UTF-8: {path}" when it is
// not UTF-8) and parses it.
Result<domain::NoteDocument> read_note_file(const GardenRoot& root, std::string_view path,
                                            std::optional<std::string_view> daily_hint = {});
Result<domain::NoteDocument> read_note_file(const VerifiedGarden& garden, std::string_view path,
                                            std::optional<std::string_view> daily_hint = {});
// The bytes read_note_file parses: at most kNoteFileLimit, refused when they are not UTF-8.
Result<std::string> read_note_file_text(const VerifiedGarden& garden, std::string_view path);

}  // namespace tavlo::app
