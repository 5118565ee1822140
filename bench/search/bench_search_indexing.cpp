// The search and the indexing walk against ripgrep, each in the same run:
//   "search" through the command path (the JSON answer included) over 1,000, 10,000 and 50,000
//   notes of 2 KB, one in a hundred holding the word, against rg -i -F -l WORD over the same
//   files with as many threads as the search's pool, each line's two sides run by turns (rg
//   first) and their medians compared: warm (seven runs after one warm-up; target 0.5x at
//   10,000 and 50,000), the first search of a run (a new run's states and Garden caches, the
//   files in the page cache as rg finds them, the notes index an earlier run saved; seven such
//   runs; target 1.0x; and the first run of all, without that index) beside its floor (every
//   note file opened and read on the same threads, nothing parsed), and lines with one thread
//   on both sides; every answer must be the same text (printed with its digest);
//   the native process's resident size after the first search and after 100 more (target 1.5x),
//   over the notes alone and in the window's case (notes, captured pages and a repository
//   indexed with the test suite's small model, searched by words and by meaning);
//   the index job's walk of 10,000 files against rg --files --hidden (target 1.0x).
// The files lie in $TMPDIR (default /tmp).
//
//   build/bin/bench_search_indexing   (TAVLO_BENCH_SEARCH_NOTES=50000: that size only; 0: none;
//   TAVLO_BENCH_SEARCH_NOTES_ONLY=1: the notes' lines only; TAVLO_BENCH_SEARCH_PROFILE=saved or
//   =ever: only twenty first searches of a run, with or without the saved index, for a profiler)

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../notes/bench_support.h"
#include "app/commands/command_registry.h"
#include "app/indexing/embedding/embedding_model.h"
#include "app/indexing/embedding/file_chunks.h"
#include "app/indexing/files/repository_walker.h"
#include "app/indexing/index_jobs.h"
#include "app/setup/garden_cache_holder.h"
#include "app/setup/helvodb_service.h"
#include "app/state/managed_states.h"
#include "base/durable_write.h"
#include "base/file_read.h"
#include "base/hash.h"
#include "records/json/text_reader.h"
#include "records/json/writer.h"

namespace {

namespace fs = std::filesystem;
using namespace tavlo;
using namespace tavlo::app;
using bench::Clock;
using bench::ms_since;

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

template <class Fn>
double time_ms(Fn fn) {
  const auto t0 = Clock::now();
  fn();
  return ms_since(t0);
}

// The medians of `runs` timings of each side, taken by turns (the peer first), so that a change
// in the machine's load falls on both.
struct Medians {
  double ours, peer;
};
template <class Ours, class Peer>
Medians by_turns(int runs, Ours ours, Peer peer) {
  std::vector<double> a, b;
  for (int i = 0; i < runs; ++i) {
    b.push_back(peer());
    a.push_back(ours());
  }
  std::ranges::sort(a);
  std::ranges::sort(b);
  return {a[a.size() / 2], b[b.size() / 2]};
}

std::string quote(const fs::path& p) { return "'" + p.string() + "'"; }

void run_quiet(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) == -1)
    bench::die("cannot run " + command);
}

// Removed at every exit, a failed one (bench::die) included: 100 MB of notes are not left behind.
fs::path scratch_dir;
void remove_scratch_dir() {
  std::error_code ec;
  fs::remove_all(scratch_dir, ec);
}

void report(const std::string& what, double ours, double peer, double target) {
  const double ratio = ours / peer;
  std::printf("%-58s %9.2f ms  peer %9.2f ms  ratio %5.2fx  target %.1fx  %s\n", what.c_str(), ours,
              peer, ratio, target, ratio <= target ? "met" : "MISSED");
}

// Resident set size of this process, in MiB.
double rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// A Garden of `count` notes of 2 KB; one in a hundred holds the word.
void write_notes(const fs::path& data, int count) {
  std::string prose;
  while (prose.size() < 2000) prose += "Plain words about the garden, the day and the plan. ";
  prose.resize(1900);
  fs::create_directories(data / "notes");
  for (int i = 0; i < count; ++i) {
    const std::string id = "note-" + std::to_string(i);
    std::string body = prose;
    if (i % 100 == 0) body.replace(100, std::string(kWord).size(), kWord);
    std::ofstream(data / "notes" / (id + ".md"))
        << "---\nid: " << id << "\nkind: note\ntitle: Note " << i
        << "\nupdated_at: '2024-01-01T00:00:00Z'\n---\n\n"
        << body;
  }
  bench::must(write_file_durably(data / "notes" / ".written", ""), "sync notes");
}

// Opens and reads every file of `dir` in parallel, as a search's first listing must, the
// cheapest way: one read of the listed names relative to the folder's descriptor, then on the
// workers an open relative to it and reads until one comes back short.
void read_every_file(const fs::path& dir) {
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) bench::die("cannot open " + dir.string());
  std::vector<std::string> names;
  {
    DIR* stream = ::fdopendir(::dup(dir_fd));
    if (stream == nullptr) bench::die("cannot list " + dir.string());
    while (const dirent* item = ::readdir(stream))
      if (item->d_type == DT_REG) names.emplace_back(item->d_name);
    ::closedir(stream);
  }
  std::atomic<std::size_t> bytes{0};
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, names.size(), 16),
                    [&](const tbb::blocked_range<std::size_t>& range) {
                      std::string buffer(64 * 1024, '\0');
                      for (std::size_t i = range.begin(); i != range.end(); ++i) {
                        const int fd = ::openat(dir_fd, names[i].c_str(), O_RDONLY | O_CLOEXEC);
                        if (fd < 0) continue;
                        ssize_t got = 0;
                        while ((got = ::read(fd, buffer.data(), buffer.size())) > 0) {
                          bytes += static_cast<std::size_t>(got);
                          if (static_cast<std::size_t>(got) < buffer.size()) break;
                        }
                        ::close(fd);
                      }
                    });
  ::close(dir_fd);
  if (bytes == 0) bench::die("read nothing of " + dir.string());
}

std::size_t hit_count(const std::string& answer) {
  return static_cast<std::size_t>(std::ranges::count(answer, '{')) - 1;
}

// One search through the command's body, as the window's dispatcher calls it.
struct SearchRun {
  explicit SearchRun(const fs::path& data)
      : registry(application_commands()),
        app{data, make_headless_states(), nullptr, make_garden_cache_holder()},
        entry(registry.find("search")),
        payload(*records::json::parse(std::string(R"({"request":{"query":")") + kWord +
                                      R"(","today":"2025-03-09","limit":100}})")) {
    // As the application's start does, once the Garden opened (untimed here as there).
    watch_current_garden_notes(*app.garden_caches, data);
  }
  std::size_t operator()() { return hit_count(answer()); }
  // The answer's JSON text.
  std::string answer() {
    const CommandRequest request{"search", payload, entry->spec.keys, app};
    auto answer = entry->body.handler(request);
    if (!answer) bench::die("search: " + answer.error());
    return std::move(*answer);
  }
  // Any command of the table, its answer text.
  std::string call(const std::string& name, const std::string& args) {
    const CommandEntry* called = registry.find(name);
    if (called == nullptr) bench::die("no command " + name);
    auto parsed = records::json::parse(args);
    if (!parsed) bench::die("bad request for " + name);
    const CommandPayload request_payload = std::move(*parsed);
    const CommandRequest request{name, request_payload, called->spec.keys, app};
    auto answer = called->body.handler(request);
    if (!answer) bench::die(name + ": " + answer.error());
    return *answer;
  }
  CommandRegistry registry;
  AppHandle app;
  const CommandEntry* entry;
  CommandPayload payload;
};

std::string json_text(std::string_view text) {
  records::json::JsonWriter w;
  w.value(text);
  return w.take();
}

// The window's case: 2,000 notes, 40 captured pages and a repository of 400 files indexed with
// the test suite's small model, searched by words and by meaning; the resident size after the
// first search and after 100 more, each with another query.
void window_memory_case(const fs::path& base) {
  const fs::path data = base / "window";
  const fs::path repo = base / "window-repo";
  write_notes(data, 2'000);
  const char* topics[] = {"fontconfig", "zlib",    "inflate", "loader",  "kernel",
                          "garden",     "bicycle", "chess",   "unicode", "network"};
  for (int i = 0; i < 400; ++i) {
    std::string text;
    for (int line = 0; line < 30; ++line)
      text += std::string("The ") + topics[(i + line) % 10] + " garden notes, part " +
              std::to_string(i) + ", line " + std::to_string(line) + " of the manual.\n";
    bench::must(
        write_file_durably(
            repo / ("d" + std::to_string(i % 20)) / ("f" + std::to_string(i) + ".md"), text),
        "write repository file");
  }
  SearchRun run(data);
  manage_helvodb_state(*run.app.states, helvodb_directory(data), nullptr);
  const fs::path tiny = TAVLO_TINY_EMBEDDING_MODEL_DIR;
  run.app.states->get<IndexJobs>()->model = std::make_shared<embedding::EmbeddingModelSlot>(
      [tiny](const fs::path&) -> Result<embedding::EmbeddingModel> {
        auto json = read_file(tiny / "tokenizer.json", {64u << 20, "model files"});
        if (!json) return std::unexpected(json.error());
        auto tokenizer = TAVLO_TRY(embedding::Tokenizer::from_json(*json));
        auto session = TAVLO_TRY(embedding::OnnxSession::open(tiny / "model.onnx", 1));
        return embedding::EmbeddingModel(std::move(tokenizer), std::move(session), 384, 512);
      });
  for (int i = 0; i < 40; ++i) {
    std::string markdown;
    for (int line = 0; line < 40; ++line)
      markdown += std::string("Captured ") + topics[(i + line) % 10] + " garden page " +
                  std::to_string(i) + " with `Z_STREAM_END` in code.\n\n";
    run.call("capture_web_page", R"({"request":{"capture":{"url":"http://127.0.0.1/p)" +
                                     std::to_string(i) + R"(","title":"Page )" + std::to_string(i) +
                                     R"(","html":"<p>x</p>","markdown":)" + json_text(markdown) +
                                     R"(,"resources":[]},"save":true,"expectedEpoch":0}})");
  }
  const std::string registered =
      run.call("register_repository", R"({"request":{"path":)" + json_text(repo.string()) + "}}");
  if (!indexing::wait_for_index_queue(*run.app.states->get<IndexJobs>(), std::chrono::minutes(5)))
    bench::die("the repository was not indexed");
  // "garden" is in every note, page and file; the topics only in pages and files.
  auto search = [&](int i) {
    const std::string query = i % 3 == 0 ? "garden" : std::string(topics[i % 10]);
    return run.call("search", R"({"request":{"query":)" + json_text(query) +
                                  R"(,"today":"2025-03-09","limit":100}})");
  };
  const std::string first = search(0);
  auto count = [&](std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = first.find(what); at != std::string::npos; at = first.find(what, at + 1))
      ++n;
    return n;
  };
  std::printf("window case, first search: %zu note, %zu page, %zu repository hits; %s\n",
              count(R"("sourceType":"note")"), count(R"("sourceType":"web")"),
              count(R"("sourceType":"repository")"),
              first.substr(first.rfind(R"("warnings")")).c_str());
  const double after_first = rss_mib();
  for (int i = 1; i <= 100; ++i) search(i);
  const double after_hundred = rss_mib();
  const double ratio = after_hundred / after_first;
  std::printf(
      "%-58s %9.1f MiB after the first, %9.1f MiB after 100 more: %5.2fx  target 1.5x  %s\n",
      "memory, notes + pages + repository, 100 searches", after_first, after_hundred, ratio,
      ratio <= 1.5 ? "met" : "MISSED");
  // Unregistered first, so that the watcher does not queue the removed folder.
  auto answer = records::json::parse(registered);
  if (answer && answer->find("id") && answer->find("id")->is_string())
    run.call("remove_repository",
             R"({"request":{"id":)" + json_text(answer->find("id")->as_string()) + "}}");
  fs::remove_all(data);
  fs::remove_all(repo);
}

}  // namespace

int main() {
  if (std::system("command -v rg >/dev/null 2>&1") != 0) bench::die("rg is not installed");
  std::string pattern = (fs::temp_directory_path() / "tavlo-bench-search-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) bench::die("mkdtemp");
  const fs::path base = pattern;
  scratch_dir = base;
  std::atexit(remove_scratch_dir);
  const int threads = tbb::info::default_concurrency();
  std::printf("threads: %d (the search's pool; rg -j %d)\n", threads, threads);

  // TAVLO_BENCH_SEARCH_NOTES=50000 measures one size only.
  std::vector<int> sizes{1'000, 10'000, 50'000};
  if (const char* only = std::getenv("TAVLO_BENCH_SEARCH_NOTES"))
    sizes = std::atoi(only) > 0 ? std::vector<int>{std::atoi(only)} : std::vector<int>{};
  for (const int count : sizes) {
    const fs::path data = base / ("garden-" + std::to_string(count));  // app data = Garden
    write_notes(data, count);
    // The parsed-note cache keeps a note once its file times lie two seconds in the past.
    std::this_thread::sleep_for(std::chrono::milliseconds(2'100));
    const std::string label = std::to_string(count) + " notes";
    const std::string rg =
        "rg -i -F -l -j " + std::to_string(threads) + " " + kWord + " " + quote(data / "notes");
    const std::string rg_one =
        "rg -i -F -l -j 1 " + std::string(kWord) + " " + quote(data / "notes");
    run_quiet(rg);  // the files in the page cache, as every line below finds them
    // Each a new run's first search (TAVLO_BENCH_SEARCH_FIRST_RUNS: how many, default seven).
    const int first_runs =
        std::getenv("TAVLO_BENCH_SEARCH_FIRST_RUNS")
            ? std::max(1, std::atoi(std::getenv("TAVLO_BENCH_SEARCH_FIRST_RUNS")))
            : kRuns;
    // A run's first search reads the notes index an earlier run saved (the app's data folder
    // is the Garden's here); the first run of all, without one, reads every note and saves it.
    // Every answer is kept: they must all be the same text.
    const fs::path saved_index = data / "index" / "notes";
    std::vector<std::string> answers;
    auto first_search = [&](bool without_index) {
      if (without_index) fs::remove_all(saved_index);
      SearchRun run(data);
      const auto t0 = Clock::now();
      answers.push_back(run.answer());
      const double ms = ms_since(t0);
      return ms;  // the run's save, if any, is joined as it goes, untimed
    };
    if (const char* profile = std::getenv("TAVLO_BENCH_SEARCH_PROFILE")) {
      // A profiler's loop: TAVLO_BENCH_SEARCH_PROFILE=ever (no saved index) or =saved.
      const bool ever = std::string_view(profile) == "ever";
      first_search(false);
      // The process's processor time beside the wall time: the former barely moves with the
      // machine's load.
      auto cpu_ms = [] {
        timespec t{};
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
      };
      // The page faults and processor time of the timed search alone, without the run's set-up
      // and its teardown (the index save among it).
      auto faults = [] {
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        return static_cast<double>(usage.ru_minflt);
      };
      // TAVLO_BENCH_SEARCH_PERF_CTL=CTL,ACK (the descriptors of perf record's --control fd:):
      // the profiler records the timed searches only (start it with -D -1).
      int perf_ctl = -1, perf_ack = -1;
      if (const char* ctl = std::getenv("TAVLO_BENCH_SEARCH_PERF_CTL"))
        std::sscanf(ctl, "%d,%d", &perf_ctl, &perf_ack);
      auto perf_say = [&](std::string_view word) {
        if (perf_ctl < 0) return;
        if (::write(perf_ctl, word.data(), word.size()) < 0) return;
        char ack[8];
        if (perf_ack >= 0) (void)::read(perf_ack, ack, sizeof ack);
      };
      std::vector<double> times, cpu, faulted;
      for (int i = 0; i < 20; ++i) {
        if (ever) fs::remove_all(saved_index);
        SearchRun run(data);
        const double c0 = cpu_ms();
        const double f0 = faults();
        perf_say("enable\n");
        const auto t0 = Clock::now();
        answers.push_back(run.answer());
        times.push_back(ms_since(t0));
        perf_say("disable\n");
        cpu.push_back(cpu_ms() - c0);
        faulted.push_back(faults() - f0);
      }
      std::ranges::sort(times);
      std::ranges::sort(cpu);
      std::ranges::sort(faulted);
      std::printf(
          "profile %s: median %.2f ms, %.2f ms of processor time, %.0f page faults (the search "
          "alone)\n",
          profile, times[times.size() / 2], cpu[cpu.size() / 2], faulted[faulted.size() / 2]);
      return 0;
    }
    // Each side's median, run by turns, the peer first: the machine's load falls on both.
    const auto first_ever = by_turns(
        3, [&] { return first_search(true); }, [&] { return time_ms([&] { run_quiet(rg); }); });
    const auto first = by_turns(
        first_runs, [&] { return first_search(false); },
        [&] { return time_ms([&] { run_quiet(rg); }); });
    // The floor of a first search: every note file opened and read whole on the same threads,
    // nothing parsed (the search must parse each note's front matter, which rg never does).
    const auto floor = by_turns(
        kRuns, [&] { return time_ms([&] { read_every_file(data / "notes"); }); },
        [&] { return time_ms([&] { run_quiet(rg); }); });
    SearchRun warm_run(data);
    warm_run.answer();
    const auto warm = by_turns(
        kRuns, [&] { return time_ms([&] { answers.push_back(warm_run.answer()); }); },
        [&] { return time_ms([&] { run_quiet(rg); }); });
    const std::size_t hits = hit_count(answers.front());
    const bool same =
        std::ranges::all_of(answers, [&](const std::string& a) { return a == answers.front(); });
    std::printf(
        "search found %zu hits (expected %d); %zu answers (first of a run, first of all, warm) %s; "
        "answer %s\n",
        hits, std::min(count / 100, 100), answers.size(), same ? "all the same" : "DIFFER",
        blake3_hex(answers.front()).substr(0, 16).c_str());
    report("search, " + label + ", first of a run", first.ours, first.peer, 1.0);
    report("  the first run of all (no saved notes index)", first_ever.ours, first_ever.peer, 1.0);
    report("  floor: read every note file, nothing parsed", floor.ours, floor.peer, 1.0);
    report("search, " + label + ", warm", warm.ours, warm.peer, count >= 10'000 ? 0.5 : 1.0);
    {
      tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
      const auto warm_one = by_turns(
          kRuns, [&] { return time_ms([&] { warm_run.answer(); }); },
          [&] { return time_ms([&] { run_quiet(rg_one); }); });
      report("search, " + label + ", warm, one thread each", warm_one.ours, warm_one.peer,
             count >= 10'000 ? 0.5 : 1.0);
      // A new run's first search on one thread: what each note costs, apart from how busy the
      // machine's other cores are.
      const auto first_one = by_turns(
          3, [&] { return first_search(false); },
          [&] { return time_ms([&] { run_quiet(rg_one); }); });
      report("search, " + label + ", first of a run, one thread each", first_one.ours,
             first_one.peer, 1.0);
      const auto ever_one = by_turns(
          3, [&] { return first_search(true); },
          [&] { return time_ms([&] { run_quiet(rg_one); }); });
      report("  the first run of all, one thread each", ever_one.ours, ever_one.peer, 1.0);
      first_search(false);  // leaves the index saved for what follows
    }
    answers.clear();
    if (count == 10'000) {
      // The resident size after the first search of a run and after 100 more.
      SearchRun run(data);
      run();
      const double after_first = rss_mib();
      for (int i = 0; i < 100; ++i) run();
      const double after_hundred = rss_mib();
      const double ratio = after_hundred / after_first;
      std::printf(
          "%-58s %9.1f MiB after the first, %9.1f MiB after 100 more: %5.2fx  "
          "target 1.5x  %s\n",
          ("memory, " + label + ", 100 searches").c_str(), after_first, after_hundred, ratio,
          ratio <= 1.5 ? "met" : "MISSED");
    }
    fs::remove_all(data);
  }

  // TAVLO_BENCH_SEARCH_NOTES_ONLY=1: the notes' lines alone, without the window's case and the
  // walk.
  if (const char* notes_only = std::getenv("TAVLO_BENCH_SEARCH_NOTES_ONLY");
      notes_only != nullptr && std::string_view(notes_only) == "1")
    return 0;

  window_memory_case(base);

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
