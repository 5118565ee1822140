/*
 * Keeps both versions of a note when an outside edit or a pairing leaves two of them, and merges
 * them where it can. Outside edits go through a three-way merge per field, and a conflict yields
 * the text of a separate note showing both alternatives. Pairing instead stores both versions in a
 * pending decision on the shared note. Readers of that decision go through note_pairing_merge,
 * which falls back to parsing the legacy body, and finish_pairing_merge checks later saves against
 * the merge so obtained.
 */
#include "domain/pairing_merge.h"

#include "domain/line_diff.h"

namespace tavlo::domain {
namespace {

constexpr std::string_view kPendingSuffix = " \xE2\x80\x94 pending decision";  // EM DASH
constexpr std::string_view kLegacyHeading = "## Before pairing\n\n";
constexpr std::string_view kLegacySeparator = "\n\n---\n\n## Shared Garden\n\n";
constexpr std::string_view kLegacyTitlePrefix = "**Title:** ";

std::string conflict_title(std::string_view edited_title) {
  std::string title(edited_title.empty() ? std::string_view("Untitled") : edited_title);
  title += kPendingSuffix;
  return title;
}

// Both views point into the text given to read_legacy_body, so legacy_merge copies them into
// strings that can outlive the note.
struct LegacySides {
  std::string_view before;
  std::string_view shared;
};

std::optional<LegacySides> read_legacy_body(std::string_view content) {
  if (!content.starts_with(kLegacyHeading)) return std::nullopt;
  const std::string_view rest = content.substr(kLegacyHeading.size());
  const std::size_t separator = rest.find(kLegacySeparator);
  if (separator == std::string_view::npos) return std::nullopt;
  LegacySides sides{rest.substr(0, separator), rest.substr(separator + kLegacySeparator.size())};
  // With a second separator in the shared part, the border between the two sides would be
  // ambiguous, so the body is not read as a legacy one.
  if (sides.shared.find(kLegacySeparator) != std::string_view::npos) return std::nullopt;
  // legacy_merge gives both sides the note's own title, so a side that opens with a title line of
  // its own is refused here.
  if (sides.before.starts_with(kLegacyTitlePrefix) || sides.shared.starts_with(kLegacyTitlePrefix))
    return std::nullopt;
  return sides;
}

std::optional<PairingMerge> legacy_merge(const NoteDocument& note) {
  const auto sides = read_legacy_body(note.content);
  if (!sides) return std::nullopt;
  PairingMerge merge;
  merge.before = PairingVersion{note.title, std::string(sides->before)};
  merge.shared = PairingVersion{note.title, std::string(sides->shared)};
  merge.baseline = merge.before;
  return merge;
}

}  // namespace

NoteText note_text_of(const NoteDocument& note) {
  return NoteText{note.title.value_or(""), note.content.str()};
}

std::optional<std::string> merge_text_three_way(std::string_view ancestor, std::string_view ours,
                                                std::string_view theirs) {
  // A side equal to the ancestor has no changes, so the other side wins whole. Only texts changed
  // differently on both sides reach the line merge. With ancestor "a", ours "a" and theirs "b",
  // the result is "b".
  if (ours == theirs || ancestor == theirs) return std::string(ours);
  if (ancestor == ours) return std::string(theirs);
  LineMerge merge = merge_lines_three_way(ancestor, ours, theirs);
  if (merge.conflict) return std::nullopt;
  return std::move(merge.text);
}

TextMergeOutcome title_alternatives_text(const NoteText& base, const NoteText& edited,
                                         const NoteText& outside) {
  auto title = merge_text_three_way(base.title, edited.title, outside.title);
  auto content = merge_text_three_way(base.content, edited.content, outside.content);
  // Both fields must merge for a merged result. If only one conflicts, the body below shows
  // alternatives for that field alone: a title conflict with mergeable content lists both titles
  // and then the merged content once.
  if (title && content) return MergedText{std::move(*title), std::move(*content)};

  std::string body =
      "Resolve these alternatives whenever you are ready. Keep either, combine them, or delete "
      "both.\n\n";
  if (!title) {
    body += "## Title alternatives\n\n### Tavlo\n\n";
    body += edited.title;
    body += "\n\n### Outside Tavlo\n\n";
    body += outside.title;
    body += "\n\n";
  }
  if (!content) {
    body += "## Tavlo\n\n";
    body += edited.content;
    body += "\n\n## Outside Tavlo\n\n";
    body += outside.content;
  } else {
    body += *content;
  }
  return ConflictText{conflict_title(edited.title), std::move(body)};
}

std::pair<std::string, std::string> pairing_note_title(const NoteText& edited,
                                                       std::string_view outside_text,
                                                       std::string_view error_text) {
  std::string body = "Outside metadata could not be read: ";
  body += error_text;
  body +=
      ". Both alternatives are saved below; resolve this whenever you are ready.\n\n## Tavlo\n\n";
  body += edited.content;
  body += "\n\n## Outside Tavlo (original bytes)\n\n";
  body += outside_text;
  return {conflict_title(edited.title), std::move(body)};
}

Result<NoteDocument> check_pairing_alternatives(NoteDocument local, NoteDocument shared,
                                                Timestamp now) {
  // The identity check comes before the moves below, so mismatched notes are refused before a
  // pending decision is built.
  if (local.id != shared.id || local.kind != shared.kind || local.date != shared.date)
    return fail("Pairing alternatives must identify the same note");
  PairingMerge merge;
  merge.before = PairingVersion{std::move(local.title), std::move(local.content).take()};
  merge.shared = PairingVersion{shared.title, shared.content.str()};
  // The baseline starts as the local version. finish_pairing_merge compares the finished note with
  // the baseline, while before and shared stay fixed as the originals.
  merge.baseline = merge.before;
  PendingDecision decision;
  decision.reason = PendingDecisionReason::pairing_without_common_base;
  decision.detected_at = format_rfc3339(now);
  decision.pairing_merge = std::move(merge);
  shared.options.tavlo = TavloNoteMetadata{std::move(decision)};
  shared.updated_at = format_rfc3339(now);
  return shared;
}

std::optional<PairingMerge> note_pairing_merge(const NoteDocument& note) {
  const PendingDecision* decision = pending_decision_of(note);
  if (!decision) return std::nullopt;
  // A merge stored in the decision takes precedence; the note's content is parsed only when there
  // is none.
  if (decision->pairing_merge) return decision->pairing_merge;
  return legacy_merge(note);
}

std::optional<std::pair<PairingVersion, PairingVersion>> pairing_sides(const NoteDocument& note) {
  auto merge = note_pairing_merge(note);
  if (!merge) return std::nullopt;
  return std::pair{std::move(merge->before), std::move(merge->shared)};
}

NoteDocument build_pairing_merge_draft(NoteDocument note) {
  const PendingDecision* decision = pending_decision_of(note);
  // A note whose decision already holds a merge is returned as it is, so running the upgrade twice
  // has no further effect.
  if (!decision || decision->pairing_merge) return note;
  auto merge = legacy_merge(note);
  if (!merge) return note;
  // Order matters here: legacy_merge has to parse the old body before this line replaces it, and
  // the shared text has to be copied out before the next line moves the merge away.
  note.content = merge->shared.content;
  note.options.tavlo->pending_decision->pairing_merge = std::move(merge);
  return note;
}

Result<> finish_pairing_merge(const NoteDocument& stored, const NoteDocument& incoming) {
  if (!pending_decision_of(stored)) return {};
  const auto merge = note_pairing_merge(stored);
  if (!merge) return {};
  // An incoming note that still has a decision is a draft save. It must carry a stored merge with
  // the same two originals, so a legacy note has to pass through build_pairing_merge_draft first.
  // The baseline is not compared, so a draft may change it.
  if (const PendingDecision* review = pending_decision_of(incoming)) {
    const auto& kept = review->pairing_merge;
    if (kept && kept->before == merge->before && kept->shared == merge->shared) return {};
    return fail("Pairing merge originals cannot be changed or removed during review");
  }
  // Without a decision the incoming note ends the merge, and its text must equal the stored
  // baseline. A missing title and an empty one count as equal.
  if (incoming.title.value_or("") == merge->baseline.title.value_or("") &&
      incoming.content == merge->baseline.content)
    return {};
  return fail("Review all pairing differences and save the draft before finishing the merge");
}

}  // namespace tavlo::domain
