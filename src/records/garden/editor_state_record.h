#pragma once
// "editor-state.yaml": per editor document, the saved cursor, whether its front matter is hidden
// and whether it is shown in reading mode.
//
//   cursors:
//     doc-a: 120
//   frontmatter_hidden: {}
//   reading_modes:
//     doc-a: true
//
// All three keys are always written, in that order; entries in ascending byte order of the
// document identity; an empty map as "{}". Reading: each key may be absent or an empty value
// (empty map), other keys are skipped, a key given twice is refused, and a document identity
// given twice within one map keeps its later value. A text without any document (an empty file,
// only comments) is refused with "EOF while parsing a value"; an empty document ("---") is the
// empty record.

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "domain/editor_state.h"
#include "records/read_error.h"
#include "records/record.h"
#include "records/yaml/reader.h"
#include "records/yaml/writer.h"

namespace tavlo::records {

using DocumentCursors = std::map<std::string, std::uint64_t>;
using DocumentFlags = std::map<std::string, bool>;

template <>
struct RecordDescription<domain::EditorStateRecord> {
  using R = domain::EditorStateRecord;
  static constexpr std::string_view record_name = "EditorStateRecord";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields() {
    return std::make_tuple(defaulted("cursors", &R::cursors),
                           defaulted("frontmatter_hidden", &R::frontmatter_hidden),
                           defaulted("reading_modes", &R::reading_modes));
  }
};

namespace yaml {
// Maps from document identity: a YAML mapping of text keys (or an empty value for none).
template <>
std::expected<DocumentCursors, ReadError> read_as<DocumentCursors>(Reader& r, std::size_t index);
template <>
std::expected<DocumentFlags, ReadError> read_as<DocumentFlags>(Reader& r, std::size_t index);
template <>
OutNode to_out<DocumentCursors>(const DocumentCursors& value);
template <>
OutNode to_out<DocumentFlags>(const DocumentFlags& value);
}  // namespace yaml

// Appends `key` and the flag map to a YAML mapping being built.
void document_flags_to_yaml(yaml::OutNode& mapping, std::string_view key,
                            const DocumentFlags& flags);

// The record as written in the file, before the editor-state rules rebuild it.
std::expected<domain::EditorStateRecord, ReadError> editor_state_record_from_yaml(
    std::string_view text);
std::string editor_state_record_to_yaml(const domain::EditorStateRecord& state);

// The file's text read and rebuilt through the editor-state rules; any failure is
// "Invalid editor-state.yaml: {reader's or rule's text}".
Result<domain::EditorStateRecord> editor_state_from_file_text(std::string_view text);

}  // namespace tavlo::records
