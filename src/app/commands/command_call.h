#pragma once
// One call of an application command as the shell delivers it: who sent it, the command name,
// the argument payload and the responder that carries the one answer back.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "records/json/value.h"

namespace tavlo::scoped_storage {
class ScopedStorage;
}

namespace tavlo::app {

namespace json = records::json;

// Raw bytes sent in place of a JSON argument object.
struct RawBytes {
  std::string bytes;
};

// The argument payload: a JSON value (normally an object; null when the UI sent no argument
// object at all) or raw bytes.
using CommandPayload = std::variant<json::Value, RawBytes>;

// Success: the answer as JSON text (object, array, text, number, boolean or null). Failure: the
// message text, which the shell sends as a JSON string.
using CommandAnswer = std::expected<std::string, std::string>;

// The answer of a body that built a JSON value.
CommandAnswer json_answer(const json::Value& value);

class StateRegistry;
class GardenCacheHolder;

// What a command body reaches besides its arguments: the application-data directory and the
// managed state objects of the run (app/state/state_registry.h), and the run's scoped-storage
// backend, through which a Garden in a granted folder is reached. Inside a command call,
// `states` is the call's view: it hands out only the states the command's table entry declares.
struct AppHandle {
  std::filesystem::path app_data_dir;  // resolved once when the run starts; never empty
  std::shared_ptr<StateRegistry> states;
  // Null: the run has no scoped-storage service, so a scoped Garden is refused as unsupported.
  std::shared_ptr<scoped_storage::ScopedStorage> scoped_backend = nullptr;
  // What the storage remembers of the current Garden between calls (garden_caches.h), dropped
  // when the Garden changes. Null: nothing is remembered.
  std::shared_ptr<GardenCacheHolder> garden_caches = nullptr;
};

// Carries exactly one answer back to the caller. The first answer is delivered; later ones are
// dropped. A responder destroyed unanswered (a body that lost its call) answers with an error so
// that no caller waits forever; release() gives it up without answering instead.
class Responder {
 public:
  using Sink = std::move_only_function<void(CommandAnswer)>;

  Responder() = default;
  explicit Responder(Sink sink) : sink_(std::move(sink)) {}
  Responder(Responder&& other) noexcept : sink_(std::move(other.sink_)) { other.sink_ = nullptr; }
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  void respond(CommandAnswer answer);
  void resolve(std::string json_text) { respond(std::move(json_text)); }
  void reject(std::string message) { respond(std::unexpected(std::move(message))); }
  // Drops the sink without answering (the shell answers an unknown command itself).
  void release() { sink_ = nullptr; }
  bool armed() const { return static_cast<bool>(sink_); }

 private:
  Sink sink_;
};

struct CommandCall {
  std::string webview_label;   // label of the sending web view ("main", "web-browser")
  std::string main_frame_uri;  // address of the document in the sending view's main frame
  std::string command;
  CommandPayload payload;
  Responder responder;
};

}  // namespace tavlo::app
