#pragma once
// One plain HTTP GET over libcurl for the web fetches (page titles, capture resources): no
// proxy, no redirect following (a 3xx is the answer itself), no content decoding, a whole-request
// timeout, optionally pinned to addresses checked beforehand, and a body read only up to one
// byte past its limit.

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
};

struct HttpResponse {
  HttpHead head;
  std::string body;              // at most max_body bytes
  bool body_over_limit = false;  // the answer had more than max_body bytes; reading stopped
};

// The answer, the error of on_head, or the client's error text (kind unavailable).
Result<HttpResponse> http_get(const HttpRequest& request, const NetSeam& seam = {});

// Lower-case ASCII.
std::string ascii_lower(std::string_view text);

// Whether every byte is visible ASCII (space to '~') or a tab.
bool is_visible_ascii(std::string_view text);

}  // namespace tavlo::app
