/*
 * Checks how a search query is matched against notes, repository paths and web pages, and how the
 * hits are merged into one ranked list. Note matches carry a tier and other hits carry a score;
 * both gather in one SearchCandidates value, which ranking then turns into a single order. The
 * later tests hold the fast ASCII searches to the plain way of lowering the text and calling find,
 * over random texts and over matches placed at each offset. Random tests print their seed, so a
 * failing run can be repeated.
 */
#include "domain/note_search.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <limits>
#include <map>
#include <random>

#include "base/utf8.h"
#include "domain/note_text.h"
#include "domain/semantic_index.h"
#include "domain/web_page_identity.h"

namespace tavlo::domain {
namespace {

// Builds a note from the fields that matching looks at. Kind and date default to a regular note
// without a date, and the update time stays at its default.
NoteDocument note(std::string id, std::optional<std::string> title, std::string content,
                  NoteKind kind = NoteKind::note, std::optional<std::string> date = {}) {
  NoteDocument n;
  n.id = std::move(id);
  n.title = std::move(title);
  n.content = std::move(content);
  n.kind = kind;
  n.date = std::move(date);
  return n;
}

// Matches one note against fresh candidates, so the front entry can only belong to that note. The
// current day is fixed at 2024-03-01, which is what "today" means in these tests. A result without
// a value means no match, so tests that go on to read several fields assert it first.
std::optional<std::pair<NoteMatchTier, TypedSearchHit>> match(const NoteDocument& n,
                                                              std::string_view query) {
  SearchCandidates candidates;
  match_note_for_query(candidates, n, query, "2024-03-01");
  if (candidates.note_matches.empty()) return std::nullopt;
  return candidates.note_matches.front();
}

TEST(MatchNoteForQuery, TiersAndTagQueries) {
  // A tag query must equal a whole tag: "#project" is a prefix of "#project-x" and would be found
  // by a plain substring search, yet it does not match.
  EXPECT_FALSE(match(note("a", "A", "about #project-x"), "#project"));
  auto tagged = match(note("a", "A", "text #Project here"), "#project");
  ASSERT_TRUE(tagged);
  EXPECT_EQ(tagged->first, NoteMatchTier::ContentMatch);

  // The title decides the tier first: the whole title is an exact match and a part of it a title
  // match. Text in the content gives the lowest of the three. Case is ignored throughout.
  EXPECT_EQ(match(note("a", "Weekly Plan", ""), "weekly PLAN")->first, NoteMatchTier::ExactMatch);
  EXPECT_EQ(match(note("a", "Weekly Plan", ""), "plan")->first, NoteMatchTier::TitleMatch);
  EXPECT_EQ(match(note("a", "x", "the PLAN is"), "plan")->first, NoteMatchTier::ContentMatch);
  EXPECT_FALSE(match(note("a", "x", "nothing"), "plan"));
  // Full lowercase mapping, no folding: sharp s and double s differ.
  EXPECT_TRUE(match(note("a", "x", "STRASSE"), "strasse"));
  // The sharp s is already lowercase and stays one character, so the content never contains "ss".
  EXPECT_FALSE(match(note("a", "x", "Straße"), "strasse"));
  // A capital sigma ending a word lowercases to the final sigma.
  EXPECT_TRUE(match(note("a", "x", "ΟΔΟΣ ΚΑΙ"), "οδος και"));
  // The content lowers to a word with the final sigma, while the query ends in the ordinary one.
  // The two are different characters, so there is no match.
  EXPECT_FALSE(match(note("a", "x", "ΟΔΟΣ"), "οδοσ"));
}

TEST(MatchNoteForQuery, RelativeDatesAndDisplayTitle) {
  // The note has no title, so its date serves as the title. A regular note with the same date does
  // not answer to "today".
  const auto daily = note("2024-03-01", std::nullopt, "", NoteKind::daily, "2024-03-01");
  auto today = match(daily, "today");
  ASSERT_TRUE(today);
  EXPECT_EQ(today->first, NoteMatchTier::ExactMatch);
  EXPECT_EQ(today->second.title, "2024-03-01");
  EXPECT_FALSE(match(note("n", std::nullopt, "", NoteKind::note, "2024-03-01"), "today"));

  // A blank title counts as missing: a daily note then shows its date and an untitled regular note
  // its id. A title with any visible text is returned as it is, outer spaces included.
  EXPECT_EQ(note_display_title(note("id", "  ", "", NoteKind::daily, "2024-01-02")), "2024-01-02");
  EXPECT_EQ(note_display_title(note("id", std::nullopt, "")), "id");
  EXPECT_EQ(note_display_title(note("id", " T ", "")), " T ");
}

TEST(MatchNoteForQuery, Previews) {
  // The preview is the first line that holds the query, without its line ending. When only the
  // title matches, it is the first line that is not blank, and it is empty for an empty note.
  EXPECT_EQ(match(note("a", "x", "\n  \nfirst\nthe Plan\r\nmore plan"), "plan")->second.preview,
            "the Plan");
  EXPECT_EQ(match(note("a", "Plan", "\n \nfirst line\nsecond"), "plan")->second.preview,
            "first line");
  EXPECT_EQ(match(note("a", "Plan", ""), "plan")->second.preview, "");
  std::string long_line(500, 'x');
  // Three bytes give way to two characters of two bytes each, leaving 499 characters in 501 bytes.
  // The preview limit is 180 characters; a cut after the first 180 bytes would keep only 178.
  long_line.replace(0, 3, "é\u00e9");  // multibyte characters count once
  auto hit = match(note("a", "x", long_line), "x");
  EXPECT_EQ(tavlo::count_scalar_values(hit->second.preview), 180u);
  const auto& source = std::get<NoteHitSource>(hit->second.source);
  EXPECT_EQ(source.note_id, "a");
}

// A piece of a file's text and the line it starts at. The member names matter, since
// match_repository_paths reads them from whatever file type it is given.
struct Chunk {
  std::string text;
  std::uint32_t line;
};
struct File {
  std::vector<Chunk> chunks;
};

// Escapes outside code stand for their characters; code spans and fenced blocks stay as written,
// and a fence closes only on a run of its own character at least as long.
TEST(MarkdownSearchText, EscapesOutsideCodeOnly) {
  // A span opened by two backticks may hold a single one and ends only at the next pair. A fence
  // that is never closed runs to the end of the text, so its escapes stay. A backslash before a
  // letter is no escape and is kept.
  const std::pair<std::string, std::string> cases[] = {
      {"Z\\_STREAM\\_END and do\\-loop", "Z_STREAM_END and do-loop"},
      {"`a\\_b` then c\\_d", "`a\\_b` then c_d"},
      {"``x ` \\_ `` \\*", "``x ` \\_ `` *"},
      {"```\nk\\_v\n```\nk\\_v\n", "```\nk\\_v\n```\nk_v\n"},
      {"````\na\\_b\n```\nc\\_d\n````\ne\\_f", "````\na\\_b\n```\nc\\_d\n````\ne_f"},
      {"~~~\na\\_b\n```\nc\\_d", "~~~\na\\_b\n```\nc\\_d"},
      {"no escapes at all", "no escapes at all"},
      {"a \\q stays", "a \\q stays"},
  };
  for (const auto& [markdown, text] : cases)
    EXPECT_EQ(markdown_search_text(markdown), text) << markdown;
}

TEST(MatchRepositoryPaths, PathsPreviewsAndOrder) {
  std::map<std::string, File> files;
  files["src/Main.cpp"] = File{{Chunk{"int main()\r\nreturn 0;", 4}}};
  files["docs/readme.md"] = File{};
  files["lib/other.h"] = File{{Chunk{"x", 1}}};
  SearchCandidates candidates;
  // An empty query matches all paths. The map is ordered by path, so docs/readme.md comes first
  // although it was inserted second.
  match_repository_paths(candidates, "repo", files, "");
  ASSERT_EQ(candidates.other_hits.size(), 3u);
  EXPECT_EQ(candidates.other_hits[0].id, "repo:docs/readme.md");
  EXPECT_EQ(candidates.other_hits[0].preview, "");
  // A file without chunks still matches by its path, but has no line to point to and no preview.
  EXPECT_FALSE(std::get<RepositoryHitSource>(candidates.other_hits[0].source).line);

  SearchCandidates main_only;
  // The query is trimmed and lowercased before it is compared with the path. The preview is the
  // first line of the file's first chunk, and the hit's line is that chunk's own, here 4.
  match_repository_paths(main_only, "repo", files, "  MAIN ");
  ASSERT_EQ(main_only.other_hits.size(), 1u);
  const auto& hit = main_only.other_hits[0];
  EXPECT_EQ(hit.title, "src/Main.cpp");
  EXPECT_EQ(hit.preview, "int main()");
  EXPECT_EQ(hit.score, 2.0f);
  EXPECT_EQ(std::get<RepositoryHitSource>(hit.source).line, 4u);
}

TEST(MatchRepositoryPaths, IndexGenerationFilesAndWebPages) {
  IndexGeneration generation;
  generation.files["b.md"].chunks.push_back(IndexedChunk{"id", "first\nsecond", 7, {}});
  // This only creates the key: a file with no chunks. It is added last but sorts first, so the hit
  // at index 1 below is b.md.
  generation.files["a.md"];
  SearchCandidates candidates;
  match_repository_paths(candidates, "src", generation.files, ".MD");
  ASSERT_EQ(candidates.other_hits.size(), 2u);
  EXPECT_EQ(candidates.other_hits[1].preview, "first");
  WebPage page{std::string(64, 'a'), "https://example.org/", "Example", "2024-01-01T00:00:00Z"};
  EXPECT_TRUE(web_text_matches_query(page, "example", ""));
}

// Only a title and an address are needed to match a web page; the page's text is passed
// separately.
struct WebPageStub {
  std::string title;
  std::string url;
};

TEST(WebTextMatchesQuery, EveryWordSomewhere) {
  const WebPageStub page{"Rust Book", "https://example.org/ownership"};
  // Each word may come from a different place: "rust" from the title, "ownership" from the address
  // and "borrow" from inside "borrowing" in the text. Without that text the next query fails on
  // "borrow". A blank query has no words to miss, so it matches.
  EXPECT_TRUE(web_text_matches_query(page, "rust OWNERSHIP borrow", "borrowing rules"));
  EXPECT_FALSE(web_text_matches_query(page, "rust borrow", ""));
  EXPECT_TRUE(web_text_matches_query(page, "  ", ""));
}

// A query in double quotes searches for the phrase inside them: in note titles and texts, web
// pages and repository paths alike, the words together and in their order.
TEST(QueryPhrase, QuotesMarkOnePhrase) {
  const struct {
    std::string_view query, searched;
  } cases[] = {
      {"\"getting started\"", "getting started"},
      {"  \"getting started\"  ", "getting started"},
      {"\u201cGetting Started\u201d", "Getting Started"},
      {"\"  padded  \"", "padded"},
      {"plain words", "plain words"},
      {"\"a\" \"b\"", "\"a\" \"b\""},  // two phrases: not one
      {"\"unclosed", "\"unclosed"},    // an unpaired quote is text
      {"\"\"", "\"\""},                // an empty phrase is text
      {"\"\u201cmixed\u201d\"", "\"\u201cmixed\u201d\""},
      {"\"", "\""},
  };
  for (const auto& c : cases) EXPECT_EQ(query_phrase(c.query), c.searched) << c.query;

  // The three notes hold the phrase in the title, in the text, and as two words apart. The last
  // one must not match the quoted query even though it contains both words.
  const auto guide = note("g", "Getting Started", "Read me.\nThe getting started steps.");
  const auto page = note("p", "Guide", "first line\nSee the Getting Started page");
  const auto apart = note("x", "Started", "getting there, started late");
  EXPECT_EQ(match(guide, "\"getting started\"")->first, NoteMatchTier::ExactMatch);
  const auto in_text = match(page, "\u201cgetting started\u201d");
  ASSERT_TRUE(in_text);
  EXPECT_EQ(in_text->first, NoteMatchTier::ContentMatch);
  EXPECT_EQ(in_text->second.preview, "See the Getting Started page");
  EXPECT_FALSE(match(apart, "\"getting started\""));
  EXPECT_FALSE(match(page, "\"started getting\""));

  const WebPageStub web_page{"Manual", "https://example.org/manual"};
  // The same words give different answers: quoted they must stand together in order, while
  // unquoted each may stand anywhere, as in "started by getting".
  EXPECT_TRUE(web_text_matches_query(web_page, "\"getting started\"", "the Getting Started page"));
  EXPECT_FALSE(web_text_matches_query(web_page, "\"getting started\"", "started by getting"));
  EXPECT_TRUE(web_text_matches_query(web_page, "getting started", "started by getting"));

  SearchCandidates paths;
  std::vector<RepositoryPathEntry> entries(2);
  entries[0].path = "docs/getting started.md";
  entries[1].path = "docs/other.md";
  match_repository_path_entries(paths, "r", entries, "\"Getting Started\"");
  ASSERT_EQ(paths.other_hits.size(), 1u);
  EXPECT_EQ(paths.other_hits[0].title, "docs/getting started.md");
}

// Two of these hits count as the same page version when both page and snapshot agree; the ranking
// test below varies the snapshot alone.
TypedSearchHit web(std::string id, std::string page, std::optional<std::string> snapshot,
                   float score) {
  return {std::move(id), "t", "", WebHitSource{std::nullopt, std::move(snapshot), std::move(page)},
          score};
}
// All these hits share the repository "r", so the path alone tells two files apart.
TypedSearchHit repo(std::string id, std::string path, float score) {
  return {std::move(id), "t", "", RepositoryHitSource{std::nullopt, "r", std::move(path)}, score};
}

// Notes and other hits are ranked as two separate lists, notes by tier and the rest by score, and
// a hit at rank r scores 1/(60 + r). Duplicates and note hits in the second list are dropped only
// after ranks are given: w1, w2, w3, n and r1 take ranks 1 to 5, so w3 scores 1/63 and r1 1/65
// although w2 and n are gone. Note "b" is second in its list and scores 1/62, between w1 and w3.
TEST(RankNoteHits, FusionDedupAndLimits) {
  SearchCandidates c;
  match_note_for_query(c, note("b", "Plan B", ""), "plan", "2024-03-01");
  match_note_for_query(c, note("a", "Plan", ""), "plan", "2024-03-01");
  add_search_hit(c, web("w1", "p", "s1", 5));
  add_search_hit(c, web("w2", "p", "s1", 4));  // same snapshot: dropped
  add_search_hit(c, web("w3", "p", "s2", 3));
  add_search_hit(c, TypedSearchHit{"n", "t", "", NoteHitSource{"x"}, 2.5f});  // dropped, counted
  add_search_hit(c, repo("r1", "f", 2));
  add_search_hit(c, repo("r2", "f", 1));  // same file: dropped
  auto ranked = rank_note_hits(c, 20);
  std::vector<std::string> ids;
  for (const auto& hit : ranked) ids.push_back(hit.id);
  // "a" (ExactMatch) and "w1" tie at 1/61: smaller id first.
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "w1", "b", "w3", "r1"}));
  EXPECT_EQ(ranked[0].score, 1.0f / 61.0f);
  EXPECT_EQ(ranked[3].score, 1.0f / 63.0f);
  EXPECT_EQ(ranked[4].score, 1.0f / 65.0f);

  EXPECT_TRUE(rank_note_hits({}, 5).empty());
  SearchCandidates many;
  for (int i = 0; i < 150; ++i)
    add_search_hit(many, repo("r" + std::to_string(i), std::to_string(i), 1));
  // The limit is held between 1 and 100. All 150 hits have different paths, so none is dropped as
  // a duplicate and the count shows the limit alone.
  EXPECT_EQ(rank_note_hits(many, 0).size(), 1u);
  EXPECT_EQ(rank_note_hits(many, 500).size(), 100u);
}

// Under the ordinary comparison a NaN is neither below nor above any score, which breaks the
// ordering a sort relies on, and the two zeros would tie. A total order puts the positive NaN
// above all numbers and 0.0 above -0.0. The hits are added in the reverse of the expected order,
// so keeping the order of insertion would fail.
TEST(RankNoteHits, ScoresUseTotalOrder) {
  SearchCandidates c;
  add_search_hit(c, repo("neg0", "a", -0.0f));
  add_search_hit(c, repo("pos0", "b", 0.0f));
  add_search_hit(c, repo("nan", "c", std::numeric_limits<float>::quiet_NaN()));
  add_search_hit(c, repo("big", "d", 1e30f));
  auto ranked = rank_note_hits(c, 10);
  std::vector<std::string> ids;
  for (const auto& hit : ranked) ids.push_back(hit.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"nan", "big", "pos0", "neg0"}));
}

// An ASCII content is matched without its lowered copy: a seeded differential against the copy
// (lowercase, then find), for random ASCII texts and queries cut from them with their cases
// changed, and queries whose lowercase mapping reaches ASCII from elsewhere (KELVIN SIGN lowers
// to "k") or leaves it (LATIN CAPITAL I WITH DOT ABOVE lowers to "i" and a combining dot).
TEST(MatchPreparedNote, AsciiContentMatchesAsItsLoweredCopy) {
  const std::uint64_t seed = std::random_device{}();
  std::printf("ascii matching differential, seed %llu\n", static_cast<unsigned long long>(seed));
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  // Gives a value from 0 to n - 1; n must not be zero.
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  // The characters @, [, ` and { lie right beside the ranges A-Z and a-z, so a range test that is
  // off by one changes one of them and shows up here.
  const std::string alphabet = "aAbBzZ@[`{09 \n\r\t#-_.";
  const std::vector<std::string> foreign = {"\u212A", "\u0130", "\u00DF", "\u03A3", "K"};
  for (int round = 0; round < 3000; ++round) {
    std::string content;
    for (std::size_t n = pick(80); n > 0; --n) content += alphabet[pick(alphabet.size())];
    std::string query;
    if (!content.empty() && pick(4) != 0) {
      const std::size_t at = pick(content.size());
      // The start lies inside the content, so at least one byte remains. The length is 1 to 6 and
      // never runs past the end.
      query = content.substr(at, 1 + pick(std::min<std::size_t>(6, content.size() - at)));
      for (char& c : query)
        if (pick(2) == 0) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    } else {
      for (std::size_t n = 1 + pick(3); n > 0; --n)
        query += pick(3) == 0 ? foreign[pick(foreign.size())]
                              : std::string(1, alphabet[pick(alphabet.size())]);
    }
    // The query is lowered before the search, which lowers only the content as it goes. A capital
    // left in the query could never be found.
    const std::string lowered = lowercase(query);
    const std::string lowered_content = lowercase(content);
    ASSERT_TRUE(is_ascii(content));
    const std::size_t expected = lowered_content.find(lowered);
    ASSERT_EQ(find_in_ascii_lowered(content, lowered), expected)
        << "content \"" << content << "\" query \"" << query << "\"";

    NoteDocument n;
    n.id = "n";
    // An empty title makes the display title fall back to the id "n", so both forms of title are
    // tried.
    n.title = pick(2) ? std::string("T") : std::string();
    n.content = content;
    n.updated_at = "2024-01-01T00:00:00Z";
    NoteQuery prepared = prepare_note_query(query, "2024-03-01");
    // The search itself has been compared above for each query; the comparison of whole note
    // matches that follows covers plain queries alone.
    if (!prepared.plain) continue;
    const std::string lowered_title = lowercase(note_display_title(n));
    const auto with_copy = match_prepared_note(n, lowered_title, lowered_content, prepared);
    // Passing no lowered content makes the match work from the note's own text. Tier and preview
    // must come out the same as with the copy.
    const auto without = match_prepared_note(n, lowered_title, std::nullopt, prepared);
    ASSERT_EQ(with_copy.has_value(), without.has_value()) << content << " / " << query;
    if (with_copy) {
      EXPECT_EQ(with_copy->first, without->first);
      EXPECT_EQ(with_copy->second.preview, without->second.preview) << content << " / " << query;
    }
  }
  // Long texts cross the sixteen- and thirty-two-byte steps, with the match at every place near
  // their ends.
  for (std::size_t length = 15; length < 140; ++length) {
    for (std::size_t at = 0; at + 2 <= length; ++at) {
      std::string content(length, 'x');
      content[at] = 'A';
      content[at + 1] = 'b';
      EXPECT_EQ(find_in_ascii_lowered(content, "ab"), at) << length;
      // "abx" needs one more byte than "ab". With length 15 and the match at 13, "Ab" fills the
      // last two places, so "ab" is found at 13 and "abx" not at all; at 12 both are found.
      EXPECT_EQ(find_in_ascii_lowered(content, "abx"), at + 2 < length ? at : std::string::npos)
          << length << " " << at;
    }
  }
  // A byte above 0x7F anywhere, within the long steps or after them, makes a text not ASCII.
  for (std::size_t length = 0; length < 150; ++length) {
    std::string text(length, 'a');
    EXPECT_TRUE(is_ascii(text)) << length;
    for (std::size_t at = 0; at < length; ++at) {
      // 0x80 is the lowest byte outside ASCII. It is put back to 'a' after each check, so exactly
      // one place is foreign at a time.
      text[at] = '\x80';
      EXPECT_FALSE(is_ascii(text)) << length << " " << at;
      text[at] = 'a';
    }
  }
}

// The one-pass scan of a text not known to be ASCII answers what is_ascii, then lowering and
// find, answer: a seeded differential over texts with a foreign byte at times, and a table of
// foreign bytes and matches placed around the sixteen- and thirty-two-byte steps and the text's
// end.
TEST(MatchPreparedNote, OnePassScanAgreesWithCheckThenFind) {
  const std::uint64_t seed = std::random_device{}();
  std::printf("one-pass scan differential, seed %llu\n", static_cast<unsigned long long>(seed));
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const std::string alphabet = "aAbBzZ@[`{09 \n\r#";
  const std::vector<std::string> foreign = {"\u212A", "\u0130", "\u00E9", "\xff"};
  // Works out the answer in two steps and compares the single scan with it. For a text that is not
  // ASCII the position must be npos, even when the query occurs before the first foreign byte.
  // Lowering ASCII keeps the length, so a position in the lowered copy is also one in the content.
  auto expect_agrees = [](std::string_view content, std::string_view lowered) {
    const bool ascii = is_ascii(content);
    const std::size_t found = ascii ? lowercase(content).find(lowered) : std::string::npos;
    const AsciiFind scan = find_in_text_if_ascii(content, lowered);
    EXPECT_EQ(scan.ascii, ascii) << "content \"" << content << "\" query \"" << lowered << "\"";
    EXPECT_EQ(scan.found, found) << "content \"" << content << "\" query \"" << lowered << "\"";
  };
  for (int round = 0; round < 5000; ++round) {
    std::string content;
    for (std::size_t n = pick(100); n > 0; --n)
      content += pick(40) == 0 ? foreign[pick(foreign.size())]
                               : std::string(1, alphabet[pick(alphabet.size())]);
    std::string query;
    if (content.size() > 1 && pick(4) != 0) {
      const std::size_t at = pick(content.size());
      // The cut is made by bytes and may split a character of several bytes, which gives queries
      // that are not valid UTF-8.
      query = content.substr(at, 1 + pick(std::min<std::size_t>(5, content.size() - at)));
    } else {
      // The count may be zero. An empty query is found at position 0 of an ASCII text, as
      // std::string::find answers.
      for (std::size_t n = pick(4); n > 0; --n) query += alphabet[pick(alphabet.size())];
    }
    expect_agrees(content, lowercase(query));
  }
  for (std::size_t length = 0; length < 100; ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      std::string content(length, 'x');
      content[at] = '\x80';
      // Here "x" often occurs well before the foreign byte, so a scan that stops at its first
      // match would wrongly report the text as ASCII.
      for (const std::string_view q : {"x", "xx", "xxx", "y", ""}) expect_agrees(content, q);
      // The capital must be lowered for "yz" to match. In the last place there is no room for the
      // 'z', so that query must find nothing.
      content[at] = 'Y';
      if (at + 1 < length) content[at + 1] = 'z';
      // A step of 7 shares no factor with 16 or 32, so the foreign byte falls at changing offsets
      // within the long steps, before, on and after the match.
      for (std::size_t bad = 0; bad < length; bad += 7) {
        std::string spoiled = content;
        spoiled[bad] = '\xc3';
        for (const std::string_view q : {"yz", "yzx", "xy"}) {
          expect_agrees(content, q);
          expect_agrees(spoiled, q);
        }
      }
    }
  }
}

}  // namespace
}  // namespace tavlo::domain
