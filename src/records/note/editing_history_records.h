#pragma once
// The editor's history as it travels with a note: the history itself (`EditingHistory`), the
// last committed point of a note (`Checkpoint`), a save announced but not yet confirmed
// (`PendingWrite`), the file "editing-history/{}.yaml" holding both (`EditingHistoryFile`),
// the save request of `save_editing_note` (`SaveEditingNoteRequest`) and the answer of the
// editing commands (`EditingNote`).
//
// `state` and `titleState` are free JSON values: objects inside them are kept ordered by key,
// so they are written back in ascending key order whatever order the editor used.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "domain/note_document.h"
#include "records/json/record_json.h"
#include "records/note/note_document_records.h"
#include "records/note/revision_records.h"
#include "records/read_error.h"
#include "records/record.h"
#include "records/yaml/yaml.h"

namespace tavlo::records {

struct EditingHistory {
  std::string codec;  // the encoding of `state`; only "codemirror-history-v1" is saved
  json::Value state;
  std::optional<json::Value> title_state;
  std::int64_t recorded_at = 0;
  std::optional<std::int64_t> coarse_before;
  bool replaces_invalid = false;  // the history replaces an unreadable editing-history file

  static constexpr std::string_view record_name = "EditingHistory";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields() {
    using R = EditingHistory;
    return std::make_tuple(required("codec", &R::codec), required("state", &R::state),
                           optional("titleState", &R::title_state, WhenAbsent::leave_out),
                           defaulted("recordedAt", &R::recorded_at),
                           optional("coarseBefore", &R::coarse_before, WhenAbsent::leave_out),
                           defaulted("replacesInvalid", &R::replaces_invalid));
  }
  bool operator==(const EditingHistory&) const = default;
};

struct Checkpoint {
  std::string markdown;  // the whole note file as written: front matter and body
  std::optional<EditingHistory> editing_history;
  std::optional<domain::RevisionRef> revision;

  static constexpr std::string_view record_name = "Checkpoint";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields() {
    using R = Checkpoint;
    return std::make_tuple(required("markdown", &R::markdown),
                           optional("editingHistory", &R::editing_history),
                           optional("revision", &R::revision));
  }
  bool operator==(const Checkpoint&) const = default;
};

struct PendingWrite {
  std::optional<std::string> before;  // the file's whole text before the write; none: no file
  Checkpoint after;

  static constexpr std::string_view record_name = "PendingWrite";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields() {
    return std::make_tuple(optional("before", &PendingWrite::before),
                           required("after", &PendingWrite::after));
  }
  bool operator==(const PendingWrite&) const = default;
};

// Its messages name the type "struct Record".
struct EditingHistoryFile {
  std::optional<Checkpoint> committed;
  std::optional<PendingWrite> pending;

  static constexpr std::string_view record_name = "Record";
  static constexpr auto unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields() {
    return std::make_tuple(optional("committed", &EditingHistoryFile::committed),
                           optional("pending", &EditingHistoryFile::pending));
  }
  bool operator==(const EditingHistoryFile&) const = default;
};

struct SaveEditingNoteRequest {
  domain::NoteDocument document;
  std::optional<std::string> base_markdown;  // the file text the edit started from
  FileVersion expected;                      // the signature of `base_markdown`
  std::optional<EditingHistory> editing_history;
  std::optional<std::string> restore_from;  // revision identity of the version restored

  bool operator==(const SaveEditingNoteRequest&) const = default;
};

// The YAML form of a save request as read, before its document's options are read.
struct StoredSaveEditingNoteRequest {
  NoteDocumentFields document;
  std::optional<std::string> base_markdown;
  FileVersion expected;
  std::optional<EditingHistory> editing_history;
  std::optional<std::string> restore_from;

  static constexpr std::string_view record_name = "SaveEditingNoteRequest";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields() {
    using R = StoredSaveEditingNoteRequest;
    return std::make_tuple(
        required("document", &R::document), optional("baseMarkdown", &R::base_markdown),
        required("expected", &R::expected), optional("editingHistory", &R::editing_history),
        optional("restoreFrom", &R::restore_from, WhenAbsent::leave_out));
  }
};

// The answer of `open_editing_note` and `save_editing_note`.
struct EditingNote {
  domain::NoteDocument document;
  FileVersion file_version;
  std::optional<EditingHistory> editing_history;
  std::optional<std::string> base_markdown;
  std::optional<std::string> notice;  // a message for the user about the opened or saved note

  bool operator==(const EditingNote&) const = default;
};

// ---- YAML ----

std::expected<EditingHistory, ReadError> editing_history_from_yaml(std::string_view text);
std::expected<Checkpoint, ReadError> checkpoint_from_yaml(std::string_view text);
std::expected<PendingWrite, ReadError> pending_write_from_yaml(std::string_view text);
// An empty text is a file with nothing committed and nothing pending.
std::expected<EditingHistoryFile, ReadError> editing_history_file_from_yaml(std::string_view text);
// The stored file: exactly one YAML document; an empty text (or only comments) is an error.
std::expected<EditingHistoryFile, ReadError> editing_history_file_from_stored_yaml(
    std::string_view text);
std::string editing_history_file_to_yaml(const EditingHistoryFile& file);
// The same text handed to `sink` a piece at a time (yaml::emit_yaml_in_pieces): a record with a
// pending write, up to three notes long, is written out without being held whole.
void editing_history_file_to_yaml_in_pieces(const EditingHistoryFile& file,
                                            const yaml::TextSink& sink);
// The text of EditingHistoryFile{checkpoint, none} (a save's committed record), written from the
// checkpoint where it is, without a copy of it.
std::string committed_record_to_yaml(const Checkpoint& checkpoint);
std::string checkpoint_to_yaml(const Checkpoint& checkpoint);
// Appends the key "editingHistory" with the history's mapping, or null; its texts are borrowed
// (`history` must outlive `mapping`).
void editing_history_to_yaml(yaml::OutNode& mapping, const std::optional<EditingHistory>& history);

std::expected<SaveEditingNoteRequest, ReadError> save_editing_note_request_from_yaml(
    std::string_view text);
// Reads the document's options out of a request read in its stored form.
std::expected<SaveEditingNoteRequest, ReadError> save_editing_note_request_from_stored(
    StoredSaveEditingNoteRequest stored, std::string_view base_path = {});
// The request's mapping: `document`, `baseMarkdown` (null when none), `expected`,
// `editingHistory` (null when none), `restoreFrom` only when present. The note's text, the base
// and the history's texts are borrowed: `request` must outlive the node.
Result<yaml::OutNode> save_editing_note_request_to_yaml_node(const SaveEditingNoteRequest& request);

// ---- JSON ----

// None for a JSON null. An object, or an array of 2 to 6 values in key order.
std::expected<std::optional<EditingHistory>, ReadError> editing_history_from_json(
    const json::Value& value);
// An object, or an array of 4 or 5 values in key order (`restoreFrom` may be left off).
std::expected<SaveEditingNoteRequest, ReadError> save_editing_note_request_from_json(
    const json::Value& value);
// The same, taking the note's texts (the document's content, the base, the editor history's
// document) out of `value` instead of copying them; `value` is left without them.
std::expected<SaveEditingNoteRequest, ReadError> save_editing_note_request_from_json(
    json::Value&& value);
// The member "editingHistory": the history's object, or null.
void editing_history_to_json(json::JsonWriter& w, const std::optional<EditingHistory>& history);
// The note's members, then "fileVersion", "editingHistory", "baseMarkdown", "notice".
void editing_note_members_to_json(json::JsonWriter& w, const EditingNote& note);
std::string editing_note_to_json(const EditingNote& note);
Result<std::string> editing_note_to_json(const Result<EditingNote>& note);

// The text whose digest names a reconcile copy: the compact JSON array of the note id, the
// request's base text, the file text found on disk, the title and the content (null for none).
std::string reconcile_key_to_json(std::string_view id, const std::optional<std::string>& base,
                                  const std::optional<std::string>& file_text,
                                  const std::optional<std::string>& title,
                                  std::string_view content);

}  // namespace tavlo::records
