// The sync Garden commands and the sync run on the current Garden, through the dispatcher
// against the loopback test relay: creating a sync Garden (its refusals, the token rule, the
// relay URL, what it stores and sends), the pairing material, previewing a code, the status,
// disconnecting; the gates (a poisoned SyncGate refuses every sync operation, a slow relay holds
// them no longer than the budget plus one request while a note save waits); the coordinator
// hearing of a new or ended connection. The Garden key and the capability appear only in
// pairing codes and the configuration file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/command_registry.h"
#include "app/state/managed_states.h"
#include "app/sync/auto_sync_task.h"
#include "app/sync/garden_sync_run.h"
#include "command_test_support.h"
#include "records/json/text_reader.h"
#include "records/sync/pairing_code.h"
#include "records/sync/sync_config.h"
#include "support/temp_garden.h"
#include "support/test_relay.h"
#include "support/tree_snapshot.h"

namespace tavlo::app {
namespace {

namespace fs = std::filesystem;
using records::SyncConfig;
using tavlo::testing::RelayRoute;
using tavlo::testing::TestRelay;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kUnavailable = "Sync state is unavailable";
constexpr std::string_view kNoNotes = "A sync Garden needs at least one saved note before pairing";
constexpr std::string_view kHttpsOnly =
    "Relay URL must use HTTPS (HTTP is allowed only for local development)";
const std::string kToken = "Abcdefghijklmnopqrstuvwxyz-_0123";  // 32 characters

std::string note(std::string_view id, std::string_view body) {
  return tavlo::testing::note_text(
      "id: " + std::string(id) + "\nkind: note\ntitle: T\nupdated_at: '2024-01-01T00:00:00Z'\n",
      body);
}

std::string create_args(const std::string& url, const std::string& token) {
  return R"({"request":{"relayUrl":")" + url + R"(","creationToken":")" + token + R"("}})";
}

std::string save_note_args(std::string_view id, std::string_view content) {
  return R"({"request":{"document":{"id":")" + std::string(id) +
         R"(","kind":"note","title":null,"date":null,"content":")" + std::string(content) +
         R"(","updatedAt":"2025-01-01T00:00:00Z"}}})";
}

// A holder that failed inside leaves the mutex poisoned.
void poison(PoisonableMutex& mutex) {
  try {
    auto guard = mutex.lock();
    throw std::runtime_error("failed inside");
  } catch (const std::runtime_error&) {
  }
}

std::string text_of(const records::json::Value& value, std::string_view key) {
  const records::json::Value* v = value.find(key);
  return v && v->is_string() ? v->as_string() : "<missing>";
}

class SyncGardenCommands : public ::testing::Test {
 protected:
  SyncGardenCommands()
      : relay(TestRelay::Options{kToken, 100}),
        states(make_headless_states()),
        dispatcher(registry, AppHandle{garden.app(), states}, 2) {}

  ~SyncGardenCommands() override {
    EXPECT_EQ(states->undeclared_accesses().size(), 0u);
    for (const std::string& text : seen) {
      for (const std::string& secret : secrets) EXPECT_THAT(text, Not(HasSubstr(secret)));
    }
    // The secrets are in the configuration file and nowhere else in the app data or Garden.
    const auto files = tavlo::testing::snapshot_tree(
        garden.base(), [](const std::string& path) { return path != "app/sync/config.yaml"; });
    for (const auto& [path, bytes] : files) {
      for (const std::string& secret : secrets) EXPECT_THAT(bytes, Not(HasSubstr(secret))) << path;
    }
  }

  testing::Outcome call(const std::string& command, const std::string& args = "") {
    testing::Outcome out = testing::call_command(dispatcher, command, args);
    if (!out.answer) {
      seen.push_back(out.answer.error());
    } else if (command == "create_sync_garden" || command == "get_pairing_material") {
      // The pairing code carries the secrets; the QR code and the status must not.
      const records::json::Value material = testing::parse_json(*out.answer);
      seen.push_back(records::json::to_text(*material.find("status")));
      seen.push_back(text_of(material, "pairingQrSvg"));
    } else {
      seen.push_back(*out.answer);
    }
    if (auto config = records::read_sync_config(garden.app()); config && *config) {
      if ((*config)->last_error) seen.push_back(*(*config)->last_error);
    }
    return out;
  }
  std::string refused(const std::string& command, const std::string& args = "") {
    testing::Outcome out = call(command, args);
    EXPECT_FALSE(out.answer) << *out.answer;
    return out.answer ? "(answered)" : out.answer.error();
  }
  // The answer text of a command that must succeed ("" when refused).
  std::string answered(const std::string& command, const std::string& args = "") {
    testing::Outcome out = call(command, args);
    EXPECT_TRUE(out.answer) << command << ": " << out.answer.error();
    return out.answer.value_or("");
  }
  records::json::Value ok(const std::string& command, const std::string& args = "") {
    testing::Outcome out = call(command, args);
    EXPECT_TRUE(out.answer) << command << ": " << out.answer.error();
    return out.answer ? testing::parse_json(*out.answer) : records::json::Value();
  }

  // Creates the sync Garden at the test relay; the answer's pairing code, whose secrets the
  // test then looks for everywhere.
  std::string create(const std::string& url_suffix = "") {
    garden.put("notes/a.md", note("a", "Alpha.\n"));
    const records::json::Value material =
        ok("create_sync_garden", create_args(relay.url() + url_suffix, kToken));
    const std::string code = text_of(material, "pairingCode");
    remember_secrets();
    return code;
  }
  void remember_secrets() {
    const SyncConfig c = config();
    secrets.push_back(c.capability);
    secrets.push_back(c.garden_key);
  }
  SyncConfig config() const {
    auto read = records::read_sync_config(garden.app());
    EXPECT_TRUE(read && *read);
    return read && *read ? **read : SyncConfig{};
  }
  bool has_config() const { return fs::exists(records::sync_config_path(garden.app())); }
  AppHandle app() const { return AppHandle{garden.app(), states}; }

  tavlo::testing::TempGarden garden{"tavlo-sync-commands"};
  TestRelay relay;
  CommandRegistry registry = application_commands();
  std::shared_ptr<StateRegistry> states;
  Dispatcher dispatcher;
  std::vector<std::string> seen;     // every answer but pairing codes, every lastError
  std::vector<std::string> secrets;  // the capability and Garden key of every create
};

TEST_F(SyncGardenCommands, CreateStoresTheConfigurationSendsTheTrimmedTokenAndAnswersTheCode) {
  garden.put("notes/a.md", note("a", "Alpha.\n"));
  const auto created_at = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
  const std::string answer =
      answered("create_sync_garden", create_args(relay.url() + "///", "  " + kToken + " \\t"));
  const records::json::Value material = testing::parse_json(answer);
  remember_secrets();
  const SyncConfig stored = config();

  EXPECT_EQ(stored.relay_url, relay.url());
  EXPECT_EQ(stored.cursor, 0u);
  EXPECT_FALSE(stored.last_error);
  ASSERT_TRUE(stored.last_synced_at);
  EXPECT_GE(*stored.last_synced_at, created_at);
  for (const std::string* token :
       {&stored.garden_id, &stored.capability, &stored.garden_key, &stored.device_id}) {
    EXPECT_EQ(token->size(), 43u);
  }
  EXPECT_NE(stored.capability, stored.garden_key);

  // The code holds the five shared fields of the file; the status is the file's.
  auto code = records::decode_pairing_code(text_of(material, "pairingCode"));
  ASSERT_TRUE(code) << code.error().message;
  EXPECT_EQ(*code, records::pairing_fields(stored));
  EXPECT_TRUE(text_of(material, "pairingQrSvg").ends_with("</svg>"));
  EXPECT_TRUE(answer.ends_with(R"(,"status":{"configured":true,"relayUrl":")" + relay.url() +
                               R"(","lastSyncedAt":)" + std::to_string(*stored.last_synced_at) +
                               R"(,"lastError":null,"retentionDays":30}})"));

  // Registered (the relay checks the token it was sent), then the bootstrap went up.
  EXPECT_TRUE(relay.capability_hash(stored.garden_id));
  EXPECT_FALSE(relay.stored(stored.garden_id).empty());
  EXPECT_EQ(relay.requests().front().route, RelayRoute::register_garden);
  EXPECT_EQ(relay.requests().front().target, "/v1/gardens");

  // Connected now: a second create changes nothing.
  const auto before = tavlo::testing::snapshot_tree(garden.base());
  const std::size_t requests = relay.requests().size();
  EXPECT_EQ(refused("create_sync_garden", create_args(relay.url(), kToken)),
            "This device is already connected to a sync Garden");
  EXPECT_EQ(tavlo::testing::snapshot_tree(garden.base()), before);
  EXPECT_EQ(relay.requests().size(), requests);
}

TEST_F(SyncGardenCommands, CreateRefusesBadTokensAndRelayUrlsWithoutStoringAConfiguration) {
  garden.put("notes/a.md", note("a", "Alpha.\n"));
  struct Case {
    std::string name;
    std::string url;
    std::string token;
    std::string error;
  };
  const std::string invalid_token = "Invalid relay creation token";
  const std::vector<Case> cases = {
      {"31 characters", relay.url(), kToken.substr(1), invalid_token},
      {"257 characters", relay.url(), std::string(257, 'a'), invalid_token},
      {"a dot", relay.url(), kToken.substr(1) + ".", invalid_token},
      {"white space inside", relay.url(), kToken.substr(0, 16) + " " + kToken.substr(16),
       invalid_token},
      {"plain HTTP elsewhere", "http://relay.example", kToken, std::string(kHttpsOnly)},
      {"a leading space", " " + relay.url(), kToken, std::string(kHttpsOnly)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refused("create_sync_garden", create_args(c.url, c.token)), c.error);
    EXPECT_FALSE(has_config());
  }
  EXPECT_TRUE(relay.requests().empty());

  // The relay refuses the registration: still not connected.
  relay.answer_with(RelayRoute::register_garden, 500, "full");
  EXPECT_EQ(refused("create_sync_garden", create_args(relay.url(), kToken)),
            "Sync relay returned 500 Internal Server Error: full");
  EXPECT_FALSE(has_config());
  // A later attempt clears what the failed one left and registers a new Garden.
  relay.clear_faults();
  ok("create_sync_garden", create_args(relay.url(), kToken));
  remember_secrets();
  EXPECT_TRUE(has_config());
  // The token rule allows 256 characters; the relay decides whether it knows the token.
  ASSERT_TRUE(call("disconnect_sync").answer);
  EXPECT_EQ(refused("create_sync_garden", create_args(relay.url(), std::string(256, 'b'))),
            "Sync relay returned 403 Forbidden: invalid creation token");
}

TEST_F(SyncGardenCommands, OnlyAMarkdownFileDirectlyInASyncedFolderCountsAsContent) {
  const std::string code = *records::encode_pairing_code(
      {1, "https://relay.test", std::string(43, 'G'), std::string(43, 'C'), std::string(43, 'K')});
  struct Case {
    std::string name;
    std::vector<std::string> files;
    bool has_notes;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, false},
      {"a.md in notes", {"notes/a.md"}, true},
      {"readme.txt in notes", {"notes/readme.txt"}, false},
      {"x.md below notes", {"notes/sub/x.md"}, false},
      {"a folder named x.md", {"notes/x.md/y.txt"}, false},
      {"a daily note", {"daily/2024-05-01.md"}, true},
      {"web history", {"web/history/p.md"}, true},
      {"web index", {"web/index/x.md"}, true},
      {"x.md in quotes", {"quotes/x.md", "notes/X.MD"}, false},
      {"just .md", {"notes/.md"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tavlo::testing::TempGarden other("tavlo-sync-content");
    for (const std::string& file : c.files) other.put(file, note("x", "X.\n"));
    Dispatcher on_other(registry, AppHandle{other.app(), states}, 1);
    auto preview = testing::call_command(on_other, "inspect_sync_pairing",
                                         R"({"request":{"pairingCode":")" + code + R"("}})");
    ASSERT_TRUE(preview.answer) << preview.answer.error();
    EXPECT_EQ(*preview.answer, std::string(R"({"relayUrl":"https://relay.test","gardenId":")") +
                                   std::string(43, 'G') + R"(","currentGardenHasNotes":)" +
                                   (c.has_notes ? "true" : "false") + "}");
    if (c.has_notes) continue;
    auto created =
        testing::call_command(on_other, "create_sync_garden", create_args(relay.url(), kToken));
    ASSERT_FALSE(created.answer);
    EXPECT_EQ(created.answer.error(), kNoNotes);
    EXPECT_FALSE(fs::exists(other.app() / "sync"));
  }
}

TEST_F(SyncGardenCommands, InspectReadsTheCodeOfACreateAndNothingElse) {
  const std::string code = create();
  const SyncConfig stored = config();
  const auto before = tavlo::testing::snapshot_tree(garden.base());
  // Surrounding white space is ignored; the same array form is read as the object.
  const std::string expected = R"({"relayUrl":")" + relay.url() + R"(","gardenId":")" +
                               stored.garden_id + R"(","currentGardenHasNotes":true})";
  auto preview = call("inspect_sync_pairing",
                      R"({"request":{"pairingCode":"  )" + code + R"(\n","other":1}})");
  ASSERT_TRUE(preview.answer) << preview.answer.error();
  EXPECT_EQ(*preview.answer, expected);
  preview = call("inspect_sync_pairing", R"({"request":[")" + code + R"("]})");
  ASSERT_TRUE(preview.answer) << preview.answer.error();
  EXPECT_EQ(*preview.answer, expected);

  EXPECT_EQ(refused("inspect_sync_pairing",
                    R"({"request":{"pairingCode":")" + code.substr(0, code.size() / 2) + R"("}})"),
            "Invalid pairing code");
  EXPECT_THAT(refused("inspect_sync_pairing", R"({"request":{}})"),
              StartsWith("invalid args `request` for command `inspect_sync_pairing`"));
  EXPECT_EQ(tavlo::testing::snapshot_tree(garden.base()), before);
}

TEST_F(SyncGardenCommands, StatusAnswersTheConfigurationOrItsReadingError) {
  auto status = call("get_sync_status");
  ASSERT_TRUE(status.answer);
  EXPECT_EQ(*status.answer,
            R"({"configured":false,"relayUrl":null,"lastSyncedAt":null,"lastError":null,)"
            R"("retentionDays":30})");
  EXPECT_FALSE(fs::exists(garden.app() / "sync"));

  create();
  SyncConfig stored = config();
  stored.last_error = "Sync relay returned 503 Service Unavailable: busy";
  ASSERT_TRUE(records::write_sync_config(garden.app(), stored));
  EXPECT_EQ(answered("get_sync_status"),
            R"({"configured":true,"relayUrl":")" + relay.url() + R"(","lastSyncedAt":)" +
                std::to_string(*stored.last_synced_at) +
                R"(,"lastError":"Sync relay returned 503 Service Unavailable: busy",)"
                R"("retentionDays":30})");

  tavlo::testing::put_file(records::sync_config_path(garden.app()), "cursor: [\n");
  EXPECT_THAT(refused("get_sync_status"), StartsWith("Invalid sync configuration: "));
  // Disconnecting removes even a broken configuration.
  EXPECT_EQ(*call("disconnect_sync").answer, "null");
  EXPECT_EQ(*call("get_sync_status").answer, *status.answer);
}

TEST_F(SyncGardenCommands, PairingMaterialSyncsFirstThenUploadsAFreshBootstrap) {
  EXPECT_EQ(refused("get_pairing_material"), "Sync is not configured");
  EXPECT_FALSE(fs::exists(garden.app() / "sync"));

  const std::string code = create();
  const std::string garden_id = config().garden_id;
  garden.put("notes/b.md", note("b", "Beta.\n"));
  const std::size_t stored_before = relay.stored(garden_id).size();

  const std::string first = answered("get_pairing_material");
  EXPECT_EQ(text_of(testing::parse_json(first), "pairingCode"), code);
  const SyncConfig after = config();
  // The run sent the new note's delta and pulled everything; the bootstrap came after it.
  EXPECT_GT(after.cursor, 0u);
  EXPECT_TRUE(first.ends_with(R"(,"status":{"configured":true,"relayUrl":")" + relay.url() +
                              R"(","lastSyncedAt":)" + std::to_string(*after.last_synced_at) +
                              R"(,"lastError":null,"retentionDays":30}})"));
  const std::size_t stored_after_first = relay.stored(garden_id).size();
  EXPECT_GE(stored_after_first, stored_before + 2);  // the delta and one bootstrap part

  EXPECT_EQ(text_of(ok("get_pairing_material"), "pairingCode"), code);
  EXPECT_GT(relay.stored(garden_id).size(), stored_after_first);  // one more bootstrap

  // A relay out of reach: no material, the exchange's text kept as lastError.
  relay.stop();
  const std::string error = refused("get_pairing_material");
  EXPECT_THAT(error, StartsWith("Sync relay is unavailable: "));
  EXPECT_EQ(config().last_error, error);
}

TEST_F(SyncGardenCommands, DisconnectRemovesTheSyncStateAndKeepsTheGarden) {
  create();
  const auto notes = tavlo::testing::snapshot_tree(garden.dir());
  EXPECT_EQ(*call("disconnect_sync").answer, "null");
  EXPECT_EQ(*call("disconnect_sync").answer, "null");
  EXPECT_FALSE(fs::exists(garden.app() / "sync"));
  for (const auto& entry : fs::directory_iterator(garden.app())) {
    EXPECT_THAT(entry.path().filename().string(), Not(StartsWith("sync")));
  }
  EXPECT_EQ(tavlo::testing::snapshot_tree(garden.dir()), notes);
  EXPECT_EQ(records::json::to_text(*ok("get_sync_status").find("configured")), "false");
}

TEST_F(SyncGardenCommands, ThePoisonedSyncGateRefusesEverySyncOperation) {
  create();
  const auto before = tavlo::testing::snapshot_tree(garden.base());
  const std::size_t requests = relay.requests().size();
  poison(states->get<SyncGate>()->mutex);

  auto run = sync_current_garden(app());
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), kUnavailable);
  EXPECT_EQ(refused("create_sync_garden", create_args(relay.url(), kToken)), kUnavailable);
  EXPECT_EQ(refused("get_pairing_material"), kUnavailable);
  EXPECT_EQ(refused("disconnect_sync"), kUnavailable);
  EXPECT_EQ(tavlo::testing::snapshot_tree(garden.base()), before);
  EXPECT_EQ(relay.requests().size(), requests);
  // Note changes do not need sync state.
  EXPECT_TRUE(call("save_note", save_note_args("later", "Later")).answer);
}

TEST_F(SyncGardenCommands, ARunStartsOnlyOnceTheHolderOfSyncGateHasLetItGo) {
  create();
  std::optional<PoisonableMutex::Guard> held(*lock_sync_gate(app()));
  std::future<SyncOutcome> running =
      std::async(std::launch::async, [&] { return sync_current_garden(app()); });
  EXPECT_EQ(running.wait_for(std::chrono::milliseconds(150)), std::future_status::timeout);
  const std::size_t requests = relay.requests().size();
  held.reset();
  const SyncOutcome outcome = running.get();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_GT(relay.requests().size(), requests);
  EXPECT_EQ(outcome->status->last_synced_at, config().last_synced_at);
}

TEST_F(SyncGardenCommands, ARunOnTheCurrentGardenWritesItsOutcomeAndANoteSaveWaitsForIt) {
  // Without a configuration: nothing counted, nothing made.
  auto idle = sync_current_garden(app());
  ASSERT_TRUE(idle) << idle.error();
  EXPECT_EQ(*idle, (records::SyncRunResult{0, 0, 0, records::SyncStatus{}}));
  EXPECT_FALSE(fs::exists(garden.app() / "sync"));

  create();
  garden.put("notes/a.md", note("a", "Alpha, edited.\n"));

  // A slow relay: each answer takes 1.5 s, the budget is 1 s. The upload starts within the budget
  // (even on a loaded machine); the pull would not, so it is not asked for.
  const auto delay = std::chrono::milliseconds(1'500);
  const auto budget = std::chrono::milliseconds(1'000);
  relay.set_delay(delay);
  SyncExchangeOptions options = application_sync_options();
  options.time_budget = budget;
  const std::size_t from = relay.requests().size();
  const Clock::time_point start = Clock::now();
  std::future<SyncOutcome> running =
      std::async(std::launch::async, [&] { return sync_current_garden(app(), options); });
  // Once the relay has the upload, the run holds both gates: a note save waits for it.
  const Clock::time_point give_up = Clock::now() + std::chrono::seconds(30);
  while (relay.requests().size() == from && Clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_GT(relay.requests().size(), from) << "the run never reached the relay";
  std::future<testing::Outcome> saving = std::async(std::launch::async, [&] {
    return testing::call_command(dispatcher, "save_note", save_note_args("during", "During"));
  });
  EXPECT_EQ(saving.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  const SyncOutcome outcome = running.get();
  const Clock::duration held = Clock::now() - start;
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->uploaded_bundles, 1u);
  EXPECT_EQ(outcome->downloaded_bundles, 0u);
  EXPECT_EQ(relay.requests().size(), from + 1);
  EXPECT_GE(held, delay);
  EXPECT_LT(held, budget + delay + std::chrono::milliseconds(500));
  const testing::Outcome saved = saving.get();
  EXPECT_TRUE(saved.answer) << saved.answer.error();

  // A relay slower than the client's timeout: one request, no retry. The note saved during the
  // run is new here, so its delta waits for the pull, which timed out: nothing is queued, and
  // the replica still holds it.
  relay.set_delay(std::chrono::milliseconds(3'000));
  options = application_sync_options();
  options.relay.timeout = std::chrono::milliseconds(300);
  const std::size_t before_timeout = relay.requests().size();
  const SyncOutcome timed_out = sync_current_garden(app(), options);
  ASSERT_FALSE(timed_out);
  EXPECT_THAT(timed_out.error(), StartsWith("Sync relay is unavailable: "));
  seen.push_back(timed_out.error());
  EXPECT_EQ(relay.requests().size(), before_timeout + 1);
  EXPECT_EQ(config().last_error, timed_out.error());
  EXPECT_EQ(tavlo::testing::snapshot_tree(garden.app() / "sync/outbox").size(), 0u);

  // The next run pulls what the slow run left and sends the delta.
  relay.set_delay(std::chrono::milliseconds(0));
  const SyncOutcome later = sync_current_garden(app());
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ(later->uploaded_bundles, 1u);
  EXPECT_GE(later->downloaded_bundles, 2u);
  ASSERT_TRUE(later->status);
  EXPECT_FALSE(later->status->last_error);
  EXPECT_FALSE(config().last_error);
  EXPECT_TRUE(tavlo::testing::snapshot_tree(garden.app() / "sync/outbox").empty());
}

TEST_F(SyncGardenCommands, TheCoordinatorHearsOfCreateAndDisconnectButNeedNotHaveStarted) {
  // Not started: the commands succeed all the same.
  create();
  ASSERT_TRUE(call("disconnect_sync").answer);

  // A coordinator whose task takes nothing: what the commands sent stays in its channel.
  auto& coordinator = *states->get<AutoSyncCoordinator>();
  std::shared_ptr<AutoSyncChannel> channel;
  ASSERT_TRUE(coordinator.start([&](std::shared_ptr<AutoSyncChannel> made) {
    channel = made;
    return std::thread([] {});
  }));
  const auto configured = [&] {
    std::vector<bool> flags;
    std::lock_guard<std::mutex> lock(channel->mutex);
    for (const AutoSyncRequest& r : channel->queue) {
      EXPECT_EQ(r.kind, AutoSyncRequest::Kind::configure);
      flags.push_back(r.flag);
    }
    return flags;
  };
  ok("create_sync_garden", create_args(relay.url(), kToken));
  remember_secrets();
  EXPECT_EQ(configured(), std::vector<bool>{true});
  ok("get_pairing_material");
  EXPECT_EQ(configured(), std::vector<bool>{true});
  ASSERT_TRUE(call("disconnect_sync").answer);
  EXPECT_EQ(configured(), (std::vector<bool>{true, false}));
  // A refused create says nothing.
  EXPECT_EQ(refused("create_sync_garden", create_args(relay.url(), "short")),
            "Invalid relay creation token");
  EXPECT_EQ(configured(), (std::vector<bool>{true, false}));
  coordinator.shutdown();
}

TEST(DefaultAutoSyncDeps, TheRunIsTheSyncRunOfTheCurrentGardenAndLetsTheStatesGo) {
  tavlo::testing::TempGarden garden("tavlo-sync-deps");
  auto states = make_headless_states();
  const AutoSyncDeps deps = default_auto_sync_deps(AppHandle{garden.app(), states});
  const SyncOutcome idle = deps.run(true);
  ASSERT_TRUE(idle) << idle.error();
  EXPECT_EQ(*idle, (records::SyncRunResult{0, 0, 0, records::SyncStatus{}}));
  // The run does not keep the states alive: the registry owns the coordinator that holds it.
  std::weak_ptr<StateRegistry> weak = states;
  states.reset();
  EXPECT_TRUE(weak.expired());
  const SyncOutcome gone = deps.run(false);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), kUnavailable);
}

}  // namespace
}  // namespace tavlo::app
