// A 10 MiB note saved in the editor (apply_editing_save: the file as found, the new version,
// the pending write, the note file, the commit, maintenance), against the floor of writing the
// note's bytes and its new version file's bytes durably (write_file_durably both, each with its
// fsyncs), in the same run, taking turns; once straight through the save engine and once as the
// window sends it, through the "save_editing_note" command: the bridge's message read (its
// request text parsed), the call run as the dispatcher runs it, its answer written. Also the
// peak memory of one such save above the process before it, against the note's size: the
// resident set (VmHWM reset through /proc/self/clear_refs, free heap given back first) and the
// bytes the program's allocations hold at their peak (counted here, exact and the same from run
// to run). Last, a request one byte over the limit of a command's request and one at it, read
// as the bridge reads them: the first refused without being parsed.
//
//   build/bin/bench_large_save [--saves N] [--mib M]
//
// Targets: save <= 10x the floor (median), peak memory above the idle process <= 8x the note.

#include <malloc.h>
#include <stdlib.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "app/commands/command_registry.h"
#include "app/commands/dispatcher.h"
#include "app/commands/request_text.h"
#include "app/shell/bridge_message.h"
#include "app/state/managed_states.h"
#include "app/storage/editing_history/editing_history.h"
#include "app/storage/editing_history/editing_save_engine.h"
#include "app/storage/garden/garden_caches.h"
#include "app/storage/garden/garden_location.h"
#include "app/storage/note_versions/note_version_store.h"
#include "base/call_counts.h"
#include "base/durable_write.h"
#include "bench_support.h"
#include "records/json/value.h"
#include "records/json/writer.h"
#include "records/note/editing_history_records.h"

// The bytes the program's allocations hold, and their most since the last reset_heap_peak.
std::atomic<std::size_t> g_heap_live{0};
std::atomic<std::size_t> g_heap_peak{0};

void count_allocation(void* p) {
  const std::size_t live = g_heap_live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t peak = g_heap_peak.load();
  while (live > peak && !g_heap_peak.compare_exchange_weak(peak, live)) {
  }
}
void count_free(void* p) {
  if (p != nullptr) g_heap_live.fetch_sub(malloc_usable_size(p));
}

void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  count_allocation(p);
  return p;
}
void* operator new(std::size_t n, std::align_val_t align) {
  const auto a = static_cast<std::size_t>(align);
  void* p = std::aligned_alloc(a, (std::max<std::size_t>(n, 1) + a - 1) / a * a);
  if (p == nullptr) throw std::bad_alloc();
  count_allocation(p);
  return p;
}
void operator delete(void* p) noexcept {
  count_free(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete(void* p, std::align_val_t) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { operator delete(p); }

namespace {

namespace fs = std::filesystem;
using namespace tavlo;
using namespace tavlo::app;
using tavlo::bench::Clock;

constexpr std::string_view kGardenId = "0190a0d2-8c4e-7b7a-9b1e-3f2a6c0d4e51";

using tavlo::bench::die;
using tavlo::bench::ms_since;
using tavlo::bench::must;

// VmHWM or VmRSS of this process, in bytes.
std::size_t status_bytes(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key)) return std::stoull(line.substr(std::string(key).size())) * 1024;
  }
  return 0;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// One save's peaks above what the process held before it.
struct Peaks {
  std::size_t resident = 0;
  std::size_t heap = 0;
};
struct PeakWatch {
  std::size_t idle_resident = 0;
  std::size_t idle_heap = 0;
  PeakWatch() {
    // Free heap goes back to the system first, so that the save's pages count in the resident
    // set whichever of the heap's free blocks it happens to reuse.
    ::malloc_trim(0);
    idle_resident = status_bytes("VmRSS:");
    idle_heap = g_heap_live.load();
    g_heap_peak = idle_heap;
    reset_peak();
  }
  Peaks read() const {
    const std::size_t hwm = status_bytes("VmHWM:");
    return Peaks{hwm - std::min(idle_resident, hwm), g_heap_peak.load() - idle_heap};
  }
};
void keep_most(Peaks& most, const Peaks& one) {
  most.resident = std::max(most.resident, one.resident);
  most.heap = std::max(most.heap, one.heap);
}
double in_mib(std::size_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// A string_view of `bytes` bytes that starts with `head` and goes on with NUL bytes on pages
// never written (so never resident): a request text as long as the limit costs nothing to hold.
class LongText {
 public:
  LongText(std::string_view head, std::size_t bytes) : bytes_(bytes) {
    void* at = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) tavlo::bench::die("mmap failed");
    data_ = static_cast<char*>(at);
    std::copy(head.begin(), head.end(), data_);
  }
  ~LongText() { ::munmap(data_, bytes_); }
  std::string_view view() const { return {data_, bytes_}; }

 private:
  char* data_ = nullptr;
  std::size_t bytes_;
};

// Paragraphs of words, `bytes` long.
std::string note_text(std::size_t bytes) {
  static constexpr std::string_view kWords[] = {"garden ", "note ",    "version ", "editor ",
                                                "sync ",   "history ", "page ",    "text "};
  std::string text;
  text.reserve(bytes + 64);
  for (std::size_t i = 0; text.size() < bytes; ++i) {
    text += kWords[(i * 7 + i / 13) % std::size(kWords)];
    if (i % 97 == 96) text += "\n\n";
  }
  text.resize(bytes);
  return text;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The sizes of the files one save writes, in its order.
struct ProtocolSizes {
  std::size_t version = 0, intent = 0, note = 0, manifest = 0, committed = 0;
};

// Read from the Garden after a save: its new version file (the committed checkpoint's revision),
// its note file, manifest and committed record; the intent is made again from the record
// committed before the save and the text found then, as the save made it.
ProtocolSizes protocol_sizes(const fs::path& garden_dir, const std::string& versions,
                             const std::string& record_before, const std::string& text_before,
                             const std::string& record_after) {
  namespace r = tavlo::records;
  const auto read = [](const std::string& text, const char* what) {
    auto record = r::editing_history_file_from_stored_yaml(text);
    if (!record) tavlo::bench::die(std::string(what) + ": " + record.error().message);
    return std::move(*record);
  };
  const r::EditingHistoryFile before = read(record_before, "record before");
  const r::EditingHistoryFile after = read(record_after, "record after");
  if (!after.committed || !after.committed->revision) tavlo::bench::die("no committed revision");
  r::EditingHistoryFile intent = before;
  intent.pending = r::PendingWrite{text_before, *after.committed};
  ProtocolSizes sizes;
  const fs::path dir = garden_dir / versions;
  sizes.version = fs::file_size(dir / (after.committed->revision->revision + ".vimo"));
  sizes.intent = r::editing_history_file_to_yaml(intent).size();
  sizes.note = after.committed->markdown.size();
  sizes.manifest = fs::file_size(dir / std::string(kVersionManifestName));
  sizes.committed = record_after.size();
  return sizes;
}

// Files of those sizes, each written durably (its bytes flushed, renamed in place, its folder
// flushed) in the save's order, in folders standing for the save's: versions, history, notes.
// `filler` is made beforehand and at least as long as the longest (the save has its bytes too).
void write_in_save_order(const fs::path& dir, const ProtocolSizes& sizes, std::string_view filler) {
  const auto write = [&](const char* sub, const char* name, std::size_t bytes) {
    must(write_file_durably(dir / sub / name, filler.substr(0, bytes)), name);
  };
  write("versions", "version.vimo", sizes.version);
  write("history", "intent.yaml", sizes.intent);
  write("notes", "note.md", sizes.note);
  write("versions", "manifest.yaml", sizes.manifest);
  write("history", "intent.yaml", sizes.committed);
}

double median(std::vector<double> v) {
  std::ranges::sort(v);
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int saves = 5;
  std::size_t mib = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--saves") saves = std::max(1, std::atoi(argv[i + 1]));
    if (arg == "--mib") mib = static_cast<std::size_t>(std::max(1, std::atoi(argv[i + 1])));
  }
  const std::size_t note_bytes = mib * 1024 * 1024;
  std::string pattern = (fs::temp_directory_path() / "tavlo-bench-large-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp failed");
  const fs::path base = pattern;
  const fs::path garden_dir = base / "garden", floor_dir = base / "floor";
  must(write_file_durably(garden_dir / ".tavlo/garden.yaml",
                          "version: 1\nid: " + std::string(kGardenId) + "\n"),
       "marker");
  fs::create_directories(floor_dir);
  GardenRoot root(GardenLocation::filesystem(garden_dir), std::string(kGardenId));
  root.use_caches(std::make_shared<GardenCaches>());
  const std::string text = note_text(note_bytes);
  const auto edited = [&](int i) {
    std::string content = text;
    const std::string mark = " Edited in save " + std::to_string(i) + ".";
    content.replace(content.size() / 2, mark.size(), mark);
    return content;
  };

  records::SaveEditingNoteRequest request;
  request.document.id = "large";
  request.document.title = "Large";
  request.document.updated_at = "2025-01-01T00:00:00Z";
  // The editor's request is made before the watch starts: the window holds it before it saves.
  const auto save = [&](int i, Peaks* peaks) {
    request.document.content = edited(i);
    std::optional<PeakWatch> watch;
    if (peaks != nullptr) watch.emplace();
    records::EditingNote saved = must(apply_editing_save(root, request), "save");
    if (peaks != nullptr) *peaks = watch->read();
    request.base_markdown = std::move(saved.base_markdown);
    request.expected = std::move(saved.file_version);
    request.editing_history = std::move(saved.editing_history);
  };
  save(0, nullptr);  // the note's first file and version

  const std::string versions =
      NoteVersionStore::note_versions_dir(*domain::NoteId::from_text("large"));
  const fs::path history_file = garden_dir / editing_history_path("large");
  // The save's protocol floor derives on a Garden handle of its own (same folder, caches of its
  // own), so that it takes nothing the next save finds in the Garden's caches.
  GardenRoot floor_root(GardenLocation::filesystem(garden_dir), std::string(kGardenId));
  floor_root.use_caches(std::make_shared<GardenCaches>());
  const fs::path protocol_dir = floor_dir / "protocol";
  for (const char* sub : {"versions", "history", "notes"}) {
    fs::create_directories(protocol_dir / sub);
  }
  std::vector<double> ours, floor, protocol, protocol_deriving, protocol_writing;
  ProtocolSizes sizes;
  Peaks engine_peaks;
  for (int i = 1; i <= saves; ++i) {
    Peaks peaks;
    // The intent this save writes holds the record committed before it and the pending write:
    // the text found and the checkpoint that the committed record holds after it.
    const std::string record_before = read_text(history_file);
    const std::string text_before = *request.base_markdown;
    auto t0 = Clock::now();
    save(i, &peaks);
    ours.push_back(ms_since(t0));
    keep_most(engine_peaks, peaks);
    sizes =
        protocol_sizes(garden_dir, versions, record_before, text_before, read_text(history_file));
    // The floor: the same note bytes and a version file's bytes, each written durably.
    std::uintmax_t version_bytes = 0;
    for (const auto& e : fs::directory_iterator(garden_dir / versions)) {
      if (e.path().extension() == ".vimo") version_bytes = std::max(version_bytes, e.file_size());
    }
    const std::string version(version_bytes, 'v');
    t0 = Clock::now();
    must(write_file_durably(floor_dir / "note.md", request.document.content), "floor note");
    must(write_file_durably(floor_dir / "version.vimo", version), "floor version");
    floor.push_back(ms_since(t0));

    // The save's protocol floor: the version derivation alone (as below), then the save's five
    // durable writes in its order, each file of the size the save wrote.
    domain::NoteDocument next;
    next.id = "large";
    next.title = "Large";
    next.updated_at = "2025-01-01T00:00:00Z";
    next.content = edited(2 * saves + i);
    const domain::NoteId next_id = must(domain::check_note_id(next.id), "note id");
    NoteVersionStore floor_store(floor_root);
    t0 = Clock::now();
    const auto derived =
        must(floor_store.derive_version(next_id, next, false, false, std::nullopt), "derive");
    const double derive_ms = ms_since(t0);
    const std::string filler(
        std::max({sizes.version, sizes.intent, sizes.note, sizes.manifest, sizes.committed}), 'p');
    const auto t1 = Clock::now();
    write_in_save_order(protocol_dir, sizes, filler);
    const double write_ms = ms_since(t1);
    protocol.push_back(derive_ms + write_ms);
    protocol_deriving.push_back(derive_ms);
    protocol_writing.push_back(write_ms);
  }
  request = {};
  // The version derivation alone, as a save makes it (the newest version read, the edit applied,
  // the new version's bytes exported; nothing written): what the versions' own form asks of a
  // save, in time and memory.
  std::vector<double> deriving;
  Peaks derive_peaks;
  for (int i = 1; i <= saves; ++i) {
    domain::NoteDocument note;
    note.id = "large";
    note.title = "Large";
    note.updated_at = "2025-01-01T00:00:00Z";
    note.content = edited(saves + i);
    const domain::NoteId id = must(domain::check_note_id(note.id), "note id");
    NoteVersionStore store(root);
    const PeakWatch watch;
    const auto t0 = Clock::now();
    const auto derived = must(store.derive_version(id, note, false, false, std::nullopt), "derive");
    deriving.push_back(ms_since(t0));
    keep_most(derive_peaks, watch.read());
  }

  // The same through the command, in a Garden of its own that an application folder points at.
  const fs::path app_dir = base / "app", command_garden = base / "command-garden";
  must(write_file_durably(command_garden / ".tavlo/garden.yaml",
                          "version: 1\nid: " + std::string(kGardenId) + "\n"),
       "marker");
  must(write_file_durably(app_dir / "garden-location.yaml",
                          "version: 2\nkind: filesystem\npath: " + command_garden.string() + "\n"),
       "location");
  const CommandRegistry registry = application_commands();
  const CommandEntry* entry = registry.find("save_editing_note");
  AppHandle app{app_dir, make_headless_states(), nullptr, std::make_shared<GardenCacheHolder>()};
  namespace json = records::json;
  constexpr std::string_view kToken = "bench-token";
  // The message the bridge posts: "{token}\n{command}\n{arguments}".
  const auto message = [&](const std::string& content, const json::Value& answer) {
    json::JsonWriter w;
    w.begin_object();
    w.key("request");
    w.begin_object();
    w.key("document");
    w.begin_object();
    w.key("id"), w.value("large"), w.key("kind"), w.value("note"), w.key("title"), w.value("Large"),
        w.key("date"), w.null(), w.key("content"), w.value(content), w.key("updatedAt"),
        w.value("2025-01-01T00:00:00Z");
    w.end_object();
    for (const char* key : {"fileVersion", "baseMarkdown", "editingHistory"}) {
      const json::Value* held = answer.is_object() ? answer.find(key) : nullptr;
      w.key(std::string_view(key) == "fileVersion" ? "expected" : key);
      if (held != nullptr) {
        w.value(*held);
      } else if (std::string_view(key) == "fileVersion") {
        w.begin_object(), w.key("signature"), w.null(), w.end_object();
      } else {
        w.null();
      }
    }
    w.end_object();
    w.end_object();
    return std::string(kToken) + "\nsave_editing_note\n" + w.take();
  };
  json::Value answer;
  std::vector<double> through_command;
  Peaks command_peaks;
  for (int i = 0; i <= saves; ++i) {
    std::string text_of_call = message(edited(i), answer);
    answer = json::Value();
    std::optional<PeakWatch> watch;
    if (i > 0) watch.emplace();
    const auto t0 = Clock::now();
    // As on_script_message does: the message read, then dropped once the call is dispatched.
    BridgeMessage read =
        must(read_bridge_message(text_of_call, kToken, "tavlo://localhost/"), "bridge message");
    text_of_call = {};
    if (!read.args) die("request: " + read.args.error());
    CommandCall call;
    call.webview_label = "main";
    call.main_frame_uri = read.frame_url;
    call.command = read.command;
    call.payload = std::move(*read.args);
    CommandAnswer done;
    call.responder = Responder([&done](CommandAnswer a) { done = std::move(a); });
    run_command(*entry, call, app);
    const double took = ms_since(t0);
    if (watch) keep_most(command_peaks, watch->read());
    call = {};
    if (!done) die("command save: " + done.error());
    if (i > 0) through_command.push_back(took);
    auto parsed = json::parse(*done);
    if (!parsed) die("answer JSON: " + parsed.error().text());
    answer = std::move(*parsed);
  }

  // A request one byte over the limit and one at it, as the bridge reads them: the first is
  // refused before any parse; the second is parsed (and, being NUL bytes, refused as not JSON).
  const std::string head = std::string(kToken) + "\nsave_editing_note\n";
  struct LimitCase {
    const char* name;
    std::uint64_t args_bytes;
  };
  std::string limit_lines;
  bool limit_met = true;
  for (const LimitCase c : {LimitCase{"over the limit by one byte", kCommandRequestLimit + 1},
                            LimitCase{"at the limit", kCommandRequestLimit}}) {
    const LongText long_text(head, head.size() + c.args_bytes);
    const CallCounter parses(CountedCall::command_request_parse);
    const auto t0 = Clock::now();
    BridgeMessage read =
        must(read_bridge_message(long_text.view(), kToken, "tavlo://localhost/"), "bridge message");
    const double took = ms_since(t0);
    const bool refused_unparsed = !read.args && parses.count() == 0;
    const bool over = c.args_bytes > kCommandRequestLimit;
    limit_met = limit_met && refused_unparsed == over;
    char line[512];
    std::snprintf(line, sizeof line, "  %s (%llu bytes): %s, %llu parse(s), %.1f ms%s%s\n", c.name,
                  static_cast<unsigned long long>(c.args_bytes), read.args ? "read" : "refused",
                  static_cast<unsigned long long>(parses.count()), took, read.args ? "" : ": ",
                  read.args ? "" : read.args.error().c_str());
    limit_lines += line;
  }

  const double ratio = median(ours) / median(floor);
  const double command_ratio = median(through_command) / median(floor);
  const auto times = [&](std::size_t bytes) {
    return static_cast<double>(bytes) / static_cast<double>(note_bytes);
  };
  const auto verdict = [](double x, double target) { return x <= target ? "met" : "MISSED"; };
  std::printf("note: %zu bytes, %d editor saves after the first\n", note_bytes, saves);
  std::printf(
      "editor save median %.1f ms; floor (note + version written durably) median %.1f ms; "
      "ratio %.2fx (target <= 10x): %s\n",
      median(ours), median(floor), ratio, verdict(ratio, 10));
  const double protocol_ratio = median(ours) / median(protocol);
  std::printf(
      "the save's protocol floor (the version derivation alone, then %zu + %zu + %zu + %zu + %zu "
      "bytes written durably in the save's order: version file, intent, note file, manifest, "
      "committed record) median %.1f ms (derivation %.1f ms, writes %.1f ms); the save %.2fx "
      "it\n",
      sizes.version, sizes.intent, sizes.note, sizes.manifest, sizes.committed, median(protocol),
      median(protocol_deriving), median(protocol_writing), protocol_ratio);
  std::printf(
      "peak memory above the process before the save: resident %.1f MiB, %.2fx the note "
      "(target <= 8x): %s; allocations %.1f MiB, %.2fx\n",
      in_mib(engine_peaks.resident), times(engine_peaks.resident),
      verdict(times(engine_peaks.resident), 8), in_mib(engine_peaks.heap),
      times(engine_peaks.heap));
  std::printf(
      "the version derivation alone: median %.1f ms (%.2fx the floor); peak memory above the "
      "process: resident %.1f MiB, %.2fx the note; allocations %.1f MiB, %.2fx\n",
      median(deriving), median(deriving) / median(floor), in_mib(derive_peaks.resident),
      times(derive_peaks.resident), in_mib(derive_peaks.heap), times(derive_peaks.heap));
  std::printf(
      "through the command: median %.1f ms, ratio %.2fx the floor (target <= 10x): %s; peak "
      "memory above the process: resident %.1f MiB, %.2fx the note (target <= 8x): %s; "
      "allocations %.1f MiB, %.2fx\n",
      median(through_command), command_ratio, verdict(command_ratio, 10),
      in_mib(command_peaks.resident), times(command_peaks.resident),
      verdict(times(command_peaks.resident), 8), in_mib(command_peaks.heap),
      times(command_peaks.heap));
  std::printf("a command's request limit: %llu bytes; over it refused before it is parsed: %s\n%s",
              static_cast<unsigned long long>(kCommandRequestLimit), limit_met ? "met" : "MISSED",
              limit_lines.c_str());
  fs::remove_all(base);
  return 0;
}
