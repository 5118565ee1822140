#pragma once
// One open collection of any kind (vector, metadata-only or graph): a plain record of shared,
// individually locked components. Copying a `Collection` copies the shared pointers, so the
// database's registry and every caller that holds a copy see one state. There is no lock over
// the whole collection: each operation takes only the locks of the components it touches, one
// at a time. Where several are held together the order is: vector storage, payload storage,
// the sq8, binary and PQ code maps, the label index; the configuration's write lock only after
// those are released.
//
// Components whose own type is internally synchronised (the storages, the vector index, the
// text index, the edge store) still sit in a `Locked` slot: its read side is taken for ordinary
// use and its write side only to replace the component (an index rebuilt or retrained) or to
// keep several components in step.
//
// The record writes nothing to disk by itself; the files of the directory belong to the
// operations that write them (docs/files.md).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "helvodb/collection/column_store.h"
#include "helvodb/collection/config.h"
#include "helvodb/collection/planner_statistics.h"
#include "helvodb/collection/search_plan.h"
#include "helvodb/collection/search_result.h"
#include "helvodb/collection/secondary_index.h"
#include "helvodb/collection/statistics_file.h"
#include "helvodb/core/clock.h"
#include "helvodb/core/error.h"
#include "helvodb/core/fusion.h"
#include "helvodb/core/guardrails.h"
#include "helvodb/core/json_values.h"
#include "helvodb/core/point_forms.h"
#include "helvodb/core/writer_first_gate.h"
#include "helvodb/filter/condition.h"
#include "helvodb/graph/graph_store.h"
#include "helvodb/graph/label_index.h"
#include "helvodb/graph/property_index.h"
#include "helvodb/graph/traversal.h"
#include "helvodb/index/deferred/deferred_indexer.h"
#include "helvodb/index/deferred/pending_vector_buffer.h"
#include "helvodb/index/hnsw/hnsw_index.h"
#include "helvodb/index/quantization/product_quantizer.h"
#include "helvodb/storage/bitmap.h"
#include "helvodb/storage/graph_sidecars.h"
#include "helvodb/storage/mmap_storage.h"
#include "helvodb/storage/payload_storage.h"
#include "helvodb/text/bm25_index.h"
#include "helvodb/text/sparse_index.h"

namespace helvodb {

// A value behind its own reader-writer lock. `read` and `write` run a function under the shared
// or exclusive side; `lock_shared` / `lock_unique` with `get` serve callers that must hold
// several locks in the record's order.
template <class T>
class Locked {
 public:
  Locked() = default;
  template <class... Args>
  explicit Locked(std::in_place_t /*tag*/, Args&&... args) : value_(std::forward<Args>(args)...) {}

  template <class Fn>
  decltype(auto) read(Fn&& fn) const {
    std::shared_lock lock(lock_);
    return fn(value_);
  }
  template <class Fn>
  decltype(auto) write(Fn&& fn) {
    std::unique_lock lock(lock_);
    return fn(value_);
  }
  std::shared_lock<std::shared_mutex> lock_shared() const { return std::shared_lock(lock_); }
  std::unique_lock<std::shared_mutex> lock_unique() const { return std::unique_lock(lock_); }
  // The value itself; the caller holds the lock.
  T& get() { return value_; }
  const T& get() const { return value_; }

 private:
  mutable std::shared_mutex lock_;
  T value_{};
};

template <class T, class... Args>
std::shared_ptr<Locked<T>> make_locked(Args&&... args) {
  return std::make_shared<Locked<T>>(std::in_place, std::forward<Args>(args)...);
}

// The auto-reindex settings of a collection whose configuration carries them, and when it last
// rebuilt its index.
struct AutoReindexManager {
  AutoReindexConfig config;
  std::optional<std::chrono::steady_clock::time_point> last_reindex;
};

// Run statistics of one MATCH pattern.
struct MatchRunStats {
  std::uint64_t runs = 0;
  double total_ms = 0;
  double average_ms = 0;
  std::chrono::system_clock::time_point last_run{};
};

// The latency figures of MATCH execution: counted atomically, the average moved as
// new = (sample + 9 * old) / 10 with the first sample taken as is.
struct QueryMetrics {
  std::atomic<std::uint64_t> match_queries{0};
  std::atomic<std::uint64_t> match_latency_avg_us{0};
  std::atomic<std::uint64_t> select_queries{0};
  std::atomic<std::uint64_t> failed_queries{0};
  std::atomic<std::uint64_t> slow_queries{0};
  std::atomic<std::uint64_t> rows_returned{0};
  std::atomic<std::uint64_t> cache_hits{0};
  static constexpr double kSlowFraction = 0.01;
  static constexpr double kSmoothing = 0.5;
};

// The components that need files or the configuration, built by creation or by the open and
// handed to `Collection::assemble` in one piece.
struct CollectionParts {
  CollectionConfig config;
  std::unique_ptr<GraphStore> graph;  // the edge store with its log and edge property index
  std::filesystem::path path;
  LabelIndex label_index;
  std::unique_ptr<MmapStorage> vector_storage;
  std::unique_ptr<LogPayloadStorage> payload_storage;
  std::unique_ptr<HnswIndex> index;
  std::unique_ptr<Bm25Index> bm25;
  PropertyIndex property_index;
  RangeIndex range_index;
  std::map<std::string, std::unique_ptr<SparseIndex>> sparse_indexes;
  // Replaces the system clock for the guard rails (tests).
  MonotonicClock clock = system_monotonic_clock();
};

// The graph sidecars read whole and decoded: a read failure is the I/O error, a decoding
// failure an invalid-data I/O error with the decoder's text.
HelvoResult<PropertyIndex> load_property_index_sidecar(const std::filesystem::path& path);
HelvoResult<RangeIndex> load_range_index_sidecar(const std::filesystem::path& path);
// Replaced whole through a synced temporary.
HelvoResult<void> save_property_index_sidecar(const std::filesystem::path& path,
                                              const PropertyIndex& index);
HelvoResult<void> save_range_index_sidecar(const std::filesystem::path& path,
                                           const RangeIndex& index);
// Installs "rabitq.idx" of `dir` in the index when its dimension matches and the index has no
// quantiser yet; a file that cannot be loaded, or an installation that fails, is the error.
HelvoResult<void> restore_rabitq_quantizer(const std::filesystem::path& dir, std::size_t dimension,
                                           HnswIndex& index);

class Collection {
 public:
  // ---- assembly, creation, open, flush

  // Wraps the parts and creates every run-time component with its initial value. Cannot fail.
  static Collection assemble(CollectionParts parts);

  // Makes a new collection in `dir` (which must not exist yet) and answers it. Without
  // `params` the index takes the automatic parameters of the dimension; the configuration's
  // storage mode replaces theirs either way. On failure the directory is removed again.
  static HelvoResult<Collection> create(const std::filesystem::path& dir, CollectionConfig config,
                                        std::optional<HnswParams> params = std::nullopt,
                                        MonotonicClock clock = system_monotonic_clock());

  // Opens the collection stored in `dir`, repairing what a crash left behind: stale
  // temporaries removed, indexes restored or rebuilt, the vector index reconciled with the
  // vector store (and saved when that changed it), quantisers restored.
  //
  // When the open has no room to write what its repair needs (a full disk or quota, a
  // read-only file system or folder), the collection opens read-only instead: every store
  // reads its checkpoint and replays its log into memory, writing nothing and keeping every
  // log as it is. It answers reads; every write answers the cause (check_writable), and the
  // warnings say so. The next open with room writes the checkpoint.
  static HelvoResult<Collection> open(const std::filesystem::path& dir,
                                      MonotonicClock clock = system_monotonic_clock());
  // One attempt of open, writable or read-only.
  static HelvoResult<Collection> open_as(const std::filesystem::path& dir, MonotonicClock clock,
                                         bool read_only);

  // FLUSH: the configuration, the stores, the pending index work, the vector index once more
  // than 10,000 vectors went in since its last save, the graph sidecars (then "edges.wal" is
  // emptied) and the named sparse indexes. The first failure ends it.
  HelvoResult<void> flush();
  // A clean close: the buffered vectors indexed and the vector index saved when anything went
  // into or out of it since its last save, so that the next open re-indexes nothing.
  HelvoResult<void> save_index_on_close();
  // The first steps of both flushes: "config.json", then each store under its write lock.
  HelvoResult<void> flush_config_and_stores();
  // "property_index.bin", "range_index.bin", then "edge_store.bin" and the emptied edge log.
  HelvoResult<void> persist_graph_sidecars();
  // Flush steps: the pending-vector buffer (link_pending_vectors), the deferred indexer
  // (index_buffered_vectors) and the asynchronous index builder drained into the vector index.
  void drain_deferred_indexer();
  void flush_deferred_indexer();

  // The stored vectors an open found missing from a saved index (a small gap) wait in the
  // pending buffer, where every search scores them exactly, while a thread of their own links
  // them into the vector index; the open returns without waiting. Writes, flushes and the close
  // first wait for that link (or do it themselves), so none of them ever meets a point in both
  // places or races the linker. A collection dropped first stops the thread between chunks:
  // what is left is found again from the vector store by the next open.
  void start_pending_link(std::vector<PendingEntry> entries);
  void link_pending_vectors();
  // Test seam: whether the open's link runs on its own thread (true) or waits for the first
  // write, flush or close.
  static void set_pending_link_in_background(bool on);
  // A vector search holds this from before its index walk until merge_unindexed has read the
  // buffers; a linker takes `unindexed_gate` exclusively only to drop points from a buffer
  // after their graph insert. So a search that began before a drop finds the points still
  // buffered, and one that began after it finds them in the graph: never in neither.
  std::shared_lock<WriterFirstGate> hold_unindexed() const {
    return std::shared_lock(*unindexed_gate);
  }
  // Test seam: called by merge_unindexed before it reads the buffers (null: none).
  static void set_unindexed_merge_hook(std::function<void()> hook);
  HelvoResult<void> drain_async_index_builder();
  // Installs the product quantiser of "codebook.pq" (with "rotation.opq") and encodes every
  // stored vector, unless one is installed.
  HelvoResult<void> restore_pq_quantizer();

  // A full copy of the configuration, taken under its read lock.
  CollectionConfig config() const { return config_file->config(); }
  // Writes the configuration to "config.json".
  HelvoResult<void> save_config() const { return config_file->save_config(); }
  GuardrailLimits guardrail_limits() const { return guard_rails->limits(); }
  const std::filesystem::path& dir() const { return path; }

  // ---- point writes and reads (collection_upsert.cpp, collection_points.cpp)

  // Old payloads (one slot per batch entry) and the sparse vectors of an upsert batch.
  using SparseList = std::vector<std::pair<std::uint64_t, NamedSparseVectors>>;
  struct UpsertWork {
    SparseList sparse;
    std::vector<std::optional<JsonValue>> old_payloads;
  };
  // One page of a scroll and the cursor to continue from (none when the page is empty).
  struct ScrollPage {
    std::vector<Point> points;
    std::optional<std::uint64_t> next_cursor;
  };

  // Writes a batch of points and brings every derived structure up to date; an id already
  // stored is overwritten and a point without a payload loses its stored one. Nothing is rolled
  // back on failure; the next open repairs what is derived.
  HelvoResult<void> upsert(std::vector<Point> points);
  // Makes durable what deletions wrote unsynced beside the vector log that commits them (payload
  // removals, text removal frames), before a payload or vector is stored again: a new write must
  // not reach the disk ahead of the removal it follows.
  HelvoResult<void> settle_deletions();
  // The procedure of metadata-only collections.
  HelvoResult<void> upsert_metadata(const std::vector<Point>& points);
  HelvoResult<UpsertWork> upsert_vectors(const std::vector<Point>& points, StorageMode mode);
  // Per entry, in order: payload write, secondary and label upkeep; the batch's text after
  // them in one synced log append. The caller holds both locks.
  HelvoResult<void> store_payloads_and_reindex(const std::vector<Point>& points,
                                               LogPayloadStorage& payloads, LabelIndex& labels);
  // The stored payload of each id's first entry; nothing for later entries of the same id and
  // for unreadable payloads. The caller holds the payload store's lock.
  static std::vector<std::optional<JsonValue>> previous_payloads(const std::vector<Point>& points,
                                                                 const LogPayloadStorage& payloads);
  // The size guards: HELVO-027 when the batch would pass the point cap or a payload the size cap.
  HelvoResult<void> check_upsert_limits(const std::vector<Point>& points) const;
  // The size guards, then HELVO-004 at the first vector of another length.
  HelvoResult<void> validate_upsert_dimensions(const std::vector<Point>& points,
                                               std::uint64_t dimension) const;
  // Hands vectors to the vector index: buffered by the deferred indexer when there is one,
  // else inserted in one parallel batch. Adds the batch length to `index_changes`.
  std::size_t index_batch(std::span<const BatchEntry> batch);
  // Logs and indexes the sparse vectors, one synced append per sparse index; an index named
  // for the first time is created.
  HelvoResult<void> upsert_sparse_vectors(const SparseList& sparse);
  // The batch's payload changes handed to the statistics histograms (last entry of an id wins).
  void observe_upsert_histograms(const std::vector<Point>& points,
                                 const std::vector<std::optional<JsonValue>>& old_payloads) const;
  // Brings the column store up to date with the written points; called under the payload
  // store's lock, so no reader meets a payload the store has not caught up with.
  void keep_columns_current(const std::vector<Point>& points) const;
  // Empties the planner cache and counts one data change.
  void after_points_written();

  // One slot per id, in order: the stored point, or nothing. `rows`, when not empty, holds the
  // column store's row of each id as a lookup of the store named it (checked before use).
  std::vector<std::optional<Point>> fetch_points(std::span<const std::uint64_t> ids,
                                                 std::span<const std::uint64_t> rows = {}) const;
  // fetch_points with expired points hidden.
  std::vector<std::optional<Point>> get_points(std::span<const std::uint64_t> ids) const;
  std::vector<std::optional<Point>> get_points_unexpired(
      std::span<const std::uint64_t> ids, std::span<const std::uint64_t> rows = {}) const;
  // Points in id order after `cursor`, expired ones and (with a filter) non-matching ones
  // skipped; HELVO-009 for a batch size of 0.
  HelvoResult<ScrollPage> scroll(std::size_t batch_size, std::optional<std::uint64_t> cursor,
                                 const Filter* filter) const;
  // Removes the points and everything derived from them, their edges included.
  HelvoResult<void> delete_points(std::span<const std::uint64_t> ids);
  // Every id of the vector and payload stores once, ascending.
  std::vector<std::uint64_t> sorted_point_ids() const;
  // The k best points of a named sparse index ("" the default one) that still exist and have
  // not expired; HELVO-009 "Sparse index '{}' not found" ("<default>" for the empty name).
  HelvoResult<std::vector<SearchResult>> sparse_search(const SparseVector& query, std::size_t k,
                                                       std::string_view index_name) const;

  // ---- secondary indexes (collection_secondary.cpp)

  // Builds (or rebuilds) the field's index from every payload and lists the field in
  // "config.json"; the save's error is the result.
  HelvoResult<void> create_index(std::string_view field);
  // True when the field had an index or was listed; a failed save is only logged.
  bool drop_index(std::string_view field);
  // Secondary indexes, then the graph's property and range indexes.
  std::vector<IndexInfo> list_indexes() const;
  std::set<std::string> indexed_field_names() const { return secondary_indexes->names(); }

  // ---- graph

  // Edge writes check a typed schema first, then append to "edges.wal" (synced) before the
  // edge store changes; a failure before the store changed leaves it as it was.
  HelvoResult<void> add_edge(GraphEdge edge);
  // Validates every edge before anything is written, then logs them with one sync; answers how
  // many were new (known ids are skipped).
  HelvoResult<std::uint64_t> add_edges_batch(std::vector<GraphEdge> edges);
  // False for an unknown id (nothing logged); a failed log append is the error.
  HelvoResult<bool> delete_edge(std::uint64_t id);
  // Stores a node's payload, then swaps its label, property and composite index entries; refused
  // (nothing changed) over the payload cap or with a label a typed schema does not declare.
  HelvoResult<void> upsert_graph_node(std::uint64_t id, const JsonValue& payload);
  // Moves a node's entries in the node property and composite indexes from its old payload to
  // its new one (either may be null), so MATCH can narrow candidates by them after any write.
  void replace_node_index_entries(std::uint64_t id, const JsonValue* old_payload,
                                  const JsonValue* new_payload) const;
  // Whether a deletion must read the old payloads: a secondary, label, node property or
  // composite index has entries, or a histogram has buckets, that only the payload names. The
  // caller holds the label index's lock.
  bool payloads_needed_to_unindex() const;
  // Nothing without a typed schema; else both endpoints' types against the edge's type.
  HelvoResult<void> validate_edge_against_schema(const GraphEdge& edge) const;
  // The node's first string label, for schema checks.
  HelvoResult<std::string> node_type_of(std::uint64_t node) const;
  // Fills the label, node property and composite indexes from every stored payload (the open
  // calls it: these indexes are never saved); with `text`, the payloads' text goes into that
  // text index in the same pass.
  void refill_node_indexes(Bm25Index* text = nullptr);

  // ---- training and search

  // HELVO-015 for a metadata-only collection, HELVO-004 for a query of the wrong length.
  HelvoResult<void> check_vector_search(std::span<const float> query) const;
  // The best k hits of the vector index, rescored from the PQ codes when the collection stores
  // them and has an oversampling factor, merged with the vectors not yet indexed. Never fails.
  std::vector<ScoredPoint> rescore_with_pq(std::span<const float> query, std::size_t k) const;
  // At most k results, best first, with their vectors and payloads, as the plan says
  // (`VectorSearchPlan`; the default: the index at Balanced, PQ-rescored); expired points and
  // those a filter refuses are dropped. Every row carries its vector_score component.
  HelvoResult<std::vector<SearchResult>> search(std::span<const float> query, std::size_t k,
                                                const VectorSearchPlan& plan = {}) const;
  // The plan's index hits merged with the vectors not yet indexed (a filtered plan's width of
  // them, else k); the caller has checked the query.
  HelvoResult<std::vector<ScoredPoint>> planned_hits(std::span<const float> query, std::size_t k,
                                                     const VectorSearchPlan& plan) const;

  // ---- search entry points (collection_search_entry.cpp, collection_text_search.cpp,
  //      collection_traversal.cpp)

  using Rows = std::vector<SearchResult>;
  // Whole seconds since the Unix epoch by the collection's wall clock (0 before the epoch).
  std::uint64_t now_seconds() const;
  // The vector index's count of vectors.
  std::size_t indexed_vector_count() const;
  // The default plan's hits (`planned_hits`: the index at Balanced, PQ-rescored, merged with
  // unindexed vectors), bare; no expiry check.
  HelvoResult<std::vector<ScoredPoint>> search_ids(std::span<const float> query,
                                                   std::size_t k) const;
  // HELVO-027 when the quality is Perfect and the index holds more than the limit allows.
  HelvoResult<void> check_perfect_search_guard(const SearchQuality& quality) const;
  // The hits with the pending buffer's and the deferred indexer's vectors merged in (the
  // buffered copy replaces an indexed one), best k: every vector search of the collection ends
  // here. With `allowed` (a search walked inside those ids) only the pending points it holds
  // take part. The caller holds `hold_unindexed()` from before its index walk until this
  // returns.
  std::vector<ScoredPoint> merge_unindexed(std::vector<ScoredPoint> hits,
                                           std::span<const float> query, std::size_t k,
                                           DistanceMetric metric,
                                           const Bitmap* allowed = nullptr) const;
  // Up to ten query vectors searched at once and fused; rows carry the fused score.
  HelvoResult<Rows> multi_query_search(const std::vector<std::vector<float>>& queries,
                                       std::size_t k, const FusionStrategy& strategy,
                                       const Condition* filter) const;
  // Independent searches, each with its own optional filter, answered in query order; expiry
  // is not checked here.
  HelvoResult<std::vector<Rows>> batch_search(
      const std::vector<std::vector<float>>& queries, std::size_t k,
      const std::vector<std::optional<Filter>>& filters) const;
  // Rows from candidates: payload read, expired and filtered-out points skipped, vector read,
  // sorted best first for the metric, cut to k, with the vector_score component.
  Rows materialize_vector_hits(std::span<const ScoredPoint> hits, const Condition* filter,
                               std::size_t k, DistanceMetric metric) const;
  // The ids the secondary indexes give for the condition, or nothing when they cannot answer.
  std::optional<Bitmap> find_indexed_candidates(const Condition& condition) const;

  // BM25 rows with the bm25_score component; never fail.
  Rows text_search(std::string_view text, std::size_t k) const;
  Rows text_search_filtered(std::string_view text, std::size_t k, const Filter& filter) const;
  // Dense and text candidates (2k each) fused by weighted reciprocal rank: weight 0.5 when
  // absent, clamped to [0, 1]; rank constant 60 when absent, 0 counts as 1.
  HelvoResult<Rows> hybrid_search(std::span<const float> vector, std::string_view text,
                                  std::size_t k, std::optional<float> weight,
                                  std::optional<std::uint32_t> rank_constant) const;
  HelvoResult<Rows> hybrid_search_filtered(std::span<const float> vector, std::string_view text,
                                           std::size_t k, std::optional<float> weight,
                                           std::optional<std::uint32_t> rank_constant,
                                           const Filter& filter) const;

  // Depth-first traversal from one node (start never a row; rows from min_depth on).
  std::vector<TraversalResult> traverse_dfs(std::uint64_t start,
                                            const TraversalConfig& config) const;
  // Breadth-first from each start node (in parallel from 100 on), merged without repeats,
  // ordered by depth, rows below min_depth dropped, then cut to the limit.
  std::vector<TraversalResult> traverse_parallel(std::span<const std::uint64_t> starts,
                                                 const TraversalConfig& config) const;

  // ---- flush full

  // Everything in memory made durable in a fixed order (configuration, stores, buffered
  // vectors, the index, quantiser files, graph files, sparse indexes, the text index snapshot,
  // the offset index); the first failing step ends it with its error.
  HelvoResult<void> flush_full();
  // "codebook.pq" (and "rotation.opq" when the quantiser has one) for a PQ collection.
  HelvoResult<void> save_quantizer_files() const;
  // "rabitq.idx" when the index runs RaBitQ and has trained its quantiser.
  HelvoResult<void> save_rabitq_file() const;
  // Every sparse index under its base name, names ascending; the first error stops.
  HelvoResult<void> save_sparse_indexes() const;
  // Inserts the entries whose points still have a stored vector (a point deleted since it was
  // buffered is dropped) and counts them as index changes; failures are the index's to log.
  void index_buffered_vectors(std::span<const PendingEntry> entries);

  // ---- operation surface

  // The configuration's point_count (the stores are not consulted).
  // Read in place: a copy of the whole configuration costs more than the statements that ask.
  std::uint64_t point_count() const {
    return config_file->read([](const CollectionConfig& c) { return c.point_count; });
  }
  bool is_empty() const { return point_count() == 0; }
  DistanceMetric metric() const {
    return config_file->read([](const CollectionConfig& c) { return c.metric; });
  }
  std::uint64_t dimension() const {
    return config_file->read([](const CollectionConfig& c) { return c.dimension; });
  }
  // Compacts the vector store under its write lock, then saves the vector index; answers the
  // bytes reclaimed. HELVO-006 "storage compaction failed: {}" when compaction fails (nothing
  // saved); HELVO-011 when the save fails (the compaction stays, the change counter is kept).
  HelvoResult<std::uint64_t> compact_storage();
  // Counts a filter on a field without a secondary index in `counts` (the caller holds the write
  // lock of unindexed_filter_counts); answers the new count, or nothing when the field is new
  // and 1024 fields are counted already. Counts stop at the largest value.
  static std::optional<std::uint64_t> record_unindexed_filter_field(
      std::unordered_map<std::string, std::uint64_t>& counts, std::string_view field);

  // ---- database registration

  // HELVO-002 "Collection '{name}' not found" once the database deleted this collection: a copy
  // held past the deletion must neither write into nor answer from a directory that is gone.
  HelvoResult<void> check_live() const;
  // check_live, then the refusal of a collection opened read-only: "Collection '{name}' is
  // read-only: {why the open could not write} ..." (the system error's code kept).
  HelvoResult<void> check_writable() const;
  bool is_read_only() const { return read_only_cause != nullptr; }
  // Marks every copy deleted; the database does it when it removes the collection.
  void mark_deleted() const { deleted->store(true); }
  // The losses the last open accepted (helvodb/storage/open_report.h), each naming its file;
  // empty when the open kept everything.
  const std::vector<std::string>& open_warnings() const;

  // ---- the record

  std::filesystem::path path;
  std::shared_ptr<const std::vector<std::string>> open_losses;  // null: none
  // Why the open could not write, when it opened read-only (the system error); null: writable.
  std::shared_ptr<const IoError> read_only_cause;
  std::shared_ptr<ConfigFile> config_file;
  std::shared_ptr<Locked<CollectionLimits>> limits;
  std::shared_ptr<Locked<std::unique_ptr<MmapStorage>>> vector_storage;
  std::shared_ptr<Locked<std::unique_ptr<LogPayloadStorage>>> payload_storage;
  std::shared_ptr<Locked<std::unique_ptr<HnswIndex>>> index;
  // Vectors inserted since the vector index was last saved.
  std::shared_ptr<std::atomic<std::uint64_t>> index_changes;

  // In-memory codes per point id.
  std::shared_ptr<Locked<std::unordered_map<std::uint64_t, std::vector<std::uint8_t>>>> sq8_codes;
  std::shared_ptr<Locked<std::unordered_map<std::uint64_t, std::vector<std::uint8_t>>>>
      binary_codes;
  std::shared_ptr<Locked<std::optional<ProductQuantizer>>> pq_quantizer;
  std::shared_ptr<Locked<std::unordered_map<std::uint64_t, std::vector<std::uint16_t>>>> pq_codes;
  std::shared_ptr<Locked<std::vector<std::pair<std::uint64_t, std::vector<float>>>>>
      pq_training_buffer;

  std::shared_ptr<Locked<std::unique_ptr<Bm25Index>>> bm25;
  std::shared_ptr<Locked<LabelIndex>> label_index;
  std::shared_ptr<Locked<PropertyIndex>> property_index;
  std::shared_ptr<Locked<RangeIndex>> range_index;
  std::shared_ptr<OrderedPropertyIndex> node_property_index;  // locks of its own
  std::shared_ptr<CompositeGraphIndex> composite_index;       // locks of its own

  // The edge store, its log "edges.wal" and the edge property index; `edge_write_lock`
  // serialises edge additions from the log append to the store insertion.
  std::shared_ptr<GraphStore> graph;
  std::shared_ptr<std::mutex> edge_write_lock;
  std::shared_ptr<std::atomic<std::uint64_t>> edge_write_count;

  // By index name, byte-wise; the default index has the empty name.
  std::shared_ptr<Locked<std::map<std::string, std::unique_ptr<SparseIndex>>>> sparse_indexes;
  // By payload field; the map and each index carry their own locks.
  std::shared_ptr<SecondaryIndexes> secondary_indexes;

  std::shared_ptr<PendingVectorBuffer> pending_buffer;
  std::shared_ptr<WriterFirstGate> unindexed_gate = std::make_shared<WriterFirstGate>();
  std::shared_ptr<DeferredIndexer> deferred_indexer;       // null unless enabled
  std::shared_ptr<AsyncIndexBuilder> async_index_builder;  // null unless configured
  std::shared_ptr<Locked<std::optional<AutoReindexManager>>> auto_reindex;

  std::shared_ptr<GuardRails> guard_rails;
  std::shared_ptr<CollectionColumns> column_store;  // absent store when assembled
  // Points examined by full metadata scans since the column store was last built: the store is
  // built once scans have read as many points as the collection holds.
  std::shared_ptr<std::atomic<std::uint64_t>> scanned_points =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<PlannerStatsCache> stats_cache;
  std::shared_ptr<StatisticsFile> stats_file;  // its mutex orders every save of the file
  std::shared_ptr<Locked<std::unordered_map<std::string, std::uint64_t>>> unindexed_filter_counts;
  // The calendar clock of point expiry (tests replace it).
  WallClock wall_clock = system_wall_clock();
  std::shared_ptr<std::atomic<std::uint64_t>> write_version;
  std::shared_ptr<std::atomic<std::uint64_t>> stats_version;
  // Depth-first traversal counters (shared by every copy).
  std::shared_ptr<TraversalStats> traversal_stats = std::make_shared<TraversalStats>();
  // Set once the database deleted the collection (shared by every copy).
  std::shared_ptr<std::atomic<bool>> deleted = std::make_shared<std::atomic<bool>>(false);
  // Held by a data-change statement from its read of the points to its write (an UPDATE
  // rebuilds points from what it read), so statements never overwrite each other's writes.
  std::shared_ptr<std::mutex> statement_write_lock = std::make_shared<std::mutex>();

  // The query layer's caches.
  std::shared_ptr<Locked<std::unordered_map<std::string, MatchRunStats>>> match_stats;
  static constexpr std::size_t kMatchStatsCapacity = 100;
  std::shared_ptr<QueryMetrics> query_metrics;

  // The link of the open's pending vectors (start_pending_link); null when there were none.
  // Last, so that the last copy's destruction stops and joins the linker before it lets go of
  // anything else.
  struct PendingLink {
    std::mutex mutex;                 // held while linking
    std::atomic<bool> waiting{true};  // entries left to link
    std::atomic<bool> stop{false};
    std::thread worker;
    ~PendingLink();
  };
  std::shared_ptr<PendingLink> pending_link;

 private:
  void link_pending_locked(PendingLink& link);
};

// A shared, read-only handle on one open collection, as the database's registry holds it: a
// lookup hands it out without copying the collection's parts. A caller that writes through a
// non-const member copies the record (its parts are shared either way).
using CollectionHandle = std::shared_ptr<const Collection>;
// A handle on `collection` that does not own it, for a caller that keeps it alive while the
// handle is used (a resolver over collections the caller holds).
inline CollectionHandle borrow_collection(const Collection& collection) {
  return CollectionHandle(std::shared_ptr<const void>(), &collection);
}

// ---- point writes and reads: free helpers

// Whether a payload's "_helvo_expires_at" is a non-negative integer at or before `now_seconds`.
bool point_expired(const JsonValue* payload, std::uint64_t now_seconds);
// Stored payloads read under the payload store's lock, then one view of the column store: a
// point the store holds whole is rebuilt from its row (the store's columns found once for the
// reader), any other read from the payload log (an unreadable payload counts as none). Valid
// while the view is held.
class PayloadReader {
 public:
  PayloadReader(const LogPayloadStorage& payloads, const CollectionColumns::View& columns);
  std::optional<JsonValue> read(std::uint64_t id) const;
  // read of a point a lookup of the store named at row `named` (whole_row's check).
  std::optional<JsonValue> read(std::uint64_t id, std::uint64_t named) const;
  // The store, when present, for readers that test its rows first.
  const ColumnStore* store() const { return store_; }
  // The payload of `id` from its whole row `row` (the store's whole_row), else from the log.
  std::optional<JsonValue> read_row(std::uint64_t id, std::uint64_t row) const;
  // The payload of `id` from the store alone: false when the store does not hold it whole.
  bool read_whole(std::uint64_t id, std::optional<JsonValue>& out) const;
  // The cells of the whole row of `id` in the store (ColumnStore::read_row_cells over every
  // column): `partial` when the store does not hold the point whole or cannot read it so.
  RowForm read_cells(std::uint64_t id, std::vector<ColumnStore::RowCell>& out) const;

 private:
  const LogPayloadStorage* payloads_;
  const ColumnStore* store_;
  ColumnStore::FieldColumns every_;
};
// One read through a PayloadReader.
std::optional<JsonValue> read_point_payload(const LogPayloadStorage& payloads,
                                            const CollectionColumns::View& columns,
                                            std::uint64_t id);
// Whole seconds since the Unix epoch, 0 before it.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point now);

// A column name without its table qualifier: the text after the first '.', or the whole name.
std::string strip_table_qualifier(std::string_view column);

}  // namespace helvodb
