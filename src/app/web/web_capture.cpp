#include "app/web/web_capture.h"

#include <mutex>
#include <string_view>
#include <utility>

#include "base/hash.h"
#include "base/time.h"
#include "base/url.h"

namespace tavlo::app {

namespace {

constexpr std::string_view kPlaceholder = "tavlo-resource://";

std::string url_error_text(UrlError error) {
  switch (error) {
    case UrlError::invalid_encoding:
      return "invalid UTF-8 in URL";
    case UrlError::missing_scheme:
      return "relative URL without a base";
    case UrlError::missing_host:
      return "empty host";
    case UrlError::invalid_host:
      return "invalid domain character";
    case UrlError::invalid_ipv6:
      return "invalid IPv6 address";
    case UrlError::invalid_port:
      return "invalid port number";
  }
  return "invalid URL";
}

std::string attribute_text(std::string_view url) {
  std::string out;
  out.reserve(url.size());
  for (char c : url) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '"') {
      out += "&quot;";
    } else {
      out += c;
    }
  }
  return out;
}

// Every "tavlo-resource://{i}/" with i a resource's index becomes that resource's URL.
std::string restore_resource_urls(std::string_view html,
                                  const std::vector<std::string>& resources) {
  std::string out;
  out.reserve(html.size());
  std::size_t pos = 0;
  for (;;) {
    const std::size_t at = html.find(kPlaceholder, pos);
    if (at == std::string_view::npos) break;
    std::size_t digits = at + kPlaceholder.size();
    std::size_t end = digits;
    std::size_t index = 0;
    bool too_big = false;
    while (end < html.size() && html[end] >= '0' && html[end] <= '9' && end - digits < 12) {
      index = index * 10 + static_cast<std::size_t>(html[end] - '0');
      ++end;
    }
    if (end - digits >= 12) too_big = true;
    // Index text as the capture writes it: decimal without leading zeros.
    const bool canonical = end > digits && (html[digits] != '0' || end - digits == 1);
    if (!too_big && canonical && end < html.size() && html[end] == '/' &&
        index < resources.size()) {
      out.append(html.substr(pos, at - pos));
      out += attribute_text(resources[index]);
      pos = end + 1;
    } else {
      out.append(html.substr(pos, digits - pos));
      pos = digits;
    }
  }
  out.append(html.substr(pos));
  return out;
}

struct Slots {
  std::mutex mutex;
  WebBrowserSlot browser;
  PageTitleFetchSlot page_title;
};

Slots& slots() {
  static Slots s;
  return s;
}

}  // namespace

Result<records::WebSnapshot> build_web_snapshot(const records::CapturedPage& capture, bool saving) {
  (void)saving;  // selects the download budget once resources are fetched
  if (capture.html.size() > records::kMaxCaptureHtmlBytes ||
      capture.markdown.size() > records::kMaxCaptureMarkdownBytes ||
      capture.resources.size() > records::kMaxCaptureResources) {
    return fail(ErrorKind::limit_exceeded, "This page exceeds web capture limits");
  }
  if (auto page = parse_url(capture.url); !page) {
    return fail(ErrorKind::invalid_input, url_error_text(page.error()));
  }
  records::WebSnapshot snapshot;
  snapshot.html = restore_resource_urls(capture.html, capture.resources);
  snapshot.id = blake3_hex(snapshot.html);
  snapshot.captured_at = format_rfc3339(now_utc());
  return snapshot;
}

void install_web_browser_slot(WebBrowserSlot slot) {
  std::lock_guard<std::mutex> lock(slots().mutex);
  slots().browser = std::move(slot);
}

void install_page_title_fetch_slot(PageTitleFetchSlot slot) {
  std::lock_guard<std::mutex> lock(slots().mutex);
  slots().page_title = std::move(slot);
}

WebBrowserSlot web_browser_slot() {
  std::lock_guard<std::mutex> lock(slots().mutex);
  return slots().browser;
}

PageTitleFetchSlot page_title_fetch_slot() {
  std::lock_guard<std::mutex> lock(slots().mutex);
  return slots().page_title;
}

}  // namespace tavlo::app
