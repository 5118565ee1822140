/*
 * Performs HTTP GET requests with libcurl, following redirects one hop at a time. http_get loops
 * over get_once, which hands curl the address of a Transfer; during curl_easy_perform the
 * callbacks fill it with the head and the body. A callback ends a transfer by returning 0 and
 * records the reason in the Transfer, which lets get_once tell an intended stop from a network
 * failure. system_resolve stands apart from this path and turns a host name into textual
 * addresses.
 */
#include "app/web_fetch/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include "base/url.h"

namespace tavlo::app {
namespace {

// curl's global setup must come before its other calls. call_once makes threads with simultaneous
// first requests wait until it is done.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Line ends are trimmed as well, which reduces the blank line closing a head to an empty string.
std::string_view trim_header(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

// The state of one hop. curl holds a raw pointer to it while the request runs, so it must stay in
// place until curl_easy_perform returns.
struct Transfer {
  const HttpRequest* request = nullptr;
  const NetSeam* seam = nullptr;
  // Collects the answer being read; it is copied into response once its closing blank line
  // arrives.
  HttpHead head;
  HttpResponse response;
  bool head_done = false;
  bool stopped_by_us = false;  // the transfer ended on purpose: no body wanted, or body over
  // Also holds an error from the request's on_body, despite the name.
  std::optional<Error> head_error;
  bool follow_redirects = false;
  std::optional<std::string> redirect_to;  // Location of a redirect this hop answered
};

// Other 3xx answers, such as 304, go to the caller like any final answer.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// curl passes one header line per call, and a return value other than its length aborts the
// transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  const std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    // A new answer (after an interim 1xx): start over.
    t.head = {};
    // In "HTTP/2 200" the space is at 6 and the digits at 7 to 9. A non-digit there aborts without
    // setting stopped_by_us, so it is reported as a transfer failure; a line too short for three
    // digits leaves the status at 0.
    const std::size_t space = line.find(' ');
    if (space != std::string_view::npos && line.size() >= space + 4) {
      int status = 0;
      for (std::size_t i = space + 1; i < space + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') return 0;
        status = status * 10 + (line[i] - '0');
      }
      t.head.status = status;
    }
    return length;
  }
  if (trim_header(line).empty()) {
    // The blank line after an interim answer does not complete the head, because the real status
    // line is still to come.
    if (t.head.status >= 100 && t.head.status < 200) return length;
    t.head_done = true;
    t.response.head = t.head;
    // Tested before on_head, so the caller's callback does not see the redirects that are
    // followed. A redirect without a Location header falls through and is treated as a final
    // answer.
    if (t.follow_redirects && is_redirect(t.head.status)) {
      if (auto location = t.head.find("location")) {
        t.redirect_to = std::string(*location);
        t.stopped_by_us = true;
        return 0;
      }
    }
    if (!t.request->on_head) return length;
    auto verdict = t.request->on_head(t.head);
    // An error fails the whole request, whereas a false verdict below ends it successfully with
    // the head and an empty body.
    if (!verdict) {
      t.head_error = std::move(verdict.error());
      t.stopped_by_us = true;
      return 0;
    }
    if (!*verdict) {
      t.stopped_by_us = true;
      return 0;
    }
    return length;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  // The value as sent, less the one space that conventionally follows the colon and the line
  // end: a capture keeps a content type's own leading space ("data: text/css;base64,...").
  std::string_view value = line.substr(colon + 1);
  if (value.starts_with(' ')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                            value.back() == '\t'))
    value.remove_suffix(1);
  // Names are stored in lower case because HttpHead::find compares exactly: "Content-Type:
  // text/css" is kept as "content-type" and "text/css".
  t.head.headers.emplace_back(ascii_lower(trim_header(line.substr(0, colon))), std::string(value));
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  // With a callback the pieces are handed over as they arrive; they are not stored, and max_body
  // does not apply.
  if (t.request->on_body) {
    if (auto taken = t.request->on_body(std::string_view(data, length)); !taken) {
      t.head_error = std::move(taken.error());
      t.stopped_by_us = true;
      return 0;
    }
    return length;
  }
  std::string& body = t.response.body;
  // With a max_body of 10 and 8 bytes held, a piece of 5 has room for 2: those are kept, the body
  // is flagged and the transfer stops. A body of exactly max_body bytes is not flagged.
  const std::size_t room = t.request->max_body - std::min(t.request->max_body, body.size());
  if (length > room) {
    body.append(data, room);
    t.response.body_over_limit = true;
    t.stopped_by_us = true;
    return 0;
  }
  body.append(data, length);
  return length;
}

// Installed when the seam has a dial function, which gets the address curl is about to connect to
// and can change it first.
curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  const auto& t = *static_cast<Transfer*>(user);
  // Works on a copy in storage large enough for any address family, since dial may put a longer
  // address in place of a shorter one.
  sockaddr_storage storage{};
  socklen_t length = std::min<socklen_t>(address->addrlen, sizeof storage);
  std::memcpy(&storage, &address->addr, length);
  t.seam->dial(storage, length);
  // curl keeps room for any socket address behind `addr`.
  std::memcpy(&address->addr, &storage, length);
  address->addrlen = length;
  // Taken from the copy after dial has run, so the socket matches the address that will really be
  // used.
  address->family = storage.ss_family;
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

bool append(std::unique_ptr<curl_slist, ListDeleter>& list, const std::string& line) {
  // On failure curl returns null and leaves the old list intact, still owned by `list`.
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) return false;
  (void)list.release();
  // The old pointer was released first because appending to a non-empty list returns the same
  // head; resetting without that would free the list just extended.
  list.reset(grown);
  return true;
}

}  // namespace

// The first of several equal names wins. The view points into this head and is valid as long as
// the head is unchanged.
std::optional<std::string_view> HttpHead::find(std::string_view lower_name) const {
  for (const auto& [name, value] : headers)
    if (name == lower_name) return value;
  return std::nullopt;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Tab counts as visible, and an empty text passes. Bytes from 0x80 up fail whether char is signed
// or not.
bool is_visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

Result<std::vector<std::string>> system_resolve(std::string_view host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list an address several times, once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string name(host);
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &found); rc != 0)
    return fail(ErrorKind::unavailable, gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
  std::vector<std::string> addresses;
  std::set<std::string> seen;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = nullptr;
    if (a->ai_family == AF_INET)
      raw = &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
    else if (a->ai_family == AF_INET6)
      raw = &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
    // Entries that are neither IPv4 nor IPv6 are skipped, so the list can be empty even though the
    // lookup succeeded.
    if (raw == nullptr || ::inet_ntop(a->ai_family, raw, text, sizeof text) == nullptr) continue;
    // Removes duplicates while keeping the order in which the system returned the addresses.
    if (seen.insert(text).second) addresses.emplace_back(text);
  }
  return addresses;
}

namespace {

// One request to `url`; with `follow`, a redirect answer ends it with redirect_to set.
Result<Transfer> get_once(const HttpRequest& request, const std::string& url, bool follow,
                          const NetSeam& seam) {
  init_curl_once();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return fail(ErrorKind::unavailable, "Could not start an HTTP request");
  Transfer t;
  t.request = &request;
  t.seam = &seam;
  t.follow_redirects = follow;
  std::unique_ptr<curl_slist, ListDeleter> headers;
  std::unique_ptr<curl_slist, ListDeleter> resolve;
  for (const std::string& line : request.headers)
    if (!append(headers, line)) return fail(ErrorKind::unavailable, "Out of memory");
  // Builds curl's host:port:address,address form, with IPv6 addresses in brackets because they
  // contain colons themselves. curl then uses these addresses for that host and port instead of
  // looking the name up.
  if (!request.pinned_addresses.empty()) {
    std::string entry = request.pinned_host + ":" + std::to_string(request.pinned_port) + ":";
    for (std::size_t i = 0; i < request.pinned_addresses.size(); ++i) {
      const std::string& a = request.pinned_addresses[i];
      if (i > 0) entry += ',';
      entry += a.find(':') != std::string::npos ? "[" + a + "]" : a;
    }
    if (!append(resolve, entry)) return fail(ErrorKind::unavailable, "Out of memory");
  }
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  // curl reads a timeout of 0 as no limit, so anything below 1 ms is raised to 1.
  const long timeout = std::max<long>(1, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  // curl must not follow redirects itself, because http_get checks each target before requesting
  // it.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // An empty proxy also overrides proxy settings from the environment, so connections go directly
  // to the host.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for timeouts, which would be unsuitable in a program with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeout);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  // curl does not copy this list, so `headers` has to outlive the transfer.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (resolve) curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  if (seam.dial) {
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);
  }
  const CURLcode code = curl_easy_perform(c);
  // Comes before the curl code: after a callback stopped the transfer, that code only says that
  // writing failed, while this error has the actual reason.
  if (t.head_error) return std::unexpected(std::move(*t.head_error));
  if (code != CURLE_OK && !t.stopped_by_us) {
    std::string text = curl_easy_strerror(code);
    // The buffer starts out empty, so any text in it is curl's more specific message and replaces
    // the general one.
    if (error_text[0] != '\0') text = error_text;
    return fail(ErrorKind::unavailable, text);
  }
  // Catches transfers curl considers finished although no final head was completed.
  if (!t.head_done) return fail(ErrorKind::unavailable, "The answer had no complete head");
  t.response.url = url;
  return t;
}

}  // namespace

Result<HttpResponse> http_get(const HttpRequest& request, const NetSeam& seam) {
  // Pinned addresses cover a single host, so a redirect is not followed with them. When not
  // following, a redirect answer is returned to the caller as it is.
  const bool follow = request.max_redirects > 0 && request.pinned_addresses.empty();
  std::string url = request.url;
  for (int hop = 0;; ++hop) {
    Transfer t = TAVLO_TRY(get_once(request, url, follow, seam));
    if (!t.redirect_to) return std::move(t.response);
    // hop equals the number of redirects already followed. With a maximum of 2, hops 0 and 1 may
    // redirect and a redirect at hop 2 fails, which makes three requests at most.
    if (hop >= request.max_redirects)
      return fail(ErrorKind::unavailable,
                  "Too many redirects (more than " + std::to_string(request.max_redirects) + ")");
    const auto base = parse_url(url);
    if (!base) return fail(ErrorKind::unavailable, "Invalid redirect base: " + url);
    // Location may be relative, so it is resolved against the URL of this hop, not the first one.
    const auto next = resolve_url(*base, *t.redirect_to);
    if (!next || (next->scheme != "http" && next->scheme != "https"))
      return fail(ErrorKind::unavailable, "Invalid redirect target: " + *t.redirect_to);
    // Moving up from http to https is allowed; only the step down is refused.
    if (base->scheme == "https" && next->scheme == "http")
      return fail(ErrorKind::unavailable, "Redirect from https to http refused: " + next->href());
    url = next->href();
  }
}

}  // namespace tavlo::app
