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
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "helvodb/collection/column_store.h"
#include "helvodb/collection/config.h"
#include "helvodb/collection/planner_statistics.h"
#include "helvodb/collection/secondary_index.h"
#include "helvodb/collection/statistics_file.h"
#include "helvodb/core/clock.h"
#include "helvodb/core/error.h"
#include "helvodb/core/guardrails.h"
#include "helvodb/core/json_values.h"
#include "helvodb/graph/graph_store.h"
#include "helvodb/graph/label_index.h"
#include "helvodb/graph/property_index.h"
#include "helvodb/index/deferred/deferred_indexer.h"
#include "helvodb/index/deferred/pending_vector_buffer.h"
#include "helvodb/index/hnsw/hnsw_index.h"
#include "helvodb/index/quantization/product_quantizer.h"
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

// Parsed query texts kept for reuse: up to 256 statements, evicted in second-chance order. The
// statement type belongs to the query layer, so entries are held type-erased here.
struct QueryParseCache {
  static constexpr std::size_t kCapacity = 256;
  struct Entry {
    std::string text;
    std::shared_ptr<const void> statement;
    bool referenced = false;
  };
  mutable std::mutex lock;
  std::deque<std::uint64_t> ring;  // text hashes in second-chance order
  std::unordered_map<std::uint64_t, std::vector<Entry>> entries;
  std::size_t count = 0;
  std::atomic<std::uint64_t> hits{0};
  std::atomic<std::uint64_t> misses{0};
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
  static HelvoResult<Collection> open(const std::filesystem::path& dir,
                                      MonotonicClock clock = system_monotonic_clock());

  // FLUSH: the configuration, the stores, the pending index work, the vector index once more
  // than 10,000 vectors went in since its last save, the graph sidecars (then "edges.wal" is
  // emptied) and the named sparse indexes. The first failure ends it.
  HelvoResult<void> flush();
  // "property_index.bin", "range_index.bin", then "edge_store.bin" and the emptied edge log.
  HelvoResult<void> persist_graph_sidecars();
  // Flush steps: the pending-vector buffer, the deferred indexer and the asynchronous index
  // builder drained into the vector index.
  void drain_deferred_indexer();
  void flush_deferred_indexer();
  HelvoResult<void> drain_async_index_builder();
  // Every sparse index's files, under the map's read lock; the first failure is answered.
  HelvoResult<void> save_sparse_indexes();
  // Installs the product quantiser of "codebook.pq" (with "rotation.opq") and encodes every
  // stored vector, unless one is installed.
  HelvoResult<void> restore_pq_quantizer();

  // A full copy of the configuration, taken under its read lock.
  CollectionConfig config() const { return config_file->config(); }
  // Writes the configuration to "config.json".
  HelvoResult<void> save_config() const { return config_file->save_config(); }
  GuardrailLimits guardrail_limits() const { return guard_rails->limits(); }
  const std::filesystem::path& dir() const { return path; }

  // ---- point writes and reads

  // ---- secondary indexes

  // ---- graph

  // ---- training and search

  // ---- flush full

  // ---- the record

  std::filesystem::path path;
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
  std::shared_ptr<DeferredIndexer> deferred_indexer;       // null unless enabled
  std::shared_ptr<AsyncIndexBuilder> async_index_builder;  // null unless configured
  std::shared_ptr<Locked<std::optional<AutoReindexManager>>> auto_reindex;

  std::shared_ptr<GuardRails> guard_rails;
  std::shared_ptr<CollectionColumns> column_store;  // absent store when assembled
  std::shared_ptr<PlannerStatsCache> stats_cache;
  std::shared_ptr<StatisticsFile> stats_file;  // its mutex orders every save of the file
  std::shared_ptr<Locked<std::unordered_map<std::string, std::uint64_t>>> unindexed_filter_counts;
  std::shared_ptr<std::atomic<std::uint64_t>> write_version;
  std::shared_ptr<std::atomic<std::uint64_t>> stats_version;

  // The query layer's caches.
  std::shared_ptr<QueryParseCache> query_cache;
  std::shared_ptr<Locked<std::unordered_map<std::string, MatchRunStats>>> match_stats;
  static constexpr std::size_t kMatchStatsCapacity = 100;
  std::shared_ptr<QueryMetrics> query_metrics;
};

}  // namespace helvodb
