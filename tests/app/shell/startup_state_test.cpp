/*
 * Covers three things that start-up relies on: the error reporting config with its client, the
 * registry of managed states, and the auto-sync coordinator before and after its start. Config
 * text is first read and then validated as two separate steps. The client queues captured events,
 * passes them through a filter and gives the rest to a send function, which is a lambda here, so
 * nothing goes over the network.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "app/lifecycle/error_reporting.h"
#include "app/state/managed_states.h"

namespace tavlo::app {
namespace {

// schema and rate are inserted without quotes, so a case can pass any JSON token, such as 1.0 or a
// quoted number, while dsn is put in quotes. extra follows the last member and must bring its own
// leading comma.
std::string document(std::string_view schema, std::string_view dsn, std::string_view rate,
                     std::string_view extra = "") {
  return "{\n  \"schemaVersion\": " + std::string(schema) + ",\n  \"dsn\": \"" + std::string(dsn) +
         "\",\n  \"environment\": \"alpha\",\n  \"tracesSampleRate\": " + std::string(rate) +
         std::string(extra) + "\n}\n";
}

constexpr std::string_view kDsn =
    "https://0123456789abcdef0123456789abcdef@ingest.example.net/1234567890123456";

// A document is valid only when reading and validation both succeed; the table does not say which
// of the two refuses it.
TEST(ErrorReportingConfigTest, ValidityTable) {
  struct Case {
    std::string text;
    bool valid;
  };
  // The sample rate may be 0.0 to 1.0 with both ends included, and schemaVersion must be the
  // integer 1, so even 1.0 is refused. An unknown member is accepted, but a repeated dsn, text
  // after the document or an absent tracesSampleRate is not.
  const std::vector<Case> cases = {
      {document("1", kDsn, "0.1"), true},
      {document("1", kDsn, "0.0"), true},
      {document("1", kDsn, "1.0"), true},
      {document("1", kDsn, "1"), true},  // an integer reads as 1.0
      {document("1", kDsn, "1.5"), false},
      {document("1", kDsn, "-0.1"), false},
      {document("1", kDsn, "\"0.1\""), false},
      {document("2", kDsn, "0.1"), false},
      {document("256", kDsn, "0.1"), false},
      {document("1.0", kDsn, "0.1"), false},
      {document("1", "", "0.1"), false},
      {document("1", "http://0123456789abcdef0123456789abcdef@h/1", "0.1"), false},
      {document("1", kDsn, "0.1", ",\n  \"extra\": [1, 2]"), true},
      {document("1", kDsn, "0.1", ",\n  \"dsn\": \"x\""), false},
      {document("1", kDsn, "0.1") + "x", false},
      {"{\"schemaVersion\": 1, \"dsn\": \"x\", \"environment\": \"alpha\"}", false},
  };
  for (const auto& c : cases) {
    auto config = read_error_reporting_config(c.text);
    // The second operand runs only when reading worked, so config is never dereferenced while it
    // holds an error.
    const bool valid = config && validate_error_reporting_config(*config).has_value();
    EXPECT_EQ(valid, c.valid) << c.text;
  }
  auto config = read_error_reporting_config(document("1", kDsn, "0.1"));
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->environment, "alpha");
  // 0.1 has no exact binary form, so the comparison allows for rounding.
  EXPECT_FLOAT_EQ(config->traces_sample_rate, 0.1f);
  // The host is the part after the @ and the project id is the path after the slash.
  auto dsn = parse_dsn(kDsn);
  ASSERT_TRUE(dsn.has_value());
  EXPECT_EQ(dsn->host, "ingest.example.net");
  EXPECT_EQ(dsn->project_id, "1234567890123456");
  EXPECT_EQ(kReleaseName.size(), 19u);
}

TEST(ErrorReportingConfigTest, TheEmbeddedDocumentWithoutDsnMakesNoClient) {
  // The embedded text reads without error and still gives no client, so a null client is a normal
  // result that callers have to expect.
  EXPECT_TRUE(read_error_reporting_config(embedded_error_reporting_document()).has_value());
  EXPECT_EQ(configure_error_reporting(embedded_error_reporting_document()), nullptr);
  EXPECT_EQ(current_error_reporting_client(), nullptr);
}

TEST(ErrorReportingClientTest, EventsPassTheFilterAndBreadcrumbsNeverLeave) {
  // Declared outside the block so that they outlive the client, whose destructor still calls the
  // send lambda that refers to them.
  std::atomic<int> sent{0};
  std::string last_body, last_url;
  std::mutex m;
  {
    ClientOptions options;
    options.dsn = *parse_dsn(kDsn);
    options.environment = "alpha";
    // The filter decides for each event: nullopt drops it, and a returned value takes its place,
    // which is why filtered appears in the sent body.
    options.before_send = [](records::json::Value e) -> std::optional<records::json::Value> {
      if (e.find("drop")) return std::nullopt;
      e.as_object().set("filtered", true);
      return e;
    };
    ErrorReportingClient client(std::move(options), [&](const std::string& url, const std::string&,
                                                        const std::string& body) {
      std::lock_guard<std::mutex> lock(m);
      last_url = url;
      last_body = body;
      ++sent;
    });
    records::json::Object keep, drop;
    keep.set("message", "boom");
    keep.set("event_id", "e1");  // the client fills in an id and a time only where none is set
    keep.set("timestamp", 7);
    drop.set("drop", true);
    client.add_breadcrumb(records::json::Value(records::json::Object{}));
    // The event to be dropped goes first, so a count of one shows both that the filter stopped it
    // and that the next event still got through.
    client.capture(records::json::Value(std::move(drop)));
    client.capture(records::json::Value(std::move(keep)));
  }  // the destructor sends what is queued
  EXPECT_EQ(sent.load(), 1);
  // Built from the DSN: its host, then its project id between api and store. The key in front of
  // the @ is not part of the URL.
  EXPECT_EQ(last_url, "https://ingest.example.net/api/1234567890123456/store/");
  // Members come out in alphabetical order, not in the order they were set. The environment comes
  // from the options and the release is added by the client; the breadcrumb leaves no trace.
  EXPECT_EQ(last_body, R"({"environment":"alpha","event_id":"e1","filtered":true,"message":"boom",)"
                       R"("release":"tavlo-native@0.1.23","timestamp":7})");
}

TEST(ManagedStatesTest, OnePerTypeInRegistrationOrder) {
  StateRegistry states;
  ASSERT_TRUE(states.manage(std::make_shared<AppDiagnostics>(nullptr)).has_value());
  ASSERT_TRUE(states.manage(std::make_shared<LifecycleGate>()).has_value());
  // The type is the key, so a second gate is refused even though it is a different object.
  auto twice = states.manage(std::make_shared<LifecycleGate>());
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error(), "state LifecycleGate is already managed");
  EXPECT_EQ(states.order(), (std::vector<std::string_view>{"AppDiagnostics", "LifecycleGate"}));
  EXPECT_NE(states.get<LifecycleGate>(), nullptr);
  // A type that was never registered reads as null.
  EXPECT_EQ(states.get<SyncGate>(), nullptr);
}

// The one list of the twelve, shared by the application and the headless runner.
TEST(ManagedStatesTest, TheTwelveInTheirOrderWithWhatDiffersPassedIn) {
  const std::vector<std::string_view> twelve = {"AppDiagnostics",     "AppState",
                                                "LinkTitleReader",    "WebMutationGate",
                                                "NoteMutationGate",   "IndexJobs",
                                                "LifecycleGate",      "GlobalShortcutStatus",
                                                "SyncGate",           "AutoSyncCoordinator",
                                                "AlphaUiCoordinator", "GardenSelections"};
  ClientOptions options;
  options.dsn = *parse_dsn(kDsn);
  auto client = std::make_shared<ErrorReportingClient>(
      std::move(options), [](const std::string&, const std::string&, const std::string&) {});
  int hooked = 0;
  auto states =
      make_managed_states(client, "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", [&] { ++hooked; });
  // The hook passed in has run once by the time the registry is returned.
  EXPECT_EQ(hooked, 1);
  EXPECT_EQ(states->order(), twelve);
  EXPECT_EQ(states->get<AppDiagnostics>()->client, client);
  EXPECT_EQ(states->get<AlphaUiCoordinator>()->launch_id, "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");

  auto headless = make_headless_states();
  EXPECT_EQ(headless->order(), twelve);
  EXPECT_EQ(headless->get<AppDiagnostics>()->client, nullptr);
  // 36 characters is the length of a UUID in text form, like the launch id passed in above. Each
  // headless registry gets an id of its own, as the next check shows.
  EXPECT_EQ(headless->get<AlphaUiCoordinator>()->launch_id.size(), 36u);
  EXPECT_NE(headless->get<AlphaUiCoordinator>()->launch_id,
            make_headless_states()->get<AlphaUiCoordinator>()->launch_id);
}

TEST(ManagedStatesTest, ShortcutStatusAndAutoSyncBeforeStart) {
  GlobalShortcutStatus status;
  // The star unwraps the result of the call; the nullopt inside it means that no message has been
  // recorded.
  EXPECT_EQ(*status.message(), std::nullopt);
  ASSERT_TRUE(status.record("the key is taken").has_value());
  EXPECT_EQ(*status.message(), "the key is taken");

  // The same call gives three outcomes in turn: an error before the start, a queued request after
  // it, and a different error once the receiver is gone.
  AutoSyncCoordinator sync;
  auto before = sync.signal(AutoSyncRequest::sync_requested());
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error(), "Auto-sync coordinator has not started");
  int spawned = 0;
  auto spawn = [&spawned](std::shared_ptr<AutoSyncChannel>) {
    ++spawned;
    // An empty thread means that nothing takes requests out, so the one signalled below is still
    // in the queue when its size is checked.
    return std::thread();
  };
  EXPECT_EQ(sync.start(spawn), true);
  // A second start answers false without calling spawn, so a coordinator never gets a second task.
  EXPECT_EQ(sync.start(spawn), false);
  EXPECT_EQ(spawned, 1);
  EXPECT_TRUE(sync.signal(AutoSyncRequest::foreground(true)).has_value());
  EXPECT_EQ(sync.channel()->queue.size(), 1u);
  {
    // The flag belongs to the shared channel, so it is set under the channel's mutex. The inner
    // block releases the mutex before signal is called again.
    std::lock_guard<std::mutex> lock(sync.channel()->mutex);
    sync.channel()->receiver_gone = true;
  }
  EXPECT_EQ(sync.signal(AutoSyncRequest::local_change()).error(),
            "Auto-sync coordinator has stopped");
}

}  // namespace
}  // namespace tavlo::app
