// The origin gate: only the web view "main" showing the application's own UI reaches commands.

#include "app/commands/ipc_gate.h"

#include <gtest/gtest.h>

#include <atomic>

#include "app/commands/command_registry.h"
#include "command_test_support.h"

namespace tavlo::app {
namespace {

using testing::call_command;
using testing::call_with_payload;

// The registry holds one command, "load_note", whose body counts its runs, so a test can tell an
// answer given at the gate from one given by a body. Members are initialised in declaration order:
// the counter, then the registry whose body uses it, then the dispatcher that takes the registry.
class IpcGateTest : public ::testing::Test {
 protected:
  IpcGateTest() : registry_(make_registry()), dispatcher_(registry_, AppHandle{}, 2) {}

  CommandRegistry make_registry() {
    CommandRegistry r(std::vector<CommandSpec>{{"load_note", CommandKind::sync, {"request"}, {}}});
    // The body captures the fixture itself to reach the counter, so the registry must not be used
    // after the fixture is gone.
    r.define("load_note", bind_args<json::Value>([this](const CommandRequest&, const json::Value&) {
               ++bodies_run_;
               return CommandAnswer("\"read\"");
             }));
    return r;
  }

  std::atomic<int> bodies_run_{0};
  CommandRegistry registry_;
  Dispatcher dispatcher_;
};

TEST_F(IpcGateTest, RefusesEveryOtherViewAndOriginBeforeAnyBodyRuns) {
  struct Case {
    const char* label;
    const char* uri;
    const char* command;
  };
  // Most rows miss an accepted pair by one detail: the label's case or a space in it, the scheme's
  // case, a port, a longer host, or the missing slash after "localhost". Unknown and empty names
  // get the same refusal as a real one, so the answer does not reveal which commands exist.
  const Case refused[] = {
      {"web-browser", "tavlo://localhost/", "load_note"},
      {"web-browser", "https://example.com/", "no_such_command"},
      {"web-browser", "https://example.com/", ""},
      {"Main", "tavlo://localhost/", "load_note"},
      {"main ", "tavlo://localhost/", "load_note"},
      {" main", "tavlo://localhost/", "load_note"},
      {"", "tavlo://localhost/", "load_note"},
      // the view "main" navigated away from the application's own UI
      {"main", "https://example.com/", "load_note"},
      {"main", "http://localhost:1420/", "load_note"},
      {"main", "tavlo://localhost.example.com/", "load_note"},
      {"main", "tavlo://localhost", "load_note"},
      {"main", "TAVLO://localhost/", "load_note"},
      {"main", "alpha-ui://evil/", "load_note"},
      {"main", "", "no_such_command"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(std::string(c.label) + " " + c.uri + " " + c.command);
    auto out = call_with_payload(dispatcher_, c.command, testing::payload_of(R"({"request":{}})"),
                                 c.label, c.uri);
    // One answer exactly: a refusal must neither leave the caller waiting nor answer twice.
    EXPECT_EQ(out.answers, 1);
    ASSERT_FALSE(out.answer);
    EXPECT_EQ(out.answer.error(), "Web content cannot invoke Tavlo commands");
  }
  EXPECT_EQ(bodies_run_.load(), 0);
}

TEST_F(IpcGateTest, AdmitsTheMainViewOnThePackagedOrAlphaUi) {
  for (const char* uri : {"tavlo://localhost/", "tavlo://localhost/index.html#/notes/",
                          "alpha-ui://localhost/", "alpha-ui://localhost/index.html?x=1"}) {
    auto out = call_with_payload(dispatcher_, "load_note", testing::payload_of(R"({"request":{}})"),
                                 "main", uri);
    ASSERT_TRUE(out.answer) << uri;
    EXPECT_EQ(*out.answer, "\"read\"");
  }
  // Four addresses, one run each.
  EXPECT_EQ(bodies_run_.load(), 4);
  // An unknown name passes the gate and is answered as not found.
  auto out = call_command(dispatcher_, "load_notes", "{}");
  ASSERT_FALSE(out.answer);
  EXPECT_EQ(out.answer.error(), "Command load_notes not found");
}

TEST_F(IpcGateTest, GateReportsHandledForRefusalsAndNotFoundForUnknownNames) {
  int answers = 0;
  CommandCall refused{"web-browser", "https://example.com/", "no_such_command", json::Value(),
                      Responder([&](CommandAnswer) { ++answers; })};
  // True means that the gate has answered the call itself, so the shell has nothing more to do
  // with it.
  EXPECT_TRUE(guard_ipc_origin(dispatcher_, std::move(refused)));
  EXPECT_EQ(answers, 1);

  CommandCall unknown{"main", "tavlo://localhost/", "no_such_command", json::Value(),
                      Responder([&](CommandAnswer) { ++answers; })};
  EXPECT_FALSE(guard_ipc_origin(dispatcher_, std::move(unknown)));
  EXPECT_EQ(answers, 1);  // left for the shell to answer
  // The call is used after std::move, so the test relies on guard_ipc_origin leaving a call that
  // it does not handle in place.
  unknown.responder.release();
}

}  // namespace
}  // namespace tavlo::app
