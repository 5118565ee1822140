#pragma once
// One plain HTTP GET over libcurl for the web fetches (page titles, capture resources, model
// files): no proxy, no content decoding, a whole-request timeout, optionally pinned to addresses
// checked beforehand, and a body read only up to one byte past its limit or streamed to a sink.
// Redirects are not followed unless asked for; then they are followed here, hop by hop.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/web_fetch/net_seam.h"
#include "base/error.h"

namespace tavlo::app {

// The status and headers of the final answer: names lower-cased, values as sent but for the one
// space after the colon and the trailing white space.
struct HttpHead {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  // The first header of that name.
  std::optional<std::string_view> find(std::string_view lower_name) const;
};

struct HttpRequest {
  std::string url;                   // absolute http(s)
  std::vector<std::string> headers;  // "Name: value" lines
  std::chrono::milliseconds timeout{2000};
  // When set, the host name is resolved to exactly these addresses and no others.
  std::string pinned_host;
  std::uint16_t pinned_port = 0;
  std::vector<std::string> pinned_addresses;
  std::size_t max_body = 0;  // bytes kept; one more marks the body as over the limit
  // Judges the head before any of the body is read: true reads the body, false stops there
  // (the answer has no body), an error stops the transfer with that error.
  std::function<Result<bool>(const HttpHead&)> on_head;
  // When set, the body goes here piece by piece as it arrives and is not kept (max_body does not
  // apply); an error stops the transfer and is the answer.
  std::function<Result<void>(std::string_view piece)> on_body = nullptr;
  // Redirects (301, 302, 303, 307, 308 with a Location) followed, at most this many; 0 answers
  // a redirect as it is. Each hop is read against the address before it, must stay http or
  // https and never goes from https to http; only the final answer reaches on_head and the body.
  // Not with pinned addresses, which belong to one host.
  int max_redirects = 0;
};

struct HttpResponse {
  HttpHead head;
  std::string body;              // at most max_body bytes
  bool body_over_limit = false;  // the answer had more than max_body bytes; reading stopped
  std::string url;               // the address of the final answer (after redirects)
};

// The answer, the error of on_head or on_body, or the client's error text (kind unavailable).
// More redirects than max_redirects: "Too many redirects (more than {n})" (kind unavailable).
Result<HttpResponse> http_get(const HttpRequest& request, const NetSeam& seam = {});

// Lower-case ASCII.
std::string ascii_lower(std::string_view text);

// Whether every byte is visible ASCII (space to '~') or a tab.
bool is_visible_ascii(std::string_view text);

}  // namespace tavlo::app
