#pragma once
// A database service on a temporary directory whose events are recorded, and a call that runs
// one command through the frame and answers its reply.

#include <expected>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "helvodb_commands/command_frame.h"
#include "helvodb_commands/helvodb_service.h"
#include "helvodb_commands/helvodb_state.h"
#include "records/json/text_reader.h"
#include "support/temp_dir.h"

namespace tavlo::helvodb_commands {

// Replies as gtest prints them: the kind and the body.
inline void PrintTo(const CommandReply& r, std::ostream* os) {
  static constexpr const char* kKinds[] = {"answer", "error object", "error text"};
  *os << kKinds[static_cast<int>(r.kind)] << ": " << r.body;
}

}  // namespace tavlo::helvodb_commands

namespace tavlo::helvodb_commands::testing {

struct RecordedEvents {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;
  EmitEvent sink() {
    return [this](std::string_view event, std::string payload) -> std::expected<void, std::string> {
      std::lock_guard lock(mutex);
      events.emplace_back(std::string(event), std::move(payload));
      return {};
    };
  }
  std::vector<std::pair<std::string, std::string>> take() {
    std::lock_guard lock(mutex);
    return std::exchange(events, {});
  }
};

class CommandFixture {
 public:
  CommandFixture()
      : dir_("helvodb-commands"),
        state_(make_helvodb_state(dir_ / "index" / "helvodb", events.sink())),
        table_(helvodb_command_table()) {}

  // The reply of `command` with the argument object written as JSON text.
  CommandReply call(std::string_view command, std::string_view args_json = "{}") {
    auto args = records::json::parse(args_json);
    if (!args) return text_reply("test: arguments are not JSON: " + args.error().text());
    auto reply = run_helvodb_command(table_, *state_, command, *args);
    if (!reply) return text_reply("test: not handled");
    return std::move(*reply);
  }
  // The answer's JSON text; an error reply is returned as "ERROR " and its body.
  std::string ok(std::string_view command, std::string_view args_json = "{}") {
    CommandReply r = call(command, args_json);
    if (r.kind != CommandReply::Kind::answer) return "ERROR " + r.body;
    return r.body;
  }

  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path database_dir() const { return dir_ / "index" / "helvodb"; }
  HelvoDbState& state() { return *state_; }
  const std::shared_ptr<HelvoDbState>& state_ptr() { return state_; }
  const CommandTable& table() const { return table_; }

  RecordedEvents events;

 private:
  tavlo::testing::TempDir dir_;
  std::shared_ptr<HelvoDbState> state_;
  CommandTable table_;
};

inline CommandReply object_error(std::string json) {
  return {CommandReply::Kind::error_object, std::move(json)};
}
inline CommandReply plain_error(std::string text) {
  return {CommandReply::Kind::error_text, std::move(text)};
}
inline CommandReply json_answer(std::string json) {
  return {CommandReply::Kind::answer, std::move(json)};
}

}  // namespace tavlo::helvodb_commands::testing
