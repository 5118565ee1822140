// The review views through the dispatcher: "list_note_review" lists every note with its review
// items and reports unreadable note files beside them without failing; "open_review_note"
// answers exactly what "open_editing_note" answers, followed by the note's review items.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "command_test_support.h"
#include "support/temp_garden.h"
#include "support/tree_snapshot.h"

namespace tavlo::app {
namespace {

namespace fs = std::filesystem;

// Runs the review commands over a temporary Garden and mostly compares whole answer texts, so key
// order and spacing count as well as values. This note and kTasksJson belong together: the JSON is
// the item list expected for the note, spliced into the answers of both views, so a change to one
// needs a change to the other. An Outcome's answer holds either the JSON text or the error
// message.
const std::string kTasksNote = testing::note_text(
    "id: chores\nkind: note\ntitle: Chores\nupdated_at: '2024-02-01T00:00:00Z'\n",
    "Week\n\n- [ ] Pay rent @due(2024-05-01)\n- [x] Call #home\n```\n- [ ] in code\n```\n"
    "- [ ] Plan @due(tomorrow)\n");
const std::string kTasksJson =
    R"j("tasks":[)j"
    R"j({"line":3,"text":"Pay rent @due(2024-05-01)","completed":false,)j"
    R"j("sourceLine":"- [ ] Pay rent @due(2024-05-01)",)j"
    R"j("deadline":{"kind":"date","date":"2024-05-01"}},)j"
    R"j({"line":4,"text":"Call #home","completed":true,"sourceLine":"- [x] Call #home",)j"
    R"j("deadline":{"kind":"none"}},)j"
    R"j({"line":8,"text":"Plan @due(tomorrow)","completed":false,)j"
    R"j("sourceLine":"- [ ] Plan @due(tomorrow)",)j"
    R"j("deadline":{"kind":"invalid","reason":"invalidDate"}}])j";

// garden_ must stay declared before commands_, which is built from its application directory;
// members are constructed in declaration order.
class ReviewCommands : public ::testing::Test {
 protected:
  testing::TempGarden garden_{"tavlo-review"};
  testing::AppCommands commands_{garden_.app()};
};

TEST_F(ReviewCommands, AnEmptyGardenListsNothing) {
  const testing::Outcome out = commands_.call("list_note_review", "{}");
  ASSERT_TRUE(out.answer) << out.answer.error();
  EXPECT_EQ(*out.answer, R"({"notes":[],"failures":[]})");
}

TEST_F(ReviewCommands, ListsEveryNoteWithItsItemsAndTheFilesThatCouldNotBeRead) {
  garden_.put("notes/chores.md", kTasksNote);
  garden_.put("notes/plain.md",
              testing::note_text("id: plain\nkind: note\nupdated_at: '2024-01-01T00:00:00Z'\n",
                                 "No items\n"));
  garden_.put("notes/broken.md", "---\nid: broken\nkind: note\n");
  // Taken after the last put, so that any difference found later comes from the command.
  const auto before = testing::snapshot_tree(garden_.dir());

  const testing::Outcome out = commands_.call("list_note_review", "{}");
  ASSERT_TRUE(out.answer) << out.answer.error();
  // The tag "home" comes from the note's body. The plain note has no tags key at all, while its
  // missing title is answered as an empty string.
  EXPECT_EQ(
      *out.answer,
      R"({"notes":[)"
      R"({"note":{"tags":["home"],"id":"chores","kind":"note","title":"Chores",)"
      R"("preview":"Week","date":null,"updatedAt":"2024-02-01T00:00:00Z"},)" +
          kTasksJson +
          R"(},)"
          R"({"note":{"id":"plain","kind":"note","title":"","preview":"No items",)"
          R"("date":null,"updatedAt":"2024-01-01T00:00:00Z"},"tasks":[]}],)"
          R"("failures":[{"path":"notes/broken.md","reason":"note front matter is not closed"}]})");
  EXPECT_EQ(testing::snapshot_tree(garden_.dir()), before) << "the review list writes nothing";
}

TEST_F(ReviewCommands, OpenReviewNoteIsTheEditingNoteFollowedByItsItems) {
  garden_.put("notes/chores.md", kTasksNote);
  const testing::Outcome editing =
      commands_.call("open_editing_note", R"({"request":{"id":"chores"}})");
  ASSERT_TRUE(editing.answer) << editing.answer.error();
  const testing::Outcome review =
      commands_.call("open_review_note", R"({"request":{"id":"chores"}})");
  ASSERT_TRUE(review.answer) << review.answer.error();
  // The comparison below cuts off this last brace; the check also rules out an empty answer, for
  // which size() - 1 would wrap around.
  ASSERT_TRUE(editing.answer->ends_with("}"));
  // Turns {...} into {...,"tasks":[...]}, so the review answer must repeat the editing answer byte
  // for byte before its items.
  EXPECT_EQ(*review.answer,
            editing.answer->substr(0, editing.answer->size() - 1) + "," + kTasksJson + "}");
}

TEST_F(ReviewCommands, RefusalsAreAnsweredAsTheirMessages) {
  struct Case {
    const char* name;
    const char* command;
    const char* args;
    std::string error;
  };
  // The cases fail at different stages: a malformed id is refused as such, "nowhere" is well
  // formed but has no file, and a missing field is reported as an argument error naming the
  // command.
  const Case cases[] = {
      {"id that is no file name", "open_review_note", R"({"request":{"id":"../x"}})",
       "note id must be a non-empty filename component"},
      {"empty id", "open_review_note", R"({"request":{"id":""}})",
       "note id must be a non-empty filename component"},
      {"no note file", "open_review_note", R"({"request":{"id":"nowhere"}})",
       "Note file does not exist"},
      {"missing id", "open_review_note", R"({"request":{}})",
       "invalid args `request` for command `open_review_note`: missing field `id`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::Outcome out = commands_.call(c.command, c.args);
    // The streamed value is evaluated only if the assertion fails, which is when an answer exists
    // to be read.
    ASSERT_FALSE(out.answer) << *out.answer;
    EXPECT_EQ(out.answer.error(), c.error);
    EXPECT_EQ(out.answers, 1);
  }
}

TEST_F(ReviewCommands, AnUnreachableGardenFailsBothViews) {
  garden_.put("notes/chores.md", kTasksNote);
  // The note moves along with its folder, so the failure is about the Garden and not about a
  // missing note.
  fs::rename(garden_.dir(), garden_.base() / "elsewhere");
  for (const char* command : {"list_note_review", "open_review_note"}) {
    SCOPED_TRACE(command);
    const testing::Outcome out = commands_.call(command, R"({"request":{"id":"chores"}})");
    ASSERT_FALSE(out.answer) << *out.answer;
    EXPECT_TRUE(out.answer.error().starts_with("Garden unavailable")) << out.answer.error();
  }
}

}  // namespace
}  // namespace tavlo::app
