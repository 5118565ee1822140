// Search preferences ("search.yaml") and the scope of a search request.

#include "records/search/search_preferences.h"

#include <gtest/gtest.h>

#include "records/json/text_reader.h"

namespace tavlo::records {
namespace {

// An empty optional stands for an absent file and gives the default, semantic search on. A file
// that exists but is empty is a different case: the table below expects "" to be refused for its
// missing key.
TEST(SearchPreferences, MissingFileMeansSemanticSearchOn) {
  auto prefs = load_search_preferences(std::optional<std::string>());
  ASSERT_TRUE(prefs);
  EXPECT_TRUE(prefs->semantic_enabled);
  EXPECT_EQ(search_preferences_to_json(*prefs), R"({"semanticEnabled":true})");
}

TEST(SearchPreferences, FileReadingTable) {
  struct Case {
    std::string text;
    std::optional<bool> value;  // nothing: refused
    std::string message;
  };
  // Booleans are matched without regard to case (TRUE), yet the word yes is refused. Undeclared
  // keys such as other are skipped, but they do not stand in for the required one. Repeating the
  // key is an error even when both values agree.
  const Case cases[] = {
      {"semanticEnabled: false\n", false, ""},
      {"semanticEnabled: TRUE\nother: [1]\n", true, ""},
      {"semanticEnabled: yes\n", std::nullopt, ""},
      {"", std::nullopt, "missing field `semanticEnabled`"},
      {"other: 1\n", std::nullopt, "missing field `semanticEnabled`"},
      {"semanticEnabled: true\nsemanticEnabled: true\n", std::nullopt,
       "duplicate field `semanticEnabled`"},
      {"- true\n", std::nullopt, ""},
      {"words\n", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    auto prefs = load_search_preferences(std::optional<std::string>(c.text));
    ASSERT_EQ(prefs.has_value(), c.value.has_value()) << c.text;
    if (c.value) {
      EXPECT_EQ(prefs->semantic_enabled, *c.value);
    } else if (!c.message.empty()) {
      // Only the start is compared, so a message may go on with further detail after the expected
      // words.
      EXPECT_TRUE(prefs.error().message.starts_with(c.message)) << prefs.error().message;
    }
  }
}

TEST(SearchPreferences, WrittenFileHoldsTheOneKey) {
  SearchPreferences off{false};
  EXPECT_EQ(search_preferences_to_yaml(off), "semanticEnabled: false\n");
  EXPECT_EQ(search_preferences_to_json(off), R"({"semanticEnabled":false})");
  EXPECT_EQ(search_preferences_from_yaml(search_preferences_to_yaml(off)), off);
}

TEST(SearchScope, AcceptedAndRefusedForms) {
  auto scope_of = [](std::string_view text) {
    auto value = json::parse(text);
    EXPECT_TRUE(value) << text;
    return search_scope_from_json(&*value);
  };
  // The star unwraps the read result, and what is left is an optional scope. A null pointer and a
  // JSON null both succeed with no scope, which is not the same as an error.
  EXPECT_EQ(*search_scope_from_json(nullptr), std::nullopt);
  EXPECT_EQ(*scope_of("null"), std::nullopt);
  EXPECT_EQ(*scope_of(R"("web")"), SearchScope::web);
  EXPECT_EQ(*scope_of(R"({"web":null})"), SearchScope::web);
  struct Refused {
    const char* text;
    ReadErrorKind kind;
  };
  // An object form needs exactly one key, so {} and two keys are both invalid_value. Names are
  // case-sensitive, and the value beside web must be null.
  const Refused refused[] = {
      {R"("Web")", ReadErrorKind::unknown_variant},
      {R"("notes")", ReadErrorKind::unknown_variant},
      {R"({"web":{}})", ReadErrorKind::invalid_type},
      {R"({})", ReadErrorKind::invalid_value},
      {R"({"web":null,"notes":null})", ReadErrorKind::invalid_value},
      {"true", ReadErrorKind::invalid_type},
      {"[]", ReadErrorKind::invalid_type},
      {"1", ReadErrorKind::invalid_type},
  };
  for (const Refused& r : refused) {
    auto scope = scope_of(r.text);
    ASSERT_FALSE(scope) << r.text;
    EXPECT_EQ(scope.error().kind, r.kind) << r.text << " -> " << scope.error().message;
  }
  EXPECT_EQ(scope_of(R"("notes")").error().message, "unknown variant `notes`, expected `web`");
}

}  // namespace
}  // namespace tavlo::records
