#pragma once
// The identity of a visited or captured web page: the BLAKE3 digest of its URL, so the same URL
// always lands in the same files and a file's name can be checked against the URL it holds.

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavlo::domain {

inline constexpr std::size_t kMaxWebPageUrlBytes = 8192;
inline constexpr std::size_t kMaxWebPageTitleBytes = 8192;

struct WebPage {
  std::string id;          // 64 lower-case hex digits: BLAKE3 of the bytes of `url`
  std::string url;         // http or https, as visited (no normalisation)
  std::string title;       // may be empty
  std::string visited_at;  // RFC 3339 text, kept as received

  bool operator==(const WebPage&) const = default;
};

// The identity of a URL: lower-case hex BLAKE3 of its bytes, unchanged.
std::string web_page_identity(std::string_view url);

// Builds the page with the identity of `url` and checks it.
Result<WebPage> new_web_page_record(std::string url, std::string title, std::string visited_at);

// "Invalid web page identity" for a URL that is not http(s), over 8192 bytes or holds a control
// character, an identity that is not the URL's, or a title over 8192 bytes; then "Invalid web
// visit timestamp" unless `visited_at` is RFC 3339.
Result<> validate_web_page_record(const WebPage& page);

// Exactly 64 characters 0-9 or a-f; else "Invalid web page or snapshot identity".
Result<> check_web_page_identity(std::string_view identity);

}  // namespace tavlo::domain
