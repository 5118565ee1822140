#pragma once
// The HTTP client of the release feed: one GET with redirects followed, the final address and
// the announced length reported so that callers can refuse an answer that moved or announces too
// much before its body is read, and the body read up to a cap.
//
// Settings: 15 s to connect; a transfer that moves no byte for 120 s fails; no user agent; TLS
// with the system's roots; http and https only, also for redirects.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavlo::app {

struct FeedAnswer {
  std::string final_url;                  // after redirects
  std::optional<std::uint64_t> declared;  // Content-Length, when announced
  std::string body;                       // at most the cap
  bool refused = false;                   // `accept` refused the head; the body was not read
};

struct FeedRequest {
  std::string url;
  std::size_t max_read = 0;  // bytes of body read at most; the transfer stops there
  std::size_t reserve = 0;   // bytes reserved for the body before reading
  // Looks at final_url and declared once the head of the final answer is in; false stops the
  // transfer before the body is read (the answer comes back with `refused`).
  std::function<bool(const FeedAnswer&)> accept;
};

enum class FeedFailure : std::uint8_t {
  no_response,  // no answer, or a status from 400 to 599: message is the client's text
  read,         // the body failed part way: message is the read error's text
};

struct FeedError {
  FeedFailure failure;
  std::string message;
};

std::expected<FeedAnswer, FeedError> fetch_feed(const FeedRequest& request);

}  // namespace tavlo::app
