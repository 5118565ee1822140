/*
 * Passes log records to one process-wide sink, or to standard error when none is set. g_mutex
 * guards only the sink pointer: log copies it under the lock and calls the sink after releasing
 * it. LogCapture is built on the same swap, installing a sink that stores records under its own
 * mutex and putting the earlier one back at the end.
 */
#include "helvodb/core/log.h"

#include <cstdio>
#include <memory>

namespace helvodb {
namespace {

std::mutex g_mutex;
std::shared_ptr<LogSink> g_sink;  // guarded by g_mutex; null: the default sink

const char* level_name(LogLevel level) {
  switch (level) {
    case LogLevel::error:
      return "ERROR";
    case LogLevel::warn:
      return "WARN";
    case LogLevel::info:
      return "INFO";
    case LogLevel::debug:
      return "DEBUG";
    case LogLevel::trace:
      return "TRACE";
  }
  return "?";
}

void default_sink(const LogRecord& r) {
  // Levels are declared from most to least severe, so a greater one is more verbose.
  if (r.level > LogLevel::warn) return;
  std::string line = std::string("helvodb ") + level_name(r.level) + " " + r.message;
  for (const LogField& f : r.fields) line += " " + f.name + "=" + f.value;
  line += "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

const std::string* LogRecord::field(std::string_view name) const {
  for (const LogField& f : fields) {
    if (f.name == name) return &f.value;
  }
  return nullptr;
}

LogSink set_log_sink(LogSink sink) {
  std::lock_guard lock(g_mutex);
  // The move leaves g_sink null, so an empty sink selects the default.
  std::shared_ptr<LogSink> previous = std::move(g_sink);
  if (sink) g_sink = std::make_shared<LogSink>(std::move(sink));
  return previous ? *previous : LogSink{};
}

void log(LogLevel level, std::string message, std::initializer_list<LogField> fields) {
  std::shared_ptr<LogSink> sink;
  {
    std::lock_guard lock(g_mutex);
    // The shared copy keeps the sink alive if another thread replaces it during the call, and a
    // sink may itself log without deadlock.
    sink = g_sink;
  }
  LogRecord record{level, std::move(message), std::vector<LogField>(fields)};
  if (sink) {
    (*sink)(record);
  } else {
    default_sink(record);
  }
}

LogCapture::LogCapture() {
  previous_ = set_log_sink([this](const LogRecord& r) {
    std::lock_guard lock(mutex_);
    records_.push_back(r);
  });
}

// Nested captures must end in reverse order, since each restores the sink it found.
LogCapture::~LogCapture() { set_log_sink(std::move(previous_)); }

std::vector<LogRecord> LogCapture::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::size_t LogCapture::count(LogLevel level, std::string_view message) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const LogRecord& r : records_) n += r.level == level && r.message == message;
  return n;
}

void LogCapture::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

}  // namespace helvodb
