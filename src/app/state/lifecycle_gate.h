#pragma once
// The gate that holds a close of the window "main" and an exit of the application until the UI
// has settled its work. The UI is asked with "editor-session:guard-transition" and answers
// "editor-session:complete-lifecycle" or "editor-session:cancel-lifecycle".
//
// A request is held only while the page has a live listener for the guard transition: a UI that
// failed to boot, crashed or was reloaded without listening cannot keep the window open. A
// request left unanswered for kUnansweredLimit makes the next close or exit ask the user
// natively whether to go ahead anyway.
//
// This is plain state with its own lock; the shell turns each verdict into window operations.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/poisonable_mutex.h"

namespace tavlo::app {

enum class LifecycleRequest { close, quit };

// "close" / "quit"
std::string_view lifecycle_request_name(LifecycleRequest request);

// Reads a completion or cancellation payload {"request": "close" | "quit"}. Other keys are
// ignored; a repeated key, a missing key, another value or text that is not one JSON object
// reads as nothing.
std::optional<LifecycleRequest> read_lifecycle_completion(std::string_view payload_text);

// {"request":"close"} / {"request":"quit"}
std::string guard_transition_payload(LifecycleRequest request);

inline constexpr std::string_view kGuardTransitionEvent = "editor-session:guard-transition";
inline constexpr std::string_view kCompleteLifecycleEvent = "editor-session:complete-lifecycle";
inline constexpr std::string_view kCancelLifecycleEvent = "editor-session:cancel-lifecycle";
inline constexpr std::string_view kLifecycleGatePoisoned = "lifecycle gate poisoned";

enum class GateVerdict {
  proceed,          // let the close or exit happen
  hold,             // prevent it, send nothing
  hold_and_ask_ui,  // prevent it and emit the guard transition for the request
  ask_user,         // prevent it and ask natively whether to go ahead anyway
};

// What the shell does after the UI completed a request.
enum class CompletionAction { none, close_main, exit };

class LifecycleGate {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kUnansweredLimit{10};

  static constexpr std::string_view kName = "LifecycleGate";

  LifecycleGate() : mutex_(kLifecycleGatePoisoned) {}

  // A close request of the window labelled `label`; only "main" (byte for byte) is guarded.
  // `ui_listening`: the page has a live listener for the guard transition.
  std::expected<GateVerdict, std::string> on_close_requested(std::string_view label,
                                                             bool ui_listening,
                                                             Clock::time_point now);
  // An exit request of the application; `main_exists`: the window "main" is still there.
  std::expected<GateVerdict, std::string> on_exit_requested(bool main_exists, bool ui_listening,
                                                            Clock::time_point now);
  // "editor-session:complete-lifecycle" with its payload text.
  std::expected<CompletionAction, std::string> on_complete(std::string_view payload_text);
  // "editor-session:cancel-lifecycle" with its payload text.
  std::expected<void, std::string> on_cancel(std::string_view payload_text);
  // Closing "main" failed after a completed close: the next close asks the UI again.
  std::expected<void, std::string> on_close_failed();
  // The user chose to go ahead after ask_user: the unanswered request is dropped and the shell
  // carries out the close or exit at once.
  std::expected<void, std::string> abandon_pending();

  struct Slots {
    std::optional<LifecycleRequest> pending;
    std::optional<LifecycleRequest> completed;
  };
  std::expected<Slots, std::string> slots();

 private:
  // Shared tail of close and exit: decides a request that no completion let through.
  GateVerdict decide(LifecycleRequest request, bool ui_listening, Clock::time_point now);

  PoisonableMutex mutex_;
  std::optional<LifecycleRequest> pending_;    // asked of the UI, not answered yet
  std::optional<LifecycleRequest> completed_;  // completed by the UI, passes once
  Clock::time_point pending_since_{};          // when pending_ was set
};

}  // namespace tavlo::app
