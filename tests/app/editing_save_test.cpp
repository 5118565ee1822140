// The editor's save through the commands: a request that contradicts itself is refused before
// anything is written, a note trashed while open is not brought back by the next save (its
// writing goes to a recovered copy and the Trash entry stays restorable), and a note changed
// outside is refused with the writing kept in the emergency draft.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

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

  // The same save again (a draft replayed, a second click) finds the copy and makes no other.
  const auto notes_before = testing::snapshot_tree(garden_.dir() / "notes");
  const Value again = commands_.ok("save_editing_note", request);
  ASSERT_TRUE(again.is_object());
  EXPECT_EQ(again.find("id")->as_string(), copy_id);
  EXPECT_EQ(again.find("notice")->as_string(),
            "Both alternatives are saved in this pending-decision note");
  EXPECT_EQ(testing::snapshot_tree(garden_.dir() / "notes"), notes_before);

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

TEST_F(EditingSave, ANoteChangedOutsideIsRefusedAndTheWritingKeptInTheDraft) {
  const Opened opened = open();
  const std::string outside = kOriginal + "a line from another program\n";
  garden_.put("notes/plan.md", outside);
  const testing::Outcome out = commands_.call(
      "save_editing_note", save_request(opened.note, "Mine\n", opened.base, opened.signature));
  ASSERT_FALSE(out.answer) << *out.answer;
  EXPECT_EQ(out.answer.error(),
            "This note changed outside Tavlo. Your draft has not been overwritten. Reopen or "
            "reconcile the external version before saving.; writing is protected locally");
  EXPECT_EQ(garden_.get("notes/plan.md"), outside);
  ASSERT_TRUE(fs::exists(draft()));
  EXPECT_NE(testing::get_file(draft()).find("Mine"), std::string::npos);
}

}  // namespace
}  // namespace tavlo::app
