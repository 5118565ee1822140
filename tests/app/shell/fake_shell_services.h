/*
 * Calls are handled in three ways: some append a line to log or keep their arguments, some return
 * a result field that the test assigned beforehand, and some do nothing and report a fixed answer.
 * Nothing is deferred, so a script callback has already run when evaluate_script_then returns and
 * a test can check the outcome on its next line. Service registration goes to a real
 * ServiceRegistry and follows its rules.
 */
#pragma once
// A ShellServices without a window: it records what the services ask of the shell and answers
// with results a test sets. Single-threaded, like the GUI thread it stands for.

#include <expected>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "app/lifecycle/service_registry.h"
#include "app/lifecycle/shell_services.h"

namespace tavlo::app {

class FakeShellServices final : public ShellServices {
 public:
  using Done = std::expected<void, std::string>;

  // A real registry rather than a recording, so a test can look up a registered handler by name
  // and call it.
  ServiceRegistry registry;
  std::vector<std::string> log;  // what was asked, in order: "emit e p", "exit 0", ...
  // Keyed by listener id: registering the same id again replaces its event name, and unlisten_page
  // needs only the id.
  std::map<std::uint64_t, std::string> page_listeners;
  std::vector<FileDialogOptions> dialogs;

  // The default, an empty list, is a success with no paths; assign std::unexpected to make
  // choose_files fail.
  std::expected<std::vector<std::string>, std::string> chosen = std::vector<std::string>{};
  // A default-constructed expected<void> holds success, so each of these succeeds until a test
  // assigns an error.
  Done open_result, reveal_result, drag_result, spawn_result;
  std::expected<std::string, std::string> cookies = std::string();

  Done emit_to_main(std::string_view event, std::string payload_json) override {
    log.push_back("emit " + std::string(event) + " " + payload_json);
    return {};
  }
  // The handler is dropped and the id is 0 on each call, so an event emitted here never reaches
  // native code.
  std::uint64_t listen(std::string, EventHub::NativeHandler) override { return 0; }
  void listen_page(std::string event, std::uint64_t id) override {
    page_listeners[id] = std::move(event);
  }
  void unlisten_page(std::uint64_t id) override { page_listeners.erase(id); }

  // The child views created, with their hooks; `child_exists` answers every label.
  std::vector<ChildWebViewOptions> children;
  // Independent of children: creating a child leaves this false, so a test sets it itself.
  bool child_exists = false;
  Done create_child_web_view(ChildWebViewOptions options) override {
    children.push_back(std::move(options));
    return {};
  }
  bool child_web_view_exists(std::string_view) override { return child_exists; }
  Done navigate_child(std::string_view, std::string) override { return {}; }
  Done show_child(std::string_view, bool) override { return {}; }
  Done set_child_position(std::string_view, double, double) override { return {}; }
  Done set_child_size(std::string_view, double, double) override { return {}; }
  Done close_child(std::string_view) override { return {}; }
  std::expected<std::string, std::string> cookies_for_url(std::string url) override {
    log.push_back("cookies " + url);
    return cookies;
  }
  Done run_script(std::string_view, std::string) override { return {}; }
  // Every script evaluated, in order; `evaluate` answers them ("null" when unset).
  std::vector<std::string> scripts;
  std::function<std::expected<std::string, std::string>(const std::string&)> evaluate;
  void evaluate_script_then(
      std::string_view, std::string script,
      std::function<void(std::expected<std::string, std::string>)> done) override {
    scripts.push_back(script);
    // The callback runs inside this call. The plain string converts to a successful expected, the
    // common type of the two branches.
    done(evaluate ? evaluate(script) : std::string("null"));
  }
  std::expected<std::string, std::string> evaluate_script(std::string_view, std::string script,
                                                          std::chrono::milliseconds,
                                                          std::string) override {
    scripts.push_back(script);
    return evaluate ? evaluate(script) : std::string("null");
  }

  std::expected<std::vector<std::string>, std::string> choose_files(
      FileDialogOptions options) override {
    dialogs.push_back(std::move(options));
    return chosen;
  }
  Done reveal_in_file_manager(std::string path) override {
    log.push_back("reveal " + path);
    return reveal_result;
  }
  Done open_url(std::string url) override {
    log.push_back("open " + url);
    return open_result;
  }

  Done start_window_drag() override {
    log.push_back("drag");
    return drag_result;
  }
  Done start_new_instance() override {
    log.push_back("spawn");
    return spawn_result;
  }
  // Returns to the caller, so code placed after an exit request still runs under test.
  void exit_now(int code) override { log.push_back("exit " + std::to_string(code)); }
  std::string web_engine_version() override { return "2.46.5"; }

  Done register_service(std::string name, ServiceHandler handler) override {
    return registry.register_service(std::move(name), std::move(handler));
  }
  bool main_window_exists() override { return true; }
};

}  // namespace tavlo::app
