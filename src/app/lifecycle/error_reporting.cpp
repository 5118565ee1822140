/*
 * Turns a JSON configuration into a client that posts error events and sampled transactions.
 * configure_error_reporting reads the document, validates it, builds the client with the report
 * filter as its hook and binds it process-wide. capture and finish_transaction serialise a body on
 * the caller's thread and append it to a queue; one sender thread takes bodies off in order and
 * hands them to the transport. The queue and its two flags share one mutex, with one condition
 * variable to wake the sender and another to wake flush.
 */
#include "app/lifecycle/error_reporting.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <span>

#include "app/lifecycle/error_report_filter.h"
#include "base/random.h"
#include "base/uuid.h"
#include "records/json/text_reader.h"
#include "records/json/writer.h"

#ifndef TAVLO_ERROR_REPORTING_DSN
#define TAVLO_ERROR_REPORTING_DSN ""
#endif

namespace tavlo::app {

namespace json = records::json;

std::string_view embedded_error_reporting_document() {
  // Static, so the returned view stays valid after the call.
  static const std::string document = std::string(
                                          "{\n"
                                          "  \"schemaVersion\": 1,\n"
                                          "  \"dsn\": \"") +
                                      TAVLO_ERROR_REPORTING_DSN +
                                      "\",\n"
                                      "  \"environment\": \"alpha\",\n"
                                      "  \"tracesSampleRate\": 0.1\n"
                                      "}\n";
  return document;
}

std::expected<ErrorReportingConfig, std::string> read_error_reporting_config(
    std::string_view text) {
  json::TextReader reader(text);
  auto failed = [&reader]() { return std::unexpected(reader.take_error().text()); };
  if (reader.peek() != '{') return std::unexpected(std::string("expected an object"));
  if (!reader.enter()) return failed();
  ErrorReportingConfig out;
  // Indexed like kKeys; it serves both the duplicate check in the loop and the missing-field check
  // after it.
  bool seen[4] = {false, false, false, false};
  static constexpr std::string_view kKeys[4] = {"schemaVersion", "dsn", "environment",
                                                "tracesSampleRate"};
  bool first = true;
  for (;;) {
    std::string_view key;
    const int more = reader.next_key(first, key);
    if (more < 0) return failed();
    if (more == 0) break;
    const auto* found = std::find(std::begin(kKeys), std::end(kKeys), key);
    const std::size_t index = static_cast<std::size_t>(found - std::begin(kKeys));
    std::string name(key);
    if (!reader.colon()) return failed();
    // std::find returned the end, so the key is unknown. Its value is skipped before the duplicate
    // check, so an unknown key may repeat.
    if (index == 4) {
      if (!reader.skip_value()) return failed();
      continue;
    }
    if (seen[index]) return std::unexpected("duplicate field `" + name + "`");
    seen[index] = true;
    bool ok = true;
    switch (index) {
      case 0: {
        std::uint64_t v = 0;
        ok = reader.read_unsigned(255, "u8", v);
        // Narrowing is harmless: a value above 255 makes the read fail, and `out` is then
        // discarded. A version such as 2 is accepted here and refused only by
        // validate_error_reporting_config.
        out.schema_version = static_cast<std::uint8_t>(v);
        break;
      }
      case 1:
        ok = reader.read_string(out.dsn);
        break;
      case 2:
        ok = reader.read_string(out.environment);
        break;
      case 3:
        ok = reader.read_f32(out.traces_sample_rate);
        break;
    }
    if (!ok) return failed();
  }
  reader.leave();
  if (!reader.finish()) return failed();
  for (std::size_t i = 0; i < 4; ++i)
    if (!seen[i]) return std::unexpected("missing field `" + std::string(kKeys[i]) + "`");
  return out;
}

// Cuts the text from the left: scheme, key up to the first "@", host up to the first "/", and the
// rest as project. A port stays part of the host because ":" is allowed there, while a second "/"
// ends up in the project and fails its digit check.
std::optional<Dsn> parse_dsn(std::string_view text) {
  constexpr std::string_view kScheme = "https://";
  if (!text.starts_with(kScheme)) return std::nullopt;
  text.remove_prefix(kScheme.size());
  const std::size_t at = text.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view key = text.substr(0, at);
  // The lambdas take unsigned char because the <cctype> functions are undefined for negative
  // values other than EOF, which a plain char above 127 could become.
  if (key.size() != 32 ||
      !std::all_of(key.begin(), key.end(), [](unsigned char c) { return std::isxdigit(c); }))
    return std::nullopt;
  text.remove_prefix(at + 1);
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  const std::string_view host = text.substr(0, slash);
  if (!std::all_of(host.begin(), host.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '.' || c == '-' || c == ':';
      }))
    return std::nullopt;
  const std::string_view project = text.substr(slash + 1);
  if (project.empty() || project.size() > 20 ||
      !std::all_of(project.begin(), project.end(), [](unsigned char c) { return std::isdigit(c); }))
    return std::nullopt;
  return Dsn{std::string(key), std::string(host), std::string(project)};
}

std::optional<Dsn> validate_error_reporting_config(const ErrorReportingConfig& config) {
  if (config.schema_version != 1) return std::nullopt;
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  if (!(config.traces_sample_rate >= 0.0f && config.traces_sample_rate <= 1.0f))
    return std::nullopt;
  return parse_dsn(config.dsn);
}

std::optional<json::Value> drop_breadcrumb(json::Value) { return std::nullopt; }

namespace {

void curl_post(const std::string& url, const std::string& auth, const std::string& body) {
  CURL* curl = curl_easy_init();
  if (!curl) return;
  curl_slist* headers = nullptr;
  // curl_slist_append copies the string and returns the list head, so the result has to be stored
  // each time.
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, auth.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // libcurl keeps only the pointer to the body here, so `body` must outlive curl_easy_perform. The
  // size set next keeps it from calling strlen.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  // Keeps libcurl from using signals for timeouts, which is required when transfers run outside
  // the main thread.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_perform(curl);  // a lost report is not retried
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
}

// The slot and its mutex are function-local statics, created on first use, so binding works even
// during static initialisation. Touch the slot only with current_mutex held.
std::shared_ptr<ErrorReportingClient>& current_slot() {
  static std::shared_ptr<ErrorReportingClient> client;
  return client;
}
std::mutex& current_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

ErrorReportingClient::ErrorReportingClient(ClientOptions options, Transport transport)
    : options_(std::move(options)), transport_(std::move(transport)) {
  if (!transport_) transport_ = curl_post;
  // Started last, because run reads options_ and transport_ at once and without a lock.
  sender_ = std::thread([this] { run(); });
}

ErrorReportingClient::~ErrorReportingClient() {
  {
    // Set under the mutex so that the sender cannot test its condition, miss the change and then
    // sleep through the notification.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  // The sender leaves only once the queue is empty, so destruction first delivers everything still
  // queued and can take as long as those posts do.
  sender_.join();
}

std::string ErrorReportingClient::store_url() const {
  return "https://" + options_.dsn.host + "/api/" + options_.dsn.project_id + "/store/";
}

namespace {

double unix_seconds_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// A version-7 UUID without hyphens: 32 lower-case hexadecimal digits.
std::string hex_id() {
  std::string id = new_time_uuid_text();
  std::erase(id, '-');
  return id;
}

}  // namespace

ReportTransaction ErrorReportingClient::start_transaction(std::string name, std::string operation) {
  ReportTransaction t;
  t.name = std::move(name);
  t.operation = std::move(operation);
  t.trace_id = hex_id();
  t.start_timestamp = unix_seconds_now();
  // A rate of 1 or more samples without a draw, and a rate of 0 leaves `sampled` false. Otherwise
  // the decision is made here, once, and finish_transaction merely obeys it.
  const double rate = options_.traces_sample_rate;
  if (rate >= 1.0) {
    t.sampled = true;
  } else if (rate > 0) {
    double draw = 0;
    if (options_.trace_draw) {
      draw = options_.trace_draw();
    } else {
      std::uint64_t bits = 0;
      fill_random_bytes(std::span(reinterpret_cast<std::uint8_t*>(&bits), sizeof bits));
      // Dropping 11 of the 64 bits leaves 53, which a double holds exactly; scaling by 2^-53 gives
      // a value in [0, 1). The largest draw is 1 - 2^-53, never 1.
      draw = static_cast<double>(bits >> 11) * 0x1.0p-53;
    }
    // With a rate of 0.25, a draw of 0.2 is sampled and a draw of 0.25 is not.
    t.sampled = draw < rate;
  }
  return t;
}

void ErrorReportingClient::finish_transaction(ReportTransaction t) {
  if (!t.sampled) return;
  json::Object trace;
  trace.set("trace_id", json::Value(t.trace_id));
  trace.set("op", json::Value(t.operation));
  trace.set("status", json::Value(t.status));
  trace.set("data", json::Value(std::move(t.data)));
  json::Object contexts;
  contexts.set("trace", json::Value(std::move(trace)));
  json::Object event;
  event.set("type", json::Value("transaction"));
  event.set("event_id", json::Value(hex_id()));
  event.set("transaction", json::Value(t.name));
  event.set("start_timestamp", json::Value(t.start_timestamp));
  event.set("timestamp", json::Value(unix_seconds_now()));
  event.set("release", json::Value(options_.release));
  event.set("environment", json::Value(options_.environment));
  event.set("contexts", json::Value(std::move(contexts)));
  // Serialised before the lock is taken, so the mutex is held only for the push.
  std::string body = json::to_text(json::Value(std::move(event)));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(body));
  }
  ready_.notify_one();
}

void ErrorReportingClient::flush() {
  std::unique_lock<std::mutex> lock(mutex_);
  // An empty queue is not enough: the last body may already be popped but still with the
  // transport, which sending_ shows. Bodies queued while waiting extend the wait.
  drained_.wait(lock, [this] { return queue_.empty() && !sending_; });
}

void ErrorReportingClient::capture(json::Value event) {
  if (!event.is_object()) return;
  // An id or timestamp supplied by the caller is kept, whereas release and environment are
  // overwritten below.
  if (!event.as_object().find("event_id")) event.as_object().set("event_id", json::Value(hex_id()));
  if (!event.as_object().find("timestamp"))
    event.as_object().set("timestamp", json::Value(unix_seconds_now()));
  event.as_object().set("release", json::Value(options_.release));
  event.as_object().set("environment", json::Value(options_.environment));
  if (options_.before_send) {
    // The hook runs on the caller's thread with no lock held. Its result replaces the event
    // entirely, including the fields just set.
    auto filtered = options_.before_send(std::move(event));
    if (!filtered) return;
    event = std::move(*filtered);
  }
  std::string body = json::to_text(event);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(body));
  }
  ready_.notify_one();
}

void ErrorReportingClient::add_breadcrumb(json::Value breadcrumb) {
  (void)drop_breadcrumb(std::move(breadcrumb));
}

void ErrorReportingClient::run() {
  const std::string auth =
      "X-Report-Auth: key=" + options_.dsn.public_key + ", client=" + options_.release;
  const std::string url = store_url();
  for (;;) {
    std::string body;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // Reached after each transport call and once at start. Clearing the flag and notifying under
      // the lock lets flush see the finished body before the next one is taken.
      sending_ = false;
      drained_.notify_all();
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // The wait also ends on stopping_, but a non-empty queue is still worked off first.
      if (queue_.empty()) return;  // stopping with nothing left to send
      body = std::move(queue_.front());
      queue_.pop_front();
      // Set in the same locked section as the pop, so flush never sees an empty queue with
      // sending_ false while a body is under way.
      sending_ = true;
    }
    // Called without the lock, so capture can queue more during a slow post.
    transport_(url, auth, body);
  }
}

std::shared_ptr<ErrorReportingClient> configure_error_reporting(std::string_view document) {
  auto config = read_error_reporting_config(document);
  // Both failure paths return before binding, so a client bound earlier stays in place.
  if (!config) return nullptr;
  auto dsn = validate_error_reporting_config(*config);
  if (!dsn) return nullptr;
  ClientOptions options;
  options.dsn = std::move(*dsn);
  options.environment = config->environment;
  options.traces_sample_rate = config->traces_sample_rate;
  options.before_send = [](json::Value event) -> std::optional<json::Value> {
    return filter_error_report(std::move(event));
  };
  auto client = std::make_shared<ErrorReportingClient>(std::move(options));
  bind_error_reporting_client(client);
  return client;
}

void bind_error_reporting_client(std::shared_ptr<ErrorReportingClient> client) {
  std::lock_guard<std::mutex> lock(current_mutex());
  current_slot() = std::move(client);
}

std::shared_ptr<ErrorReportingClient> current_error_reporting_client() {
  std::lock_guard<std::mutex> lock(current_mutex());
  // Returns a shared owner, so the client outlives a rebind for as long as the caller holds it.
  return current_slot();
}

}  // namespace tavlo::app
