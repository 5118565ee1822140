// Applying remote bundles: new, equal, edited, deleted and retired files; snapshots that meet a
// differing local note (pairing drafts), a note deleted here, the legacy presence form; outside
// edits kept as versions; replayed bundles; hostile bundles refused with nothing changed; and a
// bundle applied by several workers at once.

#include "app/storage/sync/bundle_apply.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/storage/note_versions/note_version_store.h"
#include "app/storage/sync/local_scan.h"
#include "app/storage/sync/note_replicas.h"
#include "app/storage/sync/sealed_bundle.h"
#include "app/storage/sync/sync_document.h"
#include "app/storage/sync/sync_fixtures.h"
#include "app/storage/sync/sync_web_rules.h"
#include "app/web/web_files.h"
#include "base/base64.h"
#include "base/call_counts.h"
#include "base/hash.h"
#include "base/thread_pool.h"
#include "domain/web_page_identity.h"
#include "support/files.h"
#include "support/note_ids.h"
#include "support/temp_garden.h"

namespace tavlo::app {
namespace {

namespace fs = std::filesystem;
using domain::ChangeEncoding;
using domain::PresenceEncoding;
using domain::SyncPresenceState;

constexpr std::int64_t kNow = 1'750'000'000'000;

std::string note_md(std::string_view id, std::string_view body) {
  return "---\nid: " + std::string(id) + "\nupdated_at: 2024-01-01T00:00:00Z\n---\n" +
         std::string(body);
}

// The sync document as another device edits it.
class RemoteDoc {
 public:
  RemoteDoc() { vimo::start_auto_commit(doc_); }

  // The updates of one edit, as base64url.
  std::string edit(std::string_view markdown,
                   SyncPresenceState state = SyncPresenceState::present) {
    return change_since([&] {
      EXPECT_TRUE(write_sync_markdown(doc_, markdown));
      EXPECT_TRUE(write_sync_presence(doc_, state));
    });
  }
  // An edit of a device that writes only the older presence text.
  std::string edit_legacy(std::string_view markdown) {
    return change_since([&] {
      EXPECT_TRUE(write_sync_markdown(doc_, markdown));
      EXPECT_TRUE(
          vimo::vimo_text_update(*vimo::vimo_get_text(doc_, kSyncPresenceText), "present", {}));
    });
  }
  // The text "markdown" set as it stands, the update time entry left as it is.
  std::string edit_text_only(std::string_view text) {
    return change_since([&] {
      EXPECT_TRUE(vimo::vimo_text_update(*vimo::vimo_get_text(doc_, kSyncMarkdownText), text, {}));
    });
  }
  // Markdown but no presence in any form.
  std::string edit_without_presence(std::string_view markdown) {
    return change_since([&] { EXPECT_TRUE(write_sync_markdown(doc_, markdown)); });
  }
  std::string snapshot() {
    auto bytes = vimo::vimo_export(doc_, vimo::export_mode::Snapshot{});
    EXPECT_TRUE(bytes);
    return base64url_encode(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  }

 private:
  std::string change_since(const std::function<void()>& write) {
    const vimo::VersionVector before = vimo::oplog_vv(doc_);
    write();
    vimo::commit(doc_);
    auto bytes = vimo::vimo_export(doc_, vimo::export_mode::Updates{before});
    EXPECT_TRUE(bytes);
    return base64url_encode(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  }

  vimo::VimoDoc doc_ = vimo::vimo_doc_new();
};

domain::DocumentChange change(std::string path, std::string vimo,
                              ChangeEncoding encoding = ChangeEncoding::delta,
                              PresenceEncoding presence = PresenceEncoding::register_entry) {
  return {std::move(path), encoding, presence, std::move(vimo)};
}

domain::PlainBundle plain(std::vector<domain::DocumentChange> changes) {
  domain::PlainBundle bundle;
  bundle.device_id = std::string(43, 'R');
  bundle.created_at = kNow;
  bundle.changes = std::move(changes);
  return bundle;
}

// Every file under a folder with its bytes.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      files[fs::relative(entry.path(), root).string()] = testing::get_file(entry.path());
    }
  }
  return files;
}

class BundleApply : public ::testing::Test {
 protected:
  testing::TempGarden garden;
  records::SyncConfig config = sync_testing::known_config();
  int rejections = 0;
  RemoteApplyContext context{sync_testing::web_rules(), [this] { ++rejections; },
                             [] { return kNow; }};

  const fs::path& base() const { return garden.app(); }

  // Sealed as another device's sealer would, without this device's checks before sealing, so
  // that hostile content reaches the receiving side.
  records::RelayBundle seal(const domain::PlainBundle& bundle) {
    const std::vector<std::uint8_t> bytes = records::plain_bundle_to_msgpack(bundle);
    return sync_testing::seal_raw(config,
                                  gzip_for_sealing(std::string(bytes.begin(), bytes.end())));
  }
  Result<std::uint64_t> apply_sealed(const records::RelayBundle& bundle) {
    return apply_remote_bundle(base(), garden.root(), config, bundle, context);
  }
  Result<std::uint64_t> apply(std::vector<domain::DocumentChange> changes) {
    return apply_sealed(seal(plain(std::move(changes))));
  }
  std::uint64_t applied(std::vector<domain::DocumentChange> changes) {
    auto count = apply(std::move(changes));
    EXPECT_TRUE(count) << count.error().message;
    return count.value_or(999);
  }

  std::optional<vimo::VimoDoc> stored(std::string_view path, ReplicaCopy copy) {
    auto loaded = load_sync_replica(base(), path, copy);
    EXPECT_TRUE(loaded) << loaded.error().message;
    return loaded ? std::move(*loaded) : std::nullopt;
  }
  std::string markdown_of(std::string_view path, ReplicaCopy copy) {
    auto doc = stored(path, copy);
    if (!doc) return "(no document)";
    auto markdown = read_sync_markdown(*doc);
    return markdown ? *markdown : markdown.error().message;
  }
  bool listed(std::string_view path) {
    auto paths = list_replica_paths(base());
    return paths && std::ranges::find(*paths, path) != paths->end();
  }

  // The note's versions, newest first, each with its body.
  struct Version {
    domain::RevisionRef ref;
    std::string body;
  };
  std::vector<Version> versions_of(std::string_view id) {
    const GardenRoot root = garden.root();  // the store keeps a reference
    NoteVersionStore store(root);
    std::vector<Version> out;
    auto refs = store.list_note_revisions(testing::checked_id(id));
    EXPECT_TRUE(refs) << refs.error().message;
    if (!refs) return out;
    for (const auto& ref : *refs) {
      auto loaded = store.verify_saved_version(
          NoteVersionStore::note_versions_dir(testing::checked_id(id)), ref);
      EXPECT_TRUE(loaded) << loaded.error().message;
      out.push_back({ref, loaded ? loaded->body : ""});
    }
    return out;
  }
};

TEST_F(BundleApply, NewNoteIsWrittenVersionedAndRecorded) {
  RemoteDoc remote;
  const std::string text = note_md("new", "Hello\n");
  EXPECT_EQ(applied({change("notes/new.md", remote.edit(text))}), 1u);
  EXPECT_EQ(garden.get("notes/new.md"), text);
  const auto versions = versions_of("new");
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0].body, "Hello\n");
  auto local = stored("notes/new.md", ReplicaCopy::local);
  auto relay = stored("notes/new.md", ReplicaCopy::relay);
  ASSERT_TRUE(local && relay);
  EXPECT_EQ(markdown_of("notes/new.md", ReplicaCopy::local), text);
  EXPECT_EQ(vimo::oplog_vv(*relay), vimo::oplog_vv(*local));
  EXPECT_TRUE(listed("notes/new.md"));
}

TEST_F(BundleApply, EqualTextLeavesTheFileButStoresTheDocuments) {
  const std::string text = note_md("same", "Same\n");
  garden.put("notes/same.md", text);
  RemoteDoc remote;
  EXPECT_EQ(applied({change("notes/same.md", remote.edit(text))}), 0u);
  EXPECT_EQ(garden.get("notes/same.md"), text);
  EXPECT_TRUE(versions_of("same").empty());
  EXPECT_TRUE(stored("notes/same.md", ReplicaCopy::local));
  EXPECT_TRUE(stored("notes/same.md", ReplicaCopy::relay));
  EXPECT_TRUE(listed("notes/same.md"));
}

TEST_F(BundleApply, DeletionKeepsAProtectedVersionOfANoteOnly) {
  RemoteDoc remote;
  const std::string text = note_md("gone", "Last words\n");
  ASSERT_EQ(applied({change("notes/gone.md", remote.edit(text))}), 1u);
  EXPECT_EQ(applied({change("notes/gone.md", remote.edit(text, SyncPresenceState::deleted))}), 1u);
  EXPECT_FALSE(garden.has("notes/gone.md"));
  auto versions = versions_of("gone");
  ASSERT_FALSE(versions.empty());
  EXPECT_TRUE(versions[0].ref.is_protected);
  EXPECT_EQ(versions[0].body, "Last words\n");
  // Applying the deletion again finds no file: nothing to count.
  EXPECT_EQ(applied({change("notes/gone.md", remote.edit(text, SyncPresenceState::deleted))}), 0u);

  // A file that does not read as a note goes without a version.
  RemoteDoc other;
  ASSERT_EQ(applied({change("notes/bad.md", other.edit(note_md("bad", "x\n")))}), 1u);
  const std::size_t before = versions_of("bad").size();
  garden.put("notes/bad.md", "---\nid: someone-else\n---\nx\n");
  EXPECT_EQ(applied({change("notes/bad.md", other.edit("", SyncPresenceState::deleted))}), 1u);
  EXPECT_FALSE(garden.has("notes/bad.md"));
  EXPECT_EQ(versions_of("bad").size(), before);
}

TEST_F(BundleApply, RetiredPairingCopyIsSkippedUntilItHasAReplica) {
  const std::string path = "notes/plan-pairing-copy-0190a6c2-7f1e-7c3d-9a1b-5e2f3c4d6e7f.md";
  const std::string text = "---\nupdated_at: 2024-01-01T00:00:00Z\n---\nCopy\n";
  ASSERT_TRUE(retire_replica_paths(base(), std::vector<std::string>{path}));
  RemoteDoc remote;
  const std::string delta = remote.edit(text);
  EXPECT_EQ(applied({change(path, delta)}), 0u);
  EXPECT_FALSE(garden.has(path));
  EXPECT_FALSE(stored(path, ReplicaCopy::local));
  EXPECT_FALSE(listed(path));

  ASSERT_TRUE(update_note_replica(base(), path, "", SyncPresenceState::present, {}));
  EXPECT_EQ(applied({change(path, delta)}), 1u);
  EXPECT_EQ(garden.get(path), text);
}

TEST_F(BundleApply, SnapshotMeetingADifferentLocalNoteBecomesAPairingDraft) {
  const std::string local = note_md("plan", "Mine\n");
  const std::string shared = note_md("plan", "Theirs\n");
  garden.put("notes/plan.md", local);
  ASSERT_TRUE(update_note_replica(base(), "notes/plan.md", local, SyncPresenceState::present, {}));
  RemoteDoc remote;
  remote.edit(shared);
  EXPECT_EQ(applied({change("notes/plan.md", remote.snapshot(), ChangeEncoding::snapshot)}), 2u);

  const std::string written = garden.get("notes/plan.md");
  EXPECT_NE(written.find("pairing_without_common_base"), std::string::npos) << written;
  EXPECT_NE(written.find("Mine"), std::string::npos);
  EXPECT_NE(written.find("Theirs"), std::string::npos);
  EXPECT_EQ(garden.get("versions/originals/" + blake3_hex(local) + ".md"), local);
  EXPECT_EQ(garden.get("versions/originals/" + blake3_hex(shared) + ".md"), shared);
  // Both sides are kept as protected versions.
  std::map<domain::RevisionSource, std::string> sides;
  for (const auto& version : versions_of("plan")) {
    if (version.ref.source && version.ref.is_protected) sides[*version.ref.source] = version.body;
  }
  EXPECT_EQ(sides[domain::RevisionSource::before_pairing], "Mine\n");
  EXPECT_EQ(sides[domain::RevisionSource::shared_garden], "Theirs\n");
  // The replica holds the draft; the relay copy the shared state.
  EXPECT_EQ(markdown_of("notes/plan.md", ReplicaCopy::local), written);
  EXPECT_EQ(markdown_of("notes/plan.md", ReplicaCopy::relay), shared);
}

TEST_F(BundleApply, SnapshotEqualToTheLocalNoteChangesNothing) {
  const std::string text = note_md("plan", "Same\n");
  garden.put("notes/plan.md", text);
  ASSERT_TRUE(update_note_replica(base(), "notes/plan.md", text, SyncPresenceState::present, {}));
  RemoteDoc remote;
  remote.edit(text);
  EXPECT_EQ(applied({change("notes/plan.md", remote.snapshot(), ChangeEncoding::snapshot)}), 0u);
  EXPECT_EQ(garden.get("notes/plan.md"), text);
  EXPECT_FALSE(garden.has("versions/originals"));
}

TEST_F(BundleApply, SnapshotOfANoteDeletedHereKeepsItDeleted) {
  const std::string text = note_md("old", "Old\n");
  ASSERT_TRUE(update_note_replica(base(), "notes/old.md", text, SyncPresenceState::deleted, {}));
  garden.put("notes/old.md", text);
  RemoteDoc remote;
  remote.edit(note_md("old", "Shared\n"));
  EXPECT_EQ(applied({change("notes/old.md", remote.snapshot(), ChangeEncoding::snapshot)}), 1u);
  EXPECT_FALSE(garden.has("notes/old.md"));
  auto doc = stored("notes/old.md", ReplicaCopy::local);
  ASSERT_TRUE(doc);
  EXPECT_EQ(read_presence_register(*doc).value(), SyncPresenceState::deleted);
  const auto versions = versions_of("old");
  ASSERT_FALSE(versions.empty());
  EXPECT_TRUE(versions[0].ref.is_protected);
}

TEST_F(BundleApply, WebTextSnapshotAppendsTheIncomingVersion) {
  const std::string url = "https://example.com/a";
  const domain::WebPage page{domain::web_page_identity(url), url, "A", "2025-01-01T00:00:00Z"};
  const std::string path = "web/history/" + page.id + ".md";
  const std::string local =
      render_web_markdown(records::TextMetadata{page, std::nullopt, false}, "mine").value();
  const std::string shared =
      render_web_markdown(records::TextMetadata{page, std::nullopt, false}, "theirs").value();
  garden.put(path, local);
  ASSERT_TRUE(update_note_replica(base(), path, local, SyncPresenceState::present, {}));
  RemoteDoc remote;
  remote.edit(shared);
  EXPECT_EQ(applied({change(path, remote.snapshot(), ChangeEncoding::snapshot)}), 2u);
  EXPECT_EQ(garden.get(path), merge_web_pairing_copy(local, shared).value());

  // Without the web rules a web text is refused, not taken unchecked.
  context.web = {};
  RemoteDoc next;
  auto refused = apply({change("web/index/" + page.id + ".md", next.edit(shared))});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Web text rules are not available to sync");
}

TEST_F(BundleApply, LegacyPresenceIsCarriedInBothForms) {
  RemoteDoc remote;
  EXPECT_EQ(applied({change("notes/l.md", remote.edit_legacy(note_md("l", "L\n")),
                            ChangeEncoding::delta, PresenceEncoding::legacy)}),
            1u);
  auto doc = stored("notes/l.md", ReplicaCopy::local);
  ASSERT_TRUE(doc);
  EXPECT_EQ(read_legacy_presence(*doc).value(), SyncPresenceState::present);
  EXPECT_EQ(read_sync_presence(*doc, PresenceEncoding::register_entry).value(),
            SyncPresenceState::present);
}

// Edits merged from two devices can leave the text without a closed front matter while the
// update time is set, or with a front matter that no longer parses (two rewrites of one text
// merged character by character): such a document does not read as the note. The live note
// here mends it (its text written whole into the document, sent with the next exchange) instead
// of the change failing, which stopped every later sync of the device.
TEST_F(BundleApply, AMergedTextThatNoLongerReadsIsMendedByTheLiveNote) {
  struct Case {
    const char* id;
    const char* merged;
  };
  const Case cases[] = {{"a", "One\n"}, {"b", "---\n'2024d-01-01'\nkind: note\n---\n\nOne\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.merged);
    const std::string path = "notes/" + std::string(c.id) + ".md";
    const std::string text = note_md(c.id, "One\n");
    RemoteDoc remote;
    ASSERT_EQ(applied({change(path, remote.edit(text))}), 1u);
    EXPECT_EQ(applied({change(path, remote.edit_text_only(c.merged))}), 0u);
    EXPECT_EQ(garden.get(path), text);
    EXPECT_EQ(markdown_of(path, ReplicaCopy::local), text);
  }
}

TEST_F(BundleApply, MissingEarlierChangeNamesThePathAndKeepsEarlierChanges) {
  RemoteDoc first;
  RemoteDoc remote;
  remote.edit(note_md("a", "One\n"));  // never sent
  const std::string second = remote.edit(note_md("a", "Two\n"));
  auto result = apply(
      {change("notes/ok.md", first.edit(note_md("ok", "Ok\n"))), change("notes/a.md", second)});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, missing_change_error("notes/a.md"));
  EXPECT_EQ(result.error().message,
            "Tavlo cannot finish syncing this note (notes/a.md) because an earlier change is "
            "missing. Your notes on this device are safe. On another paired device, open Settings "
            "\u2192 Sync and choose Pair a device. On this device, choose Disconnect, connect "
            "with the new code, then choose Merge.");
  EXPECT_TRUE(garden.has("notes/ok.md"));
  EXPECT_FALSE(garden.has("notes/a.md"));
  EXPECT_FALSE(stored("notes/a.md", ReplicaCopy::local));
}

TEST_F(BundleApply, OutsideEditOverwrittenByARemoteDeltaStaysInTheVersions) {
  RemoteDoc remote;
  ASSERT_EQ(applied({change("notes/e.md", remote.edit(note_md("e", "Start\n")))}), 1u);
  // Written by another program; the scan has not seen it yet.
  garden.put("notes/e.md", note_md("e", "Outside words\n"));
  ASSERT_EQ(applied({change("notes/e.md", remote.edit(note_md("e", "Remote words\n")))}), 1u);
  const std::string now = garden.get("notes/e.md");
  EXPECT_NE(now.find("Remote words"), std::string::npos) << now;
  bool kept = false;
  for (const auto& version : versions_of("e")) kept |= version.body == "Outside words\n";
  EXPECT_TRUE(kept) << "the outside text was lost from the versions";
}

// Applying one note checks its id once, in the parse of the incoming Markdown that also checks the
// text; every step after (the file it replaces, its version, the outside-edit boundary, the
// written version) takes that id. Each text is parsed once: the incoming Markdown, and the file
// it replaces or removes (a text of its own, which only its parse can keep as a version). A second
// parse or check in any step fails its row.
TEST_F(BundleApply, OneNotesApplyParsesEachTextOnceAndChecksTheIdOnce) {
  RemoteDoc remote;
  struct Operation {
    const char* name;
    std::function<void()> arrange;  // outside the count
    std::function<std::string()> change;
    std::uint64_t parses;
    std::string file;  // the note file afterwards; empty: none
  };
  const Operation operations[] = {
      {"a new note arrives", [] {}, [&] { return remote.edit(note_md("p", "Start\n")); }, 1,
       note_md("p", "Start\n")},
      {"a remote edit replaces the file", [] {},
       [&] { return remote.edit(note_md("p", "Start\nMore\n")); }, 2,
       note_md("p", "Start\nMore\n")},
      {"a remote edit meets an unscanned outside edit",
       [&] { garden.put("notes/p.md", note_md("p", "Outside\nMore\n")); },
       [&] { return remote.edit(note_md("p", "Start\nMore\nLast\n")); }, 2,
       note_md("p", "Outside\nMore\nLast\n")},
      {"a remote deletion removes the file", [] {},
       [&] { return remote.edit("", SyncPresenceState::deleted); }, 1, ""},
  };
  for (const Operation& op : operations) {
    SCOPED_TRACE(op.name);
    op.arrange();
    const std::string delta = op.change();
    const CallCounter parses(CountedCall::note_file_parse);
    const CallCounter id_checks(CountedCall::note_id_check);
    ASSERT_EQ(applied({change("notes/p.md", delta)}), 1u);
    EXPECT_EQ(parses.count(), op.parses);
    EXPECT_EQ(id_checks.count(), 1u);
    if (op.file.empty()) {
      EXPECT_FALSE(fs::exists(garden.dir() / "notes/p.md"));
    } else {
      EXPECT_EQ(garden.get("notes/p.md"), op.file);
    }
  }
  std::vector<std::string> bodies;
  for (const auto& version : versions_of("p")) bodies.push_back(version.body);
  // The file before each change is kept (the outside edit as its boundary, the removed note
  // protected); plain versions recorded close together supersede one another.
  for (const char* body : {"Start\n", "Outside\nMore\n", "Outside\nMore\nLast\n"}) {
    EXPECT_NE(std::ranges::find(bodies, body), bodies.end()) << body;
  }
}

// A snapshot's Markdown is checked by its parse, once, and that parse is the incoming note (its
// id the one check) for every step after. Met by a different local note it makes a pairing
// decision, which looks at three texts: the shared Markdown, the local file (parsed once for its
// versions, both sides' boundaries and the draft's preparation) and the decided draft. The local
// file is parsed once more when the draft replaces it: the file the write replaces is read anew.
TEST_F(BundleApply, ASnapshotParsesEachTextOnceAndChecksTheIdOnce) {
  struct Case {
    const char* name;
    std::string id;
    bool local;  // this device holds a different text of the note
    std::uint64_t parses;
  };
  const Case cases[] = {
      {"a note this device lacks", "fresh", false, 1},
      {"a different local note (a pairing decision)", "plan", true, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "notes/" + c.id + ".md";
    if (c.local) {
      const std::string local = note_md(c.id, "Mine\n");
      garden.put(path, local);
      ASSERT_TRUE(update_note_replica(base(), path, local, SyncPresenceState::present, {}));
    }
    RemoteDoc remote;
    remote.edit(note_md(c.id, "Theirs\n"));
    const std::string snapshot = remote.snapshot();
    const CallCounter parses(CountedCall::note_file_parse);
    const CallCounter id_checks(CountedCall::note_id_check);
    ASSERT_EQ(applied({change(path, snapshot, ChangeEncoding::snapshot)}), c.local ? 2u : 1u);
    EXPECT_EQ(parses.count(), c.parses);
    EXPECT_EQ(id_checks.count(), 1u);
    const std::string written = garden.get(path);
    EXPECT_EQ(written.find("pairing_without_common_base") != std::string::npos, c.local) << written;
    EXPECT_NE(written.find("Theirs"), std::string::npos) << written;
  }
}

TEST_F(BundleApply, UnscannedLocalEditMergesWithTheRemoteOne) {
  RemoteDoc remote;
  ASSERT_EQ(applied({change("notes/m.md", remote.edit(note_md("m", "One\nTwo\n")))}), 1u);
  garden.put("notes/m.md", note_md("m", "One, edited here\nTwo\n"));
  ASSERT_EQ(applied({change("notes/m.md", remote.edit(note_md("m", "One\nTwo\nThree\n")))}), 1u);
  EXPECT_EQ(garden.get("notes/m.md"), note_md("m", "One, edited here\nTwo\nThree\n"));
}

TEST_F(BundleApply, LocalFileThatIsNotUtf8StopsTheChange) {
  for (const ChangeEncoding encoding : {ChangeEncoding::delta, ChangeEncoding::snapshot}) {
    SCOPED_TRACE(encoding == ChangeEncoding::delta ? "delta" : "snapshot");
    const std::string path = encoding == ChangeEncoding::delta ? "notes/d.md" : "notes/s.md";
    const std::string id = path.substr(6, 1);
    ASSERT_TRUE(
        update_note_replica(base(), path, note_md(id, "x\n"), SyncPresenceState::present, {}));
    garden.put(path, "\xff\xfe");
    RemoteDoc remote;
    const std::string delta = remote.edit(note_md(id, "Remote\n"));
    auto result = apply(
        {change(path, encoding == ChangeEncoding::delta ? delta : remote.snapshot(), encoding)});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, note_not_utf8_error(path));
    EXPECT_EQ(result.error().message, "Note is not UTF-8: " + path);
    EXPECT_EQ(garden.get(path), "\xff\xfe");
  }
}

TEST_F(BundleApply, ReplayedBundleHasNoEffect) {
  RemoteDoc remote;
  const records::RelayBundle first =
      seal(plain({change("notes/r.md", remote.edit(note_md("r", "One\n")))}));
  ASSERT_EQ(apply_sealed(first).value_or(999), 1u);
  ASSERT_EQ(applied({change("notes/r.md", remote.edit(note_md("r", "Two\n")))}), 1u);
  const auto before = tree_of(garden.base());
  EXPECT_EQ(apply_sealed(first).value_or(999), 0u);
  EXPECT_EQ(garden.get("notes/r.md"), note_md("r", "Two\n"));
  EXPECT_EQ(tree_of(garden.base()), before);
}

// A bundle applied by several workers leaves what one thread leaves: new notes by delta and by
// snapshot, a legacy presence, snapshots meeting a differing local note (pairing drafts), a
// deletion, and a note edited here since the last scan.
TEST_F(BundleApply, WorkersApplyABundleAsOneThreadDoes) {
  constexpr int kNew = 16;
  std::vector<RemoteDoc> remotes(kNew + 8);
  std::vector<domain::DocumentChange> changes;
  std::vector<std::string> paths;
  const auto add = [&](std::string path, std::string vimo, ChangeEncoding encoding,
                       PresenceEncoding presence = PresenceEncoding::register_entry) {
    paths.push_back(path);
    changes.push_back(change(std::move(path), std::move(vimo), encoding, presence));
  };
  for (int i = 0; i < kNew; ++i) {
    const std::string id = "n" + std::to_string(i);
    const std::string text = note_md(id, "Body " + std::to_string(i) + "\n");
    if (i % 2 == 0) {
      add("notes/" + id + ".md", remotes[i].edit(text), ChangeEncoding::delta);
    } else {
      remotes[i].edit(text);
      add("notes/" + id + ".md", remotes[i].snapshot(), ChangeEncoding::snapshot);
    }
  }
  add("notes/legacy.md", remotes[kNew].edit_legacy(note_md("legacy", "Old form\n")),
      ChangeEncoding::delta, PresenceEncoding::legacy);
  remotes[kNew + 1].edit(note_md("pair", "Theirs\n"));
  add("notes/pair.md", remotes[kNew + 1].snapshot(), ChangeEncoding::snapshot);
  // The notes this device already has, sent first so both sides share their history.
  const std::string gone_first = remotes[kNew + 2].edit(note_md("gone", "Going\n"));
  const std::string edited_first = remotes[kNew + 3].edit(note_md("edited", "One\nTwo\n"));
  add("notes/gone.md", remotes[kNew + 2].edit("", SyncPresenceState::deleted),
      ChangeEncoding::delta);
  add("notes/edited.md", remotes[kNew + 3].edit(note_md("edited", "One\nTwo\nThree\n")),
      ChangeEncoding::delta);

  const auto prepare = [&](const testing::TempGarden& g) {
    RemoteApplyContext serial = context;
    ASSERT_EQ(apply_remote_bundle(g.app(), g.root(), config,
                                  seal(plain({change("notes/gone.md", gone_first),
                                              change("notes/edited.md", edited_first)})),
                                  serial)
                  .value_or(999),
              2u);
    g.put("notes/pair.md", note_md("pair", "Mine\n"));
    ASSERT_TRUE(update_note_replica(g.app(), "notes/pair.md", note_md("pair", "Mine\n"),
                                    SyncPresenceState::present, {}));
    g.put("notes/edited.md", note_md("edited", "One, edited here\nTwo\n"));
  };
  testing::TempGarden alone;
  prepare(alone);
  prepare(garden);
  const records::RelayBundle bundle = seal(plain(changes));

  const auto one = apply_remote_bundle(alone.app(), alone.root(), config, bundle, context);
  ThreadPool pool(3, "apply-test");
  ReplicaPathRecorder recorder(base());
  RemoteApplyContext together = context;
  together.workers = &pool;
  together.paths = &recorder;
  const auto many = apply_remote_bundle(base(), garden.root(), config, bundle, together);
  ASSERT_TRUE(recorder.flush());
  ASSERT_TRUE(one) << one.error().message;
  ASSERT_TRUE(many) << many.error().message;
  EXPECT_EQ(*many, *one);
  EXPECT_EQ(*many, kNew + 1u + 2u + 1u + 1u);  // new notes, the draft (merge and write), gone, edit

  EXPECT_EQ(list_replica_paths(base()).value(), list_replica_paths(alone.app()).value());
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    EXPECT_EQ(garden.has(path), alone.has(path));
    auto local = stored(path, ReplicaCopy::local);
    auto relay = stored(path, ReplicaCopy::relay);
    auto expected = load_sync_replica(alone.app(), path, ReplicaCopy::local).value();
    ASSERT_TRUE(local && relay && expected);
    if (path == "notes/pair.md") {
      // The draft is stamped with the time it was made.
      EXPECT_NE(garden.get(path).find("pairing_without_common_base"), std::string::npos);
      continue;
    }
    if (garden.has(path)) {
      EXPECT_EQ(garden.get(path), alone.get(path));
    }
    EXPECT_EQ(read_sync_markdown(*local).value_or("?"),
              read_sync_markdown(*expected).value_or("!"));
    EXPECT_EQ(read_sync_presence(*local, PresenceEncoding::register_entry).value(),
              read_sync_presence(*expected, PresenceEncoding::register_entry).value());
    const std::string id = fs::path(path).stem().string();
    const GardenRoot root = alone.root();
    EXPECT_EQ(versions_of(id).size(),
              NoteVersionStore(root).list_note_revisions(testing::checked_id(id)).value().size());
  }
  EXPECT_FALSE(garden.has("notes/gone.md"));
  EXPECT_EQ(garden.get("notes/edited.md"), note_md("edited", "One, edited here\nTwo\nThree\n"));
}

// With workers the answer is still the first change in bundle order that fails, and every change
// before it is applied.
TEST_F(BundleApply, WorkersAnswerTheFirstFailingChangeAndKeepEveryEarlierOne) {
  std::vector<domain::DocumentChange> changes;
  for (int i = 0; i < 24; ++i) {
    const std::string id = "n" + std::to_string(i);
    RemoteDoc remote;
    if (i == 9 || i == 17) remote.edit(note_md(id, "never sent\n"));
    changes.push_back(change("notes/" + id + ".md", remote.edit(note_md(id, "Text\n"))));
  }
  ThreadPool pool(4, "apply-test");
  ReplicaPathRecorder recorder(base());
  context.workers = &pool;
  context.paths = &recorder;
  const auto result = apply(changes);
  ASSERT_TRUE(recorder.flush());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, missing_change_error("notes/n9.md"));
  for (int i = 0; i < 9; ++i) {
    const std::string path = "notes/n" + std::to_string(i) + ".md";
    EXPECT_TRUE(garden.has(path)) << path;
    EXPECT_TRUE(listed(path)) << path;
  }
  EXPECT_FALSE(garden.has("notes/n9.md"));
  EXPECT_FALSE(garden.has("notes/n17.md"));
}

TEST_F(BundleApply, HostileBundlesAreRefusedAndChangeNothing) {
  RemoteDoc owner;
  ASSERT_EQ(applied({change("notes/a.md", owner.edit(note_md("a", "Kept\n")))}), 1u);

  RemoteDoc stranger;
  const std::string good_delta = stranger.edit(note_md("c", "c\n"));
  records::SyncConfig other_garden = config;
  other_garden.garden_key = base64url_encode(std::string(32, 'k'));
  const std::string url = "https://example.com/a";
  const std::string web_path = "web/history/" + domain::web_page_identity(url) + ".md";

  struct Case {
    const char* name;
    std::function<records::RelayBundle()> bundle;
    std::string error;
    int rejections = 0;
  };
  const std::vector<Case> cases = {
      {"other garden's key",
       [&] {
         return seal_relay_bundle(other_garden, records::BundleKind::delta, {},
                                  plain({change("notes/a.md", good_delta)}))
             .value();
       },
       "Sync bundle authentication failed"},
      {"envelope version 2",
       [&] {
         auto bundle = seal(plain({change("notes/c.md", good_delta)}));
         bundle.protocol_version = 2;
         return bundle;
       },
       "Unsupported relay bundle version"},
      {"no changes",
       [&] {
         // Sealing refuses an empty bundle; another program's sealer might not.
         const std::vector<std::uint8_t> bytes = records::plain_bundle_to_msgpack(plain({}));
         return sync_testing::seal_raw(config,
                                       gzip_for_sealing(std::string(bytes.begin(), bytes.end())));
       },
       "Invalid empty or unsupported sync bundle"},
      {"path leaving the notes", [&] { return seal(plain({change("notes/../x.md", good_delta)})); },
       "Invalid synchronized note path"},
      {"path outside synced folders",
       [&] { return seal(plain({change(".tavlo/garden.md", good_delta)})); },
       "Sync bundles may contain only note and daily Markdown paths"},
      {"update text not base64url", [&] { return seal(plain({change("notes/c.md", "a+b/")})); },
       "Invalid Vimo update encoding"},
      {"bytes that are no update",
       [&] { return seal(plain({change("notes/c.md", base64url_encode("garbage"))})); },
       missing_change_error("notes/c.md")},
      {"snapshot bytes that are no snapshot",
       [&] {
         return seal(
             plain({change("notes/c.md", base64url_encode("garbage"), ChangeEncoding::snapshot)}));
       },
       ""},
      {"note under another identity",
       [&] {
         RemoteDoc r;
         return seal(plain({change("notes/c.md", r.edit(note_md("a", "Hijack\n")))}));
       },
       "note identity does not match its filename"},
      {"snapshot under another identity",
       [&] {
         RemoteDoc r;
         r.edit(note_md("other", "Hijack\n"));
         return seal(plain({change("notes/a.md", r.snapshot(), ChangeEncoding::snapshot)}));
       },
       "note identity does not match its filename"},
      {"snapshot without presence",
       [&] {
         RemoteDoc r;
         r.edit_without_presence(note_md("a", "x\n"));
         return seal(plain({change("notes/a.md", r.snapshot(), ChangeEncoding::snapshot)}));
       },
       "Invalid sync presence state for notes/a.md", 1},
      {"web path with a note",
       [&] {
         RemoteDoc r;
         return seal(plain({change(web_path, r.edit(note_md("x", "x\n")))}));
       },
       "Invalid web metadata: unknown field `id`, expected one of `page`, `snapshotId`, `edited`"},
  };
  const auto before = tree_of(garden.base());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rejections = 0;
    auto result = apply_sealed(c.bundle());
    ASSERT_FALSE(result);
    if (!c.error.empty()) {
      EXPECT_EQ(result.error().message, c.error);
    }
    EXPECT_EQ(rejections, c.rejections);
    EXPECT_EQ(tree_of(garden.base()), before);
  }
}

}  // namespace
}  // namespace tavlo::app
