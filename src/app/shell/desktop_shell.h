#pragma once
// The desktop shell over GTK 3 and WebKitGTK 4.1: the window "main" with its web view, the
// "tavlo" and "alpha-ui" schemes, the bridge, the shell services behind the permission tables,
// the application menu, the lifecycle gate on close and quit, the global shortcut, child web
// views and native dialogs. No toolkit type appears here; only src/app/shell includes GTK.
//
// Start-up configures it step by step (in the order the application starts) and then calls
// run(), which shows the windows, runs the setup steps once and runs the event loop. A build
// with TAVLO_E2E_HOOKS also reads the switches for tests and measurements from the environment
// (e2e_hooks.h).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/assets/packaged_serving.h"
#include "app/config/app_config.h"
#include "app/lifecycle/shell_services.h"

namespace tavlo::app {

class Dispatcher;
class StateRegistry;

// A request to a custom scheme as the handler sees it.
struct SchemeRequest {
  std::string url;
  std::string method;
};
// Answers one scheme request exactly once, from any thread.
using SchemeResponder = std::function<void(AssetResponse)>;
using SchemeHandler = std::function<void(const SchemeRequest&, SchemeResponder)>;

// One step of the setup that runs once the window "main" exists; an error stops the
// application with "Failed to setup app: {}".
using SetupStep = std::function<std::expected<void, std::string>(ShellServices&)>;

class DesktopShell final : public ShellServices {
 public:
  // Initialises the toolkit; false from available() when there is no display.
  DesktopShell(int* argc, char*** argv);
  ~DesktopShell() override;
  DesktopShell(const DesktopShell&) = delete;
  DesktopShell& operator=(const DesktopShell&) = delete;

  bool available() const;

  // ---- start-up, in the order of the application's start ----
  void manage_states(std::shared_ptr<StateRegistry> states);
  void register_scheme(std::string scheme, SchemeHandler handler);
  void install_menu();
  void register_global_shortcut_service();
  void install_ipc_gate(Dispatcher* dispatcher);
  void add_setup_step(SetupStep step);
  // The context built on the context thread: configuration and packaged assets.
  void build(AppContext context);
  // Runs the event loop; answers the exit status.
  int run();

  // ---- setup steps the shell provides ----
  std::expected<void, std::string> hide_main_menu_bar();
  // Registers "CommandOrControl+Shift+K"; a failure is recorded and announced, never returned.
  void register_global_shortcut();
  void listen_lifecycle_answers();
  // The window shows the colour kept in `file` until the page paints, and follows the theme the
  // page applies (the event "window-paper"), keeping it there for the next start. Called before
  // run().
  void keep_window_paper(std::filesystem::path file);

  // ---- ShellServices ----
  std::expected<void, std::string> emit_to_main(std::string_view event,
                                                std::string payload_json) override;
  std::uint64_t listen(std::string event, EventHub::NativeHandler handler) override;
  void listen_page(std::string event, std::uint64_t id) override;
  void unlisten_page(std::uint64_t id) override;
  std::expected<void, std::string> create_child_web_view(ChildWebViewOptions options) override;
  bool child_web_view_exists(std::string_view label) override;
  std::expected<void, std::string> navigate_child(std::string_view label, std::string url) override;
  std::expected<void, std::string> show_child(std::string_view label, bool visible) override;
  std::expected<void, std::string> set_child_position(std::string_view label, double x,
                                                      double y) override;
  std::expected<void, std::string> set_child_size(std::string_view label, double width,
                                                  double height) override;
  std::expected<void, std::string> close_child(std::string_view label) override;
  std::expected<std::string, std::string> cookies_for_url(std::string url) override;
  std::expected<void, std::string> run_script(std::string_view label, std::string script) override;
  void evaluate_script_then(
      std::string_view label, std::string script,
      std::function<void(std::expected<std::string, std::string>)> done) override;
  std::expected<std::string, std::string> evaluate_script(std::string_view label,
                                                          std::string script,
                                                          std::chrono::milliseconds timeout,
                                                          std::string timeout_message) override;
  std::expected<std::vector<std::string>, std::string> choose_files(
      FileDialogOptions options) override;
  std::expected<void, std::string> reveal_in_file_manager(std::string path) override;
  std::expected<void, std::string> open_url(std::string url) override;
  std::expected<void, std::string> start_window_drag() override;
  std::expected<void, std::string> start_new_instance() override;
  void exit_now(int code) override;
  std::string web_engine_version() override;
  std::expected<void, std::string> register_service(std::string name,
                                                    ServiceHandler handler) override;
  bool main_window_exists() override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavlo::app
