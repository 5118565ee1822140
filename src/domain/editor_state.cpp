/*
 * Stores per-document view state in three independent maps and builds blank daily notes. Each
 * write passes through a setter that checks the identity before touching its map, and loading a
 * saved state goes through the same setters, so stored and freshly set entries obey the same
 * rules. Reads skip the checks and fall back to a default when there is no entry.
 */
#include "domain/editor_state.h"

#include <utility>

namespace tavlo::domain {

namespace {

Result<> check_identity(std::string_view identity) {
  // The limit counts bytes, not characters, so non-ASCII identities reach it sooner.
  if (identity.empty() || identity.size() > kMaxEditorDocumentIdentityBytes ||
      identity.find('\0') != std::string_view::npos) {
    return fail("Invalid editor document identity");
  }
  return {};
}

template <class Map>
auto lookup(const Map& map, std::string_view identity) -> std::optional<typename Map::mapped_type> {
  // These maps use the default string ordering, which cannot search by string_view, hence the
  // temporary key.
  const auto it = map.find(std::string(identity));
  if (it == map.end()) return std::nullopt;
  return it->second;
}

}  // namespace

bool editor_state_get_reading_mode(const EditorStateRecord& state, std::string_view identity) {
  return lookup(state.reading_modes, identity).value_or(false);
}

bool editor_state_get_frontmatter_hidden(const EditorStateRecord& state,
                                         std::string_view identity) {
  return lookup(state.frontmatter_hidden, identity).value_or(false);
}

std::optional<std::uint64_t> editor_state_get_cursor(const EditorStateRecord& state,
                                                     std::string_view identity) {
  // Stays empty when nothing was stored, so the caller can tell "no cursor" from position 0; the
  // two flags merge absent with false.
  return lookup(state.cursors, identity);
}

Result<> editor_state_set_reading_mode(EditorStateRecord& state, std::string identity, bool on) {
  TAVLO_TRY(check_identity(identity));
  // Storing false keeps an entry: the getter answers as if it were absent, but comparing two
  // records tells them apart.
  state.reading_modes.insert_or_assign(std::move(identity), on);
  return {};
}

Result<> editor_state_set_frontmatter_hidden(EditorStateRecord& state, std::string identity,
                                             bool hidden) {
  TAVLO_TRY(check_identity(identity));
  state.frontmatter_hidden.insert_or_assign(std::move(identity), hidden);
  return {};
}

Result<> editor_state_set_cursor(EditorStateRecord& state, std::string identity,
                                 std::uint64_t position) {
  TAVLO_TRY(check_identity(identity));
  // The largest accepted position is 9007199254740991.
  if (position >= kMaxDocumentCursorExclusive) return fail("Invalid document cursor");
  state.cursors.insert_or_assign(std::move(identity), position);
  return {};
}

Result<EditorStateRecord> editor_state_normalize(std::map<std::string, std::uint64_t> cursors,
                                                 std::map<std::string, bool> frontmatter_hidden,
                                                 std::map<std::string, bool> reading_modes) {
  // Filled locally, so a refusal partway through never hands out a half-built state.
  EditorStateRecord state;
  for (auto& [identity, position] : cursors) {
    TAVLO_TRY(editor_state_set_cursor(state, identity, position));
  }
  for (auto& [identity, hidden] : frontmatter_hidden) {
    TAVLO_TRY(editor_state_set_frontmatter_hidden(state, identity, hidden));
  }
  for (auto& [identity, on] : reading_modes) {
    TAVLO_TRY(editor_state_set_reading_mode(state, identity, on));
  }
  return state;
}

NoteDocument new_daily_note_document(const DailyDate& date, Timestamp now) {
  NoteDocument note;
  // The id and the date share the same text; fields not set here keep the defaults of
  // NoteDocument.
  note.id = date.str();
  note.date = date.str();
  note.kind = NoteKind::daily;
  note.updated_at = format_rfc3339(now);
  return note;
}

}  // namespace tavlo::domain
