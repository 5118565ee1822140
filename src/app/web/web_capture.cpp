/*
 * Turns a captured page into a self-contained snapshot and keeps the process-wide slots for the
 * browser and the title fetch. The builder checks limits and the address first, then fetches and
 * inlines resources, and hashes last. Slots are swapped and copied under one mutex.
 */
#include "app/web/web_capture.h"

#include <mutex>
#include <string_view>
#include <utility>

#include "app/web/web_browser.h"
#include "app/web_fetch/capture_fetch.h"
#include "app/web_fetch/page_title.h"
#include "base/hash.h"
#include "base/time.h"
#include "base/url.h"

namespace tavlo::app {

namespace {

struct Slots {
  std::mutex mutex;
  WebBrowserSlot browser;
  PageTitleFetchSlot page_title;
};

Slots& slots() {
  // A function-local static is built on first use, and C++ makes that initialisation thread-safe,
  // so a slot can be installed at any point of start-up.
  static Slots s;
  return s;
}

}  // namespace

Result<records::WebSnapshot> build_web_snapshot(const records::CapturedPage& capture, bool saving) {
  // The limits are inclusive: exactly 512 resources pass, 513 are refused, before anything is
  // fetched.
  if (capture.html.size() > records::kMaxCaptureHtmlBytes ||
      capture.markdown.size() > records::kMaxCaptureMarkdownBytes ||
      capture.resources.size() > records::kMaxCaptureResources) {
    return fail(ErrorKind::limit_exceeded, "This page exceeds web capture limits");
  }
  auto page = parse_url(capture.url);
  if (!page) return fail(ErrorKind::invalid_input, url_error_text(page.error()));
  CaptureFetch fetch;
  fetch.page_url = std::move(*page);
  fetch.cookies = browser_cookie_header;
  // A single point in time for the whole capture, not a new allowance per resource.
  fetch.deadline =
      std::chrono::steady_clock::now() + (saving ? kCaptureSavingBudget : kCaptureBudget);
  fetch.total = capture.html.size();
  records::WebSnapshot snapshot;
  snapshot.html = capture.html;
  inline_capture_resources(snapshot.html, capture.resources, fetch);
  // The digest must follow the inlining: the same page with one resource missing is different HTML
  // and so gets a different id.
  snapshot.id = blake3_hex(snapshot.html);
  snapshot.captured_at = format_rfc3339(now_utc());
  snapshot.warnings = std::move(fetch.warnings);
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
  // The caller gets a copy and runs it after the mutex is released, so a slow action does not
  // block an install, and a slot replaced meanwhile still finishes.
  return slots().browser;
}

void install_network_page_title_fetch() {
  install_page_title_fetch_slot(
      [](const std::string& url, std::chrono::steady_clock::time_point admitted)
          -> std::expected<std::string, std::string> {
        auto html = fetch_page_title(url, admitted);
        if (!html) return std::unexpected(html.error().message);
        return std::move(*html);
      });
}

PageTitleFetchSlot page_title_fetch_slot() {
  std::lock_guard<std::mutex> lock(slots().mutex);
  return slots().page_title;
}

}  // namespace tavlo::app
