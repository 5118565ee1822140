/*
 * Fetches the HTML behind a page address and returns the body text; no title is extracted here.
 * The address is validated, its host resolved and the resulting addresses judged before http_get
 * runs, pinned to them when the host is a name; judge_title_head then decides from the headers
 * whether the body is read. A redirect target goes through the same steps again, so no hop skips a
 * check. The caller's start time bounds the whole chain: resolving and earlier hops shorten the
 * timeout of the next request.
 */
#include "app/web_fetch/page_title.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "app/web_fetch/http_client.h"
#include "base/utf8.h"

namespace tavlo::app {
namespace {

using Clock = std::chrono::steady_clock;

std::unexpected<Error> title_error(std::string_view text, ErrorKind kind = ErrorKind::unavailable) {
  return fail(kind, std::string(text));
}

// An IPv4 address (host order) in a.b.c.d/bits.
bool in_v4(std::uint32_t address, std::uint32_t network, int bits) {
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (address & mask) == (network & mask);
}

constexpr std::uint32_t v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return std::uint32_t{a} << 24 | std::uint32_t{b} << 16 | std::uint32_t{c} << 8 | d;
}

// Expects host order, so that the top byte is the a of a.b.c.d; is_public_ip converts before
// calling.
bool is_public_v4(std::uint32_t a) {
  const std::uint32_t first = a >> 24;
  if (first == 0 || first == 10 || first == 127 || first >= 224) return false;
  struct Net {
    std::uint32_t network;
    int bits;
  };
  static constexpr std::array<Net, 10> kReserved = {{
      {v4(100, 64, 0, 0), 10},
      {v4(169, 254, 0, 0), 16},
      {v4(172, 16, 0, 0), 12},
      {v4(192, 168, 0, 0), 16},
      {v4(192, 0, 0, 0), 24},
      {v4(192, 0, 2, 0), 24},
      {v4(192, 88, 99, 0), 24},
      {v4(198, 18, 0, 0), 15},
      {v4(198, 51, 100, 0), 24},
      {v4(203, 0, 113, 0), 24},
  }};
  for (const Net& net : kReserved)
    if (in_v4(a, net.network, net.bits)) return false;
  return true;
}

// The first `bits` bits of an IPv6 address equal those of `prefix`.
bool in_v6(const std::uint8_t* address, std::initializer_list<std::uint8_t> prefix, int bits) {
  // Bytes the prefix leaves out count as zero: {0x3f, 0xff} with 20 bits matches 3fff:0fff:: but
  // not 3fff:1000::. The prefix may have at most 16 bytes and bits may be at most 128.
  std::array<std::uint8_t, 16> p{};
  std::copy(prefix.begin(), prefix.end(), p.begin());
  for (int i = 0; i < bits; ++i) {
    const int byte = i / 8;
    const int shift = 7 - i % 8;
    if (((address[byte] >> shift) & 1) != ((p[byte] >> shift) & 1)) return false;
  }
  return true;
}

std::string_view trim_blanks(std::string_view t) {
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  return t;
}

// Expects the host without brackets, since inet_pton does not accept them. A short form such as
// 127.1 is not a literal here and goes to the resolver, whose answers are judged instead.
bool is_ip_literal(const std::string& host) {
  in6_addr v6{};
  in_addr v4address{};
  return ::inet_pton(AF_INET, host.c_str(), &v4address) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// The content type must be HTML in UTF-8 (or its ASCII subset) when a charset is named.
bool is_utf8_html(std::string_view content_type) {
  // A value with other bytes becomes empty and so fails the text/html comparison below, as a
  // missing header does.
  const std::string lowered = is_visible_ascii(content_type) ? ascii_lower(content_type) : "";
  std::string_view rest = lowered;
  const auto trim = trim_blanks;
  const std::size_t semicolon = rest.find(';');
  if (trim(rest.substr(0, semicolon)) != "text/html") return false;
  while (semicolon != std::string_view::npos && !rest.empty()) {
    // rest still begins with the part just handled, so this drops that part and its semicolon.
    // "text/html; charset=utf-8" leaves " charset=utf-8".
    rest.remove_prefix(std::min(rest.size(), rest.find(';') + 1));
    const std::size_t next = rest.find(';');
    const std::string_view parameter = rest.substr(0, next);
    const std::size_t equals = parameter.find('=');
    // Without a charset parameter the type is accepted; one without a value is refused. If several
    // are given, each must pass.
    if (trim(parameter.substr(0, equals)) == "charset") {
      std::string_view value = equals == std::string_view::npos
                                   ? std::string_view{}
                                   : trim(parameter.substr(equals + 1));
      while (!value.empty() && value.front() == '"') value.remove_prefix(1);
      while (!value.empty() && value.back() == '"') value.remove_suffix(1);
      if (value != "utf-8" && value != "utf8" && value != "us-ascii") return false;
    }
    if (next == std::string_view::npos) break;
  }
  return true;
}

// Runs as on_head, before any body is read. Its errors are invalid_input or limit_exceeded, never
// unavailable, which is how fetch_page_title tells them from transport failures.
Result<bool> judge_title_head(const HttpHead& head) {
  // Redirects and refusals are not errors here: fetch_page_title still needs their status and
  // Location.
  if (head.status < 200 || head.status > 299) return false;  // no body needed
  if (!is_utf8_html(head.find("content-type").value_or("")))
    return title_error("Page title requires UTF-8 HTML", ErrorKind::invalid_input);
  if (auto encoding = head.find("content-encoding");
      encoding && trim_blanks(*encoding) != "identity")
    return title_error("Encoded page titles are unsupported", ErrorKind::invalid_input);
  // Only an early exit for an announced size. A missing or unreadable length is let through,
  // because max_body still limits what is read.
  if (auto announced = head.find("content-length")) {
    const std::string_view length = trim_blanks(*announced);
    std::uint64_t value = 0;
    bool digits = !length.empty();
    for (char c : length) {
      // Stopping above 2^40 keeps the multiplication by ten far from overflowing 64 bits.
      if (c < '0' || c > '9' || value > (std::uint64_t{1} << 40)) {
        digits = false;
        break;
      }
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (digits && value > kPageTitleBodyMaxBytes)
      return title_error("Page title HTML is too large", ErrorKind::limit_exceeded);
  }
  return true;
}

}  // namespace

Result<Url> validate_page_url(std::string_view text) {
  // Checked before parsing, so the parser's input is bounded. Redirect targets come through here
  // too and meet the same limit.
  if (text.size() > kPageUrlMaxBytes)
    return title_error("Page URL is too long", ErrorKind::invalid_input);
  auto url = parse_url(text);
  if (!url) return title_error("Invalid page URL", ErrorKind::invalid_input);
  if ((url->scheme != "http" && url->scheme != "https") || !url->host || url->host->empty() ||
      !url->username.empty() || !url->password.empty()) {
    return title_error("Page titles require HTTP(S) without credentials", ErrorKind::invalid_input);
  }
  url->fragment.reset();
  return std::move(*url);
}

bool is_public_ip(std::string_view address) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string text(address);
  in_addr v4address{};
  if (::inet_pton(AF_INET, text.c_str(), &v4address) == 1)
    return is_public_v4(ntohl(v4address.s_addr));
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  const std::uint8_t* b = v6.s6_addr;
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, kMapped, sizeof kMapped) == 0)
    return is_public_v4(v4(b[12], b[13], b[14], b[15]));
  // The first three bits must be 001, a first byte of 0x20 to 0x3f; the other tests cut blocks out
  // of that range. That refuses ::1 and fe80::1 without naming them.
  return in_v6(b, {0x20}, 3) && !in_v6(b, {0x20, 0x02}, 16) && !in_v6(b, {0x20, 0x01, 0x00}, 23) &&
         !in_v6(b, {0x20, 0x01, 0x0d, 0xb8}, 32) && !in_v6(b, {0x3f, 0xff}, 20);
}

Result<std::string> fetch_page_title(std::string_view url_text, Clock::time_point start,
                                     const NetSeam& seam, std::chrono::milliseconds budget) {
  Url url = TAVLO_TRY(validate_page_url(url_text));
  auto elapsed = [&] { return Clock::now() - start; };
  auto timed_out = [] { return title_error("Page title lookup timed out"); };
  if (elapsed() >= budget) return timed_out();

  // Each round is one request. url holds the address of the current hop and is replaced only by a
  // validated redirect target.
  for (int request_number = 1;; ++request_number) {
    std::string host = url.host.value_or("");
    if (host.empty()) return title_error("Missing page host", ErrorKind::invalid_input);
    while (host.starts_with('[')) host.erase(0, 1);
    while (host.ends_with(']')) host.pop_back();
    const std::uint16_t port = url.port.value_or(url.scheme == "https" ? 443 : 80);

    std::vector<std::string> addresses;
    if (is_ip_literal(host)) {
      addresses.push_back(host);
    } else {
      auto resolved = seam.resolve ? seam.resolve(host, port) : system_resolve(host, port);
      if (!resolved) return title_error("Page host could not be resolved");
      addresses = std::move(*resolved);
    }
    // One address that is not public refuses the whole host, even beside public ones. Empty is
    // tested separately because all_of is true for an empty list.
    if (addresses.empty() || addresses.size() > kPageTitleMaxAddresses ||
        !std::all_of(addresses.begin(), addresses.end(),
                     [](const std::string& a) { return is_public_ip(a); })) {
      return title_error("Page host must resolve exclusively to public addresses",
                         ErrorKind::invalid_input);
    }
    // Measured after resolving, so that time comes off the request's share. Less than one
    // millisecond truncates to 0 and counts as expired instead of being passed on as a timeout of
    // 0.
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(budget - elapsed());
    if (remaining.count() <= 0) return timed_out();

    // Pinning makes the connection use the addresses just judged; a second lookup could answer
    // differently. A literal needs no pin, as the URL itself names the judged address.
    // max_redirects stays 0, so redirects come back to this loop.
    HttpRequest request{
        .url = url.href(),
        .headers = {"Accept: text/html", "Accept-Encoding: identity"},
        .timeout = remaining,
        .pinned_host = is_ip_literal(host) ? std::string() : host,
        .pinned_port = port,
        .pinned_addresses = is_ip_literal(host) ? std::vector<std::string>{} : addresses,
        .max_body = kPageTitleBodyMaxBytes,
        .on_head = judge_title_head,
    };
    auto response = http_get(request, seam);
    if (!response) {
      // Errors from judge_title_head pass through with their own text; the client's error text is
      // replaced by a general one.
      if (response.error().kind != ErrorKind::unavailable) return std::unexpected(response.error());
      return title_error("Could not fetch page title");
    }
    const int status = response->head.status;
    const bool redirect =
        status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    std::string location;
    if (redirect) {
      auto header = response->head.find("location");
      if (!header || !is_visible_ascii(*header))
        return title_error("Invalid page redirect", ErrorKind::invalid_input);
      location = *header;
    } else if (status >= 200 && status <= 299) {
      if (response->body_over_limit)
        return title_error("Page title HTML is too large", ErrorKind::limit_exceeded);
      // The header may name no charset, or a wrong one, so the bytes themselves are checked.
      if (!is_valid_utf8(response->body))
        return title_error("Page title requires UTF-8 HTML", ErrorKind::invalid_input);
    } else {
      return title_error("Page title request was rejected");
    }
    // Also discards a complete answer that arrived after the budget ran out.
    if (elapsed() >= budget) return timed_out();
    if (!redirect) return std::move(response->body);

    // Tested only once the answer is known to be a redirect, so the fourth request may still
    // deliver the page; a fourth redirect fails.
    if (request_number == kPageTitleMaxRequests)
      return title_error("Page title redirect limit exceeded", ErrorKind::limit_exceeded);
    // Location may be relative: "/b" is read against the address of this hop, not the first one.
    auto target = resolve_url(url, location);
    if (!target) return title_error("Invalid page redirect", ErrorKind::invalid_input);
    url = TAVLO_TRY(validate_page_url(target->href()));
  }
}

}  // namespace tavlo::app
