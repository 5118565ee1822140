/*
 * Checks how note files are read, written back and located. A table of raw file texts goes through
 * parse_note_file, each row stating either the fields it must yield or the error that refuses it.
 * Separate tests cover the merging of repeated update lines, which parsing relies on as well, and
 * the rendered front matter, which is joined to the body and parsed again to show that nothing is
 * lost. The last tests work on a temporary garden on disk, where the files present decide which
 * path an identity resolves to, so the order of their writes and removals matters.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/storage/notes/note_file.h"
#include "base/time.h"
#include "support/temp_garden.h"

namespace tavlo::app {
namespace {

using domain::NoteDocument;
using domain::NoteKind;
using testing::crlf;
using testing::note_text;

// Front matter valid for notes/a.md: the id equals the file stem. It ends with a line feed so that
// a closing marker can be appended directly.
constexpr std::string_view kFm = "id: a\nkind: note\nupdated_at: 2025-01-02T03:04:05Z\n";

// One row of the table. The path matters as much as the text, because the identity is checked
// against the file stem and falls back to it when the front matter has none. When error is set,
// the expected fields are not looked at.
struct ParseCase {
  std::string name;
  std::string path;
  std::string text;
  // Expected on success:
  std::string id;
  NoteKind kind = NoteKind::note;
  std::optional<std::string> date;
  std::string content;
  // Expected failure (empty: success).
  std::string error;
};

// The UTF-8 byte-order mark. It must be gone from the content even when no front matter follows
// it.
const std::string kBom = "\xEF\xBB\xBF";

// Rows come in near pairs that fix a boundary. After the closing line one line break belongs to
// the format and the rest to the body: "---\n\n\nHello" gives "\nHello". An opening and a closing
// marker with nothing between them count as unclosed, while one blank line between them is empty
// front matter. Line ends inside the body are kept as they are, so a CR LF body stays CR LF.
std::vector<ParseCase> parse_cases() {
  const std::string fm(kFm);
  return {
      {"OneLineFeedDropped",
       "notes/a.md",
       note_text(fm, "Hello"),
       "a",
       NoteKind::note,
       {},
       "Hello",
       ""},
      {"OnlyOneLineFeedDropped",
       "notes/a.md",
       "---\n" + fm + "---\n\n\nHello",
       "a",
       NoteKind::note,
       {},
       "\nHello",
       ""},
      {"EndsAfterClosingLine",
       "notes/a.md",
       "---\n" + fm + "---\n",
       "a",
       NoteKind::note,
       {},
       "",
       ""},
      {"ClosingLineWithoutLineFeed",
       "notes/a.md",
       "---\n" + fm + "---",
       "",
       NoteKind::note,
       {},
       "",
       "note front matter is not closed"},
      {"NothingBetweenDelimiters",
       "notes/a.md",
       "---\n---\n",
       "",
       NoteKind::note,
       {},
       "",
       "note front matter is not closed"},
      {"BlankFrontMatter", "notes/a.md", "---\n\n---\nbody", "a", NoteKind::note, {}, "body", ""},
      {"NoFrontMatter",
       "notes/idea.md",
       "Just text\n",
       "idea",
       NoteKind::note,
       {},
       "Just text\n",
       ""},
      // Files of other editors: CR LF line ends, a byte-order mark, both, or marker lines whose
      // line ends differ from the lines inside.
      {"CrLf",
       "notes/a.md",
       crlf("---\n" + fm + "---\n\nHello\n"),
       "a",
       NoteKind::note,
       {},
       "Hello\r\n",
       ""},
      {"CrLfOnlyOneLineBreakDropped",
       "notes/a.md",
       crlf("---\n" + fm + "---\n\n\nHello"),
       "a",
       NoteKind::note,
       {},
       "\r\nHello",
       ""},
      {"ByteOrderMark",
       "notes/a.md",
       kBom + note_text(fm, "Hello"),
       "a",
       NoteKind::note,
       {},
       "Hello",
       ""},
      {"ByteOrderMarkAndCrLf",
       "notes/a.md",
       kBom + crlf(note_text(fm, "Hello")),
       "a",
       NoteKind::note,
       {},
       "Hello",
       ""},
      {"ByteOrderMarkWithoutFrontMatter",
       "notes/idea.md",
       kBom + "Just text",
       "idea",
       NoteKind::note,
       {},
       "Just text",
       ""},
      {"CrLfMarkersLfInside",
       "notes/a.md",
       "---\r\n" + fm + "---\r\n\r\nHello\nWorld",
       "a",
       NoteKind::note,
       {},
       "Hello\nWorld",
       ""},
      {"LfMarkersCrLfInside",
       "notes/a.md",
       "---\n" + crlf(fm) + "---\n\nHello\r\n",
       "a",
       NoteKind::note,
       {},
       "Hello\r\n",
       ""},
      {"CrLfNothingBetweenDelimiters",
       "notes/a.md",
       "---\r\n---\r\n",
       "",
       NoteKind::note,
       {},
       "",
       "note front matter is not closed"},
      {"CrLfClosingLineWithoutLineBreak",
       "notes/a.md",
       crlf("---\n" + fm) + "---",
       "",
       NoteKind::note,
       {},
       "",
       "note front matter is not closed"},
      {"CarriageReturnsAloneAreBody",
       "notes/idea.md",
       "---\rid: x\r---\r",
       "idea",
       NoteKind::note,
       {},
       "---\rid: x\r---\r",
       ""},
      {"SpaceAfterMarkerIsBody",
       "notes/idea.md",
       "--- \nid: x\n---\n",
       "idea",
       NoteKind::note,
       {},
       "--- \nid: x\n---\n",
       ""},
      {"DailyWithoutFrontMatter", "daily/2025-03-09.md", "Plan", "2025-03-09", NoteKind::daily,
       "2025-03-09", "Plan", ""},
      {"NonCanonicalDateStemIsRegular",
       "daily/2025-3-9.md",
       "x",
       "2025-3-9",
       NoteKind::note,
       {},
       "x",
       ""},
      {"StemWithDots", "notes/my.note.md", "x", "my.note", NoteKind::note, {}, "x", ""},
      {"SpaceInIdentity", "notes/My note.md", "x", "My note", NoteKind::note, {}, "x", ""},
      {"IdentityDiffersFromFileName",
       "notes/My note.md",
       note_text("id: my-note\nupdated_at: 2025-01-01T00:00:00Z\n", "x"),
       "",
       NoteKind::note,
       {},
       "",
       "note identity does not match its filename"},
      {"UpdateTimeNotRfc3339",
       "notes/a.md",
       note_text("updated_at: yesterday\n", "x"),
       "",
       NoteKind::note,
       {},
       "",
       "note update time must be RFC 3339"},
      {"BadYaml",
       "notes/a.md",
       note_text("id: [unclosed\n", "x"),
       "",
       NoteKind::note,
       {},
       "",
       "invalid note front matter: "},
      // Two update times, one of them blank: the blank one is read as a YAML value of its own
      // (which once aborted the process) and refused.
      {"BlankOfTwoUpdateTimes",
       "notes/a.md",
       note_text("id: a\nupdated_at:\nupdated_at: '2025-01-02T03:04:05Z'\n", "x"),
       "",
       NoteKind::note,
       {},
       "",
       "invalid note front matter: "},
      {"WrongType",
       "notes/a.md",
       note_text("title: [1, 2]\n", "x"),
       "",
       NoteKind::note,
       {},
       "",
       "invalid note front matter: "},
      {"RegularWithDate",
       "notes/a.md",
       note_text("kind: note\ndate: 2025-01-01\n", "x"),
       "",
       NoteKind::note,
       {},
       "",
       "regular note cannot have a daily date"},
      {"DailyWithOtherDate",
       "daily/2025-01-01.md",
       note_text("date: 2025-01-02\n", "x"),
       "",
       NoteKind::note,
       {},
       "",
       "daily note identity must match its date"},
      {"BadTocDepth",
       "notes/a.md",
       note_text("tocDepth: 9\n", "x"),
       "",
       NoteKind::note,
       {},
       "",
       "Table of contents depth must be between 1 and 6"},
  };
}

class ParseNoteFile : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseNoteFile, Case) {
  const ParseCase& c = GetParam();
  auto note = parse_note_file(c.path, c.text);
  if (!c.error.empty()) {
    ASSERT_FALSE(note) << "parsed id " << note->id;
    // An expected error ending in ": " is a prefix: the detail after it is left open, so the row
    // does not depend on its wording. Other messages must match in full.
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(note.error().message.starts_with(c.error)) << note.error().message;
    } else {
      EXPECT_EQ(note.error().message, c.error);
    }
    return;
  }
  ASSERT_TRUE(note) << note.error().message;
  EXPECT_EQ(note->id, c.id);
  EXPECT_EQ(note->kind, c.kind);
  EXPECT_EQ(note->date, c.date);
  EXPECT_EQ(note->content, c.content);
  // Holds for files without an update time too, such as plain text with no front matter: the
  // parser must supply a valid one.
  EXPECT_TRUE(parse_rfc3339(note->updated_at)) << note->updated_at;
}

// The row's name becomes part of the test name, so it must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ParseNoteFile, ::testing::ValuesIn(parse_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(PickNewestUpdatedAt, KeepsTheLatestInstantAndTheLaterOfEqualOnes) {
  // The second names a later instant although its text sorts first.
  EXPECT_EQ(*pick_newest_updated_at("id: a\nupdated_at: 2025-01-01T00:00:00Z\ntitle: t\n"
                                    "updated_at: '2025-01-01T02:00:00+01:00'\n"),
            "id: a\ntitle: t\nupdated_at: '2025-01-01T02:00:00+01:00'");
  // 01:00 at +01:00 and 00:00Z are the same instant, so the later line wins the tie. The CR LF
  // ends come out as LF.
  EXPECT_EQ(*pick_newest_updated_at("updated_at: 2025-01-01T01:00:00+01:00\r\n"
                                    "updated_at: 2025-01-01T00:00:00Z\r\nid: a"),
            "updated_at: 2025-01-01T00:00:00Z\nid: a");
  // Fewer than two update lines (an indented one does not count): unchanged.
  EXPECT_EQ(*pick_newest_updated_at("updated_at: yesterday\n  updated_at: x\n"),
            "updated_at: yesterday\n  updated_at: x\n");
  // With two update lines the times have to be compared, so one that cannot be read is refused
  // instead of being dropped in favour of the valid one.
  EXPECT_EQ(pick_newest_updated_at("updated_at: 2025-01-01T00:00:00Z\nupdated_at: soon\n")
                .error()
                .message,
            "invalid note front matter: note update time must be RFC 3339");
  EXPECT_TRUE(pick_newest_updated_at("updated_at: 2025-01-01T00:00:00Z\nupdated_at: 'open\n")
                  .error()
                  .message.starts_with("invalid note front matter: "));
}

// The instants are 00:00Z, 01:00Z and one a day earlier. The newest stands in the middle, so
// taking simply the first or the last line would fail.
TEST(ParseNoteFileRepair, DuplicateUpdateLinesReadAsTheNewest) {
  auto note = parse_note_file(
      "notes/a.md", note_text("updated_at: 2025-01-01T00:00:00Z\nupdated_at: "
                              "2025-01-01T02:00:00+01:00\nupdated_at: 2024-12-31T00:00:00Z\n",
                              "x"));
  ASSERT_TRUE(note) << note.error().message;
  // The winning time keeps its own text and offset; it is not rewritten to UTC.
  EXPECT_EQ(note->updated_at, "2025-01-01T02:00:00+01:00");
}

TEST(RenderNoteFile, KeyOrderAndRoundTrip) {
  NoteDocument note;
  note.id = "a";
  note.kind = NoteKind::note;
  note.options.project = true;
  note.updated_at = "2025-01-02T03:04:05+00:00";
  note.content = "Body\r\nline";
  auto rendered = render_note_file(note);
  ASSERT_TRUE(rendered) << rendered.error().message;
  // The result stops after the blank line that follows the closing marker: the body is not in it,
  // and a caller appends the content itself. Options left unset and the empty title write no line.
  EXPECT_EQ(*rendered,
            "---\nproject: true\nid: a\nkind: note\nupdated_at: '2025-01-02T03:04:05+00:00'\n"
            "---\n\n");

  NoteDocument full;
  full.id = "2025-03-09";
  full.kind = NoteKind::daily;
  full.date = "2025-03-09";
  // Unquoted, the colon and the hash would change what YAML reads, so the title survives only if
  // the renderer quotes it.
  full.title = "yes: no # not a comment";
  full.options.toc_depth = 3;
  full.options.pinned = true;
  full.updated_at = "2025-03-09T10:00:00Z";
  // A body that itself looks like front matter: parsing must stop at the first closing marker and
  // leave these lines alone.
  full.content = "---\nnot front matter\n---\n";
  // Keys the note has no field of its own for must come back as the same text.
  full.kept_front_matter = "aliases:\n- x\n- y\ncustom: 1\n";
  auto text = render_note_file(full);
  ASSERT_TRUE(text) << text.error().message;
  // The path has to be the daily one for this date, since identity, date and file stem are checked
  // against each other.
  auto back = parse_note_file("daily/2025-03-09.md", *text + full.content.str());
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, full);
}

// Each test gets a fresh fixture and so its own garden; files put by one test are not seen by
// another.
class NoteFilePaths : public ::testing::Test, protected testing::TempGarden {};

TEST_F(NoteFilePaths, DateIdentityResolvesToTheOneFileThatExists) {
  const GardenRoot g = root();
  EXPECT_EQ(*note_file_path(g, "idea"), "notes/idea.md");
  // With neither file present, a date identity resolves to the notes folder, not to daily.
  EXPECT_EQ(*note_file_path(g, "2025-03-09"), "notes/2025-03-09.md");
  put("daily/2025-03-09.md", "x");
  EXPECT_EQ(*note_file_path(g, "2025-03-09"), "daily/2025-03-09.md");
  put("notes/2025-03-09.md", "y");
  EXPECT_EQ(note_file_path(g, "2025-03-09").error().message,
            "Conflicting note files: daily/2025-03-09.md and notes/2025-03-09.md. Neither file "
            "was changed.");
  // The refusal leaves the file's text as it was.
  EXPECT_EQ(get("notes/2025-03-09.md"), "y");
  // Takes the date alone and looks at no garden, so the conflict above does not affect it.
  EXPECT_EQ(daily_note_path("2025-03-09"), "daily/2025-03-09.md");
}

TEST_F(NoteFilePaths, ReadRefusesNonUtf8AndAnUnavailableGarden) {
  // The byte E9 opens a three-byte UTF-8 sequence, but the text ends there.
  put("notes/bad.md", "caf\xE9");
  EXPECT_EQ(read_note_file(root(), "notes/bad.md").error().message,
            "Note is not UTF-8: notes/bad.md");
  put("notes/ok.md", "x");
  // Removed after ok.md is written: the note itself is readable, so the error can come only from
  // the missing marker.
  std::filesystem::remove(dir() / ".tavlo/garden.yaml");
  EXPECT_EQ(read_note_file(root(), "notes/ok.md").error().message,
            "Garden unavailable: its identity marker cannot be reached");
  // Resolving a date identity depends on which files exist, so it must fail here; finding no files
  // would otherwise look like a free path.
  EXPECT_EQ(note_file_path(root(), "2025-03-09").error().message,
            "Garden unavailable: its identity marker cannot be reached");
}

}  // namespace
}  // namespace tavlo::app
