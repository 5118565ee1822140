#include "app/web_fetch/capture_fetch.h"

#include <algorithm>
#include <limits>

#include "app/web_fetch/http_client.h"
#include "base/base64.h"
#include "base/utf8.h"

namespace tavlo::app {
namespace {

using Clock = std::chrono::steady_clock;

std::string http_error_text(int status, const std::string& url) {
  return "HTTP status " + std::to_string(status) + " for url (" + url + ")";
}

bool same_origin(const Url& a, const Url& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

std::string placeholder(std::size_t index) {
  return "tavlo-resource://" + std::to_string(index) + "/";
}

// The first `count` Unicode scalar values of valid UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t chars = 0; i < text.size() && chars < count; ++chars) {
    const auto lead = static_cast<unsigned char>(text[i]);
    i += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  }
  return text.substr(0, std::min(i, text.size()));
}

// Stylesheet references replaced by their data: URLs, within the stylesheet limit.
Result<std::string> rewrite_stylesheet(CaptureFetch& fetch, std::string body, const Url& sheet_url,
                                       unsigned depth) {
  if (auto fault = find_utf8_fault(body))
    return fail(ErrorKind::invalid_input, utf8_error_text(*fault));
  for (const auto& [token, ref] : scan_css_url_refs(body)) {
    if (ref.starts_with("data:") || ref.starts_with("#")) continue;
    auto target = resolve_url(sheet_url, ref);
    if (!target) {
      push_capture_warning(fetch.warnings, "CSS resource unavailable: " + ref + ": " +
                                               url_error_text(target.error()));
      continue;
    }
    auto data = fetch_capture_resource(fetch, target->href(), depth + 1);
    if (!data) {
      push_capture_warning(fetch.warnings,
                           "CSS resource unavailable: " + ref + ": " + data.error().message);
      continue;
    }
    if (!replace_within_limit(body, token, "url(\"" + *data + "\")", kCaptureStylesheetMaxBytes)) {
      push_capture_warning(fetch.warnings,
                           "CSS resource omitted to keep stylesheet within 5 MiB: " + ref);
    }
  }
  return body;
}

}  // namespace

std::string url_error_text(UrlError error) {
  switch (error) {
    case UrlError::invalid_encoding:
      return "invalid UTF-8";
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

void push_capture_warning(std::vector<std::string>& warnings, std::string_view text) {
  if (warnings.size() + 1 < kCaptureMaxWarnings) {
    warnings.emplace_back(first_chars(text, kCaptureWarningMaxChars));
  } else if (warnings.size() + 1 == kCaptureMaxWarnings) {
    warnings.emplace_back(kCaptureWarningsOmitted);
  }
}

bool replace_within_limit(std::string& text, std::string_view pattern, std::string_view replacement,
                          std::size_t limit) {
  if (pattern.empty()) return true;
  std::size_t count = 0;
  for (std::size_t at = text.find(pattern); at != std::string::npos;
       at = text.find(pattern, at + pattern.size())) {
    ++count;
  }
  if (count == 0) return true;
  // The new length, refused when it would overflow.
  const std::size_t removed = count * pattern.size();
  if (replacement.size() != 0 &&
      count >
          (std::numeric_limits<std::size_t>::max() - (text.size() - removed)) / replacement.size())
    return false;
  const std::size_t length = text.size() - removed + count * replacement.size();
  if (length > limit) return false;
  std::string out;
  out.reserve(length);
  std::size_t from = 0;
  for (std::size_t at = text.find(pattern); at != std::string::npos;
       at = text.find(pattern, from)) {
    out.append(text, from, at - from);
    out.append(replacement);
    from = at + pattern.size();
  }
  out.append(text, from);
  text = std::move(out);
  return true;
}

std::vector<std::pair<std::string, std::string>> scan_css_url_refs(std::string_view css) {
  std::vector<std::pair<std::string, std::string>> refs;
  std::size_t pos = 0;
  while (refs.size() < kCaptureMaxCssRefs) {
    const std::size_t start = css.find("url(", pos);
    if (start == std::string_view::npos) break;
    std::size_t i = start + 4;
    char quote = 0;
    bool closed = false;
    for (; i < css.size(); ++i) {
      const char c = css[i];
      if (c == '\\') {
        ++i;  // the next character is ordinary
      } else if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == ')') {
        closed = true;
        break;
      }
    }
    if (!closed) break;
    const std::string_view inner = css.substr(start + 4, i - start - 4);
    std::string_view url = inner;
    auto is_space = [](char c) {
      return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
    };
    while (!url.empty() && is_space(url.front())) url.remove_prefix(1);
    while (!url.empty() && is_space(url.back())) url.remove_suffix(1);
    while (!url.empty() && (url.front() == '"' || url.front() == '\'')) url.remove_prefix(1);
    while (!url.empty() && (url.back() == '"' || url.back() == '\'')) url.remove_suffix(1);
    refs.emplace_back(std::string(css.substr(start, i + 1 - start)), std::string(url));
    pos = i + 1;
  }
  return refs;
}

Result<std::string> fetch_capture_resource(CaptureFetch& fetch, std::string_view url_text,
                                           unsigned depth) {
  if (url_text.size() > kCaptureResourceUrlMaxBytes)
    return fail(ErrorKind::limit_exceeded, "Resource URL exceeds 8 KiB");
  const std::string key(url_text);
  if (auto hit = fetch.cache.find(key); hit != fetch.cache.end()) return hit->second;
  const auto now = fetch.now();
  if (now >= fetch.deadline) return fail(ErrorKind::limit_exceeded, "Capture time limit");
  if (depth > kCaptureMaxDepth || fetch.attempted.size() >= kCaptureMaxAttempts ||
      !fetch.attempted.insert(key).second) {
    return fail(ErrorKind::limit_exceeded, "Resource recursion limit");
  }
  auto url = parse_url(url_text);
  if (!url) return fail(ErrorKind::invalid_input, url_error_text(url.error()));
  if (url->scheme != "http" && url->scheme != "https")
    return fail(ErrorKind::invalid_input, "Unsupported resource URL");
  std::string cookies;
  if (same_origin(*url, fetch.page_url)) {
    if (!fetch.cookies) return fail(ErrorKind::unavailable, "Browser is unavailable");
    cookies = TAVLO_TRY(fetch.cookies(*url));
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(fetch.deadline - now);
  const std::string href = url->href();
  HttpRequest request{
      .url = href,
      // "Cookie;" sends the header with an empty value.
      .headers = {cookies.empty() ? std::string("Cookie;") : "Cookie: " + cookies},
      .timeout = std::min(left, kCaptureRequestTimeout),
      .pinned_host = {},
      .pinned_port = 0,
      .pinned_addresses = {},
      .max_body = kCaptureResourceMaxBytes,
      .on_head = [&](const HttpHead& head) -> Result<bool> {
        if (head.status >= 400 && head.status <= 599)
          return fail(ErrorKind::unavailable, http_error_text(head.status, href));
        return true;
      },
  };
  auto response = TAVLO_TRY(http_get(request, fetch.seam));
  std::string mime = "application/octet-stream";
  if (auto type = response.head.find("content-type"); type && is_visible_ascii(*type))
    mime = std::string(type->substr(0, type->find(';')));
  if (response.body_over_limit || fetch.total + response.body.size() > kCaptureTotalMaxBytes)
    return fail(ErrorKind::limit_exceeded, "Resource exceeds capture budget");
  fetch.total += response.body.size();
  std::string body = std::move(response.body);
  if (mime == "text/css") body = TAVLO_TRY(rewrite_stylesheet(fetch, std::move(body), *url, depth));
  std::string data = "data:" + mime + ";base64," + base64_encode(body);
  fetch.cache.emplace(key, data);
  return data;
}

void inline_capture_resources(std::string& html, const std::vector<std::string>& resources,
                              CaptureFetch& fetch) {
  for (std::size_t i = 0; i < resources.size(); ++i) {
    if (fetch.now() >= fetch.deadline) {
      push_capture_warning(fetch.warnings,
                           "Some resources were omitted after the capture time limit");
      break;
    }
    auto data = fetch_capture_resource(fetch, resources[i], 0);
    if (!data) {
      push_capture_warning(fetch.warnings,
                           "Resource unavailable: " + resources[i] + ": " + data.error().message);
      continue;
    }
    if (!replace_within_limit(html, placeholder(i), *data, kCaptureHtmlMaxBytes)) {
      push_capture_warning(fetch.warnings,
                           "Resource omitted to keep HTML within 32 MiB: " + resources[i]);
    }
  }
}

}  // namespace tavlo::app
