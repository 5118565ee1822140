#pragma once
// Two unreconciled versions of one note: the three-way merge of an outside edit with its
// conflict note, the pending pairing decision, the legacy pending-decision body, and the checks
// a save must pass while a decision is pending and when it is finished.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/error.h"
#include "base/time.h"
#include "domain/note_document.h"

namespace tavlo::domain {

struct NoteText {
  std::string title;  // the note's title, or empty when it has none
  std::string content;
};

// The note's title (empty when absent) and content.
NoteText note_text_of(const NoteDocument& note);

struct MergedText {
  std::string title;
  std::string content;
  bool operator==(const MergedText&) const = default;
};

// A separate note that shows both alternatives.
struct ConflictText {
  std::string title;
  std::string body;
  bool operator==(const ConflictText&) const = default;
};

using TextMergeOutcome = std::variant<MergedText, ConflictText>;

// The merged text when the changes of `ours` and `theirs` against `ancestor` do not conflict.
std::optional<std::string> merge_text_three_way(std::string_view ancestor, std::string_view ours,
                                                std::string_view theirs);

// Merges the editor's text and the outside text against the editing base, title and content
// separately; any conflict gives the conflict note instead.
TextMergeOutcome title_alternatives_text(const NoteText& base, const NoteText& edited,
                                         const NoteText& outside);

// The conflict note (title, body) for an outside file whose front matter could not be read.
std::pair<std::string, std::string> pairing_note_title(const NoteText& edited,
                                                       std::string_view outside_text,
                                                       std::string_view error_text);

// The shared note carrying a pending decision that keeps both versions; `now` is stamped as the
// detection and update time.
Result<NoteDocument> check_pairing_alternatives(NoteDocument local, NoteDocument shared,
                                                Timestamp now);

// The merge of a note's pending decision, read from its legacy body when the decision has none.
std::optional<PairingMerge> note_pairing_merge(const NoteDocument& note);

// The two sides (before pairing, shared) of a note's pending decision.
std::optional<std::pair<PairingVersion, PairingVersion>> pairing_sides(const NoteDocument& note);

// Upgrades a note whose pending decision is still in the legacy body: the content becomes the
// shared text and the merge is stored in the decision. Any other note comes back unchanged.
NoteDocument build_pairing_merge_draft(NoteDocument note);

// Whether `incoming` may replace `stored` while, or when finishing, a pending decision.
Result<> finish_pairing_merge(const NoteDocument& stored, const NoteDocument& incoming);

}  // namespace tavlo::domain
