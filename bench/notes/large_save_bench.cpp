// A 10 MiB note saved in the editor (apply_editing_save: the file as found, the new version,
// the pending write, the note file, the commit, maintenance), against the floor of writing the
// note's bytes and its new version file's bytes durably (write_file_durably both, each with its
// fsyncs), in the same run, taking turns; once straight through the save engine and once as the
// window sends it, through the "save_editing_note" command: the request's JSON text parsed, the
// body run, its answer written. Also the peak memory of one such save above the process before
// it (VmHWM reset through /proc/self/clear_refs), against the note's size.
//
//   build/bin/bench_large_save [--saves N] [--mib M]
//
// Targets: save <= 10x the floor (median), peak memory above the idle process <= 8x the note.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/commands/command_registry.h"
#include "app/state/managed_states.h"
#include "app/storage/editing_history/editing_save_engine.h"
#include "app/storage/garden/garden_caches.h"
#include "app/storage/garden/garden_location.h"
#include "app/storage/note_versions/note_version_store.h"
#include "base/durable_write.h"
#include "bench_support.h"
#include "records/json/value.h"
#include "records/json/writer.h"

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

  records::SaveEditingNoteRequest request;
  request.document.id = "large";
  request.document.title = "Large";
  request.document.updated_at = "2025-01-01T00:00:00Z";
  const auto save = [&](int i) {
    std::string content = text;
    const std::string mark = " Edited in save " + std::to_string(i) + ".";
    content.replace(content.size() / 2, mark.size(), mark);
    request.document.content = std::move(content);
    const records::EditingNote saved = must(apply_editing_save(root, request), "save");
    request.base_markdown = saved.base_markdown;
    request.expected = saved.file_version;
    request.editing_history = saved.editing_history;
  };
  save(0);  // the note's first file and version

  const std::string versions =
      NoteVersionStore::note_versions_dir(*domain::NoteId::from_text("large"));
  std::vector<double> ours, floor;
  std::size_t peak_above = 0;
  for (int i = 1; i <= saves; ++i) {
    const std::size_t idle = status_bytes("VmRSS:");
    reset_peak();
    auto t0 = Clock::now();
    save(i);
    ours.push_back(ms_since(t0));
    peak_above =
        std::max(peak_above, status_bytes("VmHWM:") - std::min(idle, status_bytes("VmHWM:")));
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
  json::Value answer;
  const auto command_save = [&](int i) {
    std::string content = text;
    const std::string mark = " Edited in save " + std::to_string(i) + ".";
    content.replace(content.size() / 2, mark.size(), mark);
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
    const std::string request_text = w.take();
    const auto t0 = Clock::now();
    auto parsed = json::parse(request_text);
    if (!parsed) die("request JSON: " + parsed.error().text());
    const CommandPayload payload = std::move(*parsed);
    const CommandRequest call{"save_editing_note", payload, entry->spec.keys, app};
    const CommandAnswer done = entry->body.handler(call);
    if (!done) die("command save: " + done.error());
    const double took = ms_since(t0);
    auto read = json::parse(*done);
    if (!read) die("answer JSON: " + read.error().text());
    answer = std::move(*read);
    return took;
  };
  command_save(0);
  std::vector<double> through_command;
  std::size_t command_peak_above = 0;
  for (int i = 1; i <= saves; ++i) {
    const std::size_t idle = status_bytes("VmRSS:");
    reset_peak();
    through_command.push_back(command_save(i));
    command_peak_above = std::max(command_peak_above,
                                  status_bytes("VmHWM:") - std::min(idle, status_bytes("VmHWM:")));
  }

  const double ratio = median(ours) / median(floor);
  const double command_ratio = median(through_command) / median(floor);
  const double command_memory =
      static_cast<double>(command_peak_above) / static_cast<double>(note_bytes);
  const double memory = static_cast<double>(peak_above) / static_cast<double>(note_bytes);
  std::printf("note: %zu bytes, %d editor saves after the first\n", note_bytes, saves);
  std::printf(
      "editor save median %.1f ms; floor (note + version written durably) median %.1f ms; "
      "ratio %.2fx (target <= 10x): %s\n",
      median(ours), median(floor), ratio, ratio <= 10 ? "met" : "MISSED");
  std::printf(
      "peak memory above the process before the save: %.1f MiB, %.2fx the note "
      "(target <= 8x): %s\n",
      static_cast<double>(peak_above) / (1024.0 * 1024.0), memory, memory <= 8 ? "met" : "MISSED");
  std::printf(
      "through the command: median %.1f ms, ratio %.2fx the floor (target <= 10x): %s; "
      "peak memory above the process %.1f MiB, %.2fx the note (target <= 8x): %s\n",
      median(through_command), command_ratio, command_ratio <= 10 ? "met" : "MISSED",
      static_cast<double>(command_peak_above) / (1024.0 * 1024.0), command_memory,
      command_memory <= 8 ? "met" : "MISSED");
  fs::remove_all(base);
  return 0;
}
