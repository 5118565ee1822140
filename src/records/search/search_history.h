#pragma once
// The two search histories kept in the application-data directory:
//   "search-documents.yaml"  a YAML sequence of {hit, query, opened_at}, newest first
//   "recent-searches.yaml"   a YAML sequence of {query, submittedAt}, newest first
// and their JSON answers ({hit, query, openedAt} and {query, submittedAt}). The loaders take the
// outcome of reading the file (read_file_if_exists), so that only a missing file reads as empty:
// a file that exists but does not read or parse is an error, and is never overwritten by a
// writer that failed to load it.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "domain/searched_documents.h"
#include "records/json/writer.h"
#include "records/read_error.h"
#include "records/record.h"
#include "records/search/search_hit.h"

namespace tavlo::records {

// One entry of "search-documents.yaml" as stored: the hit in its flat form, which may name any
// combination of targets until the load checks it.
struct StoredSearchDocument {
  SearchHit hit;
  std::string query;
  std::string opened_at;

  bool operator==(const StoredSearchDocument&) const = default;

  static constexpr std::string_view record_name = "SearchDocumentRecord";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields() {
    return std::make_tuple(required("hit", &StoredSearchDocument::hit),
                           required("query", &StoredSearchDocument::query),
                           required("opened_at", &StoredSearchDocument::opened_at));
  }
};

template <>
struct RecordDescription<domain::RecentSearch> {
  static constexpr std::string_view record_name = "RecentSearch";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields() {
    return std::make_tuple(required("query", &domain::RecentSearch::query),
                           required("submittedAt", &domain::RecentSearch::submitted_at));
  }
};

// What read_file_if_exists answers for a history file: nothing when it does not exist.
using HistoryFile = Result<std::optional<std::string>>;

// ---- search documents ----

std::expected<std::vector<StoredSearchDocument>, ReadError> search_documents_from_yaml(
    std::string_view text);
// Missing file: empty. Unreadable file: the read error's text. YAML failure:
// "Invalid search-documents.yaml: {}". Then every entry in file order is checked (target,
// query, opening time) and merged; the first failing check's own message fails the load.
Result<std::vector<domain::SearchDocumentRecord>> load_search_documents(const HistoryFile& file);
std::string search_documents_to_yaml(const std::vector<domain::SearchDocumentRecord>& records);

void search_document_record_to_json(json::JsonWriter& w, const domain::SearchDocumentRecord& r);
std::string search_document_records_to_json(
    const std::vector<domain::SearchDocumentRecord>& records);

// ---- recent searches ----

std::expected<std::vector<domain::RecentSearch>, ReadError> recent_searches_from_yaml(
    std::string_view text);
// Missing file: empty. Unreadable file: the read error's text. YAML failure:
// "Invalid recent-searches.yaml: {}". Entries are answered as they are.
Result<std::vector<domain::RecentSearch>> load_recent_searches(const HistoryFile& file);
std::string recent_searches_to_yaml(const std::vector<domain::RecentSearch>& searches);
std::string recent_searches_to_json(const std::vector<domain::RecentSearch>& searches);

}  // namespace tavlo::records
