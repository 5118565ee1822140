/*
 * Matches a query against notes, repository files and web text, and fuses the hits into one ranked
 * list. Hits gather in the separate lists of SearchCandidates; a tier or score set there only
 * orders a hit within its list, and rank_note_hits, which runs last, replaces the score with one
 * made from the position. Notes have two routes: match_note_for_query lowercases the note itself,
 * while prepare_note_query lowers the query once and match_prepared_note reuses lowered text from
 * the caller. The second route applies no tag filter and expects a query without line feeds, which
 * is what plain reports.
 */
#include "domain/note_search.h"

#include <string.h>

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
  // For a negative score the shift and mask flip the lower 31 bits, so a larger magnitude becomes
  // a smaller integer; -0.0 becomes -1, just below 0.0. NaN gets a fixed place too, so sorting has
  // a strict order that float comparison would not give.
  return bits ^ ((bits >> 31) & 0x7FFFFFFF);
}

// Score descending (total order), then id ascending.
bool ranks_before(const TypedSearchHit& a, const TypedSearchHit& b) {
  const auto ka = total_order_key(a.score);
  const auto kb = total_order_key(b.score);
  if (ka != kb) return ka > kb;
  return a.id < b.id;
}

// The first place scores 1/61, about 0.0164, and the second 1/62. Only the position counts, so
// lists with unrelated scores can be merged.
float fused_score(std::size_t position) { return 1.0f / (static_cast<float>(position) + 61.0f); }

std::string preview_of(std::string_view line) {
  return std::string(first_characters(line, kPreviewCharacters));
}

std::size_t find_in(std::string_view haystack, std::string_view needle, std::size_t from = 0) {
  if (from > haystack.size()) return std::string_view::npos;
  const void* at =
      ::memmem(haystack.data() + from, haystack.size() - from, needle.data(), needle.size());
  return at == nullptr ? std::string_view::npos
                       : static_cast<std::size_t>(static_cast<const char*>(at) - haystack.data());
}

// Counts occurrences that do not overlap, so "aa" is found twice in "aaaa". The needle must not be
// empty: the search resumes needle.size() bytes further on, which would then not move.
std::size_t count_in(std::string_view haystack, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = find_in(haystack, needle); at != std::string_view::npos;
       at = find_in(haystack, needle, at + needle.size()))
    ++n;
  return n;
}

// Line `index` (from 0) of `text`, without its line end.
std::string_view nth_line(std::string_view text, std::size_t index) {
  std::size_t start = 0;
  for (; index > 0; --index) {
    const std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) return {};
    start = lf + 1;
  }
  // On the last line find gives npos, and npos - start is still no less than what is left, so
  // substr cuts at the end of the text.
  std::string_view line = text.substr(start, text.find('\n', start) - start);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

std::string_view query_phrase(std::string_view query) {
  const std::string_view text = trim_white_space(query);
  static constexpr std::pair<std::string_view, std::string_view> kQuotes[] = {{"\"", "\""},
                                                                              {"\u201c", "\u201d"}};
  for (const auto& [open, close] : kQuotes) {
    // The strict size test leaves an empty pair, and a lone quote mark that both starts and ends
    // the text, as plain text.
    if (text.size() <= open.size() + close.size() || !text.starts_with(open) ||
        !text.ends_with(close))
      continue;
    const std::string_view inner =
        trim_white_space(text.substr(open.size(), text.size() - open.size() - close.size()));
    // A quote mark inside means more than one phrase: "a" "b" starts and ends with quotes, but its
    // inside is a" "b, so the query is kept whole.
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
  // A tag query first drops the notes without the tag; a note that has it must still match as text
  // below. The binary search needs extract_hashtags to return its tags sorted.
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
    // An empty q occurs in every title, so such a query never falls through to the content test.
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
  // The line scan below cannot see a match that crosses lines, so such a query is looked up in the
  // whole lowered content. The scan then finds no line to preview, and the first non-blank line
  // serves.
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

NoteQuery prepare_note_query(std::string_view query, std::string_view base_date) {
  NoteQuery prepared;
  prepared.lowered = lowercase(trim_white_space(query_phrase(query)));
  if (auto date = resolve_relative_date_query(query, base_date)) prepared.daily_date = date->str();
  // A tag query needs the note's hashtags, and a query with a line break can span lines; the
  // prepared matchers handle neither.
  prepared.plain =
      !normalize_tag_query(query) && prepared.lowered.find_first_of("\r\n") == std::string::npos;
  return prepared;
}

std::optional<std::pair<NoteMatchTier, TypedSearchHit>> match_prepared_note(
    const NoteDocument& note, std::string_view lowered_title,
    std::optional<std::string_view> lowered_content, const NoteQuery& query) {
  const std::string_view content = note.content;
  const std::size_t found = lowered_content ? find_in(*lowered_content, query.lowered)
                                            : find_in_ascii_lowered(content, query.lowered);
  // An ASCII content's line feeds sit where its lowered copy's do.
  return match_prepared_note_at(note, lowered_title, lowered_content.value_or(content), found,
                                query);
}

// found is a byte offset into lowered, or npos when the query does not occur in the body. It must
// not be used on note.content, as lowercasing can change the byte length of non-ASCII text; only
// the line number carries over.
std::optional<std::pair<NoteMatchTier, TypedSearchHit>> match_prepared_note_at(
    const NoteDocument& note, std::string_view lowered_title, std::string_view lowered,
    std::size_t found, const NoteQuery& query) {
  const std::string& q = query.lowered;
  std::optional<NoteMatchTier> tier;
  if (note.kind == NoteKind::daily && note.date && query.daily_date &&
      *query.daily_date == *note.date)
    tier = NoteMatchTier::ExactMatch;
  if (!tier) {
    if (lowered_title == q)
      tier = NoteMatchTier::ExactMatch;
    else if (contains(lowered_title, q))
      tier = NoteMatchTier::TitleMatch;
  }
  // Lowercasing keeps every line feed, and the query holds none, so its first place in the
  // lowercased content lies on the first line that holds it.
  const std::string_view content = note.content;
  if (!tier && found == std::string_view::npos) return std::nullopt;
  if (!tier) tier = NoteMatchTier::ContentMatch;
  auto line_from = [&](std::size_t start) {
    const std::size_t lf = content.find('\n', start);
    std::string_view line = content.substr(start, lf == std::string_view::npos ? lf : lf - start);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    return std::make_pair(line, lf);
  };
  std::string_view preview_line;
  if (found != std::string_view::npos) {
    // With two line feeds before found, the match is on the third line, and the loop below steps
    // over two line feeds in content. Both texts hold equally many, so find cannot fail there.
    const auto index = static_cast<std::size_t>(
        std::count(lowered.begin(), lowered.begin() + static_cast<long>(found), '\n'));
    std::size_t start = 0;
    for (std::size_t i = 0; i < index; ++i) start = content.find('\n', start) + 1;
    preview_line = line_from(start).first;
  } else {
    std::size_t start = 0;
    while (start < content.size()) {
      const auto [line, lf] = line_from(start);
      if (!is_blank(line)) {
        preview_line = line;
        break;
      }
      if (lf == std::string_view::npos) break;
      start = lf + 1;
    }
  }
  TypedSearchHit hit;
  hit.id = note.id;
  hit.title = std::string(note_display_title(note));
  hit.preview = preview_of(preview_line);
  hit.source = NoteHitSource{note.id};
  hit.score = 0;
  return std::make_pair(*tier, std::move(hit));
}

void add_search_hit(SearchCandidates& candidates, TypedSearchHit hit) {
  candidates.other_hits.push_back(std::move(hit));
}

void add_semantic_hit(SearchCandidates& candidates, TypedSearchHit hit) {
  candidates.semantic_hits.push_back(std::move(hit));
}

std::vector<std::string> lowercase_query_words(std::string_view query) {
  std::vector<std::string> words;
  for (std::string_view word : split_white_space(query)) {
    std::string lowered = lowercase(word);
    if (std::ranges::find(words, lowered) == words.end()) words.push_back(std::move(lowered));
  }
  return words;
}

// The average length is raised to at least 1, since score divides by it and a set of empty texts
// averages 0.
WordHitScorer::WordHitScorer(std::string_view query, double average_length)
    : words_(lowercase_query_words(query)),
      phrase_(lowercase(trim_white_space(query))),
      average_(std::max(1.0, average_length)) {}

std::optional<double> WordHitScorer::score(std::string_view lowered_heading,
                                           std::span<const std::string_view> lowered_parts) const {
  if (words_.empty()) return std::nullopt;
  double length = 0;
  for (std::string_view part : lowered_parts) length += static_cast<double>(part.size());
  // Longer texts raise norm and so lower the worth of an occurrence. At average length norm is
  // 1.2, so one occurrence weighs 1 / 2.2, about 0.45, and three weigh 3 / 4.2, about 0.71:
  // repeats add less and less, and no word reaches 1.
  const double norm = 1.2 * (0.25 + 0.75 * length / average_);
  double weight = 0;
  for (const std::string& word : words_) {
    // The heading counts once however often it holds the word. A word found nowhere refuses the
    // whole text, so a hit holds all the words.
    std::size_t tf = contains(lowered_heading, word) ? 1 : 0;
    for (std::string_view part : lowered_parts) tf += count_in(part, word);
    if (tf == 0) return std::nullopt;
    weight += static_cast<double>(tf) / (static_cast<double>(tf) + norm);
  }
  // weight is below the number of words, so this lies between 1.0 and 1.5, and the phrase bonus
  // keeps it under 2.0, the fixed score from match_repository_path_entries. A path match therefore
  // ranks above a word match.
  double score = 1.0 + 0.5 * weight / static_cast<double>(words_.size());
  // The bonus needs the phrase inside the heading or one part; a phrase split between two parts
  // earns none. For a single word it would say nothing new.
  if (words_.size() > 1) {
    bool whole = contains(lowered_heading, phrase_);
    for (std::string_view part : lowered_parts)
      whole = whole || find_in(part, phrase_) != std::string_view::npos;
    if (whole) score += 0.49;
  }
  return score;
}

void match_repository_words(SearchCandidates& candidates, std::string_view repository_id,
                            const std::vector<RepositoryWordEntry>& entries,
                            std::string_view query) {
  if (entries.empty()) return;
  double total_length = 0;
  for (const RepositoryWordEntry& entry : entries)
    for (const RepositoryTextPart& part : entry.parts)
      total_length += static_cast<double>(part.lowered.size());
  const WordHitScorer scorer(query, total_length / static_cast<double>(entries.size()));
  const std::vector<std::string>& words = scorer.words();
  if (words.empty()) return;
  std::vector<std::string_view> lowered_parts;
  for (const RepositoryWordEntry& entry : entries) {
    lowered_parts.clear();
    for (const RepositoryTextPart& part : entry.parts) lowered_parts.push_back(part.lowered);
    const std::optional<double> score = scorer.score(entry.lowered_path, lowered_parts);
    if (!score) continue;
    // The preview: the first line holding a word; else the file's first line.
    std::optional<std::uint32_t> line;
    std::string_view preview_line;
    for (const RepositoryTextPart& part : entry.parts) {
      std::size_t first = std::string_view::npos;
      // npos is the largest value, so min passes over absent words and keeps the earliest place of
      // a present one.
      for (const std::string& word : words) first = std::min(first, find_in(part.lowered, word));
      if (first == std::string_view::npos) continue;
      const auto before = static_cast<std::size_t>(
          std::count(part.lowered.begin(), part.lowered.begin() + static_cast<long>(first), '\n'));
      line = part.first_line + static_cast<std::uint32_t>(before);
      preview_line = nth_line(part.text, before);
      break;
    }
    if (!line && !entry.parts.empty()) {
      line = entry.parts.front().first_line;
      preview_line = nth_line(entry.parts.front().text, 0);
    }
    TypedSearchHit hit;
    hit.id = std::string(repository_id) + ":" + std::string(entry.path);
    if (line) {
      for (const auto& [chunk_line, chunk_id] : entry.chunk_lines)
        if (chunk_line <= *line) hit.id = std::string(chunk_id);
    }
    hit.title = std::string(entry.path);
    hit.preview = preview_of(preview_line);
    hit.source = RepositoryHitSource{line, std::string(repository_id), std::string(entry.path)};
    hit.score = static_cast<float>(*score);
    candidates.other_hits.push_back(std::move(hit));
  }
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

namespace {

bool ascii_punctuation(char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') ||
         (c >= '{' && c <= '~');
}

// The fence a line opens or closes: its character and length (up to three spaces before it).
std::optional<std::pair<char, std::size_t>> fence_of(std::string_view line) {
  std::size_t i = 0;
  while (i < 3 && i < line.size() && line[i] == ' ') ++i;
  if (i >= line.size() || (line[i] != '`' && line[i] != '~')) return std::nullopt;
  const char c = line[i];
  std::size_t n = 0;
  while (i + n < line.size() && line[i + n] == c) ++n;
  if (n < 3) return std::nullopt;
  // A backtick fence's info string holds no backtick.
  if (c == '`' && line.find('`', i + n) != std::string_view::npos) return std::nullopt;
  return std::make_pair(c, n);
}

// Drops the backslash of an escape, so a\_b becomes a_b, but copies code spans as they are because
// a backslash is literal there. An escaped backtick is taken as a pair and so opens no span.
void append_unescaped_line(std::string& out, std::string_view line) {
  std::size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (c == '`') {
      std::size_t n = 0;
      while (i + n < line.size() && line[i + n] == '`') ++n;
      // A code span runs to the next run of exactly as many backticks, kept whole.
      std::size_t close = i + n;
      for (;;) {
        close = line.find('`', close);
        if (close == std::string_view::npos) break;
        std::size_t m = 0;
        while (close + m < line.size() && line[close + m] == '`') ++m;
        if (m == n) break;
        close += m;
      }
      // With no closing run the backticks are plain text, and scanning goes on right after them,
      // so later escapes still lose their backslash.
      const std::size_t end = close == std::string_view::npos ? i + n : close + n;
      out.append(line.substr(i, end - i));
      i = end;
    } else if (c == '\\' && i + 1 < line.size() && ascii_punctuation(line[i + 1])) {
      out.push_back(line[i + 1]);
      i += 2;
    } else {
      out.push_back(c);
      ++i;
    }
  }
}

}  // namespace

std::string markdown_search_text(std::string_view markdown) {
  // Nothing but backslashes is ever removed, so a text without one is already the result.
  if (markdown.find('\\') == std::string_view::npos) return std::string(markdown);
  std::string out;
  out.reserve(markdown.size());
  // The open fence's character and length; no character while no fence is open.
  char fence_char = 0;
  std::size_t fence_len = 0;
  std::size_t start = 0;
  while (start < markdown.size()) {
    const std::size_t lf = markdown.find('\n', start);
    // The line keeps its line feed, and a line feed is not punctuation, so the result has as many
    // lines as the input and line numbers carry over.
    const std::size_t end = lf == std::string_view::npos ? markdown.size() : lf + 1;
    const std::string_view line = markdown.substr(start, end - start);
    start = end;
    const auto fence = fence_of(line);
    if (fence_char != 0) {
      out.append(line);
      // A fence closes on the same character, in a run at least as long as the opening one, with
      // only blanks after it: three backticks do not close a fence of four. An unclosed fence runs
      // to the end of the text.
      if (fence && fence->first == fence_char && fence->second >= fence_len &&
          is_blank(line.substr(line.find(fence->first) + fence->second)))
        fence_char = 0;
      continue;
    }
    if (fence) {
      fence_char = fence->first;
      fence_len = fence->second;
      out.append(line);
      continue;
    }
    append_unescaped_line(out, line);
  }
  return out;
}

bool web_text_matches_query(std::string_view title, std::string_view url, std::string_view query,
                            std::string_view text) {
  std::string built;
  built.reserve(title.size() + url.size() + text.size() + 2);
  // The line feeds keep a word from matching across the end of one field and the start of the
  // next.
  built.append(title).append("\n").append(url).append("\n").append(text);
  const std::string haystack = lowercase(built);
  const std::string_view phrase = query_phrase(query);
  // query_phrase returns the trimmed query unless it took off quotes, so a different size means a
  // quoted phrase, which must occur unbroken. Otherwise the words may stand anywhere and in any
  // order, and a blank query matches.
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
    // The list is sorted best first, so the hit kept is the best one: a file matched by path, at
    // 2.0, hides its word match. j still counts the dropped hits, which leaves gaps in the scores
    // but keeps the order.
    if (!seen.insert(std::move(key)).second) continue;
    hit.score = fused_score(j);
    result.push_back(std::move(hit));
  }
  // Hits by meaning alone come after every hit holding the query: their positions start past
  // the last position either list above gave, so each scores below all of those.
  auto& semantic = candidates.semantic_hits;
  std::ranges::stable_sort(semantic, ranks_before);
  // With 3 notes and 5 other hits, after is 5: the last place among the others is worth 1/65, and
  // the first semantic hit gets 1/66.
  const std::size_t after = std::max(notes.size(), others.size());
  for (std::size_t j = 0; j < semantic.size(); ++j) {
    TypedSearchHit& hit = semantic[j];
    const auto* repo = std::get_if<RepositoryHitSource>(&hit.source);
    if (repo == nullptr) continue;
    if (!seen.insert({2, repo->repository_id, repo->path}).second) continue;
    hit.score = fused_score(after + j);
    result.push_back(std::move(hit));
  }

  // The best note and the best other hit can both have 1/61; such ties fall to the id.
  std::ranges::stable_sort(result, ranks_before);
  // A limit of 0 still allows one hit, and no more than 100 come back.
  const std::size_t keep = limit == 0 ? 1 : std::min<std::size_t>(limit, 100);
  if (result.size() > keep) result.resize(keep);
  return result;
}

}  // namespace tavlo::domain
