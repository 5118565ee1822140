// The schema statements (CREATE and DROP COLLECTION, CREATE and DROP INDEX, ALTER COLLECTION)
// and the two maintenance statements among them, ANALYZE and TRUNCATE.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "helvodb/collection/statistics_scan.h"
#include "helvodb/core/options.h"
#include "helvodb/database/collection_name.h"
#include "helvodb/database/statement_executor.h"

namespace helvodb {

namespace {

using exec::Rows;

// The error text lists the accepted words by hand, so it has to be kept in step with
// parse_distance_metric.
HelvoResult<DistanceMetric> statement_metric(const std::string& text) {
  if (auto metric = parse_distance_metric(text)) return *metric;
  return helvo_fail(exec::query_error("Unknown metric '" + text +
                                      "'. Use: cosine, euclidean, dot, hamming, jaccard"));
}

// Changes only the bytes a to z and does not depend on the locale: "int" becomes "INT", while
// digits and the bytes of non-ASCII characters stay as they are.
std::string ascii_upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// Type names match in either case of letters. An unknown name is not an error but means String, so
// a property declared as DATE holds text.
PropertyType property_type(const std::string& name) {
  const std::string upper = ascii_upper(name);
  if (upper == "INT" || upper == "INTEGER") return PropertyType::Integer;
  if (upper == "FLOAT" || upper == "DOUBLE") return PropertyType::Float;
  if (upper == "BOOL" || upper == "BOOLEAN") return PropertyType::Boolean;
  if (upper == "VECTOR" || upper == "EMBEDDING") return PropertyType::Vector;
  return PropertyType::String;
}

// Keeps node and edge types in the order of their definitions. Any mode other than Typed gives a
// schemaless graph with no types listed.
GraphSchema graph_schema(const helvoql::SchemaMode& mode) {
  GraphSchema schema;
  const auto* typed = mode.get_if<helvoql::SchemaMode::Typed>();
  if (typed == nullptr) {
    schema.schemaless = true;
    return schema;
  }
  for (const auto& definition : typed->definitions) {
    if (const auto* node = definition.get_if<helvoql::SchemaDefinition::Node>()) {
      NodeType type;
      type.name = node->name;
      for (const auto& [property, type_name] : node->properties) {
        // If a property is named twice in one node type, the later type wins: age INT followed by
        // age FLOAT gives Float.
        type.properties.insert_or_assign(property, property_type(type_name));
      }
      schema.node_types.push_back(std::move(type));
    } else if (const auto* edge = definition.get_if<helvoql::SchemaDefinition::Edge>()) {
      // The end types are copied as names and not looked up here, so an edge may be defined before
      // the nodes it joins.
      schema.edge_types.push_back(EdgeType{edge->name, edge->from_type, edge->to_type, {}});
    }
  }
  return schema;
}

// Gives schema changes their common answer: no rows on success, the error otherwise.
HelvoResult<Rows> empty_or(HelvoResult<void> done) {
  if (!done) return std::unexpected(std::move(done.error()));
  return Rows{};
}

// Names, metrics and storage modes are checked before the database is called, so a statement
// refused here has created nothing.
HelvoResult<Rows> create_collection(Database& database,
                                    const helvoql::CreateCollectionStatement& statement) {
  // Tested before the kinds are told apart, so the reserved names are closed to all of them.
  if (reserved_for_agent_memory(statement.name)) {
    return helvo_fail(
        exec::query_error("Collection name '" + statement.name + "' is reserved for agent memory"));
  }
  if (const auto* vector = statement.kind.get_if<helvoql::CollectionKind::Vector>()) {
    const auto& params = vector->params;
    auto metric = statement_metric(params.metric);
    if (!metric) return std::unexpected(std::move(metric.error()));
    StorageMode storage = StorageMode::Full;
    if (params.storage) {
      auto mode = parse_storage_mode(*params.storage);
      if (!mode) {
        return helvo_fail(exec::query_error("Unknown storage mode '" + *params.storage +
                                            "'. Use: full, sq8, binary, pq, rabitq"));
      }
      storage = *mode;
    }
    // One override is enough to take the second call, which receives both values; the one not
    // given is passed on unset.
    if (!params.m && !params.ef_construction) {
      return empty_or(
          database.create_collection(statement.name, params.dimension, *metric, storage));
    }
    return empty_or(database.create_collection_with_overrides(
        statement.name, params.dimension, *metric, storage, params.m, params.ef_construction));
  }
  if (const auto* graph = statement.kind.get_if<helvoql::CollectionKind::Graph>()) {
    const GraphSchema schema = graph_schema(graph->params.schema_mode);
    // Without a dimension the graph has no node embeddings, and a metric in the statement is not
    // read.
    if (!graph->params.dimension) {
      return empty_or(database.create_graph_collection(statement.name, schema));
    }
    auto metric = statement_metric(graph->params.metric.value_or("cosine"));
    if (!metric) return std::unexpected(std::move(metric.error()));
    return empty_or(database.create_graph_collection_with_embeddings(
        statement.name, schema, *graph->params.dimension, *metric));
  }
  // Whatever is neither a vector nor a graph kind is created as a metadata-only collection.
  return empty_or(database.create_metadata_collection(statement.name));
}

// Checks all options, then applies them in order and flushes once at the end. If a key comes
// twice, the later value stands: 'true' then 'false' leaves reindexing disabled.
HelvoResult<Rows> alter_collection(Database& database,
                                   const helvoql::AlterCollectionStatement& statement) {
  auto collection = writable(database.resolve_collection(statement.collection));
  if (!collection) return std::unexpected(std::move(collection.error()));
  // Every option is checked before the first change.
  for (const auto& [key, value] : statement.options) {
    if (key != "auto_reindex") {
      return helvo_fail(
          exec::query_error("Unsupported ALTER option: '" + key + "'. Supported: auto_reindex"));
    }
    // The comparison is exact, so 'TRUE' or '1' is refused.
    if (value != "true" && value != "false") {
      return helvo_fail(
          exec::query_error("auto_reindex must be 'true' or 'false', got '" + value + "'"));
    }
  }
  for (const auto& [key, value] : statement.options) {
    // Starts from the stored settings so that only the switch changes; a collection without any
    // starts from the defaults.
    AutoReindexConfig config =
        collection->config().auto_reindex_config.value_or(AutoReindexConfig{});
    config.enabled = value == "true";
    collection->config_file->update(
        [&](CollectionConfig& stored) { stored.auto_reindex_config = config; });
    // The live manager gets the same settings as the stored configuration, or the open collection
    // would go on with the old ones. It is replaced whole, so its other state starts afresh.
    collection->auto_reindex->write([&](std::optional<AutoReindexManager>& slot) {
      slot = AutoReindexManager{config, {}};
    });
  }
  return empty_or(collection->flush());
}

// The name is tried as a graph first, since a graph has edges to remove as well. When that lookup
// fails, the general one decides, and its error is the one reported for an unknown name.
HelvoResult<Rows> truncate_collection(Database& database,
                                      const helvoql::TruncateStatement& statement) {
  JsonObject payload;
  if (auto graph = writable(database.get_graph_collection(statement.collection))) {
    // The edges are listed before the first one is deleted, because deleting changes the store
    // being listed.
    const auto edges = graph->graph->edges().all_edges();
    for (const auto& edge : edges) (void)graph->delete_edge(edge.id);
    std::vector<std::uint64_t> ids;
    {
      // The block releases the read lock before delete_points runs; deleting changes this same
      // storage, and holding the lock into that call could block it.
      auto lock = graph->payload_storage->lock_shared();
      ids = graph->payload_storage->get()->ids();
    }
    if (!ids.empty()) {
      if (auto deleted = graph->delete_points(ids); !deleted) {
        return std::unexpected(std::move(deleted.error()));
      }
    }
    // The counts are the sizes of the lists taken above: 3 edges and 5 nodes give a deleted_count
    // of 8.
    payload.set("deleted_count", JsonValue(static_cast<std::uint64_t>(edges.size() + ids.size())));
    payload.set("deleted_edges", JsonValue(static_cast<std::uint64_t>(edges.size())));
    payload.set("deleted_nodes", JsonValue(static_cast<std::uint64_t>(ids.size())));
  } else {
    auto collection = writable(database.resolve_collection(statement.collection));
    if (!collection) return std::unexpected(std::move(collection.error()));
    const auto ids = collection->sorted_point_ids();
    // An empty collection skips the delete call and answers a deleted_count of 0.
    if (!ids.empty()) {
      if (auto deleted = collection->delete_points(ids); !deleted) {
        return std::unexpected(std::move(deleted.error()));
      }
    }
    payload.set("deleted_count", JsonValue(static_cast<std::uint64_t>(ids.size())));
  }
  Rows rows;
  rows.push_back(exec::status_row(0, std::move(payload)));
  return rows;
}

}  // namespace

// Computes the statistics, renumbers the index, then stores the result under the name, saves it to
// its file and raises the version. A failure in either of the first two steps returns before
// anything is stored, so the earlier statistics stay in place.
HelvoResult<CollectionStats> Database::analyze_collection(std::string_view name) {
  if (auto valid = validate_collection_name(name); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  auto found = resolve_collection(name);
  if (!found) return std::unexpected(std::move(found.error()));
  const CollectionHandle& collection = *found;
  // The lambda limits the life of the payload read lock. The sources borrow a raw pointer and
  // references from this scope, so the computation has to finish inside it.
  HelvoResult<CollectionStats> stats = [&] {
    auto payload_lock = collection->payload_storage->lock_shared();
    StatisticsSources sources;
    sources.point_count = [&] { return collection->point_count(); };
    sources.payloads = collection->payload_storage->get().get();
    sources.vector_index_entries = [&]() -> std::uint64_t {
      return collection->indexed_vector_count();
    };
    sources.text_index_documents = [&]() -> std::uint64_t {
      return collection->bm25->read([](const std::unique_ptr<Bm25Index>& index) -> std::uint64_t {
        // A collection without a text index counts as having 0 documents in it.
        return index ? index->document_count() : 0;
      });
    };
    sources.wall_clock = collection->wall_clock;
    return compute_collection_stats(sources);
  }();
  if (!stats) return stats;
  // The graph is renumbered in breadth-first order for locality once the statistics are known
  // and before they are stored; small graphs stay as they are.
  auto reordered = collection->index->read([](const std::unique_ptr<HnswIndex>& index) {
    // Having no index is a success with nothing to renumber.
    return index ? index->reorder_for_locality() : HelvoResult<void>{};
  });
  if (!reordered) return std::unexpected(std::move(reordered.error()));
  store_collection_stats(name, *stats);
  if (auto saved = collection->stats_file->save(*stats); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  // Raised last, so that whoever sees the new version finds the statistics already stored and
  // saved.
  collection->stats_version->fetch_add(1);
  return stats;
}

// Tests the statement forms in turn and takes what is left as ALTER COLLECTION, whose pointer is
// dereferenced untested. A new form needs a branch before that line.
HelvoResult<Rows> execute_ddl(Database& database, const helvoql::DdlStatement& statement) {
  if (const auto* create = statement.get_if<helvoql::CreateCollectionStatement>()) {
    return create_collection(database, *create);
  }
  if (const auto* drop = statement.get_if<helvoql::DropCollectionStatement>()) {
    auto deleted = database.delete_collection(drop->name);
    // IF EXISTS forgives only a missing collection; any other failure to delete still reaches the
    // caller.
    if (!deleted && !(drop->if_exists && deleted.error().is<herr::CollectionNotFound>())) {
      return std::unexpected(std::move(deleted.error()));
    }
    return Rows{};
  }
  if (const auto* index = statement.get_if<helvoql::CreateIndexStatement>()) {
    auto collection = writable(database.resolve_collection(index->collection));
    if (!collection) return std::unexpected(std::move(collection.error()));
    return empty_or(collection->create_index(index->field));
  }
  if (const auto* index = statement.get_if<helvoql::DropIndexStatement>()) {
    auto collection = writable(database.resolve_collection(index->collection));
    if (!collection) return std::unexpected(std::move(collection.error()));
    (void)collection->drop_index(index->field);
    // Answers no rows whatever drop_index returned.
    return Rows{};
  }
  if (const auto* analyze = statement.get_if<helvoql::AnalyzeStatement>()) {
    auto stats = database.analyze_collection(analyze->collection);
    if (!stats) return std::unexpected(std::move(stats.error()));
    JsonValue value = collection_stats_to_value(*stats);
    JsonObject payload;
    // as_object needs an object. Any other value gives a row with an error member, and the
    // statement itself still succeeds.
    if (value.is_object()) {
      payload = std::move(value.as_object());
    } else {
      payload.set("error", JsonValue("failed to serialize stats"));
    }
    Rows rows;
    rows.push_back(exec::status_row(0, std::move(payload)));
    return rows;
  }
  if (const auto* truncate = statement.get_if<helvoql::TruncateStatement>()) {
    return truncate_collection(database, *truncate);
  }
  return alter_collection(database, *statement.get_if<helvoql::AlterCollectionStatement>());
}

}  // namespace helvodb
