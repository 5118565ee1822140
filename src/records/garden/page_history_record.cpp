/*
 * Carries the page history between its YAML file, the domain record and the JSON answers. Text
 * from the file takes two steps, a plain YAML read and then domain::page_history_validate, and a
 * failure in either one comes back as a single prefixed message. The JSON side is written by hand
 * because its shape differs from the file's.
 */
#include "records/garden/page_history_record.h"

#include "records/json/writer.h"
#include "records/yaml/yaml.h"

namespace tavlo::records {

std::expected<domain::PageHistoryRecord, ReadError> page_history_record_from_yaml(
    std::string_view text) {
  // A file without a document is damage (a cut write, another tool), not an empty state: it
  // is refused, so no later save overwrites what might still be recovered from it.
  return yaml::read_yaml<domain::PageHistoryRecord>(text, yaml::EmptyText::eof_error);
}

std::string page_history_record_to_yaml(const domain::PageHistoryRecord& history) {
  return yaml::write_yaml(history);
}

Result<domain::PageHistoryRecord> page_history_from_file_text(std::string_view text) {
  constexpr std::string_view kPrefix = "Invalid page-history.yaml: ";
  auto read = page_history_record_from_yaml(text);
  if (!read) return fail(std::string(kPrefix) + read.error().text());
  // Both members are moved out, so `read` is spent after this call and only the rebuilt record in
  // `valid` may be used.
  auto valid =
      domain::page_history_validate(std::move(read->visits), std::move(read->last_opened_file));
  if (!valid) return fail(std::string(kPrefix) + valid.error().message);
  return std::move(*valid);
}

std::expected<std::vector<std::string>, ReadError> text_list_from_yaml(std::string_view text) {
  return yaml::read_yaml<std::vector<std::string>>(text);
}

std::string page_history_to_json(const domain::PageHistoryRecord& history) {
  json::JsonWriter w;
  w.begin_object();
  w.key("visits");
  w.begin_array();
  // The file stores plain texts, but each answer entry is an object: the visit "/notes/a" becomes
  // {"path":"/notes/a"}.
  for (const std::string& path : history.visits) {
    w.begin_object();
    w.key("path");
    w.value(path);
    w.end_object();
  }
  w.end_array();
  w.key("lastOpenedFile");
  if (history.last_opened_file) {
    w.value(*history.last_opened_file);
  } else {
    w.null();
  }
  w.end_object();
  return w.take();
}

std::expected<std::string, std::string> page_history_to_json(
    const Result<domain::PageHistoryRecord>& result) {
  // Returns early with the error when `result` holds one, so the dereference below only runs on a
  // real record.
  TAVLO_TRY(status_of(result));
  return page_history_to_json(*result);
}

}  // namespace tavlo::records
