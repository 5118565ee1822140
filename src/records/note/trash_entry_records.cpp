/*
 * Reads and writes a trash entry through the generic YAML and JSON functions, which take its keys
 * from the field description in the header.
 */
#include "records/note/trash_entry_records.h"

namespace tavlo::records {

std::expected<domain::TrashEntry, ReadError> trash_entry_from_yaml(std::string_view text) {
  return yaml::read_yaml<domain::TrashEntry>(text);
}

std::string trash_entry_to_yaml(const domain::TrashEntry& entry) { return yaml::write_yaml(entry); }

std::string trash_entry_to_json(const domain::TrashEntry& entry) { return json::to_json(entry); }

}  // namespace tavlo::records
