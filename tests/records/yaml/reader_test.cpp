// Reading records from YAML: documents, keys, value kinds, enumerations, aliases, nesting.

#include "records/yaml/reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "records/yaml/test_records.h"
#include "records/yaml/yaml.h"

namespace tavlo::records::yaml {
namespace {

using namespace testing;

// Folds a read into one string, so a table can hold successes and exact error texts side by side.
// The value itself is lost, and tests that need it call read_yaml directly.
template <class T>
std::string outcome(std::string_view text, EmptyText empty = EmptyText::empty_mapping) {
  auto read = read_yaml<T>(text, empty);
  return read ? std::string("ok") : read.error().text();
}

struct Case {
  std::string text;
  std::string expected;  // "ok" or the full error text
};

// ---- documents ----

TEST(YamlDocument, EmptyTextAndEmptyDocuments) {
  // Both fields are optional, so a text without a document reads as a record with nothing in it.
  // TrashEntry has required fields and fails on the first of them.
  auto history = read_yaml<EditingHistoryFile>("");
  ASSERT_TRUE(history);
  EXPECT_FALSE(history->committed);
  EXPECT_FALSE(history->pending);
  EXPECT_TRUE(read_yaml<EditingHistoryFile>("# only a comment\n\n"));
  EXPECT_EQ(outcome<TrashEntry>(""), "missing field `id`");
  // The marker opens a real document, so the error now has a position, the place after the marker
  // line. The empty text above has none to report.
  EXPECT_EQ(outcome<TrashEntry>("---\n"), "missing field `id` at line 2 column 1");

  // The switch for records that treat a text without a document as an error.
  EXPECT_EQ(outcome<TrashEntry>("", EmptyText::eof_error), "EOF while parsing a value");
  EXPECT_EQ(outcome<TrashEntry>("  # comment\n", EmptyText::eof_error),
            "EOF while parsing a value");
  // eof_error concerns texts with no document at all. A "---" line starts one, even with nothing
  // in it, so the read succeeds.
  EXPECT_EQ(outcome<EditingHistoryFile>("---\n", EmptyText::eof_error), "ok");
  EXPECT_EQ(outcome<EditingHistoryFile>("---\n...\n", EmptyText::eof_error), "ok");

  // An empty view without a pointer (a blank value trimmed away) reads as the empty text does;
  // the parser underneath would abort on it.
  EXPECT_EQ(outcome<TrashEntry>(std::string_view()), "missing field `id`");
  // Compares the two outcomes with each other, so this holds whether a string may be read from
  // empty text or not.
  EXPECT_EQ(read_yaml<std::string>(std::string_view()).has_value(),
            read_yaml<std::string>("").has_value());
}

// An empty document counts as an empty mapping, but a written null does not: "~" at the root is
// refused like any other scalar. A tag on the root mapping is ignored.
TEST(YamlDocument, RootForms) {
  const Case cases[] = {
      {"- a\n- b\n", "invalid type: sequence, expected struct TrashEntry"},
      {"~\n", "invalid type: unit value, expected struct TrashEntry"},
      {"null\n", "invalid type: unit value, expected struct TrashEntry"},
      {"''\n", "invalid type: string \"\", expected struct TrashEntry"},
      {"abc\n", "invalid type: string \"abc\", expected struct TrashEntry"},
      {"12\n", "invalid type: integer `12`, expected struct TrashEntry"},
      {"--- !tagged\nid: a\nnoteId: b\ntitle: c\nkind: note\ntrashedAt: t\n", "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome<TrashEntry>(c.text), c.expected) << c.text;
}

TEST(YamlDocument, SecondDocumentFailsEvenWhenBothAreValid) {
  const char* entry = "id: a\nnoteId: b\ntitle: c\nkind: note\ntrashedAt: t\n";
  // The same valid entry twice, so the second document is the sole reason to fail.
  std::string two = std::string(entry) + "---\n" + entry;
  EXPECT_EQ(outcome<TrashEntry>(two),
            "deserializing from YAML containing more than one document is not supported");
  // Empty documents count as well.
  EXPECT_EQ(outcome<EditingHistoryFile>("---\n---\n"),
            "deserializing from YAML containing more than one document is not supported");
  // A read error in the first document comes first.
  EXPECT_EQ(outcome<TrashEntry>("id: a\n---\nid: b\n"), "missing field `noteId`");
}

TEST(YamlDocument, SyntaxErrorsAfterTheRecordOrBeforeIt) {
  // The record is read from the events before the fault; its own error wins when it comes first.
  EXPECT_EQ(outcome<TrashEntry>("id: [a]\nnoteId: {\n"),
            "id: invalid type: sequence, expected a string at line 1 column 5");
  // The record is complete before the fault, and the broken value is under an undeclared key. The
  // read still fails, because a skipped value has to be parsed to find its end.
  auto late =
      read_yaml<TrashEntry>("id: a\nnoteId: b\ntitle: c\nkind: note\ntrashedAt: t\nbad: [\n");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, ReadErrorKind::syntax);
  // Pins just that a position is known, not which one.
  EXPECT_NE(late.error().line, 0u);
  // The indented line continues the plain scalar "a", so the colon after noteId is the fault. It
  // follows two spaces and six letters, hence column 9.
  auto early = read_yaml<TrashEntry>("id: a\n  noteId: b\n");
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().kind, ReadErrorKind::syntax);
  EXPECT_EQ(early.error().text(),
            "mapping values are not allowed in this context at line 2 column 9");
}

TEST(YamlDocument, UnknownAnchor) {
  // The column in the error is that of the alias itself: "noteId: " is eight characters long, so
  // *nowhere starts at column 9.
  auto read = read_yaml<TrashEntry>("id: a\nnoteId: *nowhere\n");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, ReadErrorKind::unknown_anchor);
  EXPECT_EQ(read.error().text(), "unknown anchor at line 2 column 9");
}

// ---- keys ----

TEST(YamlKeys, MatchedByTextWhateverTheStyle) {
  // Single quotes, double quotes, an explicit "?" key and a tagged key all match by their text.
  // The merge key "<<" has no special meaning: it is skipped as an undeclared key, so id stays "a"
  // and is no duplicate.
  auto entry = read_yaml<TrashEntry>(
      "'id': a\n\"noteId\": b\n? title\n: c\n!!str kind: note\ntrashedAt: t\n<<: {id: z}\n");
  ASSERT_TRUE(entry) << entry.error().text();
  EXPECT_EQ(entry->id, "a");
  EXPECT_EQ(entry->note_id, "b");
  EXPECT_EQ(entry->title, "c");
}

TEST(YamlKeys, DuplicatesUndeclaredAndNonScalarKeys) {
  // Keys are compared after unquoting, so id and 'id' collide. The check covers declared fields,
  // and it runs before missing fields are looked for: "id: a\n'id': b\n" reports the duplicate,
  // not the absent noteId.
  const Case trash[] = {
      {"id: a\n'id': b\n", "duplicate field `id`"},
      {"x: 1\nid: a\nid: b\n", "duplicate field `id`"},
      {"[a]: 1\n", "invalid type: sequence, expected field identifier"},
      {"? {a: 1}\n: x\n", "invalid type: map, expected field identifier at line 1 column 3"},
      // Undeclared values are not read: shape, tags and nesting do not matter.
      {"extra: !mark {a: [!x 1, {b: !!int nope}], c: &q [[[[]]]]}\nid: a\nnoteId: b\ntitle: c\n"
       "kind: note\ntrashedAt: t\n",
       "ok"},
      {"id: a\nnoteId: b\ntitle: c\nkind: note\n", "missing field `trashedAt`"},
  };
  for (const Case& c : trash) EXPECT_EQ(outcome<TrashEntry>(c.text), c.expected) << c.text;

  // This record refuses undeclared keys, where TrashEntry skips them. The position is that of the
  // offending key.
  EXPECT_EQ(outcome<EditingHistoryFile>("committed: ~\nextra: 1\n"),
            "unknown field `extra`, expected `committed` or `pending` at line 2 column 1");
  EXPECT_EQ(outcome<EditingHistoryFile>("pending:\n  markdown: m\n  markdown: n\n"),
            "pending: duplicate field `markdown` at line 2 column 3");
}

// ---- value kinds ----

Case u8_cases[] = {
    {"255", "ok"},
    {"0xff", "ok"},
    {"+7", "ok"},
    {"0o17", "ok"},
    {"0b101", "ok"},
    {"!!str 9", "ok"},
    {"!!int |-\n  12\n", "ok"},
    {"!!int |\n  12\n",
     "version: invalid value: string \"12\\n\", expected an integer at line 1 column 10"},
    {"256", "version: invalid value: integer `256`, expected u8 at line 1 column 10"},
    {"007", "version: invalid type: string \"007\", expected u8 at line 1 column 10"},
    {"-1", "version: invalid type: integer `-1`, expected u8 at line 1 column 10"},
    {"'7'", "version: invalid type: string \"7\", expected u8 at line 1 column 10"},
    {"|\n  7\n", "version: invalid type: string \"7\\n\", expected u8 at line 1 column 10"},
    {"0X1F", "version: invalid type: string \"0X1F\", expected u8 at line 1 column 10"},
    {"0x-1", "version: invalid type: string \"0x-1\", expected u8 at line 1 column 10"},
    {"+-1", "version: invalid type: string \"+-1\", expected u8 at line 1 column 10"},
    {"1_0", "version: invalid type: string \"1_0\", expected u8 at line 1 column 10"},
    {"1.0", "version: invalid type: floating point `1.0`, expected u8 at line 1 column 10"},
    {"true", "version: invalid type: boolean `true`, expected u8 at line 1 column 10"},
    {"~", "version: invalid type: unit value, expected u8 at line 1 column 10"},
    {"[1]", "version: invalid type: sequence, expected u8 at line 1 column 10"},
    {"!!int x", "version: invalid value: string \"x\", expected an integer at line 1 column 10"},
    {"18446744073709551616",
     "version: invalid type: integer `18446744073709551616` as u128, expected u8 at line 1 column "
     "10"},
};

// Plain integers may be decimal, hexadecimal, octal or binary, with lowercase prefixes and one
// sign. Leading zeros, underscores and "0X" make the scalar text, which a number field refuses.
// With !!int a block scalar is converted too, but its text must be exactly a number: "|-" drops
// the final line break and reads as 12, while "|" keeps it and fails.
TEST(YamlValues, UnsignedIntegerForms) {
  for (const Case& c : u8_cases) {
    // "version: " is nine characters long, so the values start at column 10, the column in the
    // expected errors.
    EXPECT_EQ(outcome<Sample>("version: " + c.text + "\n"), c.expected) << c.text;
  }
  // outcome() tells just that a form was accepted; these reads pin the numbers. 0xff is 255, the
  // largest u8, and 0b101 is 4 + 1 = 5.
  EXPECT_EQ(read_yaml<Sample>("version: 0xff\n")->version, 255);
  EXPECT_EQ(read_yaml<Sample>("version: +7\n")->version, 7);
  EXPECT_EQ(read_yaml<Sample>("version: 0b101\n")->version, 5);
  EXPECT_EQ(read_yaml<Sample>("version: !!int |-\n  12\n")->version, 12);
}

TEST(YamlValues, SignedIntegerForms) {
  struct SignedCase {
    std::string text;
    std::int64_t value;
  };
  // The sign stands before the prefix, so "-0o10" is minus octal 10, which is -8. The last row is
  // the lowest int64; its digits without the sign, 9223372036854775808, exceed INT64_MAX, so
  // negating a parsed int64 would not reach it.
  const SignedCase good[] = {{"-0x10", -16},
                             {"-0", 0},
                             {"-0o10", -8},
                             {"-0b11", -3},
                             {"9223372036854775807", INT64_MAX},
                             {"-9223372036854775808", INT64_MIN}};
  for (const auto& c : good) {
    auto read = read_yaml<Sample>("version: 1\nat: " + c.text + "\n");
    ASSERT_TRUE(read) << c.text << ": " << read.error().text();
    EXPECT_EQ(read->at, c.value) << c.text;
  }
  // One above the largest int64 still fits uint64, so the error shows a plain integer. One below
  // the smallest needs 128 bits, which the next error marks with "as i128".
  EXPECT_EQ(outcome<Sample>("version: 1\nat: 9223372036854775808\n"),
            "at: invalid type: integer `9223372036854775808`, expected i64 at line 2 column 5");
  EXPECT_EQ(outcome<Sample>("version: 1\nat: -9223372036854775809\n"),
            "at: invalid type: integer `-9223372036854775809` as i128, expected i64 at line 2 "
            "column 5");
  // A leading zero makes the scalar text after a minus sign as well.
  EXPECT_EQ(outcome<Sample>("version: 1\nat: -01\n"),
            "at: invalid type: string \"-01\", expected i64 at line 2 column 5");
}

TEST(YamlValues, Booleans) {
  // Plain true and false are accepted in lower, capitalised and upper case; "yes", quoted text and
  // numbers are not. For a missing value the position is right after the colon, column 6, where a
  // written value would start at column 7.
  const Case cases[] = {
      {"True", "ok"},
      {"TRUE", "ok"},
      {"false", "ok"},
      {"!!bool |-\n  True\n", "ok"},
      {"yes", "flag: invalid type: string \"yes\", expected a boolean at line 2 column 7"},
      {"'true'", "flag: invalid type: string \"true\", expected a boolean at line 2 column 7"},
      {"1", "flag: invalid type: integer `1`, expected a boolean at line 2 column 7"},
      {"", "flag: invalid type: unit value, expected a boolean at line 2 column 6"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome<Sample>("version: 1\nflag: " + c.text + "\n"), c.expected) << c.text;
  }
  // The spelling "True" must also give the value true, which "ok" in the table does not show.
  EXPECT_TRUE(read_yaml<Sample>("version: 1\nflag: True\n")->flag);
}

// A text field takes the scalar's characters without interpreting them: "~" and "null" stay text,
// 1.50 keeps its last zero, and a missing value is the empty string. Quotes, escapes and block
// styles are resolved first, and an unknown tag such as !x is ignored.
TEST(YamlValues, TextTakesEveryScalarAsWritten) {
  const std::pair<std::string, std::string> cases[] = {
      {"123", "123"},
      {"~", "~"},
      {"null", "null"},
      {"0x1F", "0x1F"},
      {"1.50", "1.50"},
      {"''", ""},
      {"", ""},
      {"!x y", "y"},
      {"\"a\\tb\"", "a\tb"},
      {"|\n  a\n  b\n", "a\nb\n"},
      {">-\n  a\n  b\n", "a b"},
  };
  for (const auto& [yaml, text] : cases) {
    auto read =
        read_yaml<TrashEntry>("id: " + yaml + "\nnoteId: b\ntitle: c\nkind: note\ntrashedAt: t\n");
    ASSERT_TRUE(read) << yaml << ": " << read.error().text();
    EXPECT_EQ(read->id, text) << yaml;
  }
  // Lists and mappings are refused, since they have no single text.
  EXPECT_EQ(outcome<TrashEntry>("id: {a: 1}\n"),
            "id: invalid type: map, expected a string at line 1 column 5");
}

TEST(YamlValues, OptionalAbsentForms) {
  // A blank value, "~" and three spellings of null mean absent, and so does a null word under the
  // !!null tag.
  for (std::string absent : {"", "~", "null", "Null", "NULL", "!!null ~", "!!null null"}) {
    auto read = read_yaml<Sample>("version: 1\nnote: " + absent + "\n");
    ASSERT_TRUE(read) << absent << ": " << read.error().text();
    EXPECT_FALSE(read->note) << absent;
  }
  // Quoting decides before the content does: 'null' is the text null, and even !!null 'x' gives x.
  // The tags !!str and !x also make the value present, so "!x ~" gives the text "~".
  for (auto [present, text] : {std::pair{"''", ""},
                               {"'null'", "null"},
                               {"!!str null", "null"},
                               {"!!null 'x'", "x"},
                               {"!x ~", "~"}}) {
    auto read = read_yaml<Sample>(std::string("version: 1\nnote: ") + present + "\n");
    ASSERT_TRUE(read) << present << ": " << read.error().text();
    EXPECT_EQ(read->note, std::optional<std::string>(text)) << present;
  }
  // On a plain scalar the !!null tag demands a null word, so x is an error rather than text.
  EXPECT_EQ(outcome<Sample>("version: 1\nnote: !!null x\n"),
            "note: invalid value: string \"x\", expected null at line 2 column 7");
  // With the tag, a blank value is checked as the empty string and fails, although a blank value
  // without it is simply absent.
  EXPECT_EQ(outcome<Sample>("version: 1\nnote: !!null\n"),
            "note: invalid value: string \"\", expected null at line 2 column 7");
}

TEST(YamlValues, Enumerations) {
  // An empty error marks a case that must read; kind is then the expected value, with nullopt for
  // an absent one.
  struct EnumCase {
    std::string text;
    std::optional<NoteKind> kind;
    std::string error;
  };
  // A variant is named either by a scalar or by a tag. After a tag the content must be null or
  // blank, so "!daily ~" reads while "!daily x" and "!daily ''" do not. Since the field is
  // optional, plain "~" means absent, whereas quoted 'null' is looked up as a variant name and is
  // unknown.
  const EnumCase cases[] = {
      {"daily", NoteKind::daily, ""},
      {"'note'", NoteKind::note, ""},
      {"!!str daily", NoteKind::daily, ""},
      {"~", std::nullopt, ""},
      {"", std::nullopt, ""},
      {"!daily", NoteKind::daily, ""},
      {"!daily ~", NoteKind::daily, ""},
      {"!note null", NoteKind::note, ""},
      {"'null'", std::nullopt,
       "kind: unknown variant `null`, expected `daily` or `note` at line 2 column 7"},
      {"weekly", std::nullopt,
       "kind: unknown variant `weekly`, expected `daily` or `note` at line 2 column 7"},
      {"!weekly", std::nullopt,
       "kind: unknown variant `weekly`, expected `daily` or `note` at line 2 column 7"},
      {"!daily x", std::nullopt,
       "kind: invalid value: string \"x\", expected null at line 2 column 7"},
      {"!daily ''", std::nullopt,
       "kind: invalid value: string \"\", expected null at line 2 column 7"},
      {"!daily {a: 1}", std::nullopt, "kind: invalid type: map, expected unit at line 2 column 7"},
      {"[daily]", std::nullopt,
       "kind: invalid type: sequence, expected a YAML tag starting with '!' at line 2 column 7"},
  };
  for (const EnumCase& c : cases) {
    auto read = read_yaml<Sample>("version: 1\nkind: " + c.text + "\n");
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.text << ": " << read.error().text();
      EXPECT_EQ(read->kind, c.kind) << c.text;
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_EQ(read.error().text(), c.error);
    }
  }
  // The tag form works in the same way for a second enumeration, read here as the root record's
  // own field.
  auto source = read_yaml<RevisionRef>(
      "revision: r\nrecordedAt: 1\nprotected: true\nsource: !restored_version\n");
  ASSERT_TRUE(source);
  EXPECT_EQ(source->source, RevisionSource::restored_version);
  // With more than two variants the message changes from "`a` or `b`" to "one of" and the list of
  // names.
  EXPECT_EQ(outcome<RevisionRef>("revision: r\nrecordedAt: 1\nprotected: true\nsource: x\n"),
            "source: unknown variant `x`, expected one of `before_pairing`, `shared_garden`, "
            "`pairing_resolution`, `before_restore`, `restored_version` at line 4 column 9");
}

TEST(YamlValues, ListsAndNestedRecords) {
  // List items at the margin, without indentation, still belong to counts.
  auto read = read_yaml<Sample>("version: 1\ncounts:\n- 1\n- 0x2\n");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->counts, (std::vector<std::uint32_t>{1, 2}));
  // A blank value reads as an empty list, not as an error.
  EXPECT_TRUE(read_yaml<Sample>("version: 1\ncounts:\n")->counts.empty());
  EXPECT_EQ(outcome<Sample>("version: 1\ncounts: 5\n"),
            "counts: invalid type: integer `5`, expected a sequence at line 2 column 9");
  // Indexes in error paths start at 0, so the second item is counts[1].
  EXPECT_EQ(outcome<Sample>("version: 1\ncounts:\n- 1\n- x\n"),
            "counts[1]: invalid type: string \"x\", expected u32 at line 4 column 3");
  // 4294967296 is 2^32, one more than the largest u32.
  EXPECT_EQ(outcome<Sample>("version: 1\ncounts: [4294967296]\n"),
            "counts[0]: invalid value: integer `4294967296`, expected u32 at line 2 column 10");

  EXPECT_FALSE(read_yaml<Sample>("version: 1\nnested: ~\n")->nested);
  // Straight from YAML a record must be a mapping. read_generic, by contrast, fills a record from
  // a list by position.
  EXPECT_EQ(outcome<Sample>("version: 1\nnested: [r, 1, true]\n"),
            "nested: invalid type: sequence, expected struct RevisionRef at line 2 column 9");
  // A missing field has no place of its own, so the error points to the start of the nested
  // mapping.
  EXPECT_EQ(outcome<Sample>("version: 1\nnested:\n  revision: r\n"),
            "nested: missing field `recordedAt` at line 3 column 3");
  // The path joins nested field names with dots, and the position is that of the value: "
  // protected: " is 13 characters long, which gives column 14.
  EXPECT_EQ(outcome<Sample>("version: 1\nnested:\n  revision: r\n  recordedAt: 1\n  protected: "
                            "yes\n"),
            "nested.protected: invalid type: string \"yes\", expected a boolean at line 5 column "
            "14");
  EXPECT_EQ(outcome<EditingHistoryFile>("committed:\n  markdown: m\n  revision:\n    revision: "
                                        "[x]\n"),
            "committed.revision.revision: invalid type: sequence, expected a string at line 4 "
            "column 15");
  // An empty plain value reads as a record without entries.
  EXPECT_EQ(outcome<std::vector<Checkpoint>>("- markdown: m\n-\n- x\n"),
            "[1]: missing field `markdown` at line 2 column 2");
  // Under an optional field the blank value means absent. As a list item in the check above it
  // stands for a record and lacks markdown.
  EXPECT_FALSE(read_yaml<EditingHistoryFile>("committed:\n")->committed);
}

TEST(YamlValues, CheckedTextsAndRecordChecks) {
  auto read = read_yaml<Sample>("version: 1\ngarden: abcd\n");
  ASSERT_TRUE(read);
  // Reading builds the checked type from the scalar, and its text comes back unchanged.
  EXPECT_EQ(read->garden->text(), "abcd");
  // The type's own check refuses this text. The reader adds the path and the value's position to
  // the message.
  EXPECT_EQ(outcome<Sample>("version: 1\ngarden: ab\n"),
            "garden: invalid Garden id at line 2 column 9");
  auto reserved = read_yaml<Sample>("\nversion: 99\n");
  ASSERT_FALSE(reserved);
  EXPECT_EQ(reserved.error().kind, ReadErrorKind::custom);
  EXPECT_EQ(reserved.error().text(), "version 99 is reserved at line 2 column 1");
}

// A free member is converted to JSON as it is found, including the cases for which JSON has no
// form of its own.
TEST(YamlValues, FreeJsonMembers) {
  auto read = read_yaml<Sample>(
      "version: 1\nstate: {b: 1, a: 2, b: 3, 1: [x, .inf, -5, 1.5, ~]}\ntitleState: ~\n");
  ASSERT_TRUE(read) << read.error().text();
  json::Object expected;
  // The integer key 1 becomes the text "1", and infinity becomes null because JSON numbers cannot
  // express it.
  expected.set("1", json::Array{"x", nullptr, -5, 1.5, nullptr});
  expected.set("a", 2);
  // Of the two b entries the later one wins, 3 over 1. Neither a record's fields nor a gathered
  // map behave so: the first refuse a duplicate, the second keeps both.
  expected.set("b", 3);
  EXPECT_EQ(read->state, json::Value(expected));
  // titleState is an optional member, so null means absent. state is a plain JSON value, and the
  // next read shows that it holds null instead.
  EXPECT_FALSE(read->title_state);

  auto nulls = read_yaml<Sample>("version: 1\nstate: ~\ntitleState: 'x'\n");
  ASSERT_TRUE(nulls);
  EXPECT_TRUE(nulls->state.is_null());
  EXPECT_EQ(nulls->title_state, json::Value("x"));
  // The number is too large for a double and is kept as text instead of becoming infinity.
  EXPECT_EQ(read_yaml<Sample>("version: 1\nstate: 1e400\n")->state, json::Value("1e400"));
  // A list cannot become the name of a JSON member. The position is that of the key, just inside
  // the brace, while the path stops at state.
  EXPECT_EQ(outcome<Sample>("version: 1\nstate: {[a]: 1}\n"),
            "state: invalid type: sequence, expected a string at line 2 column 9");
  // A custom tag has no JSON form and is refused at the element that carries it.
  EXPECT_EQ(outcome<Sample>("version: 1\nstate: [!mark x]\n"),
            "state[0]: invalid type: enum, expected any valid JSON value at line 2 column 9");
}

// ---- aliases ----

TEST(YamlAliases, ReadInPlaceWithInnerPositions) {
  // defs is not a declared field, so its value is skipped, yet the anchor on it can still be used
  // by nested further down.
  auto read = read_yaml<Sample>(
      "defs: &r {revision: r, recordedAt: 5, protected: true}\nversion: &v 7\nnested: *r\nat: "
      "*v\n");
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->nested->recorded_at, 5);
  // An alias is read again by the type of the field that uses it: the same 7 is a u8 for version
  // and an i64 for at.
  EXPECT_EQ(read->at, 7);
  EXPECT_EQ(outcome<Sample>("defs: &r {revision: r, recordedAt: x}\nversion: 1\nnested: *r\n"),
            "nested.recordedAt: invalid type: string \"x\", expected i64 at line 1 column 36");
  // Keys may be aliases too.
  auto keyed =
      read_yaml<TrashEntry>("x: &k id\n*k : a\nnoteId: b\ntitle: c\nkind: note\ntrashedAt: t\n");
  ASSERT_TRUE(keyed) << keyed.error().text();
  // The key *k stands for the text "id" and fills that field. In the source a space separates the
  // alias from the colon, so the colon is not taken as part of its name.
  EXPECT_EQ(keyed->id, "a");
}

// Builds a short text that grows ninefold with each key when its aliases are expanded. a holds 9
// strings and b refers to a nine times, which makes 81. After the nine keys a to i, that is 9^9 =
// 387420489 strings.
std::string billion_laughs() {
  std::string text = "a: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (char c = 'b'; c <= 'i'; ++c) {
    // The name one letter before, so each list refers to the list above it. An anchor has to be
    // defined before it is used, and for that reason the keys are written in ascending order.
    std::string prev(1, static_cast<char>(c - 1));
    text += std::string(1, c) + ": &" + std::string(1, c) + " [";
    // Joins nine aliases with commas; for b the line becomes "b: &b [*a, *a, ...]".
    for (int k = 0; k < 9; ++k) text += (k ? ", *" : "*") + prev;
    text += "]\n";
  }
  return text;
}

TEST(YamlAliases, ExponentialExpansionStopsAtTheRepetitionLimit) {
  // The lists are under undeclared keys and would be skipped. The alias under state, a free JSON
  // member, is what starts the expansion.
  std::string bomb = billion_laughs() + "version: 1\nstate: *i\n";
  auto start = std::chrono::steady_clock::now();
  auto read = read_yaml<Sample>(bomb);
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, ReadErrorKind::repetition_limit);
  // This error has neither path nor position.
  EXPECT_EQ(read.error().text(), "repetition limit exceeded");
  // The limit must act during expansion. Building the whole value first and checking afterwards
  // would take far longer than this bound.
  EXPECT_LT(elapsed, std::chrono::seconds(1));
  // Skipped values are not expanded, so the same aliases under undeclared keys cost nothing.
  EXPECT_EQ(outcome<Sample>(billion_laughs() + "version: 1\n"), "ok");
  // A gathered value converts each entry it meets, so the same lists reach the limit here without
  // a field that refers to them.
  EXPECT_EQ(outcome<GenericValue>(billion_laughs()), "repetition limit exceeded");
}

// ---- nesting ----

std::string nested_lists(int depth) {
  // Empty lists inside one another; depth 2 gives "[[]]". The opening brackets come first, so on a
  // line of its own the list at level n opens at column n.
  return std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']');
}

// The limit counts the levels being read, and the error points to the bracket that opens one too
// many: level 129 at column 129.
TEST(YamlNesting, OneHundredTwentyEightLevelsRead) {
  EXPECT_EQ(outcome<json::Value>(nested_lists(128)), "ok");
  EXPECT_EQ(outcome<json::Value>(nested_lists(129)),
            "recursion limit exceeded at line 1 column 129");
  // The root record is the first level.
  EXPECT_EQ(outcome<Sample>("version: 1\nstate: " + nested_lists(127) + "\n"), "ok");
  // The record takes the first level, so 128 lists inside it make 129. "state: " is seven
  // characters long, which puts the 128th bracket at column 135.
  auto deep = read_yaml<Sample>("version: 1\nstate: " + nested_lists(128) + "\n");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind, ReadErrorKind::depth_limit);
  EXPECT_EQ(deep.error().text(), "recursion limit exceeded at line 2 column 135");
  // Skipped values take no units.
  EXPECT_EQ(outcome<Sample>("skip: " + nested_lists(1000) + "\nversion: 1\n"), "ok");
}

}  // namespace
}  // namespace tavlo::records::yaml

namespace tavlo::records::yaml {
namespace {

// The manifest error puts its fixed prefix before the complete text of the read error, so path and
// position have to survive in it.
TEST(YamlErrors, VersionManifestErrorEmbedsTheFullText) {
  // The root is a list, so the path begins with an index and no field name. The item also lacks
  // the protected field, but the bad recordedAt comes first because values are read before missing
  // fields are looked for.
  auto read = read_yaml<std::vector<testing::RevisionRef>>("- revision: r\n  recordedAt: x\n");
  ASSERT_FALSE(read);
  EXPECT_EQ(invalid_version_manifest_error(read.error()),
            "Invalid version manifest (preserved): [0].recordedAt: invalid type: string \"x\", "
            "expected i64 at line 2 column 15");
}

}  // namespace
}  // namespace tavlo::records::yaml
