// The graph writes of a collection: typed-schema checks of edges and nodes, the edge log before
// the store, and a node's payload before its index entries.

#include <gtest/gtest.h>

#include <cerrno>

#include "base/fs_fault_injection.h"
#include "collection_fixture.h"
#include "helvodb/core/log.h"
#include "support/temp_dir.h"

namespace helvodb {
namespace {
namespace fs = std::filesystem;
using testing::json;
using testing::open_collection;
using testing::vector_config;

// Writes edges and nodes to collections with a typed schema, a schemaless one or none, and checks
// both the answer and what each write left behind in the edge log, the payload store, and the
// label and property indexes. The tests rest on order: a write is checked first, then made
// durable, then applied in memory, so a refused or failed one must leave the later places
// untouched. Failures are made by an injected fsync error, and durability is shown by opening a
// second collection on the same directory. people_schema supplies the types, two of its edge types
// naming a node type it does not declare.
GraphEdge edge(std::uint64_t id, std::uint64_t source, std::uint64_t target, std::string label) {
  return GraphEdge{id, source, target, std::move(label), {}};
}

// Person and Company; WORKS_AT Person -> Company; KNOWS twice (Person -> Person first); HIRES
// from the undeclared Robot; OWNS to the undeclared Robot.
GraphSchema people_schema() {
  GraphSchema s;
  // The order counts: the error for an unknown node type lists the declared ones as they stand
  // here.
  s.node_types = {NodeType{"Person", {}}, NodeType{"Company", {}}};
  s.edge_types = {
      EdgeType{"WORKS_AT", "Person", "Company", {}}, EdgeType{"KNOWS", "Person", "Person", {}},
      EdgeType{"KNOWS", "Person", "Company", {}}, EdgeType{"HIRES", "Robot", "Person", {}},
      EdgeType{"OWNS", "Person", "Robot", {}}};
  return s;
}

// With nullopt the collection has no schema at all, which is a different case from a schema marked
// schemaless; both are tested below.
CollectionConfig graph_config(std::optional<GraphSchema> schema) {
  CollectionConfig c = vector_config(2);
  c.graph_schema = std::move(schema);
  return c;
}

// Ids of the nodes that carry the label, copied out of the index while it is held for reading. A
// label without a result gives an empty list, so callers compare against {} in either case.
std::vector<std::uint64_t> labelled(const Collection& c, const std::string& label) {
  auto nodes =
      c.label_index->read([&](const LabelIndex& l) { return l.nodes_with_all_labels({label}); });
  std::vector<std::uint64_t> out;
  if (nodes) {
    for (std::uint32_t id : nodes->values()) out.push_back(id);
  }
  return out;
}

// Counts a missing log as 0 bytes, so a size above 0 also proves that the file was created.
std::uint64_t wal_size(const fs::path& dir) {
  return fs::exists(dir / "edges.wal") ? fs::file_size(dir / "edges.wal") : 0;
}

TEST(GraphSchemaTest, EdgeChecksInOrder) {
  tavlo::testing::TempDir dir;
  Collection c = open_collection(dir.path(), graph_config(people_schema()));
  ASSERT_TRUE(c.upsert_graph_node(1, json(R"({"_labels":["Person","Company"]})")).has_value());
  ASSERT_TRUE(c.upsert_graph_node(2, json(R"({"_labels":["Company"]})")).has_value());
  ASSERT_TRUE(c.upsert_graph_node(3, json(R"({"_labels":[7,"Person"]})")).has_value());
  // Nodes 4 and 5 have no type, yet the typed schema accepts them as nodes. The lack shows when an
  // edge names one as an endpoint.
  ASSERT_TRUE(c.upsert_graph_node(4, json(R"({"_labels":[]})")).has_value());
  ASSERT_TRUE(c.upsert_graph_node(5, json(R"({"name":"no labels"})")).has_value());
  // The message repeats the edge types as declared, in order and with KNOWS twice, not as a set.
  const std::string edge_types = R"(["WORKS_AT", "KNOWS", "KNOWS", "HIRES", "OWNS"])";
  struct Case {
    GraphEdge e;
    std::string error;  // empty: accepted
  };
  // Edge 13 runs from node 1 to itself: as source its type Person fits, but as target it is Person
  // again, although it also carries the label Company, so the edge is refused. Edge 12 starts at a
  // Company and fails at the source before its target, which would fit, matters.
  const Case cases[] = {
      // Node 1's first label is its type; node 3's first string label is.
      {edge(10, 1, 2, "WORKS_AT"), ""},
      {edge(11, 3, 2, "WORKS_AT"), ""},
      {edge(12, 2, 2, "WORKS_AT"), "Edge 'WORKS_AT' expects source type 'Person', got 'Company'"},
      {edge(13, 1, 1, "WORKS_AT"), "Edge 'WORKS_AT' expects target type 'Company', got 'Person'"},
      // Only the first KNOWS counts.
      {edge(14, 1, 2, "KNOWS"), "Edge 'KNOWS' expects target type 'Person', got 'Company'"},
      {edge(15, 1, 3, "KNOWS"), ""},
      {edge(16, 1, 2, "LIKES"), "Edge type 'LIKES' not allowed. Valid types: " + edge_types},
      {edge(17, 9, 2, "WORKS_AT"), "edge references non-existent node 9"},
      {edge(18, 1, 4, "WORKS_AT"), "node 4 has no '_labels' type"},
      {edge(19, 5, 2, "WORKS_AT"), "node 5 has no '_labels' type"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.e.id);
    auto r = c.add_edge(k.e);
    if (k.error.empty()) {
      // The text after << is evaluated when the check fails, so error() is not called on a result
      // that holds a value.
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      // ASSERT and not EXPECT, because error() below may be called on a failed result alone.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), "[HELVO-017] Schema validation error: " + k.error);
      EXPECT_FALSE(c.graph->edges().contains_edge(k.e.id));
    }
  }
  // The declared-type checks, straight on the schema (types match the edge type's ends).
  const GraphSchema s = people_schema();
  // The given types match the ends of HIRES, so the call gets past the mismatch errors and fails
  // because Robot is not among the node types.
  EXPECT_EQ(s.validate_edge("HIRES", "Robot", "Person").error().message(),
            "[HELVO-017] Schema validation error: Edge 'HIRES' references undeclared source "
            "node type 'Robot'");
  EXPECT_EQ(s.validate_edge("OWNS", "Person", "Robot").error().message(),
            "[HELVO-017] Schema validation error: Edge 'OWNS' references undeclared target "
            "node type 'Robot'");
  // A quote inside a declared type name comes out escaped in the list, as in JSON.
  GraphSchema quoted;
  quoted.node_types = {NodeType{"A\"b", {}}};
  EXPECT_EQ(
      quoted.validate_node_type("x").error().message(),
      R"([HELVO-017] Schema validation error: Node type 'x' not allowed. Valid types: ["A\"b"])");
  // The flag outweighs the declarations: the types are still there, but an unknown edge type
  // between unknown node types passes.
  GraphSchema open = people_schema();
  open.schemaless = true;
  EXPECT_TRUE(open.validate_edge("ANY", "X", "Y").has_value());
  EXPECT_TRUE(open.validate_node_type("Robot").has_value());
}

TEST(GraphSchemaTest, WithoutATypedSchemaEndpointsNeedNoPayload) {
  GraphSchema schemaless = people_schema();
  schemaless.schemaless = true;
  // Neither schema makes the collection look up endpoints, so an edge between nodes 100 and 200 is
  // accepted though neither has a payload. Each case has its own directory, so the log size
  // further down comes from this one edge.
  for (const auto& schema : {std::optional<GraphSchema>(), std::optional(schemaless)}) {
    tavlo::testing::TempDir dir;
    Collection c = open_collection(dir.path(), graph_config(schema));
    ASSERT_TRUE(c.add_edge(edge(1, 100, 200, "ANYTHING")).has_value());
    EXPECT_TRUE(c.graph->edges().contains_edge(1));
    EXPECT_GT(wal_size(dir.path()), 0U);
    // Robot is undeclared in people_schema and would be refused there if it were typed.
    EXPECT_TRUE(c.upsert_graph_node(100, json(R"({"_labels":["Robot"]})")).has_value());
  }
}

TEST(GraphWritesTest, EdgesLogBeforeTheStore) {
  LogCapture quiet;
  tavlo::testing::TempDir dir;
  Collection c = open_collection(dir.path(), graph_config(people_schema()));
  ASSERT_TRUE(c.upsert_graph_node(1, json(R"({"_labels":["Person"]})")).has_value());
  ASSERT_TRUE(c.upsert_graph_node(2, json(R"({"_labels":["Company"]})")).has_value());

  // An empty batch succeeds with 0 and does not even create the log.
  EXPECT_EQ(c.add_edges_batch({}).value(), 0U);
  EXPECT_FALSE(fs::exists(dir / "edges.wal"));

  // The third edge fails its check: nothing at all is written.
  auto refused = c.add_edges_batch(
      {edge(1, 1, 2, "WORKS_AT"), edge(2, 1, 2, "WORKS_AT"), edge(3, 2, 1, "WORKS_AT")});
  // Edges 1 and 2 are valid, but edge 3 runs from a Company to a Person. The whole batch is
  // checked before the first entry is logged, so the two good ones are not written either.
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(fs::exists(dir / "edges.wal"));
  EXPECT_EQ(c.graph->edges().edge_count(), 0U);

  GraphEdge weighted = edge(1, 1, 2, "WORKS_AT");
  weighted.properties.set("since", JsonValue(2020));
  ASSERT_TRUE(c.add_edge(weighted).has_value());
  // Log size with exactly one edge in it, to prove that the duplicate below adds nothing.
  const std::uint64_t one = wal_size(dir.path());

  // A known id is refused before it reaches the log.
  auto dup = c.add_edge(edge(1, 1, 2, "WORKS_AT"));
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().message(), "[HELVO-019] Edge with ID '1' already exists");
  EXPECT_EQ(wal_size(dir.path()), one);

  // A repeated id in a batch is skipped, and so are its properties.
  GraphEdge impostor = edge(1, 1, 2, "WORKS_AT");
  // A year other than edge 1's 2020, so that the comparison with the original edge after the
  // reopen would notice if this one had replaced it.
  impostor.properties.set("since", JsonValue(1999));
  GraphEdge other = edge(2, 1, 2, "WORKS_AT");
  other.properties.set("since", JsonValue(2021));
  // The count covers edges really added: the repeated id 1 is passed over and 2 goes in, giving 1.
  // A single add_edge reports the same repeat as an error instead.
  EXPECT_EQ(c.add_edges_batch({impostor, other}).value(), 1U);
  // Null bounds leave the range open at both ends, so each edge with a "since" is found, once.
  EXPECT_EQ(c.graph->edge_properties().lookup_range("WORKS_AT", "since", nullptr, nullptr),
            (std::vector<std::uint64_t>{1, 2}));
  // One from add_edge and one from the batch; the refused batch, the duplicate and the skipped
  // edge do not count.
  EXPECT_EQ(c.edge_write_count->load(), 2U);

  // Deletes: an unknown id writes nothing; a known one writes one 13-byte frame.
  const std::uint64_t before = wal_size(dir.path());
  // An unknown id is a successful call that answers false, not an error.
  EXPECT_FALSE(c.delete_edge(99).value());
  EXPECT_EQ(wal_size(dir.path()), before);
  EXPECT_TRUE(c.delete_edge(2).value());
  // 4 bytes of length, 4 of CRC, 1 of op and 8 of id make 17; the 13 are the frame without its
  // length.
  EXPECT_EQ(wal_size(dir.path()), before + 17);  // length, CRC, op, id

  // A failed log append is the delete's error, and the edge stays.
  tavlo::inject_fs_fault_for_testing(tavlo::FsCall::fsync, 1, EIO);
  auto failed = c.delete_edge(1);
  // Cleared before the first check: a failed ASSERT leaves the test at once and would otherwise
  // leave the fault armed for whatever syncs next.
  tavlo::clear_fs_fault_for_testing();
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message().starts_with("[HELVO-007] Index error: Edge WAL fsync: "));
  EXPECT_TRUE(c.graph->edges().contains_edge(1));

  // Reopening replays the log: edge 1 with its properties, edge 2 gone.
  Collection again = open_collection(dir.path(), graph_config(people_schema()));
  // Nothing was flushed, so the edge and its properties come from the log. That it is still there
  // also shows that the failed delete left no entry to replay.
  EXPECT_EQ(again.graph->edges().get_edge(1), weighted);
  EXPECT_FALSE(again.graph->edges().contains_edge(2));
}

TEST(GraphWritesTest, NodeUpsertsStoreThePayloadFirst) {
  LogCapture quiet;
  tavlo::testing::TempDir dir;
  Collection c = open_collection(dir.path(), graph_config(people_schema()));
  const JsonValue person = json(R"({"_labels":["Person"],"age":30})");
  ASSERT_TRUE(c.upsert_graph_node(1, person).has_value());
  // The lookup takes its bounds by pointer, so the value needs a name. Using it for both ends asks
  // for exactly 30, which works because both bounds are inclusive.
  const JsonValue age30(30);
  EXPECT_EQ(c.node_property_index->lookup_range("Person", "age", &age30, &age30),
            std::vector<std::uint64_t>{1});

  // Relabelled: only under the new labels.
  ASSERT_TRUE(c.upsert_graph_node(1, json(R"({"_labels":["Company"],"age":31})")).has_value());
  EXPECT_EQ(labelled(c, "Person"), std::vector<std::uint64_t>{});
  EXPECT_EQ(labelled(c, "Company"), std::vector<std::uint64_t>{1});
  // The lookup may answer with no list at all once nothing is left under Person, so value_or
  // treats that like an empty one.
  EXPECT_EQ(c.node_property_index->lookup_range("Person", "age", nullptr, nullptr)
                .value_or(std::vector<std::uint64_t>{}),
            std::vector<std::uint64_t>{});

  // An undeclared type changes nothing.
  auto robot = c.upsert_graph_node(2, json(R"({"_labels":["Robot"]})"));
  ASSERT_FALSE(robot.has_value());
  EXPECT_EQ(
      robot.error().message(),
      R"([HELVO-017] Schema validation error: Node type 'Robot' not allowed. Valid types: ["Person", "Company"])");
  // The type check comes before the store, so the refused node has no payload; the outer value()
  // is the read, which succeeds.
  EXPECT_FALSE(c.payload_storage->get()->retrieve(2).value().has_value());

  // A failed store leaves the payload and every index entry as they were.
  const JsonValue before = c.payload_storage->get()->retrieve(1).value().value();
  // Node 1 is a Company of age 31 by now, and the upsert tries to make it a Person of 30 again.
  // The fault hits the first fsync from here on, so it is set right before the call.
  tavlo::inject_fs_fault_for_testing(tavlo::FsCall::fsync, 1, EIO);
  auto failed = c.upsert_graph_node(1, person);
  tavlo::clear_fs_fault_for_testing();
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message().starts_with("[HELVO-011] IO error: "));
  EXPECT_EQ(c.payload_storage->get()->retrieve(1).value().value(), before);
  // The indexes are changed after the payload is stored. The other way round, this failure would
  // leave node 1 listed as a Person while its payload still says Company.
  EXPECT_EQ(labelled(c, "Company"), std::vector<std::uint64_t>{1});
  EXPECT_EQ(labelled(c, "Person"), std::vector<std::uint64_t>{});
  EXPECT_EQ(c.node_property_index->lookup_range("Company", "age", nullptr, nullptr),
            std::vector<std::uint64_t>{1});

  // The node indexes are never saved: a reopen fills them from the payloads.
  Collection again = open_collection(dir.path(), graph_config(people_schema()));
  // The label and the age come from the last payload that was stored, not from the failed one.
  EXPECT_EQ(labelled(again, "Company"), std::vector<std::uint64_t>{1});
  EXPECT_EQ(again.node_property_index->lookup_range("Company", "age", nullptr, nullptr),
            std::vector<std::uint64_t>{1});
}

TEST(GraphWritesTest, PayloadCap) {
  tavlo::testing::TempDir dir;
  Collection c = open_collection(dir.path(), graph_config(std::nullopt));
  const JsonValue payload = json(R"({"_labels":["P"],"s":"xxxxxxxx"})");
  // The cap is measured on the payload's JSON text, so the limits on either side of it are
  // computed from that text and not written as fixed numbers.
  const std::uint64_t size = json_value_text(payload).size();
  // One byte too few. The new limit applies to the open collection from the next write on.
  c.limits->write([&](CollectionLimits& l) { l.max_payload_size = size - 1; });
  auto over = c.upsert_graph_node(7, payload);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(),
            "[HELVO-027] Guard-rail violation: point 7 payload exceeds max_payload_size cap of " +
                std::to_string(size - 1) +
                " bytes; raise `limits.max_payload_size` in HelvoConfig");
  // The cap is checked before the store and the indexes, so the refused point is in neither.
  EXPECT_FALSE(c.payload_storage->get()->retrieve(7).value().has_value());
  EXPECT_EQ(labelled(c, "P"), std::vector<std::uint64_t>{});
  // A payload of exactly the cap's size is accepted: the limit is inclusive.
  c.limits->write([&](CollectionLimits& l) { l.max_payload_size = size; });
  EXPECT_TRUE(c.upsert_graph_node(7, payload).has_value());
  EXPECT_EQ(labelled(c, "P"), std::vector<std::uint64_t>{7});
}

}  // namespace
}  // namespace helvodb
