// The statement entry byte for byte: the length check, the nesting prescan, the syntax error
// with its hint and report, LET bindings, and the limits measured on the built statement.

#include "helvodb/helvoql/parser/parse_query.h"

#include <gtest/gtest.h>

#include <string>

#include "helvodb/helvoql/parser/query_limits.h"
#include "tree_dump.h"

namespace helvodb::helvoql {
namespace {

// Pins the entry's refusals in the order a statement meets them: length, bracket nesting on the
// raw text, grammar, then the limits measured on the built statement. The tests mostly take the
// last accepted size and the first refused one, and compare message, position and fragment
// exactly, so a changed wording or offset shows here. Long inputs are put together from repeated
// pieces, and a count of zero gives an empty string. The later tests also call the limit checks
// directly, on conditions already built or on queries filled in by hand.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(ParseQuery, LengthLimitIsInclusive) {
  std::string text = "SELECT * FROM docs";
  // Pads with blanks to exactly 16384 bytes: trailing blanks count towards the length although
  // they mean nothing to the grammar.
  text.resize(16384, ' ');
  ASSERT_TRUE(parse_query(text).has_value());

  text.push_back(' ');
  const auto refused = parse_query(text);
  ASSERT_FALSE(refused);
  // The position is the limit itself, the offset of the first byte too many, and the fragment is
  // the first 128 bytes of the text.
  EXPECT_EQ(refused.error().to_string(),
            "[E007] Query length exceeded: max=16384, actual=16385 at position 16384");
  EXPECT_EQ(refused.error().kind, ParseErrorKind::limit);
  EXPECT_EQ(refused.error().fragment, text.substr(0, 128));
}

TEST(ParseQuery, NestingPrescanRefusesDeepBrackets) {
  // 64 brackets pass the prescan (the tree then measures 65 and breaks the depth limit).
  const std::string ok = "SELECT * FROM docs WHERE " + repeat("(", 64) + "a = 1" + repeat(")", 64);
  const auto deep = parse_query(ok);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "AST depth exceeded: max=64, actual=65");
  EXPECT_EQ(deep.error().fragment, "WHERE");
  // This depth error is found on the built statement and names the clause at position 0, unlike
  // the prescan error below, which carries an offset into the text.
  EXPECT_EQ(deep.error().position, 0U);
  EXPECT_TRUE(
      parse_query("SELECT * FROM docs WHERE " + repeat("(", 63) + "a = 1" + repeat(")", 63)));

  const std::string bad = "SELECT * FROM docs WHERE " + repeat("(", 65) + "a = 1" + repeat(")", 65);
  const auto refused = parse_query(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ParseErrorKind::limit);
  EXPECT_EQ(refused.error().message, "Query nesting too deep: max=64 levels of recursion");
  // The reported offset is the last byte of the text, not the 65th opening bracket. The fragment
  // starts 32 bytes before it and runs to the end, 33 bytes in all.
  EXPECT_EQ(refused.error().position, bad.size() - 1);
  EXPECT_EQ(refused.error().fragment, bad.substr(bad.size() - 33));
}

TEST(ParseQuery, PrescanCountsNotBeforeBrackets) {
  const auto terms = [](std::size_t n) {
    std::string where;
    for (std::size_t i = 0; i < n; ++i) where += (i ? " AND " : "") + std::string("NOT (a = 1)");
    return "SELECT * FROM docs WHERE " + where;
  };
  // The NOTs add up along the text although their brackets close again: 63 of them and one open
  // bracket give 64. The entry would not accept this text either, since 62 nested ANDs over Not,
  // Group and the comparison make a tree 65 deep, so the prescan is asked directly.
  EXPECT_EQ(prescan_nesting_depth(terms(63)), 64U);
  const auto refused = parse_query(terms(64));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Query nesting too deep: max=64 levels of recursion");

  // NOT counts without a bracket after it too, one level for each in a row.
  EXPECT_EQ(prescan_nesting_depth("SELECT * FROM docs WHERE NOT NOT NOT a = 1"), 3U);
  EXPECT_EQ(prescan_nesting_depth(repeat("NOT ", 65)), 65U);
  // Brackets in strings, quoted names and comments do not count.
  EXPECT_EQ(prescan_nesting_depth("a = '((('' (' AND \"((\" = `((` -- ((((\n(x)"), 1U);
  // An unclosed string runs to the end of the text, so the brackets after the quote are not
  // counted.
  EXPECT_EQ(prescan_nesting_depth("'unclosed ((("), 0U);
}

TEST(ParseQuery, SyntaxErrorAtStartWithHint) {
  const auto refused = parse_query("SELEC * FROM docs");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ParseErrorKind::syntax);
  EXPECT_EQ(refused.error().position, 0U);
  EXPECT_EQ(refused.error().fragment, "SELEC * FROM docs");
  // The message is compared whole: a sentence with its hint, then a report that shows the line.
  // The report counts line and column from 1, whereas `position` counts from 0.
  EXPECT_EQ(refused.error().message,
            "HelvoQL statements must start with a keyword such as SELECT, MATCH, INSERT, UPSERT, "
            "UPDATE, DELETE, CREATE, DROP, or EXPLAIN. Did you mean `SELECT`?.\n"
            " --> 1:1\n"
            "  |\n"
            "1 | SELEC * FROM docs\n"
            "  | ^---\n"
            "  |\n"
            "  = expected query");

  const auto blanks = parse_query("  SELEC * FROM docs");
  ASSERT_FALSE(blanks);
  // Two leading blanks move the error to offset 2. The sentence about starting keywords belongs to
  // an error at offset 0, so the same misspelling gets the general sentence here, still with its
  // hint.
  EXPECT_EQ(blanks.error().position, 2U);
  EXPECT_TRUE(blanks.error().message.starts_with(
      "Unexpected syntax near 'SELEC'. Did you mean `SELECT`?.\n"))
      << blanks.error().message;
}

TEST(ParseQuery, EmptyTextAndMidStatementErrors) {
  const auto empty = parse_query("");
  ASSERT_FALSE(empty);
  // Empty text fails at offset 0 and therefore gets the sentence about starting keywords.
  EXPECT_EQ(empty.error().position, 0U);
  EXPECT_TRUE(empty.error().message.starts_with("HelvoQL statements must start with a keyword"));
  EXPECT_TRUE(empty.error().message.ends_with("\n  = expected query"));

  const auto limit = parse_query("SELECT * FROM docs LIMIT word");
  ASSERT_FALSE(limit);
  // The offset of `word` itself: "SELECT * FROM docs LIMIT " is 25 characters long.
  EXPECT_EQ(limit.error().position, 25U);
  EXPECT_TRUE(limit.error().message.starts_with("Unexpected syntax near 'word'.\n"));

  const auto blank = parse_query("SELECT * FROM docs WHERE a = ");
  ASSERT_FALSE(blank);
  // Nothing but a blank is left after the equals sign, so the sentence names no word.
  EXPECT_TRUE(blank.error().message.starts_with("Unexpected syntax.\n")) << blank.error().message;

  // The fragment is cut at 50 characters, not bytes.
  const std::string wide = "SELEC " + repeat("\xC3\xA9", 60);
  const auto cut = parse_query(wide);
  ASSERT_FALSE(cut);
  // Six characters of "SELEC " and 44 two-byte letters make 50 characters in 94 bytes. A cut at 50
  // bytes would keep 22 of the letters.
  EXPECT_EQ(cut.error().fragment, "SELEC " + repeat("\xC3\xA9", 44));
}

TEST(ParseQuery, LetBindingsAreBuiltInOrder) {
  const auto query = parse_query("LET x = 1 LET `my var` = x * 2 SELECT * FROM docs");
  ASSERT_TRUE(query) << query.error().message;
  ASSERT_EQ(query->let_bindings.size(), 2U);
  EXPECT_EQ(query->let_bindings[0].name, "x");
  EXPECT_EQ(query->let_bindings[0].expr, ArithmeticExpr(ArithmeticExpr::Literal{1}));
  EXPECT_EQ(query->let_bindings[1].name, "my var");
  // The second binding stays an expression over the variable x. It is not worked out to 2,
  // although x is already bound to 1.
  EXPECT_EQ(query->let_bindings[1].expr,
            ArithmeticExpr(ArithmeticExpr::BinaryOp{ArithmeticExpr(ArithmeticExpr::Variable{"x"}),
                                                    ArithmeticOp::Mul,
                                                    ArithmeticExpr(ArithmeticExpr::Literal{2})}));
  EXPECT_EQ(query->select.from, "docs");
}

TEST(QueryLimits, WhereDepthAndLikeBudget) {
  const auto ands = [](std::size_t n, std::string_view term) {
    std::string where;
    for (std::size_t i = 0; i < n; ++i) where += (i ? " AND " : "") + std::string(term);
    return "SELECT * FROM docs WHERE " + where;
  };
  // ANDs nest to the left, so n terms are n deep: 64 terms give 63 And nodes above one comparison,
  // which is the deepest tree accepted.
  EXPECT_TRUE(parse_query(ands(64, "a = 1")));
  const auto deep = parse_query(ands(65, "a = 1"));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().to_string(), "[E007] AST depth exceeded: max=64, actual=65 at position 0");
  EXPECT_EQ(deep.error().fragment, "WHERE");

  // Eight is still within the budget, and LIKE and ILIKE draw on the same one.
  EXPECT_TRUE(parse_query(ands(8, "t LIKE 'a%'")));
  const auto likes = parse_query(ands(9, "t ILIKE 'a%'"));
  ASSERT_FALSE(likes);
  EXPECT_EQ(likes.error().message, "LIKE/ILIKE budget exceeded: max=8, actual=9");
  EXPECT_EQ(likes.error().fragment, "LIKE/ILIKE");

  // Two compound members of five LIKEs each: ten in all.
  const std::string five = "a LIKE 'x' AND b LIKE 'x' AND c LIKE 'x' AND d LIKE 'x' AND e LIKE 'x'";
  // Five LIKEs pass alone, so the refusal below comes from adding up the members of the compound,
  // not from either of them.
  EXPECT_TRUE(parse_query("SELECT * FROM t WHERE " + five));
  const auto compound =
      parse_query("SELECT * FROM t WHERE " + five + " UNION SELECT * FROM u WHERE " + five);
  ASSERT_FALSE(compound);
  EXPECT_EQ(compound.error().message, "LIKE/ILIKE budget exceeded: max=8, actual=10");

  // Depth comes first when both break.
  const auto both = parse_query(ands(65, "t LIKE 'a'"));
  ASSERT_FALSE(both);
  // 65 LIKE terms are over both limits, and the fragment tells which check answered.
  EXPECT_EQ(both.error().fragment, "WHERE");
}

TEST(QueryLimits, MeasuresOfConditions) {
  const auto measure = [](const std::string& where) {
    const auto query = parse_query("SELECT * FROM docs WHERE " + where);
    EXPECT_TRUE(query) << where;
    return condition_depth_and_like_count(*query->select.where_clause);
  };
  EXPECT_EQ(measure("a = 1").depth, 1U);
  // Not, Group and the comparison count one level each.
  EXPECT_EQ(measure("NOT (a = 1)").depth, 3U);
  EXPECT_EQ(measure("a LIKE 'x' OR (b ILIKE 'y' AND c = 1)").like_count, 2U);
  // The deeper branch decides: Or, Group, And and a comparison make 4, while the LIKE on the left
  // is at level 2.
  EXPECT_EQ(measure("a LIKE 'x' OR (b ILIKE 'y' AND c = 1)").depth, 4U);
}

// Fills in the Query by hand, so check_query_limits is tested apart from the grammar and the
// builders.
TEST(QueryLimits, GraphExpansion) {
  const auto with_range = [](std::uint32_t low, std::uint32_t high) {
    Query query;
    GraphPattern pattern;
    RelationshipPattern rel;
    rel.range = std::pair{low, high};
    pattern.relationships.push_back(rel);
    // A second relationship without a range sits beside the measured one and must not change the
    // result.
    pattern.relationships.push_back(RelationshipPattern{});
    // match_clause is optional and starts empty, so it has to be created before patterns can be
    // added.
    query.match_clause.emplace();
    query.match_clause->patterns.push_back(pattern);
    return query;
  };
  const QueryLimits limits;
  EXPECT_TRUE(check_query_limits(limits, with_range(1, 32), "MATCH"));
  const auto over = check_query_limits(limits, with_range(1, 33), "MATCH");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "Graph expansion exceeded: max=32, actual=33");
  EXPECT_EQ(over.error().fragment, "MATCH");
  EXPECT_EQ(over.error().kind, ParseErrorKind::limit);
  // A bare "*" range reads (1, 4294967295): it never passes.
  EXPECT_FALSE(check_query_limits(limits, with_range(1, 4294967295U), "MATCH"));
  Query no_range;
  no_range.match_clause.emplace();
  // Forty relationships without a range still pass with a limit of 32: the check measures written
  // ranges, not the length of the chain.
  no_range.match_clause->patterns.emplace_back().relationships.resize(40);
  EXPECT_TRUE(check_query_limits(limits, no_range, "MATCH"));
}

TEST(QueryLimits, ConditionNestingGuard) {
  // The guard accepts 256 itself and refuses from 257 on.
  EXPECT_TRUE(check_condition_nesting(256, "x"));
  const auto over = check_condition_nesting(257, "a = 1");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "Condition nesting too deep");
  EXPECT_EQ(over.error().fragment, "a = 1");
  // Unlike the other limits in these tests, this one is reported as a syntax error and not as
  // ParseErrorKind::limit.
  EXPECT_EQ(over.error().kind, ParseErrorKind::syntax);
}

}  // namespace
}  // namespace helvodb::helvoql
