/*
 * Converts write-journal entries and emergency drafts to and from YAML, and derives their file
 * names from BLAKE3 digests. Journal entries go straight through the generic record reader and
 * writer. A draft is read into its stored form first, and its request is then converted
 * separately. Writing builds the mapping by hand, so its keys must agree with
 * `StoredEmergencyDraft::fields()`, which refuses undeclared ones.
 */
#include "records/note/draft_records.h"

#include <utility>

#include "base/hash.h"

namespace tavlo::records {

std::expected<ScopedWriteJournal, ReadError> scoped_write_journal_from_yaml(std::string_view text) {
  return yaml::read_yaml<ScopedWriteJournal>(text, yaml::EmptyText::eof_error);
}

std::string scoped_write_journal_to_yaml(const ScopedWriteJournal& journal) {
  return yaml::write_yaml(journal);
}

std::string scoped_write_journal_file_name(std::string_view folder_id, std::string_view path) {
  return blake3_hex(folder_id) + "-" + blake3_hex(path) + ".yaml";
}

std::expected<EmergencyDraft, ReadError> emergency_draft_from_yaml(std::string_view text) {
  auto stored = yaml::read_yaml<StoredEmergencyDraft>(text, yaml::EmptyText::eof_error);
  // Must run while the error is still in `stored`; the next line moves it out and returns it.
  if (!stored) name_tagged_gather_failure(stored.error());
  StoredEmergencyDraft read = TAVLO_TRY(std::move(stored));
  EmergencyDraft draft;
  draft.request =
      TAVLO_TRY(save_editing_note_request_from_stored(std::move(read.request), "request"));
  draft.version = read.version;
  draft.garden_locator = std::move(read.garden_locator);
  draft.garden_root_id = std::move(read.garden_root_id);
  return draft;
}

Result<std::string> emergency_draft_to_yaml(const EmergencyDraft& draft) {
  // The draft's own version is not passed on: the text carries `kEmergencyDraftVersion`.
  return emergency_draft_to_yaml(draft.garden_locator, draft.garden_root_id, draft.request);
}

Result<std::string> emergency_draft_to_yaml(std::string_view garden_locator,
                                            const std::optional<std::string>& garden_root_id,
                                            const SaveEditingNoteRequest& request) {
  // A failure returns before the mapping is begun. The node borrows texts from `request`, which
  // must therefore stay unchanged until `emit_yaml` has run.
  yaml::OutNode request_node = TAVLO_TRY(save_editing_note_request_to_yaml_node(request));
  yaml::OutNode mapping;
  mapping.kind = yaml::OutNode::Kind::map;
  auto key = [](std::string_view k) { return yaml::OutNode::text_scalar(std::string(k)); };
  mapping.entries.emplace_back(key("version"), yaml::to_out(kEmergencyDraftVersion));
  mapping.entries.emplace_back(key("gardenLocator"), yaml::to_out(std::string(garden_locator)));
  // An unknown root id leaves the key out instead of writing null, as the stored form's
  // `leave_out` does.
  if (garden_root_id) {
    mapping.entries.emplace_back(key("gardenRootId"), yaml::to_out(*garden_root_id));
  }
  mapping.entries.emplace_back(key("request"), std::move(request_node));
  return yaml::emit_yaml(mapping);
}

std::string emergency_draft_file_name(std::string_view note_id) {
  return blake3_hex(note_id) + ".yaml";
}

}  // namespace tavlo::records
