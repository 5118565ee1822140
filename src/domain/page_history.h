#pragma once
// The pages the UI visited recently and the document page opened last, so that a restart brings
// the user back to the same place.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavlo::domain {

inline constexpr std::size_t kMaxPageVisitPathBytes = 25'000;
inline constexpr std::size_t kMaxPageVisits = 6;

// Built only through the rules below: at most 6 distinct valid paths, most recent first, and a
// last opened file that is always a document page.
struct PageHistoryRecord {
  std::vector<std::string> visits;
  std::optional<std::string> last_opened_file;

  bool operator==(const PageHistoryRecord&) const = default;
};

// "/", "/trash", "/review" or "/settings".
bool is_application_page(std::string_view path);
// A page that shows one document: "/daily/{name}", "/notes/{name}",
// "/repositories/{repository}/source/{rest}", "/web/{64 lower-case hex}" or
// "/web/browse/{name}". Says nothing about length or NUL bytes.
bool is_document_page(std::string_view path);

// An application page, or a document page of at most 25,000 bytes without NUL. Else "Invalid page
// visit path".
Result<> check_page_visit_path(std::string_view path);

// Moves `path` to the front of the visits (dropping repeats, keeping 6); a document page becomes
// the last opened file. A refusal leaves the history unchanged.
Result<> page_history_record_visit(PageHistoryRecord& history, std::string path);

// `path` replaces `displaced` on screen: both leave the visits, neither is added; a document
// page becomes the last opened file. Both are checked before anything changes.
Result<> page_history_reopen(PageHistoryRecord& history, std::string path, std::string displaced);

// Rebuilds a history read from the file: the visits replayed oldest first (so repeats keep their
// first position and at most 6 remain), then a given last opened file, which must be a document
// page ("Invalid last opened file path").
Result<PageHistoryRecord> page_history_validate(std::vector<std::string> visits,
                                                std::optional<std::string> last_opened_file);

}  // namespace tavlo::domain
