#pragma once
// The engine's process log: a level, a fixed message and named fields ("WAL replay: skipping
// mid-stream corrupt store entry", id=7). One sink per process; by default warnings and errors
// go to standard error. Tests install a LogCapture and check what was logged.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace helvodb {

enum class LogLevel : std::uint8_t { error, warn, info, debug, trace };

struct LogField {
  std::string name;
  std::string value;
  LogField(std::string_view n, std::string v) : name(n), value(std::move(v)) {}
  LogField(std::string_view n, std::string_view v) : name(n), value(v) {}
  LogField(std::string_view n, const char* v) : name(n), value(v) {}
  LogField(std::string_view n, std::uint64_t v) : name(n), value(std::to_string(v)) {}
  LogField(std::string_view n, std::int64_t v) : name(n), value(std::to_string(v)) {}
  LogField(std::string_view n, int v) : name(n), value(std::to_string(v)) {}
  LogField(std::string_view n, unsigned v) : name(n), value(std::to_string(v)) {}
};

struct LogRecord {
  LogLevel level = LogLevel::info;
  std::string message;
  std::vector<LogField> fields;

  // The value of the field `name`, or nullptr.
  const std::string* field(std::string_view name) const;
};

using LogSink = std::function<void(const LogRecord&)>;

// Replaces the process's sink and answers the one it replaced; an empty sink restores the
// default (warnings and errors to standard error).
LogSink set_log_sink(LogSink sink);

void log(LogLevel level, std::string message, std::initializer_list<LogField> fields = {});
inline void log_error(std::string m, std::initializer_list<LogField> f = {}) {
  log(LogLevel::error, std::move(m), f);
}
inline void log_warn(std::string m, std::initializer_list<LogField> f = {}) {
  log(LogLevel::warn, std::move(m), f);
}
inline void log_debug(std::string m, std::initializer_list<LogField> f = {}) {
  log(LogLevel::debug, std::move(m), f);
}

// Collects every record logged while it lives (from any thread), then puts the earlier sink back.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const;
  // How many records of `level` carry exactly `message`.
  std::size_t count(LogLevel level, std::string_view message) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
  LogSink previous_;
};

}  // namespace helvodb
