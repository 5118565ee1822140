// CREATE and ALTER COLLECTION: vector options and their checks, the WITH suffix, graph schemas.

#include <gtest/gtest.h>

#include <string>

#include "tree_dump.h"

namespace helvodb::helvoql {
namespace {

using helvoql_tests::error_of;

// Takes CREATE and ALTER COLLECTION statements through the entry and looks at the parameters they
// leave in the built statement. Vector options go through a helper that unwraps the statement down
// to its parameters. If the parse fails or the collection is of another kind, it records the
// failure and returns default parameters, so the calling test can go on. Graph, metadata and ALTER
// statements are unwrapped in place, and refused statements are compared by their error text.
VectorCollectionParams vector_of(const std::string& statement) {
  const auto query = parse_query(statement);
  // The text after << is evaluated when the expectation fails, so error() is not read on a
  // statement that parsed.
  EXPECT_TRUE(query) << statement << ": " << query.error().message;
  if (!query) return {};
  const auto& create = std::get<CreateCollectionStatement>(query->ddl->node);
  const auto* vector = create.kind.get_if<CollectionKind::Vector>();
  EXPECT_NE(vector, nullptr);
  return vector ? vector->params : VectorCollectionParams{};
}

TEST(SchemaBuilder, VectorCollectionOptions) {
  const VectorCollectionParams plain = vector_of("CREATE COLLECTION docs (dimension = 384)");
  EXPECT_EQ(plain.dimension, 384U);
  // The metric falls back to cosine, while options that were not given stay empty instead of
  // taking a number.
  EXPECT_EQ(plain.metric, "cosine");
  EXPECT_FALSE(plain.storage);
  EXPECT_FALSE(plain.m);

  // Option keys match in any case, and the metric's value keeps the case it was written in.
  EXPECT_EQ(vector_of("CREATE COLLECTION docs (DIMENSION = 384, metric = 'L2')").metric, "L2");
  // A quoted number with a sign is still read as a number.
  EXPECT_EQ(vector_of("CREATE COLLECTION docs (dimension = '+8')").dimension, 8U);
  // An unreadable m is dropped without an error, in contrast to an unreadable dimension, which
  // refuses the statement.
  EXPECT_FALSE(vector_of("CREATE COLLECTION docs (dimension = 8, m = 'many')").m);

  const VectorCollectionParams suffix = vector_of(
      "CREATE COLLECTION docs (dimension = 8) WITH (m = 16, ef_construction = 200, storage = "
      "'sq8')");
  EXPECT_EQ(suffix.m, 16U);
  EXPECT_EQ(suffix.ef_construction, 200U);
  EXPECT_EQ(suffix.storage, "sq8");
  // When both lists give m, the one in the first brackets wins over the WITH suffix: 32, not 16.
  EXPECT_EQ(vector_of("CREATE COLLECTION docs (dimension = 8, m = 32) WITH (m = 16)").m, 32U);

  // Zero, a negative number and plain text share one message. A dimension that is missing
  // altogether has its own.
  for (const char* bad : {"0", "-3", "'x'"}) {
    EXPECT_EQ(error_of(std::string("CREATE COLLECTION docs (dimension = ") + bad + ")"),
              "'dimension' must be a positive integer")
        << bad;
  }
  EXPECT_EQ(error_of("CREATE COLLECTION docs (metric = 'cosine')"),
            "Vector collection requires 'dimension' option");
  EXPECT_TRUE(error_of("CREATE COLLECTION docs (dimension = 8, metric = 'nope')")
                  .starts_with("Unknown metric 'nope'"));
}

TEST(SchemaBuilder, GraphMetadataAndAlter) {
  const auto graph = parse_query(
      "CREATE GRAPH COLLECTION kg (dimension = 4) WITH SCHEMA (NODE Person (name: string, age: "
      "integer), EDGE KNOWS FROM Person TO Person)");
  ASSERT_TRUE(graph) << graph.error().message;
  const auto& create = std::get<CreateCollectionStatement>(graph->ddl->node);
  const auto* params = create.kind.get_if<CollectionKind::Graph>();
  ASSERT_NE(params, nullptr);
  EXPECT_EQ(params->params.dimension, 4U);
  const auto* typed = params->params.schema_mode.get_if<SchemaMode::Typed>();
  ASSERT_NE(typed, nullptr);
  ASSERT_EQ(typed->definitions.size(), 2U);
  const auto* person = typed->definitions[0].get_if<SchemaDefinition::Node>();
  ASSERT_NE(person, nullptr);
  // The type is raised to upper case and the name is not. Properties keep their written order, so
  // age is at index 1.
  EXPECT_EQ(person->properties[1], (std::pair<std::string, std::string>{"age", "INTEGER"}));
  EXPECT_EQ(typed->definitions[1],
            SchemaDefinition(SchemaDefinition::Edge{"KNOWS", "Person", "Person"}));

  const auto meta = parse_query("CREATE METADATA COLLECTION notes");
  ASSERT_TRUE(meta) << meta.error().message;
  // A metadata collection builds without any options, so the dimension is not asked for here.
  EXPECT_TRUE(
      std::get<CreateCollectionStatement>(meta->ddl->node).kind.get_if<CollectionKind::Metadata>());

  const auto alter = parse_query("ALTER COLLECTION docs SET (Auto_Reindex = true)");
  ASSERT_TRUE(alter) << alter.error().message;
  // The key is lowered to auto_reindex, and the value stays the text "true", not a boolean.
  EXPECT_EQ(std::get<AlterCollectionStatement>(alter->ddl->node).options,
            (std::vector<std::pair<std::string, std::string>>{{"auto_reindex", "true"}}));
}

}  // namespace
}  // namespace helvodb::helvoql
