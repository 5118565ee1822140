/*
 * Decides whether a diagnostic report may go out now, and turns elapsed time into milliseconds
 * without overflow.
 */
#include "base/diagnostic_rate_gate.h"

#include <limits>

namespace tavlo {

bool allow_diagnostic_report(DiagnosticRateGate& gate, std::chrono::steady_clock::time_point now) {
  auto guard = gate.mutex.lock();
  if (!guard) return false;
  if (gate.last_allowed) {
    const auto since = now > *gate.last_allowed ? now - *gate.last_allowed
                                                : std::chrono::steady_clock::duration::zero();
    if (std::chrono::duration_cast<std::chrono::seconds>(since) < kDiagnosticReportSpacing)
      return false;
  }
  // Only an allowed report moves the time, so refused attempts do not lengthen the wait. The lock
  // still held keeps two threads from both passing.
  gate.last_allowed = now;
  return true;
}

std::uint64_t diagnostic_duration_ms(std::chrono::nanoseconds elapsed) {
  if (elapsed.count() <= 0) return 0;
  const auto secs = static_cast<std::uint64_t>(elapsed.count() / 1'000'000'000);
  const auto nanos = static_cast<std::uint64_t>(elapsed.count() % 1'000'000'000);
  if (secs > std::numeric_limits<std::uint64_t>::max() / 1000)
    return std::numeric_limits<std::uint64_t>::max();
  // For example, 1,234,567,890 ns is 1 s and 234,567,890 ns, giving 1234.
  return secs * 1000 + nanos / 1'000'000;
}

}  // namespace tavlo
