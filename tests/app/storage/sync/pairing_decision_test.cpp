// Pairing decisions on their own: the draft and what it keeps, refusals before anything is kept,
// a draft that would move, and web texts.

#include "app/storage/sync/pairing_decision.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

#include "app/storage/note_versions/note_version_store.h"
#include "app/storage/notes/note_file.h"
#include "app/web/web_files.h"
#include "base/hash.h"
#include "domain/pairing_merge.h"
#include "domain/web_page_identity.h"
#include "support/note_ids.h"
#include "support/temp_garden.h"

namespace tavlo::app {
namespace {

// A fixed clock, so that no result depends on when the tests run.
constexpr std::int64_t kNow = 1'750'000'000'000;

// The update time is the same for every note built here, so two texts with one id differ in their
// bodies alone.
std::string note_md(std::string_view id, std::string_view body) {
  return "---\nid: " + std::string(id) + "\nupdated_at: 2024-01-01T00:00:00Z\n---\n" +
         std::string(body);
}

// GoogleTest builds a new fixture for each test, so each starts with its own garden, and a check
// that "versions" is absent cannot be upset by another test.
class PairingDecision : public ::testing::Test {
 protected:
  testing::TempGarden garden;
  // Initialised from garden, so it must stay declared after it: members are initialised in
  // declaration order.
  const GardenRoot root = garden.root();
  // The merge rule is the real one, which lets the web test compare the decision with a direct
  // call to it.
  WebTextRules web{nullptr, [](std::string_view local, std::string_view incoming) {
                     return merge_web_pairing_copy(local, incoming);
                   }};

  // Returns the decided text without writing the note file; a test that needs the result on disk
  // puts it there itself. The order of the two texts matters: local first, incoming second.
  Result<std::string> decide(std::string_view path, std::string_view local,
                             std::string_view incoming) {
    return apply_pairing_decision(root, path, local, incoming, web, [] { return kNow; });
  }
};

TEST_F(PairingDecision, DifferentBodiesBecomeADraftKeepingBothSides) {
  const std::string local = note_md("plan", "Mine\n");
  const std::string incoming = note_md("plan", "Theirs\n");
  garden.put("notes/plan.md", local);
  auto decided = decide("notes/plan.md", local, incoming);
  ASSERT_TRUE(decided) << decided.error().message;

  auto draft = parse_note_file("notes/plan.md", *decided);
  ASSERT_TRUE(draft) << draft.error().message;
  // The draft shows the incoming body, while the local one is reachable through the pending
  // decision. Code that reads just the content of a draft sees one side.
  EXPECT_EQ(draft->content, "Theirs\n");
  ASSERT_TRUE(draft->options.tavlo && draft->options.tavlo->pending_decision);
  const auto& decision = *draft->options.tavlo->pending_decision;
  EXPECT_EQ(decision.reason, domain::PendingDecisionReason::pairing_without_common_base);
  auto sides = domain::pairing_sides(*draft);
  ASSERT_TRUE(sides);
  // First is local, second is incoming.
  EXPECT_EQ(sides->first.content, "Mine\n");
  EXPECT_EQ(sides->second.content, "Theirs\n");

  // The file name is the hash of the whole text, front matter included, and the stored copy is the
  // exact input rather than a re-rendered note.
  EXPECT_EQ(garden.get("versions/originals/" + blake3_hex(local) + ".md"), local);
  EXPECT_EQ(garden.get("versions/originals/" + blake3_hex(incoming) + ".md"), incoming);
  // The note file itself is the caller's to write.
  EXPECT_EQ(garden.get("notes/plan.md"), local);

  NoteVersionStore store(root);
  auto versions = store.list_note_revisions(testing::checked_id("plan"));
  ASSERT_TRUE(versions);
  std::map<domain::RevisionSource, bool> protected_sides;
  for (const auto& ref : *versions) {
    // Revisions without a source are skipped. The others must be both protected and boundary to
    // count.
    if (ref.source) protected_sides[*ref.source] = ref.is_protected && ref.boundary;
  }
  // Indexing the map creates a false entry for a source that was never seen, so a missing revision
  // fails just like an unprotected one.
  EXPECT_TRUE(protected_sides[domain::RevisionSource::before_pairing]);
  EXPECT_TRUE(protected_sides[domain::RevisionSource::shared_garden]);
}

// A device that joins again meets its own earlier pairing draft, which another device edited
// meanwhile: the draft under review gives way to a new decision between the two drafts, and
// every text either decision held stays as a version.
TEST_F(PairingDecision, ADraftStillUnderReviewMeetsAnEditedCopyOfItself) {
  const std::string mine = note_md("plan", "Mine\n");
  garden.put("notes/plan.md", mine);
  const std::string draft = decide("notes/plan.md", mine, note_md("plan", "Theirs\n")).value();
  // Stands in for the caller's write, so that the second decision starts from a garden already
  // holding the draft.
  garden.put("notes/plan.md", draft);
  // Searches from the end because the note's body comes last, after the front matter. Cutting
  // there keeps the front matter, and the pending decision in it, the same in the edited copy.
  const std::size_t body = draft.rfind("Theirs\n");
  ASSERT_NE(body, std::string::npos);
  const std::string edited = draft.substr(0, body) + "Theirs, edited elsewhere\n";

  auto decided = decide("notes/plan.md", draft, edited);
  ASSERT_TRUE(decided) << decided.error().message;
  auto note = parse_note_file("notes/plan.md", *decided);
  ASSERT_TRUE(note) << note.error().message;
  auto sides = domain::pairing_sides(*note);
  ASSERT_TRUE(sides);
  // The local side is now the draft's visible body. "Mine" is no longer a side of the decision and
  // survives as a version, which the loop at the end checks.
  EXPECT_EQ(sides->first.content, "Theirs\n");
  EXPECT_EQ(sides->second.content, "Theirs, edited elsewhere\n");

  NoteVersionStore store(root);
  std::map<std::string, bool> kept;  // body -> protected
  auto versions = store.readable_versions(testing::checked_id("plan"));
  ASSERT_TRUE(versions) << versions.error().message;
  for (const auto& version : *versions) {
    // Several versions may share a body, and one protected version among them is enough.
    kept[version.content] = kept[version.content] || version.is_protected;
  }
  for (const char* text : {"Mine\n", "Theirs\n", "Theirs, edited elsewhere\n"}) {
    EXPECT_TRUE(kept[text]) << text;
  }
}

// Two texts of one note that differ only outside the note's words (its update time) are the
// same note: no decision, no copies.
TEST_F(PairingDecision, TextsThatDifferOnlyInUpdateTimeStayOneNote) {
  const std::string local = note_md("plan", "Same\n");
  std::string incoming = local;
  // The first match is the update time, since the id before it holds no date. The replacement is
  // also ten characters long.
  incoming.replace(incoming.find("2024-01-01"), 10, "2025-03-04");
  garden.put("notes/plan.md", local);
  auto decided = decide("notes/plan.md", local, incoming);
  ASSERT_TRUE(decided) << decided.error().message;
  // The incoming text comes back unchanged, its update time included.
  EXPECT_EQ(*decided, incoming);
  EXPECT_FALSE(garden.has("versions"));
}

TEST_F(PairingDecision, TextsThatAreNotNotesAreRefusedBeforeAnyCopy) {
  struct Case {
    std::string local, incoming, error;
  };
  // The first row opens its front matter and never closes it; the second has an id that does not
  // fit "plan.md". In the second row the local text is a good note, yet nothing is kept for it
  // either: both texts are read before the first copy is made.
  const Case cases[] = {
      {"---\nid: plan\n", note_md("plan", "x"), "note front matter is not closed"},
      {note_md("plan", "x"), note_md("other", "y"), "note identity does not match its filename"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto decided = decide("notes/plan.md", c.local, c.incoming);
    ASSERT_FALSE(decided);
    EXPECT_EQ(decided.error().message, c.error);
  }
  EXPECT_FALSE(garden.has("versions"));
}

TEST_F(PairingDecision, DailyAndRegularNoteAreNotAlternatives) {
  // Neither text has an id, so at this path the name supplies it. What separates them is the
  // "kind: note" line.
  const std::string day = "---\nupdated_at: 2024-01-01T00:00:00Z\n---\nDay\n";
  const std::string note = "---\nkind: note\nupdated_at: 2024-01-01T00:00:00Z\n---\nNote\n";
  auto decided = decide("daily/2024-01-02.md", day, note);
  ASSERT_FALSE(decided);
  EXPECT_EQ(decided.error().message, "Pairing alternatives must identify the same note");
  // Both texts read as notes, so both were kept before the refusal.
  EXPECT_TRUE(garden.has("versions/originals/" + blake3_hex(day) + ".md"));
  EXPECT_TRUE(garden.has("versions/originals/" + blake3_hex(note) + ".md"));
}

TEST_F(PairingDecision, DraftThatWouldMoveIsRefused) {
  // A daily note kept under "notes/" saves to "daily/": not the path being synchronised.
  auto decided = decide("notes/2024-01-02.md", note_md("2024-01-02", "Mine\n"),
                        note_md("2024-01-02", "Theirs\n"));
  ASSERT_FALSE(decided);
  // The ids match the file name, so the texts pass the identity check and the refusal comes from
  // the path alone.
  EXPECT_EQ(decided.error().message, kPairingChangedPath);
}

TEST_F(PairingDecision, WebTextGetsTheIncomingVersionAppended) {
  const std::string url = "https://example.com/a";
  // The page id is derived from the URL and then used as the file name below, so the path and the
  // metadata agree.
  const domain::WebPage page{domain::web_page_identity(url), url, "A", "2025-01-01T00:00:00Z"};
  const std::string local =
      render_web_markdown(records::TextMetadata{page, std::nullopt, false}, "mine").value();
  const std::string incoming =
      render_web_markdown(records::TextMetadata{page, std::nullopt, true}, "theirs").value();
  auto decided = decide("web/history/" + page.id + ".md", local, incoming);
  ASSERT_TRUE(decided) << decided.error().message;
  // The decision returns exactly what the merge rule gives for the same two texts in the same
  // order.
  EXPECT_EQ(*decided, merge_web_pairing_copy(local, incoming).value());
  EXPECT_NE(decided->find("## Incoming saved version \u2014 review these changes"),
            std::string::npos);
  // Unlike note texts, web texts leave no originals and no revisions; the merged text itself
  // carries the incoming version.
  EXPECT_FALSE(garden.has("versions"));
}

}  // namespace
}  // namespace tavlo::app
