// SHOW COLLECTIONS, DESCRIBE COLLECTION and EXPLAIN, which only read; and FLUSH.

#include <string>
#include <utility>

#include "helvodb/database/statement_executor.h"
#include "helvodb/exec/explain_plan.h"
#include "helvodb/helvoql/ast/forms.h"

namespace helvodb {

namespace {

using exec::Rows;

// These are the names DESCRIBE reports. They differ from the words CREATE accepts: "DotProduct"
// here is "dot" there.
std::string_view metric_name(DistanceMetric metric) {
  switch (metric) {
    case DistanceMetric::Cosine:
      return "Cosine";
    case DistanceMetric::Euclidean:
      return "Euclidean";
    case DistanceMetric::DotProduct:
      return "DotProduct";
    case DistanceMetric::Hamming:
      return "Hamming";
    case DistanceMetric::Jaccard:
      return "Jaccard";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers that
  // check enum switches can point out a metric added without a name.
  return "Cosine";
}

// The names are listed first and each kind is looked up afterwards. A name that no longer has a
// kind by then is shown as "unknown" instead of failing the statement. Row numbers start at 0 and
// follow the list.
Rows show_collections(Database& database) {
  Rows rows;
  const auto names = database.list_collections();
  for (std::size_t i = 0; i < names.size(); ++i) {
    JsonObject payload;
    payload.set("name", JsonValue(names[i]));
    payload.set("type", JsonValue(database.collection_kind(names[i]).value_or("unknown")));
    rows.push_back(exec::status_row(i, std::move(payload)));
  }
  return rows;
}

HelvoResult<Rows> describe_collection(Database& database, const std::string& name) {
  const auto kind = database.collection_kind(name);
  if (!kind) return helvo_fail(exec::collection_not_found(name));
  JsonObject payload;
  payload.set("name", JsonValue(name));
  payload.set("type", JsonValue(*kind));
  // The kind's word picks the lookup; anything other than "graph" or "metadata" is looked up as a
  // vector collection.
  const CollectionHandle handle = *kind == "graph"      ? database.get_graph_collection(name)
                                  : *kind == "metadata" ? database.get_metadata_collection(name)
                                                        : database.get_vector_collection(name);
  // The kind and the handle come from separate lookups. If the second finds nothing, the row keeps
  // just the name and type.
  if (handle) {
    const CollectionConfig config = handle->config();
    // A graph with node embeddings does not show its dimension or metric here, since both are
    // reported for vector collections only.
    if (*kind == "vector") {
      payload.set("dimension", JsonValue(config.dimension));
      payload.set("metric", JsonValue(metric_name(config.metric)));
    }
    payload.set("point_count", JsonValue(config.point_count));
  }
  Rows rows;
  rows.push_back(exec::status_row(0, std::move(payload)));
  return rows;
}

HelvoResult<Rows> explain(Database& database, const helvoql::Query& query,
                          const helvoql::QueryParameters& parameters) {
  auto plan = database.explain_query(query, parameters);
  if (!plan) return std::unexpected(std::move(plan.error()));
  JsonValue answer = helvoql::explain_answer(*plan, exec::format_query_plan(*plan));
  Rows rows;
  // The answer must be a JSON object, whose members become the payload of the single row.
  rows.push_back(exec::status_row(0, std::move(answer.as_object())));
  return rows;
}

HelvoResult<void> flush_one(Collection& collection, bool full) {
  return full ? collection.flush_full() : collection.flush();
}

}  // namespace

// What is neither SHOW COLLECTIONS nor DESCRIBE is taken to be EXPLAIN, and its pointer is
// dereferenced at once, so a new form needs a branch before the last return.
HelvoResult<Rows> execute_introspection(Database& database,
                                        const helvoql::IntrospectionStatement& statement,
                                        const helvoql::QueryParameters& parameters) {
  if (statement.get_if<helvoql::IntrospectionStatement::ShowCollections>() != nullptr) {
    return show_collections(database);
  }
  if (const auto* describe = statement.get_if<helvoql::DescribeCollectionStatement>()) {
    return describe_collection(database, describe->name);
  }
  return explain(database, *statement.get_if<helvoql::IntrospectionStatement::Explain>()->query,
                 parameters);
}

// A named collection is flushed alone; without a name the registered ones are flushed kind by
// kind. The first failure ends the statement, and collections flushed before it stay flushed.
HelvoResult<Rows> execute_flush(Database& database, const helvoql::FlushStatement& statement) {
  if (statement.collection) {
    auto collection = writable(database.resolve_collection(*statement.collection));
    if (!collection) return std::unexpected(std::move(collection.error()));
    if (auto flushed = flush_one(*collection, statement.full); !flushed) {
      return std::unexpected(std::move(flushed.error()));
    }
  } else {
    for (CollectionKind kind :
         {CollectionKind::Vector, CollectionKind::Graph, CollectionKind::MetadataOnly}) {
      for (const CollectionHandle& registered : database.registered_collections(kind)) {
        // flush_one takes a non-const reference, so it gets a local copy of the Collection instead
        // of the registered object.
        Collection collection = *registered;
        if (auto flushed = flush_one(collection, statement.full); !flushed) {
          return std::unexpected(std::move(flushed.error()));
        }
      }
    }
  }
  JsonObject payload;
  payload.set("full", JsonValue(statement.full));
  payload.set("status", JsonValue("flushed"));
  Rows rows;
  rows.push_back(exec::status_row(0, std::move(payload)));
  return rows;
}

}  // namespace helvodb
