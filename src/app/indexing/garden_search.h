#pragma once
// The one search of the system over the current Garden's captured web pages, its notes and daily
// notes, and the registered repositories and imported portable sources (their paths, and the
// lexical and semantic search of each generation's collection): every hit fused into one ranked
// list, and problems of single sources as warnings beside it.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/indexing/index_jobs.h"
#include "app/indexing/note_search_memo.h"
#include "base/error.h"
#include "domain/note_document.h"
#include "domain/semantic_index.h"
#include "records/search/search_hit.h"
#include "records/search/search_preferences.h"
#include "records/web/web_page_records.h"

namespace tavlo::helvodb_commands {
class HelvoDbState;
}

namespace tavlo::app::indexing {

struct SearchRequest {
  std::string query;
  std::optional<std::uint64_t> limit;
  std::string today;  // "YYYY-MM-DD": the base of relative dates
  std::optional<records::SearchScope> scope;

  static constexpr std::string_view record_name = "SearchRequest";
  static constexpr auto unknown_keys = records::UnknownKeys::skip;
  static constexpr auto fields() {
    return std::make_tuple(records::required("query", &SearchRequest::query),
                           records::optional("limit", &SearchRequest::limit),
                           records::required("today", &SearchRequest::today),
                           records::optional("scope", &SearchRequest::scope));
  }
};

struct SearchResults {
  std::vector<records::SearchHit> hits;
  std::vector<std::string> warnings;
};
std::string search_results_to_json(const SearchResults& results);

// The web pages of the search: the Garden's web search index.
struct WebSearchSource {
  // Rebuilds the index when it is missing: an error (the gates) fails the search; an answered
  // text is a failed rebuild, which becomes the warning "Web index unavailable: {}".
  std::function<Result<std::optional<std::string>>()> ensure_index;
  // The entries in file order (a missing file reads as empty).
  std::function<Result<std::vector<records::IndexedText>>()> read_index;
};

// What a search reads besides the request.
struct GardenSearchInputs {
  std::filesystem::path app_data_dir;
  std::shared_ptr<IndexJobs> jobs;                           // the model slot of query embedding
  std::shared_ptr<helvodb_commands::HelvoDbState> database;  // null: no collection can be read
  // The current Garden's valid notes for matching, in listing order, with the listing's
  // problems (unreadable and invalid files) as warnings; an invalid note id fails the search.
  // `visit`, when the listing takes the notes in (and the memo has none prepared), is handed to
  // it, and its answers come back as NotesToMatch::visited; it may also be left unused.
  std::function<Result<NotesToMatch>(ListingVisit* visit)> notes;
  WebSearchSource web;
};

// The whole search; a failed date, Garden, note id or registry fails it.
Result<SearchResults> search_garden(const GardenSearchInputs& inputs, const SearchRequest& request);

// "config/search.yaml": missing means semantic search on.
Result<records::SearchPreferences> read_search_config(const std::filesystem::path& app_data_dir);

}  // namespace tavlo::app::indexing
