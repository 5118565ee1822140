/*
 * Decides which paths may enter the page history and keeps the visits ordered, distinct and few.
 * Recording and reopening run check_page_visit_path on their paths before they touch the record,
 * so a refusal changes nothing. Validating a stored history replays its visits through the
 * recording step on an empty record, which puts stored data under the same rules as a live visit.
 */
#include "domain/page_history.h"

#include <algorithm>
#include <utility>

namespace tavlo::domain {

namespace {

// The text after `prefix` when it is not empty and has no "/".
bool is_single_name_after(std::string_view path, std::string_view prefix) {
  if (!path.starts_with(prefix)) return false;
  const std::string_view name = path.substr(prefix.size());
  return !name.empty() && name.find('/') == std::string_view::npos;
}

// The path must be exactly 69 bytes, 5 of prefix and 64 hex digits, so a trailing slash or a query
// is refused.
bool is_web_page_path(std::string_view path) {
  constexpr std::string_view prefix = "/web/";
  if (path.size() != prefix.size() + 64 || !path.starts_with(prefix)) return false;
  return std::all_of(path.begin() + prefix.size(), path.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_repository_file_path(std::string_view path) {
  constexpr std::string_view prefix = "/repositories/";
  constexpr std::string_view source = "/source/";
  if (!path.starts_with(prefix)) return false;
  // The first "/source/" ends the repository name and the rest may hold more slashes:
  // "/repositories/a/source/b/source/c" gives "a" and "b/source/c".
  const std::size_t at = path.find(source, prefix.size());
  if (at == std::string_view::npos) return false;
  const std::string_view repository = path.substr(prefix.size(), at - prefix.size());
  const std::string_view rest = path.substr(at + source.size());
  return !repository.empty() && repository.find('/') == std::string_view::npos && !rest.empty() &&
         rest.front() != '?';
}

bool is_storable_document_page(std::string_view path) {
  return path.size() <= kMaxPageVisitPathBytes && path.find('\0') == std::string_view::npos &&
         is_document_page(path);
}

void remove_all(std::vector<std::string>& visits, std::string_view path) {
  std::erase_if(visits, [&](const std::string& v) { return v == path; });
}

}  // namespace

bool is_application_page(std::string_view path) {
  return path == "/" || path == "/trash" || path == "/review" || path == "/settings";
}

bool is_document_page(std::string_view path) {
  return is_single_name_after(path, "/daily/") || is_single_name_after(path, "/notes/") ||
         is_repository_file_path(path) || is_web_page_path(path) ||
         is_single_name_after(path, "/web/browse/");
}

Result<> check_page_visit_path(std::string_view path) {
  if (is_application_page(path) || is_storable_document_page(path)) return {};
  return fail("Invalid page visit path");
}

Result<> page_history_record_visit(PageHistoryRecord& history, std::string path) {
  TAVLO_TRY(check_page_visit_path(path));
  // Removing the path before the insert keeps the visits distinct, and a revisit in a full list
  // pushes no other page out.
  remove_all(history.visits, path);
  // This has to copy, because the insert below moves from path.
  if (is_document_page(path)) history.last_opened_file = path;
  history.visits.insert(history.visits.begin(), std::move(path));
  if (history.visits.size() > kMaxPageVisits) history.visits.resize(kMaxPageVisits);
  return {};
}

Result<> page_history_reopen(PageHistoryRecord& history, std::string path, std::string displaced) {
  TAVLO_TRY(check_page_visit_path(path));
  TAVLO_TRY(check_page_visit_path(displaced));
  remove_all(history.visits, path);
  remove_all(history.visits, displaced);
  if (is_document_page(path)) history.last_opened_file = std::move(path);
  return {};
}

Result<PageHistoryRecord> page_history_validate(std::vector<std::string> visits,
                                                std::optional<std::string> last_opened_file) {
  PageHistoryRecord history;
  // The input is newest first and each replayed visit goes to the front, so the walk starts at the
  // back: A, B, A ends as A, B. One invalid path fails the whole rebuild.
  for (auto it = visits.rbegin(); it != visits.rend(); ++it) {
    TAVLO_TRY(page_history_record_visit(history, std::move(*it)));
  }
  // When no file is given, the replay has already set this field to the first document page of the
  // input, if there was one.
  if (last_opened_file) {
    if (!is_storable_document_page(*last_opened_file)) {
      return fail("Invalid last opened file path");
    }
    history.last_opened_file = std::move(last_opened_file);
  }
  return history;
}

}  // namespace tavlo::domain
