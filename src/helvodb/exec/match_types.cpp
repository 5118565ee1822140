#include "helvodb/exec/match_types.h"

namespace helvodb::exec {

std::unique_ptr<MatchGuard> MatchGuard::from_limits(const GuardrailLimits& limits,
                                                    MonotonicClock clock) {
  auto g = std::make_unique<MatchGuard>();
  g->max_cardinality = limits.max_cardinality;
  g->timeout_ms = limits.timeout_ms;
  g->max_depth = limits.max_depth;
  g->clock = std::move(clock);
  g->started_at = g->clock();
  return g;
}

std::uint64_t MatchGuard::elapsed_ms() const {
  const auto elapsed = clock() - started_at;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

HelvoResult<void> MatchGuard::check_deadline() const {
  if (timeout_ms == 0) return {};
  const std::uint64_t elapsed = elapsed_ms();
  if (elapsed >= timeout_ms) return helvo_fail(to_error(violation::Timeout{timeout_ms, elapsed}));
  return {};
}

}  // namespace helvodb::exec
