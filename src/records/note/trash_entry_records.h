#pragma once
// The trash entry ("entry.yaml" beside a trashed note; the answer of `trash_note` and the
// elements of `list_trash`). Every key is required; undeclared keys are skipped.

#include <expected>
#include <string>
#include <string_view>
#include <tuple>

#include "domain/trash_rules.h"
#include "records/json/record_json.h"
#include "records/note/note_enums.h"
#include "records/read_error.h"
#include "records/record.h"
#include "records/yaml/yaml.h"

namespace tavlo::records {

template <>
struct RecordDescription<domain::TrashEntry> {
  static constexpr std::string_view record_name = "TrashEntry";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields() {
    using R = domain::TrashEntry;
    return std::make_tuple(required("id", &R::id), required("noteId", &R::note_id),
                           required("title", &R::title), required("kind", &R::kind),
                           required("trashedAt", &R::trashed_at));
  }
};

// The text of "entry.yaml". An empty text fails with the missing-field error for `id`.
std::expected<domain::TrashEntry, ReadError> trash_entry_from_yaml(std::string_view text);
inline std::expected<domain::TrashEntry, ReadError> trash_entry_from_yaml_str(
    std::string_view text) {
  return trash_entry_from_yaml(text);
}
std::string trash_entry_to_yaml(const domain::TrashEntry& entry);
std::string trash_entry_to_json(const domain::TrashEntry& entry);

}  // namespace tavlo::records
