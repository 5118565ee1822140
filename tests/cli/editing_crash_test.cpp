// Crash safety of the editor's save: a child process saves one note in a loop, through
// save_editing_note or (every other child) straight through the save engine without an
// emergency draft, telling the parent every save that was acknowledged, and is killed with
// SIGKILL at random moments. After every kill, opening the note (which settles a pending write and
// applies an emergency draft left behind) must answer the last acknowledged text or the one that
// was in flight, never an older or a torn one; the committed checkpoint of the editing-history file
// must be the note file byte for byte with no pending write left; every manifest entry must verify
// and the newest must hold the note's text.
//
// The seed of the random delays is printed; TAVLO_CRASH_SEED=N replays a run.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/command_registry.h"
#include "app/state/managed_states.h"
#include "app/storage/editing_history/editing_save_engine.h"
#include "app/storage/garden/garden_location.h"
#include "app/storage/note_versions/note_version_store.h"
#include "app/storage/notes/note_file.h"
#include "base/hash.h"
#include "editing_save_request.h"
#include "records/json/text_reader.h"
#include "records/json/writer.h"
#include "records/note/editing_history_records.h"
#include "support/command_body.h"
#include "support/note_ids.h"
#include "support/temp_garden.h"

namespace tavlo::app {
namespace {

namespace fs = std::filesystem;
using records::json::Value;

constexpr int kKills = 200;
constexpr std::string_view kNoteId = "crash";

// The content of save `generation`: its number, then lines that depend on it (some kept from
// one generation to the next, some changed), so that a file mixing two saves or cut short
// matches no generation, and the versions take line-level edits.
std::string content_of(std::uint32_t generation) {
  std::string text = "generation " + std::to_string(generation) + "\n";
  for (std::uint32_t line = 0; line < 24; ++line) {
    const char fill = static_cast<char>('a' + (generation / (line + 1)) % 26);
    text.append(40 + line, fill);
    text += '\n';
  }
  return text;
}

// The generation whose content `content` is, or -1.
long generation_of(const std::string& content) {
  constexpr std::string_view kPrefix = "generation ";
  if (!content.starts_with(kPrefix)) return -1;
  const long generation = std::strtol(content.c_str() + kPrefix.size(), nullptr, 10);
  if (generation < 0 || content != content_of(static_cast<std::uint32_t>(generation))) return -1;
  return generation;
}

std::string open_args() { return R"({"request":{"id":")" + std::string(kNoteId) + R"("}})"; }

// save_editing_note of generation `generation` over the note as `opened` answered it, with the
// editor's history of the new text.
std::string save_args(const Value& opened, std::uint32_t generation) {
  return testing::editing_save_args(opened, kNoteId, "Crash", content_of(generation),
                                    static_cast<std::int64_t>(generation));
}

std::optional<Value> call_json(const CommandRegistry& registry, AppHandle& app,
                               std::string_view command, const std::string& args,
                               std::string* error = nullptr) {
  const CommandAnswer answer = testing::call_command_body(registry, app, command, args);
  if (!answer) {
    if (error) *error = answer.error();
    return std::nullopt;
  }
  auto value = records::json::parse(*answer);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// The ready mark the child sends before its first save, so that the kill lands among saves
// rather than during start-up; every later value is an acknowledged generation.
constexpr std::uint32_t kReady = 0xffffffff;

// One save of the child: through the command (emergency draft, gate and all), or straight
// through the save engine, so that no draft left behind can mend what the engine's own order of
// writes would lose.
enum class SaveRoute { command, engine };

std::optional<Value> save_through(SaveRoute route, const CommandRegistry& registry, AppHandle& app,
                                  const Value& note, std::uint32_t generation) {
  const std::string args = save_args(note, generation);
  if (route == SaveRoute::command) return call_json(registry, app, "save_editing_note", args);
  auto parsed = records::json::parse(args);
  if (!parsed) return std::nullopt;
  auto request = records::save_editing_note_request_from_json(*parsed->find("request"));
  if (!request) return std::nullopt;
  auto garden = current_garden(app.app_data_dir);
  if (!garden) return std::nullopt;
  auto saved = apply_editing_save(*garden, *request);
  if (!saved) return std::nullopt;
  auto answer = records::json::parse(records::editing_note_to_json(*saved));
  if (!answer) return std::nullopt;
  return std::move(*answer);
}

// The child: saves generation after generation over `note` (the note as the parent last opened
// it, generation `generation`) until it is killed, writing each generation to `acks` once its
// save has been answered.
[[noreturn]] void save_forever(const fs::path& app_data, SaveRoute route, Value note,
                               std::uint32_t generation, int acks) {
  const CommandRegistry registry = application_commands();
  AppHandle app{app_data, make_headless_states()};
  if (::write(acks, &kReady, sizeof kReady) != sizeof kReady) ::_exit(4);
  for (std::uint32_t next = generation + 1;; ++next) {
    std::optional<Value> saved = save_through(route, registry, app, note, next);
    if (!saved) ::_exit(3);
    note = std::move(*saved);
    if (::write(acks, &next, sizeof next) != sizeof next) ::_exit(4);
  }
}

struct Round {
  std::string problem;                      // "" when the child was killed among its saves
  std::vector<std::uint32_t> acknowledged;  // in order
};

// Forks the saving child, waits until it is about to save, kills it `delay` later and collects
// every acknowledgement it sent.
Round kill_saver_after(const fs::path& app_data, SaveRoute route, const Value& note,
                       std::uint32_t generation, std::chrono::microseconds delay) {
  Round round;
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {"pipe failed", {}};
  const pid_t child = ::fork();
  if (child < 0) return {"fork failed", {}};
  if (child == 0) {
    ::close(pipe_fds[0]);
    save_forever(app_data, route, note, generation, pipe_fds[1]);
  }
  ::close(pipe_fds[1]);
  std::uint32_t ack = 0;
  const bool began = ::read(pipe_fds[0], &ack, sizeof ack) == sizeof ack && ack == kReady;
  if (began) std::this_thread::sleep_for(delay);
  ::kill(child, SIGKILL);
  int status = 0;
  if (::waitpid(child, &status, 0) != child) round.problem = "waitpid failed";
  // The child is gone, so the pipe ends after what it wrote.
  while (::read(pipe_fds[0], &ack, sizeof ack) == sizeof ack) round.acknowledged.push_back(ack);
  ::close(pipe_fds[0]);
  if (round.problem.empty() && (!began || !WIFSIGNALED(status))) {
    round.problem = "the child stopped by itself, status " + std::to_string(status);
  }
  return round;
}

std::uint64_t seed_of_run() {
  if (const char* text = std::getenv("TAVLO_CRASH_SEED")) return std::strtoull(text, nullptr, 10);
  return std::random_device{}();
}

TEST(EditingCrash, KilledSavesLeaveTheAcknowledgedOrTheInFlightTextAndAConsistentHistory) {
  const testing::TempGarden garden("tavlo-editing-crash");
  const std::string history_path = "editing-history/" + blake3_hex(kNoteId) + ".yaml";
  const std::string versions_dir =
      NoteVersionStore::note_versions_dir(testing::checked_id(kNoteId));
  const GardenRoot root = garden.root();
  const CommandRegistry registry = application_commands();
  AppHandle app{garden.app(), make_headless_states()};

  // Generation 0, then a measured run of saves that sets the range of the kill delays.
  garden.put("notes/crash.md",
             testing::note_text("id: crash\nkind: note\ntitle: Crash\nupdated_at: "
                                "'2025-01-01T00:00:00Z'\n",
                                content_of(0)));
  std::string error;
  std::optional<Value> note = call_json(registry, app, "open_editing_note", open_args(), &error);
  ASSERT_TRUE(note) << error;
  const auto start = std::chrono::steady_clock::now();
  constexpr std::uint32_t kMeasured = 10;
  for (std::uint32_t g = 1; g <= kMeasured; ++g) {
    note = call_json(registry, app, "save_editing_note", save_args(*note, g), &error);
    ASSERT_TRUE(note) << error;
  }
  const long save_us = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count() /
                       kMeasured;

  const std::uint64_t seed = seed_of_run();
  std::cout << "seed " << seed << " (TAVLO_CRASH_SEED replays it), one save: " << save_us
            << " us\n";
  std::mt19937_64 random(seed);
  // Kills fall anywhere in the child's first three saves.
  std::uniform_int_distribution<long> delay_us(0, 3 * std::max(save_us, 200L));

  long current = kMeasured;
  int in_flight_found = 0;  // kills after which the text in flight was found
  int acknowledged_saves = 0;
  std::size_t most_entries = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill) + ", seed " + std::to_string(seed));
    // Every other child saves around the command's emergency draft.
    const SaveRoute route = kill % 2 == 0 ? SaveRoute::command : SaveRoute::engine;
    const Round round =
        kill_saver_after(garden.app(), route, *note, static_cast<std::uint32_t>(current),
                         std::chrono::microseconds(delay_us(random)));
    ASSERT_EQ(round.problem, "");
    for (std::size_t i = 0; i < round.acknowledged.size(); ++i) {
      ASSERT_EQ(round.acknowledged[i], static_cast<std::uint32_t>(current + 1 + i));
    }
    const long acknowledged =
        round.acknowledged.empty() ? current : static_cast<long>(round.acknowledged.back());

    // Opening settles the note.
    note = call_json(registry, app, "open_editing_note", open_args(), &error);
    ASSERT_TRUE(note) << error;
    const std::string content = note->find("content")->as_string();
    const long generation = generation_of(content);
    ASSERT_GE(generation, 0) << "torn content: " << content;
    ASSERT_TRUE(generation == acknowledged || generation == acknowledged + 1)
        << "acknowledged " << acknowledged << ", found " << generation;
    if (generation == acknowledged + 1) ++in_flight_found;
    acknowledged_saves += static_cast<int>(round.acknowledged.size());
    current = generation;

    const std::string file = garden.get("notes/crash.md");
    ASSERT_EQ(note->find("baseMarkdown")->as_string(), file);

    auto history = records::editing_history_file_from_yaml(garden.get(history_path));
    ASSERT_TRUE(history) << history.error().text();
    ASSERT_TRUE(history->committed);
    EXPECT_EQ(history->committed->markdown, file);
    EXPECT_FALSE(history->pending) << "a pending write was left after opening";
    ASSERT_TRUE(history->committed->editing_history);
    ASSERT_TRUE(history->committed->editing_history->state.find("doc"));
    EXPECT_EQ(history->committed->editing_history->state.find("doc")->as_string(), content);

    const NoteVersionStore store(root);
    auto manifest = store.read_version_manifest(versions_dir);
    ASSERT_TRUE(manifest) << manifest.error().message;
    ASSERT_FALSE(manifest->empty());
    most_entries = std::max(most_entries, manifest->size());
    for (const domain::RevisionRef& ref : *manifest) {
      auto loaded = store.verify_saved_version(versions_dir, ref);
      ASSERT_TRUE(loaded) << ref.revision << ": " << loaded.error().message;
    }
    auto newest = store.verify_saved_version(versions_dir, manifest->back());
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->body, content);
    EXPECT_EQ(newest->title, "Crash");
    ASSERT_TRUE(history->committed->revision);
    EXPECT_EQ(history->committed->revision->revision, manifest->back().revision);
    if (::testing::Test::HasFailure()) break;
  }
  std::cout << "kills: " << kKills << ", acknowledged saves: " << acknowledged_saves
            << ", kills after which the text in flight was found: " << in_flight_found
            << ", most manifest entries: " << most_entries << "\n";
}

}  // namespace
}  // namespace tavlo::app
