#include "app/indexing/garden_search.h"

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <limits>
#include <map>

#include "app/indexing/embedding/file_chunks.h"
#include "app/indexing/portable_import.h"
#include "app/indexing/repository_files.h"
#include "app/indexing/searchable_sources.h"
#include "app/indexing/semantic_collections.h"
#include "base/file_read.h"
#include "base/utf8.h"
#include "domain/hashtags.h"
#include "domain/note_identity.h"
#include "domain/note_search.h"
#include "domain/note_text.h"
#include "helvodb/collection/collection.h"
#include "helvodb/core/side_threads.h"
#include "helvodb/database/database.h"
#include "records/json/writer.h"
#include "records/search/index_generation.h"

namespace tavlo::app::indexing {

namespace fs = std::filesystem;

namespace {

constexpr FileReadLimit kConfigLimit{1024 * 1024, "settings files"};
// Notes one parallel task matches: a prepared note is one memory scan.
constexpr std::size_t kNotesPerMatchTask = 256;

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::vector<std::string> query_words(std::string_view query) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < query.size()) {
    while (i < query.size() && std::isspace(static_cast<unsigned char>(query[i]))) ++i;
    std::size_t j = i;
    while (j < query.size() && !std::isspace(static_cast<unsigned char>(query[j]))) ++j;
    if (j > i) words.push_back(lower_ascii(query.substr(i, j - i)));
    i = j;
  }
  return words;
}

std::string first_characters(std::string_view text, std::size_t n) {
  if (is_valid_utf8(text)) return std::string(first_scalar_values(text, n));
  const std::string valid = lossy_utf8(text);
  return std::string(first_scalar_values(valid, n));
}

// The web hits of one search, added to `candidates`. Answers false when the index could not be
// read (the warning is added).
Result<void> search_web(const WebSearchSource& web, std::string_view query,
                        domain::SearchCandidates& candidates, std::vector<std::string>& warnings) {
  if (web.ensure_index) {
    auto rebuilt = TAVLO_TRY(web.ensure_index());
    if (rebuilt) warnings.push_back("Web index unavailable: " + *rebuilt);
  }
  if (!web.read_index) return {};
  auto entries = web.read_index();
  if (!entries) {
    warnings.push_back(entries.error().message);
    return {};
  }
  // The preferred entry of a page first: edited, saved, with a snapshot, latest visit.
  std::vector<const records::IndexedText*> order;
  for (const auto& entry : *entries) order.push_back(&entry);
  std::ranges::stable_sort(order, [](const records::IndexedText* a, const records::IndexedText* b) {
    if (a->metadata.edited != b->metadata.edited) return a->metadata.edited;
    if (a->saved != b->saved) return a->saved;
    if (a->metadata.snapshot_id.has_value() != b->metadata.snapshot_id.has_value())
      return a->metadata.snapshot_id.has_value();
    return a->metadata.page.visited_at > b->metadata.page.visited_at;
  });
  const std::vector<std::string> words = query_words(query);
  // The pages' words as written: a captured page's Markdown escapes "_" and "-" in prose.
  std::vector<std::string> contents;
  contents.reserve(order.size());
  double total_length = 0;
  for (const records::IndexedText* entry : order) {
    contents.push_back(domain::markdown_search_text(entry->content));
    total_length += static_cast<double>(contents.back().size());
  }
  // A page holding the words in its text only is scored as a repository file holding them, so
  // that neither source buries the other's word hits.
  const domain::WordHitScorer scorer(
      domain::query_phrase(query),
      order.empty() ? 1.0 : total_length / static_cast<double>(order.size()));
  std::map<std::string, domain::TypedSearchHit> kept;  // by page id
  for (std::size_t at = 0; at < order.size(); ++at) {
    const records::IndexedText* entry = order[at];
    const domain::WebPage& page = entry->metadata.page;
    const std::string& content = contents[at];
    if (!domain::web_text_matches_query(page, query, content)) continue;
    float score = 2.0f;
    if (!domain::web_text_matches_query(page, query, "")) {
      const std::string heading = domain::lowercase(page.title + "\n" + page.url);
      const std::string lowered = domain::lowercase(content);
      const std::string_view parts[] = {lowered};
      // 1.0 only for words found across the heading's and the text's joint.
      score = static_cast<float>(scorer.score(heading, parts).value_or(1.0));
    }
    if (entry->metadata.edited) score += 0.2f;
    domain::WebHitSource source{std::nullopt, std::nullopt, page.id};
    std::string preview = page.url;
    std::uint32_t number = 0;
    std::string_view rest = content;
    while (!words.empty()) {
      ++number;
      const std::size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      if (line.ends_with('\r')) line.remove_suffix(1);
      const std::string lowered = lower_ascii(line);
      if (std::ranges::any_of(
              words, [&](const std::string& w) { return lowered.find(w) != std::string::npos; })) {
        preview = first_characters(line, domain::kPreviewCharacters);
        source.line = number;
        break;
      }
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    if (entry->saved && !entry->metadata.edited) source.snapshot_id = entry->metadata.snapshot_id;
    domain::TypedSearchHit hit{"web:" + page.id, page.title, std::move(preview), source, score};
    auto it = kept.find(page.id);
    if (it == kept.end())
      kept.emplace(page.id, std::move(hit));
    else if (hit.score > it->second.score)
      it->second = std::move(hit);
  }
  // Titles from the latest visit of each page, read again.
  auto again = web.read_index();
  if (!again) {
    warnings.push_back(again.error().message);
    return {};
  }
  std::map<std::string, const records::IndexedText*> latest;
  for (const auto& entry : *again) {
    auto& slot = latest[entry.metadata.page.id];
    if (slot == nullptr || entry.metadata.page.visited_at >= slot->metadata.page.visited_at)
      slot = &entry;
  }
  for (auto& [id, hit] : kept) {
    if (auto it = latest.find(id); it != latest.end()) hit.title = it->second->metadata.page.title;
    domain::add_search_hit(candidates, std::move(hit));
  }
  return {};
}

// A hit from a found point of a semantic collection: its payload names the chunk, the path and
// the line; the source is ours, not the payload's.
void add_point_hits(domain::SearchCandidates& candidates, std::string_view source_id,
                    const std::vector<helvodb::SearchResult>& found) {
  for (const helvodb::SearchResult& row : found) {
    if (!row.point.payload || !row.point.payload->is_object()) continue;
    const helvodb::JsonValue& payload = *row.point.payload;
    auto text = [&](std::string_view key) -> std::string {
      const helvodb::JsonValue* value = payload.find(key);
      return value && value->is_string() ? value->as_string() : std::string();
    };
    domain::RepositoryHitSource hit_source{std::nullopt, std::string(source_id), text("path")};
    if (const helvodb::JsonValue* line = payload.find("line");
        line && line->type() == helvodb::JsonValue::Type::unsigned_integer &&
        line->as_unsigned() <= std::numeric_limits<std::uint32_t>::max())
      hit_source.line = static_cast<std::uint32_t>(line->as_unsigned());
    std::string title = hit_source.path;
    domain::add_semantic_hit(
        candidates,
        domain::TypedSearchHit{text("id"), std::move(title),
                               first_characters(text("preview"), domain::kPreviewCharacters),
                               std::move(hit_source), row.score});
  }
}

// Registered repositories and imported sources: path and word hits from each index's own texts
// (no model needed), then, when switched on, the semantic hits of each generation's collection.
Result<void> search_repositories(const GardenSearchInputs& inputs, std::string_view query,
                                 std::size_t k, domain::SearchCandidates& candidates,
                                 std::vector<std::string>& warnings) {
  const domain::RepositoryRegistry registry =
      TAVLO_TRY(load_repository_registry(inputs.app_data_dir));
  const std::shared_ptr<SearchableSources> memo =
      inputs.jobs ? searchable_sources(*inputs.jobs) : std::make_shared<SearchableSources>();
  std::vector<SearchableSource> sources;
  for (const auto& repository : registry) {
    if (!is_repository_dir(repository.path)) {
      warnings.push_back(repository.name + " is unavailable");
      continue;
    }
    auto path = index_generation_path(inputs.app_data_dir, repository.id);
    if (!path) {
      warnings.push_back(path.error().message);
      continue;
    }
    auto index = memo->generation(*path);
    if (!index) {
      warnings.push_back(index.error().message);
      continue;
    }
    const domain::IndexGeneration& generation = (*index)->generation;
    if (generation.collection.empty() && generation.lexical_collection.empty() &&
        generation.files.empty()) {
      warnings.push_back(repository.name + " is not indexed yet");
      continue;
    }
    domain::match_repository_paths(candidates, repository.id, generation.files, query);
    sources.push_back({repository.id, repository.name, std::move(*index)});
  }
  for (SearchableSource& source : TAVLO_TRY(memo->imported(inputs.app_data_dir))) {
    domain::match_repository_paths(candidates, source.id, source.index->generation.files, query);
    sources.push_back(std::move(source));
  }
  const records::SearchPreferences preferences = TAVLO_TRY(read_search_config(inputs.app_data_dir));
  if (query.empty() || sources.empty()) return {};

  for (const SearchableSource& source : sources)
    domain::match_repository_words(candidates, source.id, source.index->words, query);
  if (!preferences.semantic_enabled) return {};
  // An index built while the model was missing has its words only.
  bool any_semantic = false;
  for (const SearchableSource& source : sources) {
    if (!source.index->generation.collection.empty())
      any_semantic = true;
    else
      warnings.push_back(source.name + ": " + std::string(kSemanticWaitsForModel));
  }
  if (!any_semantic || !inputs.jobs) return {};
  const std::shared_ptr<embedding::EmbeddingModelSlot> slot = model_slot(*inputs.jobs);
  auto vector =
      embedding::embed_search_query(*slot, inputs.app_data_dir, query, slot->query_loader());
  if (!vector) {
    // A model that is not installed is one short line per index, never the loader's account.
    if (vector.error().kind == ErrorKind::unavailable &&
        vector.error().message != embedding::kModelBusyText) {
      for (const SearchableSource& source : sources)
        if (!source.index->generation.collection.empty())
          warnings.push_back(source.name + ": " + std::string(kSemanticWaitsForModel));
    } else {
      warnings.push_back(vector.error().message);
    }
    return {};
  }
  const std::shared_ptr<helvodb::Database> semantic_db =
      TAVLO_TRY(shared_database(inputs.database.get()));
  for (const SearchableSource& source : sources) {
    const std::string& name = source.index->generation.collection;
    if (name.empty()) continue;
    auto collection = semantic_db->get_vector_collection(name);
    if (!collection) {
      warnings.push_back(source.name + " index is unavailable");
      continue;
    }
    auto found = collection->search(*vector, k);
    if (!found) {
      warnings.push_back(found.error().message());
      continue;
    }
    add_point_hits(candidates, source.id, *found);
  }
  return {};
}

// A plain query's match of one note; the first search that reads the note learns in the same
// pass whether its content is ASCII.
std::optional<std::pair<domain::NoteMatchTier, domain::TypedSearchHit>> match_note(
    const PreparedNote& note, const domain::NoteQuery& query) {
  const std::string_view content = note.note->content;
  const std::string* lowered = nullptr;
  if (note.content() == PreparedNote::Content::unknown) {
    const domain::AsciiFind scan = domain::find_in_text_if_ascii(content, query.lowered);
    lowered = note.settle_content(scan.ascii);
    if (scan.ascii)
      return domain::match_prepared_note_at(*note.note, note.lowered_title, content, scan.found,
                                            query);
  } else {
    lowered = note.lowered_content();
  }
  return domain::match_prepared_note(
      *note.note, note.lowered_title,
      lowered ? std::optional<std::string_view>(*lowered) : std::nullopt, query);
}

using NoteMatch = std::pair<domain::NoteMatchTier, domain::TypedSearchHit>;

// A prepared note's match of the query: a plain query's by its prepared forms, another's
// (hashtags, line breaks) as match_note_for_query decides.
std::optional<NoteMatch> match_one_note(const PreparedNote& note, const domain::NoteQuery& prepared,
                                        std::string_view query, std::string_view today) {
  if (prepared.plain) return match_note(note, prepared);
  domain::SearchCandidates one;
  domain::match_note_for_query(one, *note.note, query, today);
  if (one.note_matches.empty()) return std::nullopt;
  return std::move(one.note_matches.front());
}

// The notes a search prepared and matched as the listing took them in (ListingVisit), on the
// workers that read them. Each worker keeps its records in a deque of its own, which keeps their
// places as it grows; a visit answers the place of its note's record.
class VisitedNotes {
 public:
  struct Visited {
    std::shared_ptr<const PreparedNote> prepared;  // null: `refused`
    std::unique_ptr<NoteMatch> match;              // null: no match
    std::unique_ptr<Error> refused;                // the note's id breaks the id rules
  };

  VisitedNotes(const domain::NoteQuery& prepared, std::string_view query, std::string_view today)
      : prepared_(prepared), query_(query), today_(today) {}

  const void* visit(const std::shared_ptr<const domain::NoteDocument>& note) {
    Visited& visited = made_.local().emplace_back();
    auto ready = prepare_listed(note);
    if (!ready) {
      visited.refused = std::make_unique<Error>(std::move(ready.error()));
      return &visited;
    }
    if (auto match = match_one_note(**ready, prepared_, query_, today_))
      visited.match = std::make_unique<NoteMatch>(std::move(*match));
    visited.prepared = std::move(*ready);
    return &visited;
  }
  // The record a visit answered; the search takes its parts (each note's once).
  static Visited& of(const void* answer) {
    return *static_cast<Visited*>(const_cast<void*>(answer));
  }

 private:
  const domain::NoteQuery& prepared_;
  std::string_view query_;
  std::string_view today_;
  tbb::enumerable_thread_specific<std::deque<Visited>> made_;
};

// What a search made for its notes and needs no more once it matched them: a record per note in
// the deques of the workers that visited them, and vectors of 50,000 slots. Let go on a kept
// side thread (as the engine's large frees are) once the matches are taken, not on the caller's
// thread before it answers: about 0.7 ms at 50,000 notes.
struct SearchLeftovers {
  std::unique_ptr<VisitedNotes> visited;
  NotesToMatch to_match;
  std::vector<std::unique_ptr<Error>> refused;
  std::vector<std::unique_ptr<NoteMatch>> found;
  std::vector<const void*> answers;
};

void let_go_on_a_side_thread(std::shared_ptr<SearchLeftovers> leftovers) {
  // Reset there, so that the records are freed on that thread, wherever the task goes after.
  helvodb::run_on_side_thread([held = std::move(leftovers)]() mutable { held.reset(); });
}

}  // namespace

Result<records::SearchPreferences> read_search_config(const fs::path& app_data_dir) {
  return records::load_search_preferences(
      read_file_if_exists(app_data_dir / "config" / "search.yaml", kConfigLimit));
}

std::string search_results_to_json(const SearchResults& results) {
  records::json::JsonWriter w;
  w.begin_object();
  w.key("hits");
  records::search_hits_to_json(w, results.hits);
  w.key("warnings");
  w.begin_array();
  for (const auto& warning : results.warnings) w.value(warning);
  w.end_array();
  w.end_object();
  return w.take();
}

Result<SearchResults> search_garden(const GardenSearchInputs& inputs,
                                    const SearchRequest& request) {
  const std::string query(domain::trim_white_space(request.query));
  const domain::DailyDate today = TAVLO_TRY(domain::parse_daily_date(request.today));
  SearchResults results;
  domain::SearchCandidates candidates;
  TAVLO_TRY(search_web(inputs.web, query, candidates, results.warnings));
  const bool web_only = request.scope == records::SearchScope::web;
  if (!web_only && !query.empty() && inputs.notes) {
    const domain::NoteQuery prepared = domain::prepare_note_query(query, today.text());
    // A listing that takes every note in prepares and matches each as it reads it.
    auto visited = std::make_unique<VisitedNotes>(prepared, query, today.text());
    ListingVisit visit{[&visited](const std::shared_ptr<const domain::NoteDocument>& note) {
                         return visited->visit(note);
                       },
                       {}};
    NotesToMatch to_match = TAVLO_TRY(inputs.notes(&visit));
    const SearchableNotes& searchable = to_match.ready ? *to_match.ready : *to_match.partial;
    results.warnings.insert(results.warnings.end(), searchable.warnings.begin(),
                            searchable.warnings.end());
    const std::vector<std::shared_ptr<const PreparedNote>>& notes = searchable.notes;
    // Notes no earlier search prepared are prepared as they are matched, each by its task, or
    // were as the listing visited them.
    const bool preparing = !to_match.ready;
    const bool was_visited = preparing && !to_match.visited.empty();
    // Held by pointer: few notes match or are refused, and a vector of 50,000 empty matches in
    // place would be megabytes made and let go by every search.
    std::vector<std::unique_ptr<Error>> refused(preparing ? notes.size() : 0);
    std::vector<std::unique_ptr<NoteMatch>> found(notes.size());
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, notes.size(), kNotesPerMatchTask),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                        for (std::size_t i = range.begin(); i != range.end(); ++i) {
                          if (was_visited && !notes[i]) {
                            VisitedNotes::Visited& made = VisitedNotes::of(to_match.visited[i]);
                            refused[i] = std::move(made.refused);
                            found[i] = std::move(made.match);
                            to_match.partial->notes[i] = std::move(made.prepared);
                            continue;
                          }
                          if (preparing && !notes[i]) {
                            auto made = prepare_listed(to_match.listing->notes[i]);
                            if (!made) {
                              refused[i] = std::make_unique<Error>(std::move(made.error()));
                              continue;
                            }
                            to_match.partial->notes[i] = std::move(*made);
                          }
                          if (auto match = match_one_note(*notes[i], prepared, query, today.text()))
                            found[i] = std::make_unique<NoteMatch>(std::move(*match));
                        }
                      });
    for (std::unique_ptr<Error>& error : refused)
      if (error) return std::unexpected(std::move(*error));
    if (preparing && to_match.keep) to_match.keep(std::move(to_match.partial));
    for (std::unique_ptr<NoteMatch>& match : found)
      if (match) candidates.note_matches.push_back(std::move(*match));
    let_go_on_a_side_thread(std::make_shared<SearchLeftovers>(
        SearchLeftovers{std::move(visited), std::move(to_match), std::move(refused),
                        std::move(found), std::move(visit.answers)}));
  }
  const std::size_t limit =
      static_cast<std::size_t>(std::clamp<std::uint64_t>(request.limit.value_or(20), 1, 100));
  if (!web_only && !domain::normalize_tag_query(query))
    TAVLO_TRY(search_repositories(inputs, query, limit, candidates, results.warnings));
  for (const auto& hit : domain::rank_note_hits(std::move(candidates), limit))
    results.hits.push_back(records::search_hit_from_typed(hit));
  return results;
}

}  // namespace tavlo::app::indexing
