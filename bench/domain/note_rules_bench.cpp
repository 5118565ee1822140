// Throughput of the note rules that run over whole note bodies: hashtag and wiki-link
// extraction, note search matching and review items, on 1 MB and 10 MB of generated Markdown.
// The per-byte cost must not grow with the size (no quadratic paths).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>

#include "domain/hashtags.h"
#include "domain/note_search.h"
#include "domain/review_items.h"
#include "domain/wiki_links.h"

namespace {

using namespace tavlo::domain;

// Deterministic Markdown: prose with tags, links, code spans, fences, tasks and non-ASCII text.
const std::string& markdown(std::size_t bytes) {
  // Each size is generated once and shared by the benchmarks that ask for it. References into a
  // std::map stay valid when other sizes are added, so the returned string can be held; an empty
  // entry means not built yet.
  static std::map<std::size_t, std::string> cache;
  auto& text = cache[bytes];
  if (!text.empty()) return text;
  // The generator restarts from the same seed for each size, so the larger text begins with the
  // same paragraphs as the smaller one.
  std::mt19937 rng(42);
  const char* words[] = {"garden", "note",  "Über", "plan",  "review", "ΟΔΟΣ",
                         "sync",   "draft", "link", "today", "idea",   "project"};
  std::size_t paragraph = 0;
  while (text.size() < bytes) {
    // Six paragraphs make one cycle: a heading, a code fence, a task list and three of prose. The
    // increment comes first in effect, so the headings are numbered 1, 7, 13 and so on.
    switch (paragraph++ % 6) {
      case 0:
        text += "## Heading " + std::to_string(paragraph) + "\n\n";
        break;
      case 1:
        // Tag and link syntax inside a fence makes the extractors meet their own markers within
        // code.
        text += "```cpp\nint x = 1; // #not-a-tag [[Code link]]\n```\n\n";
        break;
      case 2:
        // The day is 1 to 9 after a literal zero, so the dates run from 2024-05-01 to 2024-05-09.
        text += "- [ ] task " + std::to_string(paragraph) + " @due(2024-05-0" +
                std::to_string(1 + rng() % 9) + ")\n- [x] done `code #x`\n\n";
        break;
      default:
        // One draw in 20 gives a tag and one a link, so a paragraph of 40 draws has about two of
        // each. Tags come from 500 names and links from 2000, so large texts repeat them many
        // times.
        for (int i = 0; i < 40; ++i) {
          const unsigned r = rng() % 20;
          if (r == 0) {
            text += "#tag" + std::to_string(rng() % 500) + " ";
          } else if (r == 1) {
            text += "[[Note " + std::to_string(rng() % 2000) + "|label]] ";
          } else {
            text += words[rng() % 12];
            text += ' ';
          }
        }
        text += "\n\n";
    }
  }
  // The searched phrase occurs only here, so a match cannot be found early in the text. This line
  // and the last paragraph take the text past the requested size, which is why callers report
  // text.size().
  text += "The needle phrase at the end. #needle\n";
  return text;
}

// Call this after the timing loop, when iterations() holds the final count; the library turns the
// total into bytes per second.
void set_bytes(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_ExtractHashtags(benchmark::State& state) {
  const std::string& text = markdown(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(extract_hashtags(text));
  set_bytes(state, text.size());
}

void BM_ExtractWikiLinks(benchmark::State& state) {
  const std::string& text = markdown(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(extract_wiki_links(text));
  set_bytes(state, text.size());
}

void BM_MatchNoteForQuery(benchmark::State& state) {
  NoteDocument note;
  note.id = "big";
  note.title = "Big note";
  // The note gets its own copy of the cached text, made before the loop so that copying is not
  // timed.
  note.content = markdown(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // A new object for each pass keeps earlier matches out of the next one; its construction is
    // part of the measured time.
    SearchCandidates candidates;
    // The query differs in case from the text, and the title does not contain it, so only the last
    // line of the content can match the phrase.
    match_note_for_query(candidates, note, "NEEDLE phrase", "2024-03-01");
    benchmark::DoNotOptimize(candidates);
  }
  set_bytes(state, note.content.size());
}

// Same search with a query that starts with a hash sign; the tag it names stands only at the very
// end of the text, in lower case.
void BM_MatchNoteForTagQuery(benchmark::State& state) {
  NoteDocument note;
  note.id = "big";
  note.content = markdown(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    SearchCandidates candidates;
    match_note_for_query(candidates, note, "#Needle", "2024-03-01");
    benchmark::DoNotOptimize(candidates);
  }
  set_bytes(state, note.content.size());
}

void BM_ExtractReviewItems(benchmark::State& state) {
  const std::string& text = markdown(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(extract_review_items(text));
  set_bytes(state, text.size());
}

constexpr std::int64_t kOneMb = 1 << 20;
constexpr std::int64_t kTenMb = 10 << 20;

// With linear cost the second size takes about ten times as long at the same bytes per second; a
// quadratic path would take about a hundred times as long.
BENCHMARK(BM_ExtractHashtags)->Arg(kOneMb)->Arg(kTenMb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExtractWikiLinks)->Arg(kOneMb)->Arg(kTenMb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MatchNoteForQuery)->Arg(kOneMb)->Arg(kTenMb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MatchNoteForTagQuery)->Arg(kOneMb)->Arg(kTenMb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExtractReviewItems)->Arg(kOneMb)->Arg(kTenMb)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
