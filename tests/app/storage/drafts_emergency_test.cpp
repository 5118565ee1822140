/*
 * Checks what happens to a note's text when a save cannot finish, by driving the two entry points
 * that share an emergency draft. Saving with a draft leaves the draft in the app directory when
 * the save fails and removes it on success. Opening the same note later looks at that draft first:
 * it is applied and deleted, shown with a notice while the Garden is away, refused untouched if
 * its checks fail, or set aside if it can never apply. The tests therefore run in save-then-open
 * order and compare bytes on disk as well as returned values.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "app/storage/drafts/emergency_drafts.h"
#include "app/storage/garden/garden_location.h"
#include "base/fs_fault_injection.h"
#include "base/hash.h"
#include "support/files.h"
#include "support/temp_garden.h"

namespace tavlo::app {
namespace {

namespace fs = std::filesystem;
using records::SaveEditingNoteRequest;
using testing::get_file;
using testing::put_file;

// Tests simulate an unplugged Garden by renaming garden_ to a sibling under base_. The app
// directory stays in place, so drafts can still be written and read meanwhile.
class EmergencyDraftTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_garden_.fill(1);
    // Has to run while the Garden is still reachable, since tests rename it away later. A fatal
    // failure here makes gtest skip the test body.
    ASSERT_TRUE(current_garden(app_).has_value());  // confirms the identity reference
  }

  // Sets neither base text nor expected signature, so the request looks like a first save. Sent
  // for a note that already has a file, it counts as a save from a stale base.
  SaveEditingNoteRequest request(std::string id, std::string content) {
    SaveEditingNoteRequest r;
    r.document.id = std::move(id);
    r.document.kind = domain::NoteKind::note;
    r.document.title = "Draft";
    r.document.content = std::move(content);
    r.document.updated_at = "2024-06-01T00:00:00Z";
    return r;
  }
  // Not a read-only step: opening may apply, delete or set aside a draft, so the order of calls
  // within a test matters.
  Result<records::EditingNote> open(std::string id, bool daily = false) {
    return load_editing_note(app_, OpenEditingNoteRequest{std::move(id), daily});
  }
  fs::path draft(std::string_view id) { return emergency_draft_path(app_, id); }

  testing::TempGarden temp_garden_{"tavlo-drafts"};
  // Initialised from temp_garden_, so these must stay declared after it; members are initialised
  // in declaration order.
  const fs::path base_ = temp_garden_.base(), app_ = temp_garden_.app(),
                 garden_ = temp_garden_.dir();
};

TEST_F(EmergencyDraftTest, SaveWithoutTheGardenKeepsTheDraftUntilTheGardenIsBack) {
  // The name depends only on the note id and the app directory, so a draft can be found without
  // the Garden.
  EXPECT_EQ(draft("fresh"), app_ / "emergency-drafts" / (blake3_hex("fresh") + ".yaml"));
  fs::rename(garden_, base_ / "unplugged");

  auto saved = save_editing_note_with_draft(app_, request("fresh", "words typed offline"));
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(saved.error().message.ends_with("; writing is protected locally"))
      << saved.error().message;
  ASSERT_TRUE(fs::exists(draft("fresh")));
  // Kept to prove that opening without the Garden does not rewrite the draft.
  const std::string kept = get_file(draft("fresh"));
  EXPECT_NE(kept.find("words typed offline"), std::string::npos);

  // Opening while the Garden is still gone shows the draft with the notice; the draft stays.
  auto shown = open("fresh");
  ASSERT_TRUE(shown.has_value()) << shown.error().message;
  EXPECT_EQ(shown->document.content, "words typed offline");
  EXPECT_EQ(shown->notice, "Garden unavailable; this writing is protected locally");
  EXPECT_EQ(get_file(draft("fresh")), kept);

  // Garden back: opening applies the draft to the Garden and deletes it.
  fs::rename(base_ / "unplugged", garden_);
  auto applied = open("fresh");
  ASSERT_TRUE(applied.has_value()) << applied.error().message;
  EXPECT_EQ(applied->document.content, "words typed offline");
  EXPECT_FALSE(applied->notice.has_value());
  EXPECT_FALSE(fs::exists(draft("fresh")));
  EXPECT_TRUE(get_file(garden_ / "notes/fresh.md").ends_with("words typed offline"));
  // And it opens from the Garden afterwards.
  auto reopened = open("fresh");
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(reopened->document.content, "words typed offline");
}

TEST_F(EmergencyDraftTest, ASuccessfulSaveRemovesItsDraft) {
  auto saved = save_editing_note_with_draft(app_, request("kept", "hello"));
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  EXPECT_FALSE(fs::exists(draft("kept")));
  // The signature is the hash of the whole note file, not of the content alone.
  EXPECT_EQ(saved->file_version.signature, blake3_hex(get_file(garden_ / "notes/kept.md")));
  // A save from a stale base does not overwrite the newer file: its conflicting text goes to a
  // copy note, and with the Garden holding it the draft is removed.
  auto stale = save_editing_note_with_draft(app_, request("kept", "older base"));
  ASSERT_TRUE(stale.has_value()) << stale.error().message;
  EXPECT_TRUE(stale->document.id.starts_with("reconcile-")) << stale->document.id;
  // The draft is filed under the requested id, not under the id of the copy that was returned.
  EXPECT_FALSE(fs::exists(draft("kept")));
  EXPECT_TRUE(get_file(garden_ / "notes/kept.md").ends_with("hello"));
}

TEST_F(EmergencyDraftTest, ASaveWhoseDraftCannotBeRemovedIsStillASave) {
  inject_fs_fault_for_testing(FsCall::unlink, 1, EIO);
  auto saved = save_editing_note_with_draft(app_, request("kept", "hello"));
  // Cleared before any other assertion, because a failing ASSERT returns at once and would leave
  // the fault active. The opening below also needs a working unlink to remove the draft.
  ASSERT_TRUE(clear_fs_fault_for_testing());
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  ASSERT_TRUE(saved->notice.has_value());
  EXPECT_TRUE(saved->notice->starts_with("Saved; the emergency copy could not be removed: "))
      << *saved->notice;
  EXPECT_TRUE(get_file(garden_ / "notes/kept.md").ends_with("hello"));
  // The draft only replays the same save: opening applies it and removes it.
  ASSERT_TRUE(fs::exists(draft("kept")));
  auto opened = open("kept");
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  EXPECT_EQ(opened->document.content, "hello");
  EXPECT_FALSE(fs::exists(draft("kept")));
}

TEST_F(EmergencyDraftTest, DraftsThatFailACheckAreRefusedAndLeftUntouched) {
  const std::string locator = "filesystem:" + garden_.string();
  // Varies just the fields under test. An empty root_id drops the gardenRootId line altogether
  // instead of writing an empty value.
  auto draft_text = [&](std::string version, std::string loc, std::string id, std::string root_id) {
    return "version: " + version + "\ngardenLocator: '" + loc + "'\n" +
           (root_id.empty() ? "" : "gardenRootId: " + root_id + "\n") +
           "request:\n  document:\n    id: " + id +
           "\n    kind: note\n    title: null\n    date: null\n    content: x\n    updatedAt: "
           "'2024-01-01T00:00:00Z'\n  baseMarkdown: null\n  expected:\n    signature: null\n"
           "  editingHistory: null\n";
  };
  // The error is compared as a prefix, so a parser's own detail may follow it.
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  const std::string other_id = "0190a0d2-8c4e-7b7a-9b1e-3f2a6c0d4e52";
  // The accepted row comes last because it creates note n in the Garden; the refused rows before
  // it run with no such note. Every row is stored at the path for n, so a draft holding the id
  // other contradicts its own file name.
  const std::vector<Case> cases = {
      {draft_text("2", locator, "n", ""),
       "Emergency draft identity is invalid; it was left untouched"},
      {draft_text("1", locator, "other", ""),
       "Emergency draft identity is invalid; it was left untouched"},
      {draft_text("1", "filesystem:/elsewhere", "n", ""),
       "Emergency draft belongs to a different Garden; it was left untouched"},
      {draft_text("1", locator, "n", other_id),
       "Emergency draft belongs to a different Garden; it was left untouched"},
      {"version: 1\n", "Invalid emergency draft (left untouched): "},
      {draft_text("1", locator, "n", ""), ""},  // no gardenRootId: any identity at the locator
  };
  for (const auto& c : cases) {
    put_file(draft("n"), c.text);
    auto opened = open("n");
    if (c.error.empty()) {
      ASSERT_TRUE(opened.has_value()) << opened.error().message;
      EXPECT_EQ(opened->document.content, "x");
      EXPECT_FALSE(fs::exists(draft("n")));
      continue;
    }
    // A refused draft fails the whole opening, unlike the draft set aside in the next test, where
    // the note still opens.
    ASSERT_FALSE(opened.has_value()) << c.text;
    EXPECT_TRUE(opened.error().message.starts_with(c.error)) << opened.error().message;
    EXPECT_EQ(get_file(draft("n")), c.text);
  }
}

TEST_F(EmergencyDraftTest, ADraftThatCanNeverApplyIsSetAsideAndTheNoteOpens) {
  const std::string stored = get_file(garden_ / "notes/note-0.md");
  // The editor's base text is another note's file: the save fails for what it holds, and would
  // at every opening.
  SaveEditingNoteRequest r = request("note-0", "words that cannot land");
  r.base_markdown = "---\nid: other\nkind: note\nupdated_at: 2024-01-01T00:00:00Z\n---\n\nx\n";
  // The signature agrees with the base text, so the request is consistent in itself and only the
  // foreign id in the base stands in the way.
  r.expected.signature = blake3_hex(*r.base_markdown);
  auto saved = save_editing_note_with_draft(app_, r);
  ASSERT_FALSE(saved.has_value());
  ASSERT_TRUE(fs::exists(draft("note-0")));
  // Read before opening, because the set-aside file name contains the hash of these bytes.
  const std::string kept_bytes = get_file(draft("note-0"));

  auto opened = open("note-0");
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  EXPECT_EQ(get_file(garden_ / "notes/note-0.md"), stored);
  EXPECT_NE(opened->document.content, "words that cannot land");
  // Hashing both the id and the draft's bytes gives two different drafts of one note separate
  // names, so neither replaces the other.
  const fs::path kept = app_ / "emergency-drafts" /
                        (blake3_hex("note-0") + ".set-aside-" + blake3_hex(kept_bytes) + ".yaml");
  ASSERT_TRUE(opened->notice.has_value());
  EXPECT_TRUE(opened->notice->starts_with("Unsaved writing of this note could not be applied ("))
      << *opened->notice;
  EXPECT_TRUE(opened->notice->ends_with("It is kept in " + kept.string())) << *opened->notice;
  EXPECT_EQ(get_file(kept), kept_bytes);
  EXPECT_FALSE(fs::exists(draft("note-0")));
  // It opens as usual from then on, and saves again.
  auto again = open("note-0");
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_FALSE(again->notice.has_value());
  // Only success is checked: this request has no base although note-0 exists, the situation that
  // produced a copy note in the stale save above.
  EXPECT_TRUE(save_editing_note_with_draft(app_, request("note-0", "fresh words")).has_value());

  // A draft that may still go through later (the Garden unplugged) is never set aside.
  fs::rename(garden_, base_ / "unplugged");
  ASSERT_FALSE(save_editing_note_with_draft(app_, request("note-0", "offline")).has_value());
  const std::string offline = get_file(draft("note-0"));
  // Opens from the draft alone, as the Garden directory is absent.
  ASSERT_TRUE(open("note-0").has_value());
  EXPECT_EQ(get_file(draft("note-0")), offline);
}

TEST_F(EmergencyDraftTest, OpeningWithoutADraft) {
  fs::create_directories(garden_ / "daily");
  auto daily = open("2024-02-03", true);
  ASSERT_TRUE(daily.has_value()) << daily.error().message;
  EXPECT_EQ(daily->document.kind, domain::NoteKind::daily);
  EXPECT_EQ(daily->document.content, "");
  // A daily note without a file opens blank in memory, and opening it writes nothing to the
  // Garden.
  EXPECT_FALSE(fs::exists(garden_ / "daily/2024-02-03.md"));
  // Has the right shape but February 2024 ends on the 29th, so the calendar is checked and not
  // just the pattern.
  auto bad_date = open("2024-02-30", true);
  ASSERT_FALSE(bad_date.has_value());
  EXPECT_EQ(bad_date.error().message, "daily date must be a valid YYYY-MM-DD date");
  // Unlike a daily note, an ordinary note without a file is an error, not a blank page.
  auto missing = open("absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "Note file does not exist");
  fs::rename(garden_, base_ / "gone");
  // With no draft for note-0 there is nothing to show, so the absent Garden becomes an error here
  // instead of a notice.
  auto unreachable = open("note-0");
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_TRUE(unreachable.error().message.starts_with("Garden unavailable"))
      << unreachable.error().message;
}

TEST_F(EmergencyDraftTest, APendingWriteThatDidNotLandIsFinishedWhenTheNoteOpens) {
  const std::string before = get_file(garden_ / "notes/note-0.md");
  records::EditingHistoryFile history;
  // The text before equals the file on disk, which marks the write as not landed, so opening
  // writes the checkpoint's text. No emergency draft is involved; the recovery comes from the
  // history record inside the Garden.
  history.pending = records::PendingWrite{
      before, records::Checkpoint{"---\nid: note-0\nkind: note\nupdated_at: "
                                  "'2024-01-01T00:00:00Z'\n---\n\nfrom the pending write",
                                  std::nullopt, std::nullopt}};
  put_file(garden_ / "editing-history" / (blake3_hex("note-0") + ".yaml"),
           records::editing_history_file_to_yaml(history));
  auto opened = open("note-0");
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  EXPECT_EQ(opened->document.content, "from the pending write");
  // The returned base must match the file just written, or the editor's next save would start from
  // a stale base.
  EXPECT_EQ(get_file(garden_ / "notes/note-0.md"), opened->base_markdown);
}

}  // namespace
}  // namespace tavlo::app
