// Graph collections: creation with a schema, traversals from one or many nodes, node degrees,
// and the reading and adding of edges.

#include <utility>

#include "helvodb/collection/config.h"
#include "helvodb/graph/traversal.h"
#include "helvodb_commands/answers.h"
#include "helvodb_commands/command_families.h"
#include "helvodb_commands/command_helpers.h"
#include "records/json/writer.h"

namespace tavlo::helvodb_commands {

namespace {

using helvodb::Collection;
using helvodb::Database;

// The request's schema, or the default (schemaless, no types) when it has none.
HelvoDbResult<helvodb::GraphSchema> read_graph_schema(const std::optional<JsonValue>& value) {
  if (!value || value->is_null()) return helvodb::GraphSchema{true, {}, {}};
  // The schema reader takes JSON text, so the value already parsed from the request is written out
  // again first.
  records::json::JsonWriter w;
  w.value(*value);
  auto schema = helvodb::graph_schema_from_json(w.take());
  if (!schema) {
    return std::unexpected(
        HelvoDbError(dberr::InvalidConfig{"Invalid graph schema: " + schema.error().message}));
  }
  return std::move(*schema);
}

// The schema is read before the database is entered, so a malformed one fails without opening
// anything. Whether the request has a dimension then decides between a graph with embeddings and a
// plain one.
CommandReply create_graph_collection(CommandContext& call) {
  auto request = call.read<CreateGraphCollectionRequest>("request");
  if (!request) return std::move(request).error();
  auto schema = read_graph_schema(request->graph_schema);
  if (!schema) return error_reply(std::move(schema).error());
  return answer(call.with_database([&](Database& db) -> HelvoDbResult<std::string> {
    if (request->dimension) {
      // The metric is parsed only on this path, since a plain graph is created without one.
      auto metric = parse_metric_arg(request->metric);
      if (!metric) return std::unexpected(std::move(metric).error());
      if (auto made = db.create_graph_collection_with_embeddings(request->name, *schema,
                                                                 *request->dimension, *metric);
          !made) {
        // Engine failures here convert to the Database variant and keep their own code, unlike
        // those of add_edge, which are turned into InvalidConfig.
        return std::unexpected(HelvoDbError(std::move(made).error()));
      }
    } else if (auto made = db.create_graph_collection(request->name, *schema); !made) {
      return std::unexpected(HelvoDbError(std::move(made).error()));
    }
    // The metric is answered as it was sent, unlike create_collection's parsed name.
    return collection_info_response(
        {request->name, request->dimension.value_or(0), request->metric, 0, "graph"});
  }));
}

// Shared by both traversal commands so that they read depth, limit and relation types alike.
helvodb::TraversalConfig build_traversal_config(std::uint32_t max_depth, std::uint64_t limit,
                                                std::optional<std::vector<std::string>> rel_types) {
  helvodb::TraversalConfig config;
  // An absent list and an empty one become the same empty list, so the engine cannot tell them
  // apart.
  config.rel_types = std::move(rel_types).value_or(std::vector<std::string>{});
  config.limit = limit;
  config.min_depth = 1;
  config.max_depth = max_depth;
  return config;
}

// Runs the lookup and the walk inside with_database, then turns the rows into JSON outside it. The
// callback moves the relation types out of the request, so they must not be read again afterwards.
CommandReply traverse_graph(CommandContext& call) {
  auto request = call.read<TraverseGraphRequest>("request");
  if (!request) return std::move(request).error();
  auto rows =
      call.with_database([&](Database& db) -> HelvoDbResult<std::vector<helvodb::TraversalResult>> {
        auto collection = lookup_graph_collection(db, request->collection);
        if (!collection) return std::unexpected(std::move(collection).error());
        const helvodb::TraversalConfig config = build_traversal_config(
            request->max_depth, request->limit, std::move(request->rel_types));
        // The lookup comes first, so an unknown collection is an error even when the limit is 0.
        // After it, a zero depth, a zero limit or a collection without a graph gives an empty
        // list; the graph test also guards the dereference in the breadth-first call below.
        if (config.max_depth == 0 || request->limit == 0 || !collection->graph) {
          return std::vector<helvodb::TraversalResult>{};
        }
        // Only the exact text "dfs" selects depth-first here; any other value that reaches this
        // line runs breadth-first. The depth-first walk goes through the collection, the
        // breadth-first one straight over its edge store.
        if (request->algorithm == "dfs") return collection->traverse_dfs(request->source, config);
        return helvodb::traverse_bfs(collection->graph->edges(), request->source, config);
      });
  if (!rows) return error_reply(std::move(rows).error());
  return json_reply(traversal_rows_json(*rows));
}

// Takes a list of start nodes where traverse_graph takes one. Its rows go through the same JSON
// writer, so a client can read both answers the same way.
CommandReply traverse_graph_parallel(CommandContext& call) {
  auto request = call.read<TraverseGraphParallelRequest>("request");
  if (!request) return std::move(request).error();
  auto rows =
      call.with_database([&](Database& db) -> HelvoDbResult<std::vector<helvodb::TraversalResult>> {
        auto collection = lookup_graph_collection(db, request->collection);
        if (!collection) return std::unexpected(std::move(collection).error());
        const helvodb::TraversalConfig config = build_traversal_config(
            request->max_depth, request->limit, std::move(request->rel_types));
        // The whole source list goes to the engine in one call with one configuration; how the
        // walks are divided and merged is left to the collection.
        return collection->traverse_parallel(request->sources, config);
      });
  if (!rows) return error_reply(std::move(rows).error());
  return json_reply(traversal_rows_json(*rows));
}

CommandReply get_node_degree(CommandContext& call) {
  auto request = call.read<GetNodeDegreeRequest>("request");
  if (!request) return std::move(request).error();
  return answer(call.with_database([&](Database& db) -> HelvoDbResult<std::string> {
    auto collection = lookup_graph_collection(db, request->collection);
    if (!collection) return std::unexpected(std::move(collection).error());
    std::uint64_t in = 0;
    std::uint64_t out = 0;
    // A collection without a graph is not an error: both counts stay 0.
    if (collection->graph) {
      in = collection->graph->edges().in_degree(request->node_id);
      out = collection->graph->edges().out_degree(request->node_id);
    }
    // Built by hand because it holds only fixed keys and numbers, which need no escaping: node 7
    // with two edges in and three out gives {"nodeId":7,"inDegree":2,"outDegree":3}.
    return "{\"nodeId\":" + std::to_string(request->node_id) +
           ",\"inDegree\":" + std::to_string(in) + ",\"outDegree\":" + std::to_string(out) + "}";
  }));
}

CommandReply get_edges(CommandContext& call) {
  auto request = call.read<GetEdgesRequest>("request");
  if (!request) return std::move(request).error();
  return answer(call.with_database([&](Database& db) -> HelvoDbResult<std::string> {
    auto collection = lookup_graph_collection(db, request->collection);
    if (!collection) return std::unexpected(std::move(collection).error());
    // No graph is answered as an empty JSON array, the same shape as a search with no match.
    if (!collection->graph) return std::string("[]");
    // The store is reached through the local collection handle, so the edges are gathered and
    // written as JSON before the callback returns.
    const auto& store = collection->graph->edges();
    // The first selector given decides; the others are not looked at.
    std::vector<helvodb::GraphEdge> edges;
    // Selectors are not combined. A request with the label "knows" and source 4 gets all "knows"
    // edges, including those that start at other nodes.
    if (request->label) {
      edges = store.get_edges_by_label(*request->label);
    } else if (request->source) {
      edges = store.get_outgoing(*request->source);
    } else if (request->target) {
      edges = store.get_incoming(*request->target);
    } else {
      // With no selector the answer is the whole store, so its size grows with the graph.
      edges = store.all_edges();
    }
    return edges_json(edges);
  }));
}

// The edge is built and its label checked before the collection is changed, so a refused edge
// leaves no trace.
CommandReply add_edge(CommandContext& call) {
  auto request = call.read<AddEdgeRequest>("request");
  if (!request) return std::move(request).error();
  return answer(call.with_database([&](Database& db) -> HelvoDbResult<std::string> {
    auto collection = lookup_graph_collection(db, request->collection);
    if (!collection) return std::unexpected(std::move(collection).error());
    auto edge = build_graph_edge(request->id, request->source, request->target, request->label,
                                 request->properties);
    if (!edge) return std::unexpected(std::move(edge).error());
    if (auto added = collection->add_edge(std::move(*edge)); !added) {
      // The client sees INVALID_CONFIG for any engine refusal; the engine's code can be read only
      // from the message.
      return std::unexpected(as_invalid_config(added.error()));
    }
    // Success has no value to report, so the reply is the JSON literal null.
    return std::string("null");
  }));
}

CommandReply add_edges_batch(CommandContext& call) {
  auto request = call.read<AddEdgesBatchRequest>("request");
  if (!request) return std::move(request).error();
  return answer(call.with_database([&](Database& db) -> HelvoDbResult<std::string> {
    auto collection = lookup_graph_collection(db, request->collection);
    if (!collection) return std::unexpected(std::move(collection).error());
    // All edges are built before any is added: if the third of five has an empty label, the first
    // two are not stored either.
    auto edges = collect_graph_edges(request->edges);
    if (!edges) return std::unexpected(std::move(edges).error());
    // An empty batch answers 0 without calling the engine, though the collection must still exist
    // because the lookup ran first.
    if (edges->empty()) return std::string("0");
    auto added = collection->add_edges_batch(std::move(*edges));
    if (!added) return std::unexpected(as_invalid_config(added.error()));
    // This is the count the engine returned, not the number of edges sent, written as a bare JSON
    // number.
    return std::to_string(*added);
  }));
}

}  // namespace

// The handlers are local to this source, so the table is the only way to reach them: a new command
// needs its line here, and changing a string changes the name clients must send.
void register_graph_commands(CommandTable& table) {
  table.add("create_graph_collection", create_graph_collection);
  table.add("traverse_graph", traverse_graph);
  table.add("traverse_graph_parallel", traverse_graph_parallel);
  table.add("get_node_degree", get_node_degree);
  table.add("get_edges", get_edges);
  table.add("add_edge", add_edge);
  table.add("add_edges_batch", add_edges_batch);
}

}  // namespace tavlo::helvodb_commands
