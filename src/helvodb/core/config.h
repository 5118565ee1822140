#pragma once
// The engine-wide configuration of one database and its check. The database opener builds the
// default configuration, checks it before it touches the file system and wraps a failure into
// HelvoError::Config (to_helvo_error).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "helvodb/core/error.h"

namespace helvodb {

namespace cfgerr {
struct ParseError {
  std::string text;
  bool operator==(const ParseError&) const = default;
};
struct InvalidValue {
  std::string key;      // the dotted key: "search.max_results"
  std::string message;  // the failed check: "value 0 is out of range [1, 10000]"
  bool operator==(const InvalidValue&) const = default;
};
struct FileNotFound {
  std::string text;
  bool operator==(const FileNotFound&) const = default;
};
struct Io {
  IoError error;
  bool operator==(const Io&) const = default;
};
}  // namespace cfgerr

// The error of configuration loading and checking. Only InvalidValue is made in this system (the
// configuration is built in code, never read from a file).
class ConfigError {
 public:
  using Variant =
      std::variant<cfgerr::ParseError, cfgerr::InvalidValue, cfgerr::FileNotFound, cfgerr::Io>;
  template <class V>
  requires std::is_constructible_v<Variant, V&&> ConfigError(V&& v)
      : v_(std::forward<V>(v)) {}  // NOLINT: each variant is an error

  static ConfigError invalid_value(std::string key, std::string message) {
    return cfgerr::InvalidValue{std::move(key), std::move(message)};
  }
  const Variant& variant() const { return v_; }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&v_);
  }
  std::string message() const;
  // HelvoError::Config carrying message().
  HelvoError to_helvo_error() const { return herr::Config{message()}; }
  bool operator==(const ConfigError&) const = default;

 private:
  Variant v_;
};

struct SearchConfig {
  std::optional<std::uint64_t> ef_search;
  std::uint64_t max_results = 1000;
  std::uint64_t query_timeout_ms = 30000;
};

struct HnswConfig {
  std::optional<std::uint64_t> m;
  std::optional<std::uint64_t> ef_construction;
  std::uint64_t max_layers = 0;
};

struct StorageConfig {
  std::string data_dir = "./helvodb_data";
  std::string storage_mode = "mmap";
  std::uint64_t mmap_cache_mb = 1024;
};

struct ServerConfig {
  std::uint16_t port = 8080;
  std::uint64_t workers = 0;
};

struct LoggingConfig {
  std::string level = "info";
  std::string format = "text";
};

struct LimitsConfig {
  std::uint64_t max_dimensions = 4096;
  std::uint64_t max_vectors_per_collection = 100000000;
  std::uint64_t max_collections = 1000;
  std::uint64_t max_payload_size = 1048576;
  std::uint64_t max_perfect_mode_vectors = 500000;
};

struct HelvoConfig {
  SearchConfig search;
  HnswConfig hnsw;
  StorageConfig storage;
  ServerConfig server;
  LoggingConfig logging;
  LimitsConfig limits;

  // Every check in its fixed order; the first failure is answered.
  std::expected<void, ConfigError> validate() const;
};

// The storage and logging checks, the last steps of HelvoConfig::validate.
std::expected<void, ConfigError> validate_storage_config(const HelvoConfig& config);
std::expected<void, ConfigError> validate_logging_config(const HelvoConfig& config);
// Accepts 1 to `max` inclusive, else "value {} is out of range [1, {}]" for `key`.
std::expected<void, ConfigError> check_range(std::string_view key, std::uint64_t value,
                                             std::uint64_t max);

}  // namespace helvodb
