#include "app/shell/bridge_message.h"

#include <gtest/gtest.h>

#include "records/json/writer.h"

namespace tavlo::app {
namespace {

constexpr std::string_view kToken = "0f4c2a9e-token";
constexpr std::string_view kPage = "tavlo://localhost/index.html";

TEST(BridgeMessageTest, ReadsEveryShapeOfMessage) {
  struct Case {
    std::string_view name;
    std::optional<std::string> text;  // nothing: the page posted a value that is not a string
    std::optional<std::string_view> page = kPage;
    // Expected: the command, the arguments as JSON text (or the argument fault), the address.
    std::string command;
    std::string args;
    std::string frame_url;
    bool args_fail = false;
  };
  const std::string t(kToken);
  const std::vector<Case> cases = {
      {"no token, name only", "dictation_status", kPage, "dictation_status", "null", ""},
      {"no token, name and arguments", "dictation_status\n{\"a\":1}", kPage, "dictation_status",
       "{\"a\":1}", ""},
      {"token only", t, kPage, t, "null", ""},
      {"token and line break", t + "\n", kPage, "", "null", std::string(kPage)},
      {"name only", t + "\nlist_notes", kPage, "list_notes", "null", std::string(kPage)},
      {"name and arguments", t + "\nplugin:app|version\n{\"b\":[1,2],\"a\":\"x\"}", kPage,
       "plugin:app|version", "{\"a\":\"x\",\"b\":[1,2]}", std::string(kPage)},
      {"arguments keep their line breaks", t + "\nsave\n{\"text\":\n\"a\\nb\"}", kPage, "save",
       "{\"text\":\"a\\nb\"}", std::string(kPage)},
      {"empty arguments of the bridge", t + "\nsave\nnull", kPage, "save", "null",
       std::string(kPage)},
      // A frame without the bridge cannot present the token: its first line is the name and it
      // carries no address, whatever it claims.
      {"foreign frame with a guessed token", "guess\nlist_notes\n{}", kPage, "guess", "", "", true},
      {"foreign frame, old style", "list_notes\n{}", kPage, "list_notes", "{}", ""},
      {"token of another run", "1" + t + "\nlist_notes", kPage, "1" + t, "", "", true},
      {"page without an address", t + "\nlist_notes\n{}", std::nullopt, "list_notes", "{}", ""},
      {"malformed arguments", t + "\nsave\n{\"a\":", kPage, "save", "", std::string(kPage), true},
      {"arguments that are not JSON at all", t + "\nsave\nundefined", kPage, "save", "",
       std::string(kPage), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_bridge_message(
        c.text ? std::optional<std::string_view>(*c.text) : std::nullopt, kToken, c.page);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(read->command, c.command);
    EXPECT_EQ(read->frame_url, c.frame_url);
    if (c.args_fail) {
      ASSERT_FALSE(read->args.has_value());
      EXPECT_TRUE(read->args.error().starts_with("invalid args for command `" + c.command + "`: "))
          << read->args.error();
    } else {
      ASSERT_TRUE(read->args.has_value()) << read->args.error();
      EXPECT_EQ(records::json::to_text(*read->args), c.args);
    }
  }
}

TEST(BridgeMessageTest, AValueThatIsNotTextIsAnInvalidMessage) {
  auto read = read_bridge_message(std::nullopt, kToken, kPage);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message, "Invalid message");
  EXPECT_EQ(read.error().kind, ErrorKind::invalid_input);
}

TEST(BridgeMessageTest, ArgumentFaultNamesTheCommandAndThePosition) {
  auto read = read_bridge_message(std::string(kToken) + "\nsave_note\n{\"a\":", kToken, kPage);
  ASSERT_TRUE(read.has_value());
  ASSERT_FALSE(read->args.has_value());
  EXPECT_EQ(read->args.error(),
            "invalid args for command `save_note`: EOF while parsing a value at line 1 column 5");
}

}  // namespace
}  // namespace tavlo::app
