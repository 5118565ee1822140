#pragma once
// The note as the domain rules see it: identity, kind, metadata, body and per-note options.
// Plain values; the rules in note_identity.h decide which combinations are acceptable.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

// A note's Markdown body: bytes of its own (possibly the end of a larger text it holds, as a note
// file's bytes after the front matter), or bytes it shares with a larger buffer that an owner
// keeps alive and never changes (a note taken from the saved note index views the mapped index
// file, so that a first listing of 50,000 notes copies none of their bodies). It reads as a
// std::string_view whichever it holds; a body about to change is made its own copy first (edit).
class NoteBody {
 public:
  NoteBody() = default;
  // Implicit, as the std::string it stands for: `note.content = text` keeps working.
  NoteBody(std::string text) noexcept : own_(std::move(text)) {}
  NoteBody(const char* text) : own_(text) {}
  NoteBody(std::string_view text) : own_(text) {}

  // The bytes of `text` from `from` on, kept in `text` as it is: a note read from its file keeps
  // the file's bytes, front matter and all, rather than move its body to their start.
  static NoteBody within(std::string text, std::size_t from) noexcept {
    NoteBody body(std::move(text));
    body.from_ = from < body.own_.size() ? from : body.own_.size();
    return body;
  }

  // The body `text`, which lies in bytes that `owner` keeps alive and unchanged.
  static NoteBody shared(std::shared_ptr<const void> owner, std::string_view text) {
    NoteBody body;
    body.owner_ = std::move(owner);
    body.shared_ = text;
    return body;
  }

  std::string_view view() const noexcept {
    return owner_ ? shared_ : std::string_view(own_.data() + from_, own_.size() - from_);
  }
  operator std::string_view() const noexcept { return view(); }
  const char* data() const noexcept { return view().data(); }
  std::size_t size() const noexcept { return view().size(); }
  bool empty() const noexcept { return view().empty(); }
  char operator[](std::size_t i) const noexcept { return view()[i]; }
  std::string_view::const_iterator begin() const noexcept { return view().begin(); }
  std::string_view::const_iterator end() const noexcept { return view().end(); }
  std::size_t find(std::string_view what, std::size_t from = 0) const noexcept {
    return view().find(what, from);
  }
  std::size_t find(char what, std::size_t from = 0) const noexcept {
    return view().find(what, from);
  }
  std::string_view substr(std::size_t at, std::size_t n = std::string_view::npos) const {
    return view().substr(at, n);
  }
  bool starts_with(std::string_view text) const noexcept { return view().starts_with(text); }
  bool ends_with(std::string_view text) const noexcept { return view().ends_with(text); }
  // The record readers' and writers' text form (any bytes are a body).
  std::string_view text() const noexcept { return view(); }
  static std::expected<NoteBody, std::string> from_text(std::string_view text) {
    return NoteBody(text);
  }
  // Whether the bytes are shared (NoteBody::shared), not its own.
  bool is_shared() const noexcept { return owner_ != nullptr; }

  // A copy of the bytes.
  std::string str() const { return std::string(view()); }
  // The bytes as a string of their own: moved out when they are, else copied.
  std::string take() && {
    if (owner_) return std::string(shared_);
    drop_head();
    return std::move(own_);
  }
  void clear() noexcept { *this = NoteBody(); }
  // The bytes to change in place, made its own first.
  std::string& edit() {
    if (owner_) {
      own_.assign(shared_);
      owner_.reset();
      shared_ = {};
    }
    drop_head();
    return own_;
  }

  friend bool operator==(const NoteBody& a, const NoteBody& b) noexcept {
    return a.view() == b.view();
  }
  friend bool operator==(const NoteBody& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const NoteBody& a, const std::string& b) noexcept { return a.view() == b; }
  friend bool operator==(const NoteBody& a, const char* b) noexcept {
    return a.view() == std::string_view(b);
  }

  // Written as its text (a template, so that this header needs no stream header).
  template <class Stream>
  friend auto operator<<(Stream& out, const NoteBody& body) -> decltype(out << std::string_view()) {
    return out << body.view();
  }

 private:
  // The bytes before from_ go, so that own_ holds the body alone.
  void drop_head() {
    if (from_ == 0) return;
    own_.erase(0, from_);
    from_ = 0;
  }

  std::string own_;
  std::size_t from_ = 0;               // the body is own_ from here on
  std::shared_ptr<const void> owner_;  // null: the bytes are own_ (from from_ on)
  std::string_view shared_;            // in bytes owner_ keeps
};

struct NoteDocument {
  NoteOptions options;
  std::string id;  // never trimmed or case-folded
  NoteKind kind = NoteKind::note;
  std::optional<std::string> title;
  std::optional<std::string> date;  // the daily date ("YYYY-MM-DD") of a daily note
  NoteBody content;                 // Markdown body without front matter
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
