// Command bodies see only the managed states their table entry declares: the view's rules, and
// every command of the application run headless through the dispatcher without reaching an
// undeclared state.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/commands/command_registry.h"
#include "app/setup/helvodb_service.h"
#include "app/state/managed_states.h"
#include "command_test_support.h"
#include "records/json/text_reader.h"
#include "support/temp_dir.h"

namespace tavlo::app {
namespace {

using testing::call_command;
using Access = StateRegistry::UndeclaredAccess;

// Gives one line for each access, such as "save_note -> SyncGate", for use in a failure message.
std::string describe(const std::vector<Access>& accesses) {
  std::string text;
  for (const auto& a : accesses) text += a.command + " -> " + a.state + "\n";
  return text;
}

TEST(StateViewTest, HandsOutDeclaredStatesAndRecordsEveryOtherOnce) {
  auto states = make_headless_states();
  // HelvoDbState is not among the headless states. Declaring a state that the registry lacks is
  // allowed, and the declaration alone is not recorded as an access.
  const std::vector<std::string_view> declared = {"NoteMutationGate", "HelvoDbState"};
  auto view = states->restricted_to("save_note", declared);

  // The same pointer comes back from both, so a view hands out the shared object and not a copy.
  EXPECT_EQ(view->get<NoteMutationGate>(), states->get<NoteMutationGate>());
  EXPECT_NE(view->get<NoteMutationGate>(), nullptr);
  // Asked for twice in a row, but the expected record below holds SyncGate once, in the order of
  // first access.
  EXPECT_EQ(view->get<SyncGate>(), nullptr);
  EXPECT_EQ(view->get<SyncGate>(), nullptr);
  EXPECT_EQ(view->get<AppDiagnostics>(), nullptr);
  // The registry itself is not restricted, and the record is shared with it.
  EXPECT_NE(states->get<SyncGate>(), nullptr);
  const std::vector<Access> expected = {{"save_note", "SyncGate"}, {"save_note", "AppDiagnostics"}};
  EXPECT_EQ(states->undeclared_accesses(), expected);
  EXPECT_EQ(view->undeclared_accesses(), expected);
  // The order is not narrowed: a view still lists the names of states it would refuse to hand out.
  EXPECT_EQ(view->order(), states->order());

  // States are registered at start-up, never by a command.
  auto managed = view->manage(std::make_shared<AppState>());
  // AppState is already in the registry, so the error text matters: it shows that the view itself
  // refused, and not the check for duplicates.
  ASSERT_FALSE(managed);
  EXPECT_EQ(managed.error(), "state AppState cannot be managed by a command");
}

// The dispatcher gives each call the view of its own entry.
TEST(StateViewTest, TheDispatcherHandsEachBodyItsDeclaredStates) {
  // The last braces of each entry list its declared states. The kinds differ as well, so both a
  // sync and a pool command are shown to receive their view.
  CommandRegistry registry(std::vector<CommandSpec>{
      {"declares_gate", CommandKind::sync, {}, {"NoteMutationGate"}},
      {"declares_none", CommandKind::async_pool, {}, {}},
  });
  // One body serves both commands, so a difference in their answers can only come from the view
  // each was given. It asks for SyncGate too, which neither entry declares.
  auto body = bind_args<>([](const CommandRequest& request) -> CommandAnswer {
    const bool gate = request.app.states->get<NoteMutationGate>() != nullptr;
    const bool sync = request.app.states->get<SyncGate>() != nullptr;
    // The text tells which states were visible: "gate" means NoteMutationGate alone, "-" means
    // neither.
    return std::string(gate ? "gate" : "-") + (sync ? "+sync" : "");
  });
  registry.define("declares_gate", body);
  registry.define("declares_none", body);
  auto states = make_headless_states();
  // The first member of AppHandle is the application-data directory, which these bodies do not
  // touch, so it stays empty.
  Dispatcher dispatcher(registry, AppHandle{{}, states}, 2);

  EXPECT_EQ(*call_command(dispatcher, "declares_gate", "{}").answer, "gate");
  EXPECT_EQ(*call_command(dispatcher, "declares_none", "{}").answer, "-");
  // An access is recorded for each pair of command and state, so SyncGate appears twice here, once
  // under each command.
  const std::vector<Access> expected = {{"declares_gate", "SyncGate"},
                                        {"declares_none", "NoteMutationGate"},
                                        {"declares_none", "SyncGate"}};
  EXPECT_EQ(states->undeclared_accesses(), expected);
}

// Every command through the gate and the dispatcher against a real application-data directory
// (which is the Garden): realistic arguments for the commands whose bodies have landed, then
// each command with no arguments and with an empty request.
class AllCommandsTest : public ::testing::Test {
 protected:
  // Each test gets a new directory, registry and set of states, so its record of undeclared
  // accesses starts empty.
  AllCommandsTest()
      : registry_(application_commands()),
        states_(make_headless_states()),
        dispatcher_(registry_, AppHandle{dir_.path(), states_}, 2) {
    // As set-up registers it: the repository and search commands reach the database.
    manage_helvodb_state(*states_, helvodb_directory(dir_.path()), nullptr);
  }

  testing::Outcome call(const std::string& command, const std::string& args) {
    return call_command(dispatcher_, command, args);
  }
  // The "id" of the first Trash entry.
  std::string first_trash_id() {
    // Each way this can fail gives the word "missing": no answer, unreadable JSON, no entries, or
    // an id that is not a string. The caller can then still send a well-formed request, and the
    // command's own error shows up in the test.
    auto listed = call("list_trash", "{}");
    if (!listed.answer) return "missing";
    // entries and id point into this value, so it has to stay alive until the string has been
    // copied out.
    auto value = records::json::parse(*listed.answer);
    const json::Value* entries = value ? value->find("entries") : nullptr;
    if (!entries || !entries->is_array() || entries->as_array().empty()) return "missing";
    const json::Value* id = entries->as_array().front().find("id");
    return id && id->is_string() ? id->as_string() : "missing";
  }

  // The order of these members matters. dispatcher_ is built last, from the three above it, and
  // destroyed first, while the states and the directory still exist.
  testing::TempDir dir_;
  CommandRegistry registry_;
  std::shared_ptr<StateRegistry> states_;
  Dispatcher dispatcher_;
};

// id and content are pasted in without escaping, so they must not contain quotes or backslashes.
std::string note_document(const std::string& id, const std::string& content) {
  return R"({"id":")" + id + R"(","kind":"note","title":"T","date":null,"content":")" + content +
         R"(","updatedAt":"2025-01-01T00:00:00Z"})";
}

// Makes two passes over the commands. Realistic arguments take bodies past their argument checks
// to the code that asks for states; poor arguments then go to every entry, including those without
// a row here. The result is judged once, at the end, from the record that all the calls share.
TEST_F(AllCommandsTest, NoBodyReachesAStateItDoesNotDeclare) {
  struct Case {
    const char* command;
    std::string args;
    // False only skips the check: a command marked so may still succeed without failing the test,
    // and the states it asked for count either way.
    bool ok;  // the body is expected to get through its work
  };
  const std::string doc = note_document("idea", "Hello");
  // The rows run in order on one directory and build on each other. save_note creates "idea",
  // later rows load and mark it, and trash_note moves it to the Trash, where list_trash and the
  // steps after the loop expect it.
  const std::vector<Case> realistic = {
      {"list_notes", "{}", true},
      {"get_garden_location", "{}", true},
      {"save_note", R"({"request":{"document":)" + doc + "}}", true},
      {"load_note_by_id", R"({"request":{"id":"idea"}})", true},
      {"load_note", R"({"request":{"date":"2025-03-09"}})", true},
      {"open_editing_note", R"({"request":{"id":"idea","daily":false}})", true},
      {"save_editing_note",
       R"({"request":{"document":)" + note_document("draft", "Draft") + R"(,"expected":{}}})",
       true},
      {"save_quote",
       R"({"request":{"quote":{"id":"q1","text":"words","sourceType":"note","sourceId":"idea",)"
       R"("createdAt":"2025-01-01T00:00:00Z"}}})",
       false},
      {"reveal_note", R"({"request":{"id":"idea"}})", false},  // needs the window
      {"save_reading_mode", R"({"request":{"documentId":"idea","reading":true}})", true},
      {"load_reading_mode", R"({"request":{"documentId":"idea"}})", true},
      {"save_frontmatter_visibility", R"({"request":{"documentId":"idea","hidden":true}})", true},
      {"load_frontmatter_visibility", R"({"request":{"documentId":"idea"}})", true},
      {"save_cursor", R"({"request":{"documentId":"idea","position":3}})", true},
      {"load_cursor", R"({"request":{"documentId":"idea"}})", true},
      {"record_page_visit", R"({"request":{"path":"/notes/idea"}})", true},
      {"reopen_page_visit", R"({"request":{"path":"/notes/idea","displacedPath":"/trash"}})", true},
      {"list_page_history", "{}", true},
      {"trash_note", R"({"request":{"id":"idea"}})", true},
      {"list_trash", "{}", true},
      {"global_shortcut_unavailable", "{}", true},
      {"dismiss_garden_destination", R"({"request":{"selectionId":"gone"}})", true},
      // Fails on the expired selection, after taking its locks.
      {"activate_garden_destination", R"({"request":{"selectionId":"gone","useExisting":false}})",
       false},
      {"choose_garden_destination", "{}", false},  // needs the window
      {"get_search_preferences", "{}", true},
      {"set_semantic_search", R"({"request":{"enabled":false}})", true},
      {"record_recent_search", R"({"request":{"query":"idea"}})", true},
      {"list_recent_searches", "{}", true},
      {"search", R"({"request":{"query":"hello","today":"2025-03-09"}})", true},
      {"search_repository", R"({"request":{"query":"hello"}})", true},
      {"record_search_document",
       R"({"request":{"hit":{"id":"idea","title":"T","preview":"","sourceType":"note",)"
       R"("noteId":"idea","score":1},"query":"idea"}})",
       true},
      {"list_search_documents", "{}", true},
      {"inspect_repository", R"({"request":{"path":")" + dir_.path().string() + R"("}})", true},
      {"register_repository", R"({"request":{"path":")" + (dir_ / "notes").string() + R"("}})",
       true},
      {"list_repositories", "{}", true},
      {"list_index_status", "{}", true},
      {"list_recent_repository_documents", "{}", true},
      {"index_repository", R"({"request":{"repositoryId":"unknown"}})", false},
      {"scan_repository", R"({"request":{"repositoryId":"unknown"}})", false},
      {"set_repository_index_sync", R"({"request":{"repositoryId":"unknown","enabled":true}})",
       false},
      {"open_repository_file", R"({"request":{"repositoryId":"unknown","path":"a.md"}})", false},
      {"remove_repository", R"({"request":{"id":"unknown"}})", true},
      {"refresh_portable_indexes", "{}", true},
  };
  for (const auto& c : realistic) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    auto out = call(c.command, c.args);
    if (c.ok) {
      // error() is evaluated only when this check fails, which is when the answer does hold an
      // error.
      EXPECT_TRUE(out.answer) << out.answer.error();
    }
  }
  // The id is read from the Trash listing rather than assumed to be that of the note.
  const std::string trashed = first_trash_id();
  auto restored = call("restore_note", R"({"request":{"id":")" + trashed + R"("}})");
  EXPECT_TRUE(restored.answer) << restored.answer.error();
  // The restore has brought "idea" back, so it can be trashed again to give empty_trash an entry.
  // This is an ASSERT because the step after it has nothing to delete otherwise.
  ASSERT_TRUE(call("trash_note", R"({"request":{"id":"idea"}})").answer);
  // The id is looked up afresh, because the entry found earlier was used up by the restore.
  auto emptied = call("empty_trash",
                      R"({"request":{"ids":[")" + first_trash_id() + R"("],"confirmed":true}})");
  EXPECT_TRUE(emptied.answer) << emptied.answer.error();

  // Goes through the application's own table, so a new command is covered here even before it gets
  // a row above.
  for (const CommandEntry& entry : registry_.entries()) {
    const std::string name(entry.spec.name);
    // Errors are expected here, so only the number of answers counts: each call must answer
    // exactly once, even when the request is empty text, which is not JSON.
    for (const char* args : {"", "{}", R"({"request":{}})"}) EXPECT_EQ(call(name, args).answers, 1);
  }
  // The views write to the registry's own record, so this one comparison covers each call made
  // above. On failure the message lists each command with the state it reached.
  EXPECT_EQ(states_->undeclared_accesses(), std::vector<Access>{})
      << describe(states_->undeclared_accesses());
}

}  // namespace
}  // namespace tavlo::app
