// Sync diagnostics captured where they leave the device (the error-reporting client's
// transport), after the error-report filter; and the filter itself.

#include "app/lifecycle/sync_diagnostics.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "app/lifecycle/error_report_filter.h"
#include "app/storage/garden_move/garden_move.h"
#include "records/json/writer.h"
#include "support/json_text.h"
#include "sync_harness.h"

namespace tavlo::app {
namespace {

namespace json = records::json;
using testing::parse_json;
using testing::SyncHarness;
using Clock = std::chrono::steady_clock;

// The gates live as long as the process, so a report allowed in one test would silence the same
// kind in the next for 300 seconds. Clearing last_allowed makes the next report count as the
// first.
void reset(DiagnosticRateGate& gate) {
  auto guard = gate.mutex.lock();
  ASSERT_TRUE(guard.has_value());
  gate.last_allowed.reset();
}

// A process-wide client whose transport keeps every body it is handed.
class CapturedReports {
 public:
  // At rate 1 every attempt's transaction is sent, at rate 0 none is; error events do not depend
  // on it.
  explicit CapturedReports(float traces_sample_rate = 1.0f) {
    ClientOptions options;
    options.dsn = Dsn{std::string(32, 'a'), "reports.example.test", "7"};
    options.environment = "test";
    options.traces_sample_rate = traces_sample_rate;
    // The filter runs before the transport, so bodies_ holds what would really leave the device
    // and not what was captured.
    options.before_send = [](json::Value event) -> std::optional<json::Value> {
      return filter_error_report(event);
    };
    client_ = std::make_shared<ErrorReportingClient>(
        std::move(options),
        [this](const std::string&, const std::string&, const std::string& body) {
          std::lock_guard<std::mutex> lock(mutex_);
          bodies_.push_back(body);
        });
    // Reporting code finds its client through this process-wide binding, so only one
    // CapturedReports should exist at a time.
    bind_error_reporting_client(client_);
    for (auto* gate : {&sync_slow_gate(), &sync_stall_gate(), &sync_presence_gate()}) reset(*gate);
  }
  ~CapturedReports() { bind_error_reporting_client(nullptr); }

  std::vector<std::string> bodies() {
    // Flushed before the lock is taken: the transport callback needs mutex_ itself, and waiting
    // for it while holding the mutex would deadlock.
    client_->flush();
    std::lock_guard<std::mutex> lock(mutex_);
    return bodies_;
  }
  // The error events (not transactions), as "code level kind".
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& body : bodies()) {
      const json::Value v = parse_json(body);
      // Transactions carry a "type" key and error events do not; the two helpers below tell them
      // apart the same way.
      if (v.find("type")) continue;
      const json::Value* tags = v.find("tags");
      // Only failures have a kind. A recovery or a slow attempt gives just two words, such as
      // "sync.recovered info".
      const json::Value* kind = tags->find("failure.kind");
      out.push_back(tags->find("diagnostic.code")->as_string() + " " +
                    v.find("level")->as_string() + (kind ? " " + kind->as_string() : ""));
    }
    return out;
  }
  std::vector<json::Value> transactions() {
    std::vector<json::Value> out;
    for (const auto& body : bodies())
      if (json::Value v = parse_json(body); v.find("type")) out.push_back(std::move(v));
    return out;
  }
  // Keeps the order of events(), so an index found there names the same report here.
  std::vector<json::Value> event_values() {
    std::vector<json::Value> out;
    for (const auto& body : bodies())
      if (json::Value v = parse_json(body); !v.find("type")) out.push_back(std::move(v));
    return out;
  }

 private:
  std::shared_ptr<ErrorReportingClient> client_;
  std::mutex mutex_;
  std::vector<std::string> bodies_;
};

// An event without "extra" gives an empty list.
std::vector<std::string> extra_keys(const json::Value& event) {
  std::vector<std::string> keys;
  if (const json::Value* extra = event.find("extra"))
    for (const auto& [key, value] : extra->as_object()) keys.push_back(key);
  return keys;
}

TEST(SyncDiagnosticsTest, FailuresThenRecoveryAndNothingPersonalLeaves) {
  // Declared before the harness, so the client is bound before the coordinator starts and unbound
  // only after the harness has shut it down.
  CapturedReports reports;
  SyncHarness h;
  h.configure_device();
  // Host, directory and note title are put into the errors on purpose; the search at the end must
  // not find them in any body.
  const std::string relay_error =
      "Sync relay is unavailable: cannot reach relay.example.test for " + h.dir.path().string();
  const std::string storage_error = "Garden unavailable: notes/Secret plan.md: Permission denied";
  h.run->script({std::unexpected(relay_error), std::unexpected(relay_error),
                 std::unexpected(storage_error), records::SyncRunResult{1, 2, 3, std::nullopt}});
  h.start();
  // The first attempt runs at start and each step of 60 s makes the next one due: four in all,
  // matching the four scripted outcomes.
  for (int i = 0; i < 3; ++i) h.advance(60);
  EXPECT_EQ(h.run->attempts().size(), 4u);
  // Four attempts give three events: the first failure is a warning, the second is silent, the
  // third is an error with the kind of its own text (storage), and the success after them reports
  // the recovery.
  EXPECT_EQ(reports.events(),
            (std::vector<std::string>{"sync.failed warning network", "sync.failed error storage",
                                      "sync.recovered info"}));
  const auto events = reports.event_values();
  ASSERT_EQ(events.size(), 3u);
  const json::Value& recovered = *events[2].find("extra");
  // The success has already set the current count back to 0, so the length of the run of failures
  // survives only in previous_failures.
  EXPECT_EQ(recovered.find("previous_failures")->as_unsigned(), 3u);
  EXPECT_EQ(recovered.find("consecutive_failures")->as_unsigned(), 0u);
  EXPECT_EQ(extra_keys(events[0]).size(), 5u);
  EXPECT_EQ(extra_keys(events[2]).size(), 8u);
  EXPECT_EQ(events[0].find("message")->as_string(), "Sync attempt failed");

  // Every attempt finished its transaction (sampled at rate 1) with the same counters.
  const auto transactions = reports.transactions();
  // Unlike events, transactions are not thinned out: the silent second failure has one too.
  ASSERT_EQ(transactions.size(), 4u);
  EXPECT_EQ(transactions[0].find("transaction")->as_string(), "Sync attempt");
  const json::Value& trace = *transactions[3].find("contexts")->find("trace");
  EXPECT_EQ(trace.find("op")->as_string(), "sync");
  EXPECT_EQ(trace.find("status")->as_string(), "ok");
  EXPECT_EQ(trace.find("data")->find("changed_documents")->as_unsigned(), 3u);
  EXPECT_EQ(transactions[0].find("contexts")->find("trace")->find("status")->as_string(),
            "internal_error");

  // The same values that configure_device wrote, so the search looks for the secrets this
  // coordinator really had.
  const records::SyncConfig config = testing::test_sync_config();
  for (const std::string& body : reports.bodies()) {
    for (const std::string& secret :
         {config.garden_key, config.capability, config.garden_id, config.device_id,
          config.relay_url, h.dir.path().string(), relay_error, storage_error,
          std::string("Secret plan"), std::string("relay.example.test")})
      EXPECT_EQ(body.find(secret), std::string::npos) << secret << " in " << body;
  }
}

TEST(SyncDiagnosticsTest, WhichFailuresAreReported) {
  CapturedReports reports;
  // Each attempt begins and ends at t, so its duration is 0 and no slow report mixes into the
  // events.
  const auto t = Clock::now();
  const SyncOutcome failed = std::unexpected(std::string("Relay cursor moved backward"));
  // Automatic failures 1..5, then one a command asked for after a success.
  for (std::uint8_t n = 1; n <= 5; ++n)
    record_sync_attempt_diagnostics(begin_sync_attempt_trace(true, n - 1, t), failed, n, t);
  // The same count of 1 that gave a warning for an automatic attempt gives an error here, because
  // a command asked for it.
  record_sync_attempt_diagnostics(begin_sync_attempt_trace(false, 0, t), failed, 1, t);
  // Of the automatic failures 1 to 5 only the first and the third are reported; the last entry is
  // the command's, as its count of 1 below shows.
  EXPECT_EQ(reports.events(),
            (std::vector<std::string>{"sync.failed warning relay", "sync.failed error relay",
                                      "sync.failed error relay"}));
  EXPECT_EQ(reports.event_values()[2].find("extra")->find("consecutive_failures")->as_unsigned(),
            1u);
}

TEST(SyncDiagnosticsTest, NoTransactionIsSentWhenNotSampled) {
  CapturedReports reports(0.0f);
  const auto t = Clock::now();
  // A success with no failures before it causes no event either, so the list of bodies must be
  // completely empty.
  record_sync_attempt_diagnostics(begin_sync_attempt_trace(true, 0, t), records::SyncRunResult{}, 0,
                                  t);
  EXPECT_TRUE(reports.bodies().empty());
}

TEST(SyncDiagnosticsTest, ClassificationOfFailureTexts) {
  // Several rows are near misses that fix how strict the match is: a full stop after the checksum
  // text makes it unknown, a lower-case "sync relay" is not recognised, and the history gap needs
  // its "because" clause.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Invalid sync presence state for notes/a.md", "presenceState"},
      {"Sync relay is unavailable: Connection refused", "network"},
      {"Sync relay returned 503", "relay"},
      {"Sync bundle authentication failed", "integrity"},
      {"Sync bundle checksum mismatch", "integrity"},
      {"Sync bundle checksum mismatch.", "unknown"},
      {"Sync bundle checksum mismatch in Garden", "storage"},
      {"Relay cursor moved backward", "relay"},
      {"Tavlo cannot finish syncing this note (notes/a.md) because an earlier change is missing.",
       "historyGap"},
      {"Tavlo cannot finish syncing this note (notes/a.md)", "unknown"},
      {"Garden unavailable: its identity marker cannot be reached", "storage"},
      {"/home/x/notes/a.md: Permission denied", "storage"},
      {"sync relay returned 503", "unknown"},
      {"", "unknown"},
  };
  for (const auto& [text, kind] : cases) EXPECT_EQ(classify_sync_failure(text), kind) << text;
}

TEST(SyncDiagnosticsTest, SlowFromThirtyWholeSecondsOncePerGateWindow) {
  CapturedReports reports;
  const auto t = Clock::now();
  const SyncOutcome ok = records::SyncRunResult{};
  // 29.9 s must not be rounded up to 30.
  record_sync_attempt_diagnostics(begin_sync_attempt_trace(true, 0, t), ok, 0,
                                  t + std::chrono::milliseconds(29'900));
  EXPECT_TRUE(reports.events().empty());
  record_sync_attempt_diagnostics(begin_sync_attempt_trace(true, 0, t), ok, 0,
                                  t + std::chrono::milliseconds(30'000));
  // Lasts 100 s and would count as slow by itself, but it ends 170 s after the report above, so
  // the gate holds it back.
  record_sync_attempt_diagnostics(begin_sync_attempt_trace(true, 0, t + std::chrono::seconds(100)),
                                  ok, 0, t + std::chrono::seconds(200));  // within 300 s
  EXPECT_EQ(reports.events(), (std::vector<std::string>{"sync.slow warning"}));
  // Shows that the single report is the one of exactly 30 s and not the longer attempt after it.
  EXPECT_EQ(reports.event_values()[0].find("extra")->find("duration_ms")->as_unsigned(), 30'000u);
}

TEST(SyncDiagnosticsTest, ALongAttemptStallsOnceAndIsSlowOnce) {
  CapturedReports reports;
  SyncHarness h;
  h.configure_device();
  h.run->hold();
  h.start();
  h.run->wait_for_attempts(1);
  // Only the clock moves here; h.advance would also wait for the task to settle, while this
  // attempt is meant to stay in progress.
  h.clock->advance(std::chrono::seconds(30));
  // The stall timer fires on the fake clock while the run is still held.
  for (int i = 0; i < 1000 && reports.events().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(reports.events(), (std::vector<std::string>{"sync.stalled warning"}));
  // Brings the attempt to 30 + 15 = 45 s, the duration expected in the slow report.
  h.clock->advance(std::chrono::seconds(15));
  h.run->release();
  h.settle();
  // Stalled and slow have separate gates, so the first report does not use up the second.
  EXPECT_EQ(reports.events(),
            (std::vector<std::string>{"sync.stalled warning", "sync.slow warning"}));
  EXPECT_EQ(reports.event_values()[1].find("extra")->find("duration_ms")->as_unsigned(), 45'000u);
  EXPECT_EQ(parse_json(h.activities().back()).find("phase")->as_string(), "succeeded");

  // A second such attempt within 300 s sends neither.
  h.run->hold();
  // Signalled directly, because h.send would wait for the task to settle while the run is held.
  ASSERT_TRUE(h.coordinator.signal(AutoSyncRequest::sync_requested()).has_value());
  h.run->wait_for_attempts(2);
  h.clock->advance(std::chrono::seconds(45));
  // Real time for the waiters, which poll the fake clock, to notice the 45 s before the release.
  // Without it a missing stall report could just mean that nobody had looked yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  h.run->release();
  h.settle();
  // On the fake clock the second attempt ends at 90 s, well within 300 s of the reports made at 30
  // s and 45 s.
  EXPECT_EQ(reports.events().size(), 2u);
}

TEST(SyncDiagnosticsTest, RateGatesAllowOneReportPer300Seconds) {
  DiagnosticRateGate gate;
  const auto t = Clock::now();
  EXPECT_TRUE(allow_diagnostic_report(gate, t));
  EXPECT_FALSE(allow_diagnostic_report(gate, t + std::chrono::milliseconds(299'999)));
  // An instant before the last allowed one must not wrap round to a huge elapsed time and open the
  // gate.
  EXPECT_FALSE(allow_diagnostic_report(gate, t - std::chrono::seconds(400)));  // counts as 0
  // Exactly 300 s is enough. It also shows that a refusal does not restart the window: counted
  // from the refused call at 299.999 s, this one would be refused too.
  EXPECT_TRUE(allow_diagnostic_report(gate, t + std::chrono::seconds(300)));
  // The window now runs from t + 300 s, so only 1 s has passed.
  EXPECT_FALSE(allow_diagnostic_report(gate, t + std::chrono::seconds(301)));
}

TEST(SyncDiagnosticsTest, DurationsInWholeMillisecondsSaturating) {
  using std::chrono::nanoseconds;
  EXPECT_EQ(diagnostic_duration_ms(nanoseconds(-5)), 0u);
  EXPECT_EQ(diagnostic_duration_ms(nanoseconds(1'999'999)), 1u);
  // Cut off and not rounded, so an attempt one nanosecond short of 30 s stays below the slow
  // threshold.
  EXPECT_EQ(diagnostic_duration_ms(nanoseconds(29'999'999'999)), 29'999u);
  // The largest 64-bit count of nanoseconds, 9,223,372,036,854,775,807, divided by a million; the
  // result must come out whole, with no overflow.
  EXPECT_EQ(diagnostic_duration_ms(nanoseconds::max()), 9'223'372'036'854u);
}

TEST(SyncDiagnosticsTest, PresenceRejectionsWithin300SecondsSendOneEvent) {
  report_sync_presence_rejection();  // no client: nothing, and the gate is not used
  CapturedReports reports;
  // This gate goes by real time; the two calls follow each other directly, so the second falls
  // within the window of the first.
  report_sync_presence_rejection();
  report_sync_presence_rejection();
  EXPECT_EQ(reports.events(),
            (std::vector<std::string>{"sync.invalidPresence error presenceState"}));
  const json::Value event = reports.event_values()[0];
  EXPECT_EQ(event.find("message")->as_string(), "Sync presence state was rejected");
  EXPECT_FALSE(event.find("stacktrace")->find("frames")->as_array().empty());
}

TEST(SyncDiagnosticsTest, TheGardenMoveWatchdogReportsThroughTheFilterOncePer300Seconds) {
  CapturedReports reports;
  // The garden move has its own throttle, which CapturedReports does not clear with the three sync
  // gates.
  reset_garden_move_report_throttle_for_testing();
  // Hands the event to the bound client, so it passes the same filter as the sync reports before
  // it is captured.
  GardenMoveReporter reporter{
      [] { return true; },
      [](json::Value event) { current_error_reporting_client()->capture(std::move(event)); }};
  for (int i = 0; i < 2; ++i) {
    // Each round has a new tracker, so only the throttle can keep the second round from reporting.
    GardenMoveTracker tracker;
    // Set before the watchdog starts, because the report carries the current stage as its
    // diagnostic.stage tag.
    tracker.status().set(GardenMoveStage::copying);
    tracker.start_watchdog(reporter, std::chrono::milliseconds(10));
    // Ten times the watchdog's delay, so that it fires while the move is still unfinished.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    finish_garden_move(tracker);
  }
  EXPECT_EQ(reports.events(), (std::vector<std::string>{"garden.movePending warning"}));
  const json::Value event = reports.event_values()[0];
  // The text is fixed: it says 30 seconds although the watchdog was given 10 ms here.
  EXPECT_EQ(event.find("message")->as_string(), "Garden move is still pending after 30 seconds");
  EXPECT_EQ(event.find("tags")->find("diagnostic.stage")->as_string(), "copying");
}

}  // namespace
}  // namespace tavlo::app
