#pragma once
// The checks that decide whether a fetched page is handed to the UI for its link title: the
// content type must be HTML that may be read as UTF-8, and the body must be UTF-8 of at most
// 1 MiB. The native side does not look for the title itself.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavlo::records {

inline constexpr std::size_t kMaxPageTitleBodyBytes = 1024 * 1024;
// One byte more than accepted is read, to tell a body of exactly the limit from a longer one.
inline constexpr std::size_t kPageTitleReadBytes = kMaxPageTitleBodyBytes + 1;

inline constexpr std::string_view kPageTitleReadFailed = "Could not read page title";
inline constexpr std::string_view kPageTitleTooLarge = "Page title HTML is too large";
inline constexpr std::string_view kPageTitleNeedsUtf8 = "Page title requires UTF-8 HTML";
inline constexpr std::string_view kPageTitleEncoded = "Encoded page titles are unsupported";

// `parameters`: what follows the first ";" of the lower-cased Content-Type value. False when a
// charset parameter names anything but "utf-8", "utf8" or "us-ascii" (quotes around the value
// are ignored); true otherwise, also with no parameter at all.
bool charset_allows_utf8(std::string_view parameters);

// The header checks before the body is read: the Content-Type value (absent: none) must be
// text/html readable as UTF-8, the Content-Encoding absent or "identity", the Content-Length
// (when given) at most 1 MiB.
Result<> check_page_title_headers(std::optional<std::string_view> content_type,
                                  std::optional<std::string_view> content_encoding,
                                  std::optional<std::uint64_t> content_length);

// Reads up to `buffer.size()` bytes of the body into `buffer`: the count read, 0 at the end of
// the body, or nothing on a read error.
using PageBodyReader = std::function<std::optional<std::size_t>(std::span<char> buffer)>;

// Reads the body (at most 1 MiB + 1 bytes) and answers it as text, or one of "Could not read
// page title", "Page title HTML is too large", "Page title requires UTF-8 HTML".
Result<std::string> read_page_title_html(const PageBodyReader& read_some);

}  // namespace tavlo::records
