#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/storage/note_versions/note_version_store.h"
#include "app/storage/notes/note_file.h"
#include "app/storage/notes/valid_note.h"
#include "base/hash.h"
#include "records/note/revision_records.h"
#include "scoped_storage/scoped_storage.h"
#include "support/files.h"
#include "support/note_ids.h"
#include "support/temp_garden.h"
#include "support/tree_snapshot.h"

namespace tavlo::app {
namespace {

namespace fs = std::filesystem;
using domain::RevisionRef;
using domain::RevisionSource;

// 2025-01-01T00:00:00Z: a whole hour, so hour buckets are easy to place.
constexpr std::int64_t kT0 = 1'735'689'600'000;
constexpr std::int64_t kSecond = 1'000;
constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kDay = 86'400'000;

constexpr std::string_view kPlanId = "plan";
const domain::NoteId kNoteId = testing::checked_id(kPlanId);

domain::NoteDocument plan_note(std::string content, std::optional<std::string> title = "Plan") {
  domain::NoteDocument n;
  n.id = std::string(kPlanId);
  n.kind = domain::NoteKind::note;
  n.title = std::move(title);
  n.content = std::move(content);
  n.updated_at = "2025-01-01T00:00:00Z";
  return n;
}

std::string upper(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

class NoteVersions : public ::testing::Test {
 protected:
  testing::TempGarden garden_;
  GardenRoot root_ = garden_.root();
  std::int64_t now_ = kT0;
  NoteVersionStore store_{root_, [this] { return now_; }};
  const std::string dir_ = NoteVersionStore::note_versions_dir(kNoteId);

  fs::path versions_dir() const { return garden_.dir() / dir_; }
  // The refusal of a version file whose bytes are not its name's digest, naming it.
  std::string mismatch(std::string_view revision) const {
    return "Version checksum mismatch: " + dir_ + "/" + std::string(revision) + ".vimo";
  }
  fs::path version_file(std::string_view revision) const {
    return versions_dir() / (std::string(revision) + ".vimo");
  }
  std::vector<RevisionRef> manifest() const {
    auto entries = store_.read_version_manifest(dir_);
    EXPECT_TRUE(entries) << entries.error().message;
    return entries ? *entries : std::vector<RevisionRef>{};
  }
  std::vector<std::string> revisions() const {
    std::vector<std::string> out;
    for (const RevisionRef& e : manifest()) out.push_back(e.revision);
    return out;
  }
  std::size_t version_file_count() const {
    if (!fs::exists(versions_dir())) return 0;
    return std::ranges::count_if(fs::directory_iterator(versions_dir()),
                                 [](const auto& e) { return e.path().extension() == ".vimo"; });
  }
  std::map<std::string, std::string> tree() const { return testing::snapshot_tree(garden_.dir()); }

  // A save recorded at `at` through the ordinary wrapper.
  RevisionRef save_at(std::int64_t at, std::string content) {
    now_ = at;
    auto saved = store_.record_save_version(kNoteId, plan_note(std::move(content)), false);
    EXPECT_TRUE(saved) << saved.error().message;
    return manifest().back();
  }
  // record_note_version with these flags at `at`, then the append.
  RevisionRef record_at(std::int64_t at, std::string content, bool is_protected, bool boundary) {
    now_ = at;
    auto ref = store_.record_note_version(kNoteId, plan_note(std::move(content)), is_protected,
                                          boundary, std::nullopt);
    EXPECT_TRUE(ref) << ref.error().message;
    auto appended = store_.append_version_manifest(kNoteId, *ref);
    EXPECT_TRUE(appended) << appended.error().message;
    return *ref;
  }
};

TEST_F(NoteVersions, FirstRecordingCreatesTheDirectoryFileAndManifest) {
  auto listed = store_.list_note_revisions(kNoteId);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  EXPECT_FALSE(fs::exists(versions_dir()));

  const RevisionRef first = save_at(kT0, "steps\n");
  EXPECT_EQ(dir_, "versions/" + blake3_hex(kPlanId));
  EXPECT_EQ(first.recorded_at, kT0);
  EXPECT_FALSE(first.is_protected || first.boundary || first.source);
  // Content-addressed: the name is the digest of the bytes.
  EXPECT_EQ(blake3_hex(testing::get_file(version_file(first.revision))), first.revision);

  auto loaded = store_.verify_saved_version(dir_, first);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(loaded->title, "Plan");
  EXPECT_EQ(loaded->body, "steps\n");
  EXPECT_EQ(loaded->revision_source, "");

  auto summary = store_.read_saved_version(kNoteId, first.revision);
  ASSERT_TRUE(summary) << summary.error().message;
  EXPECT_EQ(*summary, records::note_version_summary(first, "Plan", "steps\n"));
}

TEST_F(NoteVersions, EmptyFirstVersionIsWrittenAndAbsentTitleIsEmpty) {
  now_ = kT0;
  ASSERT_TRUE(store_.record_save_version(kNoteId, plan_note("", std::nullopt), false));
  ASSERT_EQ(manifest().size(), 1u);
  auto loaded = store_.verify_saved_version(dir_, manifest()[0]);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->title, "");
  EXPECT_EQ(loaded->body, "");
}

TEST_F(NoteVersions, LaterVersionsCarryTheNewTextAndListNewestFirst) {
  const RevisionRef a = save_at(kT0, "one\ntwo\n");
  const RevisionRef b = save_at(kT0 + kMinute, "one\n2\nthree\n");
  auto listed = store_.list_note_revisions(kNoteId);
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (std::vector<RevisionRef>{b, a}));
  EXPECT_EQ(store_.read_saved_version(kNoteId, a.revision)->content, "one\ntwo\n");
  EXPECT_EQ(store_.read_saved_version(kNoteId, b.revision)->content, "one\n2\nthree\n");
}

struct CoalesceCase {
  const char* name;
  std::int64_t gap;  // from the newest entry to the new one
  bool newest_protected, newest_boundary, new_protected, new_boundary;
  bool coalesced;
};

TEST_F(NoteVersions, CoalescingOfRapidSaves) {
  const CoalesceCase cases[] = {
      {"4999 ms", 4'999, false, false, false, false, true},
      {"5000 ms", 5'000, false, false, false, false, false},
      {"earlier than the newest", -1, false, false, false, false, false},
      {"newest protected", 1'000, true, false, false, false, false},
      {"newest boundary", 1'000, false, true, false, false, false},
      {"new protected", 1'000, false, false, true, false, false},
      {"new boundary", 1'000, false, false, false, true, false},
  };
  int round = 0;
  for (const CoalesceCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t start = kT0 + round++ * kDay;
    const std::string tag = std::to_string(round);
    const RevisionRef first = save_at(start, "first " + tag);
    const RevisionRef newest =
        record_at(start + kMinute, "newest " + tag, c.newest_protected, c.newest_boundary);
    const std::vector<std::string> before = revisions();
    const RevisionRef next =
        record_at(start + kMinute + c.gap, "next " + tag, c.new_protected, c.new_boundary);

    std::vector<std::string> expected = before;
    if (c.coalesced) expected.pop_back();
    expected.push_back(next.revision);
    EXPECT_EQ(revisions(), expected);
    EXPECT_EQ(fs::exists(version_file(newest.revision)), !c.coalesced);
    EXPECT_TRUE(fs::exists(version_file(first.revision)));
  }
}

TEST_F(NoteVersions, ASecondSaveAfterTheFirstIsNeverCoalesced) {
  const RevisionRef a = save_at(kT0, "a");
  const RevisionRef b = save_at(kT0 + kSecond, "b");
  EXPECT_EQ(revisions(), (std::vector<std::string>{a.revision, b.revision}));
}

TEST_F(NoteVersions, ThreeSavesOneSecondApartKeepTheFirstAndTheThird) {
  const RevisionRef a = save_at(kT0, "a");
  const RevisionRef b = save_at(kT0 + kSecond, "b");
  const RevisionRef c = save_at(kT0 + 2 * kSecond, "c");
  EXPECT_EQ(revisions(), (std::vector<std::string>{a.revision, c.revision}));
  EXPECT_FALSE(fs::exists(version_file(b.revision)));
  EXPECT_EQ(version_file_count(), 2u);
  // The third version continues from the second's text although the second is gone.
  EXPECT_EQ(store_.read_saved_version(kNoteId, c.revision)->content, "c");
}

TEST_F(NoteVersions, SameTextTwiceWritesNoFileAndOrsTheFlags) {
  const RevisionRef first = save_at(kT0, "same");
  const auto before = tree();

  now_ = kT0 + kHour;
  ASSERT_TRUE(store_.record_save_version(kNoteId, plan_note("same"), false));
  EXPECT_EQ(tree(), before);  // neither a file nor the manifest

  auto again = store_.record_note_version(kNoteId, plan_note("same"), true, false, std::nullopt);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, (RevisionRef{first.revision, kT0, true, false, std::nullopt}));
  EXPECT_EQ(version_file_count(), 1u);
  ASSERT_TRUE(store_.append_version_manifest(kNoteId, *again));
  EXPECT_EQ(manifest(), (std::vector<RevisionRef>{*again}));

  // A boundary asked for later joins the protection already there: the manifest is replaced
  // (a new inode). Asking for less than the entry has then writes nothing.
  const auto inode = [&] {
    struct stat st {};
    ::stat((versions_dir() / "manifest.yaml").c_str(), &st);
    return st.st_ino;
  };
  const auto protected_only = inode();
  ASSERT_TRUE(store_.record_boundary_version(kNoteId, plan_note("same"), false));
  EXPECT_EQ(manifest(),
            (std::vector<RevisionRef>{{first.revision, kT0, true, true, std::nullopt}}));
  EXPECT_EQ(version_file_count(), 1u);
  const auto settled = inode();
  EXPECT_NE(settled, protected_only);
  ASSERT_TRUE(store_.append_version_manifest(kNoteId, first));
  EXPECT_EQ(inode(), settled);
}

// The unchanged check compares byte lengths first: texts beyond ASCII (more bytes than
// characters) must still be found the same, and a same-length change still seen.
TEST_F(NoteVersions, SameNonAsciiTextIsUnchanged) {
  const std::string text = "caf\xC3\xA9 \xF0\x9F\x98\x80\nline";
  const RevisionRef first = save_at(kT0, text);
  auto again = store_.record_note_version(kNoteId, plan_note(text, "T\xC3\xADtulo"), false, false,
                                          std::nullopt);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_NE(again->revision, first.revision);  // the title changed
  ASSERT_TRUE(store_.append_version_manifest(kNoteId, *again));
  auto same = store_.record_note_version(kNoteId, plan_note(text, "T\xC3\xADtulo"), false, false,
                                         std::nullopt);
  ASSERT_TRUE(same) << same.error().message;
  EXPECT_EQ(same->revision, again->revision);
  std::string swapped = text;
  swapped[0] = 'K';
  auto changed = store_.record_note_version(kNoteId, plan_note(swapped, "T\xC3\xADtulo"), false,
                                            false, std::nullopt);
  ASSERT_TRUE(changed) << changed.error().message;
  EXPECT_NE(changed->revision, again->revision);
}

TEST_F(NoteVersions, SameTextBeforeRestoreWritesANewVersion) {
  const RevisionRef plain = save_at(kT0, "same");
  now_ = kT0 + kSecond;
  ASSERT_TRUE(store_.record_before_restore_version(kNoteId, plan_note("same")));
  const std::vector<RevisionRef> entries = manifest();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], plain);
  EXPECT_NE(entries[1].revision, plain.revision);
  EXPECT_EQ(entries[1].recorded_at, kT0 + kSecond);
  EXPECT_TRUE(entries[1].is_protected && entries[1].boundary);
  EXPECT_EQ(entries[1].source, RevisionSource::before_restore);
  EXPECT_EQ(store_.verify_saved_version(dir_, entries[1])->revision_source, "BeforeRestore");

  // A plain save of the same text asks for no source, so the tagged version stands for it.
  const auto before = tree();
  now_ = kT0 + 2 * kSecond;
  ASSERT_TRUE(store_.record_save_version(kNoteId, plan_note("same"), false));
  EXPECT_EQ(tree(), before);
}

TEST_F(NoteVersions, ProtectingARevisionUpdatesItInPlaceKeepingItsSource) {
  const RevisionRef a = save_at(kT0, "a");
  now_ = kT0 + kMinute;
  ASSERT_TRUE(store_.record_before_restore_version(kNoteId, plan_note("b")));
  const RevisionRef b = manifest().back();
  save_at(kT0 + 2 * kMinute, "c");
  ASSERT_TRUE(store_.protect_saved_revision(kNoteId, a.revision));
  ASSERT_TRUE(store_.protect_saved_revision(kNoteId, b.revision));
  const std::vector<RevisionRef> entries = manifest();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0], (RevisionRef{a.revision, kT0, true, true, std::nullopt}));
  EXPECT_EQ(entries[1], b);
  EXPECT_FALSE(entries[2].is_protected);
}

TEST_F(NoteVersions, MaintenanceKeepsTheNewest200AndOnePerHourOfTheOlder) {
  // 250 versions ten minutes apart: the oldest is 41.5 hours old, all younger than 48 hours.
  std::vector<RevisionRef> saved;
  for (int i = 0; i < 250; ++i) {
    saved.push_back(save_at(kT0 + i * 10 * kMinute, "version " + std::to_string(i)));
  }
  now_ = saved.back().recorded_at + kMinute;
  ASSERT_TRUE(store_.maintain_version_history(kNoteId));

  // The older 50 fall in hours of six entries (the last hour holds two of them); the newest of
  // each hour stays.
  std::vector<std::string> expected;
  for (int i = 0; i < 250; ++i) {
    const bool recent = i >= 50;
    const bool newest_of_its_hour = i % 6 == 5 || i == 49;
    if (recent || newest_of_its_hour) expected.push_back(saved[i].revision);
  }
  ASSERT_EQ(expected.size(), 209u);
  EXPECT_EQ(revisions(), expected);
  EXPECT_EQ(version_file_count(), 209u);
  EXPECT_FALSE(fs::exists(version_file(saved[0].revision)));
  EXPECT_TRUE(fs::exists(version_file(saved[5].revision)));

  // Once thinned, nothing more is due.
  const auto before = tree();
  ASSERT_TRUE(store_.maintain_version_history(kNoteId));
  EXPECT_EQ(tree(), before);
}

TEST_F(NoteVersions, MaintenanceThatKeepsEverythingLoadsAndWritesNothing) {
  const RevisionRef a = save_at(kT0, "a");
  save_at(kT0 + kHour, "b");
  // Damage a kept version: loading it would fail, so success shows nothing was loaded.
  testing::put_file(version_file(a.revision), "damaged");
  const auto before = tree();
  now_ = kT0 + 2 * kHour;
  ASSERT_TRUE(store_.maintain_version_history(kNoteId));
  EXPECT_EQ(tree(), before);
}

TEST_F(NoteVersions, MaintenanceDropsOldVersionsButNeverProtectedOnes) {
  const RevisionRef old_protected = record_at(kT0, "kept for ever", true, false);
  const RevisionRef old_plain = save_at(kT0 + kHour, "dropped");
  const RevisionRef old_boundary = record_at(kT0 + 2 * kHour, "boundary", false, true);
  const RevisionRef newest = save_at(kT0 + 400 * kDay, "now");
  now_ = newest.recorded_at;
  ASSERT_TRUE(store_.maintain_version_history(kNoteId));
  EXPECT_EQ(revisions(), (std::vector<std::string>{old_protected.revision, newest.revision}));
  EXPECT_FALSE(fs::exists(version_file(old_plain.revision)));
  EXPECT_FALSE(fs::exists(version_file(old_boundary.revision)));
  EXPECT_TRUE(fs::exists(version_file(old_protected.revision)));
}

TEST_F(NoteVersions, MaintenanceSetsAsideADamagedKeptVersionAndThinsTheRest) {
  struct Case {
    const char* what;
    std::string damaged;  // the kept file's new bytes; empty: the file is removed
  };
  const std::vector<Case> cases = {{"bytes changed", "damaged"}, {"missing", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(garden_.dir() / "versions");
    const RevisionRef kept = record_at(kT0, std::string("protected ") + c.what, true, false);
    const RevisionRef dropped = save_at(kT0 + kHour, std::string("dropped ") + c.what);
    const RevisionRef newest = save_at(kT0 + 400 * kDay, std::string("now ") + c.what);
    if (c.damaged.empty()) {
      fs::remove(version_file(kept.revision));
    } else {
      testing::put_file(version_file(kept.revision), c.damaged);
    }
    now_ = kT0 + 400 * kDay;
    auto done = store_.maintain_version_history(kNoteId);
    ASSERT_TRUE(done) << done.error().message;
    // The damaged entry leaves the manifest with the dropped one; its bytes stay beside.
    EXPECT_EQ(revisions(), (std::vector<std::string>{newest.revision}));
    EXPECT_FALSE(fs::exists(version_file(kept.revision)));
    EXPECT_FALSE(fs::exists(version_file(dropped.revision)));
    const fs::path copy =
        versions_dir() / (kept.revision + ".invalid-" + blake3_hex(c.damaged) + ".vimo");
    EXPECT_EQ(fs::exists(copy), !c.damaged.empty());
    if (!c.damaged.empty()) {
      EXPECT_EQ(testing::get_file(copy), c.damaged);
    }
  }
}

TEST_F(NoteVersions, AppendingWithMaintenanceSetsAsideADamagedKeptVersion) {
  const RevisionRef kept = record_at(kT0, "protected", true, false);
  const RevisionRef dropped = save_at(kT0 + kHour, "dropped");
  testing::put_file(version_file(kept.revision), "damaged");
  now_ = kT0 + 400 * kDay;
  auto ref = store_.record_note_version(kNoteId, plan_note("now"), false, false, std::nullopt);
  ASSERT_TRUE(ref) << ref.error().message;
  auto done = store_.append_and_maintain(kNoteId, *ref);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_FALSE(*done) << (*done)->message;
  EXPECT_EQ(revisions(), (std::vector<std::string>{ref->revision}));
  EXPECT_FALSE(fs::exists(version_file(dropped.revision)));
  EXPECT_EQ(testing::get_file(versions_dir() /
                              (kept.revision + ".invalid-" + blake3_hex("damaged") + ".vimo")),
            "damaged");

  // A store that must not write (deriving ahead of a save) still refuses, changing nothing.
  const RevisionRef kept_again =
      record_at(kT0 + 400 * kDay + kHour, "protected again", true, false);
  save_at(kT0 + 400 * kDay + 2 * kHour, "dropped again");
  testing::put_file(version_file(kept_again.revision), "damaged again");
  NoteVersionStore careful(root_, [this] { return now_; });
  careful.never_repair();
  now_ = kT0 + 800 * kDay;
  const auto before = tree();
  EXPECT_FALSE(careful.maintain_version_history(kNoteId));
  EXPECT_EQ(tree(), before);
}

// Maintenance remembers the kept files whose digest it checked; one changed in place since
// (same inode, same size) must still be read again and seen as damaged.
TEST_F(NoteVersions, AKeptVersionChangedInPlaceAfterACheckIsStillSeenAsDamaged) {
  const RevisionRef kept = record_at(kT0, "protected", true, false);
  // The later writes get a later change time than the kept file's, so the check may remember it.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  save_at(kT0 + kHour, "dropped");
  save_at(kT0 + 400 * kDay, "now");
  ASSERT_TRUE(store_.maintain_version_history(kNoteId));
  EXPECT_EQ(revisions().front(), kept.revision);

  save_at(kT0 + 2 * kHour, "dropped too");
  save_at(kT0 + 400 * kDay + kHour, "later");
  {
    std::fstream file(version_file(kept.revision), std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(-1, std::ios::end);
    const char last = static_cast<char>(file.get());
    file.seekp(-1, std::ios::end);
    file.put(static_cast<char>(last ^ 0x01));
  }
  now_ = kT0 + 400 * kDay + kHour;
  ASSERT_TRUE(store_.maintain_version_history(kNoteId));
  // Seen as damaged: set aside, no longer listed.
  EXPECT_NE(revisions().front(), kept.revision);
  EXPECT_FALSE(fs::exists(version_file(kept.revision)));
}

// A note with a pending pairing decision whose sides are "local" and "shared".
domain::NoteDocument pairing_note(std::string shared_content = "shared text\n") {
  domain::NoteDocument n = plan_note("draft showing both");
  domain::PendingDecision decision;
  decision.detected_at = "2025-01-01T00:00:00Z";
  decision.pairing_merge = domain::PairingMerge{
      .before = {"Mine", "local text\n"},
      .shared = {std::nullopt, std::move(shared_content)},
      .baseline = {"Mine", "draft showing both"},
  };
  n.options.tavlo = domain::TavloNoteMetadata{std::move(decision)};
  return n;
}

// Every operation that reads the manifest, on a note whose manifest is damaged.
std::vector<std::pair<const char*, std::function<Result<void>(NoteVersionStore&)>>>
manifest_readers(const RevisionRef& stored) {
  auto drop = [](auto result) -> Result<void> {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  return {
      {"list", [=](auto& s) { return drop(s.list_note_revisions(kNoteId)); }},
      {"read", [=](auto& s) { return drop(s.read_saved_version(kNoteId, stored.revision)); }},
      {"record",
       [=](auto& s) {
         return drop(s.record_note_version(kNoteId, plan_note("x"), false, false, {}));
       }},
      {"save", [=](auto& s) { return s.record_save_version(kNoteId, plan_note("x"), false); }},
      {"boundary",
       [=](auto& s) { return s.record_boundary_version(kNoteId, plan_note("x"), true); }},
      {"before restore",
       [=](auto& s) { return s.record_before_restore_version(kNoteId, plan_note("x")); }},
      {"append", [=](auto& s) { return s.append_version_manifest(kNoteId, stored); }},
      {"protect", [=](auto& s) { return s.protect_saved_revision(kNoteId, stored.revision); }},
      {"maintain", [=](auto& s) { return s.maintain_version_history(kNoteId); }},
      {"pairing", [=](auto& s) { return s.preserve_pairing_versions(kNoteId, pairing_note()); }},
  };
}

// A store that must not write (the derivation ahead of a save) refuses a damaged manifest in
// every operation and leaves it; any other sets it aside and goes on (below).
TEST_F(NoteVersions, DamagedManifestsArePreservedByEveryOperationOfAReadOnlyStore) {
  const RevisionRef stored = save_at(kT0, "a");
  RevisionRef short_one = stored;
  short_one.revision.pop_back();  // 63 characters
  struct Damage {
    const char* name;
    std::string text;
    std::string message;  // the whole message, or its start when `prefix`
    bool prefix;
  };
  // Every refusal names the manifest.
  const std::string path = NoteVersionStore::note_versions_dir(kNoteId) + "/manifest.yaml";
  const std::string invalid = "Invalid version manifest (preserved): " + path + ": ";
  const Damage damages[] = {
      {"63-character identity", records::revision_refs_to_yaml(std::vector<RevisionRef>{short_one}),
       "Invalid revision identity in manifest (preserved): " + path, false},
      {"not YAML", "- revision: [unclosed\n", invalid, true},
      {"not UTF-8", "- revision: \xff\n",
       invalid + "invalid utf-8 sequence of 1 bytes from index 12", false},
      {"empty", "", invalid + "the file is empty", false},
  };
  for (const Damage& damage : damages) {
    testing::put_file(versions_dir() / "manifest.yaml", damage.text);
    const auto before = tree();
    for (const auto& [name, run] : manifest_readers(stored)) {
      SCOPED_TRACE(std::string(damage.name) + ": " + name);
      now_ += kDay;
      NoteVersionStore reader(root_, [this] { return now_; });
      reader.never_repair();
      auto done = run(reader);
      ASSERT_FALSE(done);
      if (damage.prefix) {
        EXPECT_TRUE(done.error().message.starts_with(damage.message)) << done.error().message;
        EXPECT_GT(done.error().message.size(), damage.message.size());  // the parser's words
      } else {
        EXPECT_EQ(done.error().message, damage.message);
      }
      EXPECT_EQ(tree(), before);
    }
  }
}

TEST_F(NoteVersions, DamagedManifestsAreSetAsideAndListedAgainByEveryOperation) {
  const RevisionRef stored = save_at(kT0, "a");
  RevisionRef short_one = stored;
  short_one.revision.pop_back();  // 63 characters
  const std::pair<const char*, std::string> damages[] = {
      {"63-character identity",
       records::revision_refs_to_yaml(std::vector<RevisionRef>{short_one})},
      {"not YAML", "- revision: [unclosed\n"},
      {"not UTF-8", "- revision: \xff\n"},
      {"empty", ""},
  };
  for (const auto& [damage, text] : damages) {
    for (const auto& [name, run] : manifest_readers(stored)) {
      SCOPED_TRACE(std::string(damage) + ": " + name);
      testing::put_file(versions_dir() / "manifest.yaml", text);
      now_ += kDay;
      auto done = run(store_);
      ASSERT_TRUE(done) << done.error().message;
      EXPECT_EQ(
          testing::get_file(versions_dir() / ("manifest.invalid-" + blake3_hex(text) + ".yaml")),
          text);
      // The intact version is listed again (the rebuilt list keeps every version protected).
      const std::vector<RevisionRef> listed = manifest();
      EXPECT_TRUE(std::ranges::any_of(
          listed, [&](const RevisionRef& r) { return r.revision == stored.revision; }));
    }
  }
}

TEST_F(NoteVersions, AHandEditedVersionIsSetAsideAndTheHistoryGoesOn) {
  const RevisionRef a = save_at(kT0, "a");
  const RevisionRef b = save_at(kT0 + kHour, "b");
  std::string bytes = testing::get_file(version_file(b.revision));
  bytes.back() ^= 1;
  testing::put_file(version_file(b.revision), bytes);
  const std::string kept = dir_ + "/" + b.revision + ".invalid-" + blake3_hex(bytes) + ".vimo";

  // Reading it refuses, naming the file and where its bytes were kept; it leaves the history.
  auto read = store_.read_saved_version(kNoteId, b.revision);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, mismatch(b.revision) + " (set aside as " + kept + ")");
  EXPECT_EQ(testing::get_file(garden_.dir() / kept), bytes);
  EXPECT_FALSE(fs::exists(version_file(b.revision)));
  EXPECT_EQ(revisions(), (std::vector<std::string>{a.revision}));
  EXPECT_TRUE(store_.read_saved_version(kNoteId, a.revision));

  // The next version is derived from the newest one that reads.
  now_ = kT0 + 2 * kHour;
  ASSERT_TRUE(store_.record_save_version(kNoteId, plan_note("c"), false));
  EXPECT_EQ(manifest().size(), 2u);
  EXPECT_EQ(store_.read_saved_version(kNoteId, manifest().back().revision)->content, "c");

  // A listed file that is gone leaves the history the same way, with nothing to keep.
  fs::remove(version_file(manifest().back().revision));
  now_ = kT0 + 3 * kHour;
  ASSERT_TRUE(store_.record_save_version(kNoteId, plan_note("d"), false));
  EXPECT_EQ(manifest().size(), 2u);
  EXPECT_EQ(manifest().front().revision, a.revision);
  EXPECT_EQ(store_.read_saved_version(kNoteId, manifest().back().revision)->content, "d");
}

// The store skips importing a version it has just imported itself, but still reads the file:
// one damaged or removed between recording and appending never enters the manifest.
TEST_F(NoteVersions, AppendStillChecksAVersionRecordedByTheSameStore) {
  const RevisionRef a = save_at(kT0, "a");
  const std::vector<std::function<void(const fs::path&)>> harms = {
      [](const fs::path& file) {
        std::string bytes = testing::get_file(file);
        bytes.back() ^= 1;
        testing::put_file(file, bytes);
      },
      [](const fs::path& file) { fs::remove(file); },
  };
  for (std::size_t i = 0; i < harms.size(); ++i) {
    now_ = kT0 + static_cast<std::int64_t>(i + 1) * kHour;
    auto ref = store_.record_note_version(kNoteId, plan_note("b" + std::to_string(i)), false, false,
                                          std::nullopt);
    ASSERT_TRUE(ref) << ref.error().message;
    harms[i](version_file(ref->revision));
    auto appended = store_.append_version_manifest(kNoteId, *ref);
    ASSERT_FALSE(appended) << i;
    EXPECT_NE(appended.error().message.find(i == 0 ? mismatch(ref->revision) : ref->revision),
              std::string::npos)
        << appended.error().message;
    EXPECT_EQ(manifest(), (std::vector<RevisionRef>{a})) << i;
  }
}

// After an unchanged recording the store keeps the newest document to derive the next version
// from, but the file must still match its digest then: one damaged since is set aside.
TEST_F(NoteVersions, ADamagedNewestIsSetAsideAfterAnUnchangedOne) {
  const RevisionRef a = save_at(kT0, "a");
  now_ = kT0 + kHour;
  ASSERT_TRUE(store_.record_save_version(kNoteId, plan_note("a"), false));
  std::string bytes = testing::get_file(version_file(a.revision));
  bytes.back() ^= 1;
  testing::put_file(version_file(a.revision), bytes);
  ASSERT_TRUE(store_.record_save_version(kNoteId, plan_note("b"), false));
  ASSERT_EQ(manifest().size(), 1u);
  EXPECT_NE(manifest().front().revision, a.revision);
  EXPECT_EQ(store_.read_saved_version(kNoteId, manifest().front().revision)->content, "b");
  EXPECT_TRUE(fs::exists(garden_.dir() /
                         (dir_ + "/" + a.revision + ".invalid-" + blake3_hex(bytes) + ".vimo")));
}

// The newest version's texts are known once this process recorded it: an unchanged note is told
// without loading the document, but only while the file still matches its digest.
TEST_F(NoteVersions, AnUnchangedNoteAgainstTheVersionJustRecordedStillChecksItsFile) {
  const RevisionRef a = save_at(kT0, "a");
  NoteVersionStore other(root_, [this] { return now_; });
  auto same = other.record_note_version(kNoteId, plan_note("a"), true, false, std::nullopt);
  ASSERT_TRUE(same) << same.error().message;
  EXPECT_EQ(same->revision, a.revision);
  EXPECT_TRUE(same->is_protected);
  std::string bytes = testing::get_file(version_file(a.revision));
  bytes.back() ^= 1;
  testing::put_file(version_file(a.revision), bytes);
  // Damaged since: set aside, and the note's text recorded afresh.
  NoteVersionStore third(root_, [this] { return now_; });
  auto recorded = third.record_note_version(kNoteId, plan_note("a"), false, false, std::nullopt);
  ASSERT_TRUE(recorded) << recorded.error().message;
  EXPECT_NE(recorded->revision, a.revision);
  EXPECT_FALSE(fs::exists(version_file(a.revision)));
}

// A version derived ahead (by another store, as a save does on a helper) stands only while the
// entry it continues is still the newest, flags and all.
TEST_F(NoteVersions, AVersionDerivedAheadStandsWhileItsBasisIsTheNewest) {
  NoteVersionStore ahead(root_, [this] { return now_; });
  auto first = ahead.derive_version(kNoteId, plan_note("a"), false, false, std::nullopt);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_FALSE(first->basis);
  EXPECT_EQ(store_.still_derivable(*first), true);

  const RevisionRef a = save_at(kT0, "a");
  EXPECT_EQ(store_.still_derivable(*first), false);
  auto next = ahead.derive_version(kNoteId, plan_note("b"), false, false, std::nullopt);
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(next->basis, a);
  EXPECT_EQ(store_.still_derivable(*next), true);
  ASSERT_TRUE(store_.protect_saved_revision(kNoteId, a.revision));
  EXPECT_EQ(store_.still_derivable(*next), false);

  auto last = ahead.derive_version(kNoteId, plan_note("b"), false, false, std::nullopt);
  ASSERT_TRUE(last) << last.error().message;
  save_at(kT0 + kHour, "c");
  EXPECT_EQ(store_.still_derivable(*last), false);
  // A damaged newest file fails as deriving would.
  auto again = ahead.derive_version(kNoteId, plan_note("d"), false, false, std::nullopt);
  ASSERT_TRUE(again) << again.error().message;
  std::string bytes = testing::get_file(version_file(manifest().back().revision));
  bytes.back() ^= 1;
  testing::put_file(version_file(manifest().back().revision), bytes);
  auto checked = store_.still_derivable(*again);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message, mismatch(manifest().back().revision));
}

TEST_F(NoteVersions, RevisionIdentitiesAreMatchedByteForByte) {
  const RevisionRef a = save_at(kT0, "a");
  const std::string upper_revision = upper(a.revision);

  auto asked = store_.read_saved_version(kNoteId, upper_revision);
  ASSERT_FALSE(asked);
  EXPECT_EQ(asked.error().message, "Saved version is not in this Note's history");

  // An upper-case identity in the manifest passes its check, then cannot match the digest (the
  // file copied to that name, as a case-insensitive file system would find it).
  fs::copy_file(version_file(a.revision), version_file(upper_revision));
  RevisionRef shouting = a;
  shouting.revision = upper_revision;
  testing::put_file(versions_dir() / "manifest.yaml",
                    records::revision_refs_to_yaml(std::vector<RevisionRef>{shouting}));
  auto loaded = store_.read_saved_version(kNoteId, upper_revision);
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().message.starts_with(mismatch(upper_revision)))
      << loaded.error().message;
}

TEST_F(NoteVersions, VerificationRefusesAnInvalidIdentity) {
  const RevisionRef a = save_at(kT0, "a");
  for (std::string bad : {a.revision.substr(1), a.revision + "0", std::string(63, '0') + "g",
                          std::string("../") + a.revision.substr(3)}) {
    RevisionRef ref = a;
    ref.revision = bad;
    auto loaded = store_.verify_saved_version(dir_, ref);
    ASSERT_FALSE(loaded) << bad;
    EXPECT_EQ(loaded.error().message, "Invalid revision identity") << bad;
  }
}

// The store names a note only by a checked id: an id the rule refuses never becomes one, so no
// store call can be made with it.
TEST_F(NoteVersions, InvalidNoteIdIsRefusedBeforeAnythingIsWritten) {
  domain::NoteDocument bad = plan_note("x");
  bad.id = "../escape";
  auto valid = validate_note(bad);
  ASSERT_FALSE(valid);
  EXPECT_EQ(valid.error().message, "note id must be a non-empty filename component");
  EXPECT_FALSE(domain::check_note_id(bad.id));
  EXPECT_FALSE(fs::exists(garden_.dir() / "versions"));
}

TEST_F(NoteVersions, PreserveOriginalCopyIsNamedByItsDigest) {
  const std::string text = "---\nid: plan\n---\n\noutside text\n";
  ASSERT_TRUE(store_.preserve_original_copy(text));
  const fs::path copy = garden_.dir() / "versions/originals" / (blake3_hex(text) + ".md");
  EXPECT_EQ(testing::get_file(copy), text);
  // Again, and as bytes: the same file, the same content.
  const std::vector<std::uint8_t> bytes(text.begin(), text.end());
  ASSERT_TRUE(store_.preserve_original_copy(std::span<const std::uint8_t>(bytes)));
  EXPECT_EQ(testing::get_file(copy), text);
  EXPECT_EQ(std::distance(fs::directory_iterator(copy.parent_path()), fs::directory_iterator{}), 1);
}

TEST_F(NoteVersions, PairingSidesArePreservedOnce) {
  ASSERT_TRUE(store_.preserve_pairing_versions(kNoteId, pairing_note()));
  std::vector<RevisionRef> entries = manifest();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].source, RevisionSource::before_pairing);
  EXPECT_EQ(entries[1].source, RevisionSource::shared_garden);
  for (const RevisionRef& e : entries) EXPECT_TRUE(e.is_protected && e.boundary);
  auto before_side = store_.verify_saved_version(dir_, entries[0]);
  auto shared_side = store_.verify_saved_version(dir_, entries[1]);
  ASSERT_TRUE(before_side && shared_side);
  EXPECT_EQ(before_side->title, "Mine");
  EXPECT_EQ(before_side->body, "local text\n");
  EXPECT_EQ(before_side->revision_source, "BeforePairing");
  EXPECT_EQ(shared_side->title, "");  // the shared side has no title
  EXPECT_EQ(shared_side->body, "shared text\n");
  EXPECT_EQ(shared_side->revision_source, "SharedGarden");

  // Again: both found (the absent title matching the empty one), nothing written.
  const auto before = tree();
  now_ += kHour;
  ASSERT_TRUE(store_.preserve_pairing_versions(kNoteId, pairing_note()));
  EXPECT_EQ(tree(), before);

  // The shared side changed: only a new shared version, the older one stays.
  now_ += kHour;
  ASSERT_TRUE(store_.preserve_pairing_versions(kNoteId, pairing_note("shared text, edited\n")));
  const std::vector<RevisionRef> after = manifest();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0], entries[0]);
  EXPECT_EQ(after[1], entries[1]);
  EXPECT_EQ(after[2].source, RevisionSource::shared_garden);
  EXPECT_EQ(store_.verify_saved_version(dir_, after[2])->body, "shared text, edited\n");
}

TEST_F(NoteVersions, PairingSidesIgnoreVersionsOfOtherSources) {
  // The same texts recorded without a source (and one under another source) do not count.
  now_ = kT0;
  ASSERT_TRUE(store_.record_save_version(kNoteId, plan_note("local text\n", "Mine"), false));
  now_ += kHour;
  auto tagged = store_.record_note_version(kNoteId, plan_note("shared text\n", std::nullopt), false,
                                           false, RevisionSource::pairing_resolution);
  ASSERT_TRUE(tagged);
  ASSERT_TRUE(store_.append_version_manifest(kNoteId, *tagged));
  now_ += kHour;
  ASSERT_TRUE(store_.preserve_pairing_versions(kNoteId, pairing_note()));
  const std::vector<RevisionRef> entries = manifest();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[2].source, RevisionSource::before_pairing);
  EXPECT_EQ(entries[3].source, RevisionSource::shared_garden);
}

TEST_F(NoteVersions, PairingWithoutADecisionDoesNothing) {
  domain::NoteDocument plain = plan_note("text");
  ASSERT_TRUE(store_.preserve_pairing_versions(kNoteId, plain));
  plain.options.tavlo = domain::TavloNoteMetadata{};
  ASSERT_TRUE(store_.preserve_pairing_versions(kNoteId, plain));
  EXPECT_FALSE(fs::exists(garden_.dir() / "versions"));
}

// Pairing versions are kept for a note that passed the note rules: the incoming note of an
// outside change comes as a ValidNote, which such a note never becomes.
TEST_F(NoteVersions, PairingRefusesAnInvalidNote) {
  domain::NoteDocument bad = pairing_note();
  bad.options.tavlo->pending_decision->detected_at = "yesterday";
  auto valid = validate_note(bad, &kNoteId);
  ASSERT_FALSE(valid);
  EXPECT_EQ(valid.error().message, "pending decision detection time must be RFC 3339");
  EXPECT_FALSE(fs::exists(garden_.dir() / "versions"));
}

// Scoped Gardens cannot take writes yet (the journaled replace is missing on this platform), so
// the versions are made in a folder Garden and read through the scoped service.
TEST_F(NoteVersions, AScopedGardenReadsTheVersionsAndRefusesToWriteCleanly) {
  const RevisionRef a = save_at(kT0, "a");
  const RevisionRef b = save_at(kT0 + kHour, "b");

  testing::TempDir app("tavlo-versions-app");
  auto storage = std::make_shared<scoped_storage::InMemoryScopedStorage>();
  storage->grant_folder("f");
  for (const auto& [path, bytes] : tree()) {
    ASSERT_TRUE(storage->write_file(scoped_storage::WriteFileRequest{
        "f", path, scoped_storage::Bytes(bytes.begin(), bytes.end()), std::nullopt, true}));
  }
  const GardenRoot scoped(GardenLocation::scoped(storage, "f", app.path()),
                          std::string(testing::kGardenId));
  NoteVersionStore store(scoped, [this] { return now_; });

  auto listed = store.list_note_revisions(kNoteId);
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(*listed, (std::vector<RevisionRef>{b, a}));
  auto read = store.read_saved_version(kNoteId, a.revision);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->content, "a");

  now_ = kT0 + 2 * kHour;
  auto recorded = store.record_save_version(kNoteId, plan_note("c"), false);
  ASSERT_FALSE(recorded);
  EXPECT_EQ(recorded.error().message, "unsupported on this platform");
  auto manifest_bytes = storage->read_file(
      scoped_storage::ReadFileRequest{"f", dir_ + "/" + std::string(kVersionManifestName)});
  ASSERT_TRUE(manifest_bytes);
  EXPECT_EQ(std::string(manifest_bytes->begin(), manifest_bytes->end()),
            garden_.get(dir_ + "/manifest.yaml"));
}

}  // namespace
}  // namespace tavlo::app
