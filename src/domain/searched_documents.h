#pragma once
// The short lists of the search screen: searched documents (opened results), recent searches
// and recent repository documents.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "domain/note_search.h"

namespace tavlo::domain {

struct SearchDocumentRecord {
  TypedSearchHit hit;
  std::string query;      // trimmed, 1 to kMaxSearchDocumentQueryBytes bytes
  std::string opened_at;  // RFC 3339 in UTC, "+00:00"
  bool operator==(const SearchDocumentRecord&) const = default;
};

inline constexpr std::size_t kMaxSearchDocumentQueryBytes = 10000;
inline constexpr std::size_t kMaxRecentSearches = 5;
inline constexpr std::size_t kMaxRecentDocumentsPerRepository = 3;

struct RecentSearch {
  std::string query;  // trimmed
  std::string submitted_at;
  bool operator==(const RecentSearch&) const = default;
};

struct RecentRepositoryDocument {
  std::string repository_id;
  std::string repository_name;
  std::string path;
  std::string title;
  std::string preview;
  Timestamp modified_at;
  bool operator==(const RecentRepositoryDocument&) const = default;
};

// Checks the query, the hit's target and the opening time, and stores the trimmed query and
// the time rewritten in UTC.
Result<SearchDocumentRecord> validate_search_document_record(TypedSearchHit hit, std::string query,
                                                             std::string opened_at);

// Keeps one record per target (web page, note, repository file), the most recently opened,
// newest first. A stored record opened later than `record` wins and the list stays unchanged.
void merge_search_document(std::vector<SearchDocumentRecord>& records, SearchDocumentRecord record);

// Puts the trimmed query first, replacing any entry equal to it apart from letter case, and keeps
// the newest kMaxRecentSearches. A blank query changes nothing.
void remember_recent_search(std::vector<RecentSearch>& searches, std::string_view query,
                            std::string submitted_at);

std::vector<RecentSearch> copy_recent_searches(const std::vector<RecentSearch>& searches);

// Replaces any document with the same repository and path, appending the new one.
void add_recent_repository_document(std::vector<RecentRepositoryDocument>& documents,
                                    RecentRepositoryDocument document);

// Newest first (ties by repository id, then path), at most three per repository.
std::vector<RecentRepositoryDocument> rank_recent_repository_documents(
    std::vector<RecentRepositoryDocument> documents);

}  // namespace tavlo::domain
