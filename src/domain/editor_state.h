#pragma once
// How the UI last showed each document (cursor, front matter hidden, reading mode), keyed by the
// UI's own document identity, and the blank daily note opened when a day has no file yet.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "domain/note_document.h"
#include "domain/note_identity.h"

namespace tavlo::domain {

inline constexpr std::size_t kMaxEditorDocumentIdentityBytes = 4096;
// Positions travel to the UI as JSON numbers: only integers below 2^53 are exact there.
inline constexpr std::uint64_t kMaxDocumentCursorExclusive = std::uint64_t{1} << 53;

// Maps ordered by identity (byte order). Built only through the setters, so every key is a valid
// identity and every cursor a valid position.
struct EditorStateRecord {
  std::map<std::string, std::uint64_t> cursors;
  std::map<std::string, bool> frontmatter_hidden;
  std::map<std::string, bool> reading_modes;

  bool operator==(const EditorStateRecord&) const = default;
};

// Getters never validate: an identity that could never be stored simply has no entry.
bool editor_state_get_reading_mode(const EditorStateRecord& state, std::string_view identity);
bool editor_state_get_frontmatter_hidden(const EditorStateRecord& state, std::string_view identity);
std::optional<std::uint64_t> editor_state_get_cursor(const EditorStateRecord& state,
                                                     std::string_view identity);

// Insert or replace. "Invalid editor document identity" unless the identity is 1 to 4096 bytes
// without NUL; the cursor setter then refuses a position of 2^53 or more with "Invalid document
// cursor". A refusal leaves the state unchanged.
Result<> editor_state_set_reading_mode(EditorStateRecord& state, std::string identity, bool on);
Result<> editor_state_set_frontmatter_hidden(EditorStateRecord& state, std::string identity,
                                             bool hidden);
Result<> editor_state_set_cursor(EditorStateRecord& state, std::string identity,
                                 std::uint64_t position);

// Rebuilds a state read from the file through the setters: all cursors, then all front-matter
// flags, then all reading modes, each in key order. The first refusal is the result.
Result<EditorStateRecord> editor_state_normalize(std::map<std::string, std::uint64_t> cursors,
                                                 std::map<std::string, bool> frontmatter_hidden,
                                                 std::map<std::string, bool> reading_modes);

// The unsaved, empty daily note of `date`, stamped with `now` in UTC.
NoteDocument new_daily_note_document(const DailyDate& date, Timestamp now);

}  // namespace tavlo::domain
