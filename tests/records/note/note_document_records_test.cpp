// Front matter, NoteDocument (YAML and JSON), note options and the pending pairing decision.

#include "records/note/note_document_records.h"

#include <gtest/gtest.h>

#include "records/json/text_reader.h"
#include "support/files.h"
#include "support/json_text.h"

namespace tavlo::records {
namespace {

using domain::NoteKind;

std::string fixture(const std::string& name) {
  return tavlo::testing::fixture_text("records/note/" + name);
}

// The YAML between the marker lines of a note file.
std::string front_matter_of(const std::string& file) {
  const std::string open = "---\n";
  EXPECT_EQ(file.rfind(open, 0), 0u);
  // The search begins on the newline that ends the opening marker, so an empty block, `---`
  // followed directly by `---`, is found as well. In `---\nid: a\n---\n` the match is at 9, and 9
  // + 1 - 4 = 6 characters give `id: a\n`, with its final newline.
  std::size_t end = file.find("\n---\n", open.size() - 1);
  EXPECT_NE(end, std::string::npos);
  return file.substr(open.size(), end + 1 - open.size());
}

// What the note-file reader makes of the front matter `text` it accepts (no value checks here).
domain::NoteDocument note_from(const Metadata& m, const std::string& text) {
  domain::NoteDocument note;
  note.options = m.options;
  // Absent fields get plain defaults, so a text without `kind` is written back with `kind: note`.
  // The content is never filled in, as front matter has none.
  note.id = m.id.value_or("");
  note.kind = m.kind.value_or(NoteKind::note);
  note.title = m.title;
  note.date = m.date;
  note.updated_at = m.updated_at.value_or("");
  // The source text goes in beside the parsed values because a kept entry returns in its own
  // spelling: from the number alone, `1.10` would come back as `1.1`.
  note.kept_front_matter = kept_front_matter_text(text, m.kept);
  return note;
}

// Reads and writes in one step. The checks are EXPECT because a fatal assertion cannot be used in
// a function that returns a value; on failure the empty result then also fails the caller's
// comparison.
std::string rewrite(const std::string& yaml_text) {
  auto metadata = note_metadata_from_yaml(yaml_text);
  EXPECT_TRUE(metadata) << metadata.error().text();
  if (!metadata) return {};
  auto written = note_front_matter_to_yaml(note_from(*metadata, yaml_text));
  EXPECT_TRUE(written) << written.error().message;
  return written ? *written : std::string();
}

// ---------------------------------------------------------------- golden round trips

class FrontMatterGolden : public ::testing::TestWithParam<const char*> {};

TEST_P(FrontMatterGolden, WritesKnownKeysInOrderThenKeptKeysAndIsStable) {
  std::string name = GetParam();
  std::string written = rewrite(front_matter_of(fixture(name + ".md")));
  EXPECT_EQ(written, fixture(name + ".front_matter.yaml"));
  // Reading what was written gives the same note, and writing it again the same text.
  EXPECT_EQ(rewrite(written), written);
}

// Each name stands for a pair of fixtures, the `.md` input and the `.front_matter.yaml` expected
// from it, so a new name needs both.
INSTANTIATE_TEST_SUITE_P(Fixtures, FrontMatterGolden,
                         ::testing::Values("other_tool", "daily_note", "pending_decision"));

TEST(FrontMatter, OtherToolKeysAreKeptWithTheirValues) {
  auto m = note_metadata_from_yaml(front_matter_of(fixture("other_tool.md")));
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->options.toc_depth, 3);
  EXPECT_TRUE(m->options.pinned);
  EXPECT_FALSE(m->updated_at == std::nullopt);
  std::vector<std::string> keys;
  for (const auto& [key, value] : m->kept) keys.push_back(key);
  // `updatedAt` is among the kept keys because front matter knows this field as `updated_at`; the
  // camel-case spelling belongs to the NoteDocument form.
  EXPECT_EQ(keys, (std::vector<std::string>{"tags", "aliases", "updatedAt", "created", "published",
                                            "meta", "cover image"}));
}

// ---------------------------------------------------------------- front matter reading

TEST(FrontMatter, EmptyAndMinimal) {
  // Text without any mapping counts as metadata with nothing set, not as a type error, so a note
  // with an empty header still reads.
  for (const char* text : {"", "# only a comment\n", "---\n"}) {
    auto m = note_metadata_from_yaml(text);
    ASSERT_TRUE(m) << text << ": " << m.error().text();
    // The operands are optionals, so this tests whether a field was present; an empty string would
    // count as present.
    EXPECT_FALSE(m->id || m->kind || m->title || m->date || m->updated_at);
    EXPECT_EQ(m->options, domain::NoteOptions{});
  }
  auto m = note_metadata_from_yaml("id: a\nupdated_at: 2024-01-01T00:00:00Z\n");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, "a");
  EXPECT_EQ(m->updated_at, "2024-01-01T00:00:00Z");
  EXPECT_FALSE(m->kind || m->title || m->date);
}

TEST(FrontMatter, ValueForms) {
  // One line for each accepted form: a plain number taken as text, a variant given as a tag, a
  // null for an unset field and a date kept as a string.
  auto m = note_metadata_from_yaml(
      "id: 12\nkind: !daily\ntitle: ~\ndate: 2024-03-05\nupdatedAt: 2024-01-01T00:00:00Z\n");
  ASSERT_TRUE(m) << m.error().text();
  // Top-level text fields take the scalar as spelled. The `tavlo` fields are stricter:
  // `detected_at: 12` is refused there.
  EXPECT_EQ(m->id, "12");
  EXPECT_EQ(m->kind, NoteKind::daily);
  EXPECT_EQ(m->title, std::nullopt);
  EXPECT_EQ(m->date, "2024-03-05");
  EXPECT_EQ(m->updated_at, std::nullopt);  // the camel-case key is not the file's key
  ASSERT_EQ(m->kept.size(), 1u);

  // Quoting decides between text and null: `'~'` is a one-character title, while the bare `~`
  // leaves `kind` unset. A quoted key still matches its field.
  m = note_metadata_from_yaml("title: '~'\nkind: ~\n'pinned': true\n");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->title, "~");
  EXPECT_EQ(m->kind, std::nullopt);
  EXPECT_TRUE(m->options.pinned);
}

struct OptionCase {
  const char* yaml;
  // Unset and 0 are different answers, hence the optional; the range is that of an unsigned byte,
  // with 0 and 255 both tested as valid.
  std::optional<std::uint8_t> toc_depth;
  bool project;
  bool pinned;
};

// A null or missing value is fine for `tocDepth` and means unset. The two flags have no unset
// state, so the same null is an error for them, as the Errors test shows.
TEST(FrontMatter, OptionsThatRead) {
  const OptionCase cases[] = {
      {"tocDepth: 0\n", 0, false, false},
      {"tocDepth: 255\n", 255, false, false},
      {"toc_depth: 3\n", 3, false, false},
      {"tocDepth: ~\n", std::nullopt, false, false},
      {"tocDepth:\n", std::nullopt, false, false},
      {"project: false\n", std::nullopt, false, false},
      {"pinned: True\n", std::nullopt, false, true},
      {"project: true\npinned: TRUE\n", std::nullopt, true, true},
  };
  for (const auto& c : cases) {
    auto m = note_metadata_from_yaml(c.yaml);
    ASSERT_TRUE(m) << c.yaml << m.error().text();
    EXPECT_EQ(m->options.toc_depth, c.toc_depth) << c.yaml;
    EXPECT_EQ(m->options.project, c.project) << c.yaml;
    EXPECT_EQ(m->options.pinned, c.pinned) << c.yaml;
  }
}

// A null `text` means that the kind alone is checked. The tavlo error table uses this struct too.
struct ErrorCase {
  const char* yaml;
  ReadErrorKind kind;
  const char* text;
};

TEST(FrontMatter, Errors) {
  // Positions count from 1 and point at the value: `tocDepth: ` is 10 characters long, so its
  // value is at column 11. Both spellings of that key name one field, so using the two together is
  // a duplicate. An unknown key such as `extra` does not excuse its value: a tag or this 30-digit
  // integer fails the whole read, though a 40-digit one reads in KeptKeysKeepTheirOwnText.
  const ErrorCase cases[] = {
      {"tocDepth: 3\ntoc_depth: 3\n", ReadErrorKind::duplicate_key,
       "duplicate field `tocDepth` at line 2 column 12"},
      {"tocDepth: 256\n", ReadErrorKind::invalid_value,
       "tocDepth: invalid value: integer `256`, expected u8 at line 1 column 11"},
      {"tocDepth: -1\n", ReadErrorKind::invalid_value,
       "tocDepth: invalid value: integer `-1`, expected u8 at line 1 column 11"},
      {"tocDepth: '3'\n", ReadErrorKind::invalid_type,
       "tocDepth: invalid type: string \"3\", expected u8 at line 1 column 11"},
      {"tocDepth: 3.0\n", ReadErrorKind::invalid_type,
       "tocDepth: invalid type: floating point `3.0`, expected u8 at line 1 column 11"},
      {"project:\n", ReadErrorKind::invalid_type,
       "project: invalid type: unit value, expected a boolean at line 1 column 9"},
      {"pinned: ~\n", ReadErrorKind::invalid_type,
       "pinned: invalid type: unit value, expected a boolean at line 1 column 9"},
      {"pinned: 'true'\n", ReadErrorKind::invalid_type,
       "pinned: invalid type: string \"true\", expected a boolean at line 1 column 9"},
      {"pinned: yes\n", ReadErrorKind::invalid_type,
       "pinned: invalid type: string \"yes\", expected a boolean at line 1 column 9"},
      {"extra: !mark text\n", ReadErrorKind::invalid_type,
       "extra: untagged and internally tagged enums do not support enum input at line 1 column 8"},
      {"extra: 123456789012345678901234567890\n", ReadErrorKind::invalid_type, nullptr},
      {"id: a\nid: b\n", ReadErrorKind::duplicate_key, "duplicate field `id`"},
      {"kind: Note\n", ReadErrorKind::unknown_variant,
       "kind: unknown variant `Note`, expected `daily` or `note` at line 1 column 7"},
      {"kind: [note]\n", ReadErrorKind::invalid_type, nullptr},
      {"title: [a]\n", ReadErrorKind::invalid_type, nullptr},
      {"- id\n", ReadErrorKind::invalid_type, "invalid type: sequence, expected struct Metadata"},
      {"{a: 1}: 2\n", ReadErrorKind::invalid_type, nullptr},
      {"tavlo: 3\n", ReadErrorKind::invalid_type, nullptr},
  };
  for (const auto& c : cases) {
    auto m = note_metadata_from_yaml(c.yaml);
    ASSERT_FALSE(m) << c.yaml;
    EXPECT_EQ(m.error().kind, c.kind) << c.yaml << m.error().text();
    // Comparing a string with a null pointer is undefined, so rows without a text must skip this
    // check.
    if (c.text) {
      EXPECT_EQ(m.error().text(), c.text) << c.yaml;
    }
  }
}

// ---------------------------------------------------------------- front matter writing

TEST(FrontMatterWriter, OmitsUnsetAndQuotesAmbiguousTexts) {
  // Unset title and date, and a false flag, leave no line behind. The id is quoted because a bare
  // `2024` would be a number to a YAML reader.
  domain::NoteDocument note;
  note.id = "2024";
  note.kind = NoteKind::note;
  note.updated_at = "2024-01-01T00:00:00Z";
  note.options.project = false;
  auto text = note_front_matter_to_yaml(note);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "id: '2024'\nkind: note\nupdated_at: '2024-01-01T00:00:00Z'\n");

  note.title = "true";
  // Empty tavlo metadata is not the same as none: it is written as `{}` and must read back as
  // present.
  note.options.tavlo = domain::TavloNoteMetadata{};
  note.options.toc_depth = 2;
  text = note_front_matter_to_yaml(note);
  ASSERT_TRUE(text);
  // The options come before `id` whatever order the fields were set in, and the text `true` is
  // quoted so that it does not turn into a boolean.
  EXPECT_EQ(*text,
            "tocDepth: 2\ntavlo: {}\nid: '2024'\nkind: note\ntitle: 'true'\n"
            "updated_at: '2024-01-01T00:00:00Z'\n");
  auto back = note_metadata_from_yaml(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->title, "true");
  EXPECT_EQ(back->options.tavlo, domain::TavloNoteMetadata{});
}

// The kept text is set by hand here to hold known keys. The note's own fields win: `id: other` is
// dropped in favour of `a`, and `pinned: true` is dropped even though the note leaves that flag
// off.
TEST(FrontMatterWriter, KeptKeysNeverShadowKnownKeys) {
  domain::NoteDocument note;
  note.id = "a";
  note.updated_at = "t";
  note.kept_front_matter = "id: other\npinned: true\nextra: 1\n";
  auto text = note_front_matter_to_yaml(note);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "id: a\nkind: note\nupdated_at: t\nextra: 1\n");
  // Kept text has to be a mapping to be joined with the known keys; a sequence makes the writer
  // fail.
  note.kept_front_matter = "- not a mapping\n";
  EXPECT_FALSE(note_front_matter_to_yaml(note));
}

// Keys of other tools go back as they were written, whatever their typed value would print as.
TEST(FrontMatterWriter, KeptKeysKeepTheirOwnText) {
  // Each value is placed after `k: `, which is why the block collections start with a newline.
  // Many would change if printed from their typed value, such as `1.10`, `0x1F` or a folded
  // string.
  const char* const values[] = {
      "1.10",
      "0o755",
      "0x1F",
      "007",
      "+12",
      "1234567890123456789012345678901234567890",
      "3.14159265358979323846264338327950288",
      "-2.50E-3",
      "1e3",
      "-.INF",
      ".NaN",
      "2024-03-05",
      "2024-03-05T10:00:00+02:00",
      "yes",
      "~",
      "",
      "''",
      "'it''s \"quoted\"'",
      "\"tab\\t \\u00e9\"",
      "plain text   # with a comment",
      "\"two\n  lines\"",
      "plain\n  continued",
      "[a, 'b', {c: 1.0}]",
      "{x: 1.0, y: [1, 2]}",
      "&anchor 1.10",
      "!!str 1.10",
      "|\n  line one\n    indented\n\n  after a blank\n",
      ">-\n  folded\n  text\n",
      "|+\n  kept\n\n",
      "\n  - a\n  # between items\n  - 1.0\n",
      "\n- a\n- 0o7\n",
      "\n  nested:\n    deeper: 1.50  # note\n  # last\n",
  };
  for (const char* value : values) {
    std::string entry = std::string("k: ") + value;
    // A newline is added just where the value has none. With `|+` trailing newlines are part of
    // the string, so an extra one would change the value.
    if (!entry.ends_with('\n')) entry += '\n';
    const std::string text = "id: a\nupdated_at: t\n" + entry;
    auto m = note_metadata_from_yaml(text);
    ASSERT_TRUE(m) << value << ": " << m.error().text();
    auto written = note_front_matter_to_yaml(note_from(*m, text));
    ASSERT_TRUE(written) << value;
    // The entry must return byte for byte after the known keys, comments and blank lines included.
    // `kind: note` is the default from note_from.
    EXPECT_EQ(*written, "id: a\nkind: note\nupdated_at: t\n" + entry) << value;
    // And it reads back as the same value.
    auto back = note_metadata_from_yaml(*written);
    ASSERT_TRUE(back) << value;
    ASSERT_EQ(back->kept.size(), 1u) << value;
    // Compares parsed data, which catches an entry that kept its characters but changed meaning in
    // its new place.
    EXPECT_TRUE(yaml::same_data(back->kept[0].second, m->kept[0].second)) << value;
  }
}

TEST(FrontMatterWriter, KeptKeysAroundKnownKeys) {
  // Comments at the margin go with the key below; one above a known key goes with it. Keys
  // that differ from known ones only in case are kept, and so is a repeated kept key.
  const std::string text =
      "# from the other tool\nTitle: Other\ntitle: Mine\nID: 7\n# about the id\nid: a\n"
      "k: 1.10\nk: 2.50  # again\nupdated_at: t\n# trailing\n";
  auto m = note_metadata_from_yaml(text);
  ASSERT_TRUE(m) << m.error().text();
  // The source passed here has one more newline than the parsed text; that blank line does not
  // appear in the output.
  auto written = note_front_matter_to_yaml(note_from(*m, text + "\n"));
  ASSERT_TRUE(written);
  // `Title` and `ID` differ from the known keys in case and survive, with the first comment still
  // above `Title`. `# about the id` goes with the known key below it, and `# trailing` has no key
  // below and is absent. The second `k` stays, whereas a repeated known key is a reading error.
  EXPECT_EQ(*written,
            "id: a\nkind: note\ntitle: Mine\nupdated_at: t\n# from the other tool\nTitle: Other\n"
            "ID: 7\nk: 1.10\nk: 2.50  # again\n");

  // A key whose value uses an anchor of another key is written from its value; the key with
  // the anchor keeps its text.
  const std::string aliased = "id: a\nupdated_at: t\nbase: &b 1.10\ncopy: *b\n";
  m = note_metadata_from_yaml(aliased);
  ASSERT_TRUE(m);
  written = note_front_matter_to_yaml(note_from(*m, aliased));
  ASSERT_TRUE(written);
  // `copy` shows what writing from the value costs: the alias is resolved to a number and the
  // trailing zero is lost. `base` keeps both its anchor and its zero.
  EXPECT_EQ(*written, "id: a\nkind: note\nupdated_at: t\nbase: &b 1.10\ncopy: 1.1\n");
}

// ---------------------------------------------------------------- tavlo

TEST(Tavlo, ReadsEveryForm) {
  auto m = note_metadata_from_yaml(front_matter_of(fixture("pending_decision.md")));
  ASSERT_TRUE(m) << m.error().text();
  ASSERT_TRUE(m->options.tavlo);
  const auto& decision = m->options.tavlo->pending_decision;
  ASSERT_TRUE(decision);
  EXPECT_EQ(decision->detected_at, "2024-06-01T12:00:00Z");
  ASSERT_TRUE(decision->pairing_merge);
  EXPECT_EQ(decision->pairing_merge->before,
            (domain::PairingVersion{"Plan", "line one\nline two\n"}));
  EXPECT_EQ(decision->pairing_merge->shared,
            (domain::PairingVersion{std::nullopt, "shared body\n"}));
  EXPECT_EQ(decision->pairing_merge->baseline, decision->pairing_merge->before);

  // In list form the items stand for fields by position: the outer list is the tavlo metadata, the
  // inner one the decision, with reason, detection time and an optional merge. The merge may be
  // left off the end. `'2024'` is quoted because this field refuses numbers.
  auto list = note_metadata_from_yaml("tavlo: [[pairing_without_common_base, '2024']]\n");
  ASSERT_TRUE(list) << list.error().text();
  EXPECT_EQ(list->options.tavlo->pending_decision->detected_at, "2024");
  EXPECT_FALSE(list->options.tavlo->pending_decision->pairing_merge);

  // An empty list, an empty map, a null decision and an unknown key all give metadata that is
  // present but empty. A null for `tavlo` itself, checked below, leaves the option unset.
  for (const char* text :
       {"tavlo: []\n", "tavlo: {}\n", "tavlo: {pending_decision: ~}\n", "tavlo: {other: 1}\n"}) {
    auto empty = note_metadata_from_yaml(text);
    ASSERT_TRUE(empty) << text << empty.error().text();
    EXPECT_EQ(empty->options.tavlo, domain::TavloNoteMetadata{}) << text;
  }
  auto null = note_metadata_from_yaml("tavlo: ~\n");
  ASSERT_TRUE(null);
  EXPECT_FALSE(null->options.tavlo);
}

TEST(Tavlo, Errors) {
  // Checks after the loop pick rows 6, 7 and 10 by index, so a row inserted before them shifts
  // what they test. In the first row the value follows 35 characters, hence column 36.
  const ErrorCase cases[] = {
      {"tavlo: {pending_decision: {reason: other, detected_at: t}}\n",
       ReadErrorKind::unknown_variant,
       "tavlo.pending_decision.reason: unknown variant `other`, expected "
       "`pairing_without_common_base` at line 1 column 36"},
      {"tavlo: {pending_decision: {reason: {a: ~, b: ~}, detected_at: t}}\n",
       ReadErrorKind::invalid_length, nullptr},
      {"tavlo: {pending_decision: {reason: 1, detected_at: t}}\n", ReadErrorKind::invalid_type,
       nullptr},
      {"tavlo: {pending_decision: {reason: {pairing_without_common_base: 1}, detected_at: t}}\n",
       ReadErrorKind::invalid_type, nullptr},
      {"tavlo: {pending_decision: {}}\n", ReadErrorKind::missing_key, nullptr},
      {"tavlo: {pending_decision: {reason: pairing_without_common_base}}\n",
       ReadErrorKind::missing_key, nullptr},
      {"tavlo: {pending_decision: {reason: pairing_without_common_base, detected_at: t, "
       "pairing_merge: {before: {content: a}, shared: {content: b}}}}\n",
       ReadErrorKind::missing_key, nullptr},
      {"tavlo: {pending_decision: {reason: pairing_without_common_base, detected_at: t, "
       "pairing_merge: [{content: a}, {content: b}]}}\n",
       ReadErrorKind::invalid_length, nullptr},
      {"tavlo: {pending_decision: {reason: pairing_without_common_base, detected_at: 12}}\n",
       ReadErrorKind::invalid_type, nullptr},
      {"tavlo: [[pairing_without_common_base, t, ~, extra]]\n", ReadErrorKind::invalid_length,
       nullptr},
      {"tavlo: {pending_decision: [pairing_without_common_base]}\n", ReadErrorKind::invalid_length,
       nullptr},
      {"tavlo: {pending_decision: ~, pending_decision: ~}\n", ReadErrorKind::duplicate_key,
       nullptr},
  };
  for (const auto& c : cases) {
    auto m = note_metadata_from_yaml(c.yaml);
    ASSERT_FALSE(m) << c.yaml;
    EXPECT_EQ(m.error().kind, c.kind) << c.yaml << m.error().text();
    if (c.text) {
      EXPECT_EQ(m.error().text(), c.text);
    }
  }
  auto missing = note_metadata_from_yaml("tavlo: {pending_decision: {}}\n");
  EXPECT_EQ(missing.error().message, "missing field `reason`");
  // Row 6 is a map and is told which field is missing; rows 7 and 10 are lists and are told their
  // length, since a short list has no key to name.
  auto baseline = note_metadata_from_yaml(cases[6].yaml);
  EXPECT_EQ(baseline.error().message, "missing field `baseline`");
  auto length = note_metadata_from_yaml(cases[10].yaml);
  EXPECT_EQ(length.error().message,
            "invalid length 1, expected struct PendingDecision with 3 elements");
  auto pairing = note_metadata_from_yaml(cases[7].yaml);
  EXPECT_EQ(pairing.error().message,
            "invalid length 2, expected struct PairingMerge with 3 elements");
}

// A plain `true` is a boolean to this reader and no title. Top-level `id` is looser and accepts a
// bare `12` as text.
TEST(Tavlo, VersionTitleTrueMustBeQuoted) {
  auto plain = note_metadata_from_yaml(
      "tavlo: {pending_decision: {reason: pairing_without_common_base, detected_at: t, "
      "pairing_merge: {before: {title: true, content: a}, shared: {content: b}, "
      "baseline: {content: c}}}}\n");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().kind, ReadErrorKind::invalid_type);
  auto quoted = note_metadata_from_yaml(
      "tavlo: {pending_decision: {reason: pairing_without_common_base, detected_at: t, "
      "pairing_merge: {before: {title: 'true', content: ''}, shared: {content: b}, "
      "baseline: {content: c}}}}\n");
  ASSERT_TRUE(quoted) << quoted.error().text();
  EXPECT_EQ(quoted->options.tavlo->pending_decision->pairing_merge->before.title, "true");
}

TEST(Tavlo, JsonFormMatchesYamlForm) {
  domain::PendingDecision decision;
  decision.detected_at = "2024-06-01T12:00:00Z";
  // The initialisers are positional: before, shared, baseline. The middle one has no title, to
  // cover the null case.
  decision.pairing_merge = domain::PairingMerge{{"T", "a"}, {std::nullopt, "b"}, {"T", "a"}};
  json::JsonWriter w;
  tavlo_note_metadata_to_json(w, domain::TavloNoteMetadata{decision});
  std::string text = w.take();
  // Key order is fixed and a missing title is written as an explicit null, so the text can be
  // compared whole.
  EXPECT_EQ(text, R"({"pending_decision":{"reason":"pairing_without_common_base",)"
                  R"("detected_at":"2024-06-01T12:00:00Z","pairing_merge":{"before":{"title":"T",)"
                  R"("content":"a"},"shared":{"title":null,"content":"b"},"baseline":{"title":"T",)"
                  R"("content":"a"}}}})");
  auto value = json::parse(text);
  ASSERT_TRUE(value);
  auto back = tavlo_note_metadata_from_json(*value);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->pending_decision, decision);

  // A variant may be a bare string or an object with that one key and a null value; this is the
  // second form.
  auto one_key = pending_decision_from_json(
      *json::parse(R"({"reason":{"pairing_without_common_base":null},"detected_at":"t"})"));
  ASSERT_TRUE(one_key) << one_key.error().text();
  auto bad = pending_decision_from_json(*json::parse(R"({"reason":"x","detected_at":"t"})"));
  ASSERT_FALSE(bad);
  // Errors read from JSON values carry no path or position, unlike the YAML ones, so the full text
  // is just the message.
  EXPECT_EQ(bad.error().text(), "unknown variant `x`, expected `pairing_without_common_base`");
  auto version = pairing_version_from_json(*json::parse(R"({"title":"x"})"));
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error().text(), "missing field `content`");
}

// ---------------------------------------------------------------- NoteDocument JSON

using tavlo::testing::parse_json;

// Reading is wider than writing: `toc_depth` and the object form of `kind` are accepted, but
// `tocDepth` and a plain string come out. The unknown `extra` is dropped and does not reach the
// kept front matter, unlike in YAML. A false `project` is omitted, while an unset title and date
// are written as null.
TEST(NoteDocumentJson, ReadsAndWrites) {
  auto note = note_document_from_json(
      parse_json(R"({"id":"a","kind":{"note":null},"content":"x","updatedAt":"t","toc_depth":3,)"
                 R"("pinned":true,"extra":[1,2],"title":null})"));
  ASSERT_TRUE(note) << note.error().text();
  EXPECT_EQ(note->kind, NoteKind::note);
  EXPECT_EQ(note->options.toc_depth, 3);
  EXPECT_TRUE(note->options.pinned);
  EXPECT_EQ(note->title, std::nullopt);
  EXPECT_EQ(note->kept_front_matter, "");
  EXPECT_EQ(note_document_to_json(*note),
            R"({"tocDepth":3,"pinned":true,"id":"a","kind":"note","title":null,"date":null,)"
            R"("content":"x","updatedAt":"t"})");
}

TEST(NoteDocumentJson, Errors) {
  struct Case {
    const char* json;
    ReadErrorKind kind;
    const char* message;
  };
  // With several faults the order of checks shows: `{}` reports `id` first, and a null `project`
  // is reported even when `kind` is missing. A whole note given as a list is refused, although the
  // tavlo structs accept that form.
  const Case cases[] = {
      {R"({"id":"a","kind":"note","content":"x"})", ReadErrorKind::missing_key,
       "missing field `updatedAt`"},
      {R"({})", ReadErrorKind::missing_key, "missing field `id`"},
      {R"({"kind":"note","content":"x","updatedAt":"t"})", ReadErrorKind::missing_key,
       "missing field `id`"},
      {R"({"id":"a","kind":"Note","content":"x","updatedAt":"t"})", ReadErrorKind::unknown_variant,
       "unknown variant `Note`, expected `daily` or `note`"},
      {R"({"id":"a","kind":"note","content":"x","updatedAt":"t","tocDepth":1,"toc_depth":1})",
       ReadErrorKind::duplicate_key, "duplicate field `tocDepth`"},
      {R"({"id":"a","kind":"note","content":"x","updatedAt":"t","tocDepth":1.5})",
       ReadErrorKind::invalid_type, nullptr},
      {R"({"id":"a","kind":"note","content":"x","updatedAt":"t","tocDepth":256})",
       ReadErrorKind::invalid_value, nullptr},
      {R"({"id":"a","kind":"note","content":"x","updatedAt":"t","project":null})",
       ReadErrorKind::invalid_type, nullptr},
      {R"({"id":"a","content":"x","updatedAt":"t","project":null})", ReadErrorKind::invalid_type,
       nullptr},
      {R"({"id":1,"kind":"note","content":"x","updatedAt":"t"})", ReadErrorKind::invalid_type,
       nullptr},
      {R"(["a","note",null,null,"x","t"])", ReadErrorKind::invalid_type,
       "invalid type: sequence, expected struct NoteDocument"},
      {R"("a")", ReadErrorKind::invalid_type, nullptr},
  };
  for (const auto& c : cases) {
    auto note = note_document_from_json(parse_json(c.json));
    ASSERT_FALSE(note) << c.json;
    EXPECT_EQ(note.error().kind, c.kind) << c.json << note.error().text();
    if (c.message) {
      EXPECT_EQ(note.error().text(), c.message) << c.json;
    }
  }
}

TEST(NoteDocumentJson, WriterFailurePassesThrough) {
  // This overload takes a result, so a failed read can be handed straight to the writer; the error
  // has to come out with its message unchanged.
  Result<domain::NoteDocument> failed = fail("note id must be a non-empty filename component");
  auto answer = note_document_to_json(failed);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "note id must be a non-empty filename component");
}

// ---------------------------------------------------------------- NoteDocument YAML

TEST(NoteDocumentYaml, RoundTripKeepsOptionsAndKeptKeys) {
  domain::NoteDocument note;
  note.options.toc_depth = 4;
  note.options.project = true;
  note.options.tavlo = domain::TavloNoteMetadata{domain::PendingDecision{
      domain::PendingDecisionReason::pairing_without_common_base, "t", std::nullopt}};
  note.id = "2024-05-01";
  note.kind = NoteKind::daily;
  note.date = "2024-05-01";
  // Leading spaces, a tab and the final newline are the parts of a text that YAML can easily lose,
  // so all are in the content.
  note.content = "line\n  indented\n\ttab\n";
  note.updated_at = "2024-05-01T00:00:00Z";
  note.kept_front_matter = "tags:\n- a\n- b\n";
  auto node = note_document_to_yaml_node(note);
  ASSERT_TRUE(node);
  std::string text = yaml::emit_yaml(*node);
  // The options are written before `id`, so cutting at the first `id:` isolates them. The unset
  // `pinned` leaves no line.
  EXPECT_EQ(text.substr(0, text.find("id:")),
            "tocDepth: 4\nproject: true\ntavlo:\n  pending_decision:\n"
            "    reason: pairing_without_common_base\n    detected_at: t\n");
  // This form writes an unset title as null, whereas the front matter writer leaves the line out.
  EXPECT_NE(text.find("title: null\n"), std::string::npos);
  auto back = note_document_from_yaml(text);
  ASSERT_TRUE(back) << back.error().text();
  // Equality covers the whole note, so the `tags` entry must also return as kept front matter with
  // the same text.
  EXPECT_EQ(*back, note);
}

TEST(NoteDocumentYaml, Errors) {
  // Empty text reads as a mapping without keys, which is fine for front matter but here lacks the
  // required `id`.
  auto empty = note_document_from_yaml("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "missing field `id`");
  // The tag sits on an unknown key, and still fails the read, because values of unknown keys are
  // read as well.
  auto tagged = note_document_from_yaml("id: a\nkind: note\ncontent: x\nupdatedAt: t\nx: !t 1\n");
  ASSERT_FALSE(tagged);
  EXPECT_EQ(tagged.error().message,
            "untagged and internally tagged enums do not support enum input");
  // A null kind is an error here, while front matter takes the same `kind: ~` as unset.
  auto kind = note_document_from_yaml("id: a\nkind: ~\ncontent: x\nupdatedAt: t\n");
  ASSERT_FALSE(kind);
  EXPECT_EQ(kind.error().kind, ReadErrorKind::unknown_variant);
}

}  // namespace
}  // namespace tavlo::records
