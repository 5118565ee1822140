#include "base/diagnostic_rate_gate.h"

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
  gate.last_allowed = now;
  return true;
}

}  // namespace tavlo
