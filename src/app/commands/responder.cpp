#include "app/commands/command_call.h"
#include "records/json/writer.h"

namespace tavlo::app {

CommandAnswer json_answer(const json::Value& value) { return records::json::to_text(value); }

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (sink_) respond(std::unexpected(std::string("The command was abandoned without an answer")));
    sink_ = std::move(other.sink_);
    other.sink_ = nullptr;
  }
  return *this;
}

Responder::~Responder() {
  if (sink_) respond(std::unexpected(std::string("The command was abandoned without an answer")));
}

void Responder::respond(CommandAnswer answer) {
  if (!sink_) return;
  Sink sink = std::move(sink_);
  sink_ = nullptr;
  sink(std::move(answer));
}

}  // namespace tavlo::app
