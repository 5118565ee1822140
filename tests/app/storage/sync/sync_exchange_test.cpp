// The exchange between Gardens of one sync Garden through the loopback test relay: two devices
// that edit one note converge; hostile relay answers end an exchange leaving every store as it
// was; a relay that is down gets no second request and queued deltas go out later; the time
// budget stops requests part-way with the next exchange going on; and what each exchange counts.

#include "app/storage/sync/sync_exchange.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/storage/sync/note_replicas.h"
#include "app/storage/sync/sealed_bundle.h"
#include "app/storage/sync/sync_document.h"
#include "app/storage/sync/sync_fixtures.h"
#include "app/storage/sync/sync_outbox.h"
#include "app/storage/sync/sync_web_rules.h"
#include "base/base64.h"
#include "records/sync/plain_bundle.h"
#include "support/temp_garden.h"
#include "support/test_relay.h"
#include "support/tree_snapshot.h"

namespace tavlo::app {
namespace {

namespace fs = std::filesystem;
using records::SyncRunResult;
using tavlo::testing::PullFault;
using tavlo::testing::RelayRoute;
using tavlo::testing::TestRelay;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using Clock = std::chrono::steady_clock;

std::string note(std::string_view id, std::string_view body) {
  return tavlo::testing::note_text(
      "id: " + std::string(id) + "\nkind: note\ntitle: T\nupdated_at: '2024-01-01T00:00:00Z'\n",
      body);
}

std::string daily(std::string_view date, std::string_view body) {
  return tavlo::testing::note_text("id: '" + std::string(date) + "'\nkind: daily\ndate: '" +
                                       std::string(date) +
                                       "'\nupdated_at: '2024-01-01T00:00:00Z'\n",
                                   body);
}

// One device of the sync Garden: its own application-data directory and Garden, its own
// configuration (same Garden, own device id and cursor).
struct Device {
  Device(const std::string& relay_url, char device)
      : config(sync_testing::known_config(relay_url)) {
    config.device_id = std::string(43, device);
  }

  tavlo::testing::TempGarden garden{"tavlo-exchange"};
  records::SyncConfig config;

  Result<SyncRunResult> exchange(const SyncExchangeOptions& options) {
    return sync_garden_exchange(garden.app(), garden.root(), config, options);
  }
  // Everything an exchange may change: the application data (sync stores) and the Garden.
  std::map<std::string, std::string> state() const {
    auto files = tavlo::testing::snapshot_tree(garden.app());
    for (auto& [path, bytes] : tavlo::testing::snapshot_tree(garden.dir())) {
      files["garden/" + path] = bytes;
    }
    return files;
  }
  std::size_t queued() const {
    return tavlo::testing::snapshot_tree(garden.app() / "sync/outbox").size();
  }
};

struct SyncExchange : ::testing::Test {
  TestRelay relay;
  Device a{relay.url(), 'D'};
  Device b{relay.url(), 'E'};
  int presence_reports = 0;
  SyncExchangeOptions options = [this] {
    SyncExchangeOptions made;
    made.apply = {sync_testing::web_rules(), [this] { ++presence_reports; },
                  [] { return std::int64_t{1'750'000'000'000}; }};
    made.relay.timeout = std::chrono::milliseconds(2'000);
    return made;
  }();
  std::vector<std::string> errors;  // every error text the tests saw

  void SetUp() override {
    ASSERT_TRUE(create_relay_garden(a.config.relay_url, a.config.garden_id, a.config.capability,
                                    "test-create-token"));
  }

  SyncRunResult exchanged(Device& device) {
    auto result = device.exchange(options);
    EXPECT_TRUE(result) << result.error().message;
    return result.value_or(SyncRunResult{999, 999, 999, std::nullopt});
  }
  std::string failed(Device& device) {
    auto result = device.exchange(options);
    EXPECT_FALSE(result);
    if (result) return "(exchange succeeded)";
    errors.push_back(result.error().message);
    return result.error().message;
  }
  // The requests the relay got since `from` of its log.
  std::vector<tavlo::testing::RelayRequestLog> requests_since(std::size_t from) const {
    auto all = relay.requests();
    return {all.begin() + static_cast<std::ptrdiff_t>(from), all.end()};
  }

  // `a` holds a note that `b` got through the relay; both are level with it.
  void share_note() {
    a.garden.put("notes/n.md", note("n", "First paragraph.\n\nSecond paragraph.\n"));
    exchanged(a);
    exchanged(b);
    ASSERT_EQ(b.garden.get("notes/n.md"), a.garden.get("notes/n.md"));
  }

  void TearDown() override {
    for (const std::string& text : errors) {
      EXPECT_THAT(text, Not(HasSubstr(a.config.capability)));
      EXPECT_THAT(text, Not(HasSubstr(a.config.garden_key)));
    }
  }
};

TEST_F(SyncExchange, TwoGardensEditingOneNoteConverge) {
  a.garden.put("notes/n.md", note("n", "First paragraph.\n\nSecond paragraph.\n"));
  // Its own delta comes back to `a` and is applied again without changing anything.
  EXPECT_EQ(exchanged(a), (SyncRunResult{1, 1, 0, std::nullopt}));
  EXPECT_EQ(exchanged(b), (SyncRunResult{0, 1, 1, std::nullopt}));
  EXPECT_EQ(b.garden.get("notes/n.md"), a.garden.get("notes/n.md"));

  a.garden.put("notes/n.md", note("n", "First paragraph, edited on a.\n\nSecond paragraph.\n"));
  b.garden.put("notes/n.md", note("n", "First paragraph.\n\nSecond paragraph, edited on b.\n"));
  EXPECT_EQ(exchanged(a).uploaded_bundles, 1u);
  const SyncRunResult on_b = exchanged(b);
  EXPECT_EQ(on_b, (SyncRunResult{1, 2, 1, std::nullopt}));
  EXPECT_EQ(exchanged(a), (SyncRunResult{0, 1, 1, std::nullopt}));

  const std::string merged = a.garden.get("notes/n.md");
  EXPECT_EQ(b.garden.get("notes/n.md"), merged);
  EXPECT_THAT(merged, HasSubstr("First paragraph, edited on a."));
  EXPECT_THAT(merged, HasSubstr("Second paragraph, edited on b."));
  EXPECT_EQ(a.config.cursor, 3u);
  EXPECT_EQ(b.config.cursor, 3u);

  // Level with the relay: one pull, nothing counted, nothing written, the cursor kept.
  for (Device* device : {&a, &b}) {
    const auto before = device->state();
    const std::size_t from = relay.requests().size();
    EXPECT_EQ(exchanged(*device), (SyncRunResult{0, 0, 0, std::nullopt}));
    const auto made = requests_since(from);
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].route, RelayRoute::pull);
    EXPECT_EQ(made[0].target, "/v1/gardens/" + a.config.garden_id + "/bundles?after=3");
    EXPECT_EQ(device->state(), before);
    EXPECT_EQ(device->config.cursor, 3u);
  }
  EXPECT_EQ(presence_reports, 0);
}

TEST_F(SyncExchange, ExportGivesTheWholeHistoryOrNothingBeyondTheRelayCopy) {
  a.garden.put("notes/x.md", note("x", "Some text.\n"));
  ASSERT_TRUE(scan_synced_notes(a.garden.app(), a.garden.root(), {}));
  auto listed = load_listed_replicas(a.garden.app());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  ListedReplica& replica = listed->front();

  // Without a relay copy: the whole history, which rebuilds the document elsewhere.
  auto change = export_replica_change(a.garden.app(), replica);
  ASSERT_TRUE(change && *change) << (change ? "no change" : change.error().message);
  EXPECT_EQ((*change)->path, "notes/x.md");
  EXPECT_EQ((*change)->encoding, domain::ChangeEncoding::delta);
  EXPECT_EQ((*change)->presence_encoding, domain::PresenceEncoding::register_entry);
  vimo::VimoDoc elsewhere = vimo::vimo_doc_new();
  const std::string bytes = *base64url_decode((*change)->vimo);
  ASSERT_TRUE(vimo::vimo_import(
      elsewhere, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
  EXPECT_EQ(vimo::oplog_vv(elsewhere), vimo::oplog_vv(replica.doc));
  EXPECT_EQ(read_sync_markdown(elsewhere).value_or(""), note("x", "Some text.\n"));

  // A relay copy holding the same operations: nothing to send.
  ASSERT_TRUE(save_sync_replica(a.garden.app(), "notes/x.md", ReplicaCopy::relay, replica.doc));
  auto none = export_replica_change(a.garden.app(), replica);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto collected = collect_replica_changes(a.garden.app());
  ASSERT_TRUE(collected);
  EXPECT_TRUE(collected->empty());
}

// Each case makes the relay's answer to `a` hostile; a spoilt answer spoils a new bundle of `b`.
// (A bundle that does not open is passed over instead: sync_recovery_test.)
struct HostileCase {
  std::string name;
  std::function<void(SyncExchange&)> make_hostile;
  std::string message;  // empty: whatever the client says of the same answer
  bool spoils_answer;   // the next honest answer brings `b`'s bundle
};

TEST_F(SyncExchange, HostileAnswersEndTheExchangeLeavingEveryStoreAsItWas) {
  const std::vector<HostileCase> cases = {
      {"truncated", [](SyncExchange& t) { t.relay.set_pull_fault(PullFault::truncated_json); }, "",
       true},
      {"cursor backward",
       [](SyncExchange& t) { t.relay.set_pull_fault(PullFault::cursor_backward); },
       "Relay cursor moved backward", true},
  };
  share_note();
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.spoils_answer) {
      b.garden.put("notes/n.md", note("n", "First paragraph.\n\nSecond, " + c.name + ".\n"));
      exchanged(b);
    }

    const auto before = a.state();
    const std::uint64_t cursor = a.config.cursor;
    c.make_hostile(*this);
    std::string expected = c.message;
    if (expected.empty()) {
      auto pulled = pull_relay_bundles(a.config, options.relay);
      ASSERT_FALSE(pulled);
      expected = pulled.error().message;
    }
    EXPECT_EQ(failed(a), expected);
    EXPECT_EQ(a.state(), before);
    EXPECT_EQ(a.config.cursor, cursor);

    relay.clear_faults();
    if (!c.spoils_answer) continue;
    exchanged(a);
    EXPECT_EQ(a.garden.get("notes/n.md"), b.garden.get("notes/n.md"));
  }
}

TEST_F(SyncExchange, FailureOnTheSecondBundleKeepsTheFirstAndTheCursorBeforeIt) {
  // `b` sends without pulling (it would meet the bad bundle too): queued, then flushed.
  SyncExchangeOptions late = options;
  late.gates_held_since = Clock::now() - kSyncRelayTimeBudget;
  const auto send_from_b = [&](std::string_view id) {
    b.garden.put("notes/" + std::string(id) + ".md", note(id, "Text.\n"));
    ASSERT_TRUE(b.exchange(late));
    EXPECT_EQ(flush_sync_outbox(b.garden.app(), b.config, options.relay).value_or(0), 1u);
  };
  send_from_b("first");
  // Opens, but its note names another identity than its file.
  domain::PlainBundle plain = sync_testing::plain_bundle();
  plain.changes[0] = sync_testing::new_document_delta("notes/x.md", note("y", "Text.\n"));
  auto sealed = seal_relay_bundle(b.config, records::BundleKind::delta, {}, plain);
  ASSERT_TRUE(sealed);
  relay.inject_bundle(b.config.garden_id, *sealed);
  send_from_b("third");

  const std::string refusal = failed(a);
  EXPECT_THAT(refusal, Not(::testing::IsEmpty()));
  EXPECT_FALSE(a.garden.has("notes/x.md"));
  EXPECT_EQ(a.garden.get("notes/first.md"), b.garden.get("notes/first.md"));
  EXPECT_FALSE(a.garden.has("notes/third.md"));
  EXPECT_EQ(a.config.cursor, 0u);
}

TEST_F(SyncExchange, RelayDownIsAskedOnceAndTheQueuedDeltaGoesOutLater) {
  share_note();
  const auto relay_copy = [&] {
    return tavlo::testing::snapshot_tree(a.garden.app() / "sync/relay");
  }();
  a.garden.put("notes/n.md", note("n", "First paragraph.\n\nSecond paragraph, offline.\n"));

  relay.answer_with(RelayRoute::upload, 503, "relay resting");
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::size_t from = relay.requests().size();
    EXPECT_EQ(failed(a), "Sync relay returned 503 Service Unavailable: relay resting");
    const auto made = requests_since(from);
    ASSERT_EQ(made.size(), 1u);  // one upload; no retry, no pull
    EXPECT_EQ(made[0].route, RelayRoute::upload);
    EXPECT_EQ(a.queued(), 1u);
    EXPECT_EQ(tavlo::testing::snapshot_tree(a.garden.app() / "sync/relay"), relay_copy);
  }

  relay.clear_faults();
  // The queued entry goes out from the outbox; the replica has nothing beyond it.
  EXPECT_EQ(exchanged(a), (SyncRunResult{1, 1, 0, std::nullopt}));
  EXPECT_EQ(a.queued(), 0u);
  exchanged(b);
  EXPECT_EQ(b.garden.get("notes/n.md"), a.garden.get("notes/n.md"));

  // No relay at all: the client's text, the delta queued.
  a.garden.put("notes/n.md", note("n", "Gone quiet.\n"));
  relay.stop();
  EXPECT_THAT(failed(a), StartsWith("Sync relay is unavailable: "));
  EXPECT_EQ(a.queued(), 1u);
}

TEST_F(SyncExchange, QueuedEntriesAndANewDeltaCountThree) {
  a.garden.put("notes/n.md", note("n", "Zero.\n"));
  exchanged(a);
  const std::uint64_t cursor = a.config.cursor;
  // Gates held past the budget: no request at all, the delta queued, the cursor kept.
  SyncExchangeOptions late = options;
  late.gates_held_since = Clock::now() - kSyncRelayTimeBudget - std::chrono::seconds(1);
  const std::size_t from = relay.requests().size();
  for (const std::string body : {"One.\n", "Two.\n"}) {
    a.garden.put("notes/n.md", note("n", body));
    auto result = a.exchange(late);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, (SyncRunResult{0, 0, 0, std::nullopt}));
  }
  EXPECT_TRUE(requests_since(from).empty());
  EXPECT_EQ(a.queued(), 2u);
  EXPECT_EQ(a.config.cursor, cursor);

  a.garden.put("notes/n.md", note("n", "Three.\n"));
  EXPECT_EQ(exchanged(a), (SyncRunResult{3, 3, 0, std::nullopt}));
  EXPECT_EQ(a.queued(), 0u);
  exchanged(b);
  EXPECT_EQ(b.garden.get("notes/n.md"), note("n", "Three.\n"));
}

TEST_F(SyncExchange, TimeBudgetStopsThePullPartWayAndTheNextExchangeGoesOn) {
  for (const std::string id : {"p1", "p2", "p3", "p4"}) {
    b.garden.put("notes/" + id + ".md", note(id, id + "\n"));
    exchanged(b);
  }
  relay.set_page_size(1);
  // Every request to the relay takes 25 seconds of the exchange's clock.
  const Clock::time_point start = Clock::now();
  const std::size_t from = relay.requests().size();
  SyncExchangeOptions timed = options;
  timed.clock = [&] { return start + std::chrono::seconds(25) * (relay.requests().size() - from); };

  auto result = a.exchange(timed);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, (SyncRunResult{0, 3, 3, std::nullopt}));  // pages at 0, 25 and 50 s
  EXPECT_EQ(requests_since(from).size(), 3u);
  EXPECT_EQ(a.config.cursor, 3u);
  EXPECT_TRUE(a.garden.has("notes/p3.md"));
  EXPECT_FALSE(a.garden.has("notes/p4.md"));

  EXPECT_EQ(exchanged(a), (SyncRunResult{0, 1, 1, std::nullopt}));
  EXPECT_EQ(a.garden.get("notes/p4.md"), b.garden.get("notes/p4.md"));
  EXPECT_EQ(a.config.cursor, 4u);
}

TEST_F(SyncExchange, TimeBudgetStopsTheFlushAndKeepsTheRestQueued) {
  a.garden.put("notes/n.md", note("n", "Zero.\n"));
  exchanged(a);
  const std::uint64_t cursor = a.config.cursor;
  SyncExchangeOptions late = options;
  late.gates_held_since = Clock::now() - kSyncRelayTimeBudget;
  for (const std::string body : {"One.\n", "Two.\n", "Three.\n"}) {
    a.garden.put("notes/n.md", note("n", body));
    ASSERT_TRUE(a.exchange(late));
  }
  ASSERT_EQ(a.queued(), 3u);

  const Clock::time_point start = Clock::now();
  const std::size_t from = relay.requests().size();
  SyncExchangeOptions timed = options;
  timed.time_budget = std::chrono::seconds(30);
  timed.clock = [&] { return start + std::chrono::seconds(25) * (relay.requests().size() - from); };
  auto result = a.exchange(timed);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, (SyncRunResult{2, 0, 0, std::nullopt}));
  // The third entry, and the new delta beyond the two sent (as a failed upload would leave it).
  EXPECT_EQ(a.queued(), 2u);
  EXPECT_EQ(a.config.cursor, cursor);

  EXPECT_EQ(exchanged(a), (SyncRunResult{2, 4, 0, std::nullopt}));
  EXPECT_EQ(a.queued(), 0u);
}

// A delta that starts a note's document and was queued but never sent (a run stopped before
// its upload) waits for the next pull: another device's first text of the same note, sent
// meanwhile, becomes the document and this one meets it as a pairing draft, one front matter.
TEST_F(SyncExchange, AQueuedFirstTextWaitsForThePullAndMeetsTheOtherAsADraft) {
  SyncExchangeOptions late = options;
  late.gates_held_since = Clock::now() - kSyncRelayTimeBudget - std::chrono::seconds(1);
  a.garden.put("daily/2024-05-01.md", daily("2024-05-01", "Written on a.\n"));
  ASSERT_TRUE(a.exchange(late));
  ASSERT_EQ(a.queued(), 1u);
  b.garden.put("daily/2024-05-01.md", daily("2024-05-01", "Written on b.\n"));
  exchanged(b);

  exchanged(a);
  EXPECT_EQ(a.queued(), 0u);
  exchanged(b);
  const std::string on_a = a.garden.get("daily/2024-05-01.md");
  EXPECT_EQ(b.garden.get("daily/2024-05-01.md"), on_a);
  EXPECT_THAT(on_a, HasSubstr("pairing_without_common_base"));
  EXPECT_EQ(on_a.find("\nid: "), on_a.rfind("\nid: ")) << on_a;  // one front matter
  EXPECT_NE(on_a.find("Written on a."), std::string::npos) << on_a;
  EXPECT_NE(on_a.find("Written on b."), std::string::npos) << on_a;
}

// Both devices send their first text of today's note before either pulls the other's (b's
// upload went to the relay while a's was not yet visible to it: b syncs through a second relay
// holding the same Garden, whose bundle then joins the first). Both end with one note, one front
// matter; the same text stays as it was, two texts both stay whole.
TEST_F(SyncExchange, FirstTextsSentAtTheSameMomentEndAsOneNote) {
  struct Case {
    const char* name;
    const char* on_a;
    const char* on_b;
  };
  const Case cases[] = {{"two texts", "Written on a.\n", "Written on b.\n"},
                        {"the same text", "Written on both.\n", "Written on both.\n"}};
  int day = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string date = "2024-05-0" + std::to_string(day++);
    const std::string path = "daily/" + date + ".md";
    TestRelay lagging;
    ASSERT_TRUE(create_relay_garden(lagging.url(), a.config.garden_id, a.config.capability,
                                    "test-create-token"));
    a.garden.put(path, daily(date, c.on_a));
    exchanged(a);
    b.garden.put(path, daily(date, c.on_b));
    const records::SyncConfig level = b.config;
    b.config.relay_url = lagging.url();
    b.config.cursor = 0;
    exchanged(b);
    const std::vector<records::StoredRelayBundle> sent = lagging.stored(a.config.garden_id);
    ASSERT_EQ(sent.size(), 1u);
    relay.inject_bundle(a.config.garden_id, sent.front().bundle);
    b.config = level;
    b.config.cursor = level.cursor;

    // Each device mends the merged text as it meets it; the mends go out with its next exchange.
    for (Device* device : {&b, &a, &b, &a}) exchanged(*device);
    const std::string on_a = a.garden.get(path);
    EXPECT_EQ(b.garden.get(path), on_a);
    EXPECT_EQ(on_a.find("\nid: "), on_a.rfind("\nid: ")) << on_a;  // one front matter
    EXPECT_EQ(on_a.find("\n---\n"), on_a.rfind("\n---\n")) << on_a;
    for (const char* text : {c.on_a, c.on_b}) EXPECT_THAT(on_a, HasSubstr(text));
    if (std::string_view(c.on_a) == c.on_b) {
      EXPECT_EQ(on_a.substr(on_a.find("\n---\n") + 5), std::string("\n") + c.on_a);
    }
    // Level: nothing more to mend or send, the note stays.
    for (Device* device : {&b, &a, &b}) {
      EXPECT_EQ(exchanged(*device).uploaded_bundles, 0u);
      EXPECT_EQ(device->garden.get(path), on_a);
    }
  }
}

TEST_F(SyncExchange, ABootstrapPartIsCountedSkippedAndPassed) {
  b.garden.put("notes/n.md", note("n", "Boot.\n"));
  ASSERT_TRUE(scan_synced_notes(b.garden.app(), b.garden.root(), {}));
  ASSERT_TRUE(build_bootstrap_bundles(b.garden.app(), b.config, 0, {}, options.relay));

  const auto before = a.state();
  EXPECT_EQ(exchanged(a), (SyncRunResult{0, 1, 0, std::nullopt}));
  EXPECT_EQ(a.config.cursor, 1u);
  EXPECT_EQ(a.state(), before);
}

TEST_F(SyncExchange, ReplayedOldBundlesDoNotTakeTheCursorBack) {
  share_note();
  b.garden.put("notes/n.md", note("n", "First paragraph.\n\nSecond, from b.\n"));
  exchanged(b);
  exchanged(a);
  const std::uint64_t cursor = a.config.cursor;
  ASSERT_EQ(cursor, 2u);
  const auto before = a.state();

  // Every old bundle listed again before the (empty) page.
  relay.set_pull_fault(PullFault::replayed_bundles);
  EXPECT_EQ(exchanged(a), (SyncRunResult{0, 2, 0, std::nullopt}));
  EXPECT_EQ(a.config.cursor, cursor);

  // A page at the cursor that lists only the first bundle: the last pulled is behind the cursor.
  const records::StoredRelayBundle first = relay.stored(a.config.garden_id).front();
  relay.answer_with(RelayRoute::pull, 200,
                    "{\"cursor\":" + std::to_string(cursor) + ",\"bundles\":[{\"cursor\":" +
                        std::to_string(first.cursor) + ",\"uploadedAt\":1,\"expiresAt\":2," +
                        records::relay_bundle_to_json(first.bundle).substr(1) +
                        "],\"hasMore\":false}");
  EXPECT_EQ(exchanged(a), (SyncRunResult{0, 1, 0, std::nullopt}));
  EXPECT_EQ(a.config.cursor, cursor);
  EXPECT_EQ(a.state(), before);
}

}  // namespace
}  // namespace tavlo::app
