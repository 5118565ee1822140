// The outbox against the loopback test relay: entry files and their names, what a flush reads
// and in which order it sends, entries that survive a failed upload and go out with a later one,
// a resend after a crash, the relay copies each upload advances, and error texts that never show
// the Garden key or the relay capability.

#include "app/storage/sync/sync_outbox.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/storage/sync/bundle_packing.h"
#include "app/storage/sync/note_replicas.h"
#include "app/storage/sync/sync_document.h"
#include "app/storage/sync/sync_fixtures.h"
#include "base/base64.h"
#include "base/hash.h"
#include "base/uuid.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/test_relay.h"

namespace tavlo::app {
namespace {

namespace fs = std::filesystem;
using domain::ChangeEncoding;
using domain::DocumentChange;
using records::BundleKind;
using records::RelayBundle;
using tavlo::testing::get_file;
using tavlo::testing::put_file;
using tavlo::testing::RelayRoute;
using tavlo::testing::TestRelay;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// A note's sync document edited over time, giving the updates of each edit as a delta.
class NoteEdits {
 public:
  NoteEdits() { vimo::start_auto_commit(doc_); }

  // The updates of writing `markdown`, as a change of `path`.
  DocumentChange edit(std::string_view path, std::string_view markdown) {
    const vimo::VersionVector before = vimo::oplog_vv(doc_);
    EXPECT_TRUE(write_sync_markdown(doc_, markdown));
    EXPECT_TRUE(write_sync_presence(doc_, domain::SyncPresenceState::present));
    vimo::commit(doc_);
    const auto bytes = vimo::vimo_export(doc_, vimo::export_mode::Updates{before});
    return DocumentChange{std::string(path), ChangeEncoding::delta,
                          domain::PresenceEncoding::register_entry,
                          base64url_encode(std::string_view(
                              reinterpret_cast<const char*>(bytes->data()), bytes->size()))};
  }

 private:
  vimo::VimoDoc doc_ = vimo::vimo_doc_new();
};

struct OutboxFixture : ::testing::Test {
  tavlo::testing::TempDir app{"tavlo-outbox"};
  TestRelay relay;
  records::SyncConfig config = sync_testing::known_config(relay.url());
  RelayClientSettings quick{std::chrono::milliseconds(2'000)};

  void SetUp() override {
    ASSERT_TRUE(create_relay_garden(config.relay_url, config.garden_id, config.capability,
                                    "test-create-token"));
  }

  fs::path outbox() const { return app / "sync/outbox"; }

  RelayBundle seal(std::vector<DocumentChange> changes, BundleKind kind = BundleKind::delta,
                   const BootstrapFields& bootstrap = {}) {
    domain::PlainBundle plain = sync_testing::plain_bundle();
    plain.changes = std::move(changes);
    auto sealed = seal_relay_bundle(config, kind, bootstrap, plain);
    EXPECT_TRUE(sealed.has_value()) << sealed.error().message;
    return *sealed;
  }

  RelayBundle queued(std::vector<DocumentChange> changes) {
    RelayBundle bundle = seal(std::move(changes));
    EXPECT_TRUE(write_outbox_entry(app.path(), bundle));
    return bundle;
  }

  std::vector<std::string> entry_names() const {
    std::vector<std::string> names;
    if (!fs::exists(outbox())) return names;
    for (const auto& entry : fs::directory_iterator(outbox())) {
      names.push_back(entry.path().filename().string());
    }
    std::ranges::sort(names);
    return names;
  }

  std::vector<std::string> stored_ids() const {
    std::vector<std::string> ids;
    for (const auto& stored : relay.stored(config.garden_id))
      ids.push_back(stored.bundle.bundle_id);
    return ids;
  }

  std::size_t uploads() const {
    std::size_t count = 0;
    for (const auto& request : relay.requests()) count += request.route == RelayRoute::upload;
    return count;
  }

  std::string relay_copy_markdown(std::string_view path) {
    auto copy = load_sync_replica(app.path(), path, ReplicaCopy::relay);
    if (!copy || !copy->has_value()) return "<no relay copy>";
    return *read_sync_markdown(**copy);
  }
};

TEST(OutboxEntryPath, AcceptsOnlyPlainIdentities) {
  const fs::path base = "/app";
  EXPECT_EQ(*outbox_entry_path(base, "0190a6c2-7f1e-7c3d-9a1b-5e2f3c4d6e7f"),
            base / "sync/outbox/0190a6c2-7f1e-7c3d-9a1b-5e2f3c4d6e7f.yaml");
  EXPECT_EQ(*outbox_entry_path(base, "Az09_-"), base / "sync/outbox/Az09_-.yaml");
  for (const std::string_view id :
       {"", "..", "a/b", "../config", "a.b", "a b", "\xc3\xa9", "a\\b"}) {
    const auto path = outbox_entry_path(base, id);
    ASSERT_FALSE(path.has_value()) << id;
    EXPECT_EQ(path.error().message, "Invalid outbox bundle identity");
  }
}

TEST_F(OutboxFixture, EntryIsTheBundleUnderItsOwnName) {
  NoteEdits note;
  const RelayBundle bundle = queued({note.edit("notes/a.md", "A\n")});
  ASSERT_THAT(entry_names(), ElementsAre(bundle.bundle_id + ".yaml"));
  const fs::path path = outbox() / (bundle.bundle_id + ".yaml");
  const std::string text = get_file(path);
  EXPECT_THAT(text, StartsWith("bundle:\n"));
  EXPECT_THAT(text, HasSubstr("kind: delta"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("bootstrapId")));
  EXPECT_EQ(*read_outbox_entry(app.path(), path), bundle);

  // Not entries: other extensions and a durable write's leftover temporary file.
  for (const char* name : {"note.txt", ".tmpAbC123", "x.YAML", "yaml"}) {
    put_file(outbox() / name, "junk");
    EXPECT_EQ(*read_outbox_entry(app.path(), outbox() / name), std::nullopt) << name;
  }
}

TEST_F(OutboxFixture, UnreadableEntriesStopTheFlushBeforeAnythingIsSent) {
  NoteEdits note;
  queued({note.edit("notes/a.md", "A\n")});
  // Sorts after the queued entry: the refusal still comes before any upload.
  const std::string later = "zzzz";
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  const RelayBundle other = seal({note.edit("notes/a.md", "B\n")});
  const std::vector<Case> cases{
      {"another id inside", records::pending_upload_to_yaml({other}),
       "Sync outbox identity mismatch"},
      {"not an entry", "bundle: 3\n", "Invalid sync outbox entry: "},
      {"two documents",
       records::pending_upload_to_yaml({other}) + "---\n" +
           records::pending_upload_to_yaml({other}),
       "Invalid sync outbox entry: "},
  };
  for (const Case& c : cases) {
    put_file(outbox() / (later + ".yaml"), c.text);
    const auto flushed = flush_sync_outbox(app.path(), config, quick);
    ASSERT_FALSE(flushed.has_value()) << c.name;
    EXPECT_THAT(flushed.error().message, StartsWith(c.message)) << c.name;
    EXPECT_EQ(uploads(), 0u) << c.name;
  }
  // An entry named after a valid id other than its own.
  fs::remove(outbox() / (later + ".yaml"));
  put_file(outbox() / (new_time_uuid_text() + ".yaml"), records::pending_upload_to_yaml({other}));
  EXPECT_EQ(flush_sync_outbox(app.path(), config, quick).error().message,
            "Sync outbox identity mismatch");
  EXPECT_EQ(uploads(), 0u);
  EXPECT_EQ(entry_names().size(), 2u);
}

TEST_F(OutboxFixture, MissingOutboxFlushesNothingAndStaysMissing) {
  EXPECT_EQ(*flush_sync_outbox(app.path(), config, quick), 0u);
  EXPECT_FALSE(fs::exists(app / "sync"));
  EXPECT_EQ(uploads(), 0u);
}

// The road of an interrupted exchange: the relay fails, the entries stay, and the next flush
// sends them (with the one queued since) oldest first and advances the relay copies.
TEST_F(OutboxFixture, EntriesSurviveAFailedUploadAndGoOutLater) {
  NoteEdits a, b;
  queued({a.edit("notes/a.md", "A one\n")});
  queued({a.edit("notes/a.md", "A two\n"), b.edit("daily/b.md", "B\n")});
  put_file(outbox() / ".tmpXyZ789", "left by a crash");

  relay.answer_with(RelayRoute::upload, 503, "busy");
  const auto failed = flush_sync_outbox(app.path(), config, quick);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "Sync relay returned 503 Service Unavailable: busy");
  EXPECT_EQ(uploads(), 1u);  // the first failure ends the flush
  EXPECT_EQ(entry_names().size(), 3u);
  EXPECT_FALSE(fs::exists(app / "sync/relay"));

  relay.stop();
  EXPECT_THAT(flush_sync_outbox(app.path(), config, quick).error().message,
              StartsWith("Sync relay is unavailable: "));
  EXPECT_EQ(entry_names().size(), 3u);
}

TEST_F(OutboxFixture, QueuedEntriesGoOutOldestFirstWithTheNextOne) {
  NoteEdits a, b;
  const RelayBundle first = queued({a.edit("notes/a.md", "A one\n")});
  relay.answer_with(RelayRoute::upload, 500, "down");
  ASSERT_FALSE(flush_sync_outbox(app.path(), config, quick).has_value());
  relay.clear_faults();

  const RelayBundle second = queued({a.edit("notes/a.md", "A two\n"), b.edit("daily/b.md", "B\n")});
  ASSERT_LT(first.bundle_id, second.bundle_id);
  put_file(outbox() / ".tmpXyZ789", "left by a crash");
  const auto flushed = flush_sync_outbox(app.path(), config, quick);
  ASSERT_TRUE(flushed.has_value()) << flushed.error().message;
  EXPECT_EQ(*flushed, 2u);
  EXPECT_THAT(stored_ids(), ElementsAre(first.bundle_id, second.bundle_id));
  EXPECT_THAT(entry_names(), ElementsAre(".tmpXyZ789"));
  // Made from the deltas alone: neither document had a relay copy.
  EXPECT_EQ(relay_copy_markdown("notes/a.md"), "A two\n");
  EXPECT_EQ(relay_copy_markdown("daily/b.md"), "B\n");
  EXPECT_EQ(*flush_sync_outbox(app.path(), config, quick), 0u);
}

// A crash after the relay took the bundle but before its entry went: the same envelope is sent
// again, counted, stored once, and imported again without harm.
TEST_F(OutboxFixture, ResendAfterACrashCountsAsSent) {
  NoteEdits a;
  const RelayBundle sent = queued({a.edit("notes/a.md", "A one\n")});
  ASSERT_TRUE(upload_outbox_entry(app.path(), config, sent, quick));
  ASSERT_TRUE(write_outbox_entry(app.path(), sent));  // as if never removed

  EXPECT_EQ(*flush_sync_outbox(app.path(), config, quick), 1u);
  EXPECT_EQ(uploads(), 2u);
  EXPECT_THAT(stored_ids(), ElementsAre(sent.bundle_id));
  EXPECT_THAT(entry_names(), IsEmpty());
  EXPECT_EQ(relay_copy_markdown("notes/a.md"), "A one\n");
}

TEST_F(OutboxFixture, UploadAdvancesAnExistingRelayCopy) {
  NoteEdits a;
  ASSERT_TRUE(
      upload_outbox_entry(app.path(), config, queued({a.edit("notes/a.md", "one\n")}), quick));
  ASSERT_TRUE(
      upload_outbox_entry(app.path(), config, queued({a.edit("notes/a.md", "two\n")}), quick));
  EXPECT_EQ(relay_copy_markdown("notes/a.md"), "two\n");
}

TEST_F(OutboxFixture, RefusesWhatDoesNotBelong) {
  NoteEdits a;
  // A bootstrap part: refused before anything is sent.
  const RelayBundle part =
      seal({a.edit("notes/a.md", "A\n")}, BundleKind::bootstrap, BootstrapFields{"b", 0, 0, 1});
  ASSERT_TRUE(write_outbox_entry(app.path(), part));
  EXPECT_EQ(flush_sync_outbox(app.path(), config, quick).error().message,
            "Only routine deltas belong in the sync outbox");
  EXPECT_EQ(uploads(), 0u);
  fs::remove(*outbox_entry_path(app.path(), part.bundle_id));

  // A snapshot change inside a delta: sent, then refused, and kept queued.
  DocumentChange snapshot = a.edit("notes/a.md", "B\n");
  snapshot.encoding = ChangeEncoding::snapshot;
  const RelayBundle odd = queued({snapshot});
  EXPECT_EQ(flush_sync_outbox(app.path(), config, quick).error().message,
            "Sync outbox contains a non-delta document change");
  EXPECT_THAT(stored_ids(), ElementsAre(odd.bundle_id));
  EXPECT_THAT(entry_names(), ElementsAre(odd.bundle_id + ".yaml"));
  EXPECT_FALSE(fs::exists(app / "sync/relay"));
}

// Every failure that involves the secrets: wrong capability, wrong key, a refused part.
TEST_F(OutboxFixture, ErrorTextsNeverShowTheSecrets) {
  NoteEdits a;
  std::vector<std::string> messages;
  const RelayBundle bundle = queued({a.edit("notes/a.md", "A\n")});

  records::SyncConfig wrong_capability = config;
  wrong_capability.capability = std::string(43, 'Z');
  messages.push_back(flush_sync_outbox(app.path(), wrong_capability, quick).error().message);

  records::SyncConfig wrong_key = config;
  wrong_key.garden_key = base64url_encode(std::string(32, '\x11'));
  messages.push_back(flush_sync_outbox(app.path(), wrong_key, quick).error().message);
  records::SyncConfig bad_key = config;
  bad_key.garden_key = config.garden_key + "!";
  messages.push_back(flush_sync_outbox(app.path(), bad_key, quick).error().message);

  // A relay that echoes the bearer: in full, cut by the shown limit, or in a body that is not
  // JSON on a success status.
  relay.answer_with(RelayRoute::upload, 401, "bearer " + config.capability + " refused");
  messages.push_back(flush_sync_outbox(app.path(), config, quick).error().message);
  EXPECT_EQ(messages.back(), "Sync relay returned 401 Unauthorized: bearer [redacted] refused");
  relay.answer_with(RelayRoute::upload, 403,
                    std::string(kMaxRelayErrorBodyShown - 10, '.') + config.capability);
  messages.push_back(flush_sync_outbox(app.path(), config, quick).error().message);
  relay.answer_with(RelayRoute::upload, 200, "Bearer " + config.capability);
  messages.push_back(flush_sync_outbox(app.path(), config, quick).error().message);
  ASSERT_TRUE(
      update_note_replica(app.path(), "notes/a.md", "A\n", domain::SyncPresenceState::present, {}));
  messages.push_back(build_bootstrap_bundles(app.path(), config, 0, {}, quick).error().message);
  relay.stop();
  messages.push_back(flush_sync_outbox(app.path(), config, quick).error().message);
  messages.push_back(build_bootstrap_bundles(app.path(), config, 0, {}, quick).error().message);

  const std::string key_bytes = sync_testing::known_key_bytes();
  for (const std::string& message : messages) {
    EXPECT_FALSE(message.empty());
    for (const std::string& secret :
         {config.capability, config.garden_key, wrong_capability.capability, wrong_key.garden_key,
          key_bytes, blake3_hex(key_bytes)}) {
      EXPECT_THAT(message, ::testing::Not(HasSubstr(secret))) << message;
    }
  }
  EXPECT_THAT(entry_names(), ElementsAre(bundle.bundle_id + ".yaml"));
}

}  // namespace
}  // namespace tavlo::app
