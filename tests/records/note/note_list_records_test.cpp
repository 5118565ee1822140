// Note list and review answers.

#include "records/note/note_list_records.h"

#include <gtest/gtest.h>

namespace tavlo::records {
namespace {

// The content opens with an empty line and a line of three spaces, so a preview has to pass both
// before it finds text. The title and date are not set here, which lets the bare summary show how
// absent values are written.
domain::NoteDocument sample_note() {
  domain::NoteDocument note;
  note.id = "plan";
  note.content = "\n   \n  - first *line*\nsecond\n";
  note.updated_at = "t";
  return note;
}

TEST(NoteList, SummaryKeyOrderAndOmissions) {
  NoteSummary bare = make_note_summary(sample_note(), {}, {});
  // Blank lines before the text and the line after it are dropped, but the indent and the markdown
  // marks stay.
  EXPECT_EQ(bare.preview, "  - first *line*");
  // Two kinds of absence meet here: unset options such as tags and tocDepth leave out their key,
  // while a missing title becomes "" and a missing date becomes null.
  EXPECT_EQ(note_summary_to_json(bare),
            R"({"id":"plan","kind":"note","title":"","preview":"  - first *line*","date":null,)"
            R"("updatedAt":"t"})");

  domain::NoteDocument note = sample_note();
  note.kind = domain::NoteKind::daily;
  note.date = "2024-05-01";
  note.title = "Plan";
  note.options.toc_depth = 3;
  note.options.project = true;
  // Presence decides, not content: metadata that is set but empty still writes "tavlo":{}.
  note.options.tavlo = domain::TavloNoteMetadata{};
  NoteSummary full = make_note_summary(note, {"travel"}, {"other#Heading"});
  EXPECT_EQ(note_summary_to_json(full),
            R"({"tags":["travel"],"tocDepth":3,"project":true,"tavlo":{},)"
            R"("linkTargets":["other#Heading"],"id":"plan","kind":"daily","title":"Plan",)"
            R"("preview":"  - first *line*","date":"2024-05-01","updatedAt":"t"})");
}

TEST(NoteList, Preview) {
  EXPECT_EQ(note_preview(""), "");
  EXPECT_EQ(note_preview("\n \t\n\xE2\x80\x83\n"), "");  // an em space is white space too
  // Lines end at \n alone, so the \r of a Windows line ending stays in the preview.
  EXPECT_EQ(note_preview("a\r\nb"), "a\r");
}

TEST(NoteList, Answers) {
  EXPECT_EQ(note_list_to_json({}, {}), R"({"notes":[],"failures":[]})");
  std::vector<NoteListFailure> failures{{"notes/bad.md", "invalid note front matter: x"}};
  EXPECT_EQ(note_list_to_json({}, failures), R"({"notes":[],"failures":[{"path":"notes/bad.md",)"
                                             R"("reason":"invalid note front matter: x"}]})");
  domain::NoteDocument note = sample_note();
  // One task for each deadline answer: a real date, two marks (ambiguous), month 13 (invalidDate),
  // a missing closing parenthesis (malformed) and no mark (none).
  note.content =
      "- [ ] a @due(2024-05-01)\n- [x] b @due(x) @due(y)\n- [ ] c @due(2024-13-01)\n"
      "- [ ] d @due(2024\n- [ ] e\n";
  std::vector<ReviewNote> review{
      {make_note_summary(note, {}, {}), domain::extract_review_items(note)},
      {make_note_summary(sample_note(), {}, {}), {}}};
  std::string answer = note_review_list_to_json(review, {});
  // The x delimiter is needed because the text holds a closing parenthesis followed by a quote,
  // which would end a plain raw string early.
  EXPECT_NE(answer.find(R"x("tasks":[{"line":1,"text":"a @due(2024-05-01)","completed":false,)x"
                        R"x("sourceLine":"- [ ] a @due(2024-05-01)",)x"
                        R"x("deadline":{"kind":"date","date":"2024-05-01"}})x"),
            std::string::npos)
      << answer;
  EXPECT_NE(answer.find(R"("deadline":{"kind":"invalid","reason":"ambiguous"})"),
            std::string::npos);
  EXPECT_NE(answer.find(R"("deadline":{"kind":"invalid","reason":"invalidDate"})"),
            std::string::npos);
  EXPECT_NE(answer.find(R"("deadline":{"kind":"invalid","reason":"malformed"})"),
            std::string::npos);
  EXPECT_NE(answer.find(R"("deadline":{"kind":"none"})"), std::string::npos);
  // The second note has no items, yet it must stay in the answer with an empty list.
  EXPECT_NE(answer.find(R"("tasks":[]})"), std::string::npos);

  EditingNote editing;
  editing.document = sample_note();
  std::string open = review_note_to_json(editing, {});
  // The expected tail is 25 characters long, so this pins the tasks as the last key, straight
  // after the editing note's own notice.
  EXPECT_EQ(open.substr(open.size() - 25), R"("notice":null,"tasks":[]})");
}

}  // namespace
}  // namespace tavlo::records
