/*
 * Downloads the resources a captured page refers to and embeds them in its HTML as base64 data:
 * URLs. The page's list is walked in order through fetch_capture_resource; a body served as
 * text/css first goes through rewrite_stylesheet, which calls fetch_capture_resource again one
 * level deeper, so the two recurse into each other. They share one CaptureFetch, whose cache,
 * attempted set, byte total and deadline bound the whole capture, not a single resource. Both HTML
 * and stylesheets are edited through OnePassEdit: find the spots, assign values while they fit,
 * then write once. A failed resource costs a warning and leaves the rest of the capture going.
 */
#include "app/web_fetch/capture_fetch.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <optional>

#include "app/web_fetch/http_client.h"
#include "base/base64.h"
#include "base/utf8.h"
#include "records/web/web_snapshot.h"

namespace tavlo::app {
namespace {

using Clock = std::chrono::steady_clock;

std::string http_error_text(int status, const std::string& url) {
  return "HTTP status " + std::to_string(status) + " for url (" + url + ")";
}

// Decides whether the browser's cookies go with a request. All three parts must match, so another
// port, another scheme or a subdomain counts as foreign.
bool same_origin(const Url& a, const Url& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

// Spots in a text where slots' values go: found once, decided one slot at a time by the running
// size of the text, written once. Replacing one slot at a time would copy the whole text per
// slot (512 resources over 32 MiB of HTML).
class OnePassEdit {
 public:
  // Offsets and lengths are bytes of the original text. Several spots may share a slot, and then
  // one value fills them all.
  struct Spot {
    std::size_t pos;
    std::size_t length;
    std::size_t slot;
  };

  // `spots` in text order, not overlapping.
  OnePassEdit(std::string_view text, std::vector<Spot> spots, std::size_t slots)
      : text_(text),
        spots_(std::move(spots)),
        count_(slots, 0),
        length_(slots, 0),
        values_(slots),
        size_(text.size()) {
    // One length is kept per slot, so all spots of a slot must be equally long. Both finders
    // ensure this: a token has a fixed size, and an index has a single accepted spelling.
    for (const Spot& spot : spots_) {
      ++count_[spot.slot];
      length_[spot.slot] = spot.length;
    }
  }

  // Gives `slot` its value unless the text would then exceed `limit` bytes.
  bool assign(std::size_t slot, std::shared_ptr<const std::string> value, std::size_t limit) {
    // A slot without spots takes any value and drops it. This happens when a stylesheet repeats a
    // token, because its first slot already owns all the occurrences.
    const std::size_t count = count_[slot];
    if (count == 0) return true;
    // Size of the text with this slot's spots cut out. With 100 bytes and two spots of 20 it is
    // 60; under a limit of 200 each copy may have (200 - 60) / 2 = 70 bytes, and 71 is refused.
    // Dividing the room avoids a multiplication that could overflow, and the min keeps the
    // subtraction from wrapping below zero. The sum presumes the original is still counted, so
    // assign a slot at most once.
    const std::size_t without = size_ - count * length_[slot];
    if (value->size() > (limit - std::min(limit, without)) / count) return false;
    size_ = without + count * value->size();
    values_[slot] = std::move(value);
    return true;
  }

  // The text with every assigned slot's value in place and `unassigned(slot, original)` at the
  // other spots.
  std::string write(
      const std::function<std::string(std::size_t, std::string_view)>& unassigned) const {
    std::string out;
    // size_ counts unassigned spots at their original length. That is exact when they are written
    // back unchanged and a first guess when `unassigned` returns something else.
    out.reserve(size_);
    std::size_t from = 0;
    for (const Spot& spot : spots_) {
      out.append(text_.substr(from, spot.pos - from));
      const std::string_view original = text_.substr(spot.pos, spot.length);
      if (values_[spot.slot])
        out.append(*values_[spot.slot]);
      else
        out.append(unassigned(spot.slot, original));
      from = spot.pos + spot.length;
    }
    out.append(text_.substr(from));
    return out;
  }

 private:
  // A view, so the edited string must stay alive and unchanged until write has returned.
  std::string_view text_;
  std::vector<Spot> spots_;
  std::vector<std::size_t> count_;
  std::vector<std::size_t> length_;
  // Null marks a slot that got no value. The pointers are shared with the capture's cache, which
  // spares a copy of each large data: URL.
  std::vector<std::shared_ptr<const std::string>> values_;
  std::size_t size_;
};

// Every "tavlo-resource://{i}/" of the HTML with i below `count`.
std::vector<OnePassEdit::Spot> find_placeholders(std::string_view html, std::size_t count) {
  constexpr std::string_view kPrefix = "tavlo-resource://";
  std::vector<OnePassEdit::Spot> spots;
  for (std::size_t at = html.find(kPrefix); at != std::string_view::npos;
       at = html.find(kPrefix, at + 1)) {
    std::size_t end = at + kPrefix.size();
    std::size_t index = 0;
    bool digits = false;
    // The bound on index stops the loop soon after the number leaves the valid range, so a long
    // run of digits cannot overflow. With a count of 3, "12/" reaches index 12, stops, and is
    // rejected below.
    while (end < html.size() && html[end] >= '0' && html[end] <= '9' && index <= count) {
      index = index * 10 + static_cast<std::size_t>(html[end] - '0');
      digits = true;
      ++end;
    }
    if (!digits || end >= html.size() || html[end] != '/' || index >= count) continue;
    // "0" is the only index written with a leading zero.
    if (html[at + kPrefix.size()] == '0' && end - at - kPrefix.size() > 1) continue;
    // The closing slash belongs to the spot: for index 2 the length is 17 + 1 + 1 = 19 bytes.
    spots.push_back({at, end + 1 - at, index});
    at = end;
  }
  return spots;
}

// Every occurrence of each token, the earlier token winning where two would overlap.
std::vector<OnePassEdit::Spot> find_tokens(
    std::string_view css, const std::vector<std::pair<std::string, std::string>>& refs) {
  std::vector<OnePassEdit::Spot> spots;
  std::set<std::string_view> seen;
  std::vector<std::pair<std::size_t, std::size_t>> taken;  // sorted ranges
  for (std::size_t slot = 0; slot < refs.size(); ++slot) {
    const std::string& token = refs[slot].first;
    // A repeated token was already searched through the whole text for its first slot, so later
    // slots get no spots.
    if (!seen.insert(token).second) continue;
    for (std::size_t at = css.find(token); at != std::string_view::npos;
         at = css.find(token, at + token.size())) {
      // The taken ranges are sorted and disjoint, so it is enough to test the neighbours on either
      // side. With 10 to 20 taken, a 6-byte token at 14 clashes with the range before it, one at 5
      // with the range after it, and one at 20 is free.
      auto next = std::lower_bound(taken.begin(), taken.end(), std::make_pair(at, std::size_t{0}));
      const bool clash = (next != taken.end() && next->first < at + token.size()) ||
                         (next != taken.begin() && std::prev(next)->second > at);
      if (clash) continue;
      taken.insert(next, {at, at + token.size()});
      spots.push_back({at, token.size(), slot});
    }
  }
  // Spots were gathered token by token, but OnePassEdit walks the text from front to back.
  std::sort(spots.begin(), spots.end(), [](const auto& a, const auto& b) { return a.pos < b.pos; });
  return spots;
}

// Stylesheet references replaced by their data: URLs, within the stylesheet limit.
Result<std::string> rewrite_stylesheet(CaptureFetch& fetch, std::string body, const Url& sheet_url,
                                       unsigned depth) {
  // Bad bytes reject the whole stylesheet. The caller sees an ordinary resource failure and keeps
  // the reference to it.
  if (auto fault = find_utf8_fault(body))
    return fail(ErrorKind::invalid_input, utf8_error_text(*fault));
  const auto refs = scan_css_url_refs(body);
  OnePassEdit edit(body, find_tokens(body, refs), refs.size());
  for (std::size_t slot = 0; slot < refs.size(); ++slot) {
    const std::string& ref = refs[slot].second;
    // Embedded data and fragment references need no download and stay as written.
    if (ref.starts_with("data:") || ref.starts_with("#")) continue;
    // References are relative to the stylesheet's own URL, not to the page.
    auto target = resolve_url(sheet_url, ref);
    if (!target) {
      records::add_capture_warning(fetch.warnings, "CSS resource unavailable: " + ref + ": " +
                                                       url_error_text(target.error()));
      continue;
    }
    auto data = fetch_capture_resource(fetch, target->href(), depth + 1);
    if (!data) {
      records::add_capture_warning(
          fetch.warnings, "CSS resource unavailable: " + ref + ": " + data.error().message);
      continue;
    }
    // A refused value leaves the original token in place, and a smaller one later may still fit.
    // Two 3 MiB images become about 4 MiB each in base64, so in a short sheet the first is
    // embedded and the second is not.
    if (!edit.assign(slot, std::make_shared<const std::string>("url(\"" + **data + "\")"),
                     kCaptureStylesheetMaxBytes)) {
      records::add_capture_warning(fetch.warnings,
                                   "CSS resource omitted to keep stylesheet within 5 MiB: " + ref);
    }
  }
  return edit.write([](std::size_t, std::string_view original) { return std::string(original); });
}

// A URL written into an HTML attribute value.
std::string attribute_text(std::string_view url) {
  std::string out;
  for (char c : url) {
    if (c == '&')
      out += "&amp;";
    else if (c == '"')
      out += "&quot;";
    else
      out += c;
  }
  return out;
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
  // Reached for a value outside the cases above. Without a default label, compilers can warn when
  // an enumerator has no case.
  return "invalid URL";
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
    // Looks for the closing parenthesis, passing over those that are quoted or escaped:
    // url("a)b.png") is one reference to a)b.png. Backslashes are skipped here but not decoded, so
    // they remain in the extracted URL.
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
    // With no closing parenthesis the end of the reference is unknown, so scanning stops and the
    // references found so far are kept.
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
    // The token is kept byte for byte, because find_tokens searches for exactly this text; url(
    // 'x.png' ) keeps its spaces and quotes there while the URL becomes x.png.
    refs.emplace_back(std::string(css.substr(start, i + 1 - start)), std::string(url));
    pos = i + 1;
  }
  return refs;
}

Result<std::shared_ptr<const std::string>> fetch_capture_resource(CaptureFetch& fetch,
                                                                  std::string_view url_text,
                                                                  unsigned depth) {
  if (url_text.size() > kCaptureResourceUrlMaxBytes)
    return fail(ErrorKind::limit_exceeded, "Resource URL exceeds 8 KiB");
  const std::string key(url_text);
  // Checked before the deadline and the attempt count, so a resource already fetched can be reused
  // after either has run out.
  if (auto hit = fetch.cache.find(key); hit != fetch.cache.end()) return hit->second;
  const auto now = fetch.now();
  if (now >= fetch.deadline) return fail(ErrorKind::limit_exceeded, "Capture time limit");
  // The insert comes last, so a URL refused for depth or count is not marked as attempted. Once
  // marked it is not requested again: a stylesheet that leads back to itself ends here, and so
  // does a second request for a URL that failed. Page resources have depth 0 and references down
  // to depth 4 pass.
  if (depth > kCaptureMaxDepth || fetch.attempted.size() >= kCaptureMaxAttempts ||
      !fetch.attempted.insert(key).second) {
    return fail(ErrorKind::limit_exceeded, "Resource recursion limit");
  }
  auto url = parse_url(url_text);
  if (!url) return fail(ErrorKind::invalid_input, url_error_text(url.error()));
  if (url->scheme != "http" && url->scheme != "https")
    return fail(ErrorKind::invalid_input, "Unsupported resource URL");
  std::string cookies;
  // Cookies go only to the page's own origin. If they cannot be read, the resource fails instead
  // of being requested without them.
  if (same_origin(*url, fetch.page_url)) {
    if (!fetch.cookies) return fail(ErrorKind::unavailable, "Browser is unavailable");
    cookies = TAVLO_TRY(fetch.cookies(*url));
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(fetch.deadline - now);
  // The remainder is cut to whole milliseconds, so less than one left counts as none.
  if (left.count() <= 0) return fail(ErrorKind::limit_exceeded, "Capture time limit");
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
        // Failing at the head ends the transfer before an error page's body is downloaded.
        if (head.status >= 400 && head.status <= 599)
          return fail(ErrorKind::unavailable, http_error_text(head.status, href));
        return true;
      },
  };
  auto response = TAVLO_TRY(http_get(request, fetch.seam));
  std::string mime = "application/octet-stream";
  // Parameters are cut off, so "text/css; charset=utf-8" becomes the "text/css" compared below. A
  // type with control or non-ASCII characters is ignored in favour of the default.
  if (auto type = response.head.find("content-type"); type && is_visible_ascii(*type))
    mime = std::string(type->substr(0, type->find(';')));
  // The budget counts bodies as received, before base64. With 30 MiB used, a 2 MiB body still
  // passes and a 3 MiB one is refused without being counted.
  if (response.body_over_limit || fetch.total + response.body.size() > kCaptureTotalMaxBytes)
    return fail(ErrorKind::limit_exceeded, "Resource exceeds capture budget");
  fetch.total += response.body.size();
  std::string body = std::move(response.body);
  // Runs before encoding, since the references must be replaced in readable text. This body is
  // already in the total, so nested fetches see what is left after it.
  if (mime == "text/css") body = TAVLO_TRY(rewrite_stylesheet(fetch, std::move(body), *url, depth));
  auto data = std::make_shared<std::string>();
  // 13 is "data:" plus ";base64,", and base64 writes 4 characters per started group of 3 bytes: 10
  // bytes give 16.
  data->reserve(13 + mime.size() + (body.size() + 2) / 3 * 4);
  *data += "data:";
  *data += mime;
  *data += ";base64,";
  base64_encode_append(*data, body);
  std::shared_ptr<const std::string> shared = std::move(data);
  // Only successes are stored, under the text that was asked for.
  fetch.cache.emplace(key, shared);
  return shared;
}

void inline_capture_resources(std::string& html, const std::vector<std::string>& resources,
                              CaptureFetch& fetch) {
  OnePassEdit edit(html, find_placeholders(html, resources.size()), resources.size());
  for (std::size_t i = 0; i < resources.size(); ++i) {
    // Stopping here gives one warning for all the remaining resources instead of a failure for
    // each.
    if (fetch.now() >= fetch.deadline) {
      records::add_capture_warning(fetch.warnings,
                                   "Some resources were omitted after the capture time limit");
      break;
    }
    auto data = fetch_capture_resource(fetch, resources[i], 0);
    if (!data) {
      records::add_capture_warning(
          fetch.warnings, "Resource unavailable: " + resources[i] + ": " + data.error().message);
      continue;
    }
    if (!edit.assign(i, std::move(*data), kCaptureHtmlMaxBytes)) {
      records::add_capture_warning(fetch.warnings,
                                   "Resource omitted to keep HTML within 32 MiB: " + resources[i]);
    }
  }
  // The new text is complete before it replaces html, which the edit still views while writing.
  // Slots skipped by the break above also get their URLs back.
  html = edit.write(
      [&](std::size_t slot, std::string_view) { return attribute_text(resources[slot]); });
}

}  // namespace tavlo::app
