// The quote the UI sends to "save_quote", its stored file, and the lifecycle completion payload.

#include <gtest/gtest.h>

#include "records/garden/lifecycle_completion.h"
#include "records/garden/quote_entry.h"
#include "records/json/text_reader.h"
#include "support/json_text.h"
#include "support/read_errors.h"

namespace tavlo::records {
namespace {

using tavlo::testing::parse_json;

// Leaves out sourceId, sourcePath and sourceLine, the three fields that a quote may lack.
constexpr std::string_view kMinimal =
    R"({"id":"q1","text":"Hi","sourceType":"note","capturedAt":"2025-01-02T03:04:05Z"})";

// The same quote must come out of the parsed value and out of the text, in object form and in
// array form.
TEST(QuoteEntry, ReadsTheObjectAndArrayForms) {
  QuoteEntry minimal{"q1", "Hi", QuoteSourceType::note, {}, {}, {}, "2025-01-02T03:04:05Z"};
  EXPECT_EQ(quote_entry_from_json(parse_json(kMinimal)), minimal);
  EXPECT_EQ(quote_entry_from_json_text(kMinimal), minimal);
  // An explicit null equals an absent key, and an unknown key is skipped together with everything
  // nested in it.
  EXPECT_EQ(quote_entry_from_json(parse_json(
                R"({"id":"q1","text":"Hi","sourceType":"note","sourceId":null,"sourceLine":null,)"
                R"("capturedAt":"2025-01-02T03:04:05Z","extra":[1,{"a":2}]})")),
            minimal);
  QuoteEntry full{"q2", "T", QuoteSourceType::repository, "repo", "docs/a.md", 0, "x"};
  EXPECT_EQ(quote_entry_from_json(parse_json(
                R"({"id":"q2","text":"T","sourceType":{"repository":null},"sourceId":"repo",)"
                R"("sourcePath":"docs/a.md","sourceLine":0,"capturedAt":"x"})")),
            full);
  // The array form goes by position and gives all seven fields; an unset one would need a null in
  // its place.
  EXPECT_EQ(
      quote_entry_from_json(parse_json(R"(["q2","T","repository","repo","docs/a.md",0,"x"])")),
      full);
  // 4294967295 is the largest value of 32 unsigned bits. The error table below refuses the next
  // integer, so the two cases mark both sides of the limit.
  auto max_line = quote_entry_from_json(parse_json(
      R"({"id":"q","text":"t","sourceType":"note","sourceLine":4294967295,"capturedAt":"c"})"));
  ASSERT_TRUE(max_line);
  EXPECT_EQ(max_line->source_line, 4294967295u);
}

// Read from parsed values, so the messages carry no position. Only the first fault is named: the
// second row lacks both `id` and `text` but reports `id`. An object given as the source type must
// have exactly one key, so the empty one and the one with two keys fail alike.
TEST(QuoteEntry, Errors) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"id":"q","text":"t","sourceType":"note"})", "missing field `capturedAt`"},
      {R"({"sourceType":"note","capturedAt":"c"})", "missing field `id`"},
      {R"({"id":"q","text":"t","sourceType":"Note","capturedAt":"c"})",
       "unknown variant `Note`, expected `note` or `repository`"},
      {R"({"id":"q","text":"t","sourceType":"web","capturedAt":"c"})",
       "unknown variant `web`, expected `note` or `repository`"},
      {R"({"id":"q","text":"t","sourceType":{},"capturedAt":"c"})",
       "invalid value: map, expected map with a single key"},
      {R"({"id":"q","text":"t","sourceType":{"note":null,"repository":null},"capturedAt":"c"})",
       "invalid value: map, expected map with a single key"},
      {R"({"id":"q","text":"t","sourceType":3,"capturedAt":"c"})",
       "invalid type: integer `3`, expected string or map"},
      {R"({"id":"q","text":"t","sourceType":"note","sourceLine":-1,"capturedAt":"c"})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"id":"q","text":"t","sourceType":"note","sourceLine":1.5,"capturedAt":"c"})",
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"id":"q","text":"t","sourceType":"note","sourceLine":4294967296,"capturedAt":"c"})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"id":5,"text":"t","sourceType":"note","capturedAt":"c"})",
       "invalid type: integer `5`, expected a string"},
      {R"(["q","t","note",null,null,null])",
       "invalid length 6, expected struct QuoteEntry with 7 elements"},
      {R"("q")", "invalid type: string \"q\", expected struct QuoteEntry"},
  };
  for (const auto& c : cases) {
    auto read = quote_entry_from_json(parse_json(c.text));
    // Stops here on an unexpected success, since error() may only be called on a result that holds
    // an error.
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().message, c.message) << c.text;
  }
}

// The file is YAML between two `---` lines, a blank line, then the quote's text as it is. No
// newline is added at the end: the first quote brings its own, and the second file ends right
// after `x`.
TEST(QuoteEntry, StoredFile) {
  QuoteEntry plain{"q1", "A *passage*\n",       QuoteSourceType::note, "note-1", {},
                   {},   "2025-01-02T03:04:05Z"};
  // Unset fields get no line in the header. The timestamp is quoted while the plain `t` in the
  // next file is not.
  EXPECT_EQ(quote_file_text(plain),
            "---\nid: q1\nsource_type: note\nsource_id: note-1\n"
            "captured_at: '2025-01-02T03:04:05Z'\n---\n\nA *passage*\n");
  // The path contains a colon followed by a space, which unquoted YAML would take for a nested
  // key, so the writer has to quote it.
  QuoteEntry full{"q2", "x", QuoteSourceType::repository, "r", "a: b.md", 12, "t"};
  EXPECT_EQ(quote_file_text(full),
            "---\nid: q2\nsource_type: repository\nsource_id: r\nsource_path: 'a: b.md'\n"
            "source_line: 12\ncaptured_at: t\n---\n\nx");
}

// Covers the object form, the array form with whitespace around it, and the variant as a one-key
// object after an unknown key. Writing uses only the object form with a plain string.
TEST(LifecycleCompletion, Reads) {
  EXPECT_EQ(lifecycle_completion_from_json(R"({"request":"quit"})")->request,
            LifecycleRequest::quit);
  EXPECT_EQ(lifecycle_completion_from_json(" \t\r\n[\"close\"] \n")->request,
            LifecycleRequest::close);
  EXPECT_EQ(lifecycle_completion_from_json(R"({"x":[1],"request":{"close":null}})")->request,
            LifecycleRequest::close);
  EXPECT_EQ(lifecycle_completion_to_json({LifecycleRequest::quit}), R"({"request":"quit"})");
}

// The payload is read straight from text, which decides some kinds. `{"request":1}` is a syntax
// error because a variant has to open with a quote or a brace. `["close","quit"]` counts as
// trailing characters because the record is complete after its first item.
TEST(LifecycleCompletion, Errors) {
  const struct {
    const char* text;
    ReadErrorKind kind;
    // A null leaves the wording open, so such a row fixes only the kind of error.
    const char* message;  // checked when set
  } cases[] = {
      {"{}", ReadErrorKind::missing_key, "missing field `request`"},
      {R"({"request":"close","request":"quit"})", ReadErrorKind::duplicate_key,
       "duplicate field `request`"},
      {R"({"request":"exit"})", ReadErrorKind::unknown_variant,
       "unknown variant `exit`, expected `close` or `quit`"},
      {R"({"request":"close"}x)", ReadErrorKind::trailing_characters, nullptr},
      {R"({"request":"close"} {})", ReadErrorKind::trailing_characters, nullptr},
      {"", ReadErrorKind::syntax, nullptr},
      {R"({"request":"clo)", ReadErrorKind::syntax, nullptr},
      {R"({"request":1})", ReadErrorKind::syntax, nullptr},
      {"[]", ReadErrorKind::invalid_length, nullptr},
      {R"(["close","quit"])", ReadErrorKind::trailing_characters, nullptr},
      {"null", ReadErrorKind::invalid_type, nullptr},
  };
  for (const auto& c : cases) {
    auto read = lifecycle_completion_from_json(c.text);
    // The kind is compared in every row, and the text goes into the failure output to tell the
    // rows apart.
    EXPECT_TRUE(tavlo::testing::refused_with(read, c.kind, c.message)) << c.text;
  }
}

}  // namespace
}  // namespace tavlo::records
