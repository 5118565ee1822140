// The services the shell answers itself, and the routing of the bridge's calls, over a
// ShellServices without a window.

#include "app/shell/builtin_services.h"

#include <gtest/gtest.h>

#include "app/shell/bridge_router.h"
#include "app/shell/fake_shell_services.h"
#include "records/json/text_reader.h"
#include "records/json/writer.h"

namespace tavlo::app {
namespace {

namespace json = records::json;

// The default frame address of invoke. It passes is_local_ui_address, so a test that wants the
// address itself to cause a refusal has to hand in another one.
constexpr std::string_view kLocalPage = "tavlo://localhost/index.html";

// Replies as the bridge receives them: "1" + JSON answer or "0" + error text.
std::string reply(char tag, std::string_view text) {
  // The parentheses matter: with braces the initializer-list constructor would be chosen and the
  // text would start with two characters, the byte 1 and the tag.
  std::string out(1, tag);
  out.append(text);
  return out;
}
// Takes text that is already JSON, so a string answer brings its own quotes: ok("\"Tavlo\"") is
// the eight characters 1"Tavlo". Inside this function the parameter hides the namespace alias
// json.
std::string ok(std::string_view json) { return reply('1', json); }
// The error text follows the tag as it is, without JSON quotes or escapes.
std::string err(std::string_view message) { return reply('0', message); }
// The optional tells whether the responder was called at all, and the expected inside it whether
// the call succeeded. "no answer" starts with neither tag, so it cannot match a value built by ok
// or err.
std::string reply(const std::optional<CommandAnswer>& answer) {
  if (!answer) return "no answer";
  return *answer ? ok(**answer) : err(answer->error());
}

// GoogleTest builds a new fixture for each test, so the log, the listeners and the prepared
// results of one test do not reach the next.
class BuiltinServicesTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test of the fixture runs
  // against a registry that was only partly filled.
  void SetUp() override { ASSERT_TRUE(register_builtin_services(shell).has_value()); }

  // The reply to "plugin:{service}|{command}" with `args_json` from the page of "main".
  std::string invoke(std::string_view full_name, std::string_view args_json = "{}",
                     std::string_view frame_url = kLocalPage) {
    // Both this variable and the log are captured by reference in the responder below. The answer
    // has to arrive before route_bridge_call returns; a later one would write to a local that is
    // gone.
    std::optional<CommandAnswer> answer;
    // ASSERT_ macros return without a value and cannot be used in a function that returns a
    // string. A failed expectation does not stop the function, and *args is read next, so
    // args_json has to be valid JSON.
    auto args = json::parse(args_json);
    EXPECT_TRUE(args.has_value()) << args_json;
    // The null pointer stands where a dispatcher for application commands would go. Names that
    // belong to no service therefore end in "Command ... not found", while plugin calls go through
    // the registry.
    route_bridge_call(
        BridgeMessage{std::string(full_name), std::move(*args), std::string(frame_url)},
        shell.registry, nullptr, Responder([&](CommandAnswer a) {
          // The answer goes into the same log in which the fake records its effects, so a test can
          // check whether an effect came before or after the reply. Refused calls leave this entry
          // too.
          shell.log.push_back("answer");
          answer = std::move(a);
        }));
    EXPECT_TRUE(answer.has_value()) << full_name << " was not answered";
    return reply(answer);
  }

  // The reply of the service itself, past the permission tables.
  std::string call_service(std::string_view service, std::string_view command,
                           std::string_view args_json = "{}") {
    // Unlike invoke, this leaves no "answer" in the log and does not pass route_bridge_call, so it
    // reaches commands that the permission tables would stop.
    std::optional<CommandAnswer> answer;
    // The parse result is a temporary that lives until the call returns. It is dereferenced
    // without a check, so args_json has to be valid JSON.
    shell.registry.call(service, command, *json::parse(args_json),
                        Responder([&](CommandAnswer a) { answer = std::move(a); }));
    return reply(answer);
  }

  // Tests set its result members before a call to choose what the shell reports back, and read its
  // log, listeners and dialogs afterwards.
  FakeShellServices shell;
};

TEST_F(BuiltinServicesTest, AppAnswersWhatItKnowsAndNullForTheRest) {
  EXPECT_EQ(invoke("plugin:app|version"), ok("\"0.1.23\""));
  EXPECT_EQ(invoke("plugin:app|name"), ok("\"Tavlo\""));
  EXPECT_EQ(invoke("plugin:app|identifier"), ok("\"com.tavlo\""));
  EXPECT_EQ(invoke("plugin:app|shell_version"), ok("\"2.46.5\""));
  EXPECT_EQ(invoke("plugin:app|supports_multiple_windows"), ok("false"));
  // Null is a successful answer with the tag 1, which the page can tell from a refusal.
  EXPECT_EQ(invoke("plugin:app|bundle_type"), ok("null"));
  EXPECT_EQ(invoke("plugin:app|register_listener"), ok("null"));
  EXPECT_EQ(invoke("plugin:app|remove_listener"), ok("null"));
}

TEST_F(BuiltinServicesTest, EventListenUnlistenAndEmit) {
  // The handler number doubles as the listener's id: it is the answer, the key in page_listeners
  // and the eventId that unlisten takes.
  EXPECT_EQ(invoke("plugin:event|listen", R"({"event":"workspace:back","handler":7})"), ok("7"));
  EXPECT_EQ(invoke("plugin:event|listen", R"({"event":"sync-activity","handler":8})"), ok("8"));
  EXPECT_EQ(shell.page_listeners,
            (std::map<std::uint64_t, std::string>{{7, "workspace:back"}, {8, "sync-activity"}}));
  EXPECT_EQ(invoke("plugin:event|unlisten", R"({"event":"workspace:back","eventId":7})"),
            ok("null"));
  // An id that is not a number is ignored; the call still succeeds.
  EXPECT_EQ(invoke("plugin:event|unlisten", R"({"event":"sync-activity","eventId":"8"})"),
            ok("null"));
  EXPECT_EQ(shell.page_listeners, (std::map<std::uint64_t, std::string>{{8, "sync-activity"}}));

  EXPECT_EQ(invoke("plugin:event|emit", R"({"event":"e2e:ping","payload":{"n":1}})"), ok("null"));
  EXPECT_EQ(invoke("plugin:event|emit_to", R"({"event":"e2e:ping"})"), ok("null"));
  // The first four answers belong to the two listen and two unlisten calls, which log nothing
  // themselves. Each emit is logged before its own answer, with the payload as JSON text and null
  // where the payload is missing.
  EXPECT_EQ(shell.log, (std::vector<std::string>{"answer", "answer", "answer", "answer",
                                                 "emit e2e:ping {\"n\":1}", "answer",
                                                 "emit e2e:ping null", "answer"}));
}

TEST_F(BuiltinServicesTest, EventArgumentFaults) {
  struct Case {
    std::string_view command;
    std::string_view args;
    std::string answer;
  };
  // A missing event and one that is not a string both read as the empty name, hence the "" in
  // their messages. A handler that is missing, negative or a string gives one and the same fault.
  // Names with a space or a dot are refused, while the colon and hyphen of the test above pass.
  const std::vector<Case> cases = {
      {"plugin:event|listen", R"({"handler":1})", err(R"("" is not a valid event name)")},
      {"plugin:event|listen", R"({"event":"two words","handler":1})",
       err(R"("two words" is not a valid event name)")},
      {"plugin:event|listen", R"({"event":7,"handler":1})", err(R"("" is not a valid event name)")},
      {"plugin:event|listen", R"({"event":"a"})",
       err("invalid args `handler` for command `listen`")},
      {"plugin:event|listen", R"({"event":"a","handler":-1})",
       err("invalid args `handler` for command `listen`")},
      {"plugin:event|listen", R"({"event":"a","handler":"1"})",
       err("invalid args `handler` for command `listen`")},
      // The bridge unlistens an unknown id with the event "".
      {"plugin:event|unlisten", R"({"event":"","eventId":3})",
       err(R"("" is not a valid event name)")},
      {"plugin:event|emit", R"({"event":"a.b"})", err(R"("a.b" is not a valid event name)")},
      {"plugin:event|emit", "null", err(R"("" is not a valid event name)")},
  };
  for (const Case& c : cases) EXPECT_EQ(invoke(c.command, c.args), c.answer) << c.args;
  // A refused call must leave no trace: no listener is stored, and the log shows no emit, just the
  // answers.
  EXPECT_TRUE(shell.page_listeners.empty());
  for (const std::string& line : shell.log) EXPECT_EQ(line, "answer");
}

TEST_F(BuiltinServicesTest, DialogOpenReadsItsOptionsAndAnswersByMode) {
  EXPECT_EQ(invoke("plugin:dialog|open", R"({"options":{"directory":true,"title":"Garden",
                                             "defaultPath":"/home/a","multiple":false}})"),
            ok("null"));  // cancelled
  // Fatal, because the lines below index the first element.
  ASSERT_EQ(shell.dialogs.size(), 1u);
  EXPECT_TRUE(shell.dialogs[0].directory);
  EXPECT_FALSE(shell.dialogs[0].multiple);
  EXPECT_EQ(shell.dialogs[0].title, "Garden");
  EXPECT_EQ(shell.dialogs[0].default_path, "/home/a");

  // Two paths show the difference between the modes: with multiple the answer is an array of both,
  // without it the first path alone as a string. The quote in the first name checks that paths are
  // escaped as JSON.
  shell.chosen = std::vector<std::string>{"/home/a/n\"1.md", "/home/a/n2.md"};
  EXPECT_EQ(invoke("plugin:dialog|open", R"({"options":{"multiple":true}})"),
            ok(R"(["/home/a/n\"1.md","/home/a/n2.md"])"));
  EXPECT_EQ(invoke("plugin:dialog|open", R"({"options":{"multiple":"yes","title":3}})"),
            ok(R"("/home/a/n\"1.md")"));
  EXPECT_FALSE(shell.dialogs[2].multiple);  // options of the wrong type keep their defaults
  EXPECT_EQ(shell.dialogs[2].title, "");

  // This call also passes no options at all, which still opens the dialog: the fake's error comes
  // back instead of an argument fault.
  shell.chosen = std::unexpected(std::string("The dialog failed"));
  EXPECT_EQ(invoke("plugin:dialog|open"), err("The dialog failed"));
}

TEST_F(BuiltinServicesTest, OpenerOpensAndReveals) {
  EXPECT_EQ(invoke("plugin:opener|open_url", R"({"url":"https://example.org/"})"), ok("null"));
  shell.open_result = std::unexpected(std::string("Not allowed to open url file:///etc"));
  EXPECT_EQ(invoke("plugin:opener|open_url", R"({"url":"file:///etc"})"),
            err("Not allowed to open url file:///etc"));
  EXPECT_EQ(invoke("plugin:opener|open_url", R"({"url":1})"),
            err("invalid args `url` for command `open_url`"));

  // A path wins over paths when both are given; without it the first entry of paths is revealed
  // and the rest are ignored.
  EXPECT_EQ(invoke("plugin:opener|reveal_item_in_dir", R"({"path":"/g/a.md","paths":["/x"]})"),
            ok("null"));
  EXPECT_EQ(invoke("plugin:opener|reveal_item_in_dir", R"({"paths":["/g/b.md","/g/c.md"]})"),
            ok("null"));
  // An empty list, a first entry that is not a string and an empty path count as no path, and the
  // fault names `path` even when paths was given.
  for (std::string_view args : {R"({})", R"({"paths":[]})", R"({"paths":[1]})", R"({"path":""})"})
    EXPECT_EQ(invoke("plugin:opener|reveal_item_in_dir", args),
              err("invalid args `path` for command `reveal_item_in_dir`"))
        << args;
  shell.reveal_result = std::unexpected(std::string("No file manager"));
  EXPECT_EQ(invoke("plugin:opener|reveal_item_in_dir", R"({"path":"/g/d.md"})"),
            err("No file manager"));
  // Answers without an effect before them are the argument faults: one after the two opens for the
  // numeric url, and four after the answer to "reveal /g/b.md" for the loop.
  EXPECT_EQ(shell.log, (std::vector<std::string>{
                           "open https://example.org/", "answer", "open file:///etc", "answer",
                           "answer", "reveal /g/a.md", "answer", "reveal /g/b.md", "answer",
                           "answer", "answer", "answer", "answer", "reveal /g/d.md", "answer"}));
}

TEST_F(BuiltinServicesTest, WindowProcessResourcesAndUpdater) {
  EXPECT_EQ(invoke("plugin:window|start_dragging"), ok("null"));
  shell.drag_result = std::unexpected(std::string("Main window is unavailable"));
  EXPECT_EQ(invoke("plugin:window|start_dragging"), err("Main window is unavailable"));
  EXPECT_EQ(invoke("plugin:resources|close"), ok("null"));
  EXPECT_EQ(invoke("plugin:updater|check"), ok("null"));
  EXPECT_EQ(invoke("plugin:updater|download_and_install"), err("No update is available"));
  EXPECT_EQ(invoke("plugin:updater|install"), err("No update is available"));
}

TEST_F(BuiltinServicesTest, RestartAnswersBeforeTheProcessLeaves) {
  EXPECT_EQ(invoke("plugin:process|restart"), ok("null"));
  // The order is the point: the new process is started first so that a failure can still be
  // reported, and the answer goes out before the exit, after which nothing could send it.
  EXPECT_EQ(shell.log, (std::vector<std::string>{"spawn", "answer", "exit 0"}));
  shell.log.clear();
  shell.spawn_result = std::unexpected(std::string("Failed to execute child process"));
  EXPECT_EQ(invoke("plugin:process|restart"), err("Failed to execute child process"));
  // Without a new process there is no exit, so the running one stays and the page gets the error.
  EXPECT_EQ(shell.log, (std::vector<std::string>{"spawn", "answer"}));
}

TEST_F(BuiltinServicesTest, GrantedCommandsNoServiceAnswers) {
  for (std::string_view name : {"plugin:window|is_focused", "plugin:window|title",
                                "plugin:tray|new", "plugin:path|join", "plugin:menu|new"})
    EXPECT_EQ(invoke(name), err(std::string(name) + " is not supported by this shell"));
  // Past the tables, the event service checks the event name before it looks at the command.
  EXPECT_EQ(call_service("event", "once", R"({"event":"a"})"),
            err("plugin:event|once is not supported by this shell"));
  EXPECT_EQ(call_service("event", "once"), err(R"("" is not a valid event name)"));
  EXPECT_EQ(call_service("dialog", "save"),
            err("plugin:dialog|save is not supported by this shell"));
  // A service nobody registered gets the same wording as an unknown command of a registered one.
  EXPECT_EQ(call_service("nothing", "x"), err("plugin:nothing|x is not supported by this shell"));
}

TEST_F(BuiltinServicesTest, ThePermissionTablesComeFirst) {
  // Not in the grant, although the service exists.
  EXPECT_EQ(invoke("plugin:window|close"), err("plugin:window|close not allowed"));
  // call_service gets "not supported by this shell" for this same command, so the different text
  // here shows that the tables answered before the service was asked.
  EXPECT_EQ(invoke("plugin:dialog|save"), err("plugin:dialog|save not allowed"));
  // Granted to the application's own UI only: a frame without the bridge carries no address.
  for (std::string_view frame : {"", "https://example.org/", "tavlo://localhos/"})
    EXPECT_EQ(invoke("plugin:opener|open_url", R"({"url":"https://example.org/"})", frame),
              err("plugin:opener|open_url not allowed"))
        << frame;
  EXPECT_EQ(invoke("plugin:app|version", "{}", "alpha-ui://localhost/index.html"),
            ok("\"0.1.23\""));
  // None of the refused open_url calls reached the shell, or an "open" entry would stand here.
  for (const std::string& line : shell.log) EXPECT_EQ(line, "answer");
}

TEST_F(BuiltinServicesTest, ServicesRegisteredLaterAndTheirNames) {
  // This service echoes its command and arguments as one JSON string, which is why the quotes of
  // the arguments come back escaped.
  ASSERT_TRUE(
      shell
          .register_service("scoped-storage",
                            [](std::string_view command, const json::Value& args, Responder r) {
                              r.resolve(json::to_text(
                                  json::Value(std::string(command) + " " + json::to_text(args))));
                            })
          .has_value());
  EXPECT_EQ(call_service("scoped-storage", "read_dir", R"({"req":{}})"),
            ok(R"("read_dir {\"req\":{}}")"));
  // The main window's grant does not name its commands yet.
  EXPECT_EQ(invoke("plugin:scoped-storage|read_dir", R"({"req":{}})"),
            err("plugin:scoped-storage|read_dir not allowed"));
  // The shell's own names are taken.
  auto again = shell.register_service("dialog", [](auto, const auto&, Responder) {});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "service dialog is already registered");
  // The refused registration must leave the first handler in place. The empty one offered above
  // does not respond, so had it taken over, the reply would be "no answer".
  EXPECT_EQ(invoke("plugin:dialog|open"), ok("null"));
}

TEST_F(BuiltinServicesTest, ApplicationCommandsWithoutADispatcherAreNotFound) {
  EXPECT_EQ(invoke("list_notes"), err("Command list_notes not found"));
  // The prefix alone, with no service and no bar, is treated as an application command rather than
  // as a refused plugin call.
  EXPECT_EQ(invoke("plugin:"), err("Command plugin: not found"));
}

TEST(BridgeRouterTest, AnArgumentFaultIsTheAnswer) {
  // No services are registered on this shell, so the expected text can come from nowhere but the
  // fault carried in the message's arguments.
  FakeShellServices shell;
  std::optional<CommandAnswer> answer;
  route_bridge_call(BridgeMessage{"plugin:app|version",
                                  std::unexpected(std::string("invalid args for command "
                                                              "`plugin:app|version`: bad")),
                                  std::string(kLocalPage)},
                    shell.registry, nullptr, Responder([&](CommandAnswer a) { answer = a; }));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, CommandAnswer(std::unexpected(
                         std::string("invalid args for command `plugin:app|version`: bad"))));
}

TEST(BridgeRouterTest, LocalAddresses) {
  for (std::string_view url : {"tavlo://localhost/", "tavlo://localhost/index.html#/notes",
                               "alpha-ui://localhost/index.html"})
    EXPECT_TRUE(is_local_ui_address(url)) << url;
  for (std::string_view url : {"", "tavlo://localhost", "tavlo://localhost.evil/",
                               "https://localhost/", "alpha-ui://other/", "TAVLO://localhost/"})
    EXPECT_FALSE(is_local_ui_address(url)) << url;
}

}  // namespace
}  // namespace tavlo::app
