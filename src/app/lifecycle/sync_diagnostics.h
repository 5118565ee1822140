#pragma once
// The diagnostic events of sync: an attempt still running after 30 s ("sync.stalled"), one that
// took 30 s or more ("sync.slow"), repeated failures and the first failure of an attempt a
// command asked for ("sync.failed"), the recovery after failures ("sync.recovered") and a
// rejected presence state ("sync.invalidPresence"). Each carries a fixed code, a level, a failure
// kind where one applies and a few counters: never note text, paths, identities or error texts.
// Nothing is sent without a process-wide error-reporting client. Every instant is given by the
// caller, so the coordinator's clock decides all durations.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "app/lifecycle/error_reporting.h"
#include "app/state/auto_sync_coordinator.h"
#include "base/diagnostic_rate_gate.h"
#include "records/json/value.h"

namespace tavlo::app {

enum class DiagnosticLevel { info, warning, error };

inline constexpr std::chrono::seconds kSyncSlowThreshold{30};

// One event with level, extra values and the tags "diagnostic.code" and, when given,
// "failure.kind"; handed to the process-wide client (nothing without one).
void capture_diagnostic_event(std::string_view code, DiagnosticLevel level,
                              records::json::Object extra,
                              std::optional<std::string_view> failure_kind);

// The failure kind of an attempt's error text: "presenceState", "network", "relay", "integrity",
// "historyGap", "storage" or "unknown" (byte-exact rules; the first that matches wins).
std::string_view classify_sync_failure(std::string_view error);

// The gates of the three gated sync kinds (the Garden move has its own).
DiagnosticRateGate& sync_slow_gate();
DiagnosticRateGate& sync_stall_gate();
DiagnosticRateGate& sync_presence_gate();

// Made when an attempt starts: its start, its "Sync attempt" transaction (operation "sync"), its
// automatic flag and the failure count before it.
struct SyncAttemptTrace {
  std::chrono::steady_clock::time_point start;
  std::optional<ReportTransaction> transaction;  // none without a client
  bool automatic = false;
  std::uint8_t previous_failures = 0;
};

SyncAttemptTrace begin_sync_attempt_trace(bool automatic, std::uint8_t previous_failures,
                                          std::chrono::steady_clock::time_point start);

// At the attempt's 30-second mark: "sync.stalled" when the stall gate allows.
void record_sync_stall(const SyncAttemptTrace& trace, std::chrono::steady_clock::time_point now);

// After the attempt's outcome was counted (`failures_after`): "sync.recovered", "sync.failed",
// "sync.slow" as their rules say, then the transaction with the same counters is finished.
void record_sync_attempt_diagnostics(SyncAttemptTrace trace, const SyncOutcome& outcome,
                                     std::uint8_t failures_after,
                                     std::chrono::steady_clock::time_point now);

// Just before an operation fails with "Invalid sync presence state for {}": one error event
// with the current call stack, when the presence gate allows.
void report_sync_presence_rejection();

}  // namespace tavlo::app
