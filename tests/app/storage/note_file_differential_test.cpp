// The note file reader against a plain reference: the reader builds each note where it stays and
// checks it there, and reads the common front matter with a cheap scan; the reference splits the
// file, reads every front matter with the YAML parser and builds the note through the domain's
// constructors (validate_note_metadata, validate_note_frontmatter_options), the way the reader
// did before it was made cheap. Over generated files of every front-matter shape (none, empty,
// blank, broken, unclosed, known and unknown keys, comments, duplicates, options and the
// `tavlo` record), with LF, CR LF and mixed line ends, a byte-order mark, Unicode, and paths
// and hints of both kinds, both answer the same note, or the same error.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "app/storage/notes/note_file.h"
#include "app/storage/notes/valid_note.h"
#include "base/time.h"
#include "domain/note_identity.h"
#include "domain/note_text.h"
#include "records/note/note_document_records.h"
#include "support/allocation_counter.h"
#include "support/test_seed.h"

namespace tavlo::app {
namespace {

// The views borrow the text given to reference_split, which must outlive them. An absent
// front_matter means the file opens with no marker line; an empty one means the markers enclose
// nothing. front_matter_end is the line break before the closing marker, kept apart so that it can
// be put back later.
struct ReferenceSplit {
  std::optional<std::string_view> front_matter;
  std::string_view front_matter_end;
  std::string_view body;
  domain::NoteFileStyle style;
};

// Answers the length of the line break at `at`: 1 for LF, 2 for CR LF, 0 for anything else. A lone
// CR and the end of the text are no break, so a "---" that ends the file without a line feed
// counts neither as an opening nor as a closing marker.
std::size_t reference_break_at(std::string_view text, std::size_t at) {
  if (at >= text.size()) return 0;
  if (text[at] == '\n') return 1;
  return text.substr(at).starts_with("\r\n") ? 2 : 0;
}

Result<ReferenceSplit> reference_split(std::string_view text) {
  ReferenceSplit out;
  if (text.starts_with("\xEF\xBB\xBF")) {
    out.style.byte_order_mark = true;
    text.remove_prefix(3);
  }
  const std::size_t first_break = text.find('\n');
  // The first line feed alone decides the style of the whole file: "a\r\nb\n" counts as CR LF,
  // "a\nb\r\n" as LF. It is looked up after the byte-order mark is gone and before the markers, so
  // files without front matter get a style too.
  out.style.crlf =
      first_break != std::string_view::npos && first_break > 0 && text[first_break - 1] == '\r';
  const std::size_t opening = text.starts_with("---") ? reference_break_at(text, 3) : 0;
  if (opening == 0) {
    out.body = text;
    return out;
  }
  const std::string_view rest = text.substr(3 + opening);
  // With rest "id: a\r\n---\r\nbody", the match is at 6, closing is 2 and end is 5: the front
  // matter is "id: a", its end "\r\n", and the body starts at 6 + 4 + 2 = 12. A match at 0 gives
  // an empty front matter.
  for (std::size_t at = rest.find("\n---"); at != std::string_view::npos;
       at = rest.find("\n---", at + 1)) {
    const std::size_t closing = reference_break_at(rest, at + 4);
    // A line that only begins with the marker, such as "----" or "--- ", does not close the front
    // matter; the search goes on behind it.
    if (closing == 0) continue;
    const std::size_t end = at > 0 && rest[at - 1] == '\r' ? at - 1 : at;
    out.front_matter = rest.substr(0, end);
    out.front_matter_end = rest.substr(end, at + 1 - end);
    out.body = rest.substr(at + 4 + closing);
    // Drops a single blank line after the closing marker. Further blank lines belong to the note's
    // content.
    out.body.remove_prefix(reference_break_at(out.body, 0));
    return out;
  }
  return fail(ErrorKind::invalid_input, "note front matter is not closed");
}

// The order of the steps is part of the reference: the first one that fails names the error, and
// expect_same compares that error's message and kind. Moving a check changes the expected answer
// for files with more than one fault.
Result<domain::NoteDocument> reference_parse(std::string_view path, std::string_view text,
                                             std::optional<std::string_view> daily_hint) {
  const ReferenceSplit split = TAVLO_TRY(reference_split(text));
  records::Metadata metadata;
  std::string kept;
  // Blank front matter skips the YAML parser and leaves the metadata empty, so such a file takes
  // the same defaults as one without front matter.
  if (split.front_matter && !domain::is_blank(*split.front_matter)) {
    // From here on the repaired text stands in for the file's front matter: both the YAML parser
    // and the cut of the kept keys read it.
    std::string repaired = TAVLO_TRY(pick_newest_updated_at(*split.front_matter));
    auto read = records::parse_note_metadata_yaml(repaired);
    if (!read)
      return fail(ErrorKind::invalid_input, "invalid note front matter: " + read.error().text());
    metadata = std::move(*read);
    if (!metadata.kept.empty()) {
      // The split left the last line break out of the front matter. It goes back, in the file's
      // own form, before the kept text is taken, so that a kept key on the last line can have its
      // line end.
      repaired += split.front_matter_end;
      kept = records::kept_front_matter_text(repaired, metadata.kept);
    }
  }
  const std::string_view stem = garden_path_stem(path);
  std::optional<std::string> hint;
  // A caller's hint is taken as it is, even "bad", and wins over the file name. The stem serves as
  // a hint only when it parses as a date.
  if (daily_hint) {
    hint = std::string(*daily_hint);
  } else if (domain::parse_daily_date(stem)) {
    hint = std::string(stem);
  }
  const domain::NoteKind kind = metadata.kind             ? *metadata.kind
                                : (hint || metadata.date) ? domain::NoteKind::daily
                                                          : domain::NoteKind::note;
  std::optional<std::string> date = metadata.date;
  if (!date && kind == domain::NoteKind::daily) date = hint;
  const std::string id_text = metadata.id ? *metadata.id : std::string(stem);
  // Without an update time the result depends on the moment of the call, so two parses of one file
  // can differ here. expect_same allows for that.
  const std::string updated_at =
      metadata.updated_at ? *metadata.updated_at : format_rfc3339(now_utc());

  const domain::NoteId id = TAVLO_TRY(domain::check_note_id(id_text));
  std::optional<domain::DailyDate> daily;
  if (date) daily = TAVLO_TRY(domain::parse_daily_date(*date));
  domain::NoteDocument note = TAVLO_TRY(domain::validate_note_metadata(
      id, kind, metadata.title, daily, std::string(split.body), updated_at));
  note = TAVLO_TRY(domain::validate_note_frontmatter_options(std::move(note), metadata.options));
  note.kept_front_matter = std::move(kept);
  note.file_style = split.style;
  // The file name is compared last, so a fault found by the earlier checks is reported in place of
  // a mismatch.
  if (note.id != stem) return fail("note identity does not match its filename");
  return note;
}

// `from` must not be empty: size() - 1 would wrap around. The answer refers into `from`, so
// callers that pass a temporary list have to copy the string in the same statement, as they do;
// binding it to a reference would leave it dangling.
template <class T>
const T& pick(std::mt19937& random, const std::vector<T>& from) {
  return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
}

// Draws one of 100 equally likely numbers, so 0 is never true, 100 is always true and 15 holds for
// the draws 0 to 14.
bool chance(std::mt19937& random, int percent) {
  return std::uniform_int_distribution<int>(0, 99)(random) < percent;
}

struct GeneratedFile {
  std::string path;
  std::string text;
  std::optional<std::string> hint;
};

// Every choice draws from the one generator, in a fixed order, so a seed replays the same files.
// Adding, removing or moving a draw changes all that follows it, and the standard distributions
// and std::shuffle may answer differently with another standard library.
GeneratedFile generate_note_file(std::mt19937& random) {
  // Besides ordinary names there is a real date, a date no calendar holds, and a date with a
  // letter behind it, to try the rule that turns a file name into a daily hint.
  static const std::vector<std::string> kStems = {"note-7",     "2024-01-02", "Ünï 東京",   "a b",
                                                  "2024-02-30", "x.y",        "2024-01-02a"};
  GeneratedFile file;
  const std::string stem = pick(random, kStems);
  file.path = (chance(random, 80) ? "notes/" : "daily/") + stem + ".md";
  if (chance(random, 15)) file.hint = pick(random, std::vector<std::string>{"2024-01-02", "bad"});

  // Titles where a cheap scan and a full YAML parser could part ways: quotes and escapes, " #"
  // that starts a comment against "x#y" that does not, nulls, numbers, flow lists, tags and
  // anchors, an unclosed quote, and unusual characters both bare and quoted.
  const std::vector<std::string> values = {"Note 1",
                                           "'it''s'",
                                           "\"dq text\"",
                                           "\"esc\\n\"",
                                           "''",
                                           "null",
                                           "~",
                                           "a: b",
                                           "a # c",
                                           "Ünïcode 東京",
                                           "trailing ",
                                           "'open",
                                           "[a, b]",
                                           "{a: b}",
                                           "!tag x",
                                           "&x a",
                                           "123",
                                           "true",
                                           "x\ty",
                                           "a:b",
                                           "x#y",
                                           "'a'  ",
                                           "-dash",
                                           "\"a\" # c",
                                           "'\xC2\x85'",
                                           "'\xEF\xBB\xBF'",
                                           "a\x7F",
                                           "'a\x01'",
                                           "\"\xE2\x80\xA8\"",
                                           "\xF4\x8F\xBF\xBF"};
  // Four of these spell the stem itself: bare, in either quotes and before a comment. The rest
  // name another note, nothing, or something that cannot be a file name.
  const std::vector<std::string> ids = {
      stem, "'" + stem + "'", "\"" + stem + "\"", "other", "a/b", "''",
      "..", "null",           stem + " # c"};
  const std::vector<std::string> kinds = {"note", "daily", "'daily'", "bogus", "", "\"note\""};
  const std::vector<std::string> dates = {"2024-01-02", "'2024-01-02'", "2024-02-30",
                                          "x",          stem,           ""};
  const std::vector<std::string> times = {"'2024-01-01T00:00:00Z'",
                                          "2024-01-01T00:00:00Z",
                                          "2024-01-01T00:00:00+02:00",
                                          "\"2024-13-01T00:00:00Z\"",
                                          "yesterday",
                                          "'2023-12-31T23:59:59.5Z'",
                                          ""};
  // Each entry is pushed as one element even when it spans several lines, so the shuffle below
  // moves a nested block as a whole and never tears it apart.
  const std::vector<std::string> extras = {
      "tocDepth: 3",
      "toc_depth: 0",
      "tocDepth: 9",
      "project: true",
      "pinned: false",
      "pinned: 'yes'",
      "tavlo:\n  pending_decision:\n    reason: pairing_without_common_base\n"
      "    detected_at: '2024-01-01T00:00:00Z'",
      "tavlo:\n  pending_decision:\n    reason: pairing_without_common_base\n"
      "    detected_at: soon",
      "custom: value",
      "# a comment",
      "other:\n  - a\n  - b",
      "x: 'y'  # trailing comment",
      "",
      "  indented: x",
      "tags: [a, b]",
      "title:",
      "weird key: 1",
      "\t: tab",
      "multi: |\n  line one\n\n  line two"};

  std::vector<std::string> lines;
  if (chance(random, 85)) lines.push_back("id: " + pick(random, ids));
  if (chance(random, 70)) lines.push_back("kind: " + pick(random, kinds));
  if (chance(random, 70)) lines.push_back("title: " + pick(random, values));
  if (chance(random, 25)) lines.push_back("date: " + pick(random, dates));
  // About 15% of the files get no update time, 76.5% get one and 8.5% get two (0.85 × 0.10). The
  // pairs are there for the step that picks among several times before the YAML is parsed.
  const int update_lines = chance(random, 85) ? (chance(random, 10) ? 2 : 1) : 0;
  for (int i = 0; i < update_lines; ++i) {
    lines.push_back("updated_at: " + pick(random, times));
  }
  const int extra_count = chance(random, 50) ? 0 : std::uniform_int_distribution<int>(1, 3)(random);
  for (int i = 0; i < extra_count; ++i) lines.push_back(pick(random, extras));
  if (chance(random, 5)) lines.push_back(lines.empty() ? "id: x" : lines.front());  // a repeat
  if (chance(random, 60)) std::shuffle(lines.begin(), lines.end(), random);

  std::string front_matter;
  for (const std::string& line : lines) front_matter += line + "\n";
  if (chance(random, 5)) front_matter = pick(random, std::vector<std::string>{"", "\n", " \n"});

  // Some bodies hold marker lines themselves. They show that the first closing marker ends the
  // front matter, and they can close a front matter that was left open.
  const std::string body = pick(
      random, std::vector<std::string>{"", "text\n", "line\n---\nafter", "#tag [[link]] and more\n",
                                       "Ünïcode\r\nline two\r\n", "---",
                                       "\n\nleading blank lines\n", "---\nid: inner\n---\n"});
  // Of 100 draws, 8 give no front matter, 4 leave it open, 3 spoil the opening marker with a
  // trailing space, and 85 give the regular form, so most files get as far as the metadata.
  const int shape = std::uniform_int_distribution<int>(0, 99)(random);
  if (shape < 8) {
    file.text = body;  // no front matter
  } else if (shape < 12) {
    file.text = "---\n" + front_matter + body;  // never closed (unless the body closes it)
  } else if (shape < 15) {
    file.text = "--- \n" + front_matter + "---\n" + body;  // no opening marker line
  } else {
    file.text = "---\n" + front_matter + "---\n" + (chance(random, 70) ? "\n" : "") + body;
  }
  const int ends = std::uniform_int_distribution<int>(0, 99)(random);
  // A quarter of the files become CR LF and a tenth mixed; the rest stay as built. A line of the
  // body that already ends in CR LF gets a second CR here, of which only the last one belongs to
  // the break.
  if (ends < 25) {
    std::string crlf;
    for (char c : file.text) {
      if (c == '\n') crlf += '\r';
      crlf += c;
    }
    file.text = std::move(crlf);
  } else if (ends < 35) {
    // Mixed: some line feeds get a carriage return, some a lone carriage return beside them.
    std::string mixed;
    for (char c : file.text) {
      if (c == '\n' && chance(random, 50)) mixed += '\r';
      if (c == '\n' && chance(random, 3)) mixed += "\r ";
      mixed += c;
    }
    file.text = std::move(mixed);
  }
  // Inserted after the line ends are rewritten, so the mark is the very start of the file.
  if (chance(random, 10)) file.text.insert(0, "\xEF\xBB\xBF");
  return file;
}

// Used for failure messages only. The `tavlo` record is shown merely as present or absent, so two
// notes that differ inside it print alike although the comparison fails.
std::string describe(const domain::NoteDocument& note) {
  std::string out = "id=" + note.id + " kind=" + std::string(domain::note_kind_name(note.kind));
  out += " title=" + note.title.value_or("(none)") + " date=" + note.date.value_or("(none)");
  out += " updated_at=" + note.updated_at +
         " toc=" + (note.options.toc_depth ? std::to_string(*note.options.toc_depth) : "(none)");
  out += std::string(" project=") + (note.options.project ? "1" : "0") +
         " pinned=" + (note.options.pinned ? "1" : "0") +
         " tavlo=" + (note.options.tavlo ? "1" : "0");
  out += "\ncontent=[" + note.content.str() + "]\nkept=[" + note.kept_front_matter +
         "]\nbom=" + std::to_string(note.file_style.byte_order_mark) +
         " crlf=" + std::to_string(note.file_style.crlf) + "\n";
  return out;
}

// Equal notes or equal errors; a note without an update time takes the clock's on each side.
void expect_same(const Result<domain::NoteDocument>& got,
                 const Result<domain::NoteDocument>& expected, const GeneratedFile& file,
                 std::string_view what) {
  const std::string context = std::string(what) + " of " + file.path + ":\n" + file.text;
  // Exactly one side holds an error when this fails, and the message is built only then, so the
  // ternary reads the error of the side that has one. The ASSERT leaves this helper, not the
  // calling test.
  ASSERT_EQ(got.has_value(), expected.has_value())
      << context << "\n"
      << (got ? "reference: " + expected.error().message : "reader: " + got.error().message);
  if (!got) {
    EXPECT_EQ(got.error().message, expected.error().message) << context;
    EXPECT_EQ(got.error().kind, expected.error().kind) << context;
    return;
  }
  // A copy, since its time may be replaced. The reader's time is taken over only if it parses and
  // the reference's time is nowhere in the file; a time that the file does spell out must match
  // exactly.
  domain::NoteDocument expected_note = *expected;
  // A time the file does not hold is the clock's.
  if (got->updated_at != expected_note.updated_at &&
      file.text.find(expected_note.updated_at) == std::string::npos &&
      parse_rfc3339(got->updated_at))
    expected_note.updated_at = got->updated_at;
  EXPECT_EQ(*got, expected_note) << context << "\nreader:\n"
                                 << describe(*got) << "reference:\n"
                                 << describe(expected_note);
}

TEST(NoteFileDifferential, ReaderAnswersWhatTheReferenceAnswers) {
  const std::uint32_t seed = testing::test_seed("note file differential");
  SCOPED_TRACE("TAVLO_TEST_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  int parsed = 0;
  int kept = 0;
  int refused = 0;
  constexpr int kFiles = 20'000;
  // Stops after the first file that differs, so the output shows one failing input with its seed
  // instead of thousands of related ones.
  for (int i = 0; i < kFiles && !::testing::Test::HasFailure(); ++i) {
    const GeneratedFile file = generate_note_file(random);
    const std::optional<std::string_view> hint =
        file.hint ? std::optional<std::string_view>(*file.hint) : std::nullopt;
    const auto expected = reference_parse(file.path, file.text, hint);
    expect_same(parse_note_file(file.path, file.text, hint), expected, file, "parse_note_file");
    // The two readers below take no hint, so they need an answer made without one. When the file
    // has no hint, the first answer already is that.
    const auto expected_unhinted =
        hint ? reference_parse(file.path, file.text, std::nullopt) : expected;
    expect_same(parse_note_file_bytes(file.path, file.text), expected_unhinted, file,
                "parse_note_file_bytes");
    // With the id the caller checked, and with none: the same note, and its id as a NoteId.
    const auto known = domain::check_note_id(garden_path_stem(file.path));
    auto valid = parse_valid_note_file(file.path, file.text, known ? &*known : nullptr);
    // Only the note inside the valid note, or its error, is handed on, so this reader is held to
    // the same comparison as the other two.
    expect_same(valid ? Result<domain::NoteDocument>(valid->note)
                      : Result<domain::NoteDocument>(std::unexpected(valid.error())),
                expected_unhinted, file, "parse_valid_note_file");
    if (valid) EXPECT_EQ(valid->id.text(), valid->note.id);
    if (expected_unhinted) {
      ++parsed;
      kept += expected_unhinted->kept_front_matter.empty() ? 0 : 1;
      // A parsed note passes the checks on its own, and fails them with the same message as
      // the constructors once a rule is broken.
      EXPECT_EQ(validate_note_document(*expected_unhinted), *expected_unhinted);
    } else {
      ++refused;
    }
  }
  std::printf("note file differential: %d parsed (%d with kept keys), %d refused\n", parsed, kept,
              refused);
  // The generator reaches both outcomes and the kept keys often enough to mean something.
  EXPECT_GT(parsed, kFiles / 10);
  // Out of 20,000 files, more than 2,000 must parse, more than 2,000 must be refused and more than
  // 200 must keep unknown keys. A loop that stopped early on a mismatch can miss these bounds as
  // well, so the first failure is the one to read.
  EXPECT_GT(refused, kFiles / 10);
  EXPECT_GT(kept, kFiles / 100);
}

// A note broken after its parse: validate_note_document names the first broken rule as the
// constructors do.
TEST(NoteFileDifferential, ValidationNamesTheFirstBrokenRuleAsTheConstructorsDo) {
  // A valid regular note: its stem is no date and the file states no kind. Each case copies it and
  // breaks the copy, so cases do not affect each other.
  auto base =
      parse_note_file("notes/a.md", "---\nid: a\nupdated_at: '2024-01-01T00:00:00Z'\n---\n");
  ASSERT_TRUE(base) << base.error().message;
  struct Case {
    const char* name;
    void (*breaks)(domain::NoteDocument&);
  };
  // The cases with two faults pin the order of the checks: the id is reported before the time, and
  // the time before the depth. The date on a regular note comes with a matching id, so the kind is
  // what makes it wrong.
  const std::vector<Case> cases = {
      {"bad id", [](domain::NoteDocument& n) { n.id = "a/b"; }},
      {"bad id and time",
       [](domain::NoteDocument& n) {
         n.id = "";
         n.updated_at = "x";
       }},
      {"bad date", [](domain::NoteDocument& n) { n.date = "2024-02-30"; }},
      {"date on a regular note",
       [](domain::NoteDocument& n) {
         n.id = "2024-01-02";
         n.date = "2024-01-02";
       }},
      {"daily without date", [](domain::NoteDocument& n) { n.kind = domain::NoteKind::daily; }},
      {"daily of another date",
       [](domain::NoteDocument& n) {
         n.kind = domain::NoteKind::daily;
         n.date = "2024-01-02";
       }},
      {"bad time", [](domain::NoteDocument& n) { n.updated_at = "2024-01-01"; }},
      {"bad time and depth",
       [](domain::NoteDocument& n) {
         n.updated_at = "x";
         n.options.toc_depth = 0;
       }},
      {"depth", [](domain::NoteDocument& n) { n.options.toc_depth = 7; }},
      {"detection time",
       [](domain::NoteDocument& n) {
         n.options.tavlo.emplace().pending_decision.emplace().detected_at = "later";
       }},
  };
  for (const Case& c : cases) {
    domain::NoteDocument note = *base;
    c.breaks(note);
    // The reference: the id checked, the date parsed, then the constructors.
    std::string expected;
    // Each branch is reached only when the earlier checks passed, and the values they made stay in
    // scope, so `*id` and `*made` are there to use. For a note without a date, `date` holds a
    // placeholder error, which the test on note.date keeps from being taken for a real one.
    if (auto id = domain::check_note_id(note.id); !id) {
      expected = id.error().message;
    } else if (auto date = note.date ? domain::parse_daily_date(*note.date)
                                     : Result<domain::DailyDate>(std::unexpected(Error{}));
               note.date && !date) {
      expected = date.error().message;
    } else if (auto made = domain::validate_note_metadata(
                   *id, note.kind, note.title,
                   note.date ? std::optional<domain::DailyDate>(*date) : std::nullopt, note.content,
                   note.updated_at);
               !made) {
      expected = made.error().message;
    } else if (auto with = domain::validate_note_frontmatter_options(*made, note.options); !with) {
      expected = with.error().message;
    }
    auto got = validate_note_document(note);
    // An empty expectation would mean the constructors accept the note, so the case would break no
    // rule and have nothing to compare.
    ASSERT_FALSE(expected.empty()) << c.name;
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message, expected) << c.name;
  }
}

// A listing parses every note: a file of the common form costs no allocation beyond the note's
// own texts that do not fit in place (here its id, title and update time), whatever checks its
// parts; the body stays where it was read, behind the front matter, neither copied nor moved.
TEST(NoteFileDifferential, ACommonNoteIsParsedWithoutCopies) {
  if (!testing::allocation_counting_works()) GTEST_SKIP() << "allocations are not counted here";
  const std::string id = "a-note-with-a-longer-identity";
  for (const std::string_view ends : {"\n", "\r\n"}) {
    std::string text = "---\nid: " + id + "\nkind: note\ntitle: A title longer than a few words" +
                       "\nupdated_at: '2024-01-01T00:00:00Z'\n---\n\n" + std::string(2'000, 'x');
    // The body has no line feed, so this changes only the lines before it and the last 2,000 bytes
    // are still the body.
    if (ends != "\n") {
      std::string crlf;
      for (char c : text) {
        if (c == '\n') crlf += '\r';
        crlf += c;
      }
      text = std::move(crlf);
    }
    // Taken after the CR LF rewrite, which replaces the buffer, and before the move. Moving a
    // string this long hands over its buffer, so the address stays good for the check below.
    const char* body = text.data() + (text.size() - 2'000);
    const std::string path = "notes/" + id + ".md";
    // The path is built before the reset and the count is read right after the call, so neither
    // the set-up nor the assertions add to it.
    testing::reset_allocation_count();
    auto note = parse_note_file_bytes(path, std::move(text));
    const std::size_t made = testing::allocation_count();
    ASSERT_TRUE(note) << note.error().message;
    // The id has 29 characters, the title 31 and the time 20. A standard library whose strings
    // hold 20 characters in place allocates less often, so the bound is an upper one.
    EXPECT_LE(made, 3u) << "line ends " << (ends == "\n" ? "LF" : "CRLF");
    EXPECT_EQ(note->content.data(), body);
    EXPECT_EQ(note->content, std::string(2'000, 'x'));
  }
}

}  // namespace
}  // namespace tavlo::app
