/*
 * Checks and maintains three in-memory lists: opened search hits, recent queries and recent
 * repository documents. An opened hit goes through validate_search_document_record first, which
 * yields a trimmed query and a UTC time in one uniform form; merge_search_document relies on that
 * form, because it orders records by comparing the times as text. Each list drops an earlier equal
 * entry when it takes a new one, with its own test of equality. Repository documents are stored
 * unsorted and uncapped, and are ordered and limited only when ranked.
 */
#include "domain/searched_documents.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "domain/note_identity.h"
#include "domain/note_text.h"

namespace tavlo::domain {
namespace {

bool is_lower_hex_64(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Refuses ".." only as a whole component: "docs/a..b.md" passes, while "docs/../b.md" fails at its
// second component.
bool is_repository_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos)
    return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    // At the last component this puts start one past the end, which ends the loop.
    if (slash == std::string_view::npos) slash = path.size();
    if (path.substr(start, slash - start) == "..") return false;
    start = slash + 1;
  }
  return true;
}

Result<> check_target(const SearchHitSource& source) {
  if (const auto* note = std::get_if<NoteHitSource>(&source)) {
    TAVLO_TRY(check_note_id(note->note_id));
    return {};
  }
  if (const auto* web = std::get_if<WebHitSource>(&source)) {
    if (!is_lower_hex_64(web->web_page_id) ||
        (web->snapshot_id && !is_lower_hex_64(*web->snapshot_id)))
      return fail("Invalid web page or snapshot identity");
    if (web->line && *web->line == 0) return fail("Invalid web source line");
    return {};
  }
  const auto& repo = std::get<RepositoryHitSource>(source);
  if (repo.repository_id.empty() || repo.repository_id.find('\0') != std::string::npos ||
      !is_repository_path(repo.path) || (repo.line && *repo.line == 0))
    return fail("Invalid searched repository document");
  return {};
}

// A target identity per variant: web page (snapshot ignored), note, or repository file.
std::tuple<std::size_t, std::string_view, std::string_view> target_of(const TypedSearchHit& hit) {
  // The leading number keeps the kinds apart, so a note id never matches a repository id with the
  // same text. The views borrow from the hit, so the tuple is usable only while that hit stays
  // alive and unmoved.
  if (const auto* web = std::get_if<WebHitSource>(&hit.source)) return {0, web->web_page_id, {}};
  if (const auto* note = std::get_if<NoteHitSource>(&hit.source)) return {1, note->note_id, {}};
  const auto& repo = std::get<RepositoryHitSource>(hit.source);
  return {2, repo.repository_id, repo.path};
}

}  // namespace

Result<SearchDocumentRecord> validate_search_document_record(TypedSearchHit hit, std::string query,
                                                             std::string opened_at) {
  const std::string_view trimmed = trim_white_space(query);
  // The limit counts bytes after trimming: 10,000 pass and 10,001 fail, however much white space
  // surrounded them.
  if (trimmed.empty() || trimmed.size() > kMaxSearchDocumentQueryBytes)
    return fail("A searched document requires a nonempty query");
  TAVLO_TRY(check_target(hit.source));
  const auto time = parse_rfc3339(opened_at);
  if (!time) return fail("Invalid search opening timestamp");
  return SearchDocumentRecord{std::move(hit), std::string(trimmed), format_rfc3339(*time)};
}

void merge_search_document(std::vector<SearchDocumentRecord>& records,
                           SearchDocumentRecord record) {
  const auto target = target_of(record.hit);
  // Only a strictly later stored record wins; on equal times the new record replaces the stored
  // one.
  for (const SearchDocumentRecord& stored : records)
    if (target_of(stored.hit) == target && stored.opened_at > record.opened_at) return;
  // This has to run before the push_back below, since target still views strings inside record and
  // the move would invalidate them.
  std::erase_if(
      records, [&](const SearchDocumentRecord& stored) { return target_of(stored.hit) == target; });
  records.push_back(std::move(record));
  std::ranges::stable_sort(records, std::ranges::greater{}, &SearchDocumentRecord::opened_at);
}

void remember_recent_search(std::vector<RecentSearch>& searches, std::string_view query,
                            std::string submitted_at) {
  const std::string_view trimmed = trim_white_space(query);
  if (trimmed.empty()) return;
  const std::string lowered = lowercase(trimmed);
  // The older entry goes whatever its position, so the latest spelling survives: with "Rust" and
  // "tea" stored, submitting " rust " gives "rust", "tea".
  std::erase_if(searches,
                [&](const RecentSearch& entry) { return lowercase(entry.query) == lowered; });
  searches.insert(searches.begin(), RecentSearch{std::string(trimmed), std::move(submitted_at)});
  // New entries go in at the front, so shrinking cuts off the oldest.
  if (searches.size() > kMaxRecentSearches) searches.resize(kMaxRecentSearches);
}

std::vector<RecentSearch> copy_recent_searches(const std::vector<RecentSearch>& searches) {
  return searches;
}

void add_recent_repository_document(std::vector<RecentRepositoryDocument>& documents,
                                    RecentRepositoryDocument document) {
  std::erase_if(documents, [&](const RecentRepositoryDocument& stored) {
    return stored.repository_id == document.repository_id && stored.path == document.path;
  });
  documents.push_back(std::move(document));
}

std::vector<RecentRepositoryDocument> rank_recent_repository_documents(
    std::vector<RecentRepositoryDocument> documents) {
  // The list was taken by value, so the caller's order is untouched. The tie-break makes the
  // result independent of insertion order.
  std::ranges::stable_sort(documents, [](const auto& a, const auto& b) {
    if (a.modified_at != b.modified_at) return a.modified_at > b.modified_at;
    return std::tie(a.repository_id, a.path) < std::tie(b.repository_id, b.path);
  });
  std::map<std::string, std::size_t, std::less<>> kept_per_repository;
  std::vector<RecentRepositoryDocument> kept;
  for (RecentRepositoryDocument& document : documents) {
    std::size_t& count = kept_per_repository[document.repository_id];
    // The walk is newest first, so the first three of a repository are its newest. With A at times
    // 9, 8, 7, 6 and B at 5, the result is A9, A8, A7, B5.
    if (count >= kMaxRecentDocumentsPerRepository) continue;
    ++count;
    kept.push_back(std::move(document));
  }
  return kept;
}

}  // namespace tavlo::domain
