#pragma once
// A collection's persistent configuration ("config.json"): the records, their strict reader
// and their pretty writer, and the save of the file beside the collection's other files.
//
// The reader takes each record in its object form (keys matched exactly, unknown keys skipped
// with their values, a key given twice refused, the first missing required key named) or its
// positional array form, and refuses anything after the top-level value. The writer puts every
// member on its own line with two spaces per level and no final newline; it refuses a float
// that is not finite rather than write a file its own reader would refuse.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "helvodb/core/error.h"
#include "helvodb/core/options.h"
#include "records/read_error.h"

namespace helvodb {

enum class PropertyType : std::uint8_t { String, Integer, Float, Boolean, Vector };

struct NodeType {
  std::string name;
  std::unordered_map<std::string, PropertyType> properties;
  bool operator==(const NodeType&) const = default;
};

struct EdgeType {
  std::string name;
  std::string from_type;
  std::string to_type;
  std::unordered_map<std::string, PropertyType> properties;
  bool operator==(const EdgeType&) const = default;
};

// The node and edge types a graph collection admits; not enforced when `schemaless`.
struct GraphSchema {
  bool schemaless = false;
  std::vector<NodeType> node_types;
  std::vector<EdgeType> edge_types;
  bool operator==(const GraphSchema&) const = default;

  // The checks of graph writes (graph_schema.cpp); failures are HELVO-017. Names compare
  // bytewise, and of several edge types with one name only the first declared counts.
  bool has_node_type(std::string_view name) const;
  HelvoResult<void> validate_node_type(std::string_view label) const;
  HelvoResult<void> validate_edge(std::string_view label, std::string_view source_type,
                                  std::string_view target_type) const;
};

// The index settings as "config.json" stores them: the index layer has records of the same
// names with its own defaults, so the file's forms live in a namespace of their own.
namespace config_file {

struct HnswParams {
  std::uint64_t max_connections = 0;
  std::uint64_t ef_construction = 0;
  std::uint64_t max_elements = 0;
  StorageMode storage_mode = StorageMode::Full;
  float alpha = 1.2F;
  bool operator==(const HnswParams&) const = default;
};

struct DeferredIndexerConfig {
  bool enabled = false;
  std::uint64_t merge_threshold = 1024;
  std::uint64_t max_buffer_age_ms = 5000;
  bool operator==(const DeferredIndexerConfig&) const = default;
};

struct AsyncIndexBuilderConfig {
  std::uint64_t merge_threshold = 10000;
  std::optional<std::uint64_t> segment_count;
  bool operator==(const AsyncIndexBuilderConfig&) const = default;
};

}  // namespace config_file

struct AutoReindexConfig {
  bool enabled = true;
  double param_divergence_threshold = 1.5;
  std::uint64_t min_size_for_reindex = 10000;
  double max_latency_regression_percent = 10.0;
  double max_recall_regression_percent = 2.0;
  // The file keeps whole seconds only; a fraction is dropped on writing.
  std::chrono::nanoseconds cooldown = std::chrono::seconds(3600);
  bool operator==(const AutoReindexConfig&) const = default;
};

struct StreamingConfig {
  std::uint64_t buffer_size = 10000;
  std::uint64_t batch_size = 128;
  std::uint64_t flush_interval_ms = 50;
  bool operator==(const StreamingConfig&) const = default;
};

// The schema version every new collection records; opening refuses anything newer.
inline constexpr std::uint32_t kCurrentSchemaVersion = 2;

struct CollectionConfig {
  std::string name;
  std::uint64_t dimension = 0;
  DistanceMetric metric = DistanceMetric::Cosine;
  std::uint64_t point_count = 0;
  std::uint32_t schema_version = 1;  // what a file without the key means
  StorageMode storage_mode = StorageMode::Full;
  bool metadata_only = false;
  std::optional<GraphSchema> graph_schema;
  std::optional<std::uint64_t> embedding_dimension;
  // A file without the key means 4; an explicit null means none and is written back as null.
  std::optional<std::uint32_t> pq_rescore_oversampling = 4;
  std::optional<config_file::HnswParams> hnsw_params;
  std::optional<config_file::DeferredIndexerConfig> deferred_indexing;
  std::optional<config_file::AsyncIndexBuilderConfig> async_index_builder;
  std::optional<AutoReindexConfig> auto_reindex_config;
  std::optional<StreamingConfig> streaming_config;
  // Payload fields with a secondary index. Written sorted and without repeats whatever the
  // order held here; the reader gives them that way.
  std::vector<std::string> indexed_fields;
  bool operator==(const CollectionConfig&) const = default;
};

// The file spellings ("Cosine", "sq8", "integer"): the only ones the file knows.
std::string_view distance_metric_name(DistanceMetric m);
std::string_view storage_mode_name(StorageMode m);
std::string_view property_type_name(PropertyType t);

// Reads the whole text of a configuration file; the error carries line and column.
std::expected<CollectionConfig, tavlo::records::ReadError> collection_config_from_json(
    std::string_view text);
// Reads a graph schema on its own (a command's request carries one in the same form).
std::expected<GraphSchema, tavlo::records::ReadError> graph_schema_from_json(std::string_view text);

// The file's bytes. Fails (HELVO-012) when a float is not finite.
HelvoResult<std::string> collection_config_to_json(const CollectionConfig& config);

// The file name inside a collection directory, and the temporary of the earlier save (a save
// now writes through atomic_write_file; the open removes either kind of leftover).
inline constexpr std::string_view kConfigFileName = "config.json";
inline constexpr std::string_view kConfigTempFileName = "config.json.tmp";

// Reads "config.json" of `dir`: HELVO-011 when the file cannot be read, HELVO-012 with the
// reader's description when it cannot be parsed.
HelvoResult<CollectionConfig> load_config(const std::filesystem::path& dir);

// A collection's configuration as it is held beside its files: read under a shared lock,
// changed under an exclusive one, and saved one save at a time.
class ConfigFile {
 public:
  ConfigFile(std::filesystem::path dir, CollectionConfig config)
      : dir_(std::move(dir)), config_(std::move(config)) {}

  CollectionConfig config() const {
    std::shared_lock lock(lock_);
    return config_;
  }
  // What `fn` answers of the configuration, read under the lock without copying it.
  template <class Fn>
  auto read(Fn&& fn) const {
    std::shared_lock lock(lock_);
    return fn(std::as_const(config_));
  }
  template <class Fn>
  void update(Fn&& fn) {
    std::unique_lock lock(lock_);
    fn(config_);
  }

  // Writes the configuration to "config.json.tmp", flushes it, renames it over "config.json"
  // and flushes the directory. On any failure "config.json" is left as it was. Saves are
  // serialised: overlapping saves would share the temporary, and one could rename the other's
  // half-written file.
  HelvoResult<void> save_config() const;

  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  mutable std::shared_mutex lock_;
  mutable std::mutex save_mutex_;
  CollectionConfig config_;
};

}  // namespace helvodb
