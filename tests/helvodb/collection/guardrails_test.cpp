// Query guard rails on a controlled clock: the circuit breaker's states, the token buckets and
// their eviction, admission and the progress checks, and the violations' texts.

#include "helvodb/core/guardrails.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace helvodb {
namespace {
using namespace std::chrono_literals;

// A monotonic clock the test moves by hand.
struct ManualClock {
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>(
          std::chrono::steady_clock::time_point{} + 1000h);
  MonotonicClock fn() const {
    return [now = now] { return *now; };
  }
  void advance(std::chrono::nanoseconds d) const { *now += d; }
};

std::string refusal(const std::expected<void, GuardRailViolation>& r) {
  return r ? "pass" : display(r.error());
}

TEST(GuardRailViolationTest, DisplayTexts) {
  const struct {
    GuardRailViolation v;
    const char* text;
  } cases[] = {
      {violation::DepthExceeded{10, 11}, "Traversal depth exceeded: max=10, actual=11"},
      {violation::CardinalityExceeded{100000, 100001},
       "Cardinality exceeded: max=100000, actual=100001"},
      {violation::MemoryExceeded{104857600, 209715200},
       "Memory limit exceeded: max=100MB, used=200MB"},
      {violation::MemoryExceeded{1048575, 1048575}, "Memory limit exceeded: max=0MB, used=0MB"},
      {violation::Timeout{5, 7}, "Query timed out: max=5ms, elapsed=7ms"},
      {violation::RateLimited{2}, "Rate limit exceeded: 2 queries/second"},
      {violation::CircuitOpen{20}, "Circuit breaker open, recovery in 20s"},
  };
  for (const auto& c : cases) EXPECT_EQ(display(c.v), c.text);
  EXPECT_EQ(to_error(violation::RateLimited{2}).message(),
            "[HELVO-027] Guard-rail violation: Rate limit exceeded: 2 queries/second");
}

TEST(CircuitBreakerTest, OpensRecoversHalfOpenAndCloses) {
  ManualClock clock;
  CircuitBreaker breaker(5, 30, clock.fn());
  for (int i = 0; i < 4; ++i) breaker.record_failure();
  EXPECT_EQ(breaker.state(), CircuitState::Closed);
  breaker.record_failure();
  EXPECT_EQ(breaker.state(), CircuitState::Open);
  clock.advance(10s);
  EXPECT_EQ(refusal(breaker.check()), "Circuit breaker open, recovery in 20s");
  clock.advance(19s + 999ms);  // 29.999 s: whole seconds still 29
  EXPECT_EQ(refusal(breaker.check()), "Circuit breaker open, recovery in 1s");
  clock.advance(1ms);
  EXPECT_EQ(refusal(breaker.check()), "pass");
  EXPECT_EQ(breaker.state(), CircuitState::HalfOpen);
  // The count was never reset, so the first failure after half-open opens it again at once.
  breaker.record_failure();
  EXPECT_EQ(breaker.state(), CircuitState::Open);
  EXPECT_EQ(refusal(breaker.check()), "Circuit breaker open, recovery in 30s");
  clock.advance(30s);
  EXPECT_EQ(refusal(breaker.check()), "pass");
  breaker.record_success();
  EXPECT_EQ(breaker.state(), CircuitState::Closed);
  EXPECT_EQ(breaker.failure_count(), 0u);
}

TEST(CircuitBreakerTest, SuccessResetsTheCountButDoesNotCloseAnOpenCircuit) {
  ManualClock clock;
  CircuitBreaker breaker(5, 30, clock.fn());
  for (int i = 0; i < 4; ++i) breaker.record_failure();
  breaker.record_success();
  for (int i = 0; i < 4; ++i) breaker.record_failure();
  EXPECT_EQ(breaker.state(), CircuitState::Closed);
  breaker.record_failure();
  ASSERT_EQ(breaker.state(), CircuitState::Open);
  breaker.record_success();
  EXPECT_EQ(breaker.state(), CircuitState::Open);
  EXPECT_FALSE(breaker.check().has_value());
}

TEST(RateLimiterTest, BucketOfTwo) {
  ManualClock clock;
  RateLimiter limiter(2, clock.fn());
  EXPECT_EQ(refusal(limiter.check("default")), "pass");
  EXPECT_EQ(refusal(limiter.check("default")), "pass");
  EXPECT_EQ(refusal(limiter.check("default")), "Rate limit exceeded: 2 queries/second");
  EXPECT_EQ(refusal(limiter.check("other")), "pass");  // buckets are per key
  clock.advance(500ms);
  EXPECT_EQ(refusal(limiter.check("default")), "pass");
  EXPECT_EQ(refusal(limiter.check("default")), "Rate limit exceeded: 2 queries/second");
  clock.advance(10s);  // refills up to the rate, no further
  EXPECT_EQ(refusal(limiter.check("default")), "pass");
  EXPECT_EQ(refusal(limiter.check("default")), "pass");
  EXPECT_FALSE(limiter.check("default").has_value());
}

TEST(RateLimiterTest, KeysStayBoundedFullBucketsGoFirstElseTheOldest) {
  ManualClock clock;
  RateLimiter limiter(1, clock.fn());
  for (std::size_t i = 0; i < RateLimiter::kMaxKeys; ++i) {
    ASSERT_TRUE(limiter.check("k" + std::to_string(i)).has_value());
    clock.advance(1ns);
  }
  EXPECT_EQ(limiter.key_count(), RateLimiter::kMaxKeys);
  // Every bucket is empty (rate 1, one token taken, nanoseconds since): the oldest, k0, goes.
  ASSERT_TRUE(limiter.check("new").has_value());
  EXPECT_EQ(limiter.key_count(), RateLimiter::kMaxKeys);
  // k2 was kept and is still empty; k0 comes back as a fresh full bucket (k1 making room).
  EXPECT_FALSE(limiter.check("k2").has_value());
  EXPECT_TRUE(limiter.check("k0").has_value());
  EXPECT_TRUE(limiter.check("k1").has_value());
  EXPECT_EQ(limiter.key_count(), RateLimiter::kMaxKeys);
  // A second later every bucket is full again, so any one may go and the map stays bounded.
  clock.advance(1s);
  ASSERT_TRUE(limiter.check("another").has_value());
  EXPECT_EQ(limiter.key_count(), RateLimiter::kMaxKeys);
}

TEST(GuardRailsTest, DefaultsAndReplacedLimits) {
  GuardRails rails;
  const GuardrailLimits l = rails.limits();
  EXPECT_EQ(l.max_depth, 10u);
  EXPECT_EQ(l.max_cardinality, 100000u);
  EXPECT_EQ(l.memory_limit_bytes, 104857600u);
  EXPECT_EQ(l.timeout_ms, 30000u);
  EXPECT_EQ(l.rate_limit_qps, 100000u);
  EXPECT_EQ(l.circuit_failure_threshold, 5u);
  EXPECT_EQ(l.circuit_recovery_seconds, 30u);
  EXPECT_EQ(rails.rate_limiter().rate(), 100000u);
  EXPECT_EQ(rails.circuit_breaker().state(), CircuitState::Closed);
  GuardrailLimits changed = l;
  changed.max_depth = 3;
  rails.set_limits(changed);
  EXPECT_EQ(rails.limits(), changed);
}

TEST(GuardRailsTest, ProgressChecksCountAsCircuitFailures) {
  ManualClock clock;
  GuardRails rails(clock.fn());
  auto q = rails.begin_query();
  ASSERT_TRUE(q.has_value());
  EXPECT_TRUE(rails.check_progress(*q, 100000).has_value());
  auto over = rails.check_progress(*q, 1);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(),
            "[HELVO-027] Guard-rail violation: Cardinality exceeded: max=100000, actual=100001");
  EXPECT_TRUE(rails.check_depth(*q, 10).has_value());
  auto deep = rails.check_depth(*q, 11);
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message(),
            "[HELVO-027] Guard-rail violation: Traversal depth exceeded: max=10, actual=11");
  EXPECT_EQ(rails.circuit_breaker().failure_count(), 2u);

  // A WITH timeout_ms of 5 replaces the collection's 30000.
  auto timed = rails.begin_query(5);
  ASSERT_TRUE(timed.has_value());
  clock.advance(4ms);
  EXPECT_TRUE(rails.check_time(*timed).has_value());
  clock.advance(3ms);
  auto late = rails.check_time(*timed);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message(),
            "[HELVO-027] Guard-rail violation: Query timed out: max=5ms, elapsed=7ms");
  // Zero never times out.
  auto unlimited = rails.begin_query(0);
  ASSERT_TRUE(unlimited.has_value());
  clock.advance(24h);
  EXPECT_TRUE(rails.check_progress(*unlimited, 1).has_value());
}

// The defaults (five failures, 30 s): refused for 30 s within the first second after opening,
// 29 s one second later.
TEST(GuardRailsTest, OneSecondAfterOpeningTheDefaultsRefuseFor29Seconds) {
  ManualClock clock;
  GuardRails rails(clock.fn());
  for (int i = 0; i < 5; ++i) rails.circuit_breaker().record_failure();
  for (const auto& [step, seconds] : {std::pair{999ms, "30s"}, std::pair{1ms, "29s"}}) {
    clock.advance(step);
    auto refused = rails.begin_query();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(),
              std::string("[HELVO-027] Guard-rail violation: Circuit breaker open, recovery in ") +
                  seconds);
  }
}

TEST(GuardRailsTest, FiveFailuresThenTenSecondsRefusesAdmission) {
  ManualClock clock;
  GuardRails rails(clock.fn());
  for (int i = 0; i < 5; ++i) rails.circuit_breaker().record_failure();
  clock.advance(10s);
  auto refused = rails.begin_query();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "[HELVO-027] Guard-rail violation: Circuit breaker open, recovery in 20s");
  // An admission refusal is not a failure of its own.
  EXPECT_EQ(rails.circuit_breaker().failure_count(), 5u);
  clock.advance(20s);
  EXPECT_TRUE(rails.begin_query().has_value());
  EXPECT_EQ(rails.circuit_breaker().state(), CircuitState::HalfOpen);
}

}  // namespace
}  // namespace helvodb
