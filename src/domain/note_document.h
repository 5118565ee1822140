#pragma once
// The note as the domain rules see it: identity, kind, metadata, body and per-note options.
// Plain values; the rules in note_identity.h decide which combinations are acceptable.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavlo::domain {

enum class NoteKind { daily, note };

// "daily" or "note": the only text forms of a kind.
constexpr std::string_view note_kind_name(NoteKind kind) {
  return kind == NoteKind::daily ? "daily" : "note";
}

enum class PendingDecisionReason { pairing_without_common_base };

// One version of a note kept while a pairing decision is pending.
struct PairingVersion {
  std::optional<std::string> title;  // absent and empty are different values here
  std::string content;

  bool operator==(const PairingVersion&) const = default;
};

struct PairingMerge {
  PairingVersion before;    // the local note before pairing; fixed during review
  PairingVersion shared;    // the note from the shared Garden; fixed during review
  PairingVersion baseline;  // the reviewed result; the finishing save must equal it

  bool operator==(const PairingMerge&) const = default;
};

struct PendingDecision {
  PendingDecisionReason reason = PendingDecisionReason::pairing_without_common_base;
  std::string detected_at;                    // RFC 3339 text
  std::optional<PairingMerge> pairing_merge;  // absent: read from a legacy body

  bool operator==(const PendingDecision&) const = default;
};

struct TavloNoteMetadata {
  std::optional<PendingDecision> pending_decision;

  bool operator==(const TavloNoteMetadata&) const = default;
};

struct NoteOptions {
  std::optional<std::uint8_t> toc_depth;  // table-of-contents depth; 1 to 6 when valid
  bool project = false;
  bool pinned = false;
  std::optional<TavloNoteMetadata> tavlo;

  bool operator==(const NoteOptions&) const = default;
};

// How a note's file spells its text, so that a save writes the file the way another editor left
// it. Files Tavlo creates have neither.
struct NoteFileStyle {
  bool byte_order_mark = false;  // the file begins with the UTF-8 byte-order mark
  bool crlf = false;             // its first line ends with CR LF: every line of it is written so

  bool operator==(const NoteFileStyle&) const = default;
};

struct NoteDocument {
  NoteOptions options;
  std::string id;  // never trimmed or case-folded
  NoteKind kind = NoteKind::note;
  std::optional<std::string> title;
  std::optional<std::string> date;  // the daily date ("YYYY-MM-DD") of a daily note
  std::string content;              // Markdown body without front matter
  std::string updated_at;           // RFC 3339 text, kept as received
  // Front-matter keys this system does not declare (written by other tools or by hand), as a
  // YAML block mapping in their original order: from a file, each key's own lines as the file
  // had them (comments included), so writing them back after the known keys changes no byte of
  // them. Empty when there are none.
  std::string kept_front_matter;
  // The style of the file the note was read from; like kept_front_matter, never in the JSON or
  // YAML forms, so a save takes it from the stored file.
  NoteFileStyle file_style;

  bool operator==(const NoteDocument&) const = default;
};

// The pending decision of a note, or null when it has none.
inline const PendingDecision* pending_decision_of(const NoteDocument& note) {
  const auto& tavlo = note.options.tavlo;
  return tavlo && tavlo->pending_decision ? &*tavlo->pending_decision : nullptr;
}

}  // namespace tavlo::domain
