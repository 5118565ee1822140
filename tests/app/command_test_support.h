#pragma once
// Calls commands through the gate and dispatcher the way the shell does, and waits for the one
// answer.

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include "app/commands/dispatcher.h"
#include "app/commands/ipc_gate.h"
#include "records/json/text_reader.h"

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

}  // namespace tavlo::testing
