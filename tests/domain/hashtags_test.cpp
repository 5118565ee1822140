// The shared table of what a hashtag and a wiki link are; the web UI's tests read it too.
#include "domain/hashtags.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "domain/wiki_links.h"
#include "support/files.h"

namespace tavlo::domain {
namespace {

nlohmann::json load_table() {
  return nlohmann::json::parse(tavlo::testing::fixture_text("domain/hashtags_and_links.json"));
}

TEST(HashtagsAndLinks, SharedTable) {
  const auto table = load_table();
  ASSERT_GT(table["cases"].size(), 20u);
  for (const auto& c : table["cases"]) {
    const std::string text = c["text"];
    EXPECT_EQ(extract_hashtags(text), c["hashtags"].get<std::vector<std::string>>()) << c["name"];
    EXPECT_EQ(extract_wiki_links(text), c["wikiLinks"].get<std::vector<std::string>>())
        << c["name"];
  }
}

TEST(HashtagsAndLinks, TagQueries) {
  const auto table = load_table();
  for (const auto& c : table["tagQueries"]) {
    const auto tag = normalize_tag_query(c["query"].get<std::string>());
    if (c["tag"].is_null()) {
      EXPECT_FALSE(tag) << c["query"];
    } else {
      ASSERT_TRUE(tag) << c["query"];
      EXPECT_EQ(*tag, c["tag"].get<std::string>());
    }
  }
}

TEST(Hashtags, FenceStateCarriesAcrossLinesAndEndsWithText) {
  // An unclosed fence hides everything after it.
  EXPECT_TRUE(extract_hashtags("#before\n~~~~\n#a\n~~~\n#b").size() == 1);
  // A last line without line feed is scanned.
  EXPECT_EQ(extract_hashtags("x\n#last"), std::vector<std::string>{"last"});
}

}  // namespace
}  // namespace tavlo::domain
