// The editor's save through the editing history: every save passes through a pending write and
// a commit with a verified version; an outside edit keeps both texts and their versions; a
// restore marks what it replaced and what it restored; a damaged version store does not cost the
// save; a file changed between the intent and the write is refused with both texts kept; and a
// save stopped after any of its durable writes opens again as the text before or the text in
// flight, with its history and versions whole.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>

#include "app/storage/drafts/emergency_drafts.h"
#include "app/storage/garden/garden_location.h"
#include "app/storage/notes/outside_edit.h"
#include "base/call_counts.h"
#include "base/fs_fault_injection.h"
#include "editing_test_support.h"
#include "support/note_ids.h"
#include "support/tree_snapshot.h"

namespace tavlo::app {
namespace {

namespace fs = std::filesystem;
using domain::RevisionRef;
using domain::RevisionSource;
using testing_support::plan_file;

class EditingSaveTest : public testing_support::EditingGarden {
 protected:
  void SetUp() override { garden_.put("notes/plan.md", plan_file("Old\n")); }

  // The body of the version `ref` of "plan".
  std::string version_body(const RevisionRef& ref) {
    NoteVersionStore store(root_, clock_);
    auto loaded = store.verify_saved_version(
        NoteVersionStore::note_versions_dir(testing::checked_id("plan")), ref);
    EXPECT_TRUE(loaded.has_value()) << loaded.error().message;
    return loaded ? loaded->body : std::string();
  }
  // Saves `body` over the file as it is now.
  records::EditingNote save_over_file(std::string_view body) {
    auto saved = save(request(body, garden_.get("notes/plan.md")));
    EXPECT_TRUE(saved.has_value()) << saved.error().message;
    return saved ? *saved : records::EditingNote{};
  }
  // The committed checkpoint holds the file, nothing is pending, and it names the newest version.
  void expect_committed(std::string_view body) {
    const std::string file = garden_.get("notes/plan.md");
    const auto settled = record();
    ASSERT_TRUE(settled && settled->committed);
    EXPECT_FALSE(settled->pending.has_value());
    EXPECT_EQ(settled->committed->markdown, file);
    const auto refs = manifest();
    ASSERT_FALSE(refs.empty());
    ASSERT_TRUE(settled->committed->revision.has_value());
    EXPECT_EQ(settled->committed->revision->revision, refs.back().revision);
    EXPECT_EQ(newest_verified_body(), body);
  }
};

TEST_F(EditingSaveTest, ASaveRecordsItsVersionAndCommitsItsHistory) {
  const std::string old_file = garden_.get("notes/plan.md");
  const records::EditingNote saved = save_over_file("New\n");
  const std::string file = garden_.get("notes/plan.md");
  EXPECT_TRUE(file.ends_with("---\n\nNew\n")) << file;
  EXPECT_EQ(saved.base_markdown, file);
  EXPECT_EQ(saved.file_version.signature, blake3_hex(file));
  EXPECT_EQ(saved.editing_history, testing_support::editor_history("New\n"));
  EXPECT_FALSE(saved.notice.has_value()) << *saved.notice;
  expect_committed("New\n");
  EXPECT_EQ(record()->committed->editing_history, saved.editing_history);
  // The file as it was before the save is a version too.
  bool old_kept = false;
  for (const RevisionRef& ref : manifest()) old_kept |= version_body(ref) == "Old\n";
  EXPECT_TRUE(old_kept);
  (void)old_file;

  // Saving the same note again writes no note file but still commits through a pending write.
  const auto entries = manifest().size();
  const records::EditingNote again = save_over_file("New\n");
  EXPECT_EQ(garden_.get("notes/plan.md"), file) << "byte for byte, update time included";
  EXPECT_EQ(again.base_markdown, file);
  expect_committed("New\n");
  EXPECT_LE(manifest().size(), entries + 1);
}

TEST_F(EditingSaveTest, TheSavePathAloneRefusesAFileThatIsNotTheExpectedOne) {
  garden_.put("notes/other.md", testing::note_text("id: other\nkind: note\nupdated_at: "
                                                   "'2024-01-01T00:00:00Z'\n",
                                                   "Theirs\n"));
  auto r = request("Mine\n", std::nullopt);
  r.document.id = "other";
  const auto before = testing::snapshot_tree(garden_.dir());
  auto saved =
      save_with_pending_write(root_, r.document, records::FileVersion{}, std::nullopt, clock_);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message,
            "This note changed outside Tavlo. Your draft has not been overwritten. Reopen or "
            "reconcile the external version before saving.");
  EXPECT_EQ(testing::snapshot_tree(garden_.dir()), before);

  // Through apply_editing_save the same request is an outside edit against an empty base.
  auto merged = apply_editing_save(root_, r, clock_);
  ASSERT_TRUE(merged.has_value()) << merged.error().message;
  EXPECT_TRUE(merged->document.id.starts_with("reconcile-")) << merged->document.id;
  EXPECT_TRUE(garden_.get("notes/other.md").ends_with("Theirs\n"));
}

TEST_F(EditingSaveTest, OutsideEditsKeepBothTextsAsOriginalsAndBoundaryVersions) {
  garden_.put("notes/plan.md", plan_file("Intro\n\nMiddle\n\nEnd\n"));
  const std::string base = garden_.get("notes/plan.md");
  const std::string theirs = plan_file("Intro\n\nMiddle\n\nEnd, theirs\n");
  garden_.put("notes/plan.md", theirs);

  auto merged = save(request("Intro, mine\n\nMiddle\n\nEnd\n", base));
  ASSERT_TRUE(merged.has_value()) << merged.error().message;
  EXPECT_EQ(merged->notice, kOutsideEditsReconciled);
  EXPECT_EQ(merged->document.content, "Intro, mine\n\nMiddle\n\nEnd, theirs\n");
  EXPECT_EQ(garden_.get(original_path(base)), base);
  EXPECT_EQ(garden_.get(original_path(theirs)), theirs);
  expect_committed("Intro, mine\n\nMiddle\n\nEnd, theirs\n");
  int boundaries = 0;
  for (const RevisionRef& ref : manifest()) {
    if (!ref.boundary) continue;
    ++boundaries;
    EXPECT_FALSE(ref.is_protected) << "a clean merge protects nothing";
  }
  EXPECT_GE(boundaries, 1);

  // Both sides changed the same paragraph: a copy holds both, the note file stays theirs, and
  // the versions of both sides are protected.
  const std::string file = garden_.get("notes/plan.md");
  const std::string outside = plan_file("Intro, mine\n\nMiddle, theirs\n\nEnd, theirs\n");
  garden_.put("notes/plan.md", outside);
  const auto conflicting = request("Intro, mine\n\nMiddle, mine\n\nEnd, theirs\n", file);
  auto copy = save(conflicting);
  ASSERT_TRUE(copy.has_value()) << copy.error().message;
  EXPECT_TRUE(copy->document.id.starts_with("reconcile-"));
  EXPECT_EQ(copy->notice, "Both alternatives are saved here. Resolve them whenever you are ready.");
  EXPECT_EQ(garden_.get("notes/plan.md"), outside);
  int protected_boundaries = 0;
  for (const RevisionRef& ref : manifest())
    protected_boundaries += ref.boundary && ref.is_protected;
  EXPECT_GE(protected_boundaries, 1);
  EXPECT_EQ(newest_verified_body(copy->document.id), copy->document.content);

  auto again = save(conflicting);
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(again->document.id, copy->document.id);
  EXPECT_EQ(again->notice, "Both alternatives are saved in this pending-decision note");
  EXPECT_EQ(garden_.get("notes/plan.md"), outside);
}

TEST_F(EditingSaveTest, AFileChangedBetweenTheIntentAndTheWriteIsRefusedWithBothTextsKept) {
  garden_.put("notes/plan.md", plan_file("Intro\n\nMiddle\n\nEnd\n"));
  const std::string base = garden_.get("notes/plan.md");
  const std::string outside = plan_file("Intro\n\nMiddle\n\nEnd, from another program\n");
  bool changed = false;
  // Right after a history write lands (its folder is flushed), another program writes the note.
  observe_fs_calls_for_testing([&](FsCall call) {
    if (changed || call != FsCall::fsync_dir || !garden_.has(history_path())) return;
    auto file = records::editing_history_file_from_yaml(garden_.get(history_path()));
    if (!file || !file->pending) return;
    testing::put_file(garden_.dir() / "notes/plan.md", outside);
    changed = true;
  });
  auto saved = save(request("Intro, mine\n\nMiddle\n\nEnd\n", base));
  observe_fs_calls_for_testing({});
  ASSERT_TRUE(changed);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message,
            "The file changed during save. Both versions are preserved; reconciliation is "
            "required.");
  EXPECT_EQ(garden_.get("notes/plan.md"), outside);
  const auto left = record();
  ASSERT_TRUE(left && left->pending);
  EXPECT_EQ(left->pending->before, base);
  EXPECT_TRUE(left->pending->after.markdown.ends_with("---\n\nIntro, mine\n\nMiddle\n\nEnd\n"));

  // The next opening finds a pending write matching neither side and saves it again.
  auto opened = load();
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  EXPECT_TRUE(garden_.has("editing-history/" + blake3_hex("plan") + ".recovered-" +
                          blake3_hex(left->pending->after.markdown) + ".yaml"));
  EXPECT_EQ(garden_.get(original_path(left->pending->after.markdown)),
            left->pending->after.markdown);
  EXPECT_EQ(garden_.get(original_path(base)), base);
  EXPECT_EQ(opened->notice, kOutsideEditsReconciled);
  EXPECT_EQ(opened->document.content, "Intro, mine\n\nMiddle\n\nEnd, from another program\n");
  EXPECT_EQ(opened->base_markdown, garden_.get("notes/plan.md"));
  expect_committed("Intro, mine\n\nMiddle\n\nEnd, from another program\n");
}

TEST_F(EditingSaveTest, ARestoreMarksWhatItReplacedAndRepeatingItAnswersTheNote) {
  save_over_file("One\n");
  save_over_file("Two\n");
  save_over_file("Three\n");
  std::string one;
  for (const RevisionRef& ref : manifest()) {
    if (version_body(ref) == "One\n") one = ref.revision;
  }
  ASSERT_FALSE(one.empty());

  const std::string current = garden_.get("notes/plan.md");
  auto restore = request("One\n", current);
  restore.restore_from = one;
  auto restored = save(restore);
  ASSERT_TRUE(restored.has_value()) << restored.error().message;
  EXPECT_TRUE(garden_.get("notes/plan.md").ends_with("---\n\nOne\n"));
  expect_committed("One\n");
  const auto refs = manifest();
  EXPECT_EQ(refs.back().source, RevisionSource::restored_version);
  EXPECT_TRUE(refs.back().is_protected && refs.back().boundary);
  bool before_restore = false, marked = false;
  for (const RevisionRef& ref : refs) {
    if (ref.source == RevisionSource::before_restore) {
      before_restore = true;
      EXPECT_EQ(version_body(ref), "Three\n");
      EXPECT_TRUE(ref.is_protected && ref.boundary);
    }
    if (ref.revision == one) marked = ref.is_protected && ref.boundary;
  }
  EXPECT_TRUE(before_restore);
  EXPECT_TRUE(marked);

  // The same request again (its base is the file it replaced): the restore is on disk already.
  const std::string file = garden_.get("notes/plan.md");
  auto repeated = save(restore);
  ASSERT_TRUE(repeated.has_value()) << repeated.error().message;
  EXPECT_EQ(repeated->document.content, "One\n");
  EXPECT_EQ(repeated->base_markdown, file);
  EXPECT_EQ(garden_.get("notes/plan.md"), file);

  // Anything else changed meanwhile refuses the restore.
  garden_.put("notes/plan.md", plan_file("Four\n"));
  auto stale = save(restore);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().message,
            "This note changed while reviewing history. Refresh the comparison before restoring.");
  auto unknown = request("One\n", garden_.get("notes/plan.md"));
  unknown.restore_from = std::string(64, 'a');
  auto refused = save(unknown);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "Saved version is not in this Note's history");
}

TEST_F(EditingSaveTest, FinishingAPairingReviewKeepsBothSidesAndTheBase) {
  const std::string pending = testing::note_text(
      "tavlo:\n  pending_decision:\n    reason: {pairing_without_common_base: ~}\n"
      "    detected_at: '2024-01-01T00:00:00Z'\n    pairing_merge:\n"
      "      before: {title: Mine, content: \"Local\\n\"}\n"
      "      shared: {title: Plan, content: \"Shared\\n\"}\n"
      "      baseline: {title: Plan, content: \"Merged\\n\"}\n"
      "id: plan\nkind: note\ntitle: Plan\nupdated_at: '2024-01-01T00:00:00Z'\n",
      "Merged\n");
  garden_.put("notes/plan.md", pending);

  // The review is not finished while the text differs from the merge's baseline.
  auto unreviewed = save(request("Something else\n", pending));
  ASSERT_FALSE(unreviewed.has_value());
  EXPECT_EQ(unreviewed.error().message,
            "Review all pairing differences and save the draft before finishing the merge");
  EXPECT_EQ(garden_.get("notes/plan.md"), pending);

  // Finished over a file that changed meanwhile: refused after both sides were kept.
  garden_.put("notes/plan.md", pending + "more\n");
  auto stale = save(request("Merged\n", pending));
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().message,
            "This note changed during pairing review. Refresh and review the new differences "
            "before finishing.");
  EXPECT_EQ(garden_.get(original_path(pending)), pending);

  garden_.put("notes/plan.md", pending);
  auto finished = save(request("Merged\n", pending));
  ASSERT_TRUE(finished.has_value()) << finished.error().message;
  EXPECT_FALSE(finished->document.options.tavlo.has_value());
  expect_committed("Merged\n");
  bool before_pairing = false, shared = false, base_kept = false;
  for (const RevisionRef& ref : manifest()) {
    before_pairing |=
        ref.source == RevisionSource::before_pairing && version_body(ref) == "Local\n";
    shared |= ref.source == RevisionSource::shared_garden && version_body(ref) == "Shared\n";
    base_kept |= !ref.source && ref.is_protected && ref.boundary && version_body(ref) == "Merged\n";
  }
  EXPECT_TRUE(before_pairing);
  EXPECT_TRUE(shared);
  EXPECT_TRUE(base_kept);
}

TEST_F(EditingSaveTest, ADamagedVersionStoreDoesNotCostTheSave) {
  const std::string dir = NoteVersionStore::note_versions_dir(testing::checked_id("plan"));
  struct Case {
    const char* name;
    std::function<std::string()> damage;  // damages a file and answers its path
    // Either is set aside (its bytes kept beside, under this name) and the save records its
    // version as usual.
    std::function<std::string(const std::string& damaged, const std::string& bytes)> kept;
  };
  const Case cases[] = {
      {"manifest",
       [&] {
         garden_.put(dir + "/manifest.yaml", "- [unclosed\n");
         return dir + "/manifest.yaml";
       },
       [&](const std::string&, const std::string& bytes) {
         return dir + "/manifest.invalid-" + blake3_hex(bytes) + ".yaml";
       }},
      {"newest version file",
       [&] {
         save_over_file("Before damage\n");
         const std::string path = dir + "/" + manifest().back().revision + ".vimo";
         garden_.put(path, "not a version");
         return path;
       },
       [](const std::string& damaged, const std::string& bytes) {
         return damaged.substr(0, damaged.size() - 5) + ".invalid-" + blake3_hex(bytes) + ".vimo";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(garden_.dir() / "versions");
    fs::remove_all(garden_.dir() / "editing-history");
    const std::string damaged = c.damage();
    const std::string bytes = garden_.get(damaged);

    auto saved = save(request("Saved anyway\n", garden_.get("notes/plan.md")));
    ASSERT_TRUE(saved.has_value()) << saved.error().message;
    EXPECT_FALSE(saved->notice.has_value()) << *saved->notice;
    EXPECT_EQ(garden_.get(c.kept(damaged, bytes)), bytes);
    EXPECT_EQ(newest_verified_body(), "Saved anyway\n");
    EXPECT_TRUE(garden_.get("notes/plan.md").ends_with("---\n\nSaved anyway\n"));
    const auto settled = record();
    ASSERT_TRUE(settled && settled->committed);
    EXPECT_FALSE(settled->pending.has_value());
    EXPECT_EQ(settled->committed->markdown, garden_.get("notes/plan.md"));
  }
}

TEST_F(EditingSaveTest, AnEditorThatReplacedAnUnreadableHistoryKeepsTheStoredOne) {
  save_over_file("New\n");
  const std::string stored = garden_.get(history_path());
  auto r = request("Newer\n", garden_.get("notes/plan.md"));
  r.editing_history = testing_support::editor_history("Newer\n", true);
  auto saved = save(r);
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  EXPECT_EQ(garden_.get("editing-history/" + blake3_hex("plan") + ".invalid-" + blake3_hex(stored) +
                        ".yaml"),
            stored);
  expect_committed("Newer\n");
}

TEST_F(EditingSaveTest, SyncKeepsTheFileItIsAboutToReplaceAsABoundaryVersion) {
  const ValidNote incoming{testing::checked_id("plan"),
                           request("From the other device\n", std::nullopt).document};
  ASSERT_TRUE(reconcile_outside_edit(root_, incoming, clock_).has_value());
  const auto refs = manifest();
  ASSERT_FALSE(refs.empty());
  EXPECT_TRUE(refs.back().boundary);
  EXPECT_FALSE(refs.back().is_protected);
  EXPECT_EQ(newest_verified_body(), "Old\n");
}

// The editor's request to save `body` over the file `base` of "plan".
records::SaveEditingNoteRequest saved_over(std::string_view body, const std::string& base) {
  records::SaveEditingNoteRequest r;
  r.document.id = "plan";
  r.document.title = "Plan";
  r.document.content = std::string(body);
  r.document.updated_at = "2024-01-01T00:00:00Z";
  r.base_markdown = base;
  r.expected.signature = blake3_hex(base);
  r.editing_history = testing_support::editor_history(body);
  return r;
}

// How often one save parses the note file and checks the note's id: the note's id is checked
// once, and every step after (the file's parse, the pairing sides, each version derivation, the
// prepared note, the commit) takes that check's id; the file as found is parsed once, whatever
// steps look at it (the editor's base is the same bytes once its signature matched). A merge
// with an outside edit also parses the base the editor started from, a text the file no longer
// holds; a conflict's pending-decision copy is another note, whose id is checked once too. Any
// step that checks an id again, or parses a text again, fails its row.
TEST_F(EditingSaveTest, OneSaveParsesTheNoteFileOnceAndChecksItsIdOnce) {
  const auto saved = [&](const records::SaveEditingNoteRequest& r) {
    auto done = save(r);
    ASSERT_TRUE(done.has_value()) << done.error().message;
  };
  const auto restoring = [&](std::string_view body) {
    std::string revision;
    for (const RevisionRef& ref : manifest()) {
      if (version_body(ref) == body) revision = ref.revision;
    }
    EXPECT_FALSE(revision.empty());
    auto back = request(body, garden_.get("notes/plan.md"));
    back.restore_from = revision;
    return back;
  };
  struct Operation {
    const char* name;
    std::function<void()> arrange;  // outside the count
    std::function<void()> run;
    std::uint64_t parses;
    std::uint64_t id_checks = 1;
  };
  records::SaveEditingNoteRequest made;
  const Operation operations[] = {
      {"first save", [] {}, [&] { save_over_file("One\n"); }, 1},
      {"second save", [] {}, [&] { save_over_file("Two\n"); }, 1},
      {"save over an unchanged file", [] {}, [&] { save_over_file("Two\n"); }, 1},
      {"restore", [&] { made = restoring("One\n"); }, [&] { saved(made); }, 1},
      {"save over an outside edit (merged)",
       [&] {
         made = request("Mine\n\nOne\n", garden_.get("notes/plan.md"));
         garden_.put("notes/plan.md", plan_file("One\n\nTheirs\n"));
       },
       [&] { saved(made); }, 2},
      {"save over a conflicting outside edit (kept in a copy)",
       [&] {
         made = request("Ours\n", garden_.get("notes/plan.md"));
         garden_.put("notes/plan.md", plan_file("Different\n"));
       },
       [&] { saved(made); }, 2, 2},
  };
  for (const Operation& op : operations) {
    SCOPED_TRACE(op.name);
    op.arrange();
    const CallCounter parses(CountedCall::note_file_parse);
    const CallCounter id_checks(CountedCall::note_id_check);
    op.run();
    std::printf("%s: %llu parses of the note file, %llu id checks\n", op.name,
                static_cast<unsigned long long>(parses.count()),
                static_cast<unsigned long long>(id_checks.count()));
    EXPECT_EQ(parses.count(), op.parses);
    EXPECT_EQ(id_checks.count(), op.id_checks);
  }
  // The merge was written; the conflict left the file as the other program wrote it.
  bool merged = false;
  for (const RevisionRef& ref : manifest())
    merged |= version_body(ref) == "Mine\n\nOne\n\nTheirs\n";
  EXPECT_TRUE(merged);
  EXPECT_EQ(garden_.get("notes/plan.md"), plan_file("Different\n"));
}

// A save stopped after each of its durable writes in turn (the emergency draft, copies, versions,
// the intent, the note file, the commit, maintenance): opening the note afterwards answers the
// text acknowledged before or the text in flight, never anything older or torn, with the
// committed checkpoint equal to the file and every listed version whole.
TEST(EditingSaveCrash, ASaveStoppedAfterAnyDurableWriteOpensWhole) {
  struct Scenario {
    const char* name;
    std::string outside;  // written by another program before the save; empty: none
    std::string typed;
    std::vector<std::string> answers;  // the bodies an opening may answer
  };
  const Scenario scenarios[] = {
      {"ordinary save",
       "",
       "Intro\n\nMiddle\n\nEnd, in flight\n",
       {"Intro\n\nMiddle\n\nEnd\n", "Intro\n\nMiddle\n\nEnd, in flight\n"}},
      {"outside edit merged",
       plan_file("Intro, theirs\n\nMiddle\n\nEnd\n"),
       "Intro\n\nMiddle\n\nEnd, in flight\n",
       {"Intro, theirs\n\nMiddle\n\nEnd\n", "Intro, theirs\n\nMiddle\n\nEnd, in flight\n"}},
  };
  // Stopped at a rename: after each durable write. Stopped at a file flush: also while the bytes
  // of a later write are flushed ahead of their turn.
  for (const auto& [call, stopped_at] :
       {std::pair(FsCall::rename, "rename"), std::pair(FsCall::fsync, "fsync")})
    for (const Scenario& s : scenarios) {
      bool finished = false;
      int writes = 0;  // the durable writes (or file flushes) of the whole save
      for (int n = 1; !finished; ++n) {
        SCOPED_TRACE(std::string(s.name) + ", stopped at " + stopped_at + " " + std::to_string(n));
        ASSERT_LT(n, 100) << "the save never finished";
        testing::TempGarden garden("tavlo-editing-crash");
        garden.put("notes/plan.md", plan_file("Intro\n\nMiddle\n\nEnd\n"));
        ASSERT_TRUE(current_garden(garden.app()).has_value());
        const VersionClock clock = testing_support::stepping_clock();
        // Acknowledged: the first save.
        auto acknowledged = save_editing_note_with_draft(
            garden.app(), saved_over("Intro\n\nMiddle\n\nEnd\n", garden.get("notes/plan.md")),
            clock);
        ASSERT_TRUE(acknowledged.has_value()) << acknowledged.error().message;
        const std::string base = *acknowledged->base_markdown;
        if (!s.outside.empty()) garden.put("notes/plan.md", s.outside);

        inject_fs_crash_for_testing(call, n);
        auto in_flight =
            save_editing_note_with_draft(garden.app(), saved_over(s.typed, base), clock);
        finished = !clear_fs_fault_for_testing();
        writes = n - 1;
        if (finished) {
          ASSERT_TRUE(in_flight.has_value()) << in_flight.error().message;
        } else {
          ASSERT_FALSE(in_flight.has_value());
        }

        auto opened = load_editing_note(garden.app(), OpenEditingNoteRequest{"plan", false}, clock);
        ASSERT_TRUE(opened.has_value()) << opened.error().message;
        EXPECT_NE(std::find(s.answers.begin(), s.answers.end(), opened->document.content),
                  s.answers.end())
            << opened->document.content;
        const GardenRoot root = garden.root();
        const std::string file = garden.get("notes/plan.md");
        EXPECT_EQ(opened->base_markdown, file);
        // A file another program changed is not the committed text until a save takes it in.
        if (!s.outside.empty() && opened->document.content == s.answers.front()) continue;
        auto record = parse_editing_history(root, editing_history_path("plan"));
        ASSERT_TRUE(record.has_value() && *record && (*record)->committed);
        EXPECT_FALSE((*record)->pending.has_value());
        EXPECT_EQ((*record)->committed->markdown, file);
        NoteVersionStore store(root, clock);
        const std::string dir = NoteVersionStore::note_versions_dir(testing::checked_id("plan"));
        auto refs = store.read_version_manifest(dir);
        ASSERT_TRUE(refs.has_value()) << refs.error().message;
        ASSERT_FALSE(refs->empty());
        for (const RevisionRef& ref : *refs) {
          auto loaded = store.verify_saved_version(dir, ref);
          ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
          if (&ref == &refs->back()) {
            EXPECT_EQ(loaded->body, opened->document.content);
          }
        }
        EXPECT_FALSE(fs::exists(emergency_draft_path(garden.app(), "plan")));
      }
      // At least the draft, the version, the intent, the note, the manifest and the commit.
      EXPECT_GE(writes, 6) << s.name;
      std::printf("%s: stopped at each of %d %s calls\n", s.name, writes, stopped_at);
    }
}

// A save whose writes each fail once in turn (the device full at that moment, the writes after
// it going through again). The save either answers the typed text (saying so when its version
// could not be listed) or fails with a pending write that opening completes; either way the
// committed checkpoint is the file, and a revision it names is the newest listed one and holds
// the file's text. A failed file flush fails no save at all: a write whose bytes could not be
// flushed ahead of their turn is made whole at its turn, and no temporary file is left behind.
void fail_each_call_once(FsCall call) {
  const std::string typed = "Intro\n\nEnd, typed\n";
  const std::string dir = NoteVersionStore::note_versions_dir(testing::checked_id("plan"));
  bool finished = false;
  int writes = 0;
  for (int n = 1; !finished; ++n) {
    SCOPED_TRACE("write " + std::to_string(n) + " fails");
    writes = n - 1;
    ASSERT_LT(n, 100) << "the save never finished";
    testing::TempGarden garden("tavlo-editing-fault");
    garden.put("notes/plan.md", plan_file("Intro\n\nEnd\n"));
    const GardenRoot root = garden.root();
    const VersionClock clock = testing_support::stepping_clock();
    auto first =
        apply_editing_save(root, saved_over("Intro\n\nEnd\n", garden.get("notes/plan.md")), clock);
    ASSERT_TRUE(first.has_value()) << first.error().message;

    inject_fs_fault_for_testing(call, n, ENOSPC);
    auto saved = apply_editing_save(root, saved_over(typed, *first->base_markdown), clock);
    finished = !clear_fs_fault_for_testing();
    std::string content;
    if (saved) {
      content = saved->document.content;
      EXPECT_EQ(content, typed);
      if (saved->notice) {
        EXPECT_TRUE(saved->notice->starts_with("Saved; the version could not be recorded: "))
            << *saved->notice;
      }
    } else {
      EXPECT_FALSE(finished);
      EXPECT_EQ(call, FsCall::rename) << saved.error().message;
      domain::NoteDocument note;
      note.id = "plan";
      note.updated_at = "2024-01-01T00:00:00Z";
      auto opened = load_editing_history(root, note, clock);
      ASSERT_TRUE(opened.has_value()) << opened.error().message;
      content = opened->document.content;
      EXPECT_TRUE(content == typed || content == "Intro\n\nEnd\n") << content;
    }

    auto record = parse_editing_history(root, editing_history_path("plan"));
    ASSERT_TRUE(record.has_value() && *record && (*record)->committed);
    EXPECT_FALSE((*record)->pending.has_value());
    EXPECT_EQ((*record)->committed->markdown, garden.get("notes/plan.md"));
    EXPECT_TRUE(garden.get("notes/plan.md").ends_with(content));
    for (const std::string& entry : testing::list_tree(garden.dir())) {
      EXPECT_FALSE(fs::path(entry).filename().string().starts_with(".tmp")) << entry;
    }
    NoteVersionStore store(root, clock);
    auto refs = store.read_version_manifest(dir);
    ASSERT_TRUE(refs.has_value()) << refs.error().message;
    ASSERT_FALSE(refs->empty());
    for (const RevisionRef& ref : *refs) {
      EXPECT_TRUE(store.verify_saved_version(dir, ref).has_value()) << ref.revision;
    }
    if (const auto& revision = (*record)->committed->revision) {
      EXPECT_EQ(revision->revision, refs->back().revision);
      auto newest = store.verify_saved_version(dir, *revision);
      ASSERT_TRUE(newest.has_value()) << newest.error().message;
      EXPECT_EQ(newest->body, content);
    } else {
      EXPECT_TRUE(saved && saved->notice) << "a revision left out is said";
    }
  }
  // The version file, the intent, the note file, the manifest and the committed record.
  EXPECT_EQ(writes, 5);
}

TEST(EditingSaveFault, AWriteThatFailsOnceNeverLeavesTheHistoryBehindTheFile) {
  fail_each_call_once(FsCall::rename);
}

TEST(EditingSaveFault, AFlushThatFailsOnceNeverFailsTheSave) { fail_each_call_once(FsCall::fsync); }

}  // namespace
}  // namespace tavlo::app
