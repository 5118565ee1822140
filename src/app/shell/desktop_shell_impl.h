#pragma once
// The state of the desktop shell and the toolkit code shared by its files (shell-private):
//   desktop_shell.cpp  start-up, run, the lifecycle verdicts and the ShellServices operations
//   main_window.cpp    the window "main": its web view, the bridge's messages and the menu
//   web_views.cpp      the custom schemes and the child web views
//   e2e_hooks.cpp      switches for tests and measurements (builds with TAVLO_E2E_HOOKS)
// Everything here runs on the GUI thread unless it says otherwise.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/lifecycle/event_hub.h"
#include "app/lifecycle/service_registry.h"
#include "app/shell/desktop_shell.h"
#include "app/shell/glib_owners.h"
#include "app/state/lifecycle_gate.h"
#include "app/state/managed_states.h"

namespace tavlo::app {

// A child web view inside the window "main" and the options it was made with.
struct ChildView {
  ChildWebViewOptions options;
  WebKitWebView* view = nullptr;  // owned by the overlay of "main"
};

// The JSON text of a string.
std::string json_string(std::string_view text);

// Every web view of the window (the UI and the embedded browser) renders the same way: on a
// machine without a GPU render node, without accelerated compositing.
void composite_in_software_without_gpu(WebKitWebView* view);

// The navigation that a policy decision of a web view asks about, and its address.
struct Navigation {
  WebKitNavigationAction* action;
  std::string url;
};
inline Navigation navigation_of(WebKitPolicyDecision* decision) {
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  return {action, webkit_uri_request_get_uri(webkit_navigation_action_get_request(action))};
}

struct DesktopShell::Impl {
  using Clock = std::chrono::steady_clock;
  using Task = std::move_only_function<void()>;

  DesktopShell* self = nullptr;
  bool gtk_ok = false;
  std::thread::id main_thread = std::this_thread::get_id();

  std::shared_ptr<StateRegistry> states;
  std::shared_ptr<LifecycleGate> gate;
  std::shared_ptr<GlobalShortcutStatus> shortcut_status;
  std::shared_ptr<AutoSyncCoordinator> auto_sync;
  EventHub hub;
  ServiceRegistry services;
  Dispatcher* dispatcher = nullptr;
  std::optional<AppContext> context;
  std::vector<std::pair<std::string, SchemeHandler>> schemes;
  std::vector<SetupStep> setup;
  bool want_menu = false;
  bool shortcut_service = false;
  bool keybinder_ready = false;

  // Toolkit objects: the web context is the process's default, the widgets belong to the
  // window, which GTK owns until it is destroyed.
  WebKitWebContext* web_context = nullptr;
  GtkWidget* window = nullptr;
  GtkWidget* menubar = nullptr;
  GtkWidget* overlay = nullptr;
  WebKitWebView* main_view = nullptr;
  std::map<std::string, std::unique_ptr<ChildView>, std::less<>> children;
  int exit_status = 0;
  // Where the window's colour before the page paints is kept (empty: the toolkit's default), and
  // the style that gives the window that colour.
  std::filesystem::path paper_file;
  glib::Object<GtkCssProvider> paper_style;
  std::string bridge_token;  // random per run; known only to the bridge of "main"

  // ---- threads ----
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }

  // Runs `task` on the GUI thread: at once when called there inside the event loop, later
  // otherwise.
  static void post_to_main(Task task) {
    auto* box = new Task(std::move(task));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<Task*>(p))();
          return G_SOURCE_REMOVE;
        },
        box, [](gpointer p) { delete static_cast<Task*>(p); });
  }

  // Runs `fn` on the GUI thread and waits for its result there.
  template <class F>
  auto on_main(F fn) -> decltype(fn()) {
    if (on_main_thread()) return fn();
    using R = decltype(fn());
    std::packaged_task<R()> task(std::move(fn));
    auto result = task.get_future();
    post_to_main([&task] { task(); });
    return result.get();
  }

  // ---- events (desktop_shell.cpp) ----
  // Native listeners first, then the page's.
  void deliver_event(const std::string& event, const std::string& payload_json);
  std::expected<void, std::string> emit(std::string_view event, std::string payload_json);

  // ---- close and quit (desktop_shell.cpp) ----
  bool ui_listens() const { return hub.page_listens(kGuardTransitionEvent); }
  // True: let the close or exit happen.
  bool apply_verdict(std::expected<GateVerdict, std::string> verdict, LifecycleRequest request);
  bool ask_user_to_go_ahead(LifecycleRequest request);
  void quit_loop(int code);
  void request_exit(int code);

  // ---- the window "main" (main_window.cpp) ----
  void create_main_window();
  // Paints the window and the web view's own background (shown before the page paints) in
  // `colour` ("#rrggbb"). GUI thread.
  void paint_window(const std::string& colour);
  GtkWidget* build_menu_bar(GtkAccelGroup* accel);
  void on_menu_event(std::string_view id);
  void editing_command(const char* command);
  void shortcut_failed(std::string message);
  static void on_global_shortcut(const char*, void* data);

  // ---- schemes and child web views (web_views.cpp) ----
  void register_schemes();
  WebKitWebView* find_view(std::string_view label);
  // The script world of a child view, or null for the page's own world.
  const char* script_world_of(std::string_view label) const;
  std::expected<void, std::string> create_child(ChildWebViewOptions options);
  static void place_child(ChildView* child, double x, double y);
  static void size_child(ChildView* child, double width, double height);
  // The overlay's "get-child-position": a child view's exact rectangle.
  static gboolean on_overlay_child_position(GtkOverlay* overlay, GtkWidget* widget,
                                            GdkRectangle* out, gpointer data);
};

}  // namespace tavlo::app
