#pragma once
// Calls commands through the gate and dispatcher the way the shell does, and waits for the one
// answer.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "app/commands/command_registry.h"
#include "app/commands/dispatcher.h"
#include "app/commands/ipc_gate.h"
#include "app/state/managed_states.h"
#include "records/json/text_reader.h"
#include "support/json_text.h"

namespace tavlo::testing {

struct Outcome {
  app::CommandAnswer answer;
  int answers = 0;  // how many times the responder delivered
};

// A payload from JSON text; "" gives no argument object at all.
inline app::CommandPayload payload_of(const std::string& json_text) {
  if (json_text.empty()) return records::json::Value();
  auto v = records::json::parse(json_text);
  if (!v) throw std::runtime_error("bad test JSON: " + json_text);
  return std::move(*v);
}

inline Outcome call_with_payload(app::Dispatcher& dispatcher, const std::string& command,
                                 app::CommandPayload payload, std::string label = "main",
                                 std::string uri = "tavlo://localhost/") {
  auto answers = std::make_shared<std::atomic<int>>(0);
  auto promise = std::make_shared<std::promise<app::CommandAnswer>>();
  auto future = promise->get_future();
  app::CommandCall call{std::move(label), std::move(uri), command, std::move(payload),
                        app::Responder([answers, promise](app::CommandAnswer a) {
                          if (answers->fetch_add(1) == 0) promise->set_value(std::move(a));
                        })};
  app::handle_ipc_call(dispatcher, std::move(call));
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
    throw std::runtime_error("no answer for " + command);
  Outcome out{future.get(), 0};
  out.answers = answers->load();
  return out;
}

inline Outcome call_command(app::Dispatcher& dispatcher, const std::string& command,
                            const std::string& json_args) {
  return call_with_payload(dispatcher, command, payload_of(json_args));
}

// The application's commands with every state object, over the application-data directory
// `app_data`, as tavlo-invoke runs them.
class AppCommands {
 public:
  explicit AppCommands(std::filesystem::path app_data)
      : registry_(app::application_commands()),
        dispatcher_(registry_, app::AppHandle{std::move(app_data), app::make_headless_states()},
                    2) {}

  Outcome call(const std::string& command, const std::string& json_args) {
    return call_command(dispatcher_, command, json_args);
  }
  // The answer of a command that must succeed; a refusal fails the test and gives null.
  records::json::Value ok(const std::string& command, const std::string& json_args) {
    Outcome out = call(command, json_args);
    EXPECT_TRUE(out.answer) << command << ": " << out.answer.error();
    return out.answer ? parse_json(*out.answer) : records::json::Value();
  }

 private:
  app::CommandRegistry registry_;
  app::Dispatcher dispatcher_;
};

}  // namespace tavlo::testing
