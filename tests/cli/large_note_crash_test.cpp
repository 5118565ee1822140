// Crash safety of the editor's save of a note near the size limit: a 15 MiB note is saved once,
// then a child process opens it and saves it again through save_editing_note and is killed with
// SIGKILL at a random moment after that save recorded its intent (the pending write in the
// editing history, which then holds four copies of the text). After every kill, opening the note
// must answer the text before the save or the text in flight, never a torn one; the editing
// history must read (it is far over the size an older, fixed read limit allowed) with no pending
// write left; and a further save must go through. Twenty kills, each with its own delay.
//
// The seed of the random delays is printed; TAVLO_CRASH_SEED=N replays a run.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "app/commands/command_registry.h"
#include "app/state/managed_states.h"
#include "app/storage/editing_history/editing_history.h"
#include "base/hash.h"
#include "editing_save_request.h"
#include "records/json/text_reader.h"
#include "records/json/writer.h"
#include "records/note/editing_history_records.h"
#include "support/command_body.h"
#include "support/temp_garden.h"

namespace tavlo::app {
namespace {

namespace fs = std::filesystem;
using records::json::Value;

constexpr int kKills = 20;
constexpr std::string_view kNoteId = "large";
constexpr std::size_t kNoteBytes = 15 * 1024 * 1024;

// The content of save `generation`: its number on the first line, then the same long lines up
// to kNoteBytes, so that each save changes one line and a file cut short matches no generation.
std::string content_of(std::uint32_t generation) {
  std::string text = "generation " + std::to_string(generation) + "\n";
  const std::string line =
      "A line of a large note that the editor saves again and again, kept whole.\n";
  while (text.size() + line.size() <= kNoteBytes) text += line;
  text.append(kNoteBytes - text.size(), '.');
  return text;
}

long generation_of(const std::string& content) {
  constexpr std::string_view kPrefix = "generation ";
  if (!content.starts_with(kPrefix)) return -1;
  const long generation = std::strtol(content.c_str() + kPrefix.size(), nullptr, 10);
  if (generation < 0 || content != content_of(static_cast<std::uint32_t>(generation))) return -1;
  return generation;
}

std::string open_args() { return R"({"request":{"id":")" + std::string(kNoteId) + R"("}})"; }

// save_editing_note of generation `generation` over the note as `opened` answered it.
std::string save_args(const Value& opened, std::uint32_t generation) {
  return testing::editing_save_args(opened, kNoteId, "Large", content_of(generation),
                                    static_cast<std::int64_t>(generation));
}

std::optional<Value> call_json(const CommandRegistry& registry, AppHandle& app,
                               std::string_view command, const std::string& args,
                               std::string& error) {
  const CommandAnswer answer = testing::call_command_body(registry, app, command, args);
  if (!answer) {
    error = answer.error();
    return std::nullopt;
  }
  auto value = records::json::parse(*answer);
  if (!value) {
    error = "not JSON";
    return std::nullopt;
  }
  return std::move(*value);
}

std::uintmax_t size_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uintmax_t>(st.st_size) : 0;
}

// The child: opens the note and saves generation `generation`, then stops (the parent kills it
// before, or it exits 0).
[[noreturn]] void open_and_save(const fs::path& app_data, std::uint32_t generation) {
  const CommandRegistry registry = application_commands();
  AppHandle app{app_data, make_headless_states()};
  std::string error;
  std::optional<Value> opened = call_json(registry, app, "open_editing_note", open_args(), error);
  if (!opened) ::_exit(3);
  if (!call_json(registry, app, "save_editing_note", save_args(*opened, generation), error)) {
    ::_exit(4);
  }
  ::_exit(0);
}

std::uint64_t seed_of_run() {
  if (const char* text = std::getenv("TAVLO_CRASH_SEED")) return std::strtoull(text, nullptr, 10);
  return std::random_device{}();
}

TEST(LargeNoteCrash, AKilledSaveOfA15MiBNoteOpensAndSavesAgainWithNothingLost) {
  const testing::TempGarden garden("tavlo-large-note-crash");
  const fs::path history_file = garden.dir() / ("editing-history/" + blake3_hex(kNoteId) + ".yaml");
  const CommandRegistry registry = application_commands();
  AppHandle app{garden.app(), make_headless_states()};

  garden.put("notes/large.md",
             testing::note_text("id: large\nkind: note\ntitle: Large\nupdated_at: "
                                "'2025-01-01T00:00:00Z'\n",
                                content_of(0)));
  std::string error;
  std::optional<Value> note = call_json(registry, app, "open_editing_note", open_args(), error);
  ASSERT_TRUE(note) << error;
  // The first editor save, measured: the kills fall within the length of one save.
  const auto start = std::chrono::steady_clock::now();
  note = call_json(registry, app, "save_editing_note", save_args(*note, 1), error);
  ASSERT_TRUE(note) << error;
  const long save_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();

  const std::uint64_t seed = seed_of_run();
  std::cout << "seed " << seed << " (TAVLO_CRASH_SEED replays it), one save: " << save_ms
            << " ms\n";
  std::mt19937_64 random(seed);
  // After the intent comes the rest of a save: the note file, the manifest and the commit.
  std::uniform_int_distribution<long> delay_ms(0, std::max(save_ms / 3, 20L));

  long current = 1;
  int in_flight_found = 0;
  int killed_after_intent = 0;
  int killed = 0;
  std::uintmax_t largest_history = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill) + ", seed " + std::to_string(seed));
    // A committed history holds two texts; with the intent it holds four.
    const std::uintmax_t committed_size = size_of(history_file);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) open_and_save(garden.app(), static_cast<std::uint32_t>(current + 1));
    int status = 0;
    bool exited = false;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (size_of(history_file) < committed_size + committed_size / 2) {
      if (::waitpid(child, &status, WNOHANG) == child) {
        exited = true;
        break;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the save never recorded its intent";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!exited) {
      ++killed_after_intent;
      // Every fourth kill comes as soon as the intent shows: what follows the intent (the note
      // file, the manifest, the commit) can take far less than a third of the first save, and
      // random delays alone may all outlast it.
      const long delay = kill % 4 == 0 ? 0 : delay_ms(random);
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      ::kill(child, SIGKILL);
      ASSERT_EQ(::waitpid(child, &status, 0), child);
    }
    // The child either was killed or finished its save (the delay outlasted it).
    ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
        << "child status " << status;
    if (WIFSIGNALED(status)) ++killed;
    largest_history = std::max(largest_history, size_of(history_file));

    // Opening settles the pending write.
    note = call_json(registry, app, "open_editing_note", open_args(), error);
    ASSERT_TRUE(note) << error;
    const long generation = generation_of(note->find("content")->as_string());
    ASSERT_TRUE(generation == current || generation == current + 1)
        << "before " << current << ", found " << generation;
    if (generation == current + 1) ++in_flight_found;
    const std::string file = garden.get("notes/large.md");
    ASSERT_EQ(note->find("baseMarkdown")->as_string(), file);
    auto history = records::editing_history_file_from_yaml(
        garden.get(fs::relative(history_file, garden.dir()).string()));
    ASSERT_TRUE(history) << history.error().text();
    ASSERT_TRUE(history->committed);
    EXPECT_EQ(history->committed->markdown, file);
    EXPECT_FALSE(history->pending) << "a pending write was left after opening";

    // And it saves again.
    current = generation + 1;
    note = call_json(registry, app, "save_editing_note",
                     save_args(*note, static_cast<std::uint32_t>(current)), error);
    ASSERT_TRUE(note) << error;
    ASSERT_EQ(generation_of(note->find("content")->as_string()), current);
    if (::testing::Test::HasFailure()) break;
  }
  std::cout << "rounds: " << kKills << ", after the intent: " << killed_after_intent
            << ", killed (not finished first): " << killed
            << ", the text in flight found: " << in_flight_found
            << ", largest editing history: " << largest_history / (1024 * 1024) << " MiB\n";
  EXPECT_GT(largest_history, std::uintmax_t{64} * 1024 * 1024);
}

}  // namespace
}  // namespace tavlo::app
