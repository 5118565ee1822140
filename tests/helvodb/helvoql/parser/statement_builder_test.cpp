// The statements beside SELECT: data change, edges and nodes, introspection, schema and admin;
// each a statement and its record or the error text.

#include <gtest/gtest.h>

#include <string>

#include "helvodb/core/json_values.h"
#include "tree_dump.h"

namespace helvodb::helvoql {
namespace {

using helvoql_tests::error_of;

// Callers bind the returned copy to a named local before taking references into its node; a
// reference taken straight from the call would outlive the temporary. A statement that does not
// parse, or parses to something other than a data change, is recorded as a failure here and yields
// a default DmlStatement, so the calling test still runs on.
DmlStatement dml_of(const std::string& statement) {
  const auto query = parse_query(statement);
  EXPECT_TRUE(query && query->dml)
      << statement << ": " << (query ? "no dml" : query.error().message);
  return query && query->dml ? *query->dml : DmlStatement{};
}

TEST(DataChangeBuilder, InsertAndUpsert) {
  const DmlStatement insert = dml_of("INSERT INTO `docs` (a, \"b\") VALUES (1, 'x'), (2, $p)");
  // This has to be an ASSERT: std::get<0> on the next line throws if the node holds another
  // alternative.
  ASSERT_EQ(insert.kind(), DmlStatement::Kind::Insert);
  const auto& s = std::get<0>(insert.node);
  EXPECT_EQ(s.table, "docs");
  EXPECT_EQ(s.columns, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(s.rows.size(), 2U);
  // The parameter stays a name in the tree; parsing does not ask for its value.
  EXPECT_EQ(helvoql_tests::dump(s.rows[1]), "[2, $p]");

  const DmlStatement upsert = dml_of("UPSERT INTO docs (a, b) VALUES (1, 'x'), (2, $p)");
  EXPECT_EQ(upsert.kind(), DmlStatement::Kind::Upsert);
  // The first row fits its two columns, so this shows that later rows are counted too: 2 columns
  // against the single value in (3).
  EXPECT_EQ(error_of("UPSERT INTO docs (a, b) VALUES (1, 2), (3)"),
            "UPSERT columns/value count mismatch");
  EXPECT_EQ(error_of("INSERT INTO docs (a) VALUES (1, 2)"), "INSERT columns/value count mismatch");
  // A refused value wins over a count mismatch.
  EXPECT_EQ(error_of("INSERT INTO docs (a) VALUES (1, 99999999999999999999)"), "Invalid integer");
}

TEST(DataChangeBuilder, UpdateDeleteAndEdges) {
  const DmlStatement update = dml_of("UPDATE docs SET a = 1, b = 'y' WHERE id = 3");
  const auto* u = std::get_if<UpdateStatement>(&update.node);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->assignments.size(), 2U);
  EXPECT_EQ(helvoql_tests::dump(*u->where_clause), "id = 3");
  const DmlStatement bare = dml_of("UPDATE docs SET a = 1");
  // Without WHERE the clause is empty, not some always-true condition, so an update of the whole
  // table can be told apart.
  EXPECT_FALSE(std::get<UpdateStatement>(bare.node).where_clause);

  const DmlStatement del = dml_of("DELETE FROM docs WHERE a LIKE 'x%'");
  EXPECT_EQ(std::get<DeleteStatement>(del.node).table, "docs");

  const DmlStatement edge = dml_of(
      "INSERT EDGE INTO g (source = 1, target = 2, label = 'knows', id = -4) WITH "
      "PROPERTIES (since = 2020, kind = friend)");
  const auto& e = std::get<InsertEdgeStatement>(edge.node);
  // The id = -4 in the text neither fills edge_id nor raises an error, unlike the negative source
  // refused below. It does not turn into a property either, as the count of 2 shows.
  EXPECT_FALSE(e.edge_id);
  EXPECT_EQ(e.source, 1U);
  EXPECT_EQ(e.target, 2U);
  EXPECT_EQ(e.label, "knows");
  ASSERT_EQ(e.properties.size(), 2U);
  EXPECT_EQ(e.properties[0].second, Value(Value::Integer{2020}));
  // A bare word used as a property value, friend, is stored as a string just like a quoted one.
  EXPECT_EQ(e.properties[1].second, Value(Value::String{"friend"}));

  // Each row spoils one thing: sign, type of an endpoint, type of the label, a required field left
  // out, and the id of DELETE EDGE, which shares its wording with the endpoint check.
  const std::pair<const char*, const char*> refused[] = {
      {"INSERT EDGE INTO g (source = -1, target = 2, label = 'k')",
       "Edge ID must be a non-negative integer"},
      {"INSERT EDGE INTO g (source = 'a', target = 2, label = 'k')", "Edge ID must be an integer"},
      {"INSERT EDGE INTO g (source = 1, target = 2, label = 3)", "'label' must be a string"},
      {"INSERT EDGE INTO g (target = 2, label = 'k')", "INSERT EDGE requires 'source' field"},
      {"DELETE EDGE 'x' FROM g", "Edge ID must be an integer"},
  };
  for (const auto& [statement, message] : refused) EXPECT_EQ(error_of(statement), message);

  const DmlStatement delete_edge = dml_of("DELETE EDGE 12 FROM g");
  EXPECT_EQ(std::get<DeleteEdgeStatement>(delete_edge.node).edge_id, 12U);
  const DmlStatement edges_dml = dml_of("SELECT EDGES FROM g LIMIT 10");
  const auto& edges = std::get<SelectEdgesStatement>(edges_dml.node);
  EXPECT_EQ(edges.limit, 10U);
  // LIMIT alone leaves the filter empty; the two clauses are independent.
  EXPECT_FALSE(edges.where_clause);
}

TEST(DataChangeBuilder, InsertNodePayload) {
  const DmlStatement node_dml = dml_of("INSERT NODE INTO g (id = 7, rank = 2, name = 'n')");
  const auto& node = std::get<InsertNodeStatement>(node_dml.node);
  EXPECT_EQ(node.node_id, 7U);
  // The id is taken out into node_id and is not repeated in the payload. The text lists name
  // before rank although the statement has them the other way round.
  EXPECT_EQ(json_value_text(node.payload), R"({"name":"n","rank":2})");

  const DmlStatement array_dml = dml_of("INSERT NODE INTO g (id = 7, payload = '[1, 2]')");
  const auto& array = std::get<InsertNodeStatement>(array_dml.node);
  // A payload string is parsed as JSON and becomes the whole payload, and its root may be an array
  // as well as an object.
  EXPECT_EQ(json_value_text(array.payload), "[1,2]");

  // The message lists the extra fields in the order written (name, b), leaving out id, which is
  // allowed beside payload.
  EXPECT_EQ(error_of("INSERT NODE INTO g (id = 7, payload = '[1]', name = 'x', b = 1)"),
            "When 'payload' is specified as JSON string, other fields are ignored. Remove extra "
            "fields (name, b) or omit the 'payload' field");
  EXPECT_EQ(error_of("INSERT NODE INTO g (id = 7, payload = 5)"),
            "The 'payload' field must be a JSON string (e.g., payload = '{\"key\": \"value\"}')");
  // Only the prefix is compared, because what follows depends on the JSON parser's own wording.
  EXPECT_TRUE(error_of("INSERT NODE INTO g (id = 7, payload = 'oops')")
                  .starts_with("Invalid JSON in payload: "));
  // NOW() is a valid value in a WHERE clause, but a node payload must be fixed when the statement
  // is parsed.
  EXPECT_EQ(error_of("INSERT NODE INTO g (id = 7, t = NOW())"),
            "Node payload fields must be literal values");
  EXPECT_EQ(error_of("INSERT NODE INTO g (rank = 2)"), "INSERT NODE requires 'id' field");
}

TEST(StatementBuilder, IntrospectionSchemaAndAdmin) {
  const auto describe = parse_query("DESCRIBE COLLECTION `my docs`");
  ASSERT_TRUE(describe);
  // The backticks let the name contain a space and are stripped from the record. An empty optional
  // compares unequal to a value, so this also checks that the introspection part was filled.
  EXPECT_EQ(describe->introspection,
            IntrospectionStatement(DescribeCollectionStatement{"my docs"}));

  const auto explain = parse_query("EXPLAIN SELECT * FROM docs WHERE a = 1");
  ASSERT_TRUE(explain);
  // The pointer leads into explain, which must stay alive while e is used. The explained SELECT
  // hangs below it as a full query of its own.
  const auto* e = explain->introspection->get_if<IntrospectionStatement::Explain>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->query->select.from, "docs");

  const auto flush = parse_query("FLUSH FULL docs");
  ASSERT_TRUE(flush);
  // The true stands for FULL; in the DROP check below it stands for IF EXISTS.
  EXPECT_EQ(flush->admin, AdminStatement(FlushStatement{"docs", true}));

  const auto drop = parse_query("DROP COLLECTION IF EXISTS docs");
  ASSERT_TRUE(drop);
  EXPECT_EQ(drop->ddl, DdlStatement(DropCollectionStatement{"docs", true}));

  const auto index = parse_query("CREATE INDEX ON docs (tag)");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->ddl, DdlStatement(CreateIndexStatement{"docs", "tag"}));

  const auto train = parse_query("TRAIN QUANTIZER ON docs WITH (M = 8, kind = pq)");
  ASSERT_TRUE(train) << train.error().message;
  EXPECT_EQ(train->train->collection, "docs");
  // Parameter names are stored in lower case: the statement says M, the lookup needs "m", and at()
  // throws if that key is absent.
  EXPECT_EQ(train->train->params.at("m"), WithValue(WithValue::Integer{8}));

  EXPECT_TRUE(parse_query("SHOW COLLECTIONS")->introspection);
  EXPECT_EQ(parse_query("TRUNCATE docs")->ddl, DdlStatement(TruncateStatement{"docs"}));
}

}  // namespace
}  // namespace helvodb::helvoql
