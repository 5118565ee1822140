// Keyword hints, the edit distance behind them, and metric names.

#include <gtest/gtest.h>

#include "helvodb/helvoql/grammar/keyword_hint.h"
#include "helvodb/helvoql/grammar/metric_name.h"

namespace helvodb::helvoql {
namespace {

// An empty second member means that no hint may be given. Case is ignored in the word, while the
// suggestion is always in capitals.
TEST(HelvoQLHints, SuggestionsAndNone) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"SELEC", "SELECT"}, {"FORM", "FROM"}, {"WHER", "WHERE"},   {"LIMT", "LIMIT"},
      {"DORP", "DROP"},    {"ILKE", "LIKE"}, {"FROP", "FROM"},    {"selec", "SELECT"},
      {"near", ""},        {"Update", ""},   {"se", ""},          {"IN", ""},
      {"sel", ""},         {"SELECT_1", ""}, {"INSRT", "INSERT"}, {"UNOIN", "UNION"},
  };
  for (const auto& [word, keyword] : cases) {
    // The prefix "x " puts the word at offset 2, the position passed below, and the blank after it
    // ends the word.
    const std::string text = "x " + std::string(word) + " y";
    const std::string expected =
        keyword.empty() ? "" : ". Did you mean `" + std::string(keyword) + "`?";
    EXPECT_EQ(keyword_hint(text, 2), expected) << word;
  }
}

// The hint looks only at the word that starts at the position. In the first case offset 5 is the
// blank right after SELEC, and the search does not step back to it.
TEST(HelvoQLHints, NoWordAtThePosition) {
  EXPECT_EQ(keyword_hint("SELEC * FROM t", 5), "");  // a blank
  EXPECT_EQ(keyword_hint("a = 'SELEC'", 4), "");     // a quote
  EXPECT_EQ(keyword_hint("SELEC", 5), "");           // the end
  EXPECT_EQ(keyword_hint("SELEC", 99), "");          // beyond it
  EXPECT_EQ(keyword_hint("SELEC * FROM t", 0), ". Did you mean `SELECT`?");
}

// The word runs from the position to the right only, so offset 1 in "ab_1" gives "b_1". Offsets
// are bytes: the first character of the last two cases takes two, so offset 1 is inside it and
// gives no word, while offset 2 is the x.
TEST(HelvoQLHints, WordAtPosition) {
  EXPECT_EQ(word_at_position("ab_1 c", 0), "ab_1");
  EXPECT_EQ(word_at_position("ab_1 c", 1), "b_1");
  EXPECT_EQ(word_at_position("ab_1 c", 4), std::nullopt);
  EXPECT_EQ(word_at_position("\xC3\xA9x", 1), std::nullopt);  // inside a character
  EXPECT_EQ(word_at_position("\xC3\xA9x", 2), "x");
}

// Swapping two neighbouring letters costs one edit, so FORM to FROM is 1 and ABCD to BADC, two
// swaps, is 2. CA to ABC is 3 because a swapped pair may not be edited again; allowing a letter to
// be inserted between the two would make it 2.
TEST(HelvoQLHints, EditDistance) {
  const std::tuple<std::string_view, std::string_view, std::size_t> cases[] = {
      {"FORM", "FROM", 1},  {"SELEC", "SELECT", 1}, {"ILKE", "LIKE", 1},
      {"ILKE", "ILIKE", 1}, {"", "FROM", 4},        {"FROM", "", 4},
      {"CA", "ABC", 3},     {"ABC", "ABC", 0},      {"ABCD", "BADC", 2},
  };
  for (const auto& [a, b, d] : cases) {
    const KeywordDistance got = keyword_edit_distance(a, b);
    EXPECT_EQ(got.distance, d) << a << " " << b;
    EXPECT_EQ(got.keyword, b);
  }
}

TEST(HelvoQLMetricNames, AcceptedAndRefused) {
  for (std::string_view name : {"cosine", "COSINE", "L2", "DotProduct", "euclidean", "ip", "inner",
                                "dot", "hamming", "jaccard"}) {
    EXPECT_TRUE(validate_metric_name(name).has_value()) << name;
  }
  for (std::string_view name : {"manhattan", "cosine ", "", "cos", "COS\xC4\xB0NE", "l2\n"}) {
    EXPECT_FALSE(validate_metric_name(name).has_value()) << name;
  }
  // Message and fragment keep the spelling that was given, "Manhattan", not a lowercased copy.
  const auto error = validate_metric_name("Manhattan").error();
  EXPECT_EQ(error.message,
            "Unknown metric 'Manhattan'. Supported: cosine, euclidean, l2, dot, dotproduct, "
            "inner, ip, hamming, jaccard");
  EXPECT_EQ(error.fragment, "Manhattan");
  EXPECT_EQ(error.position, 0u);
  EXPECT_EQ(error.kind, ParseErrorKind::syntax);
  EXPECT_EQ(error.to_string().substr(0, 7), "[E001] ");
}

}  // namespace
}  // namespace helvodb::helvoql
