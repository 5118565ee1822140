/*
 * Creates a new collection on disk and wires its components into the shared record. Creation
 * checks the dimension, makes the directory, opens the stores, the index and the graph, and
 * gathers them in one set of parts. Assembly then moves the parts into shared slots and adds the
 * run-time components in their initial state. The configuration is saved last, and a failure on
 * the way removes a directory that this creation made.
 */
#include "helvodb/collection/collection.h"

#include <system_error>

#include "helvodb/storage/file_ops.h"

namespace helvodb {

namespace {

// The configuration's record and the indexer's share a name but are separate types in different
// namespaces, so the fields are copied one by one. A field added to both must be copied here too,
// or the indexer keeps its default.
DeferredIndexerConfig deferred_settings(const config_file::DeferredIndexerConfig& c) {
  return {.enabled = c.enabled,
          .merge_threshold = c.merge_threshold,
          .max_buffer_age_ms = c.max_buffer_age_ms};
}

AsyncIndexBuilderConfig async_settings(const config_file::AsyncIndexBuilderConfig& c) {
  AsyncIndexBuilderConfig out;
  out.merge_threshold = c.merge_threshold;
  // An absent segment count leaves the builder's own default in place.
  if (c.segment_count) out.segment_count = *c.segment_count;
  return out;
}

}  // namespace

// `config` refers into `parts` and is readable only until the configuration is moved into the
// ConfigFile, so everything that depends on a setting is built before that.
Collection Collection::assemble(CollectionParts parts) {
  Collection c;
  const CollectionConfig& config = parts.config;
  // A missing section and one with `enabled` false both leave the pointer null, which is how other
  // code sees that vectors go straight into the index.
  if (config.deferred_indexing && config.deferred_indexing->enabled) {
    c.deferred_indexer =
        std::make_shared<DeferredIndexer>(deferred_settings(*config.deferred_indexing));
  }
  // Here the presence of the section is enough; no enabled flag is consulted.
  if (config.async_index_builder) {
    c.async_index_builder =
        std::make_shared<AsyncIndexBuilder>(async_settings(*config.async_index_builder));
  }
  std::optional<AutoReindexManager> reindex;
  // The empty second member means that the index has not been rebuilt yet.
  if (config.auto_reindex_config) reindex = AutoReindexManager{*config.auto_reindex_config, {}};

  c.path = parts.path;
  // `config` must not be read below this line. The path is copied, not moved, because the
  // statistics file needs it further down.
  c.config_file = std::make_shared<ConfigFile>(parts.path, std::move(parts.config));
  c.limits = make_locked<CollectionLimits>();
  c.vector_storage = make_locked<std::unique_ptr<MmapStorage>>(std::move(parts.vector_storage));
  c.payload_storage =
      make_locked<std::unique_ptr<LogPayloadStorage>>(std::move(parts.payload_storage));
  c.index = make_locked<std::unique_ptr<HnswIndex>>(std::move(parts.index));
  c.index_changes = std::make_shared<std::atomic<std::uint64_t>>(0);

  // The parts carry no codes, so these maps start empty for a reopened collection as well; for PQ,
  // restore_pq_quantizer encodes the stored vectors again.
  c.sq8_codes = make_locked<std::unordered_map<std::uint64_t, std::vector<std::uint8_t>>>();
  c.binary_codes = make_locked<std::unordered_map<std::uint64_t, std::vector<std::uint8_t>>>();
  c.pq_quantizer = make_locked<std::optional<ProductQuantizer>>();
  c.pq_codes = make_locked<std::unordered_map<std::uint64_t, std::vector<std::uint16_t>>>();
  c.pq_training_buffer = make_locked<std::vector<std::pair<std::uint64_t, std::vector<float>>>>();

  c.bm25 = make_locked<std::unique_ptr<Bm25Index>>(std::move(parts.bm25));
  c.label_index = make_locked<LabelIndex>(std::move(parts.label_index));
  c.property_index = make_locked<PropertyIndex>(std::move(parts.property_index));
  c.range_index = make_locked<RangeIndex>(std::move(parts.range_index));
  // Both start empty whatever the parts hold; refill_node_indexes fills them from the stored
  // payloads.
  c.node_property_index = std::make_shared<OrderedPropertyIndex>();
  c.composite_index = std::make_shared<CompositeGraphIndex>();

  c.graph = std::shared_ptr<GraphStore>(std::move(parts.graph));
  c.edge_write_lock = std::make_shared<std::mutex>();
  c.edge_write_count = std::make_shared<std::atomic<std::uint64_t>>(0);

  c.sparse_indexes = make_locked<std::map<std::string, std::unique_ptr<SparseIndex>>>(
      std::move(parts.sparse_indexes));
  c.secondary_indexes = std::make_shared<SecondaryIndexes>();

  c.pending_buffer = std::make_shared<PendingVectorBuffer>();
  c.auto_reindex = make_locked<std::optional<AutoReindexManager>>(std::move(reindex));

  // The clock is copied here because the planner cache takes it too, so a replaced clock drives
  // both.
  c.guard_rails = std::make_shared<GuardRails>(parts.clock);
  c.column_store = std::make_shared<CollectionColumns>();
  c.stats_cache = std::make_shared<PlannerStatsCache>(parts.clock);
  c.stats_file = std::make_shared<StatisticsFile>(parts.path);
  c.unindexed_filter_counts = make_locked<std::unordered_map<std::string, std::uint64_t>>();
  c.write_version = std::make_shared<std::atomic<std::uint64_t>>(0);
  c.stats_version = std::make_shared<std::atomic<std::uint64_t>>(0);

  c.match_stats = make_locked<std::unordered_map<std::string, MatchRunStats>>();
  c.query_metrics = std::make_shared<QueryMetrics>();
  return c;
}

namespace {

// Inclusive: 65536 is accepted, 65537 refused.
constexpr std::uint64_t kMaxCollectionDimension = 65536;

// False for a metadata-only collection and for a graph without an embedding dimension. For these
// the dimension goes unchecked and may be 0.
bool needs_vectors(const CollectionConfig& c) {
  return !c.metadata_only && !(c.graph_schema && !c.embedding_dimension);
}

// Opens the stores for each kind of collection and returns at the first error; what was already
// opened is released by its owning pointer. Cleaning up the directory is left to the caller, which
// knows whether it existed before.
HelvoResult<Collection> build_new(const std::filesystem::path& dir, CollectionConfig config,
                                  std::optional<HnswParams> params, MonotonicClock clock) {
  if (auto r = file_ops::make_directories(dir); !r) return helvo_fail(HelvoError::io(r.error()));
  auto vectors = MmapStorage::open(dir, config.dimension);
  if (!vectors) return helvo_fail(HelvoError::io(vectors.error()));
  auto payloads = LogPayloadStorage::open(dir);
  if (!payloads) return helvo_fail(HelvoError::io(payloads.error()));
  HnswParams p = params ? *params : HnswParams::automatic(config.dimension);
  // Without this, parameters given by the caller could build the index in another mode than the
  // configuration records.
  p.storage_mode = config.storage_mode;
  auto index = HnswIndex::create(config.dimension, config.metric, p, true);
  if (!index) return helvo_fail(index.error());
  auto graph = GraphStore::open(dir);
  if (!graph) return helvo_fail(graph.error());

  CollectionParts parts;
  // Moved only now, after the dimension, metric and storage mode have been read from it.
  parts.config = std::move(config);
  parts.graph = std::move(*graph);
  parts.path = dir;
  parts.vector_storage = std::move(*vectors);
  parts.payload_storage = std::move(*payloads);
  parts.index = std::move(*index);
  parts.bm25 = std::make_unique<Bm25Index>(1.2F, 0.75F);
  parts.clock = std::move(clock);
  Collection collection = Collection::assemble(std::move(parts));
  // Written last, so "config.json" is saved only once each store has opened.
  if (auto r = collection.save_config(); !r) return helvo_fail(r.error());
  return collection;
}

}  // namespace

// The result is a reference, so the case without losses needs an empty list that outlives the
// call.
const std::vector<std::string>& Collection::open_warnings() const {
  static const std::vector<std::string> kNone;
  return open_losses ? *open_losses : kNone;
}

HelvoResult<Collection> Collection::create(const std::filesystem::path& dir,
                                           CollectionConfig config,
                                           std::optional<HnswParams> params, MonotonicClock clock) {
  // Tested before the disk is touched, so a refused dimension leaves no directory behind.
  if (needs_vectors(config) &&
      (config.dimension == 0 || config.dimension > kMaxCollectionDimension)) {
    return helvo_fail(herr::InvalidDimension{config.dimension, 1, kMaxCollectionDimension});
  }
  // Must be asked before build_new, which makes the directory itself. A directory that was already
  // there is kept on failure, along with its contents.
  const bool existed = file_ops::exists(dir);
  auto built = build_new(dir, std::move(config), std::move(params), std::move(clock));
  if (!built && !existed) {
    // Nothing of a failed creation stays behind: a half-made directory would refuse the name
    // until someone removed it by hand.
    std::error_code ignored;
    // The error_code form reports a failed removal without throwing, so the caller still gets the
    // error that stopped the creation. The stores opened by build_new are already destroyed at
    // this point.
    std::filesystem::remove_all(dir, ignored);
  }
  return built;
}

}  // namespace helvodb
