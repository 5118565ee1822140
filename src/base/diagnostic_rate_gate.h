#pragma once
// A process-wide limit on how often one kind of diagnostic report leaves the device: the first
// report is always allowed, then at most one per kDiagnosticReportSpacing. Refused reports are
// dropped, not queued. Each kind has a gate of its own (a static of its sender).

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/poisonable_mutex.h"

namespace tavlo {

inline constexpr std::chrono::seconds kDiagnosticReportSpacing{300};

struct DiagnosticRateGate {
  PoisonableMutex mutex{"diagnostic rate gate poisoned"};
  std::optional<std::chrono::steady_clock::time_point> last_allowed;  // guarded by mutex
};

// True when a report may be sent at `now` (and records `now`): no report yet, or at least 300
// whole seconds since the last allowed one (a `now` before it counts as no time at all). A
// poisoned gate refuses and changes nothing.
bool allow_diagnostic_report(DiagnosticRateGate& gate, std::chrono::steady_clock::time_point now);

// A duration as a diagnostic's `duration_ms`: whole seconds times 1000 plus the remaining whole
// milliseconds, saturating at the largest value; a negative span counts as zero.
std::uint64_t diagnostic_duration_ms(std::chrono::nanoseconds elapsed);

}  // namespace tavlo
