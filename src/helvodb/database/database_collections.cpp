// Creation, lookup, listing and deletion of a database's collections.

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "helvodb/core/log.h"
#include "helvodb/database/collection_name.h"
#include "helvodb/database/database.h"
#include "helvodb/storage/file_ops.h"

namespace helvodb {

namespace fs = std::filesystem;

namespace {

// Whether `path` names anything, a symbolic link itself included.
bool entry_exists(const fs::path& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling symbolic link still counts as an entry. Any failure
  // of the call, not just a missing path, reads as absent.
  return ::lstat(path.c_str(), &st) == 0;
}

// The index parameters "config.json" records; nothing (the automatic ones) when it has none.
std::optional<HnswParams> index_params_of(const CollectionConfig& config) {
  // Only the callers that set hnsw_params in their configuration get explicit parameters. The
  // others pass nullopt on to Collection::create.
  if (!config.hnsw_params) return std::nullopt;
  const config_file::HnswParams& c = *config.hnsw_params;
  HnswParams p;
  p.max_connections = c.max_connections;
  p.ef_construction = c.ef_construction;
  p.max_elements = c.max_elements;
  p.alpha = c.alpha;
  p.storage_mode = c.storage_mode;
  return p;
}

// The part every kind of collection shares. Dimension, metric, storage mode, graph schema and
// metadata_only are left for the caller to set, since collection_kind_of later reads the kind from
// the finished configuration.
CollectionConfig base_config(std::string_view name) {
  CollectionConfig c;
  c.name = std::string(name);
  c.point_count = 0;
  c.schema_version = kCurrentSchemaVersion;
  // A starting value: the creators that take index parameters replace it, with nullopt if need be.
  c.pq_rescore_oversampling = 4;
  return c;
}

// Leaves hnsw_params unset, so a configuration used as it comes from here gets the automatic index
// parameters. Callers with their own add them afterwards.
CollectionConfig vector_config(std::string_view name, std::uint64_t dimension,
                               DistanceMetric metric, StorageMode storage_mode) {
  CollectionConfig c = base_config(name);
  c.dimension = dimension;
  c.metric = metric;
  c.storage_mode = storage_mode;
  return c;
}

}  // namespace

// ---- admission ----

HelvoResult<void> Database::check_new_collection(std::string_view name) const {
  // The name becomes a path component below, so it has to be valid before data_dir_ is joined with
  // it.
  if (auto valid = validate_collection_name(name); !valid) return valid;
  if (contains_collection(name)) return helvo_fail(herr::CollectionExists{std::string(name)});
  // A folder may exist without being registered, for example when it failed to open. Refusing the
  // name here keeps creation from writing into files that are already there.
  if (entry_exists(data_dir_ / name)) return helvo_fail(herr::CollectionExists{std::string(name)});
  std::uint64_t registered = 0;
  {
    // The three locks are held together so the sum describes one moment. They are taken in the
    // same order as in list_collections, and released before the limit is judged.
    std::shared_lock v(vector_collections_.lock);
    std::shared_lock g(graph_collections_.lock);
    std::shared_lock m(metadata_collections_.lock);
    registered = vector_collections_.map.size() + graph_collections_.map.size() +
                 metadata_collections_.map.size();
  }
  const std::uint64_t limit = config_->limits.max_collections;
  // The new collection is not yet in the count, so the test is strict: with a limit of 10, 9
  // registered collections admit a tenth, and 10 refuse an eleventh.
  if (registered < limit) return {};
  return helvo_fail(herr::GuardRail{"max_collections limit reached (" + std::to_string(registered) +
                                    " / " + std::to_string(limit) +
                                    "); raise `limits.max_collections` in HelvoConfig to create "
                                    "more"});
}

HelvoResult<void> Database::check_dimension_cap(std::uint64_t dimension) const {
  const std::uint64_t cap = config_->limits.max_dimensions;
  // The cap itself is allowed: with a cap of 1000, dimension 1000 passes and 1001 is refused. Zero
  // passes this check whatever the cap is.
  if (dimension == 0 || dimension <= cap) return {};
  return helvo_fail(herr::GuardRail{"vector dimension " + std::to_string(dimension) +
                                    " exceeds configured max_dimensions cap of " +
                                    std::to_string(cap) +
                                    "; raise `limits.max_dimensions` in HelvoConfig to allow "
                                    "larger vectors"});
}

// ---- creation ----

HelvoResult<void> Database::create_and_register(std::string_view name, CollectionConfig config,
                                                NewCollectionInfo info,
                                                std::optional<std::uint64_t> capped_dimension) {
  // Worked out now because config is moved into Collection::create further down and must not be
  // read after that.
  const CollectionKind kind = collection_kind_of(config);
  {
    // Held from the admission check until the collection is registered, so two callers creating
    // the same name cannot both pass the check. lazy_load and delete_collection take the same
    // mutex, so neither can act on the folder while it is half written.
    std::lock_guard open(open_mutex_);
    if (auto admitted = check_new_collection(name); !admitted) return admitted;
    // Collections without vectors pass nullopt and skip the cap.
    if (capped_dimension) {
      if (auto capped = check_dimension_cap(*capped_dimension); !capped) return capped;
    }
    // A failed creation removes what it wrote, so the name stays free.
    std::optional<HnswParams> params = index_params_of(config);
    // Checked before Collection::create, so refused parameters leave nothing on disk.
    if (params) {
      if (auto valid = params->validate(); !valid) return valid;
    }
    auto created = Collection::create(data_dir_ / name, std::move(config), params);
    if (!created) return helvo_fail(std::move(created).error());
    // The limits go on before the collection enters the registry, because from then on other
    // threads can find and use it.
    apply_limits(*created);
    // An earlier collection of this name may have failed to open and had its folder removed since.
    // Its error must not outlive the new, working collection.
    clear_open_failure(name);
    RegistrySlot& r = registry(kind);
    std::unique_lock write(r.lock);
    r.map.insert_or_assign(std::string(name), std::make_shared<Collection>(std::move(*created)));
  }
  // The inner block has ended, so neither open_mutex_ nor the registry lock is held while the
  // observer runs.
  if (observer_) observer_->on_collection_created(std::string(name), info);
  // Plan cache keys are made with the schema epoch, so plans filed before this creation stop
  // matching.
  schema_epoch_.fetch_add(1);
  return {};
}

HelvoResult<void> Database::create_collection(std::string_view name, std::uint64_t dimension,
                                              DistanceMetric metric, StorageMode storage_mode) {
  // The dimension is passed once more as the last argument, which is what makes
  // create_and_register apply the cap.
  return create_and_register(name, vector_config(name, dimension, metric, storage_mode),
                             newinfo::Vector{dimension, metric, storage_mode}, dimension);
}

HelvoResult<void> Database::create_collection_with_params(
    std::string_view name, std::uint64_t dimension, DistanceMetric metric, StorageMode storage_mode,
    config_file::HnswParams params, std::optional<std::uint32_t> pq_rescore_oversampling) {
  // The separate argument wins over whatever mode params carried, so the collection and its index
  // record the same storage mode.
  params.storage_mode = storage_mode;
  CollectionConfig config = vector_config(name, dimension, metric, storage_mode);
  // Overwrites the default of base_config even when the caller gave nothing, so nullopt is
  // recorded as nullopt and not as 4.
  config.pq_rescore_oversampling = pq_rescore_oversampling;
  config.hnsw_params = params;
  return create_and_register(name, std::move(config),
                             newinfo::Vector{dimension, metric, storage_mode}, dimension);
}

HelvoResult<void> Database::create_collection_with_overrides(
    std::string_view name, std::uint64_t dimension, DistanceMetric metric, StorageMode storage_mode,
    std::optional<std::uint64_t> max_connections, std::optional<std::uint64_t> ef_construction) {
  // Each override falls back on its own to the automatic value for this dimension. With
  // max_connections 32 and no ef_construction, the index gets 32 and the automatic
  // ef_construction. Even with neither given, the parameters are written out explicitly, unlike in
  // create_collection.
  const HnswParams automatic = HnswParams::automatic(dimension);
  config_file::HnswParams params{
      .max_connections = max_connections.value_or(automatic.max_connections),
      .ef_construction = ef_construction.value_or(automatic.ef_construction),
      .max_elements = automatic.max_elements,
      .storage_mode = storage_mode,
      .alpha = automatic.alpha};
  CollectionConfig config = vector_config(name, dimension, metric, storage_mode);
  config.pq_rescore_oversampling = std::nullopt;
  config.hnsw_params = params;
  return create_and_register(name, std::move(config),
                             newinfo::Vector{dimension, metric, storage_mode}, dimension);
}

HelvoResult<void> Database::create_metadata_collection(std::string_view name) {
  CollectionConfig config = base_config(name);
  config.metadata_only = true;
  // There are no vectors, hence no dimension to hold against the cap.
  return create_and_register(name, std::move(config), newinfo::MetadataOnly{}, std::nullopt);
}

HelvoResult<void> Database::create_graph_collection(std::string_view name,
                                                    const GraphSchema& schema) {
  CollectionConfig config = base_config(name);
  config.graph_schema = schema;
  // The observer is told of no dimension. The metric beside it only fills the field, as the
  // configuration sets none here.
  return create_and_register(name, std::move(config),
                             newinfo::Graph{std::nullopt, DistanceMetric::Cosine, schema},
                             std::nullopt);
}

HelvoResult<void> Database::create_graph_collection_with_embeddings(std::string_view name,
                                                                    const GraphSchema& schema,
                                                                    std::uint64_t dimension,
                                                                    DistanceMetric metric) {
  CollectionConfig config = base_config(name);
  config.dimension = dimension;
  config.metric = metric;
  config.graph_schema = schema;
  // The same number goes into both dimension fields, and as the last argument below it is also
  // held against the cap.
  config.embedding_dimension = dimension;
  return create_and_register(name, std::move(config), newinfo::Graph{dimension, metric, schema},
                             dimension);
}

// ---- lookups ----

CollectionHandle Database::find_registered(CollectionKind kind, std::string_view name) const {
  const RegistrySlot& r = registry(kind);
  // Looks in memory only and never opens files. The returned handle shares ownership, so the
  // collection stays alive for the caller even if delete_collection erases it from the map after
  // the lock is gone.
  std::shared_lock read(r.lock);
  auto it = r.map.find(name);
  if (it == r.map.end()) return nullptr;
  return it->second;
}

std::pair<std::uint64_t, std::uint64_t> Database::registered_generations(
    std::string_view name) const {
  // Gives the write version first and the statistics version second, for use in plan cache keys. A
  // name that is not registered yields {0, 0} and is not loaded for the purpose.
  for (CollectionKind kind :
       {CollectionKind::Vector, CollectionKind::Graph, CollectionKind::MetadataOnly}) {
    const RegistrySlot& r = registry(kind);
    std::shared_lock read(r.lock);
    if (auto it = r.map.find(name); it != r.map.end()) {
      return {it->second->write_version->load(), it->second->stats_version->load()};
    }
  }
  return {0, 0};
}

std::optional<std::pair<CollectionKind, CollectionHandle>> Database::find_any_registered(
    std::string_view name) const {
  for (CollectionKind kind :
       {CollectionKind::Vector, CollectionKind::Graph, CollectionKind::MetadataOnly}) {
    if (auto found = find_registered(kind, name)) return std::pair{kind, std::move(found)};
  }
  return std::nullopt;
}

std::optional<CollectionConfig> Database::read_collection_config(std::string_view name) const {
  // Every obstacle gives the same nullopt: a bad name, no file, a failed read or text that does
  // not parse. Callers cannot tell them apart.
  if (!validate_collection_name(name)) return std::nullopt;
  const fs::path file = data_dir_ / name / kConfigFileName;
  if (!file_ops::exists(file)) return std::nullopt;
  auto text = file_ops::read_whole_file(file);
  if (!text || !*text) return std::nullopt;
  auto parsed = collection_config_from_json(**text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

CollectionHandle Database::lazy_load(CollectionKind kind, std::string_view name) {
  // The common case, a collection already open, is answered without waiting for open_mutex_, which
  // may be held during a slow open or delete.
  if (auto found = find_registered(kind, name)) return found;
  std::lock_guard open(open_mutex_);
  // Another caller may have opened it while this one waited.
  if (auto found = find_registered(kind, name)) return found;
  auto config = read_collection_config(name);
  // Without a usable configuration no failure is recorded, so collection_unavailable goes on to
  // report the name as not found unless an earlier open failed.
  if (!config) return nullptr;
  // Each lookup loads only its own kind, decided as the scan decides it, so a configuration
  // with a graph schema and metadata_only is a graph collection and registered once.
  if (collection_kind_of(*config) != kind) return nullptr;
  auto opened = Collection::open(data_dir_ / name);
  if (!opened) {
    // The error is kept for collection_unavailable to report, and it lets delete_collection accept
    // the name. It does not block later attempts: the next lookup tries to open the folder again.
    record_open_failure(name, opened.error());
    return nullptr;
  }
  clear_open_failure(name);
  apply_limits(*opened);
  // The same object goes into the map and back to the caller, so both see one set of versions and
  // indexes.
  auto shared = std::make_shared<Collection>(std::move(*opened));
  RegistrySlot& r = registry(kind);
  std::unique_lock write(r.lock);
  r.map.insert_or_assign(std::string(name), shared);
  return shared;
}

CollectionHandle Database::get_vector_collection(std::string_view name) {
  return lazy_load(CollectionKind::Vector, name);
}

CollectionHandle Database::get_graph_collection(std::string_view name) {
  return lazy_load(CollectionKind::Graph, name);
}

CollectionHandle Database::get_metadata_collection(std::string_view name) {
  return lazy_load(CollectionKind::MetadataOnly, name);
}

std::optional<std::pair<CollectionKind, CollectionHandle>> Database::get_any_collection(
    std::string_view name) {
  // Registered under any kind: found without reading any "config.json" (a later kind's
  // collection would otherwise cost the earlier kinds' lazy-load reads on every lookup).
  if (auto found = find_any_registered(name)) return found;
  // At most one kind matches the configuration. For a metadata collection not yet open, the vector
  // and graph rounds read its configuration and decline, and the third opens it.
  for (CollectionKind kind :
       {CollectionKind::Vector, CollectionKind::Graph, CollectionKind::MetadataOnly}) {
    if (auto found = lazy_load(kind, name)) return std::pair{kind, std::move(found)};
  }
  return std::nullopt;
}

void Database::record_open_failure(std::string_view name, const HelvoError& error) {
  std::lock_guard lock(failures_lock_);
  open_failures_.insert_or_assign(std::string(name), error);
}

void Database::clear_open_failure(std::string_view name) {
  std::lock_guard lock(failures_lock_);
  // A name without a recorded failure is left alone, so callers need not check first.
  if (auto it = open_failures_.find(name); it != open_failures_.end()) open_failures_.erase(it);
}

HelvoError Database::collection_unavailable(std::string_view name) const {
  std::lock_guard lock(failures_lock_);
  // Meant for use after a lookup came back empty: a recorded open error explains more than a plain
  // not-found. The error is returned as a copy, valid after the lock is released.
  if (auto it = open_failures_.find(name); it != open_failures_.end()) return it->second;
  return herr::CollectionNotFound{std::string(name)};
}

bool Database::has_open_failure(std::string_view name) const {
  std::lock_guard lock(failures_lock_);
  return open_failures_.find(name) != open_failures_.end();
}

bool Database::contains_collection(std::string_view name) const {
  return find_any_registered(name).has_value();
}

std::vector<CollectionHandle> Database::registered_collections(CollectionKind kind) const {
  const RegistrySlot& slot = registry(kind);
  std::shared_lock read(slot.lock);
  // The handles are copied out so that callers can work through them without holding the registry
  // lock.
  std::vector<CollectionHandle> out;
  out.reserve(slot.map.size());
  for (const auto& [name, collection] : slot.map) out.push_back(collection);
  return out;
}

std::vector<std::string> Database::list_collections() const {
  std::vector<std::string> names;
  {
    // All three are held at once, so a collection created or deleted meanwhile cannot make the
    // list mix two states.
    std::shared_lock v(vector_collections_.lock);
    std::shared_lock g(graph_collections_.lock);
    std::shared_lock m(metadata_collections_.lock);
    for (const Registry* map :
         {&vector_collections_.map, &graph_collections_.map, &metadata_collections_.map}) {
      for (const auto& [name, collection] : *map) names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  // unique drops only neighbouring duplicates, which is why the sort comes first: b, a, b becomes
  // a, b, b and then a, b.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// ---- deletion ----

HelvoResult<void> Database::delete_collection(std::string_view name) {
  // Must come before the path is built, because remove_all deletes everything beneath that path.
  if (auto valid = validate_collection_name(name); !valid) return valid;
  {
    // Keeps lazy_load from reopening the folder, and a creation from reusing the name, until
    // files, registry entry and statistics are all gone.
    std::lock_guard open(open_mutex_);
    // A collection whose files failed to open is still the database's: its folder is removed
    // like any other, so that a damaged collection can be let go of and its name used again.
    if (!contains_collection(name) && !has_open_failure(name)) {
      return helvo_fail(herr::CollectionNotFound{std::string(name)});
    }
    const fs::path dir = data_dir_ / name;
    // A folder that has already vanished is no error: the steps below still unregister the name.
    if (entry_exists(dir)) {
      // remove_all removes a symbolic link itself, never what it points to.
      std::error_code ec;
      fs::remove_all(dir, ec);
      // The files go first and the registry after. On failure the name stays registered, or keeps
      // its recorded open failure, so the deletion can be called again.
      if (ec) return helvo_fail(HelvoError::io(IoError::from_errno(ec.value())));
    }
    for (CollectionKind kind :
         {CollectionKind::Vector, CollectionKind::Graph, CollectionKind::MetadataOnly}) {
      RegistrySlot& r = registry(kind);
      std::unique_lock write(r.lock);
      auto it = r.map.find(name);
      if (it == r.map.end()) continue;
      // Handles given out earlier keep the object alive after the erase, so it is marked before it
      // leaves the map.
      it->second->mark_deleted();
      r.map.erase(it);
    }
    clear_open_failure(name);
    std::unique_lock stats(stats_lock_);
    // Statistics are cached by name alone. Left here, they would be served by
    // load_collection_stats for a new collection created under the same name.
    if (auto it = collection_stats_.find(name); it != collection_stats_.end()) {
      collection_stats_.erase(it);
    }
  }
  if (observer_) observer_->on_collection_deleted(std::string(name));
  schema_epoch_.fetch_add(1);
  return {};
}

// ---- registry queries ----

void Database::update_guardrails(const GuardrailLimits& limits) {
  for (CollectionKind kind :
       {CollectionKind::Vector, CollectionKind::Graph, CollectionKind::MetadataOnly}) {
    RegistrySlot& r = registry(kind);
    // A shared lock is enough: the map itself does not change, only the guard rails inside each
    // collection.
    std::shared_lock read(r.lock);
    for (auto& [name, collection] : r.map) collection->guard_rails->set_limits(limits);
  }
}

std::set<std::string> Database::indexed_fields(std::string_view name) const {
  auto found = find_any_registered(name);
  // An unregistered name and a collection without secondary indexes both give an empty set.
  if (!found) return {};
  return found->second->secondary_indexes->names();
}

std::optional<std::uint64_t> Database::collection_write_version(std::string_view name) const {
  auto found = find_any_registered(name);
  // Unlike registered_generations, this tells an unregistered collection (nullopt) from one whose
  // version is 0.
  if (!found) return std::nullopt;
  return found->second->write_version->load();
}

std::optional<std::uint64_t> Database::collection_stats_version(std::string_view name) const {
  auto found = find_any_registered(name);
  if (!found) return std::nullopt;
  return found->second->stats_version->load();
}

void Database::store_collection_stats(std::string_view name, CollectionStats stats) {
  std::unique_lock write(stats_lock_);
  collection_stats_.insert_or_assign(std::string(name), std::move(stats));
}

std::optional<CollectionStats> Database::collection_stats(std::string_view name) const {
  // Answers from memory alone; load_collection_stats is the one that falls back to the file. The
  // caller gets a copy, so a later store cannot change it.
  std::shared_lock read(stats_lock_);
  auto it = collection_stats_.find(name);
  if (it == collection_stats_.end()) return std::nullopt;
  return it->second;
}

}  // namespace helvodb
