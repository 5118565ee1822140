/*
 * Exercises the merging of two versions of a note, from the line merge of plain text up to the
 * check that lets a pending decision end. The text helpers are tested alone first. After that,
 * check_pairing_alternatives stores both versions in a decision on the shared note,
 * build_pairing_merge_draft turns an older body format into a draft, and finish_pairing_merge
 * compares the stored note with its replacement. The local helpers build notes with a fixed id, so
 * that two versions count as the same note.
 */
#include "domain/pairing_merge.h"

#include <gtest/gtest.h>

#include <random>

namespace tavlo::domain {
namespace {

// Conflict bodies are compared byte for byte, so the two closing newlines belong to the expected
// text.
const std::string kResolve =
    "Resolve these alternatives whenever you are ready. Keep either, combine them, or delete "
    "both.\n\n";

// The arguments are the base and then the two sides. If one side equals the base, the other wins;
// if both sides agree, their text wins, and no line merge is needed.
TEST(MergeTextThreeWay, ShortcutsAndLineMerge) {
  EXPECT_EQ(merge_text_three_way("a", "b", "b"), "b");
  EXPECT_EQ(merge_text_three_way("a", "b", "a"), "b");
  EXPECT_EQ(merge_text_three_way("a", "a", "c"), "c");
  EXPECT_EQ(merge_text_three_way("1\n2\n3\n", "one\n2\n3\n", "1\n2\nthree\n"), "one\n2\nthree\n");
  EXPECT_EQ(merge_text_three_way("1\n2\n", "x\n2\n", "y\n2\n"), std::nullopt);
}

TEST(MergeTextThreeWay, PropertiesOnRandomTexts) {
  // The fixed seed yields the same texts on every run, so a failing round can be repeated.
  std::mt19937 rng(3);
  // Makes zero to seven lines out of four possible values; so few values make equal and repeated
  // lines common, and the text may be empty.
  auto text = [&] {
    std::string t;
    for (int i = static_cast<int>(rng() % 8); i > 0; --i) t += std::to_string(rng() % 4) + "\n";
    return t;
  };
  for (int round = 0; round < 3000; ++round) {
    const std::string a = text();
    const std::string b = text();
    EXPECT_EQ(merge_text_three_way(a, a, b), b);
    EXPECT_EQ(merge_text_three_way(a, b, a), b);
    EXPECT_EQ(merge_text_three_way(b, a, a), a);
    // A conflict note keeps both alternatives byte for byte.
    const NoteText base{"T", text()};
    const NoteText edited{"T", text()};
    const NoteText outside{"T", text()};
    // All three titles are equal, so a conflict can come from the contents alone and the body has
    // no title section. Rounds that merge are not checked further.
    const auto outcome = title_alternatives_text(base, edited, outside);
    if (const auto* conflict = std::get_if<ConflictText>(&outcome)) {
      EXPECT_EQ(conflict->body, kResolve + "## Tavlo\n\n" + edited.content +
                                    "\n\n## Outside Tavlo\n\n" + outside.content);
    }
  }
}

TEST(TitleAlternativesText, Outcomes) {
  // Only the outside changed the content; nobody changed the title.
  EXPECT_EQ(title_alternatives_text({"T", "a\n"}, {"T", "a\n"}, {"T", "b\n"}),
            TextMergeOutcome(MergedText{"T", "b\n"}));
  // Both made the same change.
  EXPECT_EQ(title_alternatives_text({"T", "a"}, {"U", "b"}, {"U", "b"}),
            TextMergeOutcome(MergedText{"U", "b"}));

  // Contents conflict, titles merge: no title section; title is the edited one.
  auto content_conflict =
      title_alternatives_text({"T", "x\n"}, {"T", "mine\n"}, {"Outside title", "theirs\n"});
  // The edited content brings its own newline and the two separator newlines follow it, hence
  // three before the next heading.
  EXPECT_EQ(content_conflict,
            TextMergeOutcome(
                ConflictText{"T \xE2\x80\x94 pending decision",
                             kResolve + "## Tavlo\n\nmine\n\n\n## Outside Tavlo\n\ntheirs\n"}));

  // Titles conflict, contents merge: the title section, then the merged content.
  auto title_conflict =
      title_alternatives_text({"T", "1\nm\n2\n"}, {"", "one\nm\n2\n"}, {"Other", "1\nm\ntwo\n"});
  // The empty edited title becomes "Untitled" in the note's title, but is shown as it is in the
  // section. That is why four newlines stand between the two headings there.
  EXPECT_EQ(
      title_conflict,
      TextMergeOutcome(ConflictText{
          "Untitled \xE2\x80\x94 pending decision",
          kResolve + "## Title alternatives\n\n### Tavlo\n\n\n\n### Outside Tavlo\n\nOther\n\n"
                     "one\nm\ntwo\n"}));
}

TEST(PairingNoteTitle, BodyHoldsBothAlternatives) {
  // The outside file is passed as raw text with the parse error beside it. It goes into the body
  // unparsed, front matter included, so the user can still recover everything from it.
  auto [title, body] = pairing_note_title({"Mine", "edited"}, "---\nbad: [\n---\nraw", "bad yaml");
  EXPECT_EQ(title, "Mine \xE2\x80\x94 pending decision");
  EXPECT_EQ(body,
            "Outside metadata could not be read: bad yaml. Both alternatives are saved below; "
            "resolve this whenever you are ready.\n\n## Tavlo\n\nedited\n\n## Outside Tavlo "
            "(original bytes)\n\n---\nbad: [\n---\nraw");
  EXPECT_EQ(pairing_note_title({"", "x"}, "", "e").first, "Untitled \xE2\x80\x94 pending decision");
}

// Fixes id and updated_at, so notes differ just by the arguments. A title of nullopt is absent,
// which some tests below tell apart from an empty one.
NoteDocument doc(std::optional<std::string> title, std::string content,
                 std::optional<std::string> date = {}) {
  NoteDocument n;
  n.id = "note";
  n.title = std::move(title);
  n.content = std::move(content);
  n.date = std::move(date);
  n.updated_at = "2024-01-01T00:00:00+00:00";
  return n;
}

TEST(CheckPairingAlternatives, BuildsDecisionOnSharedNote) {
  // The shared note already has metadata, but without a decision. The decision must be added there
  // while other options such as pinned survive.
  NoteOptions stale;
  stale.pinned = true;
  stale.tavlo = TavloNoteMetadata{};
  auto shared = doc("Shared", "theirs");
  shared.options = stale;
  // 1714555812 seconds after the epoch is 09:30:12 UTC on 2024-05-01. That time replaces the
  // updated_at set by doc() and also becomes detected_at.
  auto paired = check_pairing_alternatives(doc("Local", "mine"), shared, Timestamp{1714555812, 0});
  ASSERT_TRUE(paired);
  EXPECT_EQ(paired->content, "theirs");
  EXPECT_EQ(paired->updated_at, "2024-05-01T09:30:12+00:00");
  EXPECT_TRUE(paired->options.pinned);
  const PendingDecision* decision = pending_decision_of(*paired);
  ASSERT_TRUE(decision);
  EXPECT_EQ(decision->detected_at, "2024-05-01T09:30:12+00:00");
  EXPECT_EQ(decision->pairing_merge->before, (PairingVersion{"Local", "mine"}));
  EXPECT_EQ(decision->pairing_merge->shared, (PairingVersion{"Shared", "theirs"}));
  // The baseline starts out as the local version; later tests show that it may move during review
  // while the two originals may not.
  EXPECT_EQ(decision->pairing_merge->baseline, decision->pairing_merge->before);

  // An equal id is not enough: a differing date, or a differing kind as below, also means another
  // note.
  EXPECT_EQ(
      check_pairing_alternatives(doc("a", "b", "2024-01-01"), doc("a", "b"), {}).error().message,
      "Pairing alternatives must identify the same note");
  auto other = doc("a", "b");
  other.kind = NoteKind::daily;
  EXPECT_FALSE(check_pairing_alternatives(doc("a", "b"), other, {}));
  EXPECT_TRUE(check_pairing_alternatives(doc("a", "b"), doc("a", "b"), {}));
}

// Replaces the note's metadata with a pending decision. Without a merge argument it models the
// older form, where the two versions exist in the body text alone.
NoteDocument pending(NoteDocument note, std::optional<PairingMerge> merge = {}) {
  note.options.tavlo =
      TavloNoteMetadata{PendingDecision{{}, "2024-01-01T00:00:00Z", std::move(merge)}};
  return note;
}

TEST(LegacyBody, ReadAndUpgrade) {
  // The older format puts both versions under fixed headings with a rule between them. It records
  // no titles, so each side gets the title of the note, here "T".
  const std::string body = "## Before pairing\n\nold text\n\n---\n\n## Shared Garden\n\nnew text";
  auto legacy = pending(doc("T", body));
  auto merge = note_pairing_merge(legacy);
  ASSERT_TRUE(merge);
  EXPECT_EQ(merge->before, (PairingVersion{"T", "old text"}));
  EXPECT_EQ(merge->shared, (PairingVersion{"T", "new text"}));
  EXPECT_EQ(merge->baseline, merge->before);
  auto sides = pairing_sides(legacy);
  ASSERT_TRUE(sides);
  EXPECT_EQ(sides->second.content, "new text");

  auto draft = build_pairing_merge_draft(legacy);
  // The draft's content shrinks to the shared text, so the parsed versions have to move into the
  // decision; otherwise "old text" would be lost.
  EXPECT_EQ(draft.content, "new text");
  EXPECT_EQ(pending_decision_of(draft)->pairing_merge, merge);

  // An empty section is still a readable version: its content is "" and the absent title stays
  // absent.
  auto empty_before = note_pairing_merge(
      pending(doc(std::nullopt, "## Before pairing\n\n\n\n---\n\n## Shared Garden\n\nx")));
  ASSERT_TRUE(empty_before);
  EXPECT_EQ(empty_before->baseline, (PairingVersion{std::nullopt, ""}));

  // A second shared heading, a title line or a missing heading makes the body unreadable as two
  // versions. Then no merge is found, the draft equals the note, and finishing is allowed with any
  // text, as there are no originals to compare.
  for (std::string bad : {body + "\n\n---\n\n## Shared Garden\n\nagain",
                          std::string("## Before pairing\n\n**Title:** x\n\n---\n\n## Shared "
                                      "Garden\n\ny"),
                          std::string("no heading")}) {
    auto note = pending(doc("T", bad));
    EXPECT_FALSE(note_pairing_merge(note));
    EXPECT_EQ(build_pairing_merge_draft(note), note);
    EXPECT_TRUE(finish_pairing_merge(note, doc("any", "thing")));
  }
  EXPECT_FALSE(note_pairing_merge(doc("T", body)));  // no pending decision
  EXPECT_EQ(build_pairing_merge_draft(doc("T", body)).content, body);
}

TEST(FinishPairingMerge, ReviewAndFinish) {
  // The three versions are before, shared and baseline, in that order.
  PairingMerge merge{{std::nullopt, "before"}, {"S", "shared"}, {std::nullopt, "reviewed"}};
  const auto stored = pending(doc("S", "shared"), merge);
  EXPECT_TRUE(finish_pairing_merge(doc("x", "y"), doc("z", "w")));  // no decision stored

  // Review goes on: originals must stay; the baseline may move.
  auto review = merge;
  review.baseline = {"new", "draft"};
  // While the new note still carries the decision, its text is not compared with the baseline:
  // "any" passes although the baseline says "draft".
  EXPECT_TRUE(finish_pairing_merge(stored, pending(doc("S", "any"), review)));
  auto changed = merge;
  changed.before.title = "";  // empty where the stored one is absent
  EXPECT_EQ(finish_pairing_merge(stored, pending(doc("S", "any"), changed)).error().message,
            "Pairing merge originals cannot be changed or removed during review");
  // Keeping the decision but leaving out its merge counts as removing the originals.
  EXPECT_EQ(finish_pairing_merge(stored, pending(doc("S", "any"))).error().message,
            "Pairing merge originals cannot be changed or removed during review");

  // Finishing: title and content must equal the baseline; absent and empty titles agree.
  EXPECT_TRUE(finish_pairing_merge(stored, doc(std::nullopt, "reviewed")));
  EXPECT_TRUE(finish_pairing_merge(stored, doc("", "reviewed")));
  EXPECT_EQ(finish_pairing_merge(stored, doc(std::nullopt, "other")).error().message,
            "Review all pairing differences and save the draft before finishing the merge");
  // The content matches, but the baseline has no title, so "S" is a difference.
  EXPECT_FALSE(finish_pairing_merge(stored, doc("S", "reviewed")));
}

}  // namespace
}  // namespace tavlo::domain
