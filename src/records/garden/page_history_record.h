#pragma once
// "page-history.yaml": the pages visited most recently (most recent first) and the document page
// opened last.
//
//   visits:
//   - /notes/a
//   - /settings
//   last_opened_file: /notes/a
//
// Both keys are always written ("[]" and null when empty); both may be absent when read, other
// keys are skipped, a key given twice is refused. A text without any document is refused with
// "EOF while parsing a value"; an empty document ("---") is the empty record.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "domain/page_history.h"
#include "records/read_error.h"
#include "records/record.h"

namespace tavlo::records {

template <>
struct RecordDescription<domain::PageHistoryRecord> {
  using R = domain::PageHistoryRecord;
  static constexpr std::string_view record_name = "PageHistoryRecord";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields() {
    return std::make_tuple(defaulted("visits", &R::visits),
                           optional("last_opened_file", &R::last_opened_file));
  }
};

// The record as written in the file, before the page-history rules rebuild it.
std::expected<domain::PageHistoryRecord, ReadError> page_history_record_from_yaml(
    std::string_view text);
std::string page_history_record_to_yaml(const domain::PageHistoryRecord& history);

// The file's text read and rebuilt through the page-history rules; any failure is
// "Invalid page-history.yaml: {reader's or rule's text}".
Result<domain::PageHistoryRecord> page_history_from_file_text(std::string_view text);

// A whole document that is a sequence of texts (page paths, replica path catalogs); an empty
// document is the empty list.
std::expected<std::vector<std::string>, ReadError> text_list_from_yaml(std::string_view text);

// The answer of "list_page_history", "record_page_visit" and "reopen_page_visit":
// {"visits":[{"path":...},...],"lastOpenedFile":... or null}.
std::string page_history_to_json(const domain::PageHistoryRecord& history);
// A command's answer: the object, or the error's message as the command's error text.
std::expected<std::string, std::string> page_history_to_json(
    const Result<domain::PageHistoryRecord>& result);

}  // namespace tavlo::records
