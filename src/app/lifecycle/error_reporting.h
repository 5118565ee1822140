#pragma once
// Error reporting: the configuration document compiled into the program and the client that
// posts error events over HTTPS. With an empty or invalid DSN no client is made and nothing is
// ever sent. Every event passes the before-send filter; breadcrumbs are never recorded.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "records/json/value.h"

namespace tavlo::app {

struct ErrorReportingConfig {
  std::uint8_t schema_version = 0;
  std::string dsn;
  std::string environment;
  float traces_sample_rate = 0;
};

// The document compiled into the program (its DSN is a build setting; empty by default).
std::string_view embedded_error_reporting_document();

// Reads the document: the four keys are required, others ignored; a repeated key, a wrong type,
// a schemaVersion that is not an integer in 0..255, or text after the object fails.
std::expected<ErrorReportingConfig, std::string> read_error_reporting_config(std::string_view text);

struct Dsn {
  std::string public_key;  // 32 hexadecimal digits
  std::string host;
  std::string project_id;  // digits
};

// "https://{public_key}@{host}/{project_id}"; nothing for any other form.
std::optional<Dsn> parse_dsn(std::string_view text);

// Valid: schemaVersion 1, tracesSampleRate within [0, 1], a DSN that parses.
std::optional<Dsn> validate_error_reporting_config(const ErrorReportingConfig& config);

inline constexpr std::string_view kReleaseName = "tavlo-native@0.1.23";

struct ClientOptions {
  Dsn dsn;
  std::string release{kReleaseName};
  std::string environment;
  float traces_sample_rate = 0;
  float sample_rate = 1.0f;
  // Every outgoing event passes through it and is replaced by what it returns (nothing: drop).
  std::function<std::optional<records::json::Value>(records::json::Value)> before_send;
  // A uniform draw in [0, 1) deciding whether a finished transaction is sent (default: random).
  std::function<double()> trace_draw;
};

// A performance transaction ("Sync attempt"): its data and status are set by its owner, and
// finish_transaction sends it when it was sampled.
struct ReportTransaction {
  std::string name;
  std::string operation;
  std::string trace_id;        // 32 lower-case hexadecimal digits
  double start_timestamp = 0;  // Unix seconds
  bool sampled = false;
  std::string status;  // "ok", "internal_error"
  records::json::Object data;
};

// Sends events on a sender thread of its own; capture() never blocks on the network.
class ErrorReportingClient {
 public:
  // `post(url, headers, body)` delivers one event; the default posts with libcurl.
  using Transport = std::function<void(const std::string& url, const std::string& auth_header,
                                       const std::string& body)>;
  explicit ErrorReportingClient(ClientOptions options, Transport transport = {});
  ~ErrorReportingClient();
  ErrorReportingClient(const ErrorReportingClient&) = delete;
  ErrorReportingClient& operator=(const ErrorReportingClient&) = delete;

  // Queues an error event (an object); the release and environment are added to it.
  void capture(records::json::Value event);
  // Breadcrumbs go through drop_breadcrumb and are never kept.
  void add_breadcrumb(records::json::Value breadcrumb);
  // A transaction starting now, sampled by tracesSampleRate.
  ReportTransaction start_transaction(std::string name, std::string operation);
  // Sends a sampled transaction (transactions carry only counters: no before-send hook).
  void finish_transaction(ReportTransaction transaction);
  // Waits until every queued event has been handed to the transport.
  void flush();
  const ClientOptions& options() const { return options_; }
  std::string store_url() const;

 private:
  void run();

  ClientOptions options_;
  Transport transport_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable drained_;
  std::deque<std::string> queue_;  // event bodies, guarded by mutex_
  bool sending_ = false;           // a body is with the transport; guarded by mutex_
  bool stopping_ = false;          // guarded by mutex_
  std::thread sender_;
};

// The before-breadcrumb hook: discards every breadcrumb.
std::optional<records::json::Value> drop_breadcrumb(records::json::Value breadcrumb);

// Step 1 of start-up: a client for a valid document (bound as the process-wide client), else
// none, silently. Its before-send hook is filter_error_report (error_report_filter.h).
std::shared_ptr<ErrorReportingClient> configure_error_reporting(std::string_view document);
// The process-wide client, or null.
std::shared_ptr<ErrorReportingClient> current_error_reporting_client();
// Makes `client` (or none) the process-wide client; tests bind one with their own transport.
void bind_error_reporting_client(std::shared_ptr<ErrorReportingClient> client);

}  // namespace tavlo::app
