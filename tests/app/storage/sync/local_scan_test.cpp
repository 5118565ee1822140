// The local scan: which files of a Garden reach a replica and as what, the Trash as deleted
// notes, the catalog's clean-up of vanished pairing copies, refusals that stop the scan, and
// that an unchanged Garden leaves every replica file as it was.

#include "app/storage/sync/local_scan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/storage/sync/note_replicas.h"
#include "app/storage/sync/sync_document.h"
#include "app/storage/sync/sync_fixtures.h"
#include "records/sync/sync_config.h"
#include "support/files.h"
#include "support/temp_garden.h"

namespace tavlo::app {
namespace {

namespace fs = std::filesystem;
using domain::PresenceEncoding;
using domain::SyncPresenceState;
using testing::get_file;
using testing::put_file;

constexpr std::string_view kUuid = "0190a6c2-7f1e-7c3d-9a1b-5e2f3c4d6e7f";

// The Garden, the sync stores beside it in "app", and a count of presence diagnostics.
class ScanFixture : public ::testing::Test {
 protected:
  testing::TempGarden garden;
  int rejections = 0;
  PresenceRejectionReport report = [this] { ++rejections; };

  const fs::path& base() const { return garden.app(); }

  Result<void> scan() { return scan_synced_notes(base(), garden.root(), report); }

  // A note file with an id and an update time.
  void put_note(std::string_view path, std::string_view id, std::string_view body = "Body\n") {
    garden.put(path, note_markdown(id, body));
  }
  static std::string note_markdown(std::string_view id, std::string_view body = "Body\n") {
    return "---\nid: " + std::string(id) + "\nupdated_at: 2024-01-01T00:00:00Z\n---\n" +
           std::string(body);
  }

  // A Trash entry holding the note `note_id` of `kind`.
  void put_trash_entry(std::string_view entry, std::string_view note_id,
                       std::string_view kind = "note") {
    const std::string dir = "trash/" + std::string(entry) + "/";
    garden.put(dir + "entry.yaml", "id: " + std::string(entry) +
                                       "\nnoteId: " + std::string(note_id) + "\ntitle: T\nkind: " +
                                       std::string(kind) + "\ntrashedAt: '2024-01-02T00:00:00Z'\n");
    garden.put(dir + std::string(note_id) + ".md", note_markdown(note_id));
  }

  // The replica's version vector.
  vimo::VersionVector version_of(std::string_view path) const {
    auto doc = replica(path);
    EXPECT_TRUE(doc) << path;
    return doc ? vimo::oplog_vv(*doc) : vimo::VersionVector();
  }

  std::optional<vimo::VimoDoc> replica(std::string_view path) const {
    auto loaded = load_sync_replica(base(), path, ReplicaCopy::local);
    EXPECT_TRUE(loaded) << loaded.error().message;
    return loaded ? std::move(*loaded) : std::nullopt;
  }

  // Markdown and register presence of a replica that must exist.
  std::pair<std::string, SyncPresenceState> state_of(std::string_view path) const {
    auto doc = replica(path);
    EXPECT_TRUE(doc) << path;
    if (!doc) return {};
    return {*read_sync_markdown(*doc), *read_sync_presence(*doc, PresenceEncoding::register_entry)};
  }

  std::vector<std::string> listed() const { return *list_replica_paths(base()); }

  fs::path replica_file(std::string_view path) const {
    return sync_replica_path(base(), path, ReplicaCopy::local);
  }
};

// Inode and modification time: a durable write renames a new file over the old one.
std::pair<ino_t, std::int64_t> identity_of(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
  return {st.st_ino, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
}

TEST_F(ScanFixture, WhatReachesAReplica) {
  const std::string web_id(64, 'c');
  put_note("notes/a.md", "a");
  garden.put("notes/a.txt", "not Markdown");
  garden.put("notes/A.MD", "upper case suffix");
  put_note("notes/sub/deep.md", "deep");
  garden.put("daily/2024-05-01.md", "---\nid: 2024-05-01\n---\nday");
  garden.put("web/history/" + web_id + ".md", "---\npage: x\n---\nweb text");
  garden.put("web/index/search.json", "{}");
  garden.put("quotes/q.md", "quoted");
  put_trash_entry("0190a0d2-8c4e-7b7a-9b1e-3f2a6c0d4e99", "gone");
  put_trash_entry("0190a0d2-8c4e-7b7a-9b1e-3f2a6c0d4e98", "2024-04-01", "daily");

  ASSERT_TRUE(scan()) << scan().error().message;

  EXPECT_EQ(state_of("notes/a.md"), std::make_pair(note_markdown("a"), SyncPresenceState::present));
  EXPECT_EQ(
      state_of("daily/2024-05-01.md"),
      std::make_pair(std::string("---\nid: 2024-05-01\n---\nday"), SyncPresenceState::present));
  EXPECT_EQ(state_of("web/history/" + web_id + ".md").first, "---\npage: x\n---\nweb text");
  // The Trash: empty text and deleted, also for notes that never had a replica.
  EXPECT_EQ(state_of("notes/gone.md"), std::make_pair(std::string(), SyncPresenceState::deleted));
  EXPECT_EQ(state_of("daily/2024-04-01.md").second, SyncPresenceState::deleted);
  for (const char* ignored :
       {"notes/a.txt", "notes/A.MD", "notes/sub/deep.md", "quotes/q.md", "notes/sub"}) {
    EXPECT_FALSE(fs::exists(replica_file(ignored))) << ignored;
  }
  EXPECT_EQ(listed(),
            (std::vector<std::string>{"daily/2024-04-01.md", "daily/2024-05-01.md", "notes/a.md",
                                      "notes/gone.md", "web/history/" + web_id + ".md"}));
  EXPECT_EQ(std::distance(fs::directory_iterator(base() / "sync/replicas"), {}), 5);
  EXPECT_EQ(rejections, 0);
}

TEST_F(ScanFixture, EmptyGardenAndMissingFolders) {
  ASSERT_TRUE(scan());
  EXPECT_TRUE(listed().empty());
  put_note("notes/a.md", "a");
  ASSERT_TRUE(scan());
  EXPECT_EQ(listed(), std::vector<std::string>{"notes/a.md"});
}

TEST_F(ScanFixture, SecondScanChangesNothing) {
  garden.fill(5);
  put_note("notes/a.md", "a");
  put_trash_entry("0190a0d2-8c4e-7b7a-9b1e-3f2a6c0d4e98", "old");
  ASSERT_TRUE(scan());

  std::map<std::string, std::pair<ino_t, std::int64_t>> files;
  std::map<std::string, vimo::VersionVector> versions;
  for (const std::string& path : listed()) {
    files[path] = identity_of(replica_file(path));
    versions[path] = version_of(path);
  }
  ASSERT_EQ(files.size(), 9u);  // note-0..4 and a, one daily note, two Trash entries
  const std::string catalog_before = get_file(base() / kReplicaPathCatalog);
  const auto catalog_identity = identity_of(base() / kReplicaPathCatalog);

  ASSERT_TRUE(scan());
  for (const auto& [path, identity] : files) {
    EXPECT_EQ(identity_of(replica_file(path)), identity) << path << " was rewritten";
    EXPECT_EQ(version_of(path), versions[path]) << path;
  }
  EXPECT_EQ(identity_of(base() / kReplicaPathCatalog), catalog_identity);
  EXPECT_EQ(get_file(base() / kReplicaPathCatalog), catalog_before);

  // An edit rewrites that replica alone.
  put_note("notes/a.md", "a", "Edited\n");
  ASSERT_TRUE(scan());
  EXPECT_NE(identity_of(replica_file("notes/a.md")), files["notes/a.md"]);
  EXPECT_EQ(state_of("notes/a.md").first, note_markdown("a", "Edited\n"));
  EXPECT_EQ(identity_of(replica_file("notes/note-0.md")), files["notes/note-0.md"]);
}

TEST_F(ScanFixture, TrashedThenRestored) {
  put_note("notes/a.md", "a");
  ASSERT_TRUE(scan());
  // Moved to the Trash: the file is gone from "notes" and sits in an entry.
  fs::remove(garden.dir() / "notes/a.md");
  put_trash_entry("0190a0d2-8c4e-7b7a-9b1e-3f2a6c0d4e97", "a");
  ASSERT_TRUE(scan());
  // Deleted, its text left whole: an edit made elsewhere meanwhile merges into the whole text.
  EXPECT_EQ(state_of("notes/a.md"), std::make_pair(note_markdown("a"), SyncPresenceState::deleted));
  auto trashed_doc = replica("notes/a.md");
  const vimo::VersionVector trashed = vimo::oplog_vv(*trashed_doc);

  // Restored: present again, and the text is what it was, so nothing of it changes.
  fs::remove_all(garden.dir() / "trash");
  put_note("notes/a.md", "a");
  ASSERT_TRUE(scan());
  EXPECT_EQ(state_of("notes/a.md"), std::make_pair(note_markdown("a"), SyncPresenceState::present));
  auto doc = replica("notes/a.md");
  EXPECT_EQ(vimo::vimo_text_to_string(*vimo::vimo_get_text(*doc, kSyncMarkdownText)),
            note_markdown("a"));
  EXPECT_NE(vimo::oplog_vv(*doc), trashed);
}

// A note made again under the id of a note in the Trash (today's daily note opened again after
// it was trashed) is the note: the copy in the Trash never deletes it, scan after scan.
TEST_F(ScanFixture, ALiveNoteIsNeverDeletedByAnOlderCopyInTheTrash) {
  put_note("notes/a.md", "a", "First\n");
  ASSERT_TRUE(scan());
  fs::remove(garden.dir() / "notes/a.md");
  put_trash_entry("0190a0d2-8c4e-7b7a-9b1e-3f2a6c0d4e97", "a");
  ASSERT_TRUE(scan());
  EXPECT_EQ(state_of("notes/a.md").second, SyncPresenceState::deleted);
  put_note("notes/a.md", "a", "Made again\n");
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(scan());
    EXPECT_EQ(state_of("notes/a.md"),
              std::make_pair(note_markdown("a", "Made again\n"), SyncPresenceState::present));
  }
  // Emptying the Trash of the older copy leaves the live note present too.
  ASSERT_TRUE(records::write_sync_config(base(), sync_testing::known_config()));
  const std::vector<std::string> ids = {"0190a0d2-8c4e-7b7a-9b1e-3f2a6c0d4e97"};
  ASSERT_TRUE(record_trash_sync_deletions(base(), garden.root(), ids, report));
  EXPECT_EQ(state_of("notes/a.md").second, SyncPresenceState::present);
}

TEST_F(ScanFixture, NotUtf8StopsTheScan) {
  struct Case {
    const char* bad;
    const char* saved_before;  // a replica the scan made before it stopped, or null
  };
  const Case cases[] = {
      {"notes/a.md", nullptr},
      {"daily/2024-01-01.md", "notes/ok.md"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bad);
    testing::TempGarden fresh;
    if (c.saved_before) put_file(fresh.dir() / c.saved_before, note_markdown("ok"));
    put_file(fresh.dir() / c.bad, std::string("---\nid: a\n---\n\xff\xfe", 16));
    auto scanned = scan_synced_notes(fresh.app(), fresh.root(), report);
    ASSERT_FALSE(scanned);
    EXPECT_EQ(scanned.error().message, "Note is not UTF-8: " + std::string(c.bad));
    EXPECT_FALSE(fs::exists(sync_replica_path(fresh.app(), c.bad, ReplicaCopy::local)));
    if (c.saved_before) {
      EXPECT_TRUE(fs::exists(sync_replica_path(fresh.app(), c.saved_before, ReplicaCopy::local)));
      // and listed, although the scan stopped.
      EXPECT_EQ(*list_replica_paths(fresh.app()), std::vector<std::string>{c.saved_before});
    }
  }
}

TEST_F(ScanFixture, GardenRefusalsStopTheScan) {
  put_note("notes/a.md", "a");
  fs::create_symlink("/", garden.dir() / "notes/link.md");
  auto linked = scan();
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().message.find("symbolic links"), std::string::npos)
      << linked.error().message;
  fs::remove(garden.dir() / "notes/link.md");

  put_file(garden.dir() / ".tavlo/garden.yaml", testing::garden_marker_text("another"));
  auto moved = scan();
  ASSERT_FALSE(moved);
  EXPECT_TRUE(moved.error().message.starts_with("Garden unavailable")) << moved.error().message;
}

TEST_F(ScanFixture, VanishedPairingCopiesRetire) {
  const std::string gone_copy = "notes/x-pairing-copy-" + std::string(kUuid) + ".md";
  const std::string kept_copy = "notes/y-pairing-copy-" + std::string(kUuid) + ".md";
  const std::string live_copy = "notes/z-pairing-copy-" + std::string(kUuid) + ".md";
  const std::string gone_note = "notes/ordinary.md";
  put_file(base() / kReplicaPathCatalog,
           "- " + gone_copy + "\n- " + kept_copy + "\n- " + live_copy + "\n- " + gone_note + "\n");
  // A replica keeps the copy listed; so does its file in the Garden.
  ASSERT_TRUE(update_note_replica(base(), kept_copy, "kept", SyncPresenceState::present, report));
  put_note(live_copy, "z-pairing-copy-" + std::string(kUuid));

  ASSERT_TRUE(scan());
  EXPECT_EQ(listed(), (std::vector<std::string>{kept_copy, live_copy, gone_note}));
  EXPECT_EQ(get_file(base() / kRetiredReplicaPathCatalog), "- " + gone_copy + "\n");
}

TEST_F(ScanFixture, CorruptPresenceIsRejected) {
  put_note("notes/a.md", "a");
  ASSERT_TRUE(scan());
  // Two devices wrote different words into the older text form and no register exists.
  vimo::VimoDoc doc = vimo::vimo_doc_new();
  vimo::start_auto_commit(doc);
  ASSERT_TRUE(
      vimo::vimo_text_update(*vimo::vimo_get_text(doc, kSyncPresenceText), "presentdeleted", {}));
  ASSERT_TRUE(save_sync_replica(base(), "notes/a.md", ReplicaCopy::local, doc));
  const std::string stored = get_file(replica_file("notes/a.md"));

  auto scanned = scan();
  ASSERT_FALSE(scanned);
  EXPECT_EQ(scanned.error().message, "Invalid sync presence state for notes/a.md");
  EXPECT_EQ(rejections, 1);
  EXPECT_EQ(get_file(replica_file("notes/a.md")), stored);
}

TEST_F(ScanFixture, OlderReplicaGainsTheRegister) {
  // A replica written before the register existed: the text form alone.
  vimo::VimoDoc doc = vimo::vimo_doc_new();
  vimo::start_auto_commit(doc);
  ASSERT_TRUE(write_sync_markdown(doc, note_markdown("a")));
  ASSERT_TRUE(vimo::vimo_text_update(*vimo::vimo_get_text(doc, kSyncPresenceText), "present", {}));
  ASSERT_TRUE(save_sync_replica(base(), "notes/a.md", ReplicaCopy::local, doc));
  put_note("notes/a.md", "a");

  ASSERT_TRUE(scan());
  EXPECT_EQ(state_of("notes/a.md"), std::make_pair(note_markdown("a"), SyncPresenceState::present));
}

TEST_F(ScanFixture, MarkPresenceSavesOnlyWhenAdded) {
  vimo::VimoDoc doc = vimo::vimo_doc_new();
  vimo::start_auto_commit(doc);
  ASSERT_TRUE(vimo::vimo_text_update(*vimo::vimo_get_text(doc, kSyncPresenceText), "deleted", {}));
  vimo::commit(doc);
  ASSERT_TRUE(mark_replica_presence(base(), "notes/a.md", doc, report));
  EXPECT_EQ(state_of("notes/a.md").second, SyncPresenceState::deleted);

  const auto identity = identity_of(replica_file("notes/a.md"));
  ASSERT_TRUE(mark_replica_presence(base(), "notes/a.md", doc, report));
  EXPECT_EQ(identity_of(replica_file("notes/a.md")), identity);

  vimo::VimoDoc broken = vimo::vimo_doc_new();
  auto refused = mark_replica_presence(base(), "notes/b.md", broken, report);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Invalid sync presence state for notes/b.md");
  EXPECT_EQ(rejections, 1);
  EXPECT_FALSE(fs::exists(replica_file("notes/b.md")));
}

TEST_F(ScanFixture, UnauthoredWebNameFailsAfterItsReplica) {
  garden.put("web/index/not-a-page.md", "text");
  auto scanned = scan();
  ASSERT_FALSE(scanned);
  EXPECT_EQ(scanned.error().message,
            "Sync replica path is not authored Markdown: web/index/not-a-page.md");
  EXPECT_TRUE(fs::exists(replica_file("web/index/not-a-page.md")));
}

TEST_F(ScanFixture, TrashDeletionsWhileConfigured) {
  const std::string first = "0190a0d2-8c4e-7b7a-9b1e-3f2a6c0d4e91";
  const std::string second = "0190a0d2-8c4e-7b7a-9b1e-3f2a6c0d4e92";
  put_trash_entry(first, "one");
  put_trash_entry(second, "2024-03-03", "daily");
  const std::vector<std::string> ids = {second, "0190a0d2-8c4e-7b7a-9b1e-3f2a6c0d4e93"};

  // Not configured: nothing is recorded, no "sync" directory appears.
  ASSERT_TRUE(record_trash_sync_deletions(base(), garden.root(), ids, report));
  EXPECT_FALSE(fs::exists(base() / "sync"));

  ASSERT_TRUE(records::write_sync_config(base(), sync_testing::known_config()));
  ASSERT_TRUE(update_note_replica(base(), "daily/2024-03-03.md", "---\nid: x\n---\nday",
                                  SyncPresenceState::present, report));
  ASSERT_TRUE(record_trash_sync_deletions(base(), garden.root(), ids, report));
  EXPECT_EQ(state_of("daily/2024-03-03.md"),
            std::make_pair(std::string("---\nid: x\n---\nday"), SyncPresenceState::deleted));
  // Only confirmed entries.
  EXPECT_FALSE(fs::exists(replica_file("notes/one.md")));
  EXPECT_EQ(listed(), std::vector<std::string>{"daily/2024-03-03.md"});

  put_file(records::sync_config_path(base()), "not: [a config");
  auto refused = record_trash_sync_deletions(base(), garden.root(), ids, report);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("Invalid sync configuration: "));
}

}  // namespace
}  // namespace tavlo::app
