#pragma once
// Saved versions of a note: one manifest entry (`domain::RevisionRef`), the whole
// "manifest.yaml" (a sequence of entries, oldest first), the file text a save expects to find
// (`FileVersion`) and the version summary the UI lists (`NoteVersionSummary`).

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "domain/revision_ref.h"
#include "records/json/record_json.h"
#include "records/note/note_enums.h"
#include "records/read_error.h"
#include "records/record.h"
#include "records/yaml/yaml.h"

namespace tavlo::records {

template <>
struct RecordDescription<domain::RevisionRef> {
  static constexpr std::string_view record_name = "RevisionRef";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields() {
    using R = domain::RevisionRef;
    return std::make_tuple(
        required("revision", &R::revision), required("recordedAt", &R::recorded_at),
        required("protected", &R::is_protected), defaulted("boundary", &R::boundary),
        optional("source", &R::source, WhenAbsent::leave_out));
  }
};

// The version of a note file a save expects: the lower-case hex BLAKE3 digest of the file's
// whole text, none when there was no file.
struct FileVersion {
  std::optional<std::string> signature;

  static constexpr std::string_view record_name = "FileVersion";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields() {
    return std::make_tuple(optional("signature", &FileVersion::signature));
  }
  bool operator==(const FileVersion&) const = default;
};

// One saved version as the UI sees it: the manifest entry, then the version's text.
struct NoteVersionSummary {
  std::string revision;
  std::int64_t recorded_at = 0;  // milliseconds since the Unix epoch
  bool is_protected = false;
  bool boundary = false;
  std::optional<domain::RevisionSource> source;
  std::string title;
  std::string content;

  static constexpr std::string_view record_name = "NoteVersionSummary";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields() {
    using R = NoteVersionSummary;
    return std::make_tuple(
        required("revision", &R::revision), required("recordedAt", &R::recorded_at),
        required("protected", &R::is_protected), required("boundary", &R::boundary),
        optional("source", &R::source, WhenAbsent::leave_out), required("title", &R::title),
        required("content", &R::content));
  }
  bool operator==(const NoteVersionSummary&) const = default;
};

NoteVersionSummary note_version_summary(const domain::RevisionRef& ref, std::string title,
                                        std::string content);

// ---- YAML ----

std::expected<domain::RevisionRef, ReadError> revision_ref_from_yaml(std::string_view text);
std::string revision_ref_to_yaml(const domain::RevisionRef& ref);
// The text of "manifest.yaml"; an empty text is an empty list.
std::expected<std::vector<domain::RevisionRef>, ReadError> revision_refs_from_yaml_str(
    std::string_view text);
std::string revision_refs_to_yaml(std::span<const domain::RevisionRef> refs);
std::expected<FileVersion, ReadError> file_version_from_yaml(std::string_view text);

// True when an entry's `revision` is not exactly 64 hexadecimal digits (either case).
bool has_invalid_revision_identity(std::span<const domain::RevisionRef> refs);

// ---- JSON ----

std::expected<FileVersion, ReadError> file_version_from_json(const json::Value& value);
// The member "fileVersion": {"signature": text or null}.
void file_version_to_json(json::JsonWriter& w, const FileVersion& version);
// The member "source", only when present.
void revision_source_to_json(json::JsonWriter& w, std::optional<domain::RevisionSource> source);
std::string revision_ref_to_json(const domain::RevisionRef& ref);
std::string revision_refs_to_json(std::span<const domain::RevisionRef> refs);
std::string note_version_summary_to_json(const NoteVersionSummary& summary);
std::string note_version_summaries_to_json(std::span<const NoteVersionSummary> summaries);
// The answer of listing a note's versions: {"versions": the summaries, "damaged": one text per
// damaged version file, naming it and where its bytes were kept}.
std::string note_versions_listing_to_json(std::span<const NoteVersionSummary> versions,
                                          std::span<const std::string> damaged);

}  // namespace tavlo::records
