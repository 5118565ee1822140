// The JSON value forms of statements, conditions, values and plans: which keys each record has,
// their order in the printed text, the enum forms, number kinds and floats, and that the text
// written straight from the tree is the printed value.

#include "helvodb/helvoql/ast/forms.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "helvodb/helvoql/tree_builders.h"
#include "records/json/writer.h"

namespace helvodb::helvoql {
namespace {

using namespace test;
namespace json = tavlo::records::json;

// The printed form of a query, checked against the text written without building the value.
std::string query_text(const Query& q) {
  // The value route is the reference and the direct writer must match it byte for byte. EXPECT
  // records a mismatch without returning, so the caller still gets the text for its own
  // comparison.
  const std::string printed = json::to_text(query_to_value(q));
  std::string direct;
  append_query_form_text(q, direct);
  EXPECT_EQ(printed, direct);
  // The plan cache key is this same text, so whatever changes the printed form of a query also
  // changes its key.
  EXPECT_EQ(*plan_cache_key_text(q).text, printed);
  return printed;
}

// Lists the keys in iteration order, so comparing the result with a list checks the order as well
// as the set of keys.
std::vector<std::string> keys_of(const JsonValue& v) {
  std::vector<std::string> keys;
  for (const auto& [key, member] : v.as_object()) keys.push_back(key);
  return keys;
}

// Adjacent raw strings join with nothing between them, so this is one line of JSON without spaces.
// Unset clauses print as null and empty lists as [], while an absent DISTINCT has a name of its
// own, "None".
constexpr const char* kEmptySelectDocs5 =
    R"({"columns":"All","distinct":"None","from":"docs","from_alias":[],"fusion_clause":null,)"
    R"("group_by":null,"having":null,"joins":[],"limit":5,"offset":null,"order_by":null,)"
    R"("where_clause":null,"with_clause":null})";

TEST(StatementFormTest, OneCollectionSelectHasFourKeysAndThirteenSelectKeys) {
  const Query q = select_query("docs", 5);
  EXPECT_EQ(query_text(q), std::string(R"({"compound":null,"dml":null,"match_clause":null,)") +
                               R"("select":)" + kEmptySelectDocs5 + "}");
  // The text above already fixes the layout; the key lists repeat it on the value, so a failure
  // shows which key is missing or out of place.
  const JsonValue value = query_to_value(q);
  EXPECT_EQ(keys_of(value),
            (std::vector<std::string>{"compound", "dml", "match_clause", "select"}));
  EXPECT_EQ(keys_of(*value.find("select")),
            (std::vector<std::string>{"columns", "distinct", "from", "from_alias", "fusion_clause",
                                      "group_by", "having", "joins", "limit", "offset", "order_by",
                                      "where_clause", "with_clause"}));
}

TEST(StatementFormTest, LetBindingAddsOnlyItsKey) {
  Query q = select_query("docs", 5);
  q.let_bindings.push_back({"w", ArithmeticExpr::Literal{2.0}});
  const JsonValue value = query_to_value(q);
  // An empty binding list has no key, as the four-key query above shows, whereas unset members
  // such as "compound" stay as null. The new key takes its alphabetical place between "dml" and
  // "match_clause".
  EXPECT_EQ(keys_of(value), (std::vector<std::string>{"compound", "dml", "let_bindings",
                                                      "match_clause", "select"}));
  EXPECT_EQ(json::to_text(*value.find("let_bindings")), R"([{"expr":{"Literal":2.0},"name":"w"}])");
}

TEST(StatementFormTest, DistinctChangesOnlyItsKey) {
  Query plain = select_query("docs", 5);
  Query distinct = plain;
  distinct.select.distinct = DistinctMode::All;
  std::string expected = query_text(plain);
  // 17 is the length of "distinct":"None" with its quotes and colon: 10 + 1 + 6. The rest of the
  // text stays as it was, which proves that no other key moved.
  expected.replace(expected.find(R"("distinct":"None")"), 17, R"("distinct":"All")");
  EXPECT_EQ(query_text(distinct), expected);
}

// query_text ties this text to the plan cache key, so two queries that differ in one literal must
// not end up with the same key.
TEST(StatementFormTest, LiteralsChangeTheText) {
  EXPECT_NE(query_text(select_query("docs", 5)), query_text(select_query("docs", 6)));
  Query a = select_query("docs");
  Query b = a;
  a.select.where_clause = cmp("t", CompareOp::Eq, text("x"));
  b.select.where_clause = cmp("t", CompareOp::Eq, text("y"));
  EXPECT_NE(query_text(a), query_text(b));
}

TEST(ValueFormTest, EveryValueKind) {
  // Just the source name is set, so the nested select shows the defaults, among them a null limit.
  Subquery sub;
  sub.select.from = "inner";
  const struct {
    Value value;
    // The key carries the number kind: 5 prints in three different forms, and the float keeps its
    // ".0". 18446744073709551615 is the largest 64-bit unsigned value and would not fit a signed
    // one. NaN and infinity become null, since JSON has no number for them.
    const char* text;
  } cases[] = {
      {integer(5), R"({"Integer":5})"},
      {unsigned_integer(5), R"({"UnsignedInteger":5})"},
      {floating(5), R"({"Float":5.0})"},
      {integer(-7), R"({"Integer":-7})"},
      {unsigned_integer(18446744073709551615ull), R"({"UnsignedInteger":18446744073709551615})"},
      {floating(std::nan("")), R"({"Float":null})"},
      {floating(-std::numeric_limits<double>::infinity()), R"({"Float":null})"},
      {text("a\"b"), R"({"String":"a\"b"})"},
      {boolean(false), R"({"Boolean":false})"},
      {Value::Null{}, R"("Null")"},
      {parameter("p"), R"({"Parameter":"p"})"},
      {Value::Temporal{TemporalExpr::Subtract{TemporalExpr::Now{},
                                              TemporalExpr::Interval{{7, IntervalUnit::Days}}}},
       R"({"Temporal":{"Subtract":["Now",{"Interval":{"magnitude":7,"unit":"Days"}}]}})"},
      {Value::ScalarSubquery{sub},
       R"({"Subquery":{"correlations":[],"select":{"columns":"All","distinct":"None",)"
       R"("from":"inner","from_alias":[],"fusion_clause":null,"group_by":null,"having":null,)"
       R"("joins":[],"limit":null,"offset":null,"order_by":null,"where_clause":null,)"
       R"("with_clause":null}}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::to_text(value_to_value(c.value)), c.text) << c.text;
  // A Null value is the string "Null", never JSON null.
  EXPECT_TRUE(value_to_value(Value::Null{}).is_string());
}

// The float nearest to 0.1 is not the double nearest to 0.1. Widening keeps the float's exact
// value, so the text reads 0.10000000149011612; a shortened 0.1 would hide which value is really
// held.
TEST(ValueFormTest, SinglePrecisionFloatsAreWidenedExactly) {
  EXPECT_EQ(json::to_text(vector_expr_to_value(VectorExpr::Literal{{0.1f, 1.0f}})),
            R"({"Literal":[0.10000000149011612,1.0]})");
  // 1.0000001f is the next float after 1.0f. The texts must still differ, or two different query
  // vectors would look like one.
  EXPECT_NE(json::to_text(vector_expr_to_value(VectorExpr::Literal{{0.1f, 1.0f}})),
            json::to_text(vector_expr_to_value(VectorExpr::Literal{{0.1f, 1.0000001f}})));
}

TEST(SelectFormTest, ClausesAndTheirOmissions) {
  // With the strategy alone, "k" and the graph and vector weights print as null, but the dense and
  // sparse weights have no key at all.
  FusionClause only_strategy{FusionClauseStrategy::Rsf, {}, {}, {}, {}, {}};
  // The values after the strategy are k, vector weight, graph weight, dense weight and sparse
  // weight, while the printed keys are sorted.
  FusionClause all_set{FusionClauseStrategy::Weighted, 60u, 0.7, 0.3, 0.5f, 0.25f};
  SelectColumns::Mixed mixed;
  mixed.columns.push_back({"a", std::nullopt});
  mixed.aggregations.push_back({AggregateType::Count, AggregateArg::Wildcard{}, "n"});
  // Starts as a copy of mixed, so the added window function is the one difference between the two
  // forms.
  SelectColumns::Mixed windowed = mixed;
  windowed.window_functions.push_back(
      {WindowFunctionType::Rank, {{"g"}, {{"price", true}}}, std::nullopt});
  SelectStatement s;
  s.fusion_clause = only_strategy;
  EXPECT_EQ(json::to_text(*select_statement_to_value(s).find("fusion_clause")),
            R"({"graph_weight":null,"k":null,"strategy":"Rsf","vector_weight":null})");
  s.fusion_clause = all_set;
  EXPECT_EQ(json::to_text(*select_statement_to_value(s).find("fusion_clause")),
            R"({"dense_weight":0.5,"graph_weight":0.3,"k":60,"sparse_weight":0.25,)"
            R"("strategy":"Weighted","vector_weight":0.7})");
  s.columns = mixed;
  EXPECT_EQ(json::to_text(*select_statement_to_value(s).find("columns")),
            R"({"Mixed":{"aggregations":[{"alias":"n","argument":"Wildcard",)"
            R"("function_type":"Count"}],"columns":[{"alias":null,"name":"a"}]}})");
  // "window_functions" appears once the list has an entry; the mixed form just above has no such
  // key.
  s.columns = windowed;
  EXPECT_EQ(keys_of(*select_statement_to_value(s).find("columns")->find("Mixed")),
            (std::vector<std::string>{"aggregations", "columns", "window_functions"}));
  // A bare similarity prints as a plain string when it is the sort expression itself, but inside
  // arithmetic it is wrapped under "Similarity", so both places are covered.
  s.order_by =
      std::vector<SelectOrderBy>{{OrderByExpr::SimilarityBare{}, true},
                                 {OrderByExpr::Arithmetic{ArithmeticExpr::BinaryOp{
                                      ArithmeticExpr::Similarity{OrderByExpr::SimilarityBare{}},
                                      ArithmeticOp::Mul, ArithmeticExpr::Variable{"w"}}},
                                  false}};
  EXPECT_EQ(json::to_text(*select_statement_to_value(s).find("order_by")),
            R"([{"descending":true,"expr":"SimilarityBare"},{"descending":false,"expr":)"
            R"({"Arithmetic":{"BinaryOp":{"left":{"Similarity":"SimilarityBare"},"op":"Mul",)"
            R"("right":{"Variable":"w"}}}}}])");
  // The right side of the condition names no table. It prints as "table":null, as the unset USING
  // list does, instead of losing its key.
  s.joins.push_back({JoinType::Left, "authors", "a",
                     JoinCondition{{"d", "author_id"}, {std::nullopt, "id"}}, std::nullopt});
  EXPECT_EQ(json::to_text(*select_statement_to_value(s).find("joins")),
            R"([{"alias":"a","condition":{"left":{"column":"author_id","table":"d"},)"
            R"("right":{"column":"id","table":null}},"join_type":"Left","table":"authors",)"
            R"("using_columns":null}])");
}

TEST(SelectFormTest, FusionParametersInAnyOrderGiveOneText) {
  VectorFusedSearch forward;
  VectorFusedSearch backward;
  forward.fusion.strategy = backward.fusion.strategy = "rrf";
  backward.fusion.params.reserve(1000);  // another bucket count, another iteration order
  // The same twenty parameters go in forwards here and backwards below. Hash map order depends on
  // such history, so equal texts mean that the writer sorts the keys.
  for (int i = 0; i < 20; ++i) forward.fusion.params["p" + std::to_string(i)] = i * 0.5;
  for (int i = 19; i >= 0; --i) backward.fusion.params["p" + std::to_string(i)] = i * 0.5;
  // NaN differs from itself, so comparing the maps would fail; in the text both are null and
  // agree.
  forward.fusion.params["bad"] = backward.fusion.params["bad"] = std::nan("");
  const std::string text = json::to_text(condition_to_value(forward));
  EXPECT_EQ(text, json::to_text(condition_to_value(backward)));
  // The order is that of strings, not of numbers: "p10" follows "p1" directly, with 10 * 0.5 = 5.0
  // as its value.
  EXPECT_NE(text.find(R"("bad":null,"p0":0.0,"p1":0.5,"p10":5.0)"), std::string::npos) << text;
}

TEST(ConditionFormTest, EveryVariant) {
  const struct {
    Condition condition;
    // A condition is an object with one key, the name of its variant. AND and OR hold an array of
    // two operands, NOT and a group hold their operand directly. Unset or false members stay
    // visible, such as a null index name or "is_null":false. The bounding box is built as lat_min,
    // lng_min, lat_max, lng_max but prints in sorted key order.
    const char* text;
  } cases[] = {
      {near({0.5f}), R"({"VectorSearch":{"vector":{"Literal":[0.5]}}})"},
      {SparseVectorSearch{SparseVectorExpr::Literal{{{3, 7}, {0.5f, 0.25f}}}, std::nullopt},
       R"({"SparseVectorSearch":{"index_name":null,"vector":{"Literal":{"indices":[3,7],)"
       R"("values":[0.5,0.25]}}}})"},
      {SparseVectorSearch{SparseVectorExpr::Parameter{"q"}, "splade"},
       R"({"SparseVectorSearch":{"index_name":"splade","vector":{"Parameter":"q"}}})"},
      {similarity("v", {1.0f}, CompareOp::Gte, 0.8),
       R"({"Similarity":{"field":"v","operator":"Gte","threshold":0.8,"vector":{"Literal":[1.0]}}})"},
      {cmp("x", CompareOp::NotEq, integer(1)),
       R"({"Comparison":{"column":"x","operator":"NotEq","value":{"Integer":1}}})"},
      {in_list("x", {text("a")}, true),
       R"({"In":{"column":"x","negated":true,"values":[{"String":"a"}]}})"},
      {between("x", integer(1), floating(2)),
       R"({"Between":{"column":"x","high":{"Float":2.0},"low":{"Integer":1}}})"},
      {LikeCondition{"t", "a%", true},
       R"({"Like":{"case_insensitive":true,"column":"t","pattern":"a%"}})"},
      {is_null("t", false), R"({"IsNull":{"column":"t","is_null":false}})"},
      {match("body", "rust"), R"({"Match":{"column":"body","query":"rust"}})"},
      {graph_match("Doc"),
       R"({"GraphMatch":{"pattern":{"name":null,"nodes":[{"alias":"n","labels":["Doc"],)"
       R"("properties":{}}],"relationships":[]}}})"},
      {ContainsCondition{"tags", ContainsMode::Any, {text("a")}},
       R"({"Contains":{"column":"tags","mode":"Any","values":[{"String":"a"}]}})"},
      {ContainsTextCondition{"body", "x"}, R"({"ContainsText":{"column":"body","query":"x"}})"},
      {GeoDistanceCondition{"loc", 1.5, 2.5, CompareOp::Lt, 1000},
       R"({"GeoDistance":{"column":"loc","lat":1.5,"lng":2.5,"operator":"Lt","threshold":1000.0}})"},
      {GeoBboxCondition{"loc", 1, 2, 3, 4},
       R"({"GeoBbox":{"column":"loc","lat_max":3.0,"lat_min":1.0,"lng_max":4.0,"lng_min":2.0}})"},
      {and_(is_null("a"), or_(is_null("b"), not_(group(is_null("c"))))),
       R"({"And":[{"IsNull":{"column":"a","is_null":true}},{"Or":[{"IsNull":{"column":"b",)"
       R"("is_null":true}},{"Not":{"Group":{"IsNull":{"column":"c","is_null":true}}}}]}]})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json::to_text(condition_to_value(c.condition)), c.text) << c.text;
  // Redundant parentheses show.
  EXPECT_NE(json::to_text(condition_to_value(group(is_null("a")))),
            json::to_text(condition_to_value(is_null("a"))));
}

TEST(StatementFormTest, StatementKinds) {
  // "introspection" has a key because it is set; the plain select above has none. A statement
  // without data prints as a bare string, not as an object.
  Query show;
  show.introspection.emplace(IntrospectionStatement::ShowCollections{});
  EXPECT_TRUE(query_text(show).starts_with(
      R"({"compound":null,"dml":null,"introspection":"ShowCollections","match_clause":null,)"));

  Query explain;
  explain.introspection = IntrospectionStatement::Explain{select_query("docs", 5)};
  const JsonValue explained = query_to_value(explain);
  // The explained query must have the same form nested as it has alone, so one comparison covers
  // the whole subtree.
  EXPECT_EQ(*explained.find("introspection")->find("Explain"),
            query_to_value(select_query("docs", 5)));

  MatchClause m;
  GraphPattern p;
  // This node has no collection and prints without that key, although its missing alias shows as
  // null. The second node has one and prints it.
  p.nodes.push_back({std::nullopt, {"Person"}, {}, std::nullopt});
  p.nodes.push_back({std::string("d"), {}, {{"year", integer(2020)}}, std::string("docs")});
  p.relationships.push_back(
      {std::nullopt, {"WROTE"}, PatternDirection::Incoming, std::nullopt, {}});
  // A hop range prints as a pair, [1,3]; the first relationship has none and prints null.
  p.relationships.push_back({std::string("r"), {}, PatternDirection::Both, std::pair{1u, 3u}, {}});
  m.patterns.push_back(p);
  m.return_clause.items.push_back({"d.title", std::nullopt});
  EXPECT_EQ(
      json::to_text(graph_pattern_to_value(p)),
      R"({"name":null,"nodes":[{"alias":null,"labels":["Person"],"properties":{}},)"
      R"({"alias":"d","collection":"docs","labels":[],"properties":{"year":{"Integer":2020}}}],)"
      R"("relationships":[{"alias":null,"direction":"Incoming","properties":{},"range":null,)"
      R"("types":["WROTE"]},{"alias":"r","direction":"Both","properties":{},"range":[1,3],)"
      R"("types":[]}]})");
  Query match_query;
  match_query.match_clause = m;
  // find() checks a stretch of the text, here the end of the match clause, so this test does not
  // depend on the select part that prints after it.
  EXPECT_NE(query_text(match_query)
                .find(R"("return_clause":{"items":[{"alias":null,"expression":"d.title"}],)"
                      R"("limit":null,"order_by":null},"where_clause":null})"),
            std::string::npos);

  Query del;
  del.dml = DeleteStatement{"docs", is_null("x")};
  EXPECT_NE(query_text(del).find(R"("dml":{"Delete":{"table":"docs","where_clause":{"IsNull":)"),
            std::string::npos);
  Query edges;
  edges.dml = SelectEdgesStatement{"g", std::nullopt, std::nullopt};
  EXPECT_NE(query_text(edges).find(
                R"("dml":{"SelectEdges":{"collection":"g","limit":null,"where_clause":null}})"),
            std::string::npos);
  Query upsert;
  // Rows are lists of values in column order, which is why one row with one value appears as
  // [[...]].
  upsert.dml = DmlStatement::upsert({"docs", {"id"}, {{integer(1)}}});
  EXPECT_NE(
      query_text(upsert).find(R"("dml":{"Upsert":{"columns":["id"],"rows":[[{"Integer":1}]])"),
      std::string::npos);
  Query node;
  JsonObject payload;
  // Set as b, then a, but printed as a, then b: the payload of a node is sorted like the rest of
  // the form.
  payload.set("b", JsonValue(1));
  payload.set("a", JsonValue("x"));
  node.dml = InsertNodeStatement{"g", 7, JsonValue(payload)};
  EXPECT_NE(query_text(node).find(
                R"({"InsertNode":{"collection":"g","node_id":7,"payload":{"a":"x","b":1}}})"),
            std::string::npos);

  Query meta;
  // A metadata kind has no settings and prints as the string "Metadata"; the graph kind below has
  // some and prints as an object.
  meta.ddl = CreateCollectionStatement{"m", CollectionKind::Metadata{}};
  EXPECT_NE(query_text(meta).find(R"("ddl":{"CreateCollection":{"kind":"Metadata","name":"m"}})"),
            std::string::npos);
  Query typed;
  // Properties print as a list of [name, type] pairs, not as an object, so a list can keep the
  // order in which they were declared.
  typed.ddl = CreateCollectionStatement{
      "g", CollectionKind::Graph{{std::nullopt, std::nullopt,
                                  SchemaMode::Typed{{SchemaDefinition::Node{"P", {{"age", "int"}}},
                                                     SchemaDefinition::Edge{"K", "P", "P"}}}}}};
  EXPECT_NE(query_text(typed).find(
                R"("kind":{"Graph":{"dimension":null,"metric":null,"schema_mode":{"Typed":[)"
                R"({"Node":{"name":"P","properties":[["age","int"]]}},)"
                R"({"Edge":{"from_type":"P","name":"K","to_type":"P"}}]}}})"),
            std::string::npos);
  Query flush;
  flush.admin = AdminStatement{FlushStatement{}};
  // starts_with also fixes the place of the key: "admin" sorts before "compound" and therefore
  // opens the text.
  EXPECT_TRUE(query_text(flush).starts_with(
      R"({"admin":{"Flush":{"collection":null,"full":false}},"compound":null,)"));
  Query train;
  // m is given before k, and the expected text has k first, so the order in which options are
  // written does not change the form.
  train.train =
      TrainStatement{"docs", {{"m", WithValue::Integer{8}}, {"k", WithValue::Identifier{"pq"}}}};
  EXPECT_NE(
      query_text(train).find(R"("train":{"collection":"docs","params":{"k":{"Identifier":"pq"},)"
                             R"("m":{"Integer":8}}})"),
      std::string::npos);
}

TEST(PlanFormTest, RootLimitAndOptionalMembers) {
  // A plan with nothing but its root: the cache, option, binding and fusion members have no key,
  // while "index_used" stays as null.
  QueryPlan one;
  one.root = PlanNode::TableScan{"docs"};
  EXPECT_EQ(json::to_text(query_plan_to_value(one)),
            R"({"estimated_cost_ms":0.0,"filter_strategy":"None","index_used":null,)"
            R"("root":{"TableScan":{"collection":"docs"}}})");

  QueryPlan several;
  // The two numbers of the vector search are ef_search and then candidates: 100 and 10.
  several.root = PlanNode::Sequence{{PlanNode::VectorSearch{"docs", 100, 10},
                                     PlanNode::Filter{"x > 1", 0.5, std::nullopt, std::nullopt},
                                     PlanNode::Limit{10, true}}};
  several.index_used = IndexType::Property;
  several.filter_strategy = FilterStrategy::PostFilter;
  // false and 0 are values that were set, so both print. Were they taken for unset, a cache miss
  // would look like a plan with no cache information.
  several.cache_hit = false;
  several.plan_reuse_count = 0;
  several.with_options = {{"ef_search", "64"}};
  several.let_bindings = {"w = 2"};
  // The third member is unset and gets no key, whereas the unset members of a fusion clause in a
  // select print as null in part.
  several.fusion_info = FusionInfo{"RRF", 60u, std::nullopt};
  // An infinite cost becomes null, as infinite query values do.
  several.estimated_cost_ms = std::numeric_limits<double>::infinity();
  EXPECT_EQ(json::to_text(query_plan_to_value(several)),
            R"({"cache_hit":false,"estimated_cost_ms":null,"filter_strategy":"PostFilter",)"
            R"("fusion_info":{"k":60,"strategy":"RRF"},"index_used":"Property",)"
            R"("let_bindings":["w = 2"],"plan_reuse_count":0,"root":{"Sequence":[)"
            R"({"VectorSearch":{"candidates":10,"collection":"docs","ef_search":100}},)"
            R"({"Filter":{"conditions":"x > 1","selectivity":0.5}},)"
            R"({"Limit":{"count":10,"is_default":true}}]},"with_options":[["ef_search","64"]]})");

  // An explicit limit has no "is_default" key at all.
  EXPECT_EQ(json::to_text(plan_node_to_value(PlanNode::Limit{5, false})),
            R"({"Limit":{"count":5}})");
  // With both estimates set, their two keys appear; the filter in the sequence above leaves them
  // out.
  EXPECT_EQ(json::to_text(plan_node_to_value(PlanNode::Filter{"a", 0.25, 40u, "histogram"})),
            R"({"Filter":{"conditions":"a","estimated_rows":40,"estimation_method":"histogram",)"
            R"("selectivity":0.25}})");
  // Here the unset threshold prints as null, so the rule for missing members differs from one plan
  // node to another and has to be checked for each.
  EXPECT_EQ(json::to_text(plan_node_to_value(
                PlanNode::MatchTraversal{"graph_first", {"P"}, 3, 2, false, std::nullopt})),
            R"({"MatchTraversal":{"has_similarity":false,"max_depth":3,"relationship_count":2,)"
            R"("similarity_threshold":null,"start_labels":["P"],"strategy":"graph_first"}})");
  // The threshold is a float and is widened like vector components, hence the long digits for
  // 0.1f.
  EXPECT_EQ(json::to_text(
                plan_node_to_value(PlanNode::MatchTraversal{"vector_first", {}, 1, 0, true, 0.1f})),
            R"({"MatchTraversal":{"has_similarity":true,"max_depth":1,"relationship_count":0,)"
            R"("similarity_threshold":0.10000000149011612,"start_labels":[],)"
            R"("strategy":"vector_first"}})");
  // The answer puts the plan form next to the given tree text, which is passed through as it is.
  EXPECT_EQ(json::to_text(explain_answer(one, "Query Plan:")),
            R"({"plan":{"estimated_cost_ms":0.0,"filter_strategy":"None","index_used":null,)"
            R"("root":{"TableScan":{"collection":"docs"}}},"tree":"Query Plan:"})");
}

TEST(PlanCacheKeyTest, DeepestConditionsTheFrontEndAllows) {
  // Conditions nest at most 256 levels; such trees are written and dropped without trouble.
  Condition nots = is_null("x");
  // Two shapes of depth: a chain of single operands, and a chain that grows in the left operand
  // with a leaf on the right at each level.
  Condition ands = is_null("x");
  for (int i = 0; i < 256; ++i) {
    // Moving hands the tree over in each round; a copy would repeat the whole chain built so far.
    nots = not_(std::move(nots));
    ands = and_(std::move(ands), is_null("y"));
  }
  Query q = select_query("docs");
  q.select.where_clause = or_(std::move(nots), std::move(ands));
  const std::string text = query_text(q);
  // Each AND opens one bracket for its pair and the OR one more; the empty "from_alias" and
  // "joins" lists give the last 2. NOT opens none, so the sum is 259, and a lost level of AND
  // would show in the count.
  EXPECT_EQ(std::count(text.begin(), text.end(), '['), 256 + 1 + 2);  // And pairs, Or, lists
}

TEST(PlanCacheKeyTest, CanonicalValueAndCollections) {
  JsonObject inner;
  inner.set("z", JsonValue(1));
  inner.set("a", JsonValue(JsonArray{JsonValue("q")}));
  JsonValue value(inner);
  // z was set before a, and a holds a nested array; the canonical value must still compare equal
  // to its input.
  EXPECT_EQ(canonicalize_json_value(value), value);

  Query q = select_query("docs");
  q.select.joins.push_back({JoinType::Inner, "authors", std::nullopt, std::nullopt, std::nullopt});
  CompoundQuery compound;
  SelectStatement branch;
  branch.from = "docs";
  branch.joins.push_back({JoinType::Inner, "books", std::nullopt, std::nullopt, std::nullopt});
  compound.operations.push_back({SetOperator::UnionAll, branch});
  q.compound = compound;
  // The names come from the main source, its join, and the source and join of the compound branch.
  // "docs" occurs twice but is listed once, and the list is sorted, not in order of appearance.
  EXPECT_EQ(collect_query_collections(q), (std::vector<std::string>{"authors", "books", "docs"}));
  const auto key = plan_cache_key_text(q);
  // The hash is computed twice from the same tree and must repeat, or a stored plan could not be
  // found again.
  EXPECT_EQ(key.hash, plan_cache_key_text(q).hash);
  EXPECT_NE(key.hash, plan_cache_key_text(select_query("docs")).hash);
  // A compound operation prints as a pair of operator name and select, so the bracket after
  // "operations" opens twice.
  EXPECT_NE(key.text->find(R"("compound":{"operations":[["UnionAll",{)"), std::string::npos);
}

}  // namespace
}  // namespace helvodb::helvoql
