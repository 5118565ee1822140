/*
 * Reads and writes the editing history, its checkpoint file, save requests and editing answers as
 * YAML and JSON. Plain records use the generic readers; requests pass through an intermediate
 * struct first, because their document needs its own conversion, which can fail. On the YAML side,
 * nodes borrow the long texts of their source, so the source must outlive the node until it is
 * emitted. On the JSON side, short arrays are padded to full length before reading, and an rvalue
 * request has its long texts moved around the reader instead of copied through it.
 */
#include "records/note/editing_history_records.h"

#include <utility>

#include "records/note/record_fields.h"

namespace tavlo::records {

namespace {

// Positions in the array form, which must follow the number and order of
// `EditingHistory::fields()`. The padding in `editing_history_from_json` depends on this.
constexpr std::size_t kEditingHistoryValues = 6;
constexpr std::size_t kEditingHistoryRequiredValues = 2;
constexpr std::size_t kRequestValues = 5;
// Counts array positions, not required keys: `baseMarkdown` and `editingHistory` may be absent
// from an object but still take a place in an array. Only the last field, `restoreFrom`, can be
// left off.
constexpr std::size_t kRequestRequiredValues = 4;

using note_fields::join_path;
using note_fields::key_node;

// The request as its JSON reader sees it first: the document and the history stay parsed
// values, read afterwards by their own readers (both have forms the generic reader lacks).
struct JsonSaveEditingNoteRequest {
  json::Value document;
  std::optional<std::string> base_markdown;
  FileVersion expected;
  std::optional<json::Value> editing_history;
  std::optional<std::string> restore_from;

  static constexpr std::string_view record_name = "SaveEditingNoteRequest";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields() {
    using R = JsonSaveEditingNoteRequest;
    // The array form is read in this order, so `restoreFrom` has to stay last for the padding of a
    // four-value request to land on it.
    return std::make_tuple(
        required("document", &R::document), optional("baseMarkdown", &R::base_markdown),
        required("expected", &R::expected), optional("editingHistory", &R::editing_history),
        optional("restoreFrom", &R::restore_from));
  }
};

}  // namespace

// ---------------------------------------------------------------- YAML

std::expected<EditingHistory, ReadError> editing_history_from_yaml(std::string_view text) {
  return yaml::read_yaml<EditingHistory>(text);
}

std::expected<Checkpoint, ReadError> checkpoint_from_yaml(std::string_view text) {
  return yaml::read_yaml<Checkpoint>(text);
}

std::expected<PendingWrite, ReadError> pending_write_from_yaml(std::string_view text) {
  return yaml::read_yaml<PendingWrite>(text);
}

std::expected<EditingHistoryFile, ReadError> editing_history_file_from_yaml(std::string_view text) {
  return yaml::read_yaml<EditingHistoryFile>(text);
}

std::expected<EditingHistoryFile, ReadError> editing_history_file_from_stored_yaml(
    std::string_view text) {
  return yaml::read_yaml<EditingHistoryFile>(text, yaml::EmptyText::eof_error);
}

namespace {

// The value of the mapping entry `key` in a mapping the record writer made.
yaml::OutNode* value_of(yaml::OutNode& mapping, std::string_view key) {
  // Returns the first match as a pointer into `entries`, so adding or removing entries can
  // invalidate it.
  for (auto& [name, value] : mapping.entries) {
    if (name.text() == key) return &value;
  }
  // Null means the record writer made no entry for this key, as may happen for an absent optional.
  return nullptr;
}

}  // namespace

namespace {

// Both the whole-string and the piecewise emitter start from this node, so the alias is used in
// either output. The node must not outlive `file`.
yaml::OutNode editing_history_file_node(const EditingHistoryFile& file) {
  // The record's texts are borrowed: it is in hand until the document is made.
  yaml::OutNode root = yaml::to_out_borrowing(file);
  // A pending write whose text before is the committed text (every save from the editor but the
  // first) names that text by an alias instead of writing it twice: the record reads back the
  // same, and the intent every save writes durably is a note's length shorter.
  if (file.committed && file.pending && file.pending->before &&
      *file.pending->before == file.committed->markdown) {
    // Views a string literal, so the name stays valid after this function returns.
    constexpr std::string_view kCommittedText = "committed";
    // The lookups are dereferenced without a test because the condition above has established that
    // `committed`, `pending` and `before` all hold values, and `markdown` is a required field.
    yaml::OutNode& markdown = *value_of(*value_of(root, "committed"), "markdown");
    yaml::OutNode& before = *value_of(*value_of(root, "pending"), "before");
    // YAML needs an anchor to come before its alias. That holds because `committed` is declared
    // ahead of `pending` in `EditingHistoryFile::fields()`; swapping them would break the written
    // text.
    markdown.anchor = kCommittedText;
    // Written raw so that the asterisk remains YAML syntax. As a text scalar it would read back as
    // the literal string "*committed".
    before = yaml::OutNode::raw_scalar("*" + std::string(kCommittedText));
  }
  return root;
}

}  // namespace

std::string editing_history_file_to_yaml(const EditingHistoryFile& file) {
  return yaml::emit_yaml(editing_history_file_node(file));
}

void editing_history_file_to_yaml_in_pieces(const EditingHistoryFile& file,
                                            const yaml::TextSink& sink) {
  yaml::emit_yaml_in_pieces(editing_history_file_node(file), sink);
}

std::string committed_record_to_yaml(const Checkpoint& checkpoint) {
  // An empty record supplies the rest of the mapping, so `pending` appears just as the record
  // writer gives it for an absent value. Only the `committed` entry is then put in.
  yaml::OutNode root = yaml::to_out(EditingHistoryFile{});
  yaml::OutNode committed = yaml::to_out_borrowing(checkpoint);
  if (yaml::OutNode* absent = value_of(root, "committed")) {
    *absent = std::move(committed);
  } else {
    // Left out when absent: the first field.
    root.entries.emplace(root.entries.begin(), key_node("committed"), std::move(committed));
  }
  return yaml::emit_yaml(root);
}

std::string checkpoint_to_yaml(const Checkpoint& checkpoint) {
  return yaml::emit_yaml(yaml::to_out_borrowing(checkpoint));
}

void editing_history_to_yaml(yaml::OutNode& mapping, const std::optional<EditingHistory>& history) {
  mapping.entries.emplace_back(key_node("editingHistory"), yaml::to_out_borrowing(history));
}

std::expected<SaveEditingNoteRequest, ReadError> save_editing_note_request_from_stored(
    StoredSaveEditingNoteRequest stored, std::string_view base_path) {
  SaveEditingNoteRequest request;
  // The document is the one part that needs converting and can fail. The other members have the
  // same types in both structs and are moved across, which avoids copying note-sized texts.
  request.document = TAVLO_TRY(
      note_document_from_fields(std::move(stored.document), join_path(base_path, "document")));
  request.base_markdown = std::move(stored.base_markdown);
  request.expected = std::move(stored.expected);
  request.editing_history = std::move(stored.editing_history);
  request.restore_from = std::move(stored.restore_from);
  return request;
}

std::expected<SaveEditingNoteRequest, ReadError> save_editing_note_request_from_yaml(
    std::string_view text) {
  auto stored = yaml::read_yaml<StoredSaveEditingNoteRequest>(text);
  if (!stored) name_tagged_gather_failure(stored.error());
  // No base path is given because the request is the whole YAML text here; an emergency draft
  // passes "request" instead.
  return save_editing_note_request_from_stored(TAVLO_TRY(std::move(stored)));
}

Result<yaml::OutNode> save_editing_note_request_to_yaml_node(
    const SaveEditingNoteRequest& request) {
  // Done first because it can fail, so an error returns before any entry is added.
  yaml::OutNode document = TAVLO_TRY(note_document_to_yaml_node(request.document));
  yaml::OutNode mapping;
  mapping.kind = yaml::OutNode::Kind::map;
  mapping.entries.emplace_back(key_node("document"), std::move(document));
  mapping.entries.emplace_back(key_node("baseMarkdown"),
                               yaml::to_out_borrowing(request.base_markdown));
  mapping.entries.emplace_back(key_node("expected"), yaml::to_out(request.expected));
  editing_history_to_yaml(mapping, request.editing_history);
  // Left out when absent, unlike `baseMarkdown` and `editingHistory`, whose keys are written
  // either way.
  if (request.restore_from) {
    mapping.entries.emplace_back(key_node("restoreFrom"), yaml::to_out(*request.restore_from));
  }
  return mapping;
}

// ---------------------------------------------------------------- JSON

std::expected<std::optional<EditingHistory>, ReadError> editing_history_from_json(
    const json::Value& value) {
  // A null is a successful read of no history, kept distinct from a failed read, which returns an
  // error.
  if (value.is_null()) return std::optional<EditingHistory>{};
  std::expected<EditingHistory, ReadError> read;
  const std::size_t length = value.is_array() ? value.as_array().size() : 0;
  // Only arrays of 2 to 5 values are padded. Six values are already complete, and other lengths go
  // to the generic reader unchanged, as do values that are not arrays.
  if (value.is_array() && length >= kEditingHistoryRequiredValues &&
      length < kEditingHistoryValues) {
    // The trailing values may be left off; they take their absent values.
    static const json::Value kAbsent[kEditingHistoryValues] = {
        json::Value(), json::Value(),     json::Value(), json::Value(std::uint64_t{0}),
        json::Value(), json::Value(false)};
    json::Array padded = value.as_array();
    // The index is the field's position, so the fillers line up with the missing fields. An array
    // of 4 gains null for `coarseBefore` and false for `replacesInvalid`. The first two fillers
    // are never reached and only keep the positions aligned.
    for (std::size_t k = length; k < kEditingHistoryValues; ++k) padded.push_back(kAbsent[k]);
    read = json::from_value<EditingHistory>(json::Value(std::move(padded)));
  } else {
    read = json::from_value<EditingHistory>(value);
  }
  return std::optional<EditingHistory>(TAVLO_TRY(std::move(read)));
}

std::expected<SaveEditingNoteRequest, ReadError> save_editing_note_request_from_json(
    const json::Value& value) {
  std::expected<JsonSaveEditingNoteRequest, ReadError> read;
  // Only exactly four values are padded, on a copy since `value` is const. Any other length is
  // passed on as it is.
  if (value.is_array() && value.as_array().size() == kRequestRequiredValues) {
    json::Array padded = value.as_array();
    padded.emplace_back();  // `restoreFrom` left off
    read = json::from_value<JsonSaveEditingNoteRequest>(json::Value(std::move(padded)));
  } else {
    read = json::from_value<JsonSaveEditingNoteRequest>(value);
  }
  JsonSaveEditingNoteRequest fields = TAVLO_TRY(std::move(read));
  SaveEditingNoteRequest request;
  request.document = TAVLO_TRY(note_document_from_json(fields.document));
  request.base_markdown = std::move(fields.base_markdown);
  request.expected = std::move(fields.expected);
  // A JSON null that arrives here as a held value still ends as no history, through the null case
  // of `editing_history_from_json`.
  if (fields.editing_history) {
    request.editing_history = TAVLO_TRY(editing_history_from_json(*fields.editing_history));
  }
  request.restore_from = std::move(fields.restore_from);
  return request;
}

namespace {

// The string under `key` of the object `value`, taken out and left empty (an empty string reads
// as the same kind of value, so the reader answers as it would with the text in place).
std::optional<std::string> take_text(json::Value* value, std::string_view key) {
  // Accepts a null pointer, so the result of a `find` can be passed straight in.
  if (value == nullptr || !value->is_object()) return std::nullopt;
  json::Value* text = value->as_object().find(key);
  // A value of the wrong type is left untouched, so the reader still sees it as it was given.
  if (text == nullptr || !text->is_string()) return std::nullopt;
  return std::exchange(text->as_string(), {});
}

}  // namespace

std::expected<SaveEditingNoteRequest, ReadError> save_editing_note_request_from_json(
    json::Value&& value) {
  // Optionals tell a text that was taken but empty from one that was never taken; only taken texts
  // are put back below.
  std::optional<std::string> content, base, doc;
  if (value.is_object()) {
    json::Object& request = value.as_object();
    content = take_text(request.find("document"), "content");
    base = take_text(&value, "baseMarkdown");
    // Texts are taken only from the object forms. A history given as an array, or a whole request
    // given as one, keeps its texts and has them copied by the reader.
    if (json::Value* history = request.find("editingHistory");
        history != nullptr && history->is_object()) {
      doc = take_text(history->as_object().find("state"), "doc");
    }
  }
  // The const overload reads the request with empty strings where the texts were, and the lines
  // below put them back. If it fails, the taken texts are gone with this call, so `value` cannot
  // be used for a second attempt.
  SaveEditingNoteRequest request =
      TAVLO_TRY(save_editing_note_request_from_json(std::as_const(value)));
  if (content) request.document.content = std::move(*content);
  if (base) request.base_markdown = std::move(*base);
  // Safe to dereference at each step: `doc` is set only when the history was an object whose
  // `state` was an object with a string under "doc", and the successful read carried that key
  // over.
  if (doc) *request.editing_history->state.as_object().find("doc") = json::Value(std::move(*doc));
  return request;
}

void editing_history_to_json(json::JsonWriter& w, const std::optional<EditingHistory>& history) {
  w.key("editingHistory");
  json::write(w, history);
}

void editing_note_members_to_json(json::JsonWriter& w, const EditingNote& note) {
  // Writes members without braces, so the caller must already have an object open in `w` and must
  // close it, as `editing_note_to_json` does.
  note_document_members_to_json(w, note.document);
  file_version_to_json(w, note.file_version);
  editing_history_to_json(w, note.editing_history);
  w.key("baseMarkdown");
  json::write(w, note.base_markdown);
  w.key("notice");
  json::write(w, note.notice);
}

std::string editing_note_to_json(const EditingNote& note) {
  json::JsonWriter w;
  w.begin_object();
  editing_note_members_to_json(w, note);
  w.end_object();
  return w.take();
}

Result<std::string> editing_note_to_json(const Result<EditingNote>& note) {
  // Returns the note's error first, so the dereference below is reached only when there is a
  // value.
  TAVLO_TRY(status_of(note));
  return editing_note_to_json(*note);
}

std::string reconcile_key_to_json(std::string_view id, const std::optional<std::string>& base,
                                  const std::optional<std::string>& file_text,
                                  const std::optional<std::string>& title,
                                  std::string_view content) {
  json::JsonWriter w;
  // The array form keeps neighbouring texts apart: "ab" with "c" differs from "a" with "bc", and
  // null differs from an empty text. The order is part of the key, so changing it would change the
  // digest for the same input.
  w.begin_array();
  w.value(id);
  json::write(w, base);
  json::write(w, file_text);
  json::write(w, title);
  w.value(content);
  w.end_array();
  return w.take();
}

}  // namespace tavlo::records
