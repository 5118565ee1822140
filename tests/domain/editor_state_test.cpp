/*
 * Checks the editor state kept per document, which is reading mode, hidden frontmatter and cursor,
 * and the blank daily note. Setters validate and report a message, while getters answer a default
 * for an unknown document. Normalizing builds a whole state from three maps under the same limits.
 */
#include "domain/editor_state.h"

#include <gtest/gtest.h>

#include <string>

namespace tavlo::domain {
namespace {

using namespace std::string_literals;

std::string message_of(const Result<>& r) { return r ? std::string("ok") : r.error().message; }

TEST(EditorState, IdentityLimits) {
  const std::string bad = "Invalid editor document identity";
  struct Case {
    std::string identity;
    std::string expected;
  };
  // An identity has 1 to 4096 bytes and no zero byte. The s suffix keeps the bytes after a zero:
  // without it "a\0b" would shrink to the valid "a".
  const Case cases[] = {
      {std::string(4096, 'x'), "ok"},
      {"notes/a"s, "ok"},
      {std::string(4097, 'x'), bad},
      {""s, bad},
      {"a\0b"s, bad},
      {"\0"s, bad},
  };
  for (const Case& c : cases) {
    EditorStateRecord state;
    EXPECT_EQ(message_of(editor_state_set_reading_mode(state, c.identity, true)), c.expected);
    EXPECT_EQ(message_of(editor_state_set_frontmatter_hidden(state, c.identity, true)), c.expected);
    EXPECT_EQ(message_of(editor_state_set_cursor(state, c.identity, 7)), c.expected);
    if (c.expected != "ok") {
      // A refused call must not leave even an empty entry behind.
      EXPECT_EQ(state, EditorStateRecord{});
    }
  }
}

TEST(EditorState, CursorLimitAndMessageOrder) {
  EditorStateRecord state;
  // The largest cursor is 2^53 - 1; one more is refused and the stored value stays.
  EXPECT_EQ(message_of(editor_state_set_cursor(state, "a", 9'007'199'254'740'991)), "ok");
  EXPECT_EQ(editor_state_get_cursor(state, "a"), 9'007'199'254'740'991u);
  EXPECT_EQ(message_of(editor_state_set_cursor(state, "a", 9'007'199'254'740'992)),
            "Invalid document cursor");
  EXPECT_EQ(editor_state_get_cursor(state, "a"), 9'007'199'254'740'991u);  // unchanged
  // Both arguments are wrong here, and the identity is reported first.
  EXPECT_EQ(message_of(editor_state_set_cursor(state, "", 9'007'199'254'740'992)),
            "Invalid editor document identity");
}

TEST(EditorState, GettersAnswerDefaultsWithoutValidating) {
  EditorStateRecord state;
  // The empty identity, which setters refuse, simply counts as unknown here.
  EXPECT_FALSE(editor_state_get_reading_mode(state, ""));
  EXPECT_FALSE(editor_state_get_frontmatter_hidden(state, ""));
  EXPECT_EQ(editor_state_get_cursor(state, ""), std::nullopt);
  ASSERT_TRUE(editor_state_set_reading_mode(state, "n", true));
  ASSERT_TRUE(editor_state_set_frontmatter_hidden(state, "n", true));
  EXPECT_TRUE(editor_state_get_reading_mode(state, "n"));
  EXPECT_TRUE(editor_state_get_frontmatter_hidden(state, "n"));
  ASSERT_TRUE(editor_state_set_reading_mode(state, "n", false));  // replaces
  EXPECT_FALSE(editor_state_get_reading_mode(state, "n"));
}

TEST(EditorState, NormalizeRebuildsCursorsFirst) {
  // The cursor of b and the empty reading-mode identity are both invalid; the cursor message shows
  // which map is checked first.
  auto r =
      editor_state_normalize({{"a", 1}, {"b", 9'007'199'254'740'992}}, {{"c", true}}, {{"", true}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Invalid document cursor");

  r = editor_state_normalize({{"a", 1}}, {{"c", true}}, {{std::string(4097, 'r'), true}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Invalid editor document identity");

  r = editor_state_normalize({{"a", 1}}, {{"c", true}}, {{"r", false}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->cursors.at("a"), 1u);
  EXPECT_TRUE(r->frontmatter_hidden.at("c"));
  // at() throws on a missing key, so this also shows that a false entry is kept rather than
  // dropped.
  EXPECT_FALSE(r->reading_modes.at("r"));
}

TEST(DailyNoteDocument, BlankNoteOfTheDay) {
  auto date = parse_daily_date("2024-05-01");
  ASSERT_TRUE(date);
  const NoteDocument note =
      new_daily_note_document(*date, Timestamp{1'714'557'600, 500'000'000});  // 10:00:00.5Z
  EXPECT_EQ(note.id, "2024-05-01");
  EXPECT_EQ(note.date, "2024-05-01");
  EXPECT_EQ(note.kind, NoteKind::daily);
  EXPECT_EQ(note.title, std::nullopt);
  EXPECT_EQ(note.content, "");
  // The 500,000,000 nanoseconds appear as three digits, and UTC is written as +00:00, not Z.
  EXPECT_EQ(note.updated_at, "2024-05-01T10:00:00.500+00:00");
  EXPECT_EQ(note.options, NoteOptions{});
}

}  // namespace
}  // namespace tavlo::domain
