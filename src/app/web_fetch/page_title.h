#pragma once
// Fetching the page behind a link so the UI can show its title. The address comes from note
// text, so the lookup is hardened: HTTP(S) without credentials only, every address the host
// resolves to must be public and the connection is pinned to exactly those addresses, redirects
// are followed by hand and checked again, the answer must be UTF-8 HTML of at most 1 MiB, and
// the whole lookup has 5 seconds. Error texts are the UI's.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "app/web_fetch/net_seam.h"
#include "base/error.h"
#include "base/url.h"

namespace tavlo::app {

inline constexpr std::size_t kPageUrlMaxBytes = 8192;
inline constexpr std::size_t kPageTitleBodyMaxBytes = 1 << 20;
inline constexpr int kPageTitleMaxRequests = 4;  // the first and up to three redirects
inline constexpr std::size_t kPageTitleMaxAddresses = 16;
inline constexpr std::chrono::milliseconds kPageTitleBudget{5000};

// The URL without its fragment, or "Page URL is too long", "Invalid page URL", "Page titles
// require HTTP(S) without credentials".
Result<Url> validate_page_url(std::string_view text);

// Whether an address (numeric IPv4 or IPv6 text) may be contacted: not private, loopback,
// link-local, multicast, documentation or otherwise reserved. IPv4-mapped IPv6 addresses are
// judged as their IPv4 address; text that is no address is not public.
bool is_public_ip(std::string_view address);

// The page's HTML, or the lookup's error text. `start` is when the command began: the budget
// counts from there. Blocking; runs on the blocking pool. `budget` is shortened only by tests.
Result<std::string> fetch_page_title(std::string_view url,
                                     std::chrono::steady_clock::time_point start,
                                     const NetSeam& seam = {},
                                     std::chrono::milliseconds budget = kPageTitleBudget);

}  // namespace tavlo::app
