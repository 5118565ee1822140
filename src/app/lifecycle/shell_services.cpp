/*
 * Holds the process-wide shell pointer, without owning it, and forwards events for the main window
 * through it.
 */
#include "app/lifecycle/shell_services.h"

#include <atomic>

namespace tavlo::app {

namespace {
std::atomic<ShellServices*> g_services{nullptr};
}

// Acquire pairs with the release below: a thread that sees the pointer also sees what was written
// before it was set.
ShellServices* shell_services() { return g_services.load(std::memory_order_acquire); }
void set_shell_services(ShellServices* services) {
  g_services.store(services, std::memory_order_release);
}

std::expected<void, std::string> emit_to_main(std::string_view event, std::string payload_json) {
  ShellServices* s = shell_services();
  if (!s) return std::unexpected(std::string("Main window is unavailable"));
  return s->emit_to_main(event, std::move(payload_json));
}

std::expected<void, std::string> emit_to_main_empty(std::string_view event) {
  return emit_to_main(event, "null");
}

}  // namespace tavlo::app
