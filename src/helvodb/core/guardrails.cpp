/*
 * Decides whether a query may start and whether a running one may go on. begin_query asks the
 * circuit breaker, then the rate limiter, and hands out a QueryContext with its own copy of the
 * limits and its start time. The check methods measure the running query against that context; a
 * violation passes through fail, which reports it to the breaker before making the error. Enough
 * failures open the breaker, which then refuses new queries until the recovery time has passed.
 * Limits, buckets and breaker state are shared between threads, under separate locks.
 */
#include "helvodb/core/guardrails.h"

#include <algorithm>
#include <string>

#include "base/overloaded.h"

namespace helvodb {

namespace {

using tavlo::Overloaded;

double seconds_between(std::chrono::steady_clock::time_point from,
                       std::chrono::steady_clock::time_point to) {
  // Never negative, so a caller holding an older time than the stored one does not take tokens out
  // of a bucket.
  if (to <= from) return 0.0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
  return static_cast<double>(ns) / 1e9;
}

std::string decimal(std::uint64_t v) { return std::to_string(v); }

}  // namespace

std::string display(const GuardRailViolation& v) {
  return std::visit(
      Overloaded{
          [](const violation::DepthExceeded& d) {
            return "Traversal depth exceeded: max=" + decimal(d.max) +
                   ", actual=" + decimal(d.actual);
          },
          [](const violation::CardinalityExceeded& c) {
            return "Cardinality exceeded: max=" + decimal(c.max) + ", actual=" + decimal(c.actual);
          },
          [](const violation::MemoryExceeded& m) {
            // The shift by 20 divides by 1048576 and rounds down: 1572864 bytes print as 1MB. Two
            // amounts can therefore read the same although one exceeds the other.
            return "Memory limit exceeded: max=" + decimal(m.max_bytes >> 20) +
                   "MB, used=" + decimal(m.used_bytes >> 20) + "MB";
          },
          [](const violation::Timeout& t) {
            return "Query timed out: max=" + decimal(t.max_ms) +
                   "ms, elapsed=" + decimal(t.elapsed_ms) + "ms";
          },
          [](const violation::RateLimited& r) {
            return "Rate limit exceeded: " + decimal(r.rate) + " queries/second";
          },
          [](const violation::CircuitOpen& c) {
            return "Circuit breaker open, recovery in " + decimal(c.remaining_seconds) + "s";
          },
      },
      v);
}

HelvoError to_error(const GuardRailViolation& v) { return herr::GuardRail{display(v)}; }

// ---- rate limiter

double RateLimiter::refilled(const Bucket& b, std::chrono::steady_clock::time_point now) const {
  // Computes without storing, so evict_one can ask about a bucket without changing it. At rate 10,
  // 4 tokens and 0.25 s make 6.5; after 2 s the sum is 24 and is capped at 10, one second's worth.
  return std::min(static_cast<double>(rate_),
                  b.tokens + seconds_between(b.last_refill, now) * static_cast<double>(rate_));
}

// The caller must hold lock_. The scan is linear in the number of buckets, but runs only when a
// new key meets a full map.
void RateLimiter::evict_one(std::chrono::steady_clock::time_point now) {
  // A full bucket is as good as a fresh one: dropping it loses nothing. Otherwise the bucket
  // refilled longest ago goes.
  auto oldest = buckets_.end();
  for (auto it = buckets_.begin(); it != buckets_.end(); ++it) {
    if (refilled(it->second, now) >= static_cast<double>(rate_)) {
      // erase invalidates the iterator, so the loop must end here.
      buckets_.erase(it);
      return;
    }
    if (oldest == buckets_.end() || it->second.last_refill < oldest->second.last_refill) {
      oldest = it;
    }
  }
  if (oldest != buckets_.end()) buckets_.erase(oldest);
}

std::expected<void, GuardRailViolation> RateLimiter::check(std::string_view key) {
  // Read before the lock is taken, so another thread may already have stored a later time in the
  // bucket.
  const auto now = clock_();
  std::lock_guard lock(lock_);
  auto it = buckets_.find(std::string(key));
  if (it == buckets_.end()) {
    // Makes room before the insert, so the map does not grow past kMaxKeys.
    if (buckets_.size() >= kMaxKeys) evict_one(now);
    // A new key starts with a full bucket and can spend it at once.
    it = buckets_.emplace(std::string(key), Bucket{static_cast<double>(rate_), now}).first;
  }
  Bucket& b = it->second;
  b.tokens = refilled(b, now);
  // Moves together with tokens; otherwise the same time span would be credited again at the next
  // call.
  b.last_refill = now;
  // A refused call costs nothing and keeps its fraction. At rate 2, half a token is refused, and
  // 0.25 s later the bucket holds 1.0 and the call passes.
  if (b.tokens >= 1.0) {
    b.tokens -= 1.0;
    return {};
  }
  return std::unexpected(GuardRailViolation{violation::RateLimited{rate_}});
}

std::size_t RateLimiter::key_count() const {
  std::lock_guard lock(lock_);
  return buckets_.size();
}

// ---- circuit breaker

std::expected<void, GuardRailViolation> CircuitBreaker::check() {
  {
    std::shared_lock state(state_lock_);
    // Closed and HalfOpen both let the query through; only Open goes on to the time test.
    if (state_ != CircuitState::Open) return {};
  }
  std::optional<std::chrono::steady_clock::time_point> opened;
  {
    // Copied out under its own lock, which is released again before state_lock_ is taken below.
    // record_failure nests the two with state_lock_ outside, so nesting them the other way round
    // here could deadlock.
    std::lock_guard lock(opened_lock_);
    opened = opened_at_;
  }
  if (!opened) return {};
  const auto elapsed = clock_() - *opened;
  // Whole seconds, rounded down, with a negative span counted as 0 because the cast to unsigned
  // would make it huge. With a recovery of 30 s, 29.9 s count as 29, so the query is refused with
  // 1 s remaining.
  const auto whole = elapsed.count() <= 0
                         ? std::uint64_t{0}
                         : static_cast<std::uint64_t>(
                               std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  if (whole < recovery_seconds_) {
    return std::unexpected(GuardRailViolation{violation::CircuitOpen{recovery_seconds_ - whole}});
  }
  std::unique_lock state(state_lock_);
  // Tested again because no lock was held in between, and another thread may have changed the
  // state meanwhile.
  if (state_ == CircuitState::Open) state_ = CircuitState::HalfOpen;
  return {};
}

void CircuitBreaker::record_failure() {
  // fetch_add returns the old value, so adding 1 gives this call's own count even when threads
  // fail together. Going half-open does not reset the counter, so one more failure then opens the
  // circuit again.
  const std::uint64_t count = failures_.fetch_add(1) + 1;
  if (count < threshold_) return;
  std::unique_lock state(state_lock_);
  // Keeps the first opening time, so late failures of queries already running do not prolong the
  // wait.
  if (state_ == CircuitState::Open) return;
  state_ = CircuitState::Open;
  std::lock_guard lock(opened_lock_);
  opened_at_ = clock_();
}

// Clearing the counter makes the threshold apply to failures without a success in between. A
// success while Open does not close the circuit; it has to become HalfOpen first, in check().
void CircuitBreaker::record_success() {
  failures_.store(0);
  std::unique_lock state(state_lock_);
  if (state_ == CircuitState::HalfOpen) state_ = CircuitState::Closed;
}

CircuitState CircuitBreaker::state() const {
  std::shared_lock state(state_lock_);
  return state_;
}

// ---- guard rails

GuardRails::GuardRails(MonotonicClock clock)
    : clock_(std::move(clock)),
      rate_limiter_(GuardrailLimits{}.rate_limit_qps, clock_),
      circuit_breaker_(GuardrailLimits{}.circuit_failure_threshold,
                       GuardrailLimits{}.circuit_recovery_seconds, clock_) {}

// The clock is moved into clock_, and the limiter and breaker are built from that member, not from
// the emptied parameter. Members initialise in declaration order, so clock_ must be declared
// before both.
GuardRails::GuardRails(MonotonicClock clock, const GuardrailLimits& limits)
    : clock_(std::move(clock)),
      limits_(limits),
      rate_limiter_(limits.rate_limit_qps, clock_),
      circuit_breaker_(limits.circuit_failure_threshold, limits.circuit_recovery_seconds, clock_) {}

GuardrailLimits GuardRails::limits() const {
  std::shared_lock lock(limits_lock_);
  return limits_;
}

void GuardRails::set_limits(const GuardrailLimits& limits) {
  std::unique_lock lock(limits_lock_);
  limits_ = limits;
}

HelvoResult<QueryContext> GuardRails::begin_query(std::optional<std::uint64_t> timeout_override) {
  // The breaker comes first, so a query it refuses spends no rate token. Refusals here skip fail()
  // and do not count as failures.
  if (auto open = circuit_breaker_.check(); !open) return helvo_fail(to_error(open.error()));
  // All queries draw on the single bucket "default".
  if (auto rate = rate_limiter_.check("default"); !rate) return helvo_fail(to_error(rate.error()));
  QueryContext context;
  // A copy, so a later set_limits does not affect a query already begun. The override below
  // changes this copy alone; an override of 0 switches the time limit off.
  context.limits = limits();
  context.started = clock_();
  if (timeout_override) context.limits.timeout_ms = *timeout_override;
  return context;
}

std::optional<GuardRailViolation> GuardRails::time_violation(const QueryContext& context) const {
  if (context.limits.timeout_ms == 0) return std::nullopt;
  const auto elapsed = clock_() - context.started;
  const auto ms = elapsed.count() <= 0
                      ? std::uint64_t{0}
                      : static_cast<std::uint64_t>(
                            std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  // Reaching the limit already violates it: with 100 ms, 99.9 ms count as 99 and pass, 100 ms do
  // not. The row and depth limits, in contrast, may be reached exactly.
  if (ms >= context.limits.timeout_ms) {
    return violation::Timeout{context.limits.timeout_ms, ms};
  }
  return std::nullopt;
}

// The checks of a running query report through here, so that their violations count towards
// opening the breaker.
HelvoError GuardRails::fail(const GuardRailViolation& v) {
  circuit_breaker_.record_failure();
  return to_error(v);
}

HelvoResult<void> GuardRails::check_time(const QueryContext& context) {
  if (auto v = time_violation(context)) return helvo_fail(fail(*v));
  return {};
}

HelvoResult<void> GuardRails::check_progress(QueryContext& context, std::uint64_t rows_added) {
  if (auto v = time_violation(context)) return helvo_fail(fail(*v));
  // The total includes this call's rows. With a maximum of 1000, going from 990 to 1000 passes and
  // one row more fails.
  const std::uint64_t total = context.rows->fetch_add(rows_added) + rows_added;
  if (total > context.limits.max_cardinality) {
    return helvo_fail(fail(violation::CardinalityExceeded{context.limits.max_cardinality, total}));
  }
  return {};
}

// The depth is recorded even when it is refused. A refusal returns before the time check, so one
// call records at most one failure.
HelvoResult<void> GuardRails::check_depth(QueryContext& context, std::uint32_t depth) {
  context.current_depth = depth;
  if (depth > context.limits.max_depth) {
    return helvo_fail(fail(violation::DepthExceeded{context.limits.max_depth, depth}));
  }
  return check_time(context);
}

}  // namespace helvodb
