// The one commit of a note's change: stopped at each of its durable steps, it leaves what the
// recovery of a pending write settles into the whole change or none of it.

#include "app/storage/notes/note_write.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "app/storage/editing_history/editing_history.h"
#include "app/storage/editing_history/editing_save_engine.h"
#include "app/storage/notes/note_file.h"
#include "base/fs_fault_injection.h"
#include "editing_test_support.h"
#include "support/note_ids.h"
#include "support/temp_garden.h"

namespace tavlo::app {
namespace {

using testing_support::plan_file;

struct Outcome {
  std::string file;
  std::optional<records::EditingHistoryFile> record;
  std::vector<domain::RevisionRef> listed;
};

// A change of the note "plan" from `before` to `after` with everything a save asks: its version,
// the intent, the file, the manifest entry, the committed record. Stopped (every file-system
// call failing from then on) at the `crash_at`-th rename, 0 for none; then settled by recovery.
Outcome commit_stopped_at(int crash_at, bool& stopped) {
  testing::TempGarden garden("tavlo-note-write");
  const std::string before = plan_file("Intro\n");
  garden.put("notes/plan.md", before);
  const GardenRoot root = garden.root();
  const VersionClock clock = testing_support::stepping_clock();
  const domain::NoteId id = testing::checked_id("plan");
  NoteVersionStore store(root, clock);

  LoadedNote loaded = *load_note(root, id, "notes/plan.md", NoteFileRead::utf8_text);
  const std::string after = plan_file("Intro\n\nTyped\n");
  const domain::NoteDocument note = *parse_note_file(id, "notes/plan.md", after);
  auto version = store.derive_version(id, note, false, false, std::nullopt);
  EXPECT_TRUE(version.has_value()) << version.error().message;

  NoteChange change;
  change.version = &*version;
  records::EditingHistoryFile intent;
  intent.pending = records::PendingWrite{loaded.text, records::Checkpoint{after, {}, version->ref}};
  change.intent = intent;
  change.file = NoteFileWrite{after};
  change.listed = version->ref;
  records::EditingHistoryFile committed;
  committed.committed = intent.pending->after;
  change.committed = committed;

  if (crash_at > 0) inject_fs_crash_for_testing(FsCall::rename, crash_at);
  const Result<void> done = commit_note_change(root, loaded, change, store);
  stopped = clear_fs_fault_for_testing();
  EXPECT_EQ(done.has_value(), !stopped);

  Outcome out;
  auto record = recover_pending_save(root, id, "notes/plan.md", clock);
  EXPECT_TRUE(record.has_value()) << record.error().message;
  if (record) out.record = *record;
  out.file = garden.get("notes/plan.md");
  out.listed = store.list_note_revisions(id).value_or(std::vector<domain::RevisionRef>{});
  EXPECT_TRUE(out.file == before || out.file == after) << out.file;
  return out;
}

TEST(NoteWrite, ACommitStoppedAtAnyStepIsSettledWholeOrNotAtAll) {
  const std::string after = plan_file("Intro\n\nTyped\n");
  bool stopped = false;
  const Outcome whole = commit_stopped_at(0, stopped);
  ASSERT_FALSE(stopped);
  ASSERT_TRUE(whole.record && whole.record->committed);
  EXPECT_EQ(whole.file, after);
  ASSERT_TRUE(whole.record->committed->revision.has_value());
  ASSERT_EQ(whole.listed.size(), 1u);
  EXPECT_EQ(whole.listed.front(), *whole.record->committed->revision);

  // One rename per durable step: the version file, the intent, the note, the manifest, the
  // committed record.
  int steps = 0;
  for (int n = 1; n < 20; ++n) {
    SCOPED_TRACE("stopped at rename " + std::to_string(n));
    const Outcome out = commit_stopped_at(n, stopped);
    if (!stopped) break;
    ++steps;
    EXPECT_FALSE(out.record && out.record->pending);
    if (n <= 2) {
      // The version file's or the intent's rename did not happen: nothing of the change is
      // visible (a version file nothing names may stay behind).
      EXPECT_FALSE(out.record.has_value());
      EXPECT_NE(out.file, after);
      EXPECT_TRUE(out.listed.empty());
    } else {
      // The intent is on disk: recovery finishes the write and commits it, listing the version.
      ASSERT_TRUE(out.record && out.record->committed);
      EXPECT_EQ(out.file, after);
      EXPECT_EQ(out.record->committed->markdown, after);
      ASSERT_TRUE(out.record->committed->revision.has_value());
      ASSERT_EQ(out.listed.size(), 1u);
      EXPECT_EQ(out.listed.front(), *out.record->committed->revision);
    }
  }
  EXPECT_EQ(steps, 5);
}

// An editor save stopped at each of its renames, then the note opened (which settles what the
// save left): every entry of the manifest and the committed checkpoint's revision carry the time
// the version was recorded, never the unstamped zero of a version whose file was not yet written.
TEST(NoteWrite, AnEditorSaveStoppedAnywhereListsItsVersionWithItsRecordedTime) {
  const domain::NoteId id = testing::checked_id("plan");
  bool finished = false;
  for (int n = 1; !finished; ++n) {
    SCOPED_TRACE("stopped at rename " + std::to_string(n));
    ASSERT_LT(n, 50) << "the save never finished";
    testing::TempGarden garden("tavlo-note-write-save");
    const std::string before = plan_file("Intro\n");
    garden.put("notes/plan.md", before);
    const GardenRoot root = garden.root();
    const VersionClock clock = testing_support::stepping_clock();
    records::SaveEditingNoteRequest request;
    request.document = *parse_note_file(id, "notes/plan.md", before);
    request.document.content = "Intro\n\nTyped\n";
    request.base_markdown = before;
    request.expected.signature = file_signature(before);
    request.editing_history = testing_support::editor_history(request.document.content);

    inject_fs_crash_for_testing(FsCall::rename, n);
    (void)apply_editing_save(root, request, clock);
    finished = !clear_fs_fault_for_testing();

    auto record = recover_pending_save(root, id, "notes/plan.md", clock);
    ASSERT_TRUE(record.has_value()) << record.error().message;
    NoteVersionStore store(root, clock);
    const auto listed = store.list_note_revisions(id);
    ASSERT_TRUE(listed.has_value()) << listed.error().message;
    for (const domain::RevisionRef& ref : *listed) EXPECT_GT(ref.recorded_at, 0) << ref.revision;
    if (*record && (*record)->committed && (*record)->committed->revision) {
      const domain::RevisionRef& named = *(*record)->committed->revision;
      EXPECT_GT(named.recorded_at, 0);
      EXPECT_NE(std::find(listed->begin(), listed->end(), named), listed->end());
    }
  }
}

}  // namespace
}  // namespace tavlo::app
