// The service: calls run as tasks on its own workers and each gets its own answer; names
// outside the table start nothing; a failed emit of the updated event is a warning only.

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "command_fixture.h"
#include "helvodb/core/log.h"
#include "helvodb_commands/helvodb_service.h"

namespace tavlo::helvodb_commands {
namespace {

using testing::CommandFixture;

// Even calls write and odd calls read, so many tasks of two kinds overlap on one service.
TEST(HelvoDbServiceTest, ConcurrentCallsEachGetTheirOwnAnswer) {
  CommandFixture f;
  // The collection has to exist before the first upsert, and its dimension of 2 matches the vector
  // [1,2] sent below.
  ASSERT_EQ(f.ok("create_collection", R"({"request":{"name":"docs","dimension":2}})").front(), '{');
  HelvoDbService service(f.state_ptr(), helvodb_command_table(), 4);
  constexpr int kCalls = 32;
  // Each callback fills only the promise at its own index, so the vector must keep its size while
  // calls are pending.
  std::vector<std::promise<CommandReply>> replies(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    // Call 4 upserts point 4, while call 5 asks for point 5, which no call writes. The checks
    // below therefore hold in whatever order the tasks run.
    const std::string args =
        R"({"request":{"collection":"docs","points":[[)" + std::to_string(i) + R"(,[1,2],null]]}})";
    ASSERT_TRUE(service.invoke(
        i % 2 == 0 ? "upsert" : "get_points",
        *records::json::parse(i % 2 == 0 ? args
                                         : R"({"request":["docs",[)" + std::to_string(i) + "]]}"),
        [&replies, i](CommandReply r) { replies[i].set_value(std::move(r)); }));
  }
  for (int i = 0; i < kCalls; ++i) {
    // get() blocks until the callback has delivered, so this loop also waits for all the tasks.
    const CommandReply r = replies[i].get_future().get();
    EXPECT_EQ(r.kind, CommandReply::Kind::answer) << i << " " << r.body;
    if (i % 2 == 0) {
      EXPECT_EQ(r.body, "1");
    } else {
      EXPECT_EQ(r.body.front(), '[');
    }
  }
  EXPECT_FALSE(service.invoke("stream_insert", records::json::Value(), [](CommandReply) {
    ADD_FAILURE() << "an unknown name started a task";
  }));
}

TEST(HelvoDbServiceTest, AFailedEmitLeavesTheWriteAnswered) {
  tavlo::testing::TempDir dir("helvodb-emit");
  helvodb::LogCapture log;
  auto state = make_helvodb_state(dir / "db", [](std::string_view, std::string) {
    return std::expected<void, std::string>(std::unexpected("no window"));
  });
  const CommandTable table = helvodb_command_table();
  auto call = [&](std::string_view command, std::string_view args) {
    // The dereference requires a command name that the table knows.
    return *run_helvodb_command(table, *state, command, *records::json::parse(args));
  };
  EXPECT_EQ(call("create_collection", R"({"request":{"name":"d","dimension":1}})").kind,
            CommandReply::Kind::answer);
  EXPECT_EQ(call("upsert", R"({"request":{"collection":"d","points":[[1,[1],null]]}})").body, "1");
  std::size_t warnings = 0;
  for (const auto& r : log.records()) {
    warnings += r.message == "Failed to emit collection-updated event" ? 1 : 0;
  }
  // Two commands succeed but exactly one warning is expected between them.
  EXPECT_EQ(warnings, 1U);
}

}  // namespace
}  // namespace tavlo::helvodb_commands
