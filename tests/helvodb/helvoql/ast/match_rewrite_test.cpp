// MATCH WHERE rewriting: alias-qualified columns made bare, similarity predicates stripped, and
// the property terms a node index can answer, each as one table.

#include "helvodb/helvoql/ast/match_rewrite.h"

#include <gtest/gtest.h>

#include "helvodb/helvoql/tree_builders.h"

namespace helvodb::helvoql {
namespace {

using namespace test;

// Accepts the alias d and an empty one, so e.title below stays qualified.
const AliasPredicate kAliases = [](std::string_view a) { return a == "d" || a.empty(); };

// The alias is the part before the first full stop: d.meta.lang becomes meta.lang, not lang. A
// name with no full stop is left alone, and "d." leaves an empty name.
TEST(MatchRewriteTest, StripConditionAlias) {
  const struct {
    Condition in;
    Condition out;
  } cases[] = {
      {is_null("d.title"), is_null("title")},
      {is_null("title"), is_null("title")},
      {is_null(".title"), is_null("title")},  // the predicate accepts the empty alias here
      {is_null("d."), is_null("")},
      {is_null("d.meta.lang"), is_null("meta.lang")},
      {is_null("e.title"), is_null("e.title")},  // not an alias
      {like("d.t", "a%"), like("t", "a%")},
      {in_list("d.x", {integer(1)}), in_list("x", {integer(1)})},
      {between("d.x", integer(1), integer(2)), between("x", integer(1), integer(2))},
      {match("d.body", "q"), match("body", "q")},
      {ContainsCondition{"d.tags", ContainsMode::All, {}},
       ContainsCondition{"tags", ContainsMode::All, {}}},
      {ContainsTextCondition{"d.b", "q"}, ContainsTextCondition{"b", "q"}},
      {GeoDistanceCondition{"d.l", 1, 2, CompareOp::Lt, 3},
       GeoDistanceCondition{"l", 1, 2, CompareOp::Lt, 3}},
      {GeoBboxCondition{"d.l", 1, 2, 3, 4}, GeoBboxCondition{"l", 1, 2, 3, 4}},
      // Comparisons and composite nodes come back as they were.
      {cmp("d.x", CompareOp::Eq, integer(1)), cmp("d.x", CompareOp::Eq, integer(1))},
      {and_(is_null("d.a"), is_null("d.b")), and_(is_null("d.a"), is_null("d.b"))},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_condition_alias(c.in, kAliases), c.out);
  // Records what the predicate is asked: for .title it is called once, with the empty alias. The
  // returned condition is not needed here.
  std::vector<std::string> asked;
  strip_condition_alias(is_null(".title"), [&](std::string_view a) {
    asked.emplace_back(a);
    return false;
  });
  EXPECT_EQ(asked, (std::vector<std::string>{""}));
}

// The result has no value when nothing is left to filter on. Beside AND the other side survives.
// An OR goes as a whole, because keeping x alone would reject a row that matches by similarity
// only. A group goes when its content does and stays around what remains, as in (x AND
// similarity), which becomes (x).
TEST(MatchRewriteTest, StripSimilarityConditions) {
  const Condition sim = similarity("d.v", {1.0f}, CompareOp::Gt, 0.5);
  const Condition x1 = cmp("d.x", CompareOp::Eq, integer(1));
  const struct {
    const char* what;
    Condition in;
    std::optional<Condition> out;
  } cases[] = {
      {"similarity AND x", and_(sim, x1), x1},
      {"x AND similarity", and_(x1, sim), x1},
      {"similarity OR x", or_(sim, x1), std::nullopt},
      {"NOT similarity is kept", not_(sim), not_(sim)},
      {"(similarity)", group(sim), std::nullopt},
      {"(x AND similarity) AND near", and_(group(and_(x1, sim)), near({1.0f})),
       and_(group(x1), near({1.0f}))},
      {"similarity AND similarity", and_(sim, sim), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_similarity_conditions(c.in), c.out) << c.what;
}

// Terms come from conditions that must hold for the whole tree: both sides of an AND and the
// inside of a group count, while OR and NOT give nothing. The order is that of the walk, and a
// repeated comparison gives two terms. The name splits at the first full stop, with text needed on
// both sides, so d.meta.lang gives d and meta.lang.
TEST(MatchRewriteTest, CollectPropertyTerms) {
  using K = PropertyPredicate::Kind;
  // Only p is bound. A comparison or a range that needs q gives no term at all; a range with one
  // missing bound is not turned into a one-sided term.
  QueryParameters params;
  params.set("p", JsonValue(7));
  const struct {
    const char* what;
    Condition tree;
    std::vector<PropertyTerm> terms;
  } cases[] = {
      {"no full stop", cmp("title", CompareOp::Eq, text("a")), {}},
      {"leading full stop", cmp(".title", CompareOp::Eq, text("a")), {}},
      {"trailing full stop", cmp("d.", CompareOp::Eq, text("a")), {}},
      {"two full stops",
       cmp("d.meta.lang", CompareOp::Eq, text("en")),
       {{"d", "meta.lang", {K::Eq, JsonValue("en"), {}}}}},
      {"not equal", cmp("d.x", CompareOp::NotEq, integer(5)), {}},
      {"missing parameter", cmp("d.x", CompareOp::Eq, parameter("q")), {}},
      {"bound parameter",
       cmp("d.x", CompareOp::Gte, parameter("p")),
       {{"d", "x", {K::Gte, JsonValue(7), {}}}}},
      {"(or) and comparison",
       and_(
           group(or_(cmp("d.x", CompareOp::Eq, integer(1)), cmp("d.y", CompareOp::Eq, integer(2)))),
           cmp("e.z", CompareOp::Lt, integer(3))),
       {{"e", "z", {K::Lt, JsonValue(3), {}}}}},
      {"not", not_(cmp("d.x", CompareOp::Eq, integer(1))), {}},
      {"repeated",
       and_(cmp("d.x", CompareOp::Eq, integer(1)), cmp("d.x", CompareOp::Eq, integer(1))),
       {{"d", "x", {K::Eq, JsonValue(1), {}}}, {"d", "x", {K::Eq, JsonValue(1), {}}}}},
      {"between",
       between("d.age", integer(18), integer(30)),
       {{"d", "age", {K::Range, JsonValue(18), JsonValue(30)}}}},
      {"between with a missing bound", between("d.age", integer(18), parameter("q")), {}},
      {"walk order",
       and_(and_(cmp("a.x", CompareOp::Gt, integer(1)), cmp("b.y", CompareOp::Lte, floating(2.5))),
            group(cmp("c.z", CompareOp::Eq, boolean(true)))),
       {{"a", "x", {K::Gt, JsonValue(1), {}}},
        {"b", "y", {K::Lte, JsonValue(2.5), {}}},
        {"c", "z", {K::Eq, JsonValue(true), {}}}}},
      {"other leaves", and_(is_null("d.x"), like("d.t", "a%")), {}},
  };
  for (const auto& c : cases) {
    // The function hands its terms back through this vector, so each case starts with an empty
    // one.
    std::vector<PropertyTerm> terms;
    collect_property_terms(c.tree, params, terms);
    EXPECT_EQ(terms, c.terms) << c.what;
  }
}

}  // namespace
}  // namespace helvodb::helvoql
