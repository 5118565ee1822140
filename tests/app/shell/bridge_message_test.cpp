#include "app/shell/bridge_message.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>

#include "app/commands/request_text.h"
#include "base/call_counts.h"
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

// A text of `bytes` bytes that starts with `head` and goes on with NUL bytes on pages never
// written: a message as long as a command's request may be, held without its memory.
class LongText {
 public:
  LongText(std::string_view head, std::size_t bytes) : bytes_(bytes) {
    void* at = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at != MAP_FAILED) {
      data_ = static_cast<char*>(at);
      std::copy(head.begin(), head.end(), data_);
    }
  }
  ~LongText() {
    if (data_ != nullptr) ::munmap(data_, bytes_);
  }
  LongText(const LongText&) = delete;
  LongText& operator=(const LongText&) = delete;
  bool made() const { return data_ != nullptr; }
  std::string_view view() const { return {data_, bytes_}; }

 private:
  char* data_ = nullptr;
  std::size_t bytes_;
};

TEST(CommandRequestLimitTest, ARequestOverTheLimitIsRefusedBeforeItIsParsed) {
  struct Case {
    std::string_view name;
    std::string text;
    std::uint64_t limit;
    bool parsed;  // else refused as too large, unparsed
  };
  const std::vector<Case> cases = {
      {"at the limit", "{\"a\":\"xy\"}", 10, true},
      {"one byte over", "{\"a\":\"xyz\"}", 10, false},
      {"empty within any limit", "", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CallCounter parses(CountedCall::command_request_parse);
    const auto read = parse_request_text(c.text, c.limit);
    EXPECT_EQ(parses.count(), c.parsed ? 1u : 0u);
    if (!c.parsed) {
      ASSERT_FALSE(read.has_value());
      EXPECT_TRUE(read.error().too_large);
      EXPECT_EQ(read.error().reason, "the request is " + std::to_string(c.text.size()) +
                                         " bytes, over the 10-byte limit of a command's request");
    } else {
      EXPECT_TRUE(read.has_value() || !read.error().too_large);
    }
  }
}

TEST(CommandRequestLimitTest, TheBridgeRefusesAMessageOverTheLimitUnparsed) {
  const std::string head = std::string(kToken) + "\nsave_editing_note\n";
  for (const std::uint64_t args : {kCommandRequestLimit + 1, kCommandRequestLimit}) {
    SCOPED_TRACE(args);
    const LongText text(head, head.size() + args);
    ASSERT_TRUE(text.made());
    const CallCounter parses(CountedCall::command_request_parse);
    const auto read = read_bridge_message(text.view(), kToken, kPage);
    ASSERT_TRUE(read.has_value());
    ASSERT_FALSE(read->args.has_value());
    if (args > kCommandRequestLimit) {
      EXPECT_EQ(parses.count(), 0u);
      EXPECT_EQ(read->args.error(),
                "invalid args for command `save_editing_note`: the request is " +
                    std::to_string(args) + " bytes, over the " +
                    std::to_string(kCommandRequestLimit) + "-byte limit of a command's request");
    } else {
      // Within the limit it is parsed: its NUL bytes are no JSON.
      EXPECT_EQ(parses.count(), 1u);
      EXPECT_EQ(read->args.error(),
                "invalid args for command `save_editing_note`: expected value at line 1 column 1");
    }
  }
}

// The limit is sized for the editor's save of the largest note with every text escaped at the
// longest: no byte of a text grows by more than kJsonTextGrowth in a request's JSON.
TEST(CommandRequestLimitTest, NoByteOfATextGrowsMoreThanTheLimitAllowsInJson) {
  std::string every_byte;
  for (int b = 0; b < 0x80; ++b) {
    const char c = static_cast<char>(b);
    every_byte += c;
    SCOPED_TRACE(b);
    std::string json;
    records::json::append_string(json, std::string_view(&c, 1));
    EXPECT_LE(json.size() - 2, kJsonTextGrowth);  // the quotes are the request's, not the text's
  }
  every_byte += "\u00e9\u20ac\U0001F600";  // two-, three- and four-byte characters
  std::string json;
  records::json::append_string(json, every_byte);
  EXPECT_LE(json.size() - 2, kJsonTextGrowth * every_byte.size());
}

}  // namespace
}  // namespace tavlo::app
