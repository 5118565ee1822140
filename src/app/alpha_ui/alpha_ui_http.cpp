/*
 * Runs one blocking GET through libcurl and turns the outcome into an answer or an error.
 * fetch_feed keeps a Transfer on its stack and lends it to libcurl, which passes the pieces of the
 * final body to on_body; the first piece makes look_at_head put the address and length before the
 * caller's accept. A stop that on_body itself asked for counts as success, so callers must look at
 * refused and at the body's length.
 */
#include "app/alpha_ui/alpha_ui_http.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace tavlo::app {

namespace {

constexpr long kConnectTimeoutSeconds = 15;
constexpr long kStallSeconds = 120;  // a read that waits longer fails
constexpr long kMaxRedirects = 10;

struct Transfer {
  const FeedRequest* request = nullptr;
  CURL* curl = nullptr;
  FeedAnswer answer;
  bool head_checked = false;
  bool capped = false;     // stopped at max_read
  bool body_read = false;  // at least one body byte arrived
};

// Takes effect once per transfer, whichever caller comes first. When no length is announced,
// declared stays empty, and accept has to allow for that.
void look_at_head(Transfer& t) {
  if (t.head_checked) return;
  t.head_checked = true;
  char* url = nullptr;
  if (curl_easy_getinfo(t.curl, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url)
    t.answer.final_url = url;
  curl_off_t length = -1;
  if (curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
      length >= 0)
    t.answer.declared = static_cast<std::uint64_t>(length);
  if (t.request->accept && !t.request->accept(t.answer)) t.answer.refused = true;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  look_at_head(t);
  if (t.answer.refused) return 0;  // stops the transfer
  t.body_read = true;
  // Cannot underflow, because the body never grows past max_read. With max_read 16385, 16000 bytes
  // held and a piece of 1000, room is 385: that many are kept and the 0 returned ends the
  // transfer.
  const std::size_t room = t.request->max_read - t.answer.body.size();
  if (bytes > room) {
    t.answer.body.append(data, room);
    t.capped = true;
    return 0;
  }
  t.answer.body.append(data, bytes);
  return bytes;
}

// Concurrent first fetches wait here until libcurl is set up, so no handle is created before that.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::expected<FeedAnswer, FeedError> fetch_feed(const FeedRequest& request) {
  global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl)
    return std::unexpected(FeedError{FeedFailure::no_response, "could not create an HTTP client"});
  Transfer t;
  t.request = &request;
  t.curl = curl.get();
  t.answer.body.reserve(request.reserve);
  char error_text[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  // Works with the next option: less than 1 byte per second for 120 s ends the transfer. No total
  // time is set, so a slow but steady download may finish.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // A status of 400 or above fails before its body reaches on_body, so body_read stays false and
  // the failure is no_response.
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  const CURLcode rc = curl_easy_perform(c);
  // Returning 0 from on_body surfaces as a write error; the two flags tell a deliberate stop from
  // a real failure.
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && (t.capped || t.answer.refused))) {
    look_at_head(t);  // an empty body never reached on_body
    return std::move(t.answer);
  }
  std::string text = error_text[0] != '\0' ? error_text : curl_easy_strerror(rc);
  return std::unexpected(
      FeedError{t.body_read ? FeedFailure::read : FeedFailure::no_response, std::move(text)});
}

}  // namespace tavlo::app
