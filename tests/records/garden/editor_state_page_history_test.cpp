// "editor-state.yaml" and "page-history.yaml": reading, the rules applied after reading, the
// written form, and the page history answer.

#include <gtest/gtest.h>

#include "records/garden/editor_state_record.h"
#include "records/garden/page_history_record.h"
#include "support/files.h"

namespace tavlo::records {
namespace {

std::string fixture(const std::string& name) {
  return tavlo::testing::fixture_text("records/garden/" + name);
}

TEST(EditorStateRecord, ReadsAFileWrittenByHandAndWritesItInOrder) {
  // The reader applies its rules before it returns, so the state compared below is already cleaned
  // up and the text written from it differs from the hand-written file.
  auto state = editor_state_from_file_text(fixture("editor-state.yaml"));
  ASSERT_TRUE(state) << state.error().message;
  // A repeated identity keeps its later value; an empty value is an empty map; the unknown key
  // is dropped.
  EXPECT_EQ(state->cursors, (DocumentCursors{{"doc-a", 7}}));
  EXPECT_TRUE(state->frontmatter_hidden.empty());
  EXPECT_EQ(state->reading_modes, (DocumentFlags{{"doc-a", false}, {"doc-b", true}}));
  EXPECT_EQ(editor_state_record_to_yaml(*state),
            "cursors:\n  doc-a: 7\nfrontmatter_hidden: {}\nreading_modes:\n  doc-a: false\n"
            "  doc-b: true\n");
}

TEST(EditorStateRecord, OnlyReadingModesGivesAllThreeKeysBack) {
  // The two absent maps are written as {} so that the file on disk has all three keys.
  auto state = editor_state_from_file_text("reading_modes:\n  z: true\n");
  ASSERT_TRUE(state);
  EXPECT_EQ(editor_state_record_to_yaml(*state),
            "cursors: {}\nfrontmatter_hidden: {}\nreading_modes:\n  z: true\n");
  EXPECT_EQ(editor_state_record_to_yaml({}),
            "cursors: {}\nfrontmatter_hidden: {}\nreading_modes: {}\n");
  // A key with nothing after it is an empty map here, though an explicit ~ in the same place is
  // refused, as the Errors test shows.
  for (const char* empty : {"---\n", "cursors:\n"}) {
    EXPECT_EQ(editor_state_from_file_text(empty), domain::EditorStateRecord{}) << empty;
  }
}

TEST(EditorStateRecord, FlagsAreWrittenInAscendingByteOrder) {
  // The order follows byte values: B is 0x42, a is 0x61, b is 0x62, and the accented key starts
  // with 0xC3. Capitals therefore come before small letters, and text outside ASCII comes last.
  DocumentFlags flags{{"\xc3\xa9t\xc3\xa9", true}, {"b", false}, {"B", true}, {"a b", true}};
  yaml::OutNode root;
  root.kind = yaml::OutNode::Kind::map;
  document_flags_to_yaml(root, "reading_modes", flags);
  // An empty map still adds its key, after the one written before it.
  document_flags_to_yaml(root, "frontmatter_hidden", {});
  EXPECT_EQ(yaml::emit_yaml(root),
            "reading_modes:\n  B: true\n  a b: true\n  b: false\n  \xc3\xa9t\xc3\xa9: true\n"
            "frontmatter_hidden: {}\n");
}

TEST(EditorStateRecord, WrittenTextReadsBackTheSame) {
  domain::EditorStateRecord state;
  // Unquoted, these identities would be read as a number, a null or a nested mapping, so the
  // writer has to quote them. 9007199254740991 is 2^53 - 1, the largest cursor accepted.
  state.cursors = {{"123", 9007199254740991}, {"null", 0}, {"a: b", 4}, {"'q'", 1}};
  state.frontmatter_hidden = {{"true", true}, {"~", false}};
  // An identity of 4096 characters is still accepted; the Errors test refuses 4097. At this length
  // the key also needs the explicit "? key" form, so the writer has to produce it for the text to
  // be readable.
  state.reading_modes = {{"- x", true}, {"#c", false}, {std::string(4096, 'k'), true}};
  EXPECT_EQ(editor_state_from_file_text(editor_state_record_to_yaml(state)), state);
}

TEST(EditorStateRecord, Errors) {
  const std::string long_id(4097, 'x');
  // A null message marks a text that must be read successfully. Those cases sit next to the
  // failures they border on: cursor 9007199254740991 passes and 9007199254740992 does not. Faults
  // found while parsing give the path and position, but the rules applied afterwards, on cursors
  // and identities, give only their own sentence.
  const struct {
    std::string text;
    const char* message;
  } cases[] = {
      {"cursors:\n  a: 9007199254740991\n", nullptr},
      // No document at all is damage, never an empty state; an empty document is one.
      {"", "Invalid editor-state.yaml: EOF while parsing a value"},
      {"  \n# only a comment\n", "Invalid editor-state.yaml: EOF while parsing a value"},
      {"---\n", nullptr},
      {"cursors:\n  a: 9007199254740992\n", "Invalid editor-state.yaml: Invalid document cursor"},
      // Keys of more than 1024 characters must be written in the explicit "? key" form.
      {"cursors:\n  ? " + long_id + "\n  : 1\n",
       "Invalid editor-state.yaml: Invalid editor document identity"},
      {"reading_modes:\n  '': true\n",
       "Invalid editor-state.yaml: Invalid editor document identity"},
      {"cursors:\n  a: -1\n",
       "Invalid editor-state.yaml: cursors.a: invalid type: integer `-1`, expected u64 at line 2 "
       "column 6"},
      {"reading_modes:\n  a: yes\n",
       "Invalid editor-state.yaml: reading_modes.a: invalid type: string \"yes\", expected a "
       "boolean at line 2 column 6"},
      {"cursors: {}\ncursors: {}\n", "Invalid editor-state.yaml: duplicate field `cursors`"},
      {"cursors: ~\n",
       "Invalid editor-state.yaml: cursors: invalid type: unit value, expected a map at line 1 "
       "column 10"},
      {"cursors: [1]\n",
       "Invalid editor-state.yaml: cursors: invalid type: sequence, expected a map at line 1 "
       "column 10"},
      {"- a\n",
       "Invalid editor-state.yaml: invalid type: sequence, expected struct "
       "EditorStateRecord"},
      {"cursors:\n  [a]: 1\n",
       "Invalid editor-state.yaml: cursors: invalid type: sequence, expected a string at line 2 "
       "column 3"},
  };
  for (const auto& c : cases) {
    auto read = editor_state_from_file_text(c.text);
    if (c.message == nullptr) {
      EXPECT_TRUE(read) << c.text;
      continue;
    }
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().message, c.message) << c.text;
  }
}

TEST(PageHistoryRecord, ReadsAndReplaysTheVisits) {
  auto history = page_history_from_file_text(fixture("page-history.yaml"));
  ASSERT_TRUE(history) << history.error().message;
  // The repeated note keeps its most recent position; the newest file page is the last file.
  EXPECT_EQ(history->visits,
            (std::vector<std::string>{
                "/notes/alpha", "/settings", "/daily/2025-01-02",
                "/web/0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"}));
  // Visits are listed newest first, so the first file page in the list is the newest one.
  EXPECT_EQ(history->last_opened_file, "/notes/alpha");
}

TEST(PageHistoryRecord, KeepsSixVisitsAndTheStoredLastFile) {
  std::string text = "visits:\n";
  // Eight visits are given and the first six are kept. The list starts with the newest, so n7 and
  // n8 are the oldest and are dropped.
  for (int i = 1; i <= 8; ++i) text += "- /notes/n" + std::to_string(i) + "\n";
  text += "last_opened_file: /daily/d\n";
  auto history = page_history_from_file_text(text);
  ASSERT_TRUE(history);
  EXPECT_EQ(history->visits, (std::vector<std::string>{"/notes/n1", "/notes/n2", "/notes/n3",
                                                       "/notes/n4", "/notes/n5", "/notes/n6"}));
  // The stored file is kept although it is not among the visits.
  EXPECT_EQ(history->last_opened_file, "/daily/d");

  // With no stored file it is worked out from the visits: /settings is not a file page and is
  // passed over, so /notes/x is taken.
  auto settings_first = page_history_from_file_text("visits: [/settings, /notes/x]\n");
  ASSERT_TRUE(settings_first);
  EXPECT_EQ(settings_first->last_opened_file, "/notes/x");
  // Empty and null values for either key give the same record as an empty document.
  for (const char* empty :
       {"---\n", "visits:\nlast_opened_file: ~\n", "last_opened_file: null\n"}) {
    EXPECT_EQ(page_history_from_file_text(empty), domain::PageHistoryRecord{}) << empty;
  }
}

TEST(PageHistoryRecord, Errors) {
  // A web page visit needs its 64 hex digits in lower case, so the capitals fail where the
  // fixture's lower-case form passes. /settings is a valid visit but not a valid last opened file,
  // because that field takes file pages only.
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"visits: [/web/0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF]\n",
       "Invalid page-history.yaml: Invalid page visit path"},
      {"visits: [/nowhere]\n", "Invalid page-history.yaml: Invalid page visit path"},
      {"", "Invalid page-history.yaml: EOF while parsing a value"},
      {"\n# only a comment\n", "Invalid page-history.yaml: EOF while parsing a value"},
      {"last_opened_file: /settings\n", "Invalid page-history.yaml: Invalid last opened file path"},
      {"visits: /notes/a\n",
       "Invalid page-history.yaml: visits: invalid type: string \"/notes/a\", expected a "
       "sequence at line 1 column 9"},
      {"visits: []\nvisits: []\n", "Invalid page-history.yaml: duplicate field `visits`"},
      {"visits: [[a]]\n",
       "Invalid page-history.yaml: visits[0]: invalid type: sequence, expected a string at line 1 "
       "column 10"},
  };
  EXPECT_TRUE(page_history_from_file_text("---\n"));
  for (const auto& c : cases) {
    auto read = page_history_from_file_text(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().message, c.message) << c.text;
  }
}

TEST(PageHistoryRecord, WrittenForm) {
  domain::PageHistoryRecord empty;
  // Both keys are written even when there is nothing to store, as an empty list and a null.
  EXPECT_EQ(page_history_record_to_yaml(empty), "visits: []\nlast_opened_file: null\n");
  domain::PageHistoryRecord history{{"/notes/a", "/"}, "/notes/a"};
  std::string text = page_history_record_to_yaml(history);
  EXPECT_EQ(text, "visits:\n- /notes/a\n- /\nlast_opened_file: /notes/a\n");
  // Reading applies the visit rules again, so this also shows that a valid record is not altered
  // by them.
  EXPECT_EQ(page_history_from_file_text(text), history);
}

TEST(PageHistoryRecord, Answer) {
  EXPECT_EQ(page_history_to_json(domain::PageHistoryRecord{}),
            R"({"visits":[],"lastOpenedFile":null})");
  // Each visit becomes an object with a path member, unlike the plain strings of the YAML form.
  EXPECT_EQ(page_history_to_json(domain::PageHistoryRecord{{"/notes/a", "/trash"}, "/notes/a"}),
            R"({"visits":[{"path":"/notes/a"},{"path":"/trash"}],"lastOpenedFile":"/notes/a"})");
  // Given a failed result, the answer passes the message on as its error and produces no JSON.
  EXPECT_EQ(
      page_history_to_json(Result<domain::PageHistoryRecord>(fail("Invalid page visit path"))),
      std::unexpected(std::string("Invalid page visit path")));
}

TEST(PageHistoryRecord, TextListDocuments) {
  // For a bare list a text with no document is an empty list, whereas the page history record
  // refuses the same text.
  EXPECT_EQ(text_list_from_yaml(""), std::vector<std::string>{});
  // Plain 3 is taken as the text "3", so list entries need no quotes to count as strings.
  EXPECT_EQ(text_list_from_yaml("- a\n- 'b'\n- 3\n"), (std::vector<std::string>{"a", "b", "3"}));
  EXPECT_FALSE(text_list_from_yaml("a: b\n"));
}

}  // namespace
}  // namespace tavlo::records
