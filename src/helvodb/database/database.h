#pragma once
// The handle on one database directory: its validated configuration, the exclusive lock on
// "helvodb.lock" held for as long as the handle lives, the registries of open collections (one
// per kind), the statistics ANALYZE computed, a counter of schema changes and the optional
// observer of creations and deletions.
//
// Opening validates the configuration, creates the directory, opens "helvodb.lock" (truncating
// it) and takes a non-blocking exclusive flock on it, so a second opener of the same directory,
// in this process or another, is refused with HELVO-031; then it registers every stored
// collection. A damaged collection is skipped with a warning and never keeps the database shut;
// its error is kept, and lookups of it answer that error (collection_unavailable), never a bare
// "not found". A collection folder that is a symbolic link is never opened.
// Dropping the last reference closes the lock file and so releases the directory.
//
// One instance per collection: creation, the lazy loads of the lookups, the start-up scan and
// deletion take the database's open mutex and look the name up again under it, so two callers
// never open or create the same collection twice. No registry lock is held while a collection
// operation runs, nor while the observer is called. Registry lock order: vector, graph,
// metadata-only, then the statistics cache.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "helvodb/collection/collection.h"
#include "helvodb/collection/config.h"
#include "helvodb/core/config.h"
#include "helvodb/core/error.h"
#include "helvodb/core/guardrails.h"
#include "helvodb/database/observer.h"
#include "helvodb/exec/parsed_query_cache.h"
#include "helvodb/exec/plan_cache.h"
#include "helvodb/filter/statistics.h"
#include "helvodb/helvoql/ast/plan.h"
#include "helvodb/helvoql/ast/query_tree.h"
#include "helvodb/helvoql/ast/values.h"

namespace helvodb::exec {
struct MatchRowText;
}  // namespace helvodb::exec

namespace helvodb {

inline constexpr std::string_view kLockFileName = "helvodb.lock";

// A hash of collection names seeded at random per map.
struct SeededNameHash {
  std::uint64_t seed = 0;
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const;
};

// A writable copy of a looked-up collection, for the members that are not const: the record is
// copied, its parts stay shared with the registry's collection.
inline std::optional<Collection> writable(const CollectionHandle& found) {
  if (!found) return std::nullopt;
  return *found;
}
inline HelvoResult<Collection> writable(HelvoResult<CollectionHandle> found) {
  if (!found) return std::unexpected(std::move(found).error());
  return **found;
}

class Database {
 public:
  // Opens `dir` with `config` (the default configuration when none). See the file comment.
  static HelvoResult<std::shared_ptr<Database>> open_with_config(
      const std::filesystem::path& dir, std::optional<HelvoConfig> config,
      std::shared_ptr<DatabaseObserver> observer);
  // The default configuration and no observer.
  static HelvoResult<std::shared_ptr<Database>> open(const std::filesystem::path& dir);

  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  // A clean close: every collection's vector index saved when it changed since its last save.
  ~Database();

  const std::filesystem::path& data_dir() const { return data_dir_; }
  const HelvoConfig& config() const { return *config_; }
  // Advanced after every creation and deletion, and once by the start-up scan when it
  // registered anything.
  std::uint64_t schema_epoch() const { return schema_epoch_.load(); }

  // ---- creation (admission, the collection's files, registration, the observer) ----
  // Name rules, then the name neither registered nor present on disk, then fewer registered
  // collections than `limits.max_collections`.
  HelvoResult<void> check_new_collection(std::string_view name) const;
  // A vector collection with HNSW parameters chosen by its dimension.
  HelvoResult<void> create_collection(std::string_view name, std::uint64_t dimension,
                                      DistanceMetric metric, StorageMode storage_mode);
  // A vector collection with the caller's parameters (their storage mode replaced by
  // `storage_mode`) and an optional PQ rescoring oversampling.
  HelvoResult<void> create_collection_with_params(
      std::string_view name, std::uint64_t dimension, DistanceMetric metric,
      StorageMode storage_mode, config_file::HnswParams params,
      std::optional<std::uint32_t> pq_rescore_oversampling);
  // A vector collection of a CREATE COLLECTION statement: M and ef_construction by dimension
  // unless given.
  HelvoResult<void> create_collection_with_overrides(std::string_view name, std::uint64_t dimension,
                                                     DistanceMetric metric,
                                                     StorageMode storage_mode,
                                                     std::optional<std::uint64_t> max_connections,
                                                     std::optional<std::uint64_t> ef_construction);
  HelvoResult<void> create_metadata_collection(std::string_view name);
  HelvoResult<void> create_graph_collection(std::string_view name, const GraphSchema& schema);
  HelvoResult<void> create_graph_collection_with_embeddings(std::string_view name,
                                                            const GraphSchema& schema,
                                                            std::uint64_t dimension,
                                                            DistanceMetric metric);

  // ---- lookups: a registered collection, or one found on disk and opened now ----
  // Each answers the registry's own handle (null when none): no copy of the collection.
  CollectionHandle get_vector_collection(std::string_view name);
  CollectionHandle get_graph_collection(std::string_view name);
  CollectionHandle get_metadata_collection(std::string_view name);
  std::optional<std::pair<CollectionKind, CollectionHandle>> get_any_collection(
      std::string_view name);
  // Registered in any registry (never loads).
  bool contains_collection(std::string_view name) const;
  // The write and statistics generations of a registered collection, read in place under the
  // registry's lock (no copy of the collection); (0, 0) when none is registered.
  std::pair<std::uint64_t, std::uint64_t> registered_generations(std::string_view name) const;
  // Why no collection `name` is at hand: the error its last open failed with (the file it could
  // not read or the full disk, with the file), else HELVO-002. The lookups above answer nothing
  // for a collection that failed to open; callers answer this instead of "not found".
  HelvoError collection_unavailable(std::string_view name) const;
  // Whether the last open of `name` failed (collection_unavailable answers its error).
  bool has_open_failure(std::string_view name) const;
  // The names of the registered collections, sorted byte-wise.
  std::vector<std::string> list_collections() const;
  // The registered collections of one kind, in the registry's own order.
  std::vector<CollectionHandle> registered_collections(CollectionKind kind) const;
  // Removes the collection's directory, unregisters it and tells the observer; a collection
  // whose open failed (has_open_failure) is removed too. Clones of the collection held
  // elsewhere answer HELVO-002 from then on.
  HelvoResult<void> delete_collection(std::string_view name);
  // Stores `limits` in every open collection.
  void update_guardrails(const GuardrailLimits& limits);
  // "config.json" of a valid name, read and parsed, or nothing.
  std::optional<CollectionConfig> read_collection_config(std::string_view name) const;
  // Payload fields with a secondary index in the registered collection (empty when unknown).
  std::set<std::string> indexed_fields(std::string_view name) const;
  std::optional<std::uint64_t> collection_write_version(std::string_view name) const;
  std::optional<std::uint64_t> collection_stats_version(std::string_view name) const;

  // ---- statistics computed by ANALYZE, read by EXPLAIN ----
  void store_collection_stats(std::string_view name, CollectionStats stats);
  std::optional<CollectionStats> collection_stats(std::string_view name) const;

  // Stores the configured limits in `collection`: every registered collection enforces them.
  void apply_limits(const Collection& collection) const;

  // ---- HelvoQL statements (database_query.cpp, statement_*.cpp)

  // The one entry of a parsed statement: uncorrelated scalar subqueries run and replaced (the
  // rewritten copy runs through this entry again), feature validation (HELVO-010 with its
  // text), then the statement executor, or for a SELECT its execution and, when its plan was
  // not cached, the plan recorded. The query is not changed.
  HelvoResult<std::vector<SearchResult>> execute_query(const helvoql::Query& query,
                                                       const helvoql::QueryParameters& parameters);
  // A statement parsed by this database from its text (through its parse cache), and run the
  // same way with its plan's key found by that text: a repeated text skips building the
  // statement's canonical form while no generation it reads has moved.
  class ParsedStatement {
   public:
    const helvoql::Query& query() const { return *query_; }
    std::string_view text() const { return text_; }

   private:
    friend class Database;
    std::shared_ptr<const helvoql::Query> query_;
    std::string text_;
  };
  helvoql::ParseResult<ParsedStatement> parse_statement(std::string_view text);
  // A MATCH statement among them writes its rows to `text` when given (see MatchRowText).
  HelvoResult<std::vector<SearchResult>> execute_query(const ParsedStatement& statement,
                                                       const helvoql::QueryParameters& parameters,
                                                       exec::MatchRowText* text = nullptr);
  // The vector, then the graph, then the metadata-only collection of that name; HELVO-002.
  HelvoResult<CollectionHandle> resolve_collection(std::string_view name);
  // "graph", "metadata" or "vector" (asked in that order), or nothing.
  std::optional<std::string> collection_kind(std::string_view name);
  // ANALYZE: statistics computed, cached, saved as "collection.stats.json", then the
  // collection's statistics generation advanced.
  HelvoResult<CollectionStats> analyze_collection(std::string_view name);
  // The cached statistics, else "collection.stats.json" read and cached; nothing when the file
  // is absent. HELVO-034 for a bad name, HELVO-011 for a failed read, HELVO-012 for bad JSON.
  HelvoResult<std::optional<CollectionStats>> load_collection_stats(std::string_view name);
  // The plan-cache key of a statement with its parameters under the current generations.
  exec::PlanCacheKey compute_plan_cache_key(const helvoql::Query& query,
                                            const helvoql::QueryParameters& parameters = {}) const;
  // The same key, found by the statement's source text when it is given (the exact text `query`
  // was parsed from) and its generations are unchanged, else built and filed under that text.
  std::shared_ptr<const exec::PlanCacheKey> statement_plan_cache_key(
      const helvoql::Query& query, const helvoql::QueryParameters& parameters,
      std::string_view source) const;
  // EXPLAIN: the cached plan with its reuse count, or a fresh one (not stored).
  HelvoResult<helvoql::QueryPlan> explain_query(const helvoql::Query& query,
                                                const helvoql::QueryParameters& parameters = {});
  // The plan from the statistics and indexes, with the plan the ordinary SELECT path runs with
  // these parameters (`planned`, else planned now as the run plans it); never fails.
  helvoql::QueryPlan execute_explain(const helvoql::Query& query,
                                     const helvoql::QueryParameters& parameters = {},
                                     const exec::PlannedSelect* planned = nullptr);
  exec::PlanCache& plan_cache() { return plan_cache_; }

 private:
  // The registry owns each collection; lookups share it read-only (see CollectionHandle), the
  // database itself writes through it only to save the index on close.
  using Registry =
      std::unordered_map<std::string, std::shared_ptr<Collection>, SeededNameHash, std::equal_to<>>;
  struct RegistrySlot {
    mutable std::shared_mutex lock;
    Registry map;
  };

  Database(std::filesystem::path dir, tavlo::UniqueFd lock_file,
           std::shared_ptr<const HelvoConfig> config, std::shared_ptr<DatabaseObserver> observer);

  // Registers every collection stored in the directory; called once, before the handle is
  // shared.
  HelvoResult<void> load_collections();
  RegistrySlot& registry(CollectionKind kind);
  const RegistrySlot& registry(CollectionKind kind) const;
  CollectionHandle find_registered(CollectionKind kind, std::string_view name) const;
  std::optional<std::pair<CollectionKind, CollectionHandle>> find_any_registered(
      std::string_view name) const;
  CollectionHandle lazy_load(CollectionKind kind, std::string_view name);
  // Admission, Collection::create in the collection's directory, registration and the
  // observer, all under the open mutex but the observer.
  HelvoResult<void> create_and_register(std::string_view name, CollectionConfig config,
                                        NewCollectionInfo info,
                                        std::optional<std::uint64_t> capped_dimension);
  HelvoResult<void> check_dimension_cap(std::uint64_t dimension) const;

  const std::filesystem::path data_dir_;
  const tavlo::UniqueFd lock_file_;
  const std::shared_ptr<const HelvoConfig> config_;
  RegistrySlot vector_collections_;
  RegistrySlot graph_collections_;
  RegistrySlot metadata_collections_;
  mutable std::shared_mutex stats_lock_;
  std::unordered_map<std::string, CollectionStats, SeededNameHash, std::equal_to<>>
      collection_stats_;  // guarded by stats_lock_
  const std::shared_ptr<DatabaseObserver> observer_;
  std::atomic<std::uint64_t> schema_epoch_{0};
  // Serialises creation, lazy loads, the start-up scan and deletion (see the file comment).
  std::mutex open_mutex_;
  // The error of the last failed open of each collection that is not registered.
  mutable std::mutex failures_lock_;
  std::unordered_map<std::string, HelvoError, SeededNameHash, std::equal_to<>>
      open_failures_;  // guarded by failures_lock_
  void record_open_failure(std::string_view name, const HelvoError& error);
  void clear_open_failure(std::string_view name);
  HelvoResult<std::vector<SearchResult>> execute_query(const helvoql::Query& query,
                                                       const helvoql::QueryParameters& parameters,
                                                       std::string_view source,
                                                       exec::MatchRowText* text);
  // Plans of the SELECTs that ran, for EXPLAIN (synchronised by itself).
  exec::PlanCache plan_cache_;
  // Source texts to their plan-cache keys, and the texts' parsed statements.
  mutable exec::StatementKeys statement_keys_;
  exec::ParsedQueryCache parsed_statements_;
};

}  // namespace helvodb
