#include "domain/note_search.h"

#include <algorithm>
#include <bit>
#include <set>
#include <tuple>

#include "domain/hashtags.h"
#include "domain/note_text.h"
#include "domain/relative_dates.h"

namespace tavlo::domain {
namespace {

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// The score's position in the IEEE 754 total order, as a signed integer.
std::int32_t total_order_key(float score) {
  auto bits = std::bit_cast<std::int32_t>(score);
  return bits ^ ((bits >> 31) & 0x7FFFFFFF);
}

// Score descending (total order), then id ascending.
bool ranks_before(const TypedSearchHit& a, const TypedSearchHit& b) {
  const auto ka = total_order_key(a.score);
  const auto kb = total_order_key(b.score);
  if (ka != kb) return ka > kb;
  return a.id < b.id;
}

float fused_score(std::size_t position) { return 1.0f / (static_cast<float>(position) + 61.0f); }

std::string preview_of(std::string_view line) {
  return std::string(first_characters(line, kPreviewCharacters));
}

}  // namespace

std::string_view query_phrase(std::string_view query) {
  const std::string_view text = trim_white_space(query);
  static constexpr std::pair<std::string_view, std::string_view> kQuotes[] = {{"\"", "\""},
                                                                              {"\u201c", "\u201d"}};
  for (const auto& [open, close] : kQuotes) {
    if (text.size() <= open.size() + close.size() || !text.starts_with(open) ||
        !text.ends_with(close))
      continue;
    const std::string_view inner =
        trim_white_space(text.substr(open.size(), text.size() - open.size() - close.size()));
    const bool one_phrase = inner.find('"') == std::string_view::npos &&
                            inner.find("\u201c") == std::string_view::npos &&
                            inner.find("\u201d") == std::string_view::npos;
    if (one_phrase && !inner.empty()) return inner;
  }
  return text;
}

std::string_view note_display_title(const NoteDocument& note) {
  if (note.title && !is_blank(*note.title)) return *note.title;
  if (note.date) return *note.date;
  return note.id;
}

void match_note_for_query(SearchCandidates& candidates, const NoteDocument& note,
                          std::string_view query, std::string_view base_date) {
  if (auto tag = normalize_tag_query(query)) {
    const auto tags = extract_hashtags(note.content);
    if (!std::ranges::binary_search(tags, *tag)) return;
  }
  const std::string q = lowercase(query_phrase(query));
  const std::string_view title = note_display_title(note);
  const std::string lower_title = lowercase(title);

  std::optional<NoteMatchTier> tier;
  if (note.kind == NoteKind::daily && note.date) {
    if (auto date = resolve_relative_date_query(query, base_date);
        date && date->str() == *note.date)
      tier = NoteMatchTier::ExactMatch;
  }
  if (!tier) {
    if (lower_title == q) {
      tier = NoteMatchTier::ExactMatch;
    } else if (contains(lower_title, q)) {
      tier = NoteMatchTier::TitleMatch;
    }
  }
  // Lowercasing maps each line on its own (line breaks are neither cased nor case-ignorable),
  // so a query without line feed occurs in the lowercased content exactly when it occurs in a
  // lowercased line. One reused buffer keeps the scan free of per-line allocations.
  std::string_view preview_line;
  bool preview_found = false;
  std::optional<std::string_view> first_non_blank;
  const bool multi_line_query = q.find('\n') != std::string::npos;
  if (!tier && multi_line_query) {
    if (!contains(lowercase(note.content), q)) return;
    tier = NoteMatchTier::ContentMatch;
  }
  std::string lowered;
  std::size_t start = 0;
  const std::string_view content = note.content;
  while (start < content.size() && !preview_found) {
    std::size_t lf = content.find('\n', start);
    std::size_t end = lf == std::string_view::npos ? content.size() : lf;
    std::string_view line = content.substr(start, end - start);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    start = lf == std::string_view::npos ? content.size() : lf + 1;
    if (tier && !first_non_blank && !is_blank(line)) first_non_blank = line;
    lowered.clear();
    append_lowercase(lowered, line);
    if (contains(lowered, q)) {
      preview_line = line;
      preview_found = true;
    }
  }
  if (!tier) {
    if (!preview_found) return;
    tier = NoteMatchTier::ContentMatch;
  }
  if (!preview_found && first_non_blank) preview_line = *first_non_blank;

  TypedSearchHit hit;
  hit.id = note.id;
  hit.title = std::string(title);
  hit.preview = preview_of(preview_line);
  hit.source = NoteHitSource{note.id};
  hit.score = 0;
  candidates.note_matches.emplace_back(*tier, std::move(hit));
}

void add_search_hit(SearchCandidates& candidates, TypedSearchHit hit) {
  candidates.other_hits.push_back(std::move(hit));
}

void match_repository_path_entries(SearchCandidates& candidates, std::string_view repository_id,
                                   const std::vector<RepositoryPathEntry>& entries,
                                   std::string_view query) {
  const std::string q = lowercase(query_phrase(query));
  for (const RepositoryPathEntry& entry : entries) {
    if (!contains(lowercase(entry.path), q)) continue;
    TypedSearchHit hit;
    hit.id = std::string(repository_id) + ":" + std::string(entry.path);
    hit.title = std::string(entry.path);
    std::optional<std::uint32_t> line;
    if (entry.first_chunk_text) {
      const auto lines = split_lines(*entry.first_chunk_text);
      hit.preview = preview_of(lines.empty() ? std::string_view() : lines.front());
      line = entry.first_chunk_line;
    }
    hit.source = RepositoryHitSource{line, std::string(repository_id), std::string(entry.path)};
    hit.score = 2.0f;
    candidates.other_hits.push_back(std::move(hit));
  }
}

bool web_text_matches_query(std::string_view title, std::string_view url, std::string_view query,
                            std::string_view text) {
  std::string built;
  built.reserve(title.size() + url.size() + text.size() + 2);
  built.append(title).append("\n").append(url).append("\n").append(text);
  const std::string haystack = lowercase(built);
  const std::string_view phrase = query_phrase(query);
  if (phrase.size() != trim_white_space(query).size()) return contains(haystack, lowercase(phrase));
  for (std::string_view word : split_white_space(query))
    if (!contains(haystack, lowercase(word))) return false;
  return true;
}

std::vector<TypedSearchHit> rank_note_hits(SearchCandidates candidates, std::size_t limit) {
  auto& notes = candidates.note_matches;
  std::ranges::stable_sort(notes, [](const auto& a, const auto& b) {
    return std::tie(a.first, a.second.title, a.second.id) <
           std::tie(b.first, b.second.title, b.second.id);
  });
  std::vector<TypedSearchHit> result;
  result.reserve(notes.size() + candidates.other_hits.size());
  for (std::size_t i = 0; i < notes.size(); ++i) {
    notes[i].second.score = fused_score(i);
    result.push_back(std::move(notes[i].second));
  }

  auto& others = candidates.other_hits;
  std::ranges::stable_sort(others, ranks_before);
  // Web and repository keys are kept apart by the variant index, so an odd repository id can
  // never shadow a web page.
  std::set<std::tuple<std::size_t, std::string, std::string>> seen;
  for (std::size_t j = 0; j < others.size(); ++j) {
    TypedSearchHit& hit = others[j];
    std::tuple<std::size_t, std::string, std::string> key;
    if (const auto* web = std::get_if<WebHitSource>(&hit.source)) {
      key = {0, "web:" + web->web_page_id, web->snapshot_id.value_or("")};
    } else if (const auto* repo = std::get_if<RepositoryHitSource>(&hit.source)) {
      key = {2, repo->repository_id, repo->path};
    } else {
      continue;  // note-sourced hits never come from the other producers; it keeps its position
    }
    if (!seen.insert(std::move(key)).second) continue;
    hit.score = fused_score(j);
    result.push_back(std::move(hit));
  }

  std::ranges::stable_sort(result, ranks_before);
  const std::size_t keep = limit == 0 ? 1 : std::min<std::size_t>(limit, 100);
  if (result.size() > keep) result.resize(keep);
  return result;
}

}  // namespace tavlo::domain
