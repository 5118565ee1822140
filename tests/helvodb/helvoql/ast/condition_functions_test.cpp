// The WHERE-tree walks that split a query into its vector part and its metadata part, as one
// table over the same trees, then vector resolution and the aggregation-query decision.

#include "helvodb/helvoql/ast/condition_functions.h"

#include <gtest/gtest.h>

#include "helvodb/helvoql/tree_builders.h"

namespace helvodb::helvoql {
namespace {

using namespace test;

// Halves and quarters have exact float forms, so the tables below can compare whole vectors with
// plain equality and no tolerance.
const std::vector<float> kV = {0.5f, 0.25f};

// One set of trees runs through four walks, because the walks disagree on purpose about OR and
// NOT: the vector and text lookups stop there, while the similarity collection goes through.
TEST(ConditionFunctionsTest, FindAndStripTable) {
  const Condition x1 = cmp("x", CompareOp::Eq, integer(1));
  const Condition y2 = cmp("y", CompareOp::Gt, integer(2));
  const Condition sim = similarity("v", kV, CompareOp::Gt, 0.8);
  const struct {
    const char* what;
    Condition tree;
    // nullopt stands for a walk that succeeded without a usable vector. A NEAR under OR or NOT
    // gives this result, since it does not bind the whole query; under AND, with or without a
    // group, the vector is found.
    std::optional<std::vector<float>> vector;
    std::optional<std::string> match_query;
    // Similarity terms count wherever they stand: one under NOT gives 1, and two joined by OR, one
    // of them inside a group, give 2.
    std::size_t similarities;
    // What is left once NEAR, similarity, MATCH and graph MATCH are gone. An AND that loses one
    // side becomes its other side, and NOT keeps wrapping the rest, so NOT (x AND near) becomes
    // NOT x. An OR that loses a side goes entirely: for near OR x = 1, keeping x = 1 alone would
    // reject rows that the OR accepts.
    std::optional<Condition> metadata;
  } cases[] = {
      {"near OR comparison", or_(near(kV), x1), std::nullopt, std::nullopt, 0, std::nullopt},
      {"(near) AND (x OR y)", and_(group(near(kV)), group(or_(x1, y2))), kV, std::nullopt, 0,
       group(or_(x1, y2))},
      {"comparison AND near", and_(x1, near(kV)), kV, std::nullopt, 0, x1},
      {"NOT near", not_(near(kV)), std::nullopt, std::nullopt, 0, std::nullopt},
      {"NOT similarity", not_(sim), std::nullopt, std::nullopt, 1, std::nullopt},
      {"similarity OR similarity", or_(sim, group(sim)), std::nullopt, std::nullopt, 2,
       std::nullopt},
      {"two matches", and_(match("a", "first"), match("b", "second")), std::nullopt, "first", 0,
       std::nullopt},
      {"match under OR", or_(match("a", "q"), x1), std::nullopt, std::nullopt, 0, std::nullopt},
      {"graph match AND x AND y", and_(graph_match("P"), and_(x1, y2)), std::nullopt, std::nullopt,
       0, and_(x1, y2)},
      {"NOT (x AND near)", not_(and_(x1, near(kV))), std::nullopt, std::nullopt, 0, not_(x1)},
      {"plain comparison", x1, std::nullopt, std::nullopt, 0, x1},
  };
  // The vectors in the table are literals, so no row needs a binding and the lookups have no
  // parameter to miss.
  const QueryParameters none;
  for (const auto& c : cases) {
    // The outer star unwraps the success of the walk; the optional inside it is what the row
    // states.
    EXPECT_EQ(*find_vector_search(c.tree, none), c.vector) << c.what;
    // With two MATCH conditions under AND the leftmost one wins, hence "first".
    EXPECT_EQ(find_match_query(c.tree), c.match_query) << c.what;
    EXPECT_EQ(collect_similarity_conditions(c.tree, none)->size(), c.similarities) << c.what;
    EXPECT_EQ(strip_vector_predicates(c.tree), c.metadata) << c.what;
  }
}

TEST(ConditionFunctionsTest, FusedSearchGraphPatternsAndVectorPresence) {
  VectorFusedSearch fused;
  // One literal and one parameter, so that a single fused search takes both ways of getting a
  // vector and must keep their order.
  fused.vectors = {VectorExpr::Literal{{1.0f}}, VectorExpr::Parameter{"q"}};
  fused.fusion = {"rrf", {{"k", 60.0}}};
  QueryParameters params;
  // The bound array holds an integer, which has to arrive as the float 2.0 in the resolved vector.
  params.set("q", JsonValue(JsonArray{JsonValue(2)}));
  const auto found = find_fused_vector_search(and_(is_null("t"), fused), params);
  // Two layers are checked: the walk must succeed, and it must have found a fused search. ASSERT
  // stops the test here, because the lines below dereference both.
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->vectors, (std::vector<std::vector<float>>{{1.0f}, {2.0f}}));
  EXPECT_EQ((*found)->fusion, fused.fusion);
  // The same tree without bindings ends in an error that names the parameter; it does not count as
  // "no fused search found".
  EXPECT_EQ(
      find_fused_vector_search(and_(is_null("t"), fused), QueryParameters{}).error().message(),
      "[HELVO-010] Query error: Missing query parameter: $q");

  // The collection goes through OR, NOT, groups and AND, unlike the vector lookup in the table
  // above. B sits four levels down and still comes out, after A, in left-to-right order.
  std::vector<GraphPattern> patterns;
  collect_graph_match_patterns(
      or_(graph_match("A"), not_(group(and_(graph_match("B"), is_null("x"))))), patterns);
  ASSERT_EQ(patterns.size(), 2u);
  EXPECT_EQ(patterns[0].nodes[0].labels[0], "A");
  EXPECT_EQ(patterns[1].nodes[0].labels[0], "B");

  // Presence is a weaker question than the lookup: a fused search under NOT, a group and OR still
  // counts.
  EXPECT_TRUE(contains_vector_search(not_(group(or_(is_null("x"), fused)))));
  // The parameter is bound nowhere. The check takes no parameters, so it can answer before vectors
  // are resolved.
  EXPECT_TRUE(contains_vector_search(SparseVectorSearch{SparseVectorExpr::Parameter{"s"}, {}}));
  // A similarity comparison does not count as a vector search here, although the metadata walk in
  // the first table strips it.
  EXPECT_FALSE(contains_vector_search(and_(similarity("v", kV, CompareOp::Gt, 0.1), is_null("x"))));
}

TEST(ConditionFunctionsTest, ResolveVectorParameters) {
  QueryParameters params;
  // Unsigned, signed and floating JSON numbers in one array: each kind must convert to float, and
  // the negative one must keep its sign.
  params.set("mixed", JsonValue(JsonArray{JsonValue(std::uint64_t{3}), JsonValue(std::int64_t{-2}),
                                          JsonValue(0.5)}));
  params.set("empty", JsonValue(JsonArray{}));
  params.set("text_inside", JsonValue(JsonArray{JsonValue(1), JsonValue("x")}));
  // 1e39 is finite as a double but above the largest float, about 3.4e38, so the narrowing has to
  // be refused instead of giving infinity.
  params.set("too_big", JsonValue(JsonArray{JsonValue(1e39)}));
  params.set("string", JsonValue("abc"));
  // Hands back the whole result, so that a caller can either unwrap the vector or read the error.
  auto resolve = [&](const char* name) {
    return resolve_vector_value(VectorExpr::Parameter{name}, params);
  };
  EXPECT_EQ(*resolve("mixed"), (std::vector<float>{3.0f, -2.0f, 0.5f}));
  // An empty array resolves to an empty vector and is not an error.
  EXPECT_TRUE(resolve("empty")->empty());
  const std::string prefix = "[HELVO-010] Query error: ";
  EXPECT_EQ(
      resolve("text_inside").error().message(),
      prefix + "Invalid vector parameter $text_inside: value out of f32 range or not a number");
  EXPECT_EQ(resolve("too_big").error().message(),
            prefix + "Invalid vector parameter $too_big: value out of f32 range or not a number");
  // A value that is no array has its own message, separate from that of an array with an unusable
  // element.
  EXPECT_EQ(resolve("string").error().message(),
            prefix + "Invalid vector parameter $string: expected array");
  EXPECT_EQ(resolve("unbound").error().message(), prefix + "Missing query parameter: $unbound");
  // A resolution error anywhere ends the collection with that error.
  EXPECT_FALSE(collect_similarity_conditions(
      and_(similarity("v", kV, CompareOp::Gt, 0.5),
           SimilarityCondition{"w", VectorExpr::Parameter{"string"}, CompareOp::Lt, 1}),
      params));
  // NOT and OR hide no term, and the terms come out left to right. The second one shows its
  // parameter already replaced by the resolved floats.
  const auto terms = collect_similarity_conditions(
      or_(not_(similarity("v", kV, CompareOp::Gte, 0.5)),
          SimilarityCondition{"w", VectorExpr::Parameter{"mixed"}, CompareOp::Lt, 1}),
      params);
  ASSERT_TRUE(terms);
  EXPECT_EQ(*terms, (std::vector<SimilarityTerm>{{"v", kV, CompareOp::Gte, 0.5},
                                                 {"w", {3.0f, -2.0f, 0.5f}, CompareOp::Lt, 1}}));
}

TEST(ConditionFunctionsTest, AggregationQuery) {
  // The grouping column is fixed, since these cases depend on whether a GROUP BY is there and not
  // on what it names.
  auto select_with = [](SelectColumns columns, bool group_by, std::optional<Condition> where) {
    SelectStatement s;
    s.columns = std::move(columns);
    if (group_by) s.group_by = GroupByClause{{"category"}};
    s.where_clause = std::move(where);
    return s;
  };
  const AggregateFunction count{AggregateType::Count, AggregateArg::Wildcard{}, std::nullopt};
  SelectColumns::Mixed mixed_without;
  mixed_without.columns.push_back({"a", std::nullopt});
  // Copied before the aggregate is added, so the two column lists differ in nothing but that
  // aggregate.
  SelectColumns::Mixed mixed_with = mixed_without;
  mixed_with.aggregations.push_back(count);
  const struct {
    const char* what;
    SelectStatement select;
    // An aggregate among the columns decides it alone, even next to NEAR. Without one, GROUP BY
    // makes an aggregation query unless the WHERE holds a vector search: grouped with NEAR gives
    // false, grouped with a plain IS NULL filter gives true.
    bool expected;
  } cases[] = {
      {"columns", select_with(SelectColumns::Columns{{{"a", {}}}}, false, {}), false},
      {"count without group by, with near",
       select_with(SelectColumns::Aggregations{{count}}, false, near(kV)), true},
      {"columns grouped with near",
       select_with(SelectColumns::Columns{{{"a", {}}}}, true, and_(is_null("x"), near(kV))), false},
      {"columns grouped without where", select_with(SelectColumns::All{}, true, {}), true},
      {"columns grouped with a filter", select_with(SelectColumns::All{}, true, is_null("x")),
       true},
      {"mixed without aggregates", select_with(mixed_without, false, {}), false},
      {"mixed with aggregates", select_with(mixed_with, false, {}), true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.select.is_aggregation_query(), c.expected) << c.what;
}

}  // namespace
}  // namespace helvodb::helvoql

namespace helvodb::helvoql {
namespace {

// The leaves name parameters that nothing binds: the predicates below look at the kind of a node,
// so no vector has to be resolved.
Condition near_leaf() { return Condition(VectorSearch{VectorExpr(VectorExpr::Parameter{"v"})}); }
Condition sparse_leaf() {
  return Condition(SparseVectorSearch{SparseVectorExpr(SparseVectorExpr::Parameter{"s"}), {}});
}
Condition eq_leaf() { return Condition(Comparison{"x", CompareOp::Eq, Value(Value::Integer{1})}); }

TEST(ConditionPredicates, WalksAndCounts) {
  const Condition both = Condition::and_of(near_leaf(), sparse_leaf());
  // The general predicate takes dense and sparse searches alike, and the dense one leaves the
  // sparse search out: 2 against 1 on the same tree.
  EXPECT_EQ(count_matching_conditions(both, is_vector_predicate), 2U);
  EXPECT_EQ(count_matching_conditions(both, is_dense_vector_predicate), 1U);
  EXPECT_EQ(count_matching_conditions(sparse_leaf(), is_dense_vector_predicate), 0U);

  const Condition negated(Condition::Not{eq_leaf()});
  // The NOT node is no leaf itself; the walk has to step into its operand to find the comparison.
  EXPECT_TRUE(condition_any(negated, is_plain_filter_leaf));
  EXPECT_FALSE(is_plain_filter_leaf(negated));
  // A sparse search passes as a plain filter leaf although is_vector_predicate counts it too, so
  // the two predicates are not opposites.
  EXPECT_TRUE(is_plain_filter_leaf(sparse_leaf()));

  const Condition fused =
      Condition::and_of(Condition(VectorFusedSearch{{VectorExpr(VectorExpr::Parameter{"a"})},
                                                    FusionConfig{"rrf", {}}}),
                        eq_leaf());
  EXPECT_TRUE(condition_any(fused, is_fused_vector_search));
  // A matching node counts once and is not entered.
  const Condition either = Condition::or_of(near_leaf(), near_leaf());
  EXPECT_EQ(count_matching_conditions(
                either, [](const Condition& c) { return c.kind() == Condition::Kind::Or; }),
            1U);
  // Here the OR does not match, so the walk enters it and reaches both leaves.
  EXPECT_EQ(count_matching_conditions(either, is_dense_vector_predicate), 2U);
}

}  // namespace
}  // namespace helvodb::helvoql

namespace helvodb::helvoql {
namespace {

using namespace test;

TEST(MetadataCondition, VectorLeavesGoMetadataStays) {
  const std::vector<float> v = {0.5f};
  const Condition a1 = cmp("a", CompareOp::Eq, integer(1));
  const Condition b2 = cmp("b", CompareOp::Eq, integer(2));
  const Condition sim = similarity("e", v, CompareOp::Gt, 0.8);
  const struct {
    const char* what;
    Condition tree;
    // Unlike strip_vector_predicates, this walk keeps MATCH and graph MATCH. An OR with a vector
    // leaf on one side still goes as a whole, together with the group around it: a AND (b OR
    // similarity) leaves just a.
    std::optional<Condition> metadata;
  } cases[] = {
      {"a AND near", and_(a1, near(v)), a1},
      {"a OR near", or_(a1, near(v)), std::nullopt},
      {"NOT near", not_(near(v)), std::nullopt},
      {"a AND (b OR similarity)", and_(a1, group(or_(b2, sim))), a1},
      // Not and Group wrap what is left of their operand.
      {"NOT (a AND near)", not_(and_(a1, near(v))), not_(a1)},
      {"(near AND b)", group(and_(near(v), b2)), group(b2)},
      // Text MATCH and graph MATCH are metadata here.
      {"MATCH AND graph AND sparse",
       and_(and_(match("body", "rust"), graph_match("Doc")),
            Condition(SparseVectorSearch{SparseVectorExpr::Parameter{"s"}, std::nullopt})),
       and_(match("body", "rust"), graph_match("Doc"))},
      {"no vector leaf", or_(a1, not_(b2)), or_(a1, not_(b2))},
      {"near alone", near(v), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_metadata_condition(c.tree), c.metadata) << c.what;
  }
}

// The two output lists grow in step, so entry i of one belongs to entry i of the other; a walk
// that added to one of them alone would shift all later pairs.
TEST(FilterShape, ColumnsAndClassesInWalkOrder) {
  const Condition tree = and_(
      and_(cmp("a", CompareOp::Eq, integer(1)),
           group(or_(cmp("b", CompareOp::Gt, integer(2)), in_list("c", {integer(1), integer(2)})))),
      like("d", "x%"));
  std::vector<std::string> columns;
  std::vector<FilterShapeClass> classes;
  collect_filter_shape(tree, columns, classes);
  EXPECT_EQ(columns, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(classes,
            (std::vector<FilterShapeClass>{FilterShapeClass::equality, FilterShapeClass::range,
                                           FilterShapeClass::in_list, FilterShapeClass::like}));
  // Appends; != is an equality, BETWEEN a range, NOT IN an IN; other leaves add nothing.
  collect_filter_shape(
      not_(and_(cmp("e", CompareOp::NotEq, integer(1)),
                and_(between("f", integer(1), integer(2)), in_list("g", {integer(1)}, true)))),
      columns, classes);
  collect_filter_shape(and_(is_null("h"), near({1.0f})), columns, classes);
  EXPECT_EQ(columns, (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g"}));
  // The casts pin the numeric values of the classes, not just their names. Index 4 is the first
  // entry of the second call, column e, because the first call left four.
  EXPECT_EQ(static_cast<int>(classes[4]), 0);
  EXPECT_EQ(static_cast<int>(classes[5]), 1);
  EXPECT_EQ(static_cast<int>(classes[6]), 2);
}

TEST(ResidualCondition, PushedConjunctsAreDropped) {
  const Condition a = cmp("a", CompareOp::Eq, integer(1));
  const Condition b = cmp("b", CompareOp::Eq, integer(2));
  const Condition c = cmp("c", CompareOp::Gt, integer(3));
  const struct {
    const char* what;
    Condition where;
    // The order of the pushed conditions does not matter: {b, a} empties a AND b just as {a, b}
    // would.
    std::vector<Condition> pushed;
    // Removal works on the operands of AND, so a WHERE that is one pushed leaf stays as it is.
    // With b pushed, (a AND b) AND c first shrinks its inner AND to a and then gives a AND c. An
    // inner AND that equals a pushed condition is dropped whole.
    std::optional<Condition> rest;
  } cases[] = {
      {"a AND b, a pushed", and_(a, b), {a}, b},
      {"a AND b, both pushed", and_(a, b), {b, a}, std::nullopt},
      {"a AND b, nothing pushed", and_(a, b), {}, and_(a, b)},
      {"a alone, pushed: kept as it is", a, {a}, a},
      {"(a AND b) AND c, b pushed", and_(and_(a, b), c), {b}, and_(a, c)},
      {"(a AND b) AND c, a and b pushed", and_(and_(a, b), c), {a, b}, c},
      {"a AND (b AND c), all pushed", and_(a, and_(b, c)), {a, b, c}, std::nullopt},
      // Only equal trees match: a = 2 is not a = 1, and an Or or a Group is not entered.
      {"a AND b, a = 2 pushed", and_(a, b), {cmp("a", CompareOp::Eq, integer(2))}, and_(a, b)},
      {"(a OR b) AND c, a pushed", and_(or_(a, b), c), {a}, and_(or_(a, b), c)},
      {"(a AND b) AND c with a group, a pushed",
       and_(group(and_(a, b)), c),
       {a},
       and_(group(and_(a, b)), c)},
      {"a whole pushed And", and_(and_(a, b), c), {and_(a, b)}, c},
  };
  for (const auto& k : cases) EXPECT_EQ(residual_condition(k.where, k.pushed), k.rest) << k.what;
}

}  // namespace
}  // namespace helvodb::helvoql
