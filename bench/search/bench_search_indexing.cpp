// The search and the indexing walk against ripgrep, each in the same run:
//   "search" over 10,000 notes of 2 KB, warm   vs  rg -i -F -l WORD over the same files
//                                                  (target: within 2.0x)
//   the index job's walk of 10,000 files        vs  rg --files --hidden   (target: within 1.0x)
// Medians of seven runs after one warm-up ("warm": the Garden's caches, its parsed notes among
// them, are filled by the warm-up). The files lie in $TMPDIR (default /tmp).
//
//   build/bin/bench_search_indexing

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../notes/bench_support.h"
#include "app/commands/command_registry.h"
#include "app/indexing/files/repository_walker.h"
#include "app/setup/garden_cache_holder.h"
#include "app/state/managed_states.h"
#include "base/durable_write.h"
#include "records/json/text_reader.h"

namespace {

namespace fs = std::filesystem;
using namespace tavlo;
using namespace tavlo::app;
using bench::Clock;
using bench::ms_since;

constexpr int kNotes = 10'000;
constexpr int kRuns = 7;
constexpr const char* kWord = "Zebrafish";

template <class Fn>
double median_ms(Fn fn) {
  fn();  // warm-up
  std::vector<double> times;
  for (int i = 0; i < kRuns; ++i) {
    const auto t0 = Clock::now();
    fn();
    times.push_back(ms_since(t0));
  }
  std::ranges::sort(times);
  return times[times.size() / 2];
}

std::string quote(const fs::path& p) { return "'" + p.string() + "'"; }

void run_quiet(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) == -1)
    bench::die("cannot run " + command);
}

// Removed at every exit, a failed one (bench::die) included: 20 MB of notes are not left behind.
fs::path scratch_dir;
void remove_scratch_dir() {
  std::error_code ec;
  fs::remove_all(scratch_dir, ec);
}

void report(const char* what, double ours, double peer, double target) {
  const double ratio = ours / peer;
  std::printf("%-44s %9.2f ms  peer %9.2f ms  ratio %5.2fx  target %.1fx  %s\n", what, ours, peer,
              ratio, target, ratio <= target ? "met" : "MISSED");
}

}  // namespace

int main() {
  if (std::system("command -v rg >/dev/null 2>&1") != 0) bench::die("rg is not installed");
  std::string pattern = (fs::temp_directory_path() / "tavlo-bench-search-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) bench::die("mkdtemp");
  const fs::path base = pattern;
  scratch_dir = base;
  std::atexit(remove_scratch_dir);
  const fs::path data = base / "data";  // the application-data directory, which is the Garden

  // ---- 10,000 notes of 2 KB; one in a hundred holds the word ----
  std::string prose;
  while (prose.size() < 2000) prose += "Plain words about the garden, the day and the plan. ";
  prose.resize(1900);
  for (int i = 0; i < kNotes; ++i) {
    const std::string id = "note-" + std::to_string(i);
    std::string body = prose;
    if (i % 100 == 0) body.replace(100, std::string(kWord).size(), kWord);
    bench::must(
        write_file_durably(data / "notes" / (id + ".md"),
                           "---\nid: " + id + "\nkind: note\ntitle: Note " + std::to_string(i) +
                               "\nupdated_at: '2024-01-01T00:00:00Z'\n---\n\n" + body),
        "write note");
  }
  // The parsed-note cache keeps a note only once its file times lie two seconds in the past (a
  // file rewritten within one clock tick keeps its stamp); notes written just now are read anew
  // until then, which is not the warm state measured here.
  std::this_thread::sleep_for(std::chrono::milliseconds(2'100));
  const CommandRegistry registry = application_commands();
  // As tavlo-invoke and the window run it: with the caches of the current Garden, whose parsed
  // notes a warm search reuses.
  AppHandle app{data, make_headless_states(), nullptr, make_garden_cache_holder()};
  const CommandEntry* search = registry.find("search");
  auto parsed = records::json::parse(std::string(R"({"request":{"query":")") + kWord +
                                     R"(","today":"2025-03-09","limit":100}})");
  const CommandPayload payload = std::move(*parsed);
  const CommandRequest request{"search", payload, search->spec.keys, app};
  std::size_t hits = 0;
  const double ours = median_ms([&] {
    auto answer = search->body.handler(request);
    if (!answer) bench::die("search: " + answer.error());
    hits = static_cast<std::size_t>(std::ranges::count(*answer, '{')) - 1;
  });
  const std::string rg_search = "rg -i -F -l " + std::string(kWord) + " " + quote(data / "notes") +
                                " " + quote(data / "daily");
  const double peer = median_ms([&] { run_quiet(rg_search); });
  std::printf("search found %zu hits (expected %d)\n", hits, kNotes / 100);
  report("search, 10,000 notes of 2 KB, warm", ours, peer, 2.0);

  // ---- the walk: 10,000 files in 100 folders, a few ignored ----
  const fs::path repo = base / "repo";
  for (int d = 0; d < 100; ++d)
    for (int f = 0; f < 100; ++f)
      bench::must(write_file_durably(repo / ("dir" + std::to_string(d)) /
                                         ("file" + std::to_string(f) + (f % 10 ? ".md" : ".log")),
                                     "x"),
                  "write file");
  bench::must(write_file_durably(repo / ".ignore", "*.log\n"), "write .ignore");
  std::size_t walked = 0;
  const double walk = median_ms([&] {
    walked = 0;
    indexing::walk_repository(repo, indexing::process_environment(),
                              [&](const indexing::WalkEntry& e) {
                                walked += e.type == indexing::WalkEntryType::file ? 1 : 0;
                                return true;
                              });
  });
  const double rg_walk =
      median_ms([&] { run_quiet("cd " + quote(repo) + " && rg --files --hidden"); });
  std::printf("walk listed %zu files\n", walked);
  report("walk, 10,000 files, vs rg --files --hidden", walk, rg_walk, 1.0);

  return 0;
}
