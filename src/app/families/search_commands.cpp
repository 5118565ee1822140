// The search and its histories: "search" over the current Garden's web pages, notes and
// repositories; the semantic-search switch; the recent searches; the searched documents.

#include "app/families/command_families.h"
#include "app/families/family_support.h"
#include "app/families/search_support.h"
#include "app/indexing/garden_search.h"
#include "app/storage/notes/note_store.h"
#include "app/web/web_files.h"
#include "app/web/web_index.h"
#include "app/web/web_store.h"
#include "base/durable_write.h"
#include "base/file_read.h"
#include "base/time.h"
#include "domain/note_identity.h"
#include "domain/searched_documents.h"
#include "records/search/search_history.h"

namespace tavlo::app {

namespace {

namespace fs = std::filesystem;
using indexing::SearchRequest;

// Both history files are read under this one limit, 16 * 1024 * 1024 = 16,777,216.
constexpr FileReadLimit kHistoryLimit{16 * 1024 * 1024, "search history files"};

// The key must be present: the `false` above is only the member's initial value, not a fallback
// for a request that leaves `enabled` out. Extra keys are ignored, so {"enabled": true, "x": 1}
// reads as true.
struct SetSemanticSearchRequest {
  bool enabled = false;
  static constexpr std::string_view record_name = "SetSemanticSearchRequest";
  static constexpr auto unknown_keys = records::UnknownKeys::skip;
  static constexpr auto fields() {
    return std::make_tuple(records::required("enabled", &SetSemanticSearchRequest::enabled));
  }
};

// Carries no time of its own: the handler stamps the entry from its own clock.
struct RecordRecentSearchRequest {
  std::string query;
  static constexpr std::string_view record_name = "RecordRecentSearchRequest";
  static constexpr auto unknown_keys = records::UnknownKeys::skip;
  static constexpr auto fields() {
    return std::make_tuple(records::required("query", &RecordRecentSearchRequest::query));
  }
};

// The hit comes back from the caller, so its target is checked before any of it reaches the file.
struct RecordSearchDocumentRequest {
  records::SearchHit hit;
  std::string query;
  static constexpr std::string_view record_name = "RecordSearchDocumentRequest";
  static constexpr auto unknown_keys = records::UnknownKeys::skip;
  static constexpr auto fields() {
    return std::make_tuple(records::required("hit", &RecordSearchDocumentRequest::hit),
                           records::required("query", &RecordSearchDocumentRequest::query));
  }
};

CommandAnswer search(const CommandRequest& request, const SearchRequest& args) {
  auto results = TAVLO_TRY(run_garden_search(request.app, args));
  return indexing::search_results_to_json(results);
}

CommandAnswer get_search_preferences(const CommandRequest& request) {
  auto preferences = TAVLO_TRY(indexing::read_search_config(app_data_dir_of(request.app)));
  return records::search_preferences_to_json(preferences);
}

// Returns the preferences it has just written, built from the same record, so the caller needs no
// second read.
CommandAnswer set_semantic_search(const CommandRequest& request,
                                  const SetSemanticSearchRequest& args) {
  const fs::path& dir = app_data_dir_of(request.app);
  TAVLO_TRY(indexing::read_search_config(dir));  // an unreadable file is never overwritten
  // The new file is made from this one flag; nothing from the record read above is carried over. A
  // further preference field would have to be taken from that record here, or each switch would
  // reset it.
  const records::SearchPreferences preferences{args.enabled};
  TAVLO_TRY(replace_file_atomically(dir / "config" / "search.yaml",
                                    records::search_preferences_to_yaml(preferences)));
  return records::search_preferences_to_json(preferences);
}

// The path names no Garden, so Gardens opened with the same application-data directory share one
// history. Reader and writer both take the path from here and cannot drift apart.
fs::path recent_searches_path(const AppHandle& app) {
  return app_data_dir_of(app) / "recent-searches.yaml";
}

CommandAnswer record_recent_search(const CommandRequest& request,
                                   const RecordRecentSearchRequest& args) {
  // Held across the read, the change and the write. Without it two recordings could start from the
  // same list, and the later write would drop the entry of the earlier one. The searched documents
  // use the same lock.
  const GateGuard guard = TAVLO_TRY(search_history_lock().lock());
  const fs::path path = recent_searches_path(request.app);
  // Only a missing file reads as empty: one that does not read is kept for the user to repair.
  auto searches =
      TAVLO_TRY(records::load_recent_searches(read_file_if_exists(path, kHistoryLimit)));
  // Updates the loaded list in place, stamped with the current UTC time; the answer is then the
  // whole updated list, not just the new entry.
  domain::remember_recent_search(searches, args.query, format_rfc3339(now_utc()));
  TAVLO_TRY(replace_file_atomically(path, records::recent_searches_to_yaml(searches)));
  return records::recent_searches_to_json(searches);
}

// Takes no lock: the writer replaces the file atomically, so a read finds either the old list or
// the new one, not half of each. Before the first recording there is no file, and the list is
// empty.
CommandAnswer list_recent_searches(const CommandRequest& request) {
  auto searches = TAVLO_TRY(records::load_recent_searches(
      read_file_if_exists(recent_searches_path(request.app), kHistoryLimit)));
  return records::recent_searches_to_json(searches);
}

fs::path search_documents_path(const AppHandle& app) {
  return app_data_dir_of(app) / "search-documents.yaml";
}

CommandAnswer record_search_document(const CommandRequest& request,
                                     const RecordSearchDocumentRequest& args) {
  // Both checks run before the lock is taken, so a rejected hit or query neither waits for other
  // recordings nor touches the file. `hit` is moved into the record and must not be used
  // afterwards.
  domain::TypedSearchHit hit = TAVLO_TRY(records::check_search_document_target(args.hit));
  domain::SearchDocumentRecord record = TAVLO_TRY(domain::validate_search_document_record(
      std::move(hit), args.query, format_rfc3339(now_utc())));
  const GateGuard guard = TAVLO_TRY(search_history_lock().lock());
  const fs::path path = search_documents_path(request.app);
  auto documents =
      TAVLO_TRY(records::load_search_documents(read_file_if_exists(path, kHistoryLimit)));
  // The record is moved into the merge, so the answer has to be built from `documents`.
  domain::merge_search_document(documents, std::move(record));
  TAVLO_TRY(replace_file_atomically(path, records::search_documents_to_yaml(documents)));
  return records::search_document_records_to_json(documents);
}

// Reads without the lock, for the same reason as the recent searches.
CommandAnswer list_search_documents(const CommandRequest& request) {
  auto documents = TAVLO_TRY(records::load_search_documents(
      read_file_if_exists(search_documents_path(request.app), kHistoryLimit)));
  return records::search_document_records_to_json(documents);
}

}  // namespace

// The type given to `bind_args` must be the one the handler takes as its second parameter;
// handlers that take only the request use the empty form.
void register_search_commands(CommandRegistry& registry) {
  registry.define("search", bind_args<SearchRequest>(search));
  registry.define("get_search_preferences", bind_args<>(get_search_preferences));
  registry.define("set_semantic_search", bind_args<SetSemanticSearchRequest>(set_semantic_search));
  registry.define("record_recent_search",
                  bind_args<RecordRecentSearchRequest>(record_recent_search));
  registry.define("list_recent_searches", bind_args<>(list_recent_searches));
  registry.define("record_search_document",
                  bind_args<RecordSearchDocumentRequest>(record_search_document));
  registry.define("list_search_documents", bind_args<>(list_search_documents));
}

}  // namespace tavlo::app
