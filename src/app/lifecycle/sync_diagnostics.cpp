/*
 * Turns the course of sync attempts into structured events for the error-reporting client.
 * begin_sync_attempt_trace makes a trace whose start time and failure count the stall and outcome
 * reports measure against; the outcome report takes the trace over and finishes its transaction.
 * The client is looked up anew at each step and a report is dropped without one, while the rate
 * gates are the state that outlives an attempt.
 */
#include "app/lifecycle/sync_diagnostics.h"

#include <execinfo.h>

#include <cstdio>
#include <string>
#include <utility>

namespace tavlo::app {

namespace json = records::json;

namespace {

std::string_view level_name(DiagnosticLevel level) {
  switch (level) {
    case DiagnosticLevel::info:
      return "info";
    case DiagnosticLevel::warning:
      return "warning";
    case DiagnosticLevel::error:
      return "error";
  }
  // Reached only by a value outside the three enumerators, which then counts as the most severe
  // level.
  return "error";
}

std::uint64_t duration_ms(std::chrono::steady_clock::duration elapsed) {
  return diagnostic_duration_ms(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
}

bool whole_seconds_at_least(std::chrono::steady_clock::duration elapsed,
                            std::chrono::seconds threshold) {
  // The cast drops the fraction: 29,999 ms counts as 29 s and misses a threshold of 30, while
  // 30,000 ms meets it.
  return std::chrono::duration_cast<std::chrono::seconds>(elapsed) >= threshold;
}

}  // namespace

void capture_diagnostic_event(std::string_view code, DiagnosticLevel level, json::Object extra,
                              std::optional<std::string_view> failure_kind) {
  auto client = current_error_reporting_client();
  if (!client) return;
  json::Object tags;
  tags.set("diagnostic.code", json::Value(code));
  if (failure_kind) tags.set("failure.kind", json::Value(*failure_kind));
  json::Object event;
  event.set("level", json::Value(level_name(level)));
  event.set("extra", json::Value(std::move(extra)));
  event.set("tags", json::Value(std::move(tags)));
  client->capture(json::Value(std::move(event)));
}

// The order matters because one text can satisfy several rules: prefixes and whole texts are tried
// before the loose word searches, so "Sync relay is unavailable: Permission denied" gives
// "network", not "storage".
std::string_view classify_sync_failure(std::string_view e) {
  if (e.starts_with("Invalid sync presence state for ")) return "presenceState";
  if (e.starts_with("Sync relay is unavailable:")) return "network";
  if (e.starts_with("Sync relay returned ")) return "relay";
  if (e == "Sync bundle authentication failed") return "integrity";
  if (e == "Sync bundle checksum mismatch") return "integrity";
  if (e == "Relay cursor moved backward") return "relay";
  // Must stay ahead of the "Garden" search: the text between the parentheses varies, and with
  // "(Garden plan)" there the error would otherwise come out as "storage".
  if (e.starts_with("Tavlo cannot finish syncing this note (") &&
      e.find(") because an earlier change is missing.") != std::string_view::npos)
    return "historyGap";
  if (e.find("Garden") != std::string_view::npos) return "storage";
  if (e.find("Permission denied") != std::string_view::npos) return "storage";
  return "unknown";
}

// Like the two gates below, a function-local static: built on first use and shared by all callers
// until the process ends. Separate objects keep one kind's reports from counting against
// another's.
DiagnosticRateGate& sync_slow_gate() {
  static DiagnosticRateGate gate;
  return gate;
}

DiagnosticRateGate& sync_stall_gate() {
  static DiagnosticRateGate gate;
  return gate;
}

DiagnosticRateGate& sync_presence_gate() {
  static DiagnosticRateGate gate;
  return gate;
}

SyncAttemptTrace begin_sync_attempt_trace(bool automatic, std::uint8_t previous_failures,
                                          std::chrono::steady_clock::time_point start) {
  SyncAttemptTrace trace;
  // Without a client the transaction stays empty, and the end of the attempt then skips it even if
  // a client has appeared since.
  if (auto client = current_error_reporting_client())
    trace.transaction = client->start_transaction("Sync attempt", "sync");
  trace.start = start;
  trace.automatic = automatic;
  trace.previous_failures = previous_failures;
  return trace;
}

void record_sync_stall(const SyncAttemptTrace& trace, std::chrono::steady_clock::time_point now) {
  const auto elapsed = now - trace.start;
  if (!whole_seconds_at_least(elapsed, kSyncSlowThreshold)) return;
  if (!current_error_reporting_client()) return;
  if (!allow_diagnostic_report(sync_stall_gate(), now)) return;
  json::Object extra;
  extra.set("automatic", json::Value(trace.automatic));
  extra.set("previous_failures", json::Value(static_cast<std::uint64_t>(trace.previous_failures)));
  extra.set("duration_ms", json::Value(duration_ms(elapsed)));
  capture_diagnostic_event("sync.stalled", DiagnosticLevel::warning, std::move(extra),
                           std::nullopt);
}

void record_sync_attempt_diagnostics(SyncAttemptTrace trace, const SyncOutcome& outcome,
                                     std::uint8_t failures_after,
                                     std::chrono::steady_clock::time_point now) {
  const auto elapsed = now - trace.start;
  // One set of counters serves up to two events and the transaction. The captures below pass it by
  // copy and only the transaction takes it by move; moving it sooner would leave the later reports
  // without their values.
  json::Object extra;
  extra.set("automatic", json::Value(trace.automatic));
  extra.set("succeeded", json::Value(outcome.has_value()));
  extra.set("duration_ms", json::Value(duration_ms(elapsed)));
  extra.set("consecutive_failures", json::Value(static_cast<std::uint64_t>(failures_after)));
  extra.set("previous_failures", json::Value(static_cast<std::uint64_t>(trace.previous_failures)));
  if (outcome) {
    extra.set("uploaded_bundles", json::Value(outcome->uploaded_bundles));
    extra.set("downloaded_bundles", json::Value(outcome->downloaded_bundles));
    extra.set("changed_documents", json::Value(outcome->changed_documents));
    // What the run passed over, as counts: the status names the notes and bundles, but paths
    // and error texts never leave the device.
    if (outcome->status) {
      std::uint64_t oversized = 0;
      std::uint64_t unmerged = 0;
      for (const records::LeftOutSyncNote& note :
           outcome->status->left_out_notes.value_or(std::vector<records::LeftOutSyncNote>{})) {
        // A reason without this phrase counts as oversized, so three left-out notes of which one
        // has it give unmerged 1 and oversized 2.
        const bool gap =
            note.reason.find("because an earlier change is missing") != std::string::npos;
        ++(gap ? unmerged : oversized);
      }
      extra.set("skipped_bundles", json::Value(outcome->status->skipped_bundles.value_or(0)));
      extra.set("oversized_notes", json::Value(oversized));
      extra.set("unmerged_notes", json::Value(unmerged));
    }
  }
  if (outcome && trace.previous_failures != 0)
    capture_diagnostic_event("sync.recovered", DiagnosticLevel::info, extra, std::nullopt);
  // The second failure in a row is a warning and the third an error; a first failure is sent, as
  // an error, only when the attempt was not automatic. A count of 4 or more sends nothing here.
  if (!outcome &&
      (failures_after == 2 || failures_after == 3 || (failures_after == 1 && !trace.automatic))) {
    capture_diagnostic_event(
        "sync.failed", failures_after == 2 ? DiagnosticLevel::warning : DiagnosticLevel::error,
        extra, classify_sync_failure(outcome.error()));
  }
  // Independent of the outcome, so one attempt can be reported as both failed and slow. The gate
  // is asked only once the duration qualifies.
  if (whole_seconds_at_least(elapsed, kSyncSlowThreshold) &&
      allow_diagnostic_report(sync_slow_gate(), now))
    capture_diagnostic_event("sync.slow", DiagnosticLevel::warning, extra, std::nullopt);
  if (trace.transaction) {
    if (auto client = current_error_reporting_client()) {
      trace.transaction->data = std::move(extra);
      trace.transaction->status = outcome ? "ok" : "internal_error";
      client->finish_transaction(std::move(*trace.transaction));
    }
  }
}

void report_sync_presence_rejection() {
  auto client = current_error_reporting_client();
  if (!client) return;
  if (!allow_diagnostic_report(sync_presence_gate(), std::chrono::steady_clock::now())) return;
  // The call stack as return addresses only: symbol texts would name the program's path.
  void* addresses[64];
  // The innermost call comes first in the array, and a stack deeper than 64 loses its outermost
  // calls.
  const int depth = backtrace(addresses, 64);
  json::Array frames;
  for (int i = depth - 1; i >= 0; --i) {  // outermost call first
    // Room for "0x", the 16 hex digits of a 64-bit address and the terminating NUL.
    char text[2 + 16 + 1];
    std::snprintf(text, sizeof text, "0x%llx",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(addresses[i])));
    json::Object frame;
    frame.set("instruction_addr", json::Value(std::string(text)));
    frames.push_back(json::Value(std::move(frame)));
  }
  json::Object stacktrace;
  stacktrace.set("frames", json::Value(std::move(frames)));
  json::Object tags;
  tags.set("diagnostic.code", json::Value("sync.invalidPresence"));
  tags.set("failure.kind", json::Value("presenceState"));
  json::Object event;
  event.set("level", json::Value("error"));
  event.set("stacktrace", json::Value(std::move(stacktrace)));
  event.set("tags", json::Value(std::move(tags)));
  client->capture(json::Value(std::move(event)));
}

}  // namespace tavlo::app
