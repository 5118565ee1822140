#pragma once
// Matching of one search query against notes, repository paths and saved web page texts, and
// the fusion of all hits into one ranked list (reciprocal-rank fusion).

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "domain/note_document.h"

namespace tavlo::domain {

struct WebHitSource {
  std::optional<std::uint32_t> line;  // 1-based line of the page text
  std::optional<std::string> snapshot_id;
  std::string web_page_id;
  bool operator==(const WebHitSource&) const = default;
};

struct NoteHitSource {
  std::string note_id;
  bool operator==(const NoteHitSource&) const = default;
};

struct RepositoryHitSource {
  std::optional<std::uint32_t> line;  // 1-based
  std::string repository_id;
  std::string path;  // repository-relative
  bool operator==(const RepositoryHitSource&) const = default;
};

// What a hit points to; the alternatives are in their fixed order web, note, repository.
using SearchHitSource = std::variant<WebHitSource, NoteHitSource, RepositoryHitSource>;

struct TypedSearchHit {
  std::string id;
  std::string title;
  std::string preview;  // at most 180 characters when built here
  SearchHitSource source;
  float score = 0;  // larger is better; the fused score after rank_note_hits
  bool operator==(const TypedSearchHit&) const = default;
};

// How well a note matched, best first.
enum class NoteMatchTier { ExactMatch, TitleMatch, ContentMatch };

// The collector of one search.
struct SearchCandidates {
  std::vector<std::pair<NoteMatchTier, TypedSearchHit>> note_matches;
  std::vector<TypedSearchHit> other_hits;  // web and repository hits with their producers' scores
  // Hits found by meaning alone (the semantic search), with their similarities: they need not
  // hold any query word, so they are fused below every hit that does.
  std::vector<TypedSearchHit> semantic_hits;
};

inline constexpr std::size_t kPreviewCharacters = 180;

// The text a query searches for: the trimmed query, or, when it is one phrase in double quotes
// ("..." or “...”) holding no other quote, the phrase inside them, trimmed. A phrase is matched
// as one piece of text, as an unquoted query already is in notes; the quotes only mark it.
std::string_view query_phrase(std::string_view query);

// The title a note is shown under: its title unless blank, else its date, else its id.
std::string_view note_display_title(const NoteDocument& note);

// Appends at most one note match. `query` is the trimmed query; `base_date` is the base of
// relative-date terms ("%Y-%m-%d").
void match_note_for_query(SearchCandidates& candidates, const NoteDocument& note,
                          std::string_view query, std::string_view base_date);

// A query made ready once for a search over many notes (match_prepared_note).
struct NoteQuery {
  std::string lowered;                    // the lowercased trimmed query
  std::optional<std::string> daily_date;  // the date a relative-date query names
  // false: a hashtag query, or one holding a line break; match_note_for_query decides those.
  bool plain = true;
};
NoteQuery prepare_note_query(std::string_view query, std::string_view base_date);

// match_note_for_query for a plain query, over the note's display title and content lowercased
// once beforehand (`lowercase` of each), so that a search reads each note without lowercasing it
// again: the same tier and the same preview line. Without `lowered_content` the content is
// ASCII (is_ascii) and is matched as its lowercase copy would be, without making that copy.
std::optional<std::pair<NoteMatchTier, TypedSearchHit>> match_prepared_note(
    const NoteDocument& note, std::string_view lowered_title,
    std::optional<std::string_view> lowered_content, const NoteQuery& query);
// The same with the query's first place in the lowered content found already (`found`, npos
// for none): `lowered` is the lowered content, or the content itself when it is ASCII.
std::optional<std::pair<NoteMatchTier, TypedSearchHit>> match_prepared_note_at(
    const NoteDocument& note, std::string_view lowered_title, std::string_view lowered,
    std::size_t found, const NoteQuery& query);

void add_search_hit(SearchCandidates& candidates, TypedSearchHit hit);
void add_semantic_hit(SearchCandidates& candidates, TypedSearchHit hit);

// The lowercased, white-space separated words of a query, repeats dropped (first seen first).
std::vector<std::string> lowercase_query_words(std::string_view query);

// The score of a word hit, one scale for every source of word hits (repository files, captured
// pages), so that a document holding the query ranks by how well it holds it, not by where it
// comes from. A document matches when every word of the query (lowercased, taken whole: an
// identifier such as "_dl_find_object" is one word, never its pieces) occurs in its lowercased
// heading (a file's path, a page's title and URL) or text. Scores lie in [1.0, 2.0), below a
// heading hit (2.0): 1.0, plus up to 0.5 for how often the words occur against the document's
// length and the source's `average_length` (saturating, as BM25's term frequency), plus 0.49
// when the trimmed query occurs whole.
class WordHitScorer {
 public:
  WordHitScorer(std::string_view query, double average_length);
  // The lowercased query words, repeats dropped; none for a blank query.
  const std::vector<std::string>& words() const { return words_; }
  // nullopt when a word is missing or the query has none.
  std::optional<double> score(std::string_view lowered_heading,
                              std::span<const std::string_view> lowered_parts) const;

 private:
  std::vector<std::string> words_;
  std::string phrase_;
  double average_;
};

// One part of a repository file's text as word matching reads it: the whole file (its exact
// content, first line 1) or, for an index that carries no copy of the file, one chunk.
struct RepositoryTextPart {
  std::string_view text;     // as stored
  std::string_view lowered;  // `lowercase(text)`: lowercasing keeps every line feed
  std::uint32_t first_line = 1;
};

// One repository file for word matching: its path, lowercased too, and its text parts; `chunks`
// gives the id of the hit (the chunk holding the matched line).
struct RepositoryWordEntry {
  std::string_view path;
  std::string_view lowered_path;
  std::vector<RepositoryTextPart> parts;
  std::vector<std::pair<std::uint32_t, std::string_view>> chunk_lines;  // (line, chunk id)
};

// Word hits of one repository source, scored by `WordHitScorer` with the path as heading and
// the source's mean text length as average. The preview is the first line holding a query word,
// `line` its number.
void match_repository_words(SearchCandidates& candidates, std::string_view repository_id,
                            const std::vector<RepositoryWordEntry>& entries,
                            std::string_view query);

// One repository file as path matching reads it: its first chunk's text and line, if any.
struct RepositoryPathEntry {
  std::string_view path;
  const std::string* first_chunk_text = nullptr;
  std::optional<std::uint32_t> first_chunk_line;
};

// Appends a hit (score 2.0) for each entry, taken in the given order, whose lowercased path
// contains the lowercased trimmed query.
void match_repository_path_entries(SearchCandidates& candidates, std::string_view repository_id,
                                   const std::vector<RepositoryPathEntry>& entries,
                                   std::string_view query);

// The same over an index generation's `files` map (path -> file with `chunks`, each with `text`
// and `line`), walked in ascending byte order of the path.
template <class FilesMap>
void match_repository_paths(SearchCandidates& candidates, std::string_view repository_id,
                            const FilesMap& files, std::string_view query) {
  std::vector<RepositoryPathEntry> entries;
  entries.reserve(files.size());
  for (const auto& [path, file] : files) {
    RepositoryPathEntry entry{std::string_view(path), nullptr, std::nullopt};
    if (!file.chunks.empty()) {
      entry.first_chunk_text = &file.chunks.front().text;
      entry.first_chunk_line = static_cast<std::uint32_t>(file.chunks.front().line);
    }
    entries.push_back(entry);
  }
  std::ranges::sort(entries, {}, &RepositoryPathEntry::path);
  match_repository_path_entries(candidates, repository_id, entries, query);
}

// The text of a Markdown document as the search reads it: a backslash escape of an ASCII
// punctuation character outside code ("Z\\_STREAM\\_END", "\\-", "\\*") stands for the character
// itself; fenced code blocks and code spans are kept as written. Lines stay where they were.
std::string markdown_search_text(std::string_view markdown);

// True when every white-space separated word of the query (a quoted phrase as one word, see
// `query_phrase`), lowercased, occurs in the lowercased text "title\nurl\ntext". A query
// without words matches.
bool web_text_matches_query(std::string_view title, std::string_view url, std::string_view query,
                            std::string_view text);

template <class Page>
requires requires(const Page& p) {
  { p.title } -> std::convertible_to<std::string_view>;
  { p.url } -> std::convertible_to<std::string_view>;
}
bool web_text_matches_query(const Page& page, std::string_view query, std::string_view text) {
  return web_text_matches_query(page.title, page.url, query, text);
}

// Fuses note matches and other hits by reciprocal rank (1 / (61 + position)), drops note-sourced
// and repeated other hits, orders by score then id, and keeps clamp(limit, 1, 100) hits.
std::vector<TypedSearchHit> rank_note_hits(SearchCandidates candidates, std::size_t limit);

}  // namespace tavlo::domain
