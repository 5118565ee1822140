/*
 * Holds a close or an exit back until the UI answers, with two slots under one lock: pending_ is
 * the request put to the UI, completed_ the one it has finished. While the UI listens, a first
 * request fills pending_ and is held; a matching completion moves it to completed_, and the next
 * request of that kind uses it up. A cancellation only empties pending_. Payloads are parsed
 * before the lock is taken, and an unreadable one changes neither slot.
 */
#include "app/state/lifecycle_gate.h"

#include "base/error.h"
#include "records/json/text_reader.h"

namespace tavlo::app {

std::string_view lifecycle_request_name(LifecycleRequest request) {
  return request == LifecycleRequest::close ? "close" : "quit";
}

std::optional<LifecycleRequest> read_lifecycle_completion(std::string_view payload_text) {
  records::json::TextReader reader(payload_text);
  if (reader.peek() != '{' || !reader.enter()) return std::nullopt;
  std::optional<LifecycleRequest> request;
  bool seen = false, first = true;
  for (;;) {
    std::string_view key;
    const int more = reader.next_key(first, key);
    if (more < 0) return std::nullopt;
    if (more == 0) break;
    if (!reader.colon()) return std::nullopt;
    if (key == "request") {
      if (seen) return std::nullopt;  // a repeated key is refused, not merged
      seen = true;
      std::string value;
      if (!reader.read_string(value)) return std::nullopt;
      if (value == "close") {
        request = LifecycleRequest::close;
      } else if (value == "quit") {
        request = LifecycleRequest::quit;
      } else {
        return std::nullopt;
      }
    } else if (!reader.skip_value()) {
      return std::nullopt;
    }
  }
  reader.leave();
  if (!reader.finish()) return std::nullopt;
  // Still empty when the object had no "request" key, as with {}, so callers treat that like a
  // malformed payload.
  return request;
}

std::string guard_transition_payload(LifecycleRequest request) {
  // The name goes in without JSON escaping, which holds because it is one of two plain words.
  return std::string("{\"request\":\"") + std::string(lifecycle_request_name(request)) + "\"}";
}

GateVerdict LifecycleGate::decide(LifecycleRequest request, bool ui_listening,
                                  Clock::time_point now) {
  if (!ui_listening) {
    // Nobody can answer: a held request would never be released.
    pending_.reset();
    return GateVerdict::proceed;
  }
  // The one slot serves both kinds: a quit asked while a close waits neither replaces it nor
  // restarts its clock.
  if (!pending_) {
    pending_ = request;
    pending_since_ = now;
    return GateVerdict::hold_and_ask_ui;
  }
  // With the limit of 10 seconds, a repeat after 4 seconds is held quietly and one after 10 asks
  // the user. pending_ stays set, so further repeats ask again until something clears it.
  if (now - pending_since_ >= kUnansweredLimit) return GateVerdict::ask_user;
  return GateVerdict::hold;
}

std::expected<GateVerdict, std::string> LifecycleGate::on_close_requested(std::string_view label,
                                                                          bool ui_listening,
                                                                          Clock::time_point now) {
  if (label != "main") return GateVerdict::proceed;
  auto guard = TAVLO_TRY(mutex_.lock());
  if (completed_ == LifecycleRequest::close) {
    // A completion is good for one close, and is used up even when a newer pending request turns
    // the verdict into hold.
    completed_.reset();
    return pending_ ? GateVerdict::hold : GateVerdict::proceed;
  }
  return decide(LifecycleRequest::close, ui_listening, now);
}

std::expected<GateVerdict, std::string> LifecycleGate::on_exit_requested(bool main_exists,
                                                                         bool ui_listening,
                                                                         Clock::time_point now) {
  // Without the window there is no page to ask; both slots stay as they are.
  if (!main_exists) return GateVerdict::proceed;
  auto guard = TAVLO_TRY(mutex_.lock());
  if (completed_ == LifecycleRequest::quit) {
    completed_.reset();
    return pending_ ? GateVerdict::hold : GateVerdict::proceed;
  }
  return decide(LifecycleRequest::quit, ui_listening, now);
}

std::expected<CompletionAction, std::string> LifecycleGate::on_complete(
    std::string_view payload_text) {
  const auto request = read_lifecycle_completion(payload_text);
  if (!request) return CompletionAction::none;
  auto guard = TAVLO_TRY(mutex_.lock());
  // An empty pending_ also differs from the request, so a late or repeated completion is dropped
  // like one that names the other kind.
  if (pending_ != request) return CompletionAction::none;
  // Must be emptied here: the close or exit that the shell starts next comes back through the
  // gate, which would answer hold while pending_ was set.
  pending_.reset();
  completed_ = request;
  return *request == LifecycleRequest::quit ? CompletionAction::exit : CompletionAction::close_main;
}

std::expected<void, std::string> LifecycleGate::on_cancel(std::string_view payload_text) {
  const auto request = read_lifecycle_completion(payload_text);
  if (!request) return {};
  auto guard = TAVLO_TRY(mutex_.lock());
  if (pending_ == request) pending_.reset();
  return {};
}

std::expected<void, std::string> LifecycleGate::on_close_failed() {
  auto guard = TAVLO_TRY(mutex_.lock());
  if (completed_ == LifecycleRequest::close) completed_.reset();
  return {};
}

std::expected<void, std::string> LifecycleGate::abandon_pending() {
  auto guard = TAVLO_TRY(mutex_.lock());
  // pending_since_ needs no reset, as decide() sets it together with pending_.
  pending_.reset();
  return {};
}

std::expected<LifecycleGate::Slots, std::string> LifecycleGate::slots() {
  auto guard = TAVLO_TRY(mutex_.lock());
  return Slots{pending_, completed_};
}

}  // namespace tavlo::app
