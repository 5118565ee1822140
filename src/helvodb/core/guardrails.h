#pragma once
// The guard rails every collection carries against runaway queries: the limits a query runs
// under, a token-bucket rate limiter on query starts and a circuit breaker that refuses queries
// for a while after repeated failures. Nothing here is ever stored: a reopened collection starts
// with a closed circuit and full buckets. Time comes from an injected monotonic clock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "helvodb/core/clock.h"
#include "helvodb/core/error.h"

namespace helvodb {

// One collection's query limits; the command interface spells the fields in camelCase.
struct GuardrailLimits {
  std::uint32_t max_depth = 10;
  std::uint64_t max_cardinality = 100000;
  std::uint64_t memory_limit_bytes = 104857600;
  std::uint64_t timeout_ms = 30000;  // 0: no time limit
  std::uint32_t rate_limit_qps = 100000;
  std::uint32_t circuit_failure_threshold = 5;
  std::uint64_t circuit_recovery_seconds = 30;
  bool operator==(const GuardrailLimits&) const = default;
};

// The size guards of one collection's writes and of perfect-recall search.
struct CollectionLimits {
  std::uint64_t max_vectors_per_collection = 100000000;
  std::uint64_t max_payload_size = 1048576;
  std::uint64_t max_perfect_mode_vectors = 500000;
  bool operator==(const CollectionLimits&) const = default;
};

namespace violation {
struct DepthExceeded {
  std::uint32_t max = 0;
  std::uint32_t actual = 0;
};
struct CardinalityExceeded {
  std::uint64_t max = 0;
  std::uint64_t actual = 0;
};
struct MemoryExceeded {
  std::uint64_t max_bytes = 0;
  std::uint64_t used_bytes = 0;
};
struct Timeout {
  std::uint64_t max_ms = 0;
  std::uint64_t elapsed_ms = 0;
};
struct RateLimited {
  std::uint32_t rate = 0;
};
struct CircuitOpen {
  std::uint64_t remaining_seconds = 0;
};
}  // namespace violation

using GuardRailViolation = std::variant<violation::DepthExceeded, violation::CardinalityExceeded,
                                        violation::MemoryExceeded, violation::Timeout,
                                        violation::RateLimited, violation::CircuitOpen>;

// The violation's display text ("Rate limit exceeded: 2 queries/second", ...).
std::string display(const GuardRailViolation& v);
// HELVO-027 carrying the display text.
HelvoError to_error(const GuardRailViolation& v);

// Token buckets per client key, at most 100,000 keys; the query path uses the key "default".
class RateLimiter {
 public:
  static constexpr std::size_t kMaxKeys = 100000;

  explicit RateLimiter(std::uint32_t rate, MonotonicClock clock = system_monotonic_clock())
      : rate_(rate), clock_(std::move(clock)) {}

  // Takes one token of `key`'s bucket, or answers RateLimited when fewer than one is left.
  std::expected<void, GuardRailViolation> check(std::string_view key);
  std::uint32_t rate() const { return rate_; }
  std::size_t key_count() const;

 private:
  struct Bucket {
    double tokens = 0;
    std::chrono::steady_clock::time_point last_refill;
  };
  double refilled(const Bucket& b, std::chrono::steady_clock::time_point now) const;
  void evict_one(std::chrono::steady_clock::time_point now);

  std::uint32_t rate_;
  MonotonicClock clock_;
  mutable std::mutex lock_;
  std::unordered_map<std::string, Bucket> buckets_;
};

enum class CircuitState : std::uint8_t { Closed, Open, HalfOpen };

// Opens after `threshold` consecutive failures; refuses queries until `recovery_seconds` have
// passed since, then lets one through half-open: a success closes it, a failure opens it again.
class CircuitBreaker {
 public:
  CircuitBreaker(std::uint32_t threshold, std::uint64_t recovery_seconds,
                 MonotonicClock clock = system_monotonic_clock())
      : threshold_(threshold), recovery_seconds_(recovery_seconds), clock_(std::move(clock)) {}

  std::expected<void, GuardRailViolation> check();
  void record_failure();
  void record_success();

  CircuitState state() const;
  std::uint64_t failure_count() const { return failures_.load(); }

 private:
  std::uint32_t threshold_;
  std::uint64_t recovery_seconds_;
  MonotonicClock clock_;
  mutable std::shared_mutex state_lock_;
  CircuitState state_ = CircuitState::Closed;
  std::atomic<std::uint64_t> failures_{0};
  mutable std::mutex opened_lock_;
  std::optional<std::chrono::steady_clock::time_point> opened_at_;
};

// One query's run: its copy of the limits, its start and the rows it has produced so far
// (shared by every worker of the query).
struct QueryContext {
  GuardrailLimits limits;
  std::chrono::steady_clock::time_point started;
  std::shared_ptr<std::atomic<std::uint64_t>> rows =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::uint32_t current_depth = 0;
};

// A collection's guard rails, shared by every operation on it. The rate limiter and the circuit
// breaker keep the rate, threshold and recovery they were built with; replacing the limits
// changes what later queries copy.
class GuardRails {
 public:
  explicit GuardRails(MonotonicClock clock = system_monotonic_clock());
  // Rails whose rate limiter and circuit breaker take their rate, threshold and recovery from
  // `limits` (a collection whose guard rails were configured before it opened).
  GuardRails(MonotonicClock clock, const GuardrailLimits& limits);

  GuardrailLimits limits() const;
  void set_limits(const GuardrailLimits& limits);

  RateLimiter& rate_limiter() { return rate_limiter_; }
  CircuitBreaker& circuit_breaker() { return circuit_breaker_; }

  // Admission of a query: the circuit, then the "default" rate bucket, then a copy of the
  // limits with `timeout_override` (a WITH timeout_ms) in place of the time limit. Admission
  // refusals are not circuit failures.
  HelvoResult<QueryContext> begin_query(std::optional<std::uint64_t> timeout_override = {});
  // The time check, then the rows just added against the cardinality limit; a violation counts
  // as a circuit failure.
  HelvoResult<void> check_progress(QueryContext& context, std::uint64_t rows_added);
  // The depth of an expansion step: more than the limit is a violation (and a circuit
  // failure), then the time check.
  HelvoResult<void> check_depth(QueryContext& context, std::uint32_t depth);
  // The time check alone.
  HelvoResult<void> check_time(const QueryContext& context);

  const MonotonicClock& clock() const { return clock_; }

 private:
  std::optional<GuardRailViolation> time_violation(const QueryContext& context) const;
  HelvoError fail(const GuardRailViolation& v);

  MonotonicClock clock_;
  mutable std::shared_mutex limits_lock_;
  GuardrailLimits limits_;
  RateLimiter rate_limiter_;
  CircuitBreaker circuit_breaker_;
};

}  // namespace helvodb
