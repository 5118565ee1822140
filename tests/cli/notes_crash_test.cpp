// Crash safety of save_note: a child process saves the same note in a loop and is killed with
// SIGKILL at random moments. After every kill the note file must hold one complete save (never
// a torn, empty or mixed file), and a listing must show exactly that note and no failure (a
// temporary file left by the killed write never shows).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <thread>

#include "app/commands/command_registry.h"
#include "app/state/managed_states.h"
#include "app/storage/garden/garden_location.h"
#include "app/storage/notes/note_file.h"
#include "app/storage/notes/note_store.h"
#include "records/json/text_reader.h"
#include "support/command_body.h"
#include "support/crash_child.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace tavlo::app {
namespace {

namespace fs = std::filesystem;

constexpr int kKills = 200;

// The content of save `generation`: its number, then filler that depends on it, so that a file
// mixing two saves (or cut short) does not match any generation.
std::string content_of(unsigned generation) {
  std::string text = "generation " + std::to_string(generation) + "\n";
  const char fill = static_cast<char>('a' + generation % 26);
  for (int line = 0; line < 64; ++line) {
    text.append(60, fill);
    text += '\n';
  }
  return text;
}

CommandAnswer call(const CommandRegistry& registry, AppHandle& app, std::string_view command,
                   const std::string& args) {
  return testing::call_command_body(registry, app, command, args);
}

std::string escape_newlines(std::string text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string save_args(unsigned generation) {
  return R"({"request":{"document":{"id":"crash","kind":"note","content":")" +
         escape_newlines(content_of(generation)) + R"(","updatedAt":"2025-01-01T00:00:00Z"}}})";
}

// Saves generations first, first + 1, ... until killed; writes one byte to `ready` once its
// first save has finished, so that the kill lands among saves rather than during start-up (which
// takes far longer than a save under a sanitizer or on a loaded machine).
[[noreturn]] void save_forever(const fs::path& app_data, unsigned first, int ready) {
  const CommandRegistry registry = application_commands();
  AppHandle app{app_data, make_headless_states()};
  if (!call(registry, app, "save_note", save_args(first))) ::_exit(3);
  const char byte = 1;
  if (::write(ready, &byte, 1) != 1) ::_exit(4);
  for (unsigned generation = first + 1;; ++generation) {
    if (!call(registry, app, "save_note", save_args(generation))) ::_exit(3);
  }
}

// The generation whose content `content` is, or -1.
long generation_of(const std::string& content) {
  constexpr std::string_view kPrefix = "generation ";
  if (!content.starts_with(kPrefix)) return -1;
  const long generation = std::strtol(content.c_str() + kPrefix.size(), nullptr, 10);
  if (generation < 0 || content != content_of(static_cast<unsigned>(generation))) return -1;
  return generation;
}

TEST(NotesCrash, KilledSavesLeaveTheOldOrTheNewNote) {
  const testing::TempDir temp("tavlo-crash");
  const fs::path app_data = temp.path();

  long save_us = 0;  // one save, measured
  {
    const CommandRegistry registry = application_commands();
    AppHandle app{app_data, make_headless_states()};
    ASSERT_TRUE(call(registry, app, "save_note", save_args(0)));
    // Kills fall within about three saves' time after the child is ready.
    const auto start = std::chrono::steady_clock::now();
    for (unsigned g = 1; g <= 10; ++g) ASSERT_TRUE(call(registry, app, "save_note", save_args(g)));
    save_us = std::chrono::duration_cast<std::chrono::microseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count() /
              10;
  }
  auto garden = current_garden(app_data);
  ASSERT_TRUE(garden) << garden.error().message;

  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<long> delay_us(0, 3 * std::max(save_us, 100L));
  unsigned next = 11;
  long newest_seen = 10;
  int advanced = 0;  // kills after which a newer save was found
  for (int kill = 0; kill < kKills; ++kill) {
    ASSERT_EQ(testing::kill_child_after([&](int ready) { save_forever(app_data, next, ready); },
                                        std::chrono::microseconds(delay_us(random))),
              "");

    const std::string bytes = testing::get_file(app_data / "notes/crash.md");
    ASSERT_FALSE(bytes.empty()) << "after kill " << kill;
    auto note = parse_note_file("notes/crash.md", bytes);
    ASSERT_TRUE(note) << "after kill " << kill << ": " << note.error().message;
    const long generation = generation_of(note->content.str());
    ASSERT_GE(generation, 0) << "torn content after kill " << kill;
    ASSERT_GE(generation, newest_seen) << "an older save came back after kill " << kill;
    if (generation > newest_seen) ++advanced;
    newest_seen = generation;
    next = static_cast<unsigned>(generation) + 1;  // the file holds the last finished save

    auto listing = list_note_files(*garden);
    ASSERT_TRUE(listing) << listing.error().message;
    ASSERT_EQ(listing->notes.size(), 1u) << "after kill " << kill;
    ASSERT_TRUE(listing->failures.empty())
        << "after kill " << kill << ": " << listing->failures[0].path << ": "
        << listing->failures[0].reason;
  }
  // Every kill follows at least one finished save of its child.
  EXPECT_EQ(advanced, kKills);
  std::size_t temporaries = 0;
  for (const auto& e : fs::directory_iterator(app_data / "notes")) {
    if (e.path().filename().string().starts_with(".tmp")) ++temporaries;
  }
  std::cout << "one save: " << save_us << " us, kills: " << kKills
            << ", kills after which a newer save was found: " << advanced
            << ", temporary files left by killed writes: " << temporaries << "\n";
}

}  // namespace
}  // namespace tavlo::app
