/*
 * Talks to the sync relay over HTTP with libcurl: it creates a garden, uploads one bundle, and
 * pulls stored bundles page by page. Each operation builds a request, sends it in one blocking
 * transfer, has the status checked, and only then reads the answer. Body size is limited while the
 * bytes arrive, and error texts have the request's credentials replaced before they leave. Pulling
 * advances a local cursor that starts at the configuration's; the configuration itself is not
 * changed here, so storing progress is the caller's part.
 */
#include "app/storage/sync/relay_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "base/base64.h"
#include "base/hash.h"
#include "base/utf8.h"
#include "records/json/writer.h"

namespace tavlo::app {

namespace {

using records::StoredRelayBundle;

// A character cut at the shown limit is told apart from one that ends there: the lossy decoder
// sees up to three bytes past it.
constexpr std::size_t kErrorBodyKept = kMaxRelayErrorBodyShown + 3;

constexpr std::string_view kRedactedSecret = "[redacted]";
// Half of this length is also the shortest cut-off beginning of a secret that is looked for at the
// end of an error body.
constexpr std::size_t kMinRedactedSecretLength = 8;

bool is_success(long status) { return status >= 200 && status <= 299; }

// Runs before the first handle is made, once for the whole process however many threads send. When
// initialisation throws, the flag stays unset, so the next request tries again.
void ensure_curl() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw std::runtime_error("libcurl could not be initialised");
    }
  });
}

struct CurlFree {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// The body is borrowed, not copied: the string it points to must outlive the send call.
struct Request {
  std::string url;
  std::vector<std::string> headers;
  const std::string* post_body = nullptr;  // a GET when null
};

struct Answer {
  long status = 0;
  std::string body;  // for an error status, only its start
};

// What the body callback gathers during one transfer.
struct Transfer {
  // Borrowed from send, so that the callback can ask for the status while the body is still
  // arriving.
  CURL* curl = nullptr;
  std::string body;
  bool over_limit = false;      // a successful answer passed kMaxRelayAnswerBytes
  bool error_body_cut = false;  // an error answer's shown part is complete; the rest is unread
};

// libcurl calls this for each piece of the body. Returning fewer bytes than it was given makes the
// transfer fail with a write error, so the two flags record that the stop was intended and why.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &status);
  if (!is_success(status)) {
    // Cannot wrap below zero: the piece that fills the room also ends the transfer, so no call
    // starts with more than the limit kept.
    const std::size_t room = kErrorBodyKept - transfer->body.size();
    transfer->body.append(data, std::min(n, room));
    if (n < room) return n;
    transfer->error_body_cut = true;
    return 0;  // ends the transfer: the rest would not be shown
  }
  // Compares with the space left rather than adding, so a huge piece cannot overflow the sum. A
  // body of exactly the limit still passes.
  if (n > kMaxRelayAnswerBytes - transfer->body.size()) {
    transfer->over_limit = true;
    return 0;
  }
  transfer->body.append(data, n);
  return n;
}

// Performs one transfer and sorts its outcome. An answer with any HTTP status counts as a result
// here, error statuses included; only a missing or broken transfer or an oversized body is an
// error. Judging the status is left to check_relay_response.
Result<Answer> send(const Request& request, const RelayClientSettings& settings) {
  ensure_curl();
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return fail(ErrorKind::unavailable, "Could not create the HTTP client");
  CURL* c = curl.get();

  std::unique_ptr<curl_slist, SlistFree> headers;
  for (const std::string& header : request.headers) {
    // A failed append leaves the old list intact and still owned, so it is freed when the
    // exception unwinds.
    curl_slist* grown = curl_slist_append(headers.get(), header.c_str());
    if (grown == nullptr) throw std::bad_alloc();
    // The grown list contains the old one, and from the second header on has the same head.
    // Ownership must be given up first, or reset would free the list it is about to hold.
    headers.release();
    headers.reset(grown);
  }

  // libcurl keeps the addresses of this object, the error buffer and the header list, so they must
  // stay in place while the transfer runs.
  Transfer transfer;
  transfer.curl = c;
  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  // A relay URL with another scheme, such as file, makes the transfer fail instead of being
  // opened.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A loopback relay is never reached through a proxy from the environment.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  // Keeps libcurl from using signals for its timeouts, which would be unsafe in a process with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Bounds the whole transfer, from connecting to the last byte of the body, not just the wait for
  // an answer.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.timeout.count()));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  if (request.post_body != nullptr) {
    // Setting the fields is what turns the request into a POST. libcurl does not copy them, and
    // the explicit size spares it from looking for a terminating null.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.post_body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.post_body->size()));
  }

  const CURLcode code = curl_easy_perform(c);
  Answer answer;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  // Must come before the check of the code: stopping at the limit also reports a write error,
  // which would otherwise be shown as an unavailable relay.
  if (transfer.over_limit)
    return fail(ErrorKind::limit_exceeded, std::string(kRelayPullLimitMessage));
  // A cut error body also ends with a write error, but its shown part is complete, so it goes on
  // as a normal answer.
  if (code != CURLE_OK && !transfer.error_body_cut) {
    // An error status whose body broke off shows an empty body.
    if (answer.status != 0 && !is_success(answer.status)) return answer;
    // libcurl does not fill the buffer for every failure; the general text for the code then
    // stands in.
    const std::string cause = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
    return fail(ErrorKind::unavailable, "Sync relay is unavailable: " + cause);
  }
  answer.body = std::move(transfer.body);
  return answer;
}

// `sent_secrets` are the credentials the request carried: a relay that echoes a request header
// in its error body must not bring them into an error text, which the UI shows and logs keep.
Result<> check_relay_response(const Answer& answer,
                              std::initializer_list<std::string_view> sent_secrets) {
  // Redirects are not followed, as libcurl does so only on request; a 302 therefore ends up below
  // as an error.
  if (is_success(answer.status)) return {};
  std::string text = lossy_utf8(answer.body);
  for (const std::string_view secret : sent_secrets) {
    // Real credentials are long random tokens; a few characters would only mangle the text.
    if (secret.size() < kMinRedactedSecretLength) continue;
    // The search resumes after the inserted mark, so replaced text is not scanned again and the
    // loop ends.
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + kRedactedSecret.size())) {
      text.replace(at, secret.size(), kRedactedSecret);
    }
    // The body was kept only up to a limit: a secret cut there leaves its beginning at the end.
    for (std::size_t length = std::min(secret.size() - 1, text.size());
         length >= kMinRedactedSecretLength / 2; --length) {
      // Tries the longest beginning first, so the whole remainder goes. With a secret of 40
      // characters and a text ending in its first 12, lengths 39 to 13 fail and 12 is replaced.
      // Beginnings under 4 characters stay, as they could be ordinary text.
      if (text.ends_with(secret.substr(0, length))) {
        text.replace(text.size() - length, length, kRedactedSecret);
        break;
      }
    }
  }
  // The text is shortened only after the replacing: cutting first could split a secret so that the
  // whole-secret search misses it.
  return fail("Sync relay returned " + std::to_string(answer.status) + " " +
              std::string(http_reason_phrase(answer.status)) + ": " +
              std::string(utf8_prefix_within(text, kMaxRelayErrorBodyShown)));
}

std::string bearer(std::string_view capability) {
  return "authorization: Bearer " + std::string(capability);
}

// The parts are joined as they are, so the relay URL must come without a trailing slash.
std::string bundles_url(const records::SyncConfig& config) {
  return config.relay_url + "/v1/gardens/" + config.garden_id + "/bundles";
}

constexpr std::string_view kJsonContent = "content-type: application/json";
// Sent bodies go at once; the relay is not asked whether it wants them first.
constexpr std::string_view kNoExpect = "Expect:";

}  // namespace

// Encodes the raw digest bytes, not their hex form. Creating a garden sends this value; later
// requests carry the capability itself.
std::string relay_capability_hash(std::string_view capability) {
  const auto digest = sha256(capability);
  return base64url_encode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// The phrase comes from the number alone, not from what the relay sent. A code outside the table,
// such as 599, gets the default. The views point at literals, so they stay valid.
std::string_view http_reason_phrase(long status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "<unknown status code>";
  }
}

Result<> create_relay_garden(std::string_view relay_url, std::string_view garden_id,
                             std::string_view capability, std::string_view creation_token,
                             const RelayClientSettings& settings) {
  records::json::JsonWriter body;
  body.begin_object();
  body.key("gardenId");
  body.value(garden_id);
  body.key("capabilityHash");
  body.value(relay_capability_hash(capability));
  body.end_object();
  // Kept in a named variable because the request only points to it.
  const std::string text = body.take();
  const Request request{std::string(relay_url) + "/v1/gardens",
                        {"x-tavlo-create-token: " + std::string(creation_token),
                         std::string(kJsonContent), std::string(kNoExpect)},
                        &text};
  const Answer answer = TAVLO_TRY(send(request, settings));
  // The capability went out only as a hash, but it is replaced too should it appear in the answer.
  return check_relay_response(answer, {creation_token, capability});
}

Result<> upload_relay_bundle(const records::SyncConfig& config, const records::RelayBundle& bundle,
                             const RelayClientSettings& settings) {
  const std::string text = records::relay_bundle_to_json(bundle);
  const Request request{
      bundles_url(config),
      {bearer(config.capability), std::string(kJsonContent), std::string(kNoExpect)},
      &text};
  const Answer answer = TAVLO_TRY(send(request, settings));
  // The status goes first, so that an error page is reported with its status and not as an
  // unreadable upload answer.
  TAVLO_TRY(check_relay_response(answer, {config.capability}));
  if (auto parsed = records::check_upload_answer(answer.body); !parsed) {
    return fail(ErrorKind::invalid_input, parsed.error().text());
  }
  return {};
}

// Asks for pages from the configured cursor until one is the last, handing each page's bundles
// over before requesting the next. Starting at 40, a page with cursor 60 and more to come leads to
// "?after=60"; if that answers 60 again, its bundles are still delivered and the pull is complete.
// An error ends the pull, but pages already handed over are not taken back.
Result<RelayPullEnd> pull_relay_pages(const records::SyncConfig& config,
                                      const RelayClientSettings& settings,
                                      const RelayRequestGate& may_request,
                                      const RelayPageHandler& on_page) {
  std::uint64_t after = config.cursor;
  for (std::size_t pages = 0;; ++pages) {
    // Asked before every request, the first included, and ahead of the page limit, so a stop is
    // reported as a stop.
    if (may_request && !may_request()) return RelayPullEnd::stopped;
    // The allowed number of pages can be fetched in full; the error comes only when the last of
    // them still calls for another.
    if (pages == kMaxRelayPullPages) {
      return fail(ErrorKind::limit_exceeded, std::string(kRelayPullLimitMessage));
    }
    const Request request{bundles_url(config) + "?after=" + std::to_string(after),
                          {bearer(config.capability)}};
    auto page = [&]() -> Result<records::PullResponse> {
      // The answer's text goes as soon as it is read: only the page's bundles stay.
      const Answer answer = TAVLO_TRY(send(request, settings));
      TAVLO_TRY(check_relay_response(answer, {config.capability}));
      auto read = records::pull_response_from_json(answer.body);
      if (!read) return fail(ErrorKind::invalid_input, read.error().text());
      return std::move(*read);
    }();
    if (!page) return std::unexpected(std::move(page.error()));
    // Checked before the bundles are handed over, so a page with a backward cursor delivers
    // nothing.
    if (page->cursor < after) return fail(ErrorKind::invalid_input, "Relay cursor moved backward");
    // A page that does not move the cursor is the last, whatever "hasMore" says: asking again
    // would get the same page.
    const bool last = !page->has_more || page->cursor == after;
    after = page->cursor;
    TAVLO_TRY(on_page(std::move(page->bundles)));
    if (last) return RelayPullEnd::complete;
  }
}

// An estimate of memory held: the structure plus the lengths of its texts, without spare capacity.
std::size_t pulled_bundle_bytes(const StoredRelayBundle& stored) {
  const records::RelayBundle& b = stored.bundle;
  return sizeof(StoredRelayBundle) + b.bundle_id.size() + b.nonce.size() + b.ciphertext.size() +
         b.checksum.size() + (b.bootstrap_id ? b.bootstrap_id->size() : 0);
}

// Collects all pages in memory under one byte limit. When the gate stops the pull, the bundles
// gathered so far are answered just as after a complete one; the result does not tell the two
// apart.
Result<std::vector<StoredRelayBundle>> pull_relay_bundles(const records::SyncConfig& config,
                                                          const RelayClientSettings& settings,
                                                          const RelayRequestGate& may_request,
                                                          std::size_t max_held_bytes) {
  std::vector<StoredRelayBundle> bundles;
  std::size_t held = 0;
  TAVLO_TRY(pull_relay_pages(
      config, settings, may_request, [&](std::vector<StoredRelayBundle> page) -> Result<void> {
        for (StoredRelayBundle& stored : page) {
          // The total runs across pages and is checked before the bundle is kept: with a limit of
          // 100 and 80 held, a bundle of 30 fails the whole pull, and a sum of exactly 100 passes.
          held += pulled_bundle_bytes(stored);
          if (held > max_held_bytes) {
            return fail(ErrorKind::limit_exceeded, std::string(kRelayPullLimitMessage));
          }
          bundles.push_back(std::move(stored));
        }
        return {};
      }));
  return bundles;
}

}  // namespace tavlo::app
