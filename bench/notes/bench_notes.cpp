// list_notes over a Garden of 10,000 notes of 2 KB each, against the I/O floor: reading the same
// files with plain open/read/close calls. Warm cache (every run reads the files first).
//
//   build/bin/bench_notes        (target: list_notes within 3x of the floor)

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <tbb/global_control.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "app/commands/command_registry.h"
#include "app/state/managed_states.h"
#include "app/storage/garden/garden_location.h"
#include "app/storage/notes/note_store.h"
#include "records/json/value.h"

namespace {

namespace fs = std::filesystem;
using namespace tavlo::app;

// The generator, the check on the listing's length and the per-note rates all use this count, so
// changing it keeps them in step.
constexpr int kNotes = 10000;
constexpr std::size_t kNoteBytes = 2048;

struct BenchGarden {
  fs::path dir;
  std::vector<std::string> files;  // full paths of the note files
};

// A note of about 2 KB: front matter, a heading, hashtags, wiki links and prose.
std::string note_file(int i) {
  // The offsets keep day and minute at two digits without padding: days run 10 to 27 and minutes
  // 10 to 59, so note 25 gets 2025-01-17T10:35:00Z.
  std::string text = "---\nid: note-" + std::to_string(i) + "\nkind: note\ntitle: Note number " +
                     std::to_string(i) + "\nupdated_at: 2025-01-" + std::to_string(10 + i % 18) +
                     "T10:" + std::to_string(10 + i % 50) + ":00Z\n---\n\n# Heading " +
                     std::to_string(i) + "\n\n";
  int line = 0;
  while (text.size() < kNoteBytes) {
    text += "Line " + std::to_string(line) + " of the note talks about #topic" +
            std::to_string((i + line) % 40) + " and links to [[note-" +
            std::to_string((i * 7 + line) % kNotes) + "]] with some more words.\n";
    ++line;
  }
  // The loop overshoots by up to one line, so the text is cut to 2047 bytes and closed with a
  // newline, exactly 2048. The text is ASCII, so the cut can't split a character, though it may
  // end inside a link.
  text.resize(kNoteBytes - 1);
  text += '\n';
  return text;
}

// The library may call a benchmark function several times while it settles the iteration count;
// the function-local static writes the files once and hands every caller the same folder.
const BenchGarden& garden() {
  static const BenchGarden g = [] {
    std::string pattern = (fs::temp_directory_path() / "tavlo-bench-notes-XXXXXX").string();
    // mkdtemp overwrites the trailing X's in place, so the pattern must be a writable string;
    // afterwards it holds the real path.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    BenchGarden out{pattern, {}};
    // The application-data directory is the Garden; the first command creates its marker.
    fs::create_directories(out.dir / "notes");
    for (int i = 0; i < kNotes; ++i) {
      const fs::path path = out.dir / "notes" / ("note-" + std::to_string(i) + ".md");
      std::ofstream(path, std::ios::binary) << note_file(i);
      out.files.push_back(path.string());
    }
    return out;
  }();
  return g;
}

// Calling garden() from the destructor works because main's local dies before function-local
// statics do. The error_code overload keeps a failed removal from throwing out of a destructor.
struct Cleanup {
  ~Cleanup() {
    std::error_code ec;
    fs::remove_all(garden().dir, ec);
  }
};

void BM_ReadFloor(benchmark::State& state) {
  const BenchGarden& g = garden();
  // Twice a note's size, so one read normally takes the whole file and a second returns 0 to end
  // the loop.
  std::string buffer(kNoteBytes * 2, '\0');
  for (auto _ : state) {
    std::size_t total = 0;
    for (const std::string& file : g.files) {
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) std::abort();
      ssize_t n;
      while ((n = ::read(fd, buffer.data(), buffer.size())) > 0)
        total += static_cast<std::size_t>(n);
      ::close(fd);
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * kNotes);
}

void BM_ListNoteSummaries(benchmark::State& state) {
  const BenchGarden& g = garden();
  // Resolved once outside the timed loop, so only the listing is measured here; the command
  // benchmark includes the resolution.
  auto root = current_garden(g.dir);
  if (!root) {
    state.SkipWithError(root.error().message.c_str());
    return;
  }
  for (auto _ : state) {
    auto listing = list_note_summaries(*root);
    // A short listing would do less work and flatter the ratio, so a wrong count fails the
    // benchmark.
    if (!listing || listing->notes.size() != kNotes) {
      state.SkipWithError("listing failed");
      return;
    }
    benchmark::DoNotOptimize(listing->notes.data());
  }
  state.SetItemsProcessed(state.iterations() * kNotes);
}

// The same on one thread: the cost per note without the parallel reading.
void BM_ListNoteSummariesOneThread(benchmark::State& state) {
  // The limit holds only while this object lives, so it needs a name and must outlast the call
  // below.
  tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
  BM_ListNoteSummaries(state);
}

// The whole command: Garden resolution, listing, summaries and the JSON answer.
void BM_ListNotesCommand(benchmark::State& state) {
  const BenchGarden& g = garden();
  const CommandRegistry registry = application_commands();
  const CommandEntry* entry = registry.find("list_notes");
  AppHandle app{g.dir, make_headless_states()};
  const CommandPayload payload = tavlo::records::json::Value(tavlo::records::json::Object{});
  const CommandRequest request{"list_notes", payload, entry->spec.keys, app};
  for (auto _ : state) {
    auto answer = entry->body.handler(request);
    if (!answer) {
      state.SkipWithError(answer.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(answer->data());
  }
  state.SetItemsProcessed(state.iterations() * kNotes);
}

// MinTime(1.0) appends "/min_time:1.000" to the reported name, and main looks results up by that
// full name: change both together.
BENCHMARK(BM_ReadFloor)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ListNoteSummaries)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ListNoteSummariesOneThread)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ListNotesCommand)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Keeps each benchmark's real time per iteration, to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Aggregate rows and failed runs are left out, so a failed benchmark has no stored time.
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        times_[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double time(const std::string& name) const {
    auto it = times_.find(name);
    // Zero stands for "not measured", for instance when a command-line filter left the benchmark
    // out.
    return it == times_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Cleanup cleanup;
  garden();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double floor = reporter.time("BM_ReadFloor/min_time:1.000");
  // Without a floor time there is nothing to divide by, so no ratios are printed. All times are in
  // milliseconds: 30 over a floor of 12 prints 2.50x.
  if (floor > 0) {
    for (const char* name :
         {"BM_ListNoteSummaries/min_time:1.000", "BM_ListNoteSummariesOneThread/min_time:1.000",
          "BM_ListNotesCommand/min_time:1.000"}) {
      const double t = reporter.time(name);
      if (t > 0) std::printf("%s / read floor: %.2fx (target: within 3x)\n", name, t / floor);
    }
  }
  benchmark::Shutdown();
  return 0;
}
