#pragma once
// What the desktop shell offers to commands, listeners and background tasks, without any
// toolkit type in sight. Every operation may be called from any thread: those that touch a
// window or a web view are carried out on the GUI thread and the caller waits for their result
// there. In a process without a window (tavlo-invoke, tests) shell_services() is null.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/lifecycle/event_hub.h"
#include "app/lifecycle/service_registry.h"

namespace tavlo::app {

inline constexpr std::string_view kWebBrowserLabel = "web-browser";

// A child web view inside the window "main" (the embedded browser). It never receives the
// bridge of the application's UI.
struct ChildWebViewOptions {
  std::string label{kWebBrowserLabel};
  std::string url;          // first page
  std::string init_script;  // run at the start of every page, main frame only
  // Called on the GUI thread with the address of every navigation the view is about to make
  // (main frame and new-window requests); false refuses it.
  std::function<bool(const std::string& url)> navigation_policy;
  // Called on the GUI thread when a page load in the view has finished, with the view's address
  // and the page's title as the view knows them at that moment.
  std::function<void(const std::string& url, const std::string& title)> on_page_loaded;
  // The script world of the init script and of every script run in the view. A named world
  // shares the page's DOM but not its JavaScript globals, so the page cannot redefine or watch
  // what we run; empty means the page's own world.
  std::string script_world;
  double x = 0, y = 100, width = 800, height = 400;  // logical pixels
};

struct FileDialogOptions {
  bool directory = false;
  bool multiple = false;
  std::string title;
  std::string default_path;
};

class ShellServices {
 public:
  virtual ~ShellServices() = default;

  // ---- events of the window "main" ----
  // Delivers `event` with the payload (JSON text) to the page's listeners of "main" and to the
  // native listeners. Refuses an illegal event name with its message; posts to the GUI thread.
  virtual std::expected<void, std::string> emit_to_main(std::string_view event,
                                                        std::string payload_json) = 0;
  std::expected<void, std::string> emit_to_main_empty(std::string_view event) {
    return emit_to_main(event, "null");
  }
  // A native listener of an event that the page emits (runs on the GUI thread).
  virtual std::uint64_t listen(std::string event, EventHub::NativeHandler handler) = 0;
  // The page's own listeners (the bridge's listen and unlisten): listener `id` of `event`
  // receives the event until it is removed or the page's document goes away.
  virtual void listen_page(std::string event, std::uint64_t id) = 0;
  virtual void unlisten_page(std::uint64_t id) = 0;

  // ---- child web views ----
  virtual std::expected<void, std::string> create_child_web_view(ChildWebViewOptions options) = 0;
  virtual bool child_web_view_exists(std::string_view label) = 0;
  virtual std::expected<void, std::string> navigate_child(std::string_view label,
                                                          std::string url) = 0;
  virtual std::expected<void, std::string> show_child(std::string_view label, bool visible) = 0;
  virtual std::expected<void, std::string> set_child_position(std::string_view label, double x,
                                                              double y) = 0;
  virtual std::expected<void, std::string> set_child_size(std::string_view label, double width,
                                                          double height) = 0;
  virtual std::expected<void, std::string> close_child(std::string_view label) = 0;
  // The cookies the web context holds for `url`, as a Cookie header value: "name=value" pairs
  // joined with "; " in the engine's order (empty when there are none).
  virtual std::expected<std::string, std::string> cookies_for_url(std::string url) = 0;
  // Runs `script` in the view's page (in the view's script world) without waiting for its value.
  virtual std::expected<void, std::string> run_script(std::string_view label,
                                                      std::string script) = 0;
  // Runs `script` (in the view's script world) without blocking: `done` is called on the GUI
  // thread with its value as JSON text, or the error. For handlers that run on the GUI thread.
  virtual void evaluate_script_then(
      std::string_view label, std::string script,
      std::function<void(std::expected<std::string, std::string>)> done) = 0;
  // Runs `script` (in the view's script world) and answers its value as JSON text ("null" for
  // undefined); fails with `timeout_message` when no value came within `timeout`.
  virtual std::expected<std::string, std::string> evaluate_script(std::string_view label,
                                                                  std::string script,
                                                                  std::chrono::milliseconds timeout,
                                                                  std::string timeout_message) = 0;

  // ---- dialogs and the file manager ----
  // The chosen paths (empty when the user cancelled).
  virtual std::expected<std::vector<std::string>, std::string> choose_files(
      FileDialogOptions options) = 0;
  virtual std::expected<void, std::string> reveal_in_file_manager(std::string path) = 0;
  // Opens `url` with the system's handler when the opener's scope allows it.
  virtual std::expected<void, std::string> open_url(std::string url) = 0;

  // ---- the window "main" and the process ----
  // Starts moving the window "main" with the pointer; "Main window is unavailable" without it.
  virtual std::expected<void, std::string> start_window_drag() = 0;
  // Starts a new instance of this program: the first half of a restart.
  virtual std::expected<void, std::string> start_new_instance() = 0;
  // Ends the event loop with exit status `code`; the lifecycle gate is not asked.
  virtual void exit_now(int code) = 0;
  // The web engine's version, "{major}.{minor}.{micro}".
  virtual std::string web_engine_version() = 0;

  // ---- command services ("plugin:{name}|{command}") ----
  virtual std::expected<void, std::string> register_service(std::string name,
                                                            ServiceHandler handler) = 0;

  virtual bool main_window_exists() = 0;
};

// The shell of this process, or null without a window.
ShellServices* shell_services();
void set_shell_services(ShellServices* services);

// Event delivery to "main" through the process's shell; "Main window is unavailable" without one.
std::expected<void, std::string> emit_to_main(std::string_view event, std::string payload_json);
std::expected<void, std::string> emit_to_main_empty(std::string_view event);

}  // namespace tavlo::app
