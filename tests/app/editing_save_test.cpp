// The editor's save through the commands: a request that contradicts itself is refused before
// anything is written, a note trashed while open is not brought back by the next save (its
// writing goes to a recovered copy and the Trash entry stays restorable), and a note changed
// outside is merged with the editor's work or, when both changed the same place, kept beside it
// in a pending-decision copy while the note file stays as the other program left it. An
// emergency draft left by a save is replayed the same way when the note is opened.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/call_counts.h"
#include "base/hash.h"
#include "command_test_support.h"
#include "records/json/writer.h"
#include "support/temp_garden.h"
#include "support/tree_snapshot.h"

namespace tavlo::app {
namespace {

namespace fs = std::filesystem;
using records::json::Value;

const std::string kOriginal = testing::note_text(
    "id: plan\nkind: note\ntitle: Plan\nupdated_at: '2024-01-01T00:00:00Z'\n", "First draft\n");
const std::string kOpen = R"({"request":{"id":"plan"}})";
const std::string kCopyNotice =
    "Both alternatives are saved here. Resolve them whenever you are ready.";
const std::string kBaseMismatch = "The editing base does not match its file signature";
const std::string kHistoryMismatch = "Editing history does not match the note being saved";

// A save_editing_note request: the note `opened` (as open_editing_note answered it) with
// `content`, the base and signature given, and the editing history's JSON text.
std::string save_request(Value opened, const std::string& content,
                         const std::optional<std::string>& base,
                         const std::optional<std::string>& signature,
                         std::string_view history = "null") {
  opened.as_object().find("content")->as_string() = content;
  records::json::JsonWriter w;
  w.begin_object();
  w.key("request");
  w.begin_object();
  w.key("document");
  w.value(opened);
  w.key("baseMarkdown");
  base ? w.value(*base) : w.null();
  w.key("expected");
  w.begin_object();
  w.key("signature");
  signature ? w.value(*signature) : w.null();
  w.end_object();
  w.key("editingHistory");
  w.raw(history);
  w.end_object();
  w.end_object();
  return w.take();
}

// An editing history of `codec` whose editor document is `doc`.
std::string history(std::string_view codec, std::string_view doc) {
  records::json::JsonWriter w;
  w.begin_object();
  w.key("codec");
  w.value(codec);
  w.key("state");
  w.begin_object();
  w.key("doc");
  w.value(doc);
  w.end_object();
  w.end_object();
  return w.take();
}

class EditingSave : public ::testing::Test {
 protected:
  void SetUp() override { garden_.put("notes/plan.md", kOriginal); }

  // open_editing_note of "plan", with its base and signature.
  struct Opened {
    Value note;
    std::string base, signature;
  };
  Opened open() {
    Value note = commands_.ok("open_editing_note", kOpen);
    if (!note.is_object()) return {};
    return {note, note.find("baseMarkdown")->as_string(),
            note.find("fileVersion")->find("signature")->as_string()};
  }
  // The same save again (a draft replayed, a second click) finds the copy `id` and writes
  // nothing.
  void expect_copy_found_again(const std::string& request, const std::string& id) {
    const auto notes_before = testing::snapshot_tree(garden_.dir() / "notes");
    const Value again = commands_.ok("save_editing_note", request);
    ASSERT_TRUE(again.is_object());
    EXPECT_EQ(again.find("id")->as_string(), id);
    EXPECT_EQ(again.find("notice")->as_string(),
              "Both alternatives are saved in this pending-decision note");
    EXPECT_EQ(testing::snapshot_tree(garden_.dir() / "notes"), notes_before);
  }
  fs::path draft() const {
    return garden_.app() / "emergency-drafts" / (blake3_hex("plan") + ".yaml");
  }

  testing::TempGarden garden_{"tavlo-editing-save"};
  testing::AppCommands commands_{garden_.app()};
};

TEST_F(EditingSave, ANoteTrashedWhileOpenIsSavedAsARecoveredCopyAndStaysRestorable) {
  const Opened opened = open();
  ASSERT_EQ(opened.base, kOriginal);
  const Value entry = commands_.ok("trash_note", kOpen);
  ASSERT_TRUE(entry.is_object());
  ASSERT_FALSE(garden_.has("notes/plan.md"));

  const std::string request =
      save_request(opened.note, "Second draft\n", opened.base, opened.signature);
  const Value copy = commands_.ok("save_editing_note", request);
  ASSERT_TRUE(copy.is_object());
  const std::string copy_id = copy.find("id")->as_string();
  EXPECT_TRUE(copy_id.starts_with("reconcile-")) << copy_id;
  EXPECT_EQ(copy.find("title")->as_string(), "Plan — recovered");
  EXPECT_EQ(copy.find("content")->as_string(),
            "From [[plan]]. Original versions are preserved.\n\n"
            "The original [[plan]] was removed outside Tavlo. This copy preserves your "
            "writing.\n\nSecond draft\n");
  EXPECT_EQ(copy.find("notice")->as_string(), kCopyNotice);
  // The trashed note is not written again; its writing is in the copy, so no draft is left.
  EXPECT_FALSE(garden_.has("notes/plan.md"));
  EXPECT_EQ(garden_.get("notes/" + copy_id + ".md"), copy.find("baseMarkdown")->as_string());
  EXPECT_FALSE(fs::exists(draft()));

  expect_copy_found_again(request, copy_id);

  const std::string restore = R"({"request":{"id":")" + entry.find("id")->as_string() + R"("}})";
  const Value restored = commands_.ok("restore_note", restore);
  ASSERT_TRUE(restored.is_object());
  EXPECT_EQ(garden_.get("notes/plan.md"), kOriginal);
}

TEST_F(EditingSave, ARequestThatContradictsItselfIsRefusedBeforeAnythingIsWritten) {
  const Opened opened = open();
  ASSERT_FALSE(opened.signature.empty());
  const std::string content = "Second draft\n";
  struct Case {
    const char* name;
    std::string request;
    std::string error;
  };
  Value bad_time = opened.note;
  bad_time.as_object().find("updatedAt")->as_string() = "now";
  const Case cases[] = {
      {"signature without base", save_request(opened.note, content, std::nullopt, opened.signature),
       kBaseMismatch},
      {"base without signature", save_request(opened.note, content, opened.base, std::nullopt),
       kBaseMismatch},
      {"base of another text",
       save_request(opened.note, content, opened.base + " ", opened.signature), kBaseMismatch},
      {"history of another codec",
       save_request(opened.note, content, opened.base, opened.signature,
                    history("codemirror-history-v2", content)),
       kHistoryMismatch},
      {"history of another text",
       save_request(opened.note, content, opened.base, opened.signature,
                    history("codemirror-history-v1", "Second draft!\n")),
       kHistoryMismatch},
      {"history without its text",
       save_request(opened.note, content, opened.base, opened.signature,
                    R"({"codec":"codemirror-history-v1","state":{}})"),
       kHistoryMismatch},
      {"document breaking a note rule",
       save_request(bad_time, content, opened.base, opened.signature),
       "note update time must be RFC 3339"},
  };
  const auto before = testing::snapshot_tree(garden_.base());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::Outcome out = commands_.call("save_editing_note", c.request);
    ASSERT_FALSE(out.answer) << *out.answer;
    EXPECT_EQ(out.answer.error(), c.error);
    EXPECT_EQ(testing::snapshot_tree(garden_.base()), before) << "nothing written, no draft";
  }

  // The same request made consistent saves.
  const Value saved = commands_.ok("save_editing_note",
                                   save_request(opened.note, content, opened.base, opened.signature,
                                                history("codemirror-history-v1", content)));
  ASSERT_TRUE(saved.is_object());
  EXPECT_TRUE(garden_.get("notes/plan.md").ends_with("---\n\nSecond draft\n"));
  EXPECT_FALSE(fs::exists(draft()));
}

// Three paragraphs, so that the two sides can change different places.
const std::string kThreeParts =
    testing::note_text("id: plan\nkind: note\ntitle: Plan\nupdated_at: '2024-01-01T00:00:00Z'\n",
                       "Intro\n\nMiddle\n\nEnd\n");

// The name of the pending-decision copy: "reconcile-" and the digest of the compact JSON array
// of the note id, the base, the text on disk, the editor's title and content.
std::string copy_id(const std::string& base, const std::string& on_disk, const std::string& title,
                    const std::string& content) {
  records::json::JsonWriter w;
  w.begin_array();
  w.value("plan");
  w.value(base);
  w.value(on_disk);
  w.value(title);
  w.value(content);
  w.end_array();
  return "reconcile-" + blake3_hex(w.take());
}

TEST_F(EditingSave, AFileSavedWithTheBaseTheEditorReadIsJustASave) {
  Opened opened = open();
  // However far the editor's text moved from its base, an unchanged file takes it as it is.
  for (const std::string content : {"Rewritten\n", "Rewritten\nagain\n", ""}) {
    SCOPED_TRACE(content);
    const Value saved = commands_.ok(
        "save_editing_note", save_request(opened.note, content, opened.base, opened.signature));
    ASSERT_TRUE(saved.is_object());
    EXPECT_TRUE(saved.find("notice")->is_null());
    EXPECT_EQ(saved.find("content")->as_string(), content);
    const std::string file = garden_.get("notes/plan.md");
    EXPECT_TRUE(file.ends_with("---\n\n" + content)) << file;
    EXPECT_EQ(saved.find("baseMarkdown")->as_string(), file);
    EXPECT_EQ(saved.find("fileVersion")->find("signature")->as_string(), blake3_hex(file));
    opened = {saved, file, blake3_hex(file)};
  }
  EXPECT_EQ(testing::snapshot_tree(garden_.dir() / "notes").size(), 1u) << "no copy note";
  EXPECT_FALSE(fs::exists(draft()));
}

// Through the command, one save checks the note's id once: the request's check before any lock
// makes the id, and the draft, the engine and every step after take it. The note file is parsed
// once. A second check anywhere on the way fails.
TEST_F(EditingSave, ASaveThroughTheCommandChecksTheNoteIdOnce) {
  const Opened opened = open();
  const std::string body =
      save_request(opened.note, "Checked once\n", opened.base, opened.signature);
  const CallCounter parses(CountedCall::note_file_parse);
  const CallCounter id_checks(CountedCall::note_id_check);
  const Value saved = commands_.ok("save_editing_note", body);
  EXPECT_EQ(id_checks.count(), 1u);
  EXPECT_EQ(parses.count(), 1u);
  ASSERT_TRUE(saved.is_object());
  EXPECT_EQ(saved.find("content")->as_string(), "Checked once\n");
  EXPECT_FALSE(fs::exists(draft()));
}

TEST_F(EditingSave, EditsMadeOutsideAndInTavloAtDifferentPlacesAreMergedIntoTheFile) {
  garden_.put("notes/plan.md", kThreeParts);
  const Opened opened = open();
  // Another program renames the note, pins it, adds a key of its own and a last paragraph.
  const std::string outside = testing::note_text(
      "pinned: true\nid: plan\nkind: note\ntitle: Plan B\nupdated_at: '2024-02-01T00:00:00Z'\n"
      "source: other-tool\n",
      "Intro\n\nMiddle\n\nEnd\n\nFrom outside\n");
  garden_.put("notes/plan.md", outside);

  const Value saved = commands_.ok("save_editing_note",
                                   save_request(opened.note, "Intro, reworded\n\nMiddle\n\nEnd\n",
                                                opened.base, opened.signature));
  ASSERT_TRUE(saved.is_object());
  EXPECT_EQ(saved.find("notice")->as_string(), "Outside edits reconciled");
  EXPECT_EQ(saved.find("id")->as_string(), "plan");
  EXPECT_EQ(saved.find("title")->as_string(), "Plan B");
  const Value* pinned = saved.find("pinned");
  ASSERT_NE(pinned, nullptr) << "the pin made outside is kept";
  EXPECT_TRUE(pinned->as_bool());
  EXPECT_EQ(saved.find("content")->as_string(),
            "Intro, reworded\n\nMiddle\n\nEnd\n\nFrom outside\n");
  const std::string file = garden_.get("notes/plan.md");
  EXPECT_EQ(saved.find("baseMarkdown")->as_string(), file);
  EXPECT_TRUE(file.ends_with("---\n\nIntro, reworded\n\nMiddle\n\nEnd\n\nFrom outside\n")) << file;
  EXPECT_NE(file.find("\nsource: other-tool\n"), std::string::npos) << file;
  EXPECT_EQ(testing::snapshot_tree(garden_.dir() / "notes").size(), 1u) << "no copy note";
  EXPECT_FALSE(fs::exists(draft()));

  // The answer is the new base: the next save is an ordinary one.
  const Value next =
      commands_.ok("save_editing_note", save_request(saved, "Intro\n", file, blake3_hex(file)));
  ASSERT_TRUE(next.is_object());
  EXPECT_TRUE(next.find("notice")->is_null());
  EXPECT_TRUE(garden_.get("notes/plan.md").ends_with("---\n\nIntro\n"));
}

TEST_F(EditingSave, ConflictingEditsAreKeptInACopyAndTheFileIsLeftAsTheOtherProgramWroteIt) {
  const std::string resolve =
      "From [[plan]]. Original versions are preserved.\n\nResolve these alternatives whenever you "
      "are ready. Keep either, combine them, or delete both.\n\n";
  struct Case {
    const char* name;
    std::string outside;  // the file another program wrote after the editor opened it
    std::string title;    // the editor's title and content
    std::string content;
    std::string copy_title, copy_content;
  };
  const std::string front =
      "id: plan\nkind: note\ntitle: Plan\nupdated_at: '2024-01-01T00:00:00Z'\n";
  const std::string broken = testing::note_text("id: plan\nupdated_at: yesterday\n", "Theirs\n");
  const Case cases[] = {
      {"same paragraph changed on both sides",
       testing::note_text(front, "Intro\n\nTheir middle\n\nEnd\n"), "Plan",
       "Intro\n\nMy middle\n\nEnd\n", "Plan — pending decision",
       resolve + "## Tavlo\n\nIntro\n\nMy middle\n\nEnd\n\n\n## Outside Tavlo\n\nIntro\n\nTheir "
                 "middle\n\nEnd\n"},
      {"title changed on both sides",
       testing::note_text("id: plan\nkind: note\ntitle: Their plan\nupdated_at: "
                          "'2024-01-01T00:00:00Z'\n",
                          "Intro\n\nMiddle\n\nEnd\n"),
       "My plan", "Intro\n\nMiddle\n\nEnd\n\nMine\n", "My plan — pending decision",
       resolve + "## Title alternatives\n\n### Tavlo\n\nMy plan\n\n### Outside Tavlo\n\nTheir "
                 "plan\n\nIntro\n\nMiddle\n\nEnd\n\nMine\n"},
      {"front matter another program broke", broken, "Plan", "Mine\n", "Plan — pending decision",
       "From [[plan]]. Original versions are preserved.\n\nOutside metadata could not be read: "
       "note update time must be RFC 3339. Both alternatives are "
       "saved below; resolve this whenever you are ready.\n\n## Tavlo\n\nMine\n\n\n## Outside "
       "Tavlo (original bytes)\n\n" +
           broken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    garden_.put("notes/plan.md", kThreeParts);
    Opened opened = open();
    garden_.put("notes/plan.md", c.outside);
    opened.note.as_object().find("title")->as_string() = c.title;
    const std::string request = save_request(opened.note, c.content, opened.base, opened.signature);

    const Value copy = commands_.ok("save_editing_note", request);
    ASSERT_TRUE(copy.is_object());
    const std::string id = copy_id(opened.base, c.outside, c.title, c.content);
    EXPECT_EQ(copy.find("id")->as_string(), id);
    EXPECT_EQ(copy.find("kind")->as_string(), "note");
    EXPECT_EQ(copy.find("title")->as_string(), c.copy_title);
    EXPECT_EQ(copy.find("content")->as_string(), c.copy_content);
    EXPECT_EQ(copy.find("notice")->as_string(), kCopyNotice);
    EXPECT_EQ(garden_.get("notes/" + id + ".md"), copy.find("baseMarkdown")->as_string());
    EXPECT_EQ(garden_.get("notes/plan.md"), c.outside) << "the note file is not touched";
    EXPECT_FALSE(fs::exists(draft()));

    expect_copy_found_again(request, id);
    fs::remove(garden_.dir() / "notes" / (id + ".md"));
  }
}

TEST_F(EditingSave, ADraftLeftWhileTheGardenWasAwayIsMergedWhenTheNoteOpens) {
  garden_.put("notes/plan.md", kThreeParts);
  const Opened opened = open();
  const fs::path away = garden_.base() / "unplugged";
  fs::rename(garden_.dir(), away);
  const testing::Outcome kept = commands_.call(
      "save_editing_note",
      save_request(opened.note, "Intro\n\nMiddle\n\nEnd, mine\n", opened.base, opened.signature));
  ASSERT_FALSE(kept.answer);
  EXPECT_TRUE(kept.answer.error().ends_with("; writing is protected locally"))
      << kept.answer.error();
  ASSERT_TRUE(fs::exists(draft()));
  // Meanwhile another program changed the first paragraph.
  testing::put_file(away / "notes/plan.md",
                    testing::note_text("id: plan\nkind: note\ntitle: Plan\nupdated_at: "
                                       "'2024-01-01T00:00:00Z'\n",
                                       "Intro, theirs\n\nMiddle\n\nEnd\n"));
  fs::rename(away, garden_.dir());

  const Value reopened = commands_.ok("open_editing_note", kOpen);
  ASSERT_TRUE(reopened.is_object());
  EXPECT_EQ(reopened.find("notice")->as_string(), "Outside edits reconciled");
  EXPECT_EQ(reopened.find("content")->as_string(), "Intro, theirs\n\nMiddle\n\nEnd, mine\n");
  EXPECT_EQ(garden_.get("notes/plan.md"), reopened.find("baseMarkdown")->as_string());
  EXPECT_FALSE(fs::exists(draft()));
}

TEST_F(EditingSave, ADraftWhoseSaveIsRefusedIsSetAsideAndTheNoteOpens) {
  const Opened opened = open();
  // A base the editor cannot have read from a note file: its merge with an outside edit fails.
  const std::string bad_base = testing::note_text("id: plan\nupdated_at: yesterday\n", "x\n");
  const std::string outside = kOriginal + "a line from another program\n";
  garden_.put("notes/plan.md", outside);
  const std::string refusal = "note update time must be RFC 3339";

  const testing::Outcome saved = commands_.call(
      "save_editing_note", save_request(opened.note, "Mine\n", bad_base, blake3_hex(bad_base)));
  ASSERT_FALSE(saved.answer) << *saved.answer;
  EXPECT_EQ(saved.answer.error(), refusal + "; writing is protected locally");
  ASSERT_TRUE(fs::exists(draft()));
  const std::string kept = testing::get_file(draft());
  EXPECT_NE(kept.find("Mine"), std::string::npos);

  // The next opening sets the draft aside, named in its notice, and opens the note as stored.
  fs::path set_aside = draft();
  set_aside.replace_extension();
  set_aside += ".set-aside-" + blake3_hex(kept) + ".yaml";
  const Value reopened = commands_.ok("open_editing_note", kOpen);
  ASSERT_TRUE(reopened.is_object());
  EXPECT_EQ(reopened.find("baseMarkdown")->as_string(), outside);
  EXPECT_EQ(reopened.find("notice")->as_string(),
            "Unsaved writing of this note could not be applied (" + refusal + "). It is kept in " +
                set_aside.string());
  EXPECT_FALSE(fs::exists(draft()));
  EXPECT_EQ(testing::get_file(set_aside), kept);
  EXPECT_EQ(garden_.get("notes/plan.md"), outside);
  // From then on it opens as usual.
  const Value again = commands_.ok("open_editing_note", kOpen);
  EXPECT_TRUE(again.find("notice") == nullptr || again.find("notice")->is_null());
}

}  // namespace
}  // namespace tavlo::app
