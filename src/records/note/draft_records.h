#pragma once
// Records that protect unfinished writing, kept in the application-data directory: an entry of
// the scoped-write journal ("scoped-write-journal/{}-{}.yaml") and an emergency draft
// ("emergency-drafts/{}.yaml"). Both refuse undeclared keys, and a text holding no document
// fails with "EOF while parsing a value".

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "records/note/editing_history_records.h"
#include "records/read_error.h"
#include "records/record.h"

namespace tavlo::records {

inline constexpr std::uint8_t kEmergencyDraftVersion = 1;

struct ScopedWriteJournal {
  std::string folder_id;      // the scoped folder written into
  std::string path;           // folder-relative path of the file being replaced
  std::string temporary;      // folder-relative path of the sibling holding the new content
  std::string backup;         // folder-relative path of the sibling holding the old content
  std::string expected_hash;  // lower-case hex BLAKE3 of the new content

  static constexpr std::string_view record_name = "ScopedWriteJournal";
  static constexpr auto unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields() {
    using R = ScopedWriteJournal;
    return std::make_tuple(required("folderId", &R::folder_id), required("path", &R::path),
                           required("temporary", &R::temporary), required("backup", &R::backup),
                           required("expectedHash", &R::expected_hash));
  }
  bool operator==(const ScopedWriteJournal&) const = default;
};

struct EmergencyDraft {
  std::uint8_t version = kEmergencyDraftVersion;  // read as stored; callers refuse other values
  std::string garden_locator;
  std::optional<std::string> garden_root_id;
  SaveEditingNoteRequest request;

  bool operator==(const EmergencyDraft&) const = default;
};

// The YAML form of a draft as read, before the document's options are read.
struct StoredEmergencyDraft {
  std::uint8_t version = 0;
  std::string garden_locator;
  std::optional<std::string> garden_root_id;
  StoredSaveEditingNoteRequest request;

  static constexpr std::string_view record_name = "EmergencyDraft";
  static constexpr auto unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields() {
    using R = StoredEmergencyDraft;
    return std::make_tuple(required("version", &R::version),
                           required("gardenLocator", &R::garden_locator),
                           optional("gardenRootId", &R::garden_root_id, WhenAbsent::leave_out),
                           required("request", &R::request));
  }
};

std::expected<ScopedWriteJournal, ReadError> scoped_write_journal_from_yaml(std::string_view text);
inline std::expected<ScopedWriteJournal, ReadError> scoped_write_journal_from_yaml_str(
    std::string_view text) {
  return scoped_write_journal_from_yaml(text);
}
std::string scoped_write_journal_to_yaml(const ScopedWriteJournal& journal);
// "{digest of folder id}-{digest of path}.yaml".
std::string scoped_write_journal_file_name(std::string_view folder_id, std::string_view path);

std::expected<EmergencyDraft, ReadError> emergency_draft_from_yaml(std::string_view text);
// `version` 1, `gardenLocator`, `gardenRootId` only when known, then `request`. Fails only when
// the note's kept front matter is not a YAML mapping.
Result<std::string> emergency_draft_to_yaml(const EmergencyDraft& draft);
// The same for the draft of `request` with the given locator and root id, written from where
// the request is: a note-sized request is not copied into a draft to be written.
Result<std::string> emergency_draft_to_yaml(std::string_view garden_locator,
                                            const std::optional<std::string>& garden_root_id,
                                            const SaveEditingNoteRequest& request);
// "{digest of note id}.yaml".
std::string emergency_draft_file_name(std::string_view note_id);

}  // namespace tavlo::records
