#pragma once
// A note's front matter (`Metadata`), the whole note as exchanged with the UI and kept in
// emergency drafts (`domain::NoteDocument`), its flattened options (`tocDepth`, `project`,
// `pinned`, `tavlo`) and the pending pairing decision kept under `tavlo`.
//
// Front matter as written: the option keys that are set, then `id`, `kind`, `title` and `date`
// when set, `updated_at`, then the keys this system does not declare, in the order they were
// read. Readers of the front matter and of the YAML note keep those undeclared keys
// (`NoteDocument::kept_front_matter`); the JSON forms never carry them. Kept keys read from a
// file are written back as the lines the file had, byte for byte, not from their values.
//
// The options and the `tavlo` records are read from gathered (generic) values, so the JSON and
// YAML forms share one set of rules; JSON errors then carry no path or position.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "domain/note_document.h"
#include "records/json/record_json.h"
#include "records/note/note_enums.h"
#include "records/read_error.h"
#include "records/record.h"
#include "records/yaml/yaml.h"

namespace tavlo::records {

template <>
struct RecordDescription<domain::PairingVersion> {
  static constexpr std::string_view record_name = "PairingVersion";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields() {
    using R = domain::PairingVersion;
    return std::make_tuple(optional("title", &R::title), required("content", &R::content));
  }
};

template <>
struct RecordDescription<domain::PairingMerge> {
  static constexpr std::string_view record_name = "PairingMerge";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields() {
    using R = domain::PairingMerge;
    return std::make_tuple(required("before", &R::before), required("shared", &R::shared),
                           required("baseline", &R::baseline));
  }
};

// `pairing_merge` and `pending_decision` are defaulted (not optional) so that the list form may
// leave them off at its end; both are still none when absent or null, and left out when none.
template <>
struct RecordDescription<domain::PendingDecision> {
  static constexpr std::string_view record_name = "PendingDecision";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields() {
    using R = domain::PendingDecision;
    return std::make_tuple(required("reason", &R::reason), required("detected_at", &R::detected_at),
                           defaulted("pairing_merge", &R::pairing_merge, WhenAbsent::leave_out));
  }
};

template <>
struct RecordDescription<domain::TavloNoteMetadata> {
  static constexpr std::string_view record_name = "TavloNoteMetadata";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields() {
    using R = domain::TavloNoteMetadata;
    return std::make_tuple(
        defaulted("pending_decision", &R::pending_decision, WhenAbsent::leave_out));
  }
};

// The front matter as read: every key optional, no validation beyond shape and type.
struct Metadata {
  std::optional<std::string> id;
  std::optional<domain::NoteKind> kind;
  std::optional<std::string> title;
  std::optional<std::string> date;
  std::optional<std::string> updated_at;
  domain::NoteOptions options;
  // Undeclared keys other than the options, in document order.
  yaml::GenericEntries kept;

  static constexpr std::string_view record_name = "Metadata";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields() {
    return std::make_tuple(optional("id", &Metadata::id), optional("kind", &Metadata::kind),
                           optional("title", &Metadata::title), optional("date", &Metadata::date),
                           optional("updated_at", &Metadata::updated_at));
  }
  static constexpr auto kept_keys() { return &Metadata::kept; }
};

// The own keys of a NoteDocument; what is left over holds the options and the kept keys.
struct NoteDocumentFields {
  std::string id;
  domain::NoteKind kind = domain::NoteKind::note;
  std::optional<std::string> title;
  std::optional<std::string> date;
  std::string content;
  std::string updated_at;
  yaml::GenericEntries kept;

  static constexpr std::string_view record_name = "NoteDocument";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields() {
    using R = NoteDocumentFields;
    return std::make_tuple(required("id", &R::id), required("kind", &R::kind),
                           optional("title", &R::title), optional("date", &R::date),
                           required("content", &R::content), required("updatedAt", &R::updated_at));
  }
  static constexpr auto kept_keys() { return &NoteDocumentFields::kept; }
};

// ---- reading ----

// The front matter between the marker lines. An empty text reads with every key unset. The
// common form this system writes is read by a cheap scan (scan_simple_note_metadata), anything
// else by the YAML parser (parse_note_metadata_yaml); both read the same values.
std::expected<Metadata, ReadError> note_metadata_from_yaml(std::string_view text);
std::expected<Metadata, ReadError> parse_note_metadata_yaml(std::string_view text);

// Takes the option entries ("tocDepth" or "toc_depth", "project", "pinned", "tavlo") out of
// `entries` and reads them; the other entries stay, in order. `base_path` prefixes error paths.
std::expected<domain::NoteOptions, ReadError> note_options_from_yaml(
    yaml::GenericEntries& entries, std::string_view base_path = {});

// The note records report a value with a local tag where any value was gathered (the reader's
// "invalid type: enum, expected any value") as "untagged and internally tagged enums do not
// support enum input"; other errors are left as they are.
void name_tagged_gather_failure(ReadError& error);

// A NoteDocument from the text of one YAML document (a mapping).
std::expected<domain::NoteDocument, ReadError> note_document_from_yaml(std::string_view text);
// The same from its own keys already read (the `document` of a stored save request).
std::expected<domain::NoteDocument, ReadError> note_document_from_fields(
    NoteDocumentFields fields, std::string_view base_path = {});

// A NoteDocument from a parsed JSON value (the `document` of `save_note`): an object whose
// undeclared keys other than the options are ignored.
std::expected<domain::NoteDocument, ReadError> note_document_from_json(const json::Value& value);

// The `tavlo` records from a gathered YAML value or a parsed JSON value.
std::expected<domain::TavloNoteMetadata, ReadError> tavlo_note_metadata_from_yaml(
    const yaml::GenericValue& value, std::string_view base_path = {});
std::expected<domain::TavloNoteMetadata, ReadError> tavlo_note_metadata_from_json(
    const json::Value& value);
std::expected<domain::PendingDecision, ReadError> pending_decision_from_yaml(
    const yaml::GenericValue& value, std::string_view base_path = {});
std::expected<domain::PendingDecision, ReadError> pending_decision_from_json(
    const json::Value& value);
std::expected<domain::PairingMerge, ReadError> pairing_merge_from_yaml(
    const yaml::GenericValue& value, std::string_view base_path = {});
std::expected<domain::PairingMerge, ReadError> pairing_merge_from_json(const json::Value& value);
std::expected<domain::PairingVersion, ReadError> pairing_version_from_yaml(
    const yaml::GenericValue& value, std::string_view base_path = {});
std::expected<domain::PairingVersion, ReadError> pairing_version_from_json(
    const json::Value& value);

// A parsed JSON value as a gathered value (object members in their sorted order).
yaml::GenericValue generic_from_json(const json::Value& value);

// ---- writing ----

// The kept entries of a front matter as NoteDocument::kept_front_matter holds them: each key's
// own lines of `source`, the front matter they were read from with its final line break, or the
// key written anew where its lines cannot stand alone (yaml::top_level_entry_sources).
std::string kept_front_matter_text(std::string_view source, const yaml::GenericEntries& entries);
// The kept entries written anew, as a YAML block mapping (read from a form other than a file).
std::string kept_front_matter_text(const yaml::GenericEntries& entries);

// Appends the option keys that are set to an open YAML mapping.
void note_options_to_yaml(yaml::OutNode& mapping, const domain::NoteOptions& options);

// The YAML text of a note's front matter (without the marker lines): the known keys, then the
// kept keys as the lines of kept_front_matter, or written anew when those lines would not read
// back as the same keys and values. Fails only when the kept front matter is not a YAML mapping.
Result<std::string> note_front_matter_to_yaml(const domain::NoteDocument& note);

// The YAML mapping of a NoteDocument as emergency drafts keep it: options, `id`, `kind`,
// `title` and `date` (null when unset), `content`, `updatedAt`, then the kept keys. The content
// is borrowed: `note` must outlive the node.
Result<yaml::OutNode> note_document_to_yaml_node(const domain::NoteDocument& note);

void note_kind_to_json(json::JsonWriter& w, domain::NoteKind kind);  // the member "kind"
// The member "tocDepth", only when set.
void toc_depth_to_json(json::JsonWriter& w, std::optional<std::uint8_t> depth);
// The option members that are set, in order.
void note_options_to_json(json::JsonWriter& w, const domain::NoteOptions& options);
void tavlo_note_metadata_to_json(json::JsonWriter& w, const domain::TavloNoteMetadata& tavlo);
void pairing_version_to_json(json::JsonWriter& w, const domain::PairingVersion& version);
// The members of a NoteDocument, for answers that flatten it into their own object.
void note_document_members_to_json(json::JsonWriter& w, const domain::NoteDocument& note);
std::string note_document_to_json(const domain::NoteDocument& note);
// A failure passes through unchanged.
Result<std::string> note_document_to_json(const Result<domain::NoteDocument>& note);

}  // namespace tavlo::records
