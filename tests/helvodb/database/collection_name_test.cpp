// The collection-name rules, in their order: every rule's reason text and the names just inside
// and outside each rule.

#include "helvodb/database/collection_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace helvodb {
namespace {

// Feeds a table of names to the validator and compares each verdict with the expected reason,
// where an empty reason means acceptance. Names that break several rules show which one answers
// first, and neighbouring names pin each rule's edge. A second test checks the full message text
// built around a reason.
struct Case {
  std::string name;
  std::string reason;  // empty: the name passes
};

TEST(CollectionNameTest, RulesInOrder) {
  // Starts with the quote that closes the offending character; each case supplies the opening
  // quote and the character before it.
  const std::string forbidden_tail =
      "'; only ASCII letters, digits, underscores, and hyphens are allowed";
  // Neighbours mark the limits: 128 bytes pass and 129 fail, "-a" fails and "a-" passes, "Com7" is
  // reserved but "COM0" and "COM10" are not. "..." falls through to the character rule, so only
  // one or two dots count as traversal.
  const std::vector<Case> cases = {
      {"", "must not be empty"},
      {std::string(128, 'a'), ""},
      {std::string(129, 'a'), "exceeds maximum length of 128 characters"},
      // 65 two-byte letters are 130 bytes: the length rule answers before the character rule.
      {[] {
         std::string s;
         for (int i = 0; i < 65; ++i) s += "\xC3\xA9";
         return s;
       }(),
       "exceeds maximum length of 128 characters"},
      {".", "path traversal is not allowed"},
      {"..", "path traversal is not allowed"},
      {"...", "contains forbidden character '." + forbidden_tail},
      {"-a", "must not start with a hyphen"},
      {"a-", ""},
      {"_a", ""},
      {"caf\xC3\xA9", "contains forbidden character '\xC3\xA9" + forbidden_tail},
      {"a b", "contains forbidden character ' " + forbidden_tail},
      {"a/b", "contains forbidden character '/" + forbidden_tail},
      {"a\xFF", "contains forbidden character '\xEF\xBF\xBD" + forbidden_tail},
      {"aux", "is a Windows reserved device name"},
      {"Com7", "is a Windows reserved device name"},
      {"LPT9", "is a Windows reserved device name"},
      {"nUl", "is a Windows reserved device name"},
      {"COM0", ""},
      {"COM10", ""},
      {"console", ""},
      {"docs_2024-v1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = validate_collection_name(c.name);
    if (c.reason.empty()) {
      EXPECT_TRUE(checked.has_value());
      continue;
    }
    ASSERT_FALSE(checked.has_value());
    const auto* invalid = checked.error().get_if<herr::InvalidCollectionName>();
    ASSERT_NE(invalid, nullptr);
    // The error keeps the name byte for byte, even for "a\xFF", whose reason shows a replacement
    // character instead of the invalid byte.
    EXPECT_EQ(invalid->name, c.name);
    EXPECT_EQ(invalid->reason, c.reason);
  }
}

TEST(CollectionNameTest, DisplayText) {
  auto checked = validate_collection_name("..");
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().message(),
            "[HELVO-034] Invalid collection name '..': path traversal is not allowed");
}

}  // namespace
}  // namespace helvodb
