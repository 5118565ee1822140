// Limits and damaged files of the Garden storage: a note too large to read back is never written
// (nor its draft or history), files that hold note texts can hold the largest note, a damaged
// version or manifest is set aside instead of stopping a note's history, a manifest or editing
// history cut short is told from a shorter one, and ids that cannot be file names are refused
// first.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/storage/drafts/emergency_drafts.h"
#include "app/storage/garden/garden_files.h"
#include "app/storage/notes/note_file.h"
#include "app/storage/notes/note_store.h"
#include "base/debug_quote.h"
#include "domain/note_identity.h"
#include "editing_test_support.h"
#include "support/note_ids.h"

namespace tavlo::app {
namespace {

using testing_support::EditingGarden;
using testing_support::editor_history;
using testing_support::plan_file;

namespace fs = std::filesystem;

std::size_t count_files(const fs::path& dir) {
  std::size_t n = 0;
  if (!fs::exists(dir)) return 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) n += entry.is_regular_file();
  return n;
}

// ---- a note too large to read back ----

class NoteSizeLimit : public EditingGarden {};

TEST_F(NoteSizeLimit, EveryWritePathRefusesANoteOverTheReadLimitBeforeWritingAnything) {
  const std::string refusal =
      "Note too large to save: notes/plan.md would exceed the 16 MiB limit for note files";
  const std::size_t limit = kNoteFileLimit.max_bytes;
  const std::size_t before = count_files(garden_.dir());
  // The editor's save, from a note never saved: checked with the request, before the engine.
  auto large = request(std::string(limit, 'x'), std::nullopt);
  auto checked = check_editing_base(large);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message, refusal);
  EXPECT_EQ(checked.error().kind, ErrorKind::limit_exceeded);
  auto saved = save(large);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, refusal);
  // With its emergency draft: nothing in the application-data directory either.
  auto drafted = save_editing_note_with_draft(garden_.app(), large, clock_);
  ASSERT_FALSE(drafted);
  EXPECT_EQ(drafted.error().message, refusal);
  EXPECT_FALSE(fs::exists(emergency_draft_path(garden_.app(), "plan")));
  // The plain save's preparation, which sees the whole file text.
  auto prepared = prepare_note_file(root_, large.document);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().message, refusal);
  EXPECT_EQ(count_files(garden_.dir()), before);
}

TEST_F(NoteSizeLimit, TheLimitCountsTheWholeFileAsItWouldBeWritten) {
  auto r = request("", std::nullopt);
  const std::string head = *render_note_file(r.document);
  const std::size_t room = kNoteFileLimit.max_bytes - head.size();
  struct Case {
    const char* what;
    std::string content;
    bool crlf;
    bool fits;
  };
  const std::vector<Case> cases = {
      {"exactly the limit", std::string(room, 'x'), false, true},
      {"one byte more", std::string(room + 1, 'x'), false, false},
      // A CR LF file gets a CR before each LF of the front matter and the body.
      {"LF lines that CR LF makes too long",
       std::string(room - std::count(head.begin(), head.end(), '\n') - 2, 'x') + "\n\n", true,
       false},
      {"CR LF lines that stay",
       std::string(room - 4 - std::count(head.begin(), head.end(), '\n'), 'x') + "\r\n\r\n", true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    domain::NoteDocument note = r.document;
    note.content = c.content;
    note.file_style.crlf = c.crlf;
    EXPECT_EQ(check_note_size(note).has_value(), c.fits);
    EXPECT_EQ(check_note_file_size("notes/plan.md", note_file_text(note)->size()).has_value(),
              c.fits);
  }
}

TEST_F(NoteSizeLimit, FilesThatHoldNoteTextsCanHoldTheLargestNote) {
  // A pending save holds five texts; a draft three and a history document.
  EXPECT_GE(kEditingHistoryFileLimit.max_bytes, 5 * kNoteFileLimit.max_bytes * kYamlTextGrowth);
  EXPECT_GE(kEmergencyDraftLimit.max_bytes, 3 * kNoteFileLimit.max_bytes * kYamlTextGrowth);
  // Control characters are the worst case of the YAML writer: each becomes "\xNN".
  records::EditingHistoryFile file;
  file.committed = records::Checkpoint{std::string(1000, '\x01'), std::nullopt, std::nullopt};
  EXPECT_LE(records::editing_history_file_to_yaml(file).size(), 1000 * kYamlTextGrowth + 100);
}

TEST_F(NoteSizeLimit, AHistoryOverItsLimitIsRefusedUnwritten) {
  // Written through the staged path of a save, which checks the bytes it publishes.
  StagedGardenFile staged(history_path(), std::string(kEditingHistoryFileLimit.max_bytes + 1, 'x'));
  auto published = publish_editing_history(root_, staged, records::EditingHistoryFile{});
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error().message, "File too large to write: " + history_path() +
                                           " would exceed the 384 MiB limit for editing histories");
  EXPECT_FALSE(garden_.has(history_path()));
}

// ---- setting a file aside without reading it whole ----

TEST_F(NoteSizeLimit, AnUnreadableHistoryIsCopiedAsideByteForByteWhateverItsSize) {
  garden_.put("notes/plan.md", plan_file("body"));
  // Larger than one piece of the copy, and no YAML at all.
  std::string bytes(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  garden_.put(history_path(), bytes);
  auto kept = preserve_invalid_history(root_, history_path());
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(*kept,
            "editing-history/" + blake3_hex("plan") + ".invalid-" + blake3_hex(bytes) + ".yaml");
  EXPECT_EQ(garden_.get(*kept), bytes);
  EXPECT_EQ(garden_.get(history_path()), bytes);  // the file itself is not touched
  // The copy must stay beside the file.
  auto elsewhere = copy_garden_file_aside(root_, history_path(), [](std::string_view digest) {
    return Result<std::string>("notes/" + std::string(digest) + ".md");
  });
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(count_files(garden_.dir() / "notes"), 1u);
}

// ---- an editing history cut short ----

class DamagedHistory : public EditingGarden {};

TEST_F(DamagedHistory, ARecordWhoseEditorDocumentIsNotItsTextIsDamage) {
  garden_.put("notes/plan.md", plan_file("first"));
  auto saved = save(request("second text", plan_file("first")));
  ASSERT_TRUE(saved) << saved.error().message;
  const std::string intact = garden_.get(history_path());
  // The editor document cut short: the record still reads as YAML.
  std::string cut = intact;
  const std::size_t at = cut.rfind("second text");
  ASSERT_NE(at, std::string::npos);
  cut.replace(at, 11, "second");
  garden_.put(history_path(), cut);
  auto read = parse_editing_history(root_, history_path());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message,
            "Invalid editing history at " + history_path() +
                " (left untouched): its editor document differs from the text it was saved with");
  // Opening sets it aside and starts fresh.
  auto loaded = load();
  ASSERT_TRUE(loaded) << loaded.error().message;
  ASSERT_TRUE(loaded->notice);
  EXPECT_TRUE(loaded->notice->starts_with("Editing history was invalid and preserved at "));
  EXPECT_FALSE(loaded->editing_history);
}

TEST_F(DamagedHistory, AMergedNoteIsStoredWithoutTheHistoryOfAnotherText) {
  const std::string base = "alpha\nbeta\ngamma\ndelta\nepsilon\n";
  garden_.put("notes/plan.md", plan_file(base));
  // The editor read the file, then it changed outside: the save merges both edits.
  auto r = request("ALPHA\nbeta\ngamma\ndelta\nepsilon\n", plan_file(base));
  garden_.put("notes/plan.md", plan_file("alpha\nbeta\ngamma\ndelta\nEPSILON\n"));
  auto saved = save(r);
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(saved->document.content, "ALPHA\nbeta\ngamma\ndelta\nEPSILON\n");
  const auto stored = record();
  ASSERT_TRUE(stored && stored->committed);
  EXPECT_FALSE(stored->committed->editing_history);
  EXPECT_FALSE(saved->editing_history);
}

// ---- damaged versions and manifests ----

class DamagedVersions : public EditingGarden {
 protected:
  std::string dir() const {
    return NoteVersionStore::note_versions_dir(testing::checked_id("plan"));
  }
  // Two saved versions; answers the newest entry.
  domain::RevisionRef two_versions() {
    garden_.put("notes/plan.md", plan_file("one"));
    EXPECT_TRUE(save(request("two", plan_file("one"))));
    auto refs = manifest();
    EXPECT_GE(refs.size(), 2u);
    return refs.back();
  }
};

TEST_F(DamagedVersions, ADamagedNewestVersionIsSetAsideAndTheHistoryGoesOn) {
  struct Case {
    const char* what;
    void (*damage)(const fs::path& file);
    bool kept;  // a copy of its bytes is kept beside
  };
  const std::vector<Case> cases = {
      {"bytes added", [](const fs::path& f) { testing::put_file(f, testing::get_file(f) + "x"); },
       true},
      {"cut short",
       [](const fs::path& f) {
         const std::string b = testing::get_file(f);
         testing::put_file(f, b.substr(0, b.size() / 2));
       },
       true},
      {"missing", [](const fs::path& f) { fs::remove(f); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(garden_.dir() / "versions");
    fs::remove_all(garden_.dir() / "editing-history");
    const domain::RevisionRef newest = two_versions();
    const fs::path file = garden_.dir() / dir() / (newest.revision + ".vimo");
    const std::string bytes = fs::exists(file) ? testing::get_file(file) : std::string();
    c.damage(file);
    const std::string damaged = c.kept ? testing::get_file(file) : std::string();

    // Listing names what it set aside and answers the rest.
    NoteVersionStore store(root_, clock_);
    std::vector<std::string> set_aside;
    auto listed = store.readable_versions(testing::checked_id("plan"), &set_aside);
    ASSERT_TRUE(listed) << listed.error().message;
    ASSERT_EQ(set_aside.size(), 1u);
    EXPECT_NE(set_aside[0].find(dir() + "/" + newest.revision + ".vimo"), std::string::npos)
        << set_aside[0];
    for (const auto& summary : *listed) EXPECT_NE(summary.revision, newest.revision);
    for (const auto& ref : manifest()) EXPECT_NE(ref.revision, newest.revision);
    const std::string kept_name =
        dir() + "/" + newest.revision + ".invalid-" + blake3_hex(damaged) + ".vimo";
    EXPECT_EQ(garden_.has(kept_name), c.kept);
    if (c.kept) {
      EXPECT_EQ(garden_.get(kept_name), damaged);
    }
    EXPECT_FALSE(fs::exists(file));

    // The next save records a version of its text, with no notice.
    auto again = save(request("three", garden_.get("notes/plan.md")));
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_FALSE(again->notice) << *again->notice;
    EXPECT_EQ(newest_verified_body(), "three");
  }
}

TEST_F(DamagedVersions, RecordingSetsAsideADamagedNewestVersionItMeets) {
  const domain::RevisionRef newest = two_versions();
  const fs::path file = garden_.dir() / dir() / (newest.revision + ".vimo");
  testing::put_file(file, testing::get_file(file) + "x");
  auto again = save(request("three", garden_.get("notes/plan.md")));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_FALSE(again->notice) << *again->notice;
  EXPECT_EQ(newest_verified_body(), "three");
  // Reading the damaged revision now: it is no longer in the history.
  NoteVersionStore store(root_, clock_);
  auto read = store.read_saved_version(testing::checked_id("plan"), newest.revision);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "Saved version is not in this Note's history");
}

TEST_F(DamagedVersions, AManifestThatCannotBeTrustedIsSetAsideAndListedAgainFromTheFiles) {
  const std::string path = dir() + "/manifest.yaml";
  const std::string prefix = "Invalid version manifest (preserved): " + path + ": ";
  struct Case {
    const char* what;
    std::string (*damage)(const std::string& intact);
    std::string message;  // what a store that must not write answers
  };
  // (A revision starting with a digit is written quoted.)
  const std::vector<Case> cases = {
      {"empty", [](const std::string&) { return std::string(); }, prefix + "the file is empty"},
      {"cut at an entry's start",
       [](const std::string& intact) { return intact.substr(0, intact.rfind("- revision: ")); },
       prefix + "it lists 1 of the 2 versions its first line counts"},
      {"cut inside its first line",
       [](const std::string&) { return std::string("# Tavlo note ver"); },
       prefix + "its first line is cut short"},
      {"not UTF-8", [](const std::string&) { return std::string("\xff\xfe"); },
       prefix + "invalid utf-8 sequence of 1 bytes from index 0"},
      {"an identity too short",
       [](const std::string&) {
         return std::string(
             "- revision: abc\n  recordedAt: 1\n  protected: false\n  boundary: false\n");
       },
       "Invalid revision identity in manifest (preserved): " + path},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(garden_.dir() / "versions");
    fs::remove_all(garden_.dir() / "editing-history");
    two_versions();
    const std::vector<domain::RevisionRef> intact_refs = manifest();
    const std::string intact = garden_.get(path);
    ASSERT_TRUE(intact.starts_with("# Tavlo note versions: "));
    const std::string damaged = c.damage(intact);
    garden_.put(path, damaged);

    // A store that must not write refuses it, naming the file, and leaves it.
    NoteVersionStore reader(root_, clock_);
    reader.never_repair();
    auto refused = reader.read_version_manifest(dir());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, c.message);
    EXPECT_EQ(garden_.get(path), damaged);

    // Any other sets it aside and lists the intact versions again, oldest first.
    NoteVersionStore store(root_, clock_);
    auto read = store.read_version_manifest(dir());
    ASSERT_TRUE(read) << read.error().message;
    ASSERT_EQ(read->size(), intact_refs.size());
    for (std::size_t i = 0; i < read->size(); ++i) {
      EXPECT_EQ((*read)[i].revision, intact_refs[i].revision) << i;
    }
    EXPECT_EQ(garden_.get(dir() + "/manifest.invalid-" + blake3_hex(damaged) + ".yaml"), damaged);
    EXPECT_EQ(counted_manifest_revisions(garden_.get(path))->size(), intact_refs.size());

    // Saves record their versions again, with no notice.
    auto saved = save(request(std::string("text ") + c.what, garden_.get("notes/plan.md")));
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_FALSE(saved->notice) << *saved->notice;
    EXPECT_EQ(newest_verified_body(), std::string("text ") + c.what);
    EXPECT_EQ(manifest().size(), intact_refs.size() + 1);
  }
}

TEST_F(DamagedVersions, AManifestWrittenBeforeItsCountLineReadsAsItAlwaysDid) {
  two_versions();
  const std::string path = dir() + "/manifest.yaml";
  const std::string intact = garden_.get(path);
  const std::string legacy = intact.substr(intact.find('\n') + 1);
  garden_.put(path, legacy);
  NoteVersionStore store(root_, clock_);
  auto read = store.read_version_manifest(dir());
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->size(), 2u);
  EXPECT_EQ(garden_.get(path), legacy);
  EXPECT_FALSE(counted_manifest_revisions(legacy));
  EXPECT_EQ(counted_manifest_revisions(intact)->size(), 2u);
}

// ---- ids and inputs in messages ----

TEST(NoteIdLimit, AnIdMustFitOneFileNameWithItsExtension) {
  EXPECT_TRUE(domain::check_note_id(std::string(252, 'a')));
  EXPECT_FALSE(domain::check_note_id(std::string(253, 'a')));
  // Bytes, not characters: 126 two-byte characters are 252 bytes.
  std::string wide;
  for (int i = 0; i < 127; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(domain::check_note_id(wide).error().message,
            "note id must be a non-empty filename component");
}

TEST(NoteIdLimit, InputsInMessagesAreCutTo200Characters) {
  EXPECT_EQ(input_in_message("short"), "short");
  const std::string exact(200, 'x');
  EXPECT_EQ(input_in_message(exact), exact);
  EXPECT_EQ(input_in_message(exact + "y"), exact + "\u2026");
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(input_in_message(wide), wide.substr(0, 400) + "\u2026");
}

}  // namespace
}  // namespace tavlo::app
