// The web page commands over a Garden of 5,000 visits (1,000 pages) and 500 saved texts of 2 KB,
// each against its floor:
//   list_web_pages with nothing changed  vs  listing web/history and web/index and stat-ing
//                                            every file in them       (target: within 3x)
//   record_web_visit                     vs  one durable write of a visit file plus one of a
//                                            "search.json" of the same size (target: 1.5x)
// Warm cache. The Garden lies in $TMPDIR (default /tmp): run it on the disk that matters.
//
//   build/bin/bench_web

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app/commands/command_registry.h"
#include "app/state/managed_states.h"
#include "app/storage/garden/garden_location.h"
#include "app/web/web_files.h"
#include "app/web/web_index.h"
#include "base/durable_write.h"
#include "domain/web_page_identity.h"
#include "records/json/text_reader.h"
#include "records/web/web_page_records.h"

namespace {

namespace fs = std::filesystem;
using namespace tavlo;
using namespace tavlo::app;

constexpr int kPages = 1000;
constexpr int kVisitsPerPage = 5;
constexpr int kSavedTexts = 500;

struct Bench {
  fs::path dir;  // the application-data directory, which is the Garden
  CommandRegistry registry = application_commands();
  AppHandle app;
  fs::path cache_root;
};

std::string text_file(const domain::WebPage& page, std::optional<std::string> snapshot, bool edited,
                      const std::string& content) {
  return render_web_markdown(records::TextMetadata{page, std::move(snapshot), edited}, content)
      .value();
}

CommandAnswer call(Bench& b, std::string_view command, const std::string& args) {
  const CommandEntry* entry = b.registry.find(command);
  auto parsed = records::json::parse(args.empty() ? "{}" : args);
  const CommandPayload payload = std::move(*parsed);
  const CommandRequest request{command, payload, entry->spec.keys, b.app};
  return entry->body.handler(request);
}

Bench& bench() {
  static Bench b = [] {
    std::string pattern = (fs::temp_directory_path() / "tavlo-bench-web-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    Bench out;
    out.dir = pattern;
    out.app = AppHandle{out.dir, make_headless_states()};
    fs::create_directories(out.dir / "web/history");
    fs::create_directories(out.dir / "web/index");
    std::string prose;
    while (prose.size() < 2048) prose += "Saved words about the page and what it said. ";
    prose.resize(2048);
    for (int p = 0; p < kPages; ++p) {
      const std::string url = "https://example.com/articles/" + std::to_string(p);
      for (int v = 0; v < kVisitsPerPage; ++v) {
        const domain::WebPage page{domain::web_page_identity(url), url,
                                   "Article number " + std::to_string(p),
                                   "2025-01-0" + std::to_string(1 + v) + "T10:00:00Z"};
        std::ofstream(
            out.dir / "web/history" /
                (page.id + "-0190a0d28c4e7b7a9b1e3f2a6c0d4e" + std::to_string(10 + v) + ".md"),
            std::ios::binary)
            << text_file(page, std::nullopt, false, "");
        if (v == 0 && p < kSavedTexts) {
          std::ofstream(out.dir / "web/index" / (page.id + ".md"), std::ios::binary)
              << text_file(page, std::nullopt, true, prose);
        }
      }
    }
    auto answer = call(out, "list_web_pages", "");  // makes the marker and the first index
    if (!answer) std::abort();
    out.cache_root = web_cache_root(out.dir, current_garden(out.dir)->identity());
    // Past the moment in which a changed file is read again by every rebuild.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return out;
  }();
  return b;
}

struct Cleanup {
  ~Cleanup() {
    std::error_code ec;
    fs::remove_all(bench().dir, ec);
  }
};

// Lists both folders and stats every entry: what noticing that nothing changed costs at least.
void BM_ListFloor(benchmark::State& state) {
  Bench& b = bench();
  for (auto _ : state) {
    std::size_t files = 0;
    for (const char* dir : {"web/history", "web/index"}) {
      const std::string folder = (b.dir / dir).string();
      DIR* d = ::opendir(folder.c_str());
      while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        struct stat st {};
        const std::string path = folder + "/" + e->d_name;
        files += ::lstat(path.c_str(), &st) == 0 ? 1 : 0;
      }
      ::closedir(d);
    }
    benchmark::DoNotOptimize(files);
  }
}
BENCHMARK(BM_ListFloor)->Unit(benchmark::kMillisecond);

void BM_ListWebPages(benchmark::State& state) {
  Bench& b = bench();
  for (auto _ : state) {
    auto answer = call(b, "list_web_pages", "");
    if (!answer) state.SkipWithError(answer.error().c_str());
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_ListWebPages)->Unit(benchmark::kMillisecond);

// The two durable writes a visit cannot do without: its own file and the new index.
void BM_VisitWriteFloor(benchmark::State& state) {
  Bench& b = bench();
  const std::string visit =
      text_file(domain::WebPage{domain::web_page_identity("https://example.com/x"),
                                "https://example.com/x", "T", "2025-01-01T00:00:00Z"},
                std::nullopt, false, "");
  std::ifstream in(b.cache_root / "search.json", std::ios::binary);
  const std::string index((std::istreambuf_iterator<char>(in)), {});
  const fs::path floor_dir = b.dir / "floor";
  int i = 0;
  for (auto _ : state) {
    if (!write_file_durably(floor_dir / ("visit-" + std::to_string(i++) + ".md"), visit) ||
        !write_file_durably(floor_dir / "search.json", index)) {
      state.SkipWithError("write failed");
    }
  }
  state.counters["index_bytes"] = static_cast<double>(index.size());
}
BENCHMARK(BM_VisitWriteFloor)->Unit(benchmark::kMillisecond);

void BM_RecordWebVisit(benchmark::State& state) {
  Bench& b = bench();
  int i = 0;
  for (auto _ : state) {
    const std::string url = "https://example.com/articles/" + std::to_string(i++ % kPages);
    auto answer =
        call(b, "record_web_visit", R"({"request":{"url":")" + url + R"(","title":"T"}})");
    if (!answer) state.SkipWithError(answer.error().c_str());
  }
}
BENCHMARK(BM_RecordWebVisit)->Unit(benchmark::kMillisecond);

// For comparison: a rebuild that remembers nothing and reads every file.
void BM_ListWebPagesCold(benchmark::State& state) {
  Bench& b = bench();
  for (auto _ : state) {
    forget_web_index_cache();
    auto answer = call(b, "list_web_pages", "");
    if (!answer) state.SkipWithError(answer.error().c_str());
  }
}
BENCHMARK(BM_ListWebPagesCold)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Cleanup cleanup;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
