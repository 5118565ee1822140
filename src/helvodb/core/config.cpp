/*
 * Checks a configuration against fixed ranges and accepted words and turns the first failure into
 * an error that names the dotted key. Small helpers each answer either success or one such error,
 * and the full check lists their results in order and returns the first that failed. Nothing in
 * the configuration is changed or corrected on the way. The error's text is put together only when
 * it is asked for.
 */
#include "helvodb/core/config.h"

#include <array>
#include <string_view>

namespace helvodb {
namespace {

using Check = std::expected<void, ConfigError>;

std::unexpected<ConfigError> invalid(std::string_view key, std::string message) {
  return std::unexpected(ConfigError::invalid_value(std::string(key), std::move(message)));
}

std::string n(std::uint64_t v) { return std::to_string(v); }

// Both ends are accepted.
Check in_range(std::string_view key, std::uint64_t value, std::uint64_t min, std::uint64_t max) {
  if (value < min || value > max) {
    return invalid(key, "value " + n(value) + " is out of range [" + n(min) + ", " + n(max) + "]");
  }
  return {};
}

// The comparison is exact, including case, so "MMAP" does not match "mmap". The accepted words
// appear in the message in array order: value 'disk' is invalid, expected one of: ["mmap",
// "memory"].
template <std::size_t N>
Check one_of(std::string_view key, const std::string& value,
             const std::array<std::string_view, N>& accepted) {
  for (std::string_view a : accepted) {
    if (value == a) return {};
  }
  std::string list = "[";
  for (std::size_t i = 0; i < N; ++i) {
    if (i != 0) list += ", ";
    list += "\"";
    list += accepted[i];
    list += "\"";
  }
  list += "]";
  return invalid(key, "value '" + value + "' is invalid, expected one of: " + list);
}

}  // namespace

std::string ConfigError::message() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, cfgerr::ParseError>) {
          return "Failed to parse configuration: " + e.text;
        } else if constexpr (std::is_same_v<T, cfgerr::InvalidValue>) {
          return "Invalid configuration value for '" + e.key + "': " + e.message;
        } else if constexpr (std::is_same_v<T, cfgerr::FileNotFound>) {
          return "Configuration file not found: " + e.text;
        } else {
          // This branch takes the one alternative not named above, the I/O error. A new
          // alternative needs a branch of its own, or it lands here and must have an error member
          // with a message to compile.
          return "IO error: " + e.error.message;
        }
      },
      v_);
}

// The lower end is fixed at 1, so zero is refused whatever the maximum.
Check check_range(std::string_view key, std::uint64_t value, std::uint64_t max) {
  return in_range(key, value, 1, max);
}

Check validate_storage_config(const HelvoConfig& c) {
  // The mode comes first, so a wrong mode hides a cache size that is also out of range.
  if (auto r = one_of("storage.storage_mode", c.storage.storage_mode,
                      std::array<std::string_view, 2>{"mmap", "memory"});
      !r) {
    return r;
  }
  return in_range("storage.mmap_cache_mb", c.storage.mmap_cache_mb, 1, 1048576);
}

Check validate_logging_config(const HelvoConfig& c) {
  return one_of("logging.level", c.logging.level,
                std::array<std::string_view, 5>{"error", "warn", "info", "debug", "trace"});
}

Check HelvoConfig::validate() const {
  // The order of this list decides which error is seen: with max_results 0 and port 80 the answer
  // names search.max_results. All entries are evaluated before the loop looks at any, so a check
  // must not rely on an earlier one having passed. That is why each optional is tested right where
  // it is dereferenced; an unset one passes.
  const Check checks[] = {
      search.ef_search ? in_range("search.ef_search", *search.ef_search, 16, 4096) : Check{},
      in_range("search.max_results", search.max_results, 1, 10000),
      in_range("search.query_timeout_ms", search.query_timeout_ms, 0, 86400000),
      hnsw.m ? in_range("hnsw.m", *hnsw.m, 4, 128) : Check{},
      hnsw.ef_construction ? in_range("hnsw.ef_construction", *hnsw.ef_construction, 100, 2000)
                           : Check{},
      in_range("hnsw.max_layers", hnsw.max_layers, 0, 64),
      in_range("limits.max_dimensions", limits.max_dimensions, 1, 65536),
      in_range("limits.max_vectors_per_collection", limits.max_vectors_per_collection, 1,
               10000000000ULL),
      in_range("limits.max_collections", limits.max_collections, 1, 1000000),
      in_range("limits.max_payload_size", limits.max_payload_size, 1, 1073741824),
      check_range("limits.max_perfect_mode_vectors", limits.max_perfect_mode_vectors, 100000000),
      server.port < 1024 ? invalid("server.port", "value " + n(server.port) + " must be >= 1024")
                         : Check{},
      in_range("server.workers", server.workers, 0, 4096),
      validate_storage_config(*this),
      validate_logging_config(*this),
  };
  for (const Check& c : checks) {
    if (!c) return c;
  }
  return {};
}

}  // namespace helvodb
