// The gates of the note and web page commands: a gate that cannot be taken refuses the command with
// its fixed text before anything is read or written.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "app/commands/command_registry.h"
#include "app/state/managed_states.h"
#include "command_test_support.h"
#include "support/temp_dir.h"

namespace tavlo::app {
namespace {

namespace fs = std::filesystem;

// The answer to a poisoned NoteMutationGate or WebMutationGate. A poisoned SyncGate gives this
// text for activate_garden_destination, but "Sync state is unavailable" for the other commands
// tried below.
constexpr std::string_view kPoisoned = "poisoned lock: another task failed inside";

// A holder that failed inside leaves the mutex poisoned.
void poison(PoisonableMutex& mutex) {
  // The guard needs a name: a temporary would unlock at the end of its own statement, before the
  // throw. Here it is destroyed while the exception unwinds, which is what poisons the mutex. The
  // catch then lets the test carry on.
  try {
    auto guard = mutex.lock();
    throw std::runtime_error("failed inside");
  } catch (const std::runtime_error&) {
  }
}

// A complete, well-formed request, so that the refusal comes from the gate and not from the
// argument checks.
const std::string kSaveNote =
    R"({"request":{"document":{"id":"n","kind":"note","title":null,"date":null,)"
    R"("content":"x","updatedAt":"2025-01-01T00:00:00Z"}}})";
const std::string kEmptyTrash = R"({"request":{"ids":[],"confirmed":true}})";
const std::string kVisit = R"({"request":{"url":"https://example.com/","title":"t"}})";
const std::string kPage = R"({"request":{"id":"x"}})";

// Each case breaks one gate, runs one command, and expects the fixed text and an application
// directory that is still empty.
TEST(FamilyGates, AGateThatCannotBeTakenRefusesBeforeAnythingIsTouched) {
  struct Case {
    const char* name;
    std::function<void(StateRegistry&)> break_gate;  // null: the run has no state objects
    std::string command;
    std::string args;
    std::string_view error;
  };
  // Each of these poisons a single mutex and leaves the other gates usable, so the answer shows
  // that the command really takes that gate.
  auto sync_gate = [](StateRegistry& s) { poison(s.get<SyncGate>()->mutex); };
  auto note_gate = [](StateRegistry& s) { poison(s.get<NoteMutationGate>()->mutex); };
  auto web_gate = [](StateRegistry& s) { poison(s.get<WebMutationGate>()->mutex); };
  // Commands that only list or open are here too, since they take the same gates as the writers.
  // Without any state objects a command answers as if its first gate were broken: empty_trash with
  // the sync text, save_note with the poisoned one.
  const Case cases[] = {
      {"empty_trash, sync gate", sync_gate, "empty_trash", kEmptyTrash,
       "Sync state is unavailable"},
      {"empty_trash, note gate", note_gate, "empty_trash", kEmptyTrash, kPoisoned},
      {"empty_trash, no states", nullptr, "empty_trash", kEmptyTrash, "Sync state is unavailable"},
      {"activate_garden_destination, note gate", note_gate, "activate_garden_destination",
       R"({"request":{"selectionId":"s","useExisting":true}})", kPoisoned},
      {"save_note", note_gate, "save_note", kSaveNote, kPoisoned},
      {"save_note, no states", nullptr, "save_note", kSaveNote, kPoisoned},
      {"trash_note", note_gate, "trash_note", R"({"request":{"id":"n"}})", kPoisoned},
      {"restore_note", note_gate, "restore_note",
       R"({"request":{"id":"0190f5a1-8a2b-7c3d-9e4f-a1b2c3d4e5f6"}})", kPoisoned},
      {"list_trash", note_gate, "list_trash", "", kPoisoned},
      {"open_editing_note", note_gate, "open_editing_note", R"({"request":{"id":"n"}})", kPoisoned},
      {"activate_garden_destination, sync gate", sync_gate, "activate_garden_destination",
       R"({"request":{"selectionId":"s","useExisting":true}})", kPoisoned},
      // The web page writers: SyncGate first, then WebMutationGate.
      {"record_web_visit, sync gate", sync_gate, "record_web_visit", kVisit,
       "Sync state is unavailable"},
      {"record_web_visit, web gate", web_gate, "record_web_visit", kVisit, kPoisoned},
      {"record_web_visit, no states", nullptr, "record_web_visit", kVisit,
       "Sync state is unavailable"},
      {"list_web_pages, sync gate", sync_gate, "list_web_pages", "", "Sync state is unavailable"},
      {"list_web_pages, web gate", web_gate, "list_web_pages", "", kPoisoned},
      {"open_web_page, web gate", web_gate, "open_web_page", kPage, kPoisoned},
      {"save_web_text, web gate", web_gate, "save_web_text",
       R"({"request":{"id":"x","content":"","expectedVersion":"v"}})", kPoisoned},
      {"unsave_web_page, sync gate", sync_gate, "unsave_web_page",
       R"({"request":{"id":"x","expectedVersion":"v"}})", "Sync state is unavailable"},
      // The cache epoch lives behind WebMutationGate alone.
      {"clear_web_cache, web gate", web_gate, "clear_web_cache", "", kPoisoned},
      {"web_cache_epoch, web gate", web_gate, "web_cache_epoch", "", kPoisoned},
  };
  const CommandRegistry registry = application_commands();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The directory and the states are new for each case, so poison from one case cannot reach the
    // next. Only the registry is shared.
    const testing::TempDir temp("tavlo-gates");
    const fs::path& app = temp.path();
    std::shared_ptr<StateRegistry> states;
    // With no break_gate the pointer stays null, and that is the "no states" case. Otherwise the
    // gate is poisoned before the dispatcher receives the states.
    if (c.break_gate) {
      states = make_headless_states();
      c.break_gate(*states);
    }
    Dispatcher dispatcher(registry, AppHandle{app, states}, 2);
    auto outcome = testing::call_command(dispatcher, c.command, c.args);
    ASSERT_FALSE(outcome.answer) << *outcome.answer;
    EXPECT_EQ(outcome.answer.error(), c.error);
    // The directory began empty, so a single file or folder created on the way to the refusal is
    // enough to fail.
    EXPECT_TRUE(fs::is_empty(app)) << "nothing written";
  }
}

}  // namespace
}  // namespace tavlo::app
