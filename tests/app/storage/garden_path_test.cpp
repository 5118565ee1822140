/*
 * Pins down how a Garden path is brought to its canonical form and which message names each kind
 * of refusal. A table drives normalize_garden_path through accepted and refused inputs; the join
 * tests then check that a directory and a name joined together follow the same rules, with a
 * borrowed name and an owned one. Refusals are compared by exact text, so rewording a message
 * means changing the constants here.
 */
#include "app/storage/garden/garden_path.h"

#include <gtest/gtest.h>

#include <string>

namespace tavlo::app {
namespace {

constexpr std::string_view kNotRelative = "Garden paths must be relative filesystem paths";
constexpr std::string_view kOutside = "Garden paths must stay inside the Garden";
constexpr std::string_view kNotUtf8 = "Garden path must be UTF-8";
constexpr std::string_view kEmpty = "Garden path must not be empty";

struct Case {
  std::string input;
  std::string_view expected;  // the canonical path, or the refusal
  bool ok;
};

TEST(NormalizeGardenPath, CanonicalFormsAndRefusals) {
  // A colon after one leading letter is refused ("x:y.md", "c:"), while the same name in a later
  // part passes ("notes/x:y.md"). "notes/../x" is refused although it would resolve to "x" inside
  // the Garden. The input with a NUL gives its length, 15, because a bare literal would end at the
  // NUL.
  const Case cases[] = {
      {"notes\\2024\\a.md", "notes/2024/a.md", true},
      {"./notes//a.md/", "notes/a.md", true},
      {"a/./b", "a/b", true},
      {"notes/x:y.md", "notes/x:y.md", true},
      {"notes/~x.md", "notes/~x.md", true},
      {"notes/a..b.md", "notes/a..b.md", true},
      {"notes/caf\xc3\xa9.md", "notes/caf\xc3\xa9.md", true},
      {"", kEmpty, false},
      {".", kEmpty, false},
      {"./", kEmpty, false},
      {"./.", kEmpty, false},
      {"/etc/passwd", kOutside, false},
      {"\\etc", kOutside, false},
      {"../x", kOutside, false},
      {"notes/../x", kOutside, false},
      {"notes\\..\\x", kOutside, false},
      {"~/notes", kNotRelative, false},
      {"~", kNotRelative, false},
      {"C:/x", kNotRelative, false},
      {"c:", kNotRelative, false},
      {"x:y.md", kNotRelative, false},
      {"notes/a://b", kNotRelative, false},
      {"https://example.com/a", kNotRelative, false},
      {std::string("notes/a.md\0.txt", 15), kNotRelative, false},
      {"notes/\xff.md", kNotUtf8, false},
      {"notes/\xc3", kNotUtf8, false},
      {"\xff/../x", kNotUtf8, false},  // parts are checked in order
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto got = normalize_garden_path(c.input);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, c.expected);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().message, c.expected);
    }
  }
}

TEST(JoinGardenPath, NormalisesTheJoinedText) {
  EXPECT_EQ(*join_garden_path("notes", "a.md"), "notes/a.md");
  EXPECT_EQ(*join_garden_path("notes", "sub\\a.md"), "notes/sub/a.md");
  EXPECT_EQ(join_garden_path("notes", "../x").error().message, kOutside);
  EXPECT_EQ(*join_garden_path("notes", ""), "notes");
}

TEST(JoinGardenPath, OwnedNameGivesTheSameAnswers) {
  // Whole results are compared, so "../../x" and "\xfe" must give equal errors, not merely fail on
  // both sides.
  for (std::string_view name : {"a.md", "../../x", "b/./c", "\xfe"}) {
    auto borrowed = join_garden_path("dir", name);
    auto owned = join_garden_path_owned("dir", std::string(name));
    EXPECT_EQ(borrowed, owned) << name;
  }
}

}  // namespace
}  // namespace tavlo::app
