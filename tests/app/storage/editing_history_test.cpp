// The editing-history file of a note: unreadable files set aside byte for byte, pending writes
// left by an interrupted save settled when the note is loaded (or saved again when the file
// holds neither side), and a missing note file never replaced by a blank one.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/utf8.h"
#include "editing_test_support.h"
#include "support/note_ids.h"
#include "support/tree_snapshot.h"

namespace tavlo::app {
namespace {

namespace fs = std::filesystem;
using records::Checkpoint;
using records::EditingHistoryFile;
using records::PendingWrite;
using testing_support::editor_history;
using testing_support::plan_file;

class EditingHistoryTest : public testing_support::EditingGarden {
 protected:
  void put_record(const EditingHistoryFile& file) {
    garden_.put(history_path(), records::editing_history_file_to_yaml(file));
  }
  static Checkpoint checkpoint(std::string text, std::string_view body) {
    return Checkpoint{std::move(text), editor_history(body), std::nullopt};
  }
};

TEST_F(EditingHistoryTest, PathsAndPendingWriteStates) {
  EXPECT_EQ(history_path("plan"), "editing-history/" + blake3_hex("plan") + ".yaml");
  EXPECT_EQ(file_signature(std::nullopt), std::nullopt);
  EXPECT_EQ(file_signature(std::string("a")), blake3_hex("a"));

  using S = PendingWriteState;
  struct Case {
    std::optional<std::string> before;
    std::string after;
    std::optional<std::string> current;
    S state;
  };
  const Case cases[] = {
      {"old", "new", "new", S::landed},         {std::nullopt, "new", "new", S::landed},
      {"old", "new", "old", S::not_landed},     {std::nullopt, "new", std::nullopt, S::not_landed},
      {"old", "new", std::nullopt, S::neither}, {std::nullopt, "new", "other", S::neither},
      {"old", "new", "old ", S::neither},       {"same", "same", "same", S::landed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_pending_write(c.before, c.after, c.current), c.state)
        << c.before.value_or("(none)") << " / " << c.after << " / " << c.current.value_or("(none)");
  }
}

TEST_F(EditingHistoryTest, UnreadableHistoriesAreCopiedAsideBeforeAFreshOneReplacesThem) {
  garden_.put("notes/plan.md", plan_file("Body\n"));
  const std::string cases[] = {
      "- 1\n",                                    // a document that is not a record
      "",                                         // no document at all
      "committed: null\n---\ncommitted: null\n",  // two documents
      "committed: {markdown: \xff}\n",            // not UTF-8
  };
  for (const std::string& raw : cases) {
    SCOPED_TRACE(raw);
    garden_.put(history_path(), raw);

    // Read by the save path, it is an error that changes nothing.
    const auto before = testing::snapshot_tree(garden_.dir());
    auto parsed = parse_editing_history(root_, history_path());
    ASSERT_FALSE(parsed.has_value());
    auto saved = save(request("Other\n", plan_file("Body\n")));
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().message, parsed.error().message);
    if (is_valid_utf8(raw)) {
      EXPECT_TRUE(parsed.error().message.starts_with("Invalid editing history at " +
                                                     history_path() + " (left untouched): "))
          << parsed.error().message;
    }
    EXPECT_EQ(testing::snapshot_tree(garden_.dir()), before);

    // Loaded, it is set aside and the editor starts a fresh undo history.
    auto loaded = load();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    const std::string preserved =
        "editing-history/" + blake3_hex("plan") + ".invalid-" + blake3_hex(raw) + ".yaml";
    EXPECT_EQ(loaded->notice, "Editing history was invalid and preserved at " + preserved +
                                  ". Starting fresh undo.");
    EXPECT_EQ(garden_.get(preserved), raw) << "byte for byte";
    EXPECT_EQ(garden_.get(history_path()), "committed: null\npending: null\n");
    EXPECT_FALSE(loaded->editing_history.has_value());
    EXPECT_EQ(loaded->document.content, "Body\n");
  }
}

// A record this process wrote or read is not parsed again when the same bytes come back: what
// it answers then must be what parsing those bytes gives, and bytes changed on disk meanwhile
// must be parsed (or refused) anew.
TEST_F(EditingHistoryTest, ARememberedRecordIsWhatItsBytesParseTo) {
  records::EditingHistory history = editor_history("Line one\r\nLine \u00e9 two\n\n");
  history.state.as_object().set("scroll", testing::parse_json("[0.5, -0.0, 1e300, 2.0, -7]"));
  history.title_state = testing::parse_json(R"({"t": "quoted \"x\": y", "n": null})");
  history.coarse_before = -3;
  const EditingHistoryFile record{
      checkpoint(plan_file("# Heading: yes\n- [ ] task\n"), "# Heading: yes\n- [ ] task\n"),
      PendingWrite{
          std::string("---\nid: plan\n---\n\n  leading spaces\n"),
          Checkpoint{plan_file("Line one\r\nLine \u00e9 two\n\n"), history, std::nullopt}}};
  ASSERT_TRUE(write_editing_history(root_, history_path(), record).has_value());

  const auto fresh = records::editing_history_file_from_stored_yaml(garden_.get(history_path()));
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(*fresh, record);
  auto remembered = parse_editing_history(root_, history_path());
  ASSERT_TRUE(remembered.has_value() && *remembered);
  EXPECT_EQ(**remembered, *fresh);

  // Changed by another program: read anew, or refused as the bytes deserve.
  put_record(EditingHistoryFile{checkpoint(plan_file("Other\n"), "Other\n"), std::nullopt});
  auto changed = parse_editing_history(root_, history_path());
  ASSERT_TRUE(changed.has_value() && *changed);
  EXPECT_EQ((*changed)->committed->markdown, plan_file("Other\n"));
  garden_.put(history_path(), "- 1\n");
  EXPECT_FALSE(parse_editing_history(root_, history_path()).has_value());
}

TEST_F(EditingHistoryTest, AMissingNoteFileIsNeverReplacedByABlankOne) {
  // An unreadable history of a note without file stays where it is.
  garden_.put(history_path(), "- 1\n");
  auto unreadable = load();
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().message,
            "Note plan is unavailable and its editing history could not be read. The history was "
            "left untouched; restore the file before reopening. No blank replacement was "
            "created.");
  EXPECT_EQ(garden_.get(history_path()), "- 1\n");
  EXPECT_FALSE(garden_.has("notes/plan.md"));

  // A committed checkpoint without its file: the history is all that is left.
  put_record(EditingHistoryFile{checkpoint(plan_file("Body\n"), "Body\n"), std::nullopt});
  const std::string kept = garden_.get(history_path());
  auto committed = load();
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(committed.error().message,
            "Note plan is temporarily unavailable or was moved outside Tavlo. Its saved history "
            "is preserved; reconnect your folder or restore the file and try again. No blank "
            "replacement was created.");
  EXPECT_EQ(garden_.get(history_path()), kept);
  EXPECT_FALSE(garden_.has("notes/plan.md"));
  // The save path refuses it as well, before writing anything.
  auto saved = save_with_pending_write(root_, request("New\n", std::nullopt).document, {},
                                       std::nullopt, clock_);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message,
            "Note plan is unavailable. Its saved history is preserved; restore the file before "
            "retrying this save. No replacement was created.");
  EXPECT_FALSE(garden_.has("notes/plan.md"));

  // Never saved: the caller's note, with no file version and no base.
  fs::remove(garden_.dir() / history_path());
  auto fresh = load();
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message;
  EXPECT_EQ(fresh->document.id, "plan");
  EXPECT_FALSE(fresh->file_version.signature.has_value());
  EXPECT_FALSE(fresh->base_markdown.has_value());
  EXPECT_FALSE(garden_.has("notes/plan.md"));
}

TEST_F(EditingHistoryTest, PendingWritesThatLandedOrDidNotAreSettledOnLoad) {
  const std::string old_text = plan_file("Old\n");
  const std::string new_text = plan_file("New\n");
  struct Case {
    const char* name;
    std::optional<std::string> before;   // the pending write's text before
    std::optional<std::string> on_disk;  // the note file as the crash left it
  };
  const Case cases[] = {
      {"landed", old_text, new_text},
      {"not landed", old_text, old_text},
      {"first save, not landed", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(garden_.dir() / "notes");
    if (c.on_disk) garden_.put("notes/plan.md", *c.on_disk);
    const Checkpoint committed = checkpoint(old_text, "Old\n");
    const Checkpoint after = checkpoint(new_text, "New\n");
    put_record(EditingHistoryFile{c.before ? std::optional(committed) : std::nullopt,
                                  PendingWrite{c.before, after}});

    auto loaded = load();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    EXPECT_EQ(garden_.get("notes/plan.md"), new_text);
    EXPECT_EQ(loaded->document.content, "New\n");
    EXPECT_EQ(loaded->base_markdown, new_text);
    EXPECT_EQ(loaded->file_version.signature, blake3_hex(new_text));
    EXPECT_EQ(loaded->editing_history, after.editing_history);
    EXPECT_FALSE(loaded->notice.has_value());
    EXPECT_EQ(record(), (EditingHistoryFile{after, std::nullopt}));
  }
}

TEST_F(EditingHistoryTest, APendingWriteIsSettledBeforeTheNextSave) {
  const std::string old_text = plan_file("Old\n");
  const std::string new_text = plan_file("New\n");
  for (const bool landed : {false, true}) {
    SCOPED_TRACE(landed ? "landed" : "not landed");
    garden_.put("notes/plan.md", landed ? new_text : old_text);
    put_record(EditingHistoryFile{checkpoint(old_text, "Old\n"),
                                  PendingWrite{old_text, checkpoint(new_text, "New\n")}});
    // The editor was answered the text in flight (an emergency draft replayed, say).
    auto saved = save(request("Newer\n", new_text));
    ASSERT_TRUE(saved.has_value()) << saved.error().message;
    EXPECT_FALSE(saved->notice.has_value()) << *saved->notice;
    const std::string file = garden_.get("notes/plan.md");
    EXPECT_TRUE(file.ends_with("---\n\nNewer\n")) << file;
    const auto settled = record();
    ASSERT_TRUE(settled && settled->committed);
    EXPECT_FALSE(settled->pending.has_value());
    EXPECT_EQ(settled->committed->markdown, file);
  }
}

TEST_F(EditingHistoryTest, APendingWriteMatchingNeitherSideIsKeptAndSavedAgain) {
  const std::string base = plan_file("Intro\n\nMiddle\n\nEnd\n");
  const std::string mine = plan_file("Intro, mine\n\nMiddle\n\nEnd\n");
  const std::string theirs = plan_file("Intro\n\nMiddle\n\nEnd, theirs\n");
  const EditingHistoryFile left{
      std::nullopt, PendingWrite{base, checkpoint(mine, "Intro, mine\n\nMiddle\n\nEnd\n")}};
  put_record(left);
  garden_.put("notes/plan.md", theirs);

  // The save path meets it as a refusal that names the history file.
  auto recovered =
      recover_pending_save(root_, testing::checked_id("plan"), "notes/plan.md", clock_);
  ASSERT_FALSE(recovered.has_value());
  EXPECT_EQ(recovered.error().message,
            "Note plan changed outside Tavlo during a pending save. Both versions are preserved "
            "in " +
                history_path() + ". Reconciliation is required.");

  auto loaded = load();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  const std::string copy =
      "editing-history/" + blake3_hex("plan") + ".recovered-" + blake3_hex(mine) + ".yaml";
  EXPECT_EQ(garden_.get(copy), records::editing_history_file_to_yaml(left));
  EXPECT_EQ(garden_.get(original_path(mine)), mine);
  EXPECT_EQ(garden_.get(original_path(base)), base);
  // Saved again against the text before: both changes are in the file.
  EXPECT_EQ(loaded->notice, "Outside edits reconciled");
  EXPECT_EQ(loaded->document.content, "Intro, mine\n\nMiddle\n\nEnd, theirs\n");
  const std::string file = garden_.get("notes/plan.md");
  EXPECT_EQ(loaded->base_markdown, file);
  const auto settled = record();
  ASSERT_TRUE(settled && settled->committed);
  EXPECT_FALSE(settled->pending.has_value());
  EXPECT_EQ(settled->committed->markdown, file);
  EXPECT_EQ(newest_verified_body(), "Intro, mine\n\nMiddle\n\nEnd, theirs\n");
}

TEST_F(EditingHistoryTest, AFailedSaveAgainPutsThePendingWriteBack) {
  // The text before does not parse as a note, so the merge with the file cannot be made: the
  // next load tries again from the same record.
  const std::string broken = "---\nid: plan\nupdated_at: yesterday\n---\n\nx";
  const EditingHistoryFile left{std::nullopt,
                                PendingWrite{broken, checkpoint(plan_file("Mine\n"), "Mine\n")}};
  put_record(left);
  garden_.put("notes/plan.md", plan_file("Theirs\n"));
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto loaded = load();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(record(), left);
    EXPECT_EQ(garden_.get("notes/plan.md"), plan_file("Theirs\n"));
  }
}

TEST_F(EditingHistoryTest, ADailyNoteWithoutFileIsLookedUpAndCreatedUnderDaily) {
  const std::string text = testing::note_text(
      "id: 2024-02-03\nkind: daily\ndate: 2024-02-03\nupdated_at: '2024-01-01T00:00:00Z'\n",
      "Day\n");
  garden_.put(history_path("2024-02-03"),
              records::editing_history_file_to_yaml(EditingHistoryFile{
                  std::nullopt, PendingWrite{std::nullopt, checkpoint(text, "Day\n")}}));
  domain::NoteDocument day;
  day.id = "2024-02-03";
  day.kind = domain::NoteKind::daily;
  day.date = "2024-02-03";
  day.updated_at = "2024-01-01T00:00:00Z";
  auto loaded = load_editing_history(root_, day, clock_);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  EXPECT_EQ(garden_.get("daily/2024-02-03.md"), text);
  EXPECT_FALSE(garden_.has("notes/2024-02-03.md"));
  EXPECT_EQ(loaded->document.content, "Day\n");
}

}  // namespace
}  // namespace tavlo::app
