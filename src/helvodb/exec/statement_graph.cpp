/*
 * Runs the graph statements against a collection resolved through the graph lookup. Inserts and
 * deletes check their input and make one collection call. SELECT EDGES fetches candidates with one
 * edge store lookup, narrows them in memory when the WHERE is an AND, then applies the limit and
 * turns edges into rows. The AND path depends on ranking its two sides first, since one side
 * becomes the store lookup and the other a plain filter.
 */
#include "helvodb/exec/statement_graph.h"

#include <string>
#include <utility>

#include "base/error.h"
#include "helvodb/exec/value_conversion.h"
#include "helvodb/graph/concurrent_edge_store.h"
#include "helvodb/helvoql/planner/execution_routines.h"

namespace helvodb::exec {

using helvoql::Value;

namespace {

// Parameters, temporal values and subqueries give false, so execute_insert_edge refuses them
// before calling literal_to_json.
bool is_literal(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Integer:
    case Value::Kind::UnsignedInteger:
    case Value::Kind::Float:
    case Value::Kind::String:
    case Value::Kind::Boolean:
    case Value::Kind::Null:
      return true;
    default:
      return false;
  }
}

// Wraps the value in a one-element list to share the id rules of convert_id_values; front() relies
// on a successful conversion returning an id for it.
HelvoResult<std::uint64_t> edge_node_id(const Value& value) {
  auto ids = TAVLO_TRY(convert_id_values({value}));
  return ids.front();
}

// No conversion is attempted, so label = 5 fails instead of being compared as "5".
HelvoResult<std::string> edge_label_value(const Value& value) {
  if (const auto* text = value.get_if<Value::String>()) return text->value;
  return helvo_fail(query_error("Expected a string value"));
}

// Ranks a side for use as the store lookup: source 3, target 2, label 1. Rank 0 marks a side that
// can't serve as one, such as another operator, another column or a nested AND.
int lookup_rank(const helvoql::Condition& side) {
  const auto* comparison = side.get_if<helvoql::Comparison>();
  if (comparison == nullptr || comparison->op != helvoql::CompareOp::Eq) return 0;
  if (comparison->column == "source") return 3;
  if (comparison->column == "target") return 2;
  if (comparison->column == "label") return 1;
  return 0;
}

// Applies the second side of an AND by scanning the edges already found and moving the matches
// out, which keeps their order. The side is validated even when no edges were found, so a bad
// condition fails regardless of the data.
HelvoResult<std::vector<GraphEdge>> keep_matching_edges(std::vector<GraphEdge> edges,
                                                        const helvoql::Condition& side) {
  const auto* comparison = side.get_if<helvoql::Comparison>();
  if (comparison == nullptr || comparison->op != helvoql::CompareOp::Eq) {
    return helvo_fail(
        query_error("SELECT EDGES AND condition must be a simple comparison (source=N, target=N, "
                    "label='X')"));
  }
  std::vector<GraphEdge> kept;
  if (comparison->column == "source" || comparison->column == "target") {
    auto id = TAVLO_TRY(edge_node_id(comparison->value));
    const bool source = comparison->column == "source";
    for (auto& edge : edges) {
      // Compares the end named by the column: source = 7 keeps edges leaving node 7, target = 7
      // those entering it.
      if ((source ? edge.source : edge.target) == id) kept.push_back(std::move(edge));
    }
  } else if (comparison->column == "label") {
    auto label = TAVLO_TRY(edge_label_value(comparison->value));
    for (auto& edge : edges) {
      if (edge.label == label) kept.push_back(std::move(edge));
    }
  } else {
    return helvo_fail(
        query_error("SELECT EDGES WHERE does not support column '" + comparison->column + "'"));
  }
  return kept;
}

}  // namespace

// A single equality maps to one store lookup. An AND calls this function again for its leading
// side and filters by the other, which must itself be a simple equality, so a WHERE of three
// conditions is refused.
HelvoResult<std::vector<GraphEdge>> parse_select_edges_filter(const Collection& collection,
                                                              const helvoql::Condition& condition) {
  const ConcurrentEdgeStore& store = collection.graph->edges();
  if (const auto* comparison = condition.get_if<helvoql::Comparison>()) {
    if (comparison->op != helvoql::CompareOp::Eq) {
      return helvo_fail(query_error("SELECT EDGES WHERE only supports '=' operator"));
    }
    if (comparison->column == "source" || comparison->column == "target") {
      auto id = TAVLO_TRY(edge_node_id(comparison->value));
      return comparison->column == "source" ? store.get_outgoing(id) : store.get_incoming(id);
    }
    if (comparison->column == "label") {
      auto label = TAVLO_TRY(edge_label_value(comparison->value));
      return store.get_edges_by_label(label);
    }
    return helvo_fail(query_error("SELECT EDGES WHERE does not support column '" +
                                  comparison->column + "'. Use: source, target, label"));
  }
  if (const auto* both = condition.get_if<helvoql::Condition::And>()) {
    // For label = 'X' AND source = 7 the ranks are 1 and 3, so the right side leads and the label
    // filters the edges leaving node 7. On a tie the left side leads: source = 1 AND source = 2
    // looks up node 1 and then keeps nothing.
    const bool left_leads = lookup_rank(*both->left) >= lookup_rank(*both->right);
    const helvoql::Condition& lookup = left_leads ? *both->left : *both->right;
    const helvoql::Condition& other = left_leads ? *both->right : *both->left;
    auto found = TAVLO_TRY(parse_select_edges_filter(collection, lookup));
    return keep_matching_edges(std::move(found), other);
  }
  return helvo_fail(query_error(
      "SELECT EDGES WHERE supports: source=N, target=N, label='X', and AND combinations"));
}

// The edge is completed in memory, properties included, before it is added, so a bad label or
// property stores nothing.
HelvoResult<Rows> execute_insert_edge(const helvoql::InsertEdgeStatement& statement,
                                      const CollectionLookup& graph) {
  auto collection = TAVLO_TRY(graph(statement.collection));
  // The default id hashes the label exactly as written, before trimming.
  const std::uint64_t id =
      statement.edge_id
          ? *statement.edge_id
          : helvoql::derive_edge_id(statement.source, statement.target, statement.label);
  auto edge = TAVLO_TRY(new_graph_edge(id, statement.source, statement.target, statement.label));
  for (const auto& [name, value] : statement.properties) {
    // Must precede literal_to_json, which is meant for literals only.
    if (!is_literal(value))
      return helvo_fail(query_error("Edge properties must be literal values"));
    edge.properties.set(name, helvoql::literal_to_json(value));
  }
  TAVLO_TRY(collection.add_edge(std::move(edge)));
  return Rows{};
}

// Passes the id and payload on unchanged; success is reported as an empty answer.
HelvoResult<Rows> execute_insert_node(const helvoql::InsertNodeStatement& statement,
                                      const CollectionLookup& graph) {
  auto collection = TAVLO_TRY(graph(statement.collection));
  TAVLO_TRY(collection.upsert_graph_node(statement.node_id, statement.payload));
  return Rows{};
}

// A missing edge is not an error here: the answer is still one row, with "deleted" false. The
// row's point id is a fixed 0, so the edge is identified by "edge_id" in the payload.
HelvoResult<Rows> execute_delete_edge(const helvoql::DeleteEdgeStatement& statement,
                                      const CollectionLookup& graph) {
  auto collection = TAVLO_TRY(graph(statement.collection));
  auto existed = TAVLO_TRY(collection.delete_edge(statement.edge_id));
  JsonObject payload;
  payload.set("deleted", JsonValue(existed));
  payload.set("edge_id", JsonValue(statement.edge_id));
  Rows rows;
  rows.push_back(status_row(0, std::move(payload)));
  return rows;
}

// Works on its own list of edges, which lets it cut the list and move properties out while
// building rows.
HelvoResult<Rows> execute_select_edges(const helvoql::SelectEdgesStatement& statement,
                                       const CollectionLookup& graph) {
  auto collection = TAVLO_TRY(graph(statement.collection));
  std::vector<GraphEdge> edges;
  if (statement.where_clause) {
    auto found = TAVLO_TRY(parse_select_edges_filter(collection, *statement.where_clause));
    edges = std::move(found);
  } else {
    edges = collection.graph->edges().all_edges();
  }
  // Applied after the WHERE, so it counts matching edges. With 5 matches, LIMIT 2 keeps the first
  // two found and LIMIT 0 keeps none; the size test matters because resize with LIMIT 10 would
  // append blank edges.
  if (statement.limit && *statement.limit < edges.size()) edges.resize(*statement.limit);
  Rows rows;
  rows.reserve(edges.size());
  for (auto& edge : edges) {
    JsonObject payload;
    payload.set("edge_id", JsonValue(edge.id));
    payload.set("label", JsonValue(edge.label));
    // Only the properties are moved out; the id is still read below for the row's point id.
    payload.set("properties", JsonValue(std::move(edge.properties)));
    payload.set("source", JsonValue(edge.source));
    payload.set("target", JsonValue(edge.target));
    rows.push_back(status_row(edge.id, std::move(payload)));
  }
  return rows;
}

}  // namespace helvodb::exec
