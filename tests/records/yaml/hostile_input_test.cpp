// Input that is cut short, malformed or not UTF-8 fails with a reading error, never a crash.

#include "support/hostile_input.h"

#include <gtest/gtest.h>

#include <chrono>

#include "records/yaml/generic_read.h"
#include "records/yaml/test_records.h"

namespace tavlo::records::yaml {
namespace {

using namespace testing;

// One text brings together a signed hexadecimal number, an anchor and its alias, an escape, a tag
// used as an enumeration value, both list styles and two block scalars, so cuts and edits land in
// many parser states.
const char kDocument[] =
    "version: 3\n"
    "at: -0x10\n"
    "defs: &r {revision: \"r\\u00e9\", recordedAt: 1, protected: True}\n"
    "kind: !daily\n"
    "counts:\n"
    "- 1\n"
    "- 0b11\n"
    "nested: *r\n"
    "state:\n"
    "  a: [1, 'two', {c: ~}]\n"
    "  b: |+\n"
    "    text\n"
    "\n"
    "note: >-\n"
    "  folded\n"
    "  text\n"
    "# end\n";

// Results are dropped because success or failure does not matter here, just that each read
// returns. TrashEntry uses eof_error so that the other handling of empty text runs too.
void read_all_ways(std::string_view text) {
  (void)read_yaml<Sample>(text);
  (void)read_yaml<TrashEntry>(text, EmptyText::eof_error);
  (void)read_yaml<Metadata>(text);
  (void)read_yaml<GenericValue>(text);
  (void)read_yaml<json::Value>(text);
  (void)read_yaml_shapes<LocationV2, LegacyLocation>(text, "no shape");
}

// Guards the damage tests below: if the undamaged text failed early, they would exercise little of
// the reader.
TEST(YamlHostileInput, TheWholeDocumentReads) {
  auto read = read_yaml<Sample>(kDocument);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->kind, NoteKind::daily);
  EXPECT_EQ(read->nested->revision, "r\xC3\xA9");
}

TEST(YamlHostileInput, TruncatedAtEveryOffset) {
  tavlo::testing::for_each_truncation(kDocument, read_all_ways);
  read_all_ways(kDocument);
}

TEST(YamlHostileInput, CorruptedBytes) {
  // A zero byte, a byte that cannot occur in UTF-8, a lead byte that needs a continuation, and
  // characters with a meaning in YAML.
  static constexpr char kReplacements[] = {'\0', '\xff', '\xc3', '[', '{',  '&',
                                           '*',  '!',    ':',    '-', '\t', '"'};
  const tavlo::testing::Damage three_bytes{.edits = {tavlo::testing::Edit::replace},
                                           .min_edits = 3,
                                           .max_edits = 3,
                                           .alphabet = tavlo::testing::alphabet_of(kReplacements)};
  tavlo::testing::for_each_mutation(std::string(kDocument), 2000, three_bytes, 12345,
                                    [](const std::string& text) { read_all_ways(text); });
}

TEST(YamlHostileInput, NotUtf8) {
  auto read = read_yaml<TrashEntry>("id: \xff\xfe\n");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, ReadErrorKind::syntax);
  // The length 5 keeps the zero byte in the string. Without it the constructor would stop there
  // and leave the valid text "a: ".
  EXPECT_FALSE(read_yaml<GenericValue>(std::string("a: \0b", 5)));
}

TEST(YamlHostileInput, DeepNestingIsCutOffEarly) {
  std::string deep(100000, '[');
  auto start = std::chrono::steady_clock::now();
  read_all_ways(deep);
  // The brackets are closed here, so the fault is the depth alone, and it sits under a key that
  // the record does not declare.
  std::string skipped = "skip: " + deep + std::string(100000, ']') + "\nversion: 1\n";
  read_all_ways(skipped);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // Even a skipped value may not nest beyond the parser's limit.
  auto read = read_yaml<Sample>(skipped);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, ReadErrorKind::depth_limit);
  // "skip: " takes six columns, so the first bracket is at column 7 and the 1024th at column 1030.
  EXPECT_EQ(read.error().text(), "recursion limit exceeded at line 1 column 1030");
}

}  // namespace
}  // namespace tavlo::records::yaml
