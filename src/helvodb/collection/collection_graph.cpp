// The graph writes of a collection: edges through the edge log into the edge store, nodes as
// payloads with their label, property and composite index entries.

#include "helvodb/collection/collection.h"
#include "helvodb/collection/payload_guard.h"
#include "helvodb/index/parallel.h"

namespace helvodb {
namespace {

// The schema when it is typed; a copy, so the configuration lock is not held during lookups.
std::optional<GraphSchema> typed_schema(const Collection& c) {
  std::optional<GraphSchema> schema = c.config().graph_schema;
  if (schema && schema->schemaless) schema.reset();
  return schema;
}

HelvoResult<void> validate_against(const Collection& c, const GraphSchema& schema,
                                   const GraphEdge& edge) {
  auto source = c.node_type_of(edge.source);
  if (!source) return helvo_fail(source.error());
  auto target = c.node_type_of(edge.target);
  if (!target) return helvo_fail(target.error());
  return schema.validate_edge(edge.label, *source, *target);
}

}  // namespace

HelvoResult<std::string> Collection::node_type_of(std::uint64_t node) const {
  auto payload = [&] {
    auto lock = payload_storage->lock_shared();
    return payload_storage->get()->retrieve(node);
  }();
  if (!payload) return helvo_fail(HelvoError::io(payload.error()));
  if (!*payload) {
    return helvo_fail(
        herr::SchemaValidation{"edge references non-existent node " + std::to_string(node)});
  }
  std::vector<std::string> labels = labels_of(**payload);
  if (labels.empty()) {
    return helvo_fail(
        herr::SchemaValidation{"node " + std::to_string(node) + " has no '_labels' type"});
  }
  return std::move(labels.front());
}

HelvoResult<void> Collection::validate_edge_against_schema(const GraphEdge& edge) const {
  const std::optional<GraphSchema> schema = typed_schema(*this);
  if (!schema) return {};
  return validate_against(*this, *schema, edge);
}

HelvoResult<void> Collection::add_edge(GraphEdge edge) {
  if (auto live = check_writable(); !live) return live;
  if (auto r = validate_edge_against_schema(edge); !r) return r;
  std::lock_guard writers(*edge_write_lock);
  if (auto r = graph->add_edge(std::move(edge)); !r) return r;
  edge_write_count->fetch_add(1);
  // Edge writes are data writes: plans cached under the older generation no longer match.
  write_version->fetch_add(1);
  return {};
}

HelvoResult<std::uint64_t> Collection::add_edges_batch(std::vector<GraphEdge> edges) {
  if (auto live = check_writable(); !live) return helvo_fail(live.error());
  if (edges.empty()) return 0;
  if (const std::optional<GraphSchema> schema = typed_schema(*this)) {
    for (const GraphEdge& e : edges) {
      if (auto r = validate_against(*this, *schema, e); !r) return helvo_fail(r.error());
    }
  }
  std::lock_guard writers(*edge_write_lock);
  auto added = graph->add_edges_batch(std::move(edges));
  if (added) edge_write_count->fetch_add(*added);
  if (added && *added > 0) write_version->fetch_add(1);
  return added;
}

HelvoResult<bool> Collection::delete_edge(std::uint64_t id) {
  if (auto live = check_writable(); !live) return helvo_fail(live.error());
  if (!graph->edges().contains_edge(id)) return false;
  std::lock_guard writers(*edge_write_lock);
  auto deleted = graph->delete_edge(id);
  if (deleted && *deleted) write_version->fetch_add(1);
  return deleted;
}

HelvoResult<void> Collection::upsert_graph_node(std::uint64_t id, const JsonValue& payload) {
  if (auto live = check_writable(); !live) return live;
  const std::uint64_t cap =
      limits->read([](const CollectionLimits& l) { return l.max_payload_size; });
  if (auto r = check_payload_size(id, payload, cap); !r) return r;
  if (const std::optional<GraphSchema> schema = typed_schema(*this)) {
    for (const std::string& label : labels_of(payload)) {
      if (auto r = schema->validate_node_type(label); !r) return r;
    }
  }

  if (auto r = settle_deletions(); !r) return r;
  // The payload is stored first: a failed store leaves the node and all its index entries as
  // they were. Only then are the old entries swapped for the new ones.
  std::optional<JsonValue> old;
  {
    // A payload without a vector must not follow a delete entry of its id in the vector log:
    // the next open hands those to the payload store as removals. The log is emptied first then
    // (rare: a point deleted and stored again as a node before the log was last emptied), after
    // the deletions' payload removals and the vector index are durable, and it is held so until
    // the payload is stored.
    std::unique_lock<std::shared_mutex> vectors;
    if (!config().metadata_only) {
      vectors = vector_storage->lock_unique();
      MmapStorage& store = *vector_storage->get();
      if (store.log_may_hold_delete(id)) {
        // Under the vector store's lock: no deletion can slip in after this.
        {
          auto payloads = payload_storage->lock_unique();
          LogPayloadStorage& payload_store = *payload_storage->get();
          if (payload_store.has_unsynced()) {
            if (auto r = payload_store.flush(); !r) return helvo_fail(HelvoError::io(r.error()));
          }
        }
        auto saved =
            index->read([&](const std::unique_ptr<HnswIndex>& i) { return i->save(path); });
        if (!saved) return helvo_fail(HelvoError::io(saved.error()));
        index_changes->store(0);
        if (auto r = store.checkpoint_log(); !r) return helvo_fail(HelvoError::io(r.error()));
      }
    }
    auto payloads = payload_storage->lock_unique();
    LogPayloadStorage& store = *payload_storage->get();
    if (auto current = store.retrieve(id); current) old = std::move(*current);
    if (auto r = store.store(id, payload); !r) return helvo_fail(HelvoError::io(r.error()));
    // Dropped under the payload lock: no reader meets the new payload beside an old row.
    column_store->replace(std::nullopt);
    label_index->write([&](LabelIndex& labels) {
      if (old) labels.remove(id, *old);
      labels.insert(id, payload);
    });
  }
  if (old) {
    node_property_index->remove_node_values(id, *old);
    composite_index->remove_node(id, *old);
  }
  node_property_index->insert_node_values(id, payload);
  composite_index->insert_node(id, payload);
  return {};
}

void Collection::replace_node_index_entries(std::uint64_t id, const JsonValue* old_payload,
                                            const JsonValue* new_payload) const {
  if (old_payload != nullptr) {
    node_property_index->remove_node_values(id, *old_payload);
    composite_index->remove_node(id, *old_payload);
  }
  if (new_payload != nullptr) {
    node_property_index->insert_node_values(id, *new_payload);
    composite_index->insert_node(id, *new_payload);
  }
}

void Collection::refill_node_indexes(Bm25Index* text) {
  auto payloads = payload_storage->lock_shared();
  const LogPayloadStorage& store = *payload_storage->get();
  auto labels = label_index->lock_unique();
  std::vector<std::pair<std::uint64_t, std::string>> texts;
  // Payloads are read and decoded a piece at a time on the pool, then entered in id order.
  const std::vector<std::uint64_t> ids = store.ids();
  constexpr std::size_t kPiece = 4096;
  std::vector<IoResult<std::optional<JsonValue>>> piece(std::min(kPiece, ids.size()));
  for (std::size_t from = 0; from < ids.size(); from += kPiece) {
    const std::size_t n = std::min(kPiece, ids.size() - from);
    index_parallel_for(n, 64, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) piece[i] = store.retrieve(ids[from + i]);
    });
    for (std::size_t i = 0; i < n; ++i) {
      const auto& payload = piece[i];
      if (!payload || !*payload) continue;
      const std::uint64_t id = ids[from + i];
      label_index->get().insert(id, **payload);
      node_property_index->insert_node_values(id, **payload);
      composite_index->insert_node(id, **payload);
      if (text != nullptr) {
        std::string words = payload_text(**payload);
        if (!words.empty()) texts.emplace_back(id, std::move(words));
      }
    }
  }
  // The texts are tokenised on the pool and indexed together, in the payloads' order.
  if (text != nullptr) text->add_documents(bm25_text_changes(texts));
}

}  // namespace helvodb
