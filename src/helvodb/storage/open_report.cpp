/*
 * Keeps a thread-local pointer to the report in force, which scopes swap in and out and the free
 * functions consult.
 */
#include "helvodb/storage/open_report.h"

#include <utility>

#include "helvodb/core/log.h"

namespace helvodb {
namespace {

thread_local OpenReport* t_report = nullptr;

}  // namespace

void OpenReport::add(std::string text) {
  std::lock_guard guard(lock_);
  losses_.push_back(std::move(text));
}

std::vector<std::string> OpenReport::take() {
  std::lock_guard guard(lock_);
  return std::exchange(losses_, {});
}

ScopedOpenReport::ScopedOpenReport(OpenReport* report) : previous_(t_report) { t_report = report; }

// Scopes must end on the thread that made them, innermost first, or a stale pointer returns.
ScopedOpenReport::~ScopedOpenReport() { t_report = previous_; }

OpenReport* current_open_report() { return t_report; }

bool open_is_read_only() { return t_report != nullptr && t_report->read_only(); }

void report_open_loss(std::string text) {
  // Logged first, since the move below gives `text` away.
  log_warn(text);
  if (t_report != nullptr) t_report->add(std::move(text));
}

}  // namespace helvodb
