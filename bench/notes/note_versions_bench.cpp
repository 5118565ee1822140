// 1,000 editor saves (apply_editing_save) of a 100 KB note, one paragraph changed per save, ten
// seconds apart on the version store's clock, each followed by version maintenance: the note's
// version history beside the floor of writing the note plus a full copy of it per save
// (write_file_durably both). With --store the saves go straight to the version store (record,
// append, the note file, maintenance), timed step by step.
//
// The note is the final text of the automerge-paper editing trace
// ($TAVLO_BENCHDATA_DIR/crdt/automerge-paper.json.gz, else ../shared/benchdata beside the
// checkout); without it the program says so and exits with 77 (skipped).
//
//   build/bin/bench_note_versions [--saves N] [--data DIR] [--store] [--phased]
//
// The floor's saves and ours take turns (save i of one, then save i of the other, the order
// alternating), so that the device's drift over the run weighs on both alike; --phased times
// every floor save first and then every save of ours.
//
// Reports the bytes of the versions directory against full copies of the versions it retains
// (target <= 0.75x), the median and p99 time per save against the floor's (targets <= 5x and
// <= 10x), the CPU time per save (which other programs' load and the device's flushes disturb
// far less than the wall clock), and what one version document and a maintenance pass cost.

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "app/storage/editing_history/editing_save_engine.h"
#include "app/storage/garden/garden_caches.h"
#include "app/storage/garden/garden_files.h"
#include "app/storage/garden/garden_location.h"
#include "app/storage/note_versions/note_version_store.h"
#include "app/storage/note_versions/version_documents.h"
#include "base/compression.h"
#include "base/durable_write.h"
#include "base/file_read.h"
#include "base/hash.h"
#include "bench_support.h"

namespace {

namespace fs = std::filesystem;
using namespace tavlo;
using namespace tavlo::app;
using tavlo::bench::Clock;

constexpr std::string_view kGardenId = "0190a0d2-8c4e-7b7a-9b1e-3f2a6c0d4e51";
constexpr std::int64_t kStart = 1'735'689'600'000;  // 2025-01-01T00:00:00Z
constexpr std::int64_t kSaveGapMs = 10'000;
// The versions retention keeps outright however close together: beyond them maintenance starts
// dropping (and so checking every kept version first).
constexpr int kRecentVersions = 200;

using tavlo::bench::die;
using tavlo::bench::ms_since;
using tavlo::bench::must;

std::string data_folder() {
  const char* env = std::getenv("TAVLO_BENCHDATA_DIR");
  return std::string(env != nullptr && *env != '\0' ? env : TAVLO_BENCHDATA_DIR) + "/crdt";
}

// CPU time of the whole process (every thread), in milliseconds: unlike the wall clock it hardly
// moves with the load of other programs or the wait for the storage device.
// Worker threads that spin while they wait for work count here too, so the saving thread's own
// time is reported beside it.
double cpu_ms(clockid_t clock = CLOCK_PROCESS_CPUTIME_ID) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}
double thread_cpu_ms() { return cpu_ms(CLOCK_THREAD_CPUTIME_ID); }

struct Stats {
  double median = 0, p99 = 0, total = 0;
};

Stats stats(std::vector<double> v) {
  Stats s;
  if (v.empty()) return s;
  for (double x : v) s.total += x;
  std::ranges::sort(v);
  s.median = v[v.size() / 2];
  s.p99 = v[std::min(v.size() - 1, (v.size() * 99) / 100)];
  return s;
}

std::uintmax_t dir_bytes(const fs::path& dir) {
  std::uintmax_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) total += e.file_size();
  }
  return total;
}

// The text's paragraphs (split at blank lines), so a save can change one of them.
std::vector<std::pair<std::size_t, std::size_t>> paragraphs(const std::string& text) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find("\n\n", start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.emplace_back(start, end - start);
    start = end + 2;
  }
  return out;
}

// Save `i`: paragraph i (cycling) gets a sentence naming the save at its end.
std::string edited(std::string text, std::size_t i) {
  const auto paras = paragraphs(text);
  const auto [at, len] = paras[(i * 7) % paras.size()];
  text.insert(at + len, " Edited in save " + std::to_string(i) + ".");
  return text;
}

fs::path make_temp(const char* prefix) {
  std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp failed");
  return pattern;
}

struct Options {
  std::string folder = data_folder();
  int saves = 1000;
  bool store_only = false;  // the store's own steps instead of the editor's save
  bool phased = false;      // every floor save first, then every save of ours
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--saves" && i + 1 < argc) {
      o.saves = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--data" && i + 1 < argc) {
      o.folder = argv[++i];
    } else if (a == "--store") {
      o.store_only = true;
    } else if (a == "--phased") {
      o.phased = true;
    } else {
      die("usage: bench_note_versions [--saves N] [--data DIR] [--store] [--phased]");
    }
  }
  return o;
}

std::string load_note_text(const std::string& path) {
  auto gz = must(read_file(path, FileReadLimit{64 << 20, "benchmark data"}), path.c_str());
  auto json_text = must(gzip_decompress(gz, 512 << 20), path.c_str());
  return nlohmann::json::parse(json_text).at("endContent").get<std::string>();
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  const std::string trace = options.folder + "/automerge-paper.json.gz";
  if (!fs::exists(trace)) {
    std::fprintf(stderr, "skipped: %s is missing (set TAVLO_BENCHDATA_DIR)\n", trace.c_str());
    return 77;
  }
  const std::string base_text = load_note_text(trace);
  std::vector<std::string> texts;
  texts.reserve(options.saves);
  std::string text = base_text;
  for (int i = 0; i < options.saves; ++i) {
    text = edited(std::move(text), static_cast<std::size_t>(i));
    texts.push_back(text);
  }

  // ---- the floor: the note file and a full copy per save ----
  const fs::path floor_dir = make_temp("tavlo-bench-versions-floor");
  std::vector<double> floor_ms, floor_cpu_ms;
  const auto floor_save = [&](int i) {
    const auto t0 = Clock::now();
    const double c0 = cpu_ms();
    must(write_file_durably(floor_dir / "notes/plan.md", texts[i]), "floor note");
    must(write_file_durably(floor_dir / "copies" / (std::to_string(i) + ".md"), texts[i]),
         "floor copy");
    floor_ms.push_back(ms_since(t0));
    floor_cpu_ms.push_back(cpu_ms() - c0);
  };

  // ---- the version store ----
  const fs::path garden_dir = make_temp("tavlo-bench-versions");
  must(write_file_durably(garden_dir / ".tavlo/garden.yaml",
                          "version: 1\nid: " + std::string(kGardenId) + "\n"),
       "marker");
  GardenRoot root(GardenLocation::filesystem(garden_dir), std::string(kGardenId));
  // Remembering between saves as the application's Garden does.
  root.use_caches(std::make_shared<GardenCaches>());
  std::int64_t now = kStart;
  const VersionClock clock = [&] { return now; };
  NoteVersionStore store(root, clock);
  domain::NoteDocument note;
  note.id = "plan";
  const domain::NoteId id = *domain::NoteId::from_text(note.id);
  note.title = "A paper";
  note.updated_at = "2025-01-01T00:00:00Z";

  std::vector<double> save_ms, save_cpu_ms, save_thread_ms, record_ms, append_ms, write_ms,
      maintain_ms;
  records::SaveEditingNoteRequest request;
  const auto our_save = [&](int i) {
    note.content = texts[i];
    now = kStart + i * kSaveGapMs;
    if (!options.store_only) {
      // The editor's save: the file as found, the new version, pending write, note file, commit
      // and maintenance.
      request.document = note;
      const auto t0 = Clock::now();
      const double c0 = cpu_ms(), th0 = thread_cpu_ms();
      const records::EditingNote saved = must(apply_editing_save(root, request, clock), "save");
      save_ms.push_back(ms_since(t0));
      save_cpu_ms.push_back(cpu_ms() - c0);
      save_thread_ms.push_back(thread_cpu_ms() - th0);
      if (saved.notice) die("save " + std::to_string(i) + ": " + *saved.notice);
      request.base_markdown = saved.base_markdown;
      request.expected = saved.file_version;
      request.editing_history = saved.editing_history;
      return;
    }
    auto t0 = Clock::now();
    const double c0 = cpu_ms(), th0 = thread_cpu_ms();
    const domain::RevisionRef ref =
        must(store.record_note_version(id, note, false, false, std::nullopt), "record");
    record_ms.push_back(ms_since(t0));
    auto t1 = Clock::now();
    must(store.append_version_manifest(id, ref), "append");
    append_ms.push_back(ms_since(t1));
    t1 = Clock::now();
    must(write_garden_file(root, "notes/plan.md", texts[i]), "note file");
    write_ms.push_back(ms_since(t1));
    t1 = Clock::now();
    must(store.maintain_version_history(id), "maintenance");
    maintain_ms.push_back(ms_since(t1));
    save_ms.push_back(ms_since(t0));
    save_cpu_ms.push_back(cpu_ms() - c0);
    save_thread_ms.push_back(thread_cpu_ms() - th0);
  };

  if (options.phased) {
    for (int i = 0; i < options.saves; ++i) floor_save(i);
    for (int i = 0; i < options.saves; ++i) our_save(i);
  } else {
    // Save i of each kind side by side, the order alternating, so that the device's drift over
    // the run weighs on both alike.
    for (int i = 0; i < options.saves; ++i) {
      if (i % 2 == 0) {
        floor_save(i);
        our_save(i);
      } else {
        our_save(i);
        floor_save(i);
      }
    }
  }

  // ---- where a version's time goes: one load, update and export of the 100 KB document ----
  const auto entries = must(store.list_note_revisions(id), "list");
  const std::string dir = NoteVersionStore::note_versions_dir(id);
  const std::string newest =
      must(read_garden_file(root, dir + "/" + entries.front().revision + ".vimo",
                            FileReadLimit{1 << 30, "versions"}),
           "read newest");
  auto t0 = Clock::now();
  VersionDocument doc = must(VersionDocument::from_bytes(newest), "import");
  const double import_ms = ms_since(t0);
  t0 = Clock::now();
  must(doc.set_texts("A paper", edited(texts.back(), 1), std::nullopt), "update");
  const double update_ms = ms_since(t0);
  t0 = Clock::now();
  const auto blob = must(doc.export_shallow(), "export");
  const double export_ms = ms_since(t0);
  // The same version packed at other LZ4 levels (0: the fast compressor; 1-12: high
  // compression), each exported from the document as loaded: its bytes and the median time.
  std::string levels;
  for (int level : {0, 1, 2, 3, 4, 6, 9}) {
    std::vector<double> times;
    std::size_t size = 0;
    for (int round = 0; round < 7; ++round) {
      VersionDocument copy = must(VersionDocument::from_bytes(newest), "import");
      must(copy.set_texts("A paper", edited(texts.back(), 1), std::nullopt), "update");
      const auto at = Clock::now();
      size = must(copy.export_shallow(level), "export").size();
      times.push_back(ms_since(at));
    }
    levels += " " + std::to_string(level) + ": " + std::to_string(size) + " B " +
              std::to_string(stats(times).median).substr(0, 4) + " ms;";
  }

  // What checking every kept version would cost by importing each, against checking
  // only each file's digest.
  t0 = Clock::now();
  for (const auto& e : entries) must(store.verify_saved_version(dir, e), "verify");
  const double verify_all_ms = ms_since(t0);
  t0 = Clock::now();
  for (const auto& e : entries) {
    const std::string bytes =
        must(read_garden_file(root, dir + "/" + e.revision + ".vimo", FileReadLimit{1 << 30, "v"}),
             "read");
    if (blake3_hex(bytes) != e.revision) die("digest");
  }
  const double digest_all_ms = ms_since(t0);

  std::uintmax_t retained_full = 0;  // each retained version as a full copy of its text
  for (const auto& e : entries) {
    const auto saved = must(store.read_saved_version(id, e.revision), "read version");
    retained_full += saved.title.size() + saved.content.size();
  }
  const std::uintmax_t versions_bytes = dir_bytes(garden_dir / "versions");

  const Stats floor = stats(floor_ms), save = stats(save_ms);
  const Stats floor_cpu = stats(floor_cpu_ms), save_cpu = stats(save_cpu_ms),
              save_thread = stats(save_thread_ms);
  const auto split = save_ms.begin() + std::min<std::size_t>(save_ms.size(), kRecentVersions);
  const Stats early = stats(std::vector<double>(save_ms.begin(), split));
  const Stats late = stats(std::vector<double>(split, save_ms.end()));
  const Stats rec = stats(record_ms), app = stats(append_ms), wr = stats(write_ms),
              mnt = stats(maintain_ms);
  std::printf(
      "note: %zu bytes, %d saves %lld ms apart, maintenance after each; %s\n", base_text.size(),
      options.saves, static_cast<long long>(kSaveGapMs),
      options.phased ? "the floor timed first (--phased)" : "the floor's saves interleaved");
  std::printf(
      "retained versions: %zu; versions directory %ju bytes; full copies %ju bytes; "
      "ratio %.3fx (target <= 0.75x)\n",
      entries.size(), versions_bytes, retained_full,
      static_cast<double>(versions_bytes) / static_cast<double>(retained_full));
  std::printf("one version file: %zu bytes for %zu bytes of text\n", blob.size(),
              texts.back().size());
  std::printf(
      "per save: median %.2f ms, p99 %.2f ms; floor median %.2f ms, p99 %.2f ms; "
      "ratio median %.2fx (target <= 5x), p99 %.2fx (target <= 10x)\n",
      save.median, save.p99, floor.median, floor.p99, save.median / floor.median,
      save.p99 / floor.p99);
  std::printf(
      "CPU time per save: all threads median %.2f ms, p99 %.2f ms; the saving thread median "
      "%.2f ms, p99 %.2f ms; floor median %.2f ms, p99 %.2f ms\n",
      save_cpu.median, save_cpu.p99, save_thread.median, save_thread.p99, floor_cpu.median,
      floor_cpu.p99);
  if (options.store_only) {
    std::printf(
        "steps (median / p99 / total ms): record %.2f / %.2f / %.0f, append %.2f / %.2f / "
        "%.0f, note file %.2f / %.2f / %.0f, maintenance %.2f / %.2f / %.0f\n",
        rec.median, rec.p99, rec.total, app.median, app.p99, app.total, wr.median, wr.p99, wr.total,
        mnt.median, mnt.p99, mnt.total);
  }
  std::printf(
      "per save, the first %d (maintenance drops nothing): median %.2f ms, p99 %.2f ms; "
      "the rest (it drops a version each time, checking every kept one first): median "
      "%.2f ms, p99 %.2f ms\n",
      kRecentVersions, early.median, early.p99, late.median, late.p99);
  std::printf("one 100 KB version document: import %.2f ms, update %.2f ms, export %.2f ms\n",
              import_ms, update_ms, export_ms);
  std::printf("its export by LZ4 level:%s\n", levels.c_str());
  std::printf("the %zu retained versions: all loaded %.2f ms, digests only %.2f ms\n",
              entries.size(), verify_all_ms, digest_all_ms);

  fs::remove_all(floor_dir);
  fs::remove_all(garden_dir);
  return 0;
}
