#pragma once
// Fetching a capture's resources: each page resource (and each stylesheet's url(...) references,
// four levels deep) is fetched once, inlined as a data: URL in place of its numbered placeholder,
// and every failure becomes a warning. Everything is bounded: sizes, counts, depth, warnings and
// a wall-clock deadline. Nothing here writes files.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/web_fetch/net_seam.h"
#include "base/error.h"
#include "base/url.h"

namespace tavlo::app {

inline constexpr std::size_t kCaptureResourceUrlMaxBytes = 8 * 1024;
inline constexpr std::size_t kCaptureResourceMaxBytes = 5 * 1024 * 1024;
inline constexpr std::uint64_t kCaptureTotalMaxBytes = 32 * 1024 * 1024;
inline constexpr std::size_t kCaptureHtmlMaxBytes = 32 * 1024 * 1024;
inline constexpr std::size_t kCaptureStylesheetMaxBytes = 5 * 1024 * 1024;
inline constexpr unsigned kCaptureMaxDepth = 4;
inline constexpr std::size_t kCaptureMaxAttempts = 512;
inline constexpr std::size_t kCaptureMaxCssRefs = 512;
inline constexpr std::chrono::milliseconds kCaptureRequestTimeout{2000};

// The cookies the embedded browser holds for a URL, as a Cookie header value, or the reason
// they could not be read ("Browser is unavailable").
using CookieSource = std::function<Result<std::string>(const Url&)>;

// The state of one capture's fetching.
struct CaptureFetch {
  Url page_url;
  CookieSource cookies;
  NetSeam seam;
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  std::chrono::steady_clock::time_point deadline;
  std::vector<std::string> warnings;
  std::set<std::string> attempted;  // entered before each request
  // Requested URL text -> data: URL, shared with the edit that places it.
  std::unordered_map<std::string, std::shared_ptr<const std::string>> cache;
  std::uint64_t total = 0;  // bytes against the capture budget: the HTML and every body read
};

// The text of a URL parse failure, as warnings show it.
std::string url_error_text(UrlError error);

// The url(...) references of a stylesheet in order: (the token as written, the URL with white
// space and surrounding quotes removed). At most 512; an unterminated reference ends the scan.
std::vector<std::pair<std::string, std::string>> scan_css_url_refs(std::string_view css);

// One resource as a data: URL, or why it could not be fetched. Depth 0 is a page resource;
// stylesheet references are fetched one level deeper.
Result<std::shared_ptr<const std::string>> fetch_capture_resource(CaptureFetch& fetch,
                                                                  std::string_view url,
                                                                  unsigned depth);

// Fetches the page's resources in order and puts each data: URL in place of its placeholder
// "tavlo-resource://{i}/" in `html`, as long as the HTML stays within 32 MiB; failures,
// omissions and the deadline become warnings. Every placeholder not inlined gets its resource's
// own URL back, written for an HTML attribute (& as &amp;, " as &quot;). The placeholders are
// found once and the HTML written once; a placeholder that appears only inside an inlined value
// stays as it is.
void inline_capture_resources(std::string& html, const std::vector<std::string>& resources,
                              CaptureFetch& fetch);

}  // namespace tavlo::app
