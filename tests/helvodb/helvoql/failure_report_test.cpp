// The failure report: position, line, column, line text, message and the six-line rendering.

#include "helvodb/helvoql/grammar/failure_report.h"

#include <gtest/gtest.h>

#include "helvodb/helvoql/grammar/helvoql_parser.h"

namespace helvodb::helvoql {
namespace {

// Parses text that must fail and returns the failure. EXPECT is used because gtest's ASSERT macros
// cannot return from a function with a result; if the parse succeeds after all, an empty
// ParseFailure is returned so that error() is never read from a success.
ParseFailure fail_of(HelvoQLRule rule, std::string_view text) {
  auto parsed = HelvoQLParser::parse(rule, text);
  EXPECT_FALSE(parsed.has_value()) << text;
  return parsed ? ParseFailure{} : parsed.error();
}

// Position is a byte offset from 0 and column counts from 1: "SELECT * FROM docs LIMIT " is 25
// bytes, so the failing word is at position 25 and column 26.
TEST(HelvoQLFailureReport, GoldenLimitWord) {
  const ParseFailure f = fail_of(HelvoQLRule::query, "SELECT * FROM docs LIMIT word");
  EXPECT_EQ(f.position, 25u);
  EXPECT_EQ(f.expected, std::vector<HelvoQLRule>{HelvoQLRule::integer});
  EXPECT_TRUE(f.unexpected.empty());
  EXPECT_EQ(f.report(),
            " --> 1:26\n"
            "  |\n"
            "1 | SELECT * FROM docs LIMIT word\n"
            "  |                          ^---\n"
            "  |\n"
            "  = expected integer");
}

// With nothing to read, the start rule itself is named as expected, and the line is still printed,
// empty after its bar.
TEST(HelvoQLFailureReport, EmptyTextExpectsQuery) {
  const ParseFailure f = fail_of(HelvoQLRule::query, "");
  EXPECT_EQ(f.position, 0u);
  EXPECT_EQ(f.line, 1u);
  EXPECT_EQ(f.column, 1u);
  EXPECT_EQ(f.report(),
            " --> 1:1\n"
            "  |\n"
            "1 | \n"
            "  | ^---\n"
            "  |\n"
            "  = expected query");
}

TEST(HelvoQLFailureReport, LineTenPadsWithTwoSpaces) {
  const std::string text = std::string(9, '\n') + "SELECT * FROM docs LIMIT x";
  const ParseFailure f = fail_of(HelvoQLRule::query, text);
  EXPECT_EQ(f.line, 10u);
  EXPECT_EQ(f.column, 26u);
  EXPECT_EQ(f.report(),
            "  --> 10:26\n"
            "   |\n"
            "10 | SELECT * FROM docs LIMIT x\n"
            "   |                          ^---\n"
            "   |\n"
            "   = expected integer");
}

// make_parse_failure from a position: line, column and the prepared line text.
TEST(HelvoQLFailureReport, LineColumnAndLineText) {
  struct Case {
    std::string text;
    std::size_t position;
    std::size_t line;
    std::size_t column;
    std::string line_text;
    std::string underline;
  };
  const Case cases[] = {
      {"SELECT x", 0, 1, 1, "SELECT x", "^---"},
      {"SELECT x", 7, 1, 8, "SELECT x", "       ^---"},
      // CR LF is one line break; the CR is not shown when the position is not at a break.
      {"SELECT *\r\nFROM t", 10, 2, 1, "FROM t", "^---"},
      {"a\r\nb\r\nc", 6, 3, 1, "c", "^---"},
      // At a line feed the line keeps its breaks, made visible.
      {"SELECT\n*", 6, 1, 7, "SELECT\u240A", "      ^---"},
      {"SELECT\r\n*", 6, 1, 7, "SELECT\u240D\u240A", "      ^---"},
      {"SELECT\r\n*", 7, 1, 8, "SELECT\u240D\u240A", "       ^---"},
      // A tab before the column stays a tab.
      {"\tSELECT\tx", 8, 1, 9, "\tSELECT\tx", "\t      \t^---"},
      // Columns count characters, not bytes.
      {"'\xC3\xA9t\xC3\xA9' x", 8, 1, 7, "'\xC3\xA9t\xC3\xA9' x", "      ^---"},
      // The end of the text.
      {"ab\n", 3, 2, 1, "", "^---"},
      {"ab", 99, 1, 3, "ab", "  ^---"},
  };
  for (const Case& c : cases) {
    // The rule lists are empty because only the position decides the fields checked here.
    const ParseFailure f = make_parse_failure(c.text, c.position, {}, {});
    EXPECT_EQ(f.line, c.line) << c.text;
    EXPECT_EQ(f.column, c.column) << c.text;
    EXPECT_EQ(f.line_text, c.line_text) << c.text;
    EXPECT_EQ(f.underline(), c.underline) << c.text;
    EXPECT_LE(f.position, c.text.size());
  }
}

// Two names are joined by "or", three by commas with "or" before the last. Duplicates are dropped
// and the order is that of the rule enum, not of the list passed in, so {integer, string} reads
// "string or integer". Unexpected rules come before expected ones, and with neither there is a
// fixed fallback text.
TEST(HelvoQLFailureReport, Messages) {
  using R = HelvoQLRule;
  struct Case {
    std::vector<R> expected;
    std::vector<R> unexpected;
    std::string message;
  };
  const Case cases[] = {
      {{R::integer}, {}, "expected integer"},
      {{R::integer, R::string}, {}, "expected string or integer"},  // sorted by rule number
      {{R::float_, R::string, R::integer}, {}, "expected string, integer, or float"},
      {{R::integer, R::integer}, {}, "expected integer"},
      {{}, {R::reserved_alias_kw}, "unexpected reserved_alias_kw"},
      {{R::identifier},
       {R::as_kw, R::reserved_alias_kw},
       "unexpected as_kw or reserved_alias_kw; expected identifier"},
      {{}, {}, "unknown parsing error"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(make_parse_failure("x", 0, c.expected, c.unexpected).message(), c.message);
  }
  // A message passed in replaces the one built from the rules, even though integer is expected.
  EXPECT_EQ(make_parse_failure("x", 0, {R::integer}, {}, "stack limit reached").message(),
            "stack limit reached");
}

TEST(HelvoQLFailureReport, FailureAtALineFeedShowsIt) {
  const ParseFailure f = fail_of(HelvoQLRule::integer, "\n5");
  EXPECT_EQ(f.report(),
            " --> 1:1\n"
            "  |\n"
            "1 | \u240A\n"
            "  | ^---\n"
            "  |\n"
            "  = expected integer");
}

// "where" does match the reserved word rule, and it is this match that makes bare_alias fail. The
// rule is therefore reported as unexpected, at the start of the word, and not as expected.
TEST(HelvoQLFailureReport, UnexpectedRuleFromANegativeLookahead) {
  const ParseFailure f = fail_of(HelvoQLRule::bare_alias, "where");
  EXPECT_EQ(f.position, 0u);
  EXPECT_EQ(f.message(), "unexpected reserved_alias_kw");
}

TEST(HelvoQLFailureReport, RulesInsideAtomicRulesAreNotRecorded) {
  // The failing identifier inside column_name is not named; column_name stands for it.
  const ParseFailure f = fail_of(HelvoQLRule::column_name, "1x");
  EXPECT_EQ(f.message(), "expected column_name");
}

}  // namespace
}  // namespace helvodb::helvoql
