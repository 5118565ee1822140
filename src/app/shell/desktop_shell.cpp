#include "app/shell/desktop_shell.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <keybinder.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "app/commands/dispatcher.h"
#include "app/commands/ipc_gate.h"
#include "app/config/permission_tables.h"
#include "app/config/ui_addresses.h"
#include "app/lifecycle/app_menu.h"
#include "app/shell/bridge_script.h"
#include "app/state/managed_states.h"
#include "records/json/text_reader.h"
#include "records/json/writer.h"

namespace tavlo::app {

namespace json = records::json;

namespace {

// True when the machine has a GPU render node (/dev/dri/renderD*).
bool has_gpu_render_node() {
  GDir* dir = g_dir_open("/dev/dri", 0, nullptr);
  if (dir == nullptr) return false;
  bool found = false;
  while (const char* name = g_dir_read_name(dir)) {
    if (g_str_has_prefix(name, "renderD")) {
      found = true;
      break;
    }
  }
  g_dir_close(dir);
  return found;
}

using Clock = std::chrono::steady_clock;
using Task = std::move_only_function<void()>;

constexpr std::string_view kGlobalShortcut = "CommandOrControl+Shift+K";
constexpr std::string_view kShortcutUnavailableEvent = "editor-session:global-shortcut-unavailable";

std::string json_string(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

const std::string* string_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->is_string() ? &m->as_string() : nullptr;
}

bool is_local_ui(std::string_view url) {
  return url.starts_with(kPackagedUiAddress) || url.starts_with(kAlphaUiAddress);
}

std::string take_gerror(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

struct ChildView {
  ChildWebViewOptions options;
  WebKitWebView* view = nullptr;
};

}  // namespace

struct DesktopShell::Impl {
  DesktopShell* self = nullptr;
  bool gtk_ok = false;
  std::thread::id main_thread = std::this_thread::get_id();
  Clock::time_point started = Clock::now();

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
  ShellTestHooks hooks;
  bool want_menu = false;
  bool shortcut_service = false;
  bool keybinder_ready = false;

  WebKitWebContext* web_context = nullptr;
  GtkWidget* window = nullptr;
  GtkWidget* menubar = nullptr;
  GtkWidget* overlay = nullptr;
  WebKitWebView* main_view = nullptr;
  std::map<std::string, std::unique_ptr<ChildView>, std::less<>> children;
  bool first_paint_done = false;
  int exit_status = 0;
  std::mutex report_mutex;
  std::string bridge_token;  // random per run; known only to the bridge of "main"

  void trace(const char* phase) {
    if (!hooks.trace_startup) return;
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    std::fprintf(stderr, "tavlo: %s %.1f ms after start\n", phase, ms);
  }

  // ---- threads ----
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }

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

  void report(std::string_view line) {
    if (hooks.e2e_report.empty()) return;
    std::lock_guard<std::mutex> lock(report_mutex);
    std::ofstream out(hooks.e2e_report, std::ios::app);
    out << line << '\n';
  }

  // ---- events ----
  // On the GUI thread: native listeners first, then the page's.
  void deliver_event(const std::string& event, const std::string& payload_json) {
    for (auto& handler : hub.native_handlers(event)) handler(payload_json);
    if (main_view && hub.page_listens(event)) {
      std::string script = "window." + std::string(kBridgeDispatchFunction) + "&&window." +
                           std::string(kBridgeDispatchFunction) + "(" + json_string(event) + "," +
                           payload_json + ")";
      webkit_web_view_evaluate_javascript(main_view, script.c_str(),
                                          static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    }
  }

  std::expected<void, std::string> emit(std::string_view event, std::string payload_json) {
    if (!is_valid_event_name(event)) return std::unexpected(illegal_event_name_message(event));
    post_to_main(
        [this, e = std::string(event), p = std::move(payload_json)] { deliver_event(e, p); });
    return {};
  }

  // ---- lifecycle ----
  bool ui_listens() const { return hub.page_listens(kGuardTransitionEvent); }

  bool ask_user_to_go_ahead(LifecycleRequest request) {
    GtkWidget* dialog = gtk_message_dialog_new(
        window ? GTK_WINDOW(window) : nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
        GTK_BUTTONS_NONE, "%s",
        request == LifecycleRequest::close ? "Close Tavlo anyway?" : "Quit Tavlo anyway?");
    gtk_message_dialog_format_secondary_text(
        GTK_MESSAGE_DIALOG(dialog), "%s",
        "The workspace has not finished saving for 10 seconds. Unsaved changes may be lost.");
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Keep Open", GTK_RESPONSE_CANCEL,
                           request == LifecycleRequest::close ? "_Close Anyway" : "_Quit Anyway",
                           GTK_RESPONSE_ACCEPT, nullptr);
    const int answer = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    if (answer != GTK_RESPONSE_ACCEPT) return false;
    (void)gate->abandon_pending();
    return true;
  }

  // True: let it happen.
  bool apply_verdict(std::expected<GateVerdict, std::string> verdict, LifecycleRequest request) {
    if (!verdict) {
      // A poisoned gate cannot keep the user from leaving.
      std::fprintf(stderr, "%s\n", verdict.error().c_str());
      return true;
    }
    static constexpr const char* kNames[] = {"proceed", "hold", "hold_and_ask_ui", "ask_user"};
    report(std::string("native ") + std::string(lifecycle_request_name(request)) + "-verdict " +
           kNames[static_cast<int>(*verdict)]);
    switch (*verdict) {
      case GateVerdict::proceed:
        return true;
      case GateVerdict::hold:
        return false;
      case GateVerdict::hold_and_ask_ui:
        (void)emit(kGuardTransitionEvent, guard_transition_payload(request));
        return false;
      case GateVerdict::ask_user:
        return ask_user_to_go_ahead(request);
    }
    return false;
  }

  void quit_loop(int code) {
    exit_status = code;
    report("native exit " + std::to_string(code));
    if (gtk_main_level() > 0) gtk_main_quit();
  }

  void request_exit(int code) {
    const bool proceed =
        apply_verdict(gate->on_exit_requested(window != nullptr, ui_listens(), Clock::now()),
                      LifecycleRequest::quit);
    if (proceed) quit_loop(code);
  }

  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    const bool proceed = impl->apply_verdict(
        impl->gate->on_close_requested(kMainWindowLabel, impl->ui_listens(), Clock::now()),
        LifecycleRequest::close);
    return proceed ? FALSE : TRUE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    impl->window = nullptr;
    impl->main_view = nullptr;
    impl->menubar = nullptr;
    impl->overlay = nullptr;
    impl->children.clear();
    impl->hub.clear_page_listeners();
    impl->request_exit(0);  // no window "main": the exit goes ahead
  }

  static void on_active_changed(GObject* object, GParamSpec*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    const bool active = gtk_window_is_active(GTK_WINDOW(object));
    using Kind = AutoSyncCoordinator::Signal::Kind;
    (void)impl->auto_sync->signal({Kind::foreground, active});
    if (active) (void)impl->auto_sync->signal({Kind::exchange_now, true});
  }

  // ---- schemes ----
  static void finish_scheme_request(WebKitURISchemeRequest* request, const AssetResponse& r) {
    GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : r.headers) {
      if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
        webkit_uri_scheme_response_set_content_type(response, value.c_str());
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  struct SchemeEntry {
    Impl* impl;
    SchemeHandler handler;
  };

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* entry = static_cast<SchemeEntry*>(data);
    SchemeRequest req{webkit_uri_scheme_request_get_uri(request),
                      webkit_uri_scheme_request_get_http_method(request)
                          ? webkit_uri_scheme_request_get_http_method(request)
                          : "GET"};
    g_object_ref(request);
    auto answered = std::make_shared<std::atomic<bool>>(false);
    entry->handler(req, [request, answered](AssetResponse response) {
      if (answered->exchange(true)) return;  // only the first answer counts
      post_to_main([request, r = std::move(response)] {
        finish_scheme_request(request, r);
        g_object_unref(request);
      });
    });
  }

  // ---- the bridge ----
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* message,
                                    WebKitScriptMessageReply* reply, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    JSCContext* ctx = jsc_value_get_context(message);
    if (!jsc_value_is_string(message)) {
      webkit_script_message_reply_return_error_message(reply, "Invalid message");
      return TRUE;
    }
    char* raw = jsc_value_to_string(message);
    std::string text = raw;
    g_free(raw);
    // "{token}\n{command}\n{args}". Without the bridge's token the call comes from a frame
    // that is not the application's page, and it carries no admitted address.
    const std::size_t first = text.find('\n');
    const std::size_t second = first == std::string::npos ? first : text.find('\n', first + 1);
    const bool from_bridge =
        first != std::string::npos && text.compare(0, first, impl->bridge_token) == 0;
    std::string command, args = "null";
    if (first == std::string::npos) {
      command = text;
    } else if (second == std::string::npos) {
      command = text.substr(first + 1);
    } else {
      command = text.substr(first + 1, second - first - 1);
      args = text.substr(second + 1);
    }
    if (!from_bridge) {
      // Old-style or foreign messages: the whole text up to the first line break is the name.
      command = text.substr(0, first);
      args = first == std::string::npos ? "null" : text.substr(first + 1);
    }
    const char* page = impl->main_view ? webkit_web_view_get_uri(impl->main_view) : nullptr;
    std::string frame_url = from_bridge && page ? page : "";

    webkit_script_message_reply_ref(reply);
    g_object_ref(ctx);
    Responder responder([reply, ctx](CommandAnswer answer) {
      post_to_main([reply, ctx, a = std::move(answer)] {
        const std::string out = a ? "1" + *a : "0" + a.error();
        JSCValue* value = jsc_value_new_string(ctx, out.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
        webkit_script_message_reply_unref(reply);
        g_object_unref(ctx);
      });
    });
    impl->handle_call(std::move(command), args, std::move(frame_url), std::move(responder));
    return TRUE;
  }

  void handle_call(std::string command, std::string_view args_json, std::string frame_url,
                   Responder responder) {
    auto args = json::parse(args_json);
    if (!args) {
      responder.reject("invalid args for command `" + command + "`: " + args.error().text());
      return;
    }
    if (auto service = split_service_command(command)) {
      const ExecutionContext where =
          is_local_ui(frame_url) ? ExecutionContext::local : ExecutionContext::remote;
      if (!is_service_command_allowed(command, kMainWindowLabel, where)) {
        responder.reject(service_not_allowed_message(command));
        return;
      }
      handle_service(std::string(service->first), std::string(service->second), command,
                     std::move(*args), std::move(responder));
      return;
    }
    CommandCall call{std::string(kMainWindowLabel), std::move(frame_url), std::move(command),
                     std::move(*args), std::move(responder)};
    if (!dispatcher) {
      call.responder.reject(command_not_found_message(call.command));
      return;
    }
    handle_ipc_call(*dispatcher, std::move(call));
  }

  void handle_service(std::string service, std::string command, const std::string& full,
                      json::Value args, Responder responder);

  // ---- web views ----
  static gboolean on_main_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                        WebKitPolicyDecisionType type, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const std::string url =
        webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        (is_local_ui(url) || url == "about:blank" || url == "about:srcdoc")) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    // Links leave "main" only through the opener, within its scope; everything else (dropped
    // files, other schemes) is refused.
    if (webkit_navigation_action_is_user_gesture(action) && opener_url_allowed(url))
      (void)impl->self->open_url(url);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    const auto type = webkit_script_dialog_get_dialog_type(dialog);
    if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
    GtkWidget* box = gtk_message_dialog_new(
        impl->window ? GTK_WINDOW(impl->window) : nullptr, GTK_DIALOG_MODAL,
        type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION,
        type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_BUTTONS_OK : GTK_BUTTONS_OK_CANCEL, "%s",
        webkit_script_dialog_get_message(dialog));
    const int answer = gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
    if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM)
      webkit_script_dialog_confirm_set_confirmed(dialog, answer == GTK_RESPONSE_OK);
    return TRUE;
  }

  static void on_main_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    // A new document starts without listeners: the old page's died with it.
    if (event == WEBKIT_LOAD_COMMITTED) {
      impl->hub.clear_page_listeners();
      impl->trace("load committed");
    }
    if (event == WEBKIT_LOAD_FINISHED && !impl->first_paint_done) {
      impl->first_paint_done = true;
      impl->trace("load finished");
      impl->wait_for_first_paint();
    }
  }

  static gboolean on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                            gpointer data) {
    static_cast<Impl*>(data)->hub.clear_page_listeners();
    return FALSE;
  }

  void wait_for_first_paint();
  void after_first_paint();
  void take_screenshot();
  void install_e2e_hooks();

  WebKitWebView* find_view(std::string_view label) {
    if (label == kMainWindowLabel) return main_view;
    auto it = children.find(label);
    return it == children.end() ? nullptr : it->second->view;
  }

  static gboolean on_child_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type, gpointer data) {
    auto* child = static_cast<ChildView*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const std::string url =
        webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const bool allowed = !child->options.navigation_policy || child->options.navigation_policy(url);
    if (allowed && type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // The embedded browser has no second window: the page opens in the view itself.
      webkit_web_view_load_uri(child->view, url.c_str());
      webkit_policy_decision_ignore(decision);
    } else if (allowed) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  static void on_child_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* child = static_cast<ChildView*>(data);
    if (event == WEBKIT_LOAD_FINISHED && child->options.on_page_loaded)
      child->options.on_page_loaded();
  }

  std::expected<void, std::string> create_child(ChildWebViewOptions options) {
    if (!window || !overlay) return std::unexpected(std::string("Main window is unavailable"));
    if (children.contains(options.label))
      return std::unexpected("a webview with label `" + options.label + "` already exists");
    auto child = std::make_unique<ChildView>();
    child->options = std::move(options);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (!child->options.init_script.empty()) {
      WebKitUserScript* script = webkit_user_script_new(
          child->options.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
    }
    child->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                               "user-content-manager", content, nullptr));
    g_object_unref(content);
    ChildView* raw = child.get();
    g_signal_connect(child->view, "decide-policy", G_CALLBACK(on_child_decide_policy), raw);
    g_signal_connect(child->view, "load-changed", G_CALLBACK(on_child_load_changed), raw);
    GtkWidget* widget = GTK_WIDGET(child->view);
    gtk_widget_set_halign(widget, GTK_ALIGN_START);
    gtk_widget_set_valign(widget, GTK_ALIGN_START);
    place_child(raw, raw->options.x, raw->options.y);
    size_child(raw, raw->options.width, raw->options.height);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), widget);
    gtk_widget_show(widget);
    if (!raw->options.url.empty()) webkit_web_view_load_uri(raw->view, raw->options.url.c_str());
    children.emplace(raw->options.label, std::move(child));
    return {};
  }

  static void place_child(ChildView* child, double x, double y) {
    gtk_widget_set_margin_start(GTK_WIDGET(child->view), static_cast<int>(x));
    gtk_widget_set_margin_top(GTK_WIDGET(child->view), static_cast<int>(y));
  }
  static void size_child(ChildView* child, double width, double height) {
    gtk_widget_set_size_request(GTK_WIDGET(child->view), static_cast<int>(width),
                                static_cast<int>(height));
  }

  // ---- window, menu, shortcut ----
  void create_main_window();
  GtkWidget* build_menu_bar(GtkAccelGroup* accel);
  void on_menu_event(std::string_view id) {
    if (auto event = menu_event_for(id)) (void)emit(*event, "null");
  }
  void editing_command(const char* command) {
    if (main_view) webkit_web_view_execute_editing_command(main_view, command);
  }
  void shortcut_failed(std::string message) {
    if (auto recorded = shortcut_status->record(message); !recorded)
      std::fprintf(stderr, "%s\n", recorded.error().c_str());
    (void)emit(kShortcutUnavailableEvent, json_string(message));
  }
  static void on_global_shortcut(const char*, void* data) {
    auto* impl = static_cast<Impl*>(data);
    if (!impl->window) return;
    gtk_widget_show(impl->window);
    gtk_window_deiconify(GTK_WINDOW(impl->window));
    gtk_window_present(GTK_WINDOW(impl->window));
  }
};

// ---------------------------------------------------------------------------------------------
// Shell services the UI invokes

void DesktopShell::Impl::handle_service(std::string service, std::string command,
                                        const std::string& full, json::Value args,
                                        Responder responder) {
  auto resolve_null = [](Responder& r) { r.resolve("null"); };
  if (service == "event") {
    const std::string* event = string_member(args, "event");
    if (!event || !is_valid_event_name(*event)) {
      responder.reject(illegal_event_name_message(event ? *event : ""));
      return;
    }
    if (command == "listen") {
      const json::Value* handler = args.find("handler");
      if (!handler || handler->type() != json::Value::Type::unsigned_integer) {
        responder.reject("invalid args `handler` for command `listen`");
        return;
      }
      hub.listen_page(*event, handler->as_unsigned());
      responder.resolve(std::to_string(handler->as_unsigned()));
    } else if (command == "unlisten") {
      const json::Value* id = args.find("eventId");
      if (id && id->type() == json::Value::Type::unsigned_integer)
        hub.unlisten_page(id->as_unsigned());
      resolve_null(responder);
    } else if (command == "emit" || command == "emit_to") {
      const json::Value* payload = args.find("payload");
      deliver_event(*event, payload ? json::to_text(*payload) : "null");
      resolve_null(responder);
    } else {
      responder.reject(full + " is not supported by this shell");
    }
    return;
  }
  if (service == "app") {
    if (command == "version") return responder.resolve(json_string(kVersion));
    if (command == "name") return responder.resolve(json_string(kProductName));
    if (command == "identifier") return responder.resolve(json_string(kIdentifier));
    if (command == "shell_version" || command == kShellVersionCommand) {
      const std::string v = std::to_string(webkit_get_major_version()) + "." +
                            std::to_string(webkit_get_minor_version()) + "." +
                            std::to_string(webkit_get_micro_version());
      return responder.resolve(json_string(v));
    }
    if (command == "supports_multiple_windows") return responder.resolve("false");
    if (command == "bundle_type") return responder.resolve("null");
    return resolve_null(responder);  // register_listener, remove_listener
  }
  if (service == "dialog" && command == "open") {
    FileDialogOptions options;
    const json::Value* o = args.find("options");
    if (o && o->is_object()) {
      if (const json::Value* d = o->find("directory"); d && d->is_bool())
        options.directory = d->as_bool();
      if (const json::Value* m = o->find("multiple"); m && m->is_bool())
        options.multiple = m->as_bool();
      if (const std::string* t = string_member(*o, "title")) options.title = *t;
      if (const std::string* p = string_member(*o, "defaultPath")) options.default_path = *p;
    }
    // Out of the message handler: the dialog runs a loop of its own.
    post_to_main([this, options = std::move(options), r = std::move(responder)]() mutable {
      auto chosen = self->choose_files(options);
      if (!chosen) return r.reject(chosen.error());
      if (chosen->empty()) return r.resolve("null");
      if (!options.multiple) return r.resolve(json_string(chosen->front()));
      json::Array paths;
      for (auto& p : *chosen) paths.emplace_back(std::move(p));
      r.resolve(json::to_text(json::Value(std::move(paths))));
    });
    return;
  }
  if (service == "opener") {
    if (command == "open_url") {
      const std::string* url = string_member(args, "url");
      if (!url) return responder.reject("invalid args `url` for command `open_url`");
      auto opened = self->open_url(*url);
      return opened ? resolve_null(responder) : responder.reject(opened.error());
    }
    if (command == "reveal_item_in_dir") {
      const json::Value* paths = args.find("paths");
      const std::string* path = string_member(args, "path");
      std::string target = path ? *path : "";
      if (!path && paths && paths->is_array() && !paths->as_array().empty() &&
          paths->as_array().front().is_string())
        target = paths->as_array().front().as_string();
      if (target.empty())
        return responder.reject("invalid args `path` for command `reveal_item_in_dir`");
      auto shown = self->reveal_in_file_manager(target);
      return shown ? resolve_null(responder) : responder.reject(shown.error());
    }
  }
  if (service == "window" && command == "start_dragging") {
    if (!window) return responder.reject("Main window is unavailable");
    GdkDisplay* display = gtk_widget_get_display(window);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(window), 1, x, y, GDK_CURRENT_TIME);
    return resolve_null(responder);
  }
  if (service == "process" && command == "restart") {
    char* argv[] = {const_cast<char*>("/proc/self/exe"), nullptr};
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error))
      return responder.reject(take_gerror(error));
    resolve_null(responder);
    post_to_main([this] { quit_loop(0); });
    return;
  }
  if (service == "resources" && command == "close") return resolve_null(responder);
  if (service == "updater") {
    // No update feed is built into this program: there is never an update to offer.
    if (command == "check") return resolve_null(responder);
    return responder.reject("No update is available");
  }
  if (auto handler = services.find(service)) {
    (*handler)(command, args, std::move(responder));
    return;
  }
  responder.reject(full + " is not supported by this shell");
}

// ---------------------------------------------------------------------------------------------
// Window and menu

GtkWidget* DesktopShell::Impl::build_menu_bar(GtkAccelGroup* accel) {
  GtkWidget* bar = gtk_menu_bar_new();
  for (const SubmenuSpec& sub : app_menu_spec()) {
    GtkWidget* top = gtk_menu_item_new_with_mnemonic(mnemonic_label(sub.label).c_str());
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    for (const MenuItemSpec& item : sub.items) {
      if (item.kind == MenuItemKind::separator) {
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
        continue;
      }
      GtkWidget* w = gtk_menu_item_new_with_mnemonic(mnemonic_label(item.label).c_str());
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
      using Fn = void (*)(GtkMenuItem*, gpointer);
      Fn fn = nullptr;
      switch (item.kind) {
        case MenuItemKind::about:
          fn = [](GtkMenuItem*, gpointer d) {
            auto* impl = static_cast<Impl*>(d);
            gtk_show_about_dialog(impl->window ? GTK_WINDOW(impl->window) : nullptr, "program-name",
                                  "Tavlo", nullptr);
          };
          break;
        case MenuItemKind::quit:
          fn = [](GtkMenuItem*, gpointer d) { static_cast<Impl*>(d)->request_exit(0); };
          break;
        case MenuItemKind::custom: {
          // The accelerator belongs to the window, not to the item, so that it fires exactly
          // once whether or not the menu bar is shown; the item only displays it.
          if (auto parsed = parse_accelerator(item.accelerator)) {
            guint key = 0;
            GdkModifierType mods{};
            gtk_accelerator_parse(toolkit_accelerator_name(*parsed).c_str(), &key, &mods);
            key = gdk_keyval_to_lower(key);
            if (key != 0) {
              gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(w))), key, mods);
              GClosure* closure = g_cclosure_new(
                  G_CALLBACK(+[](GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer d) {
                    static_cast<Impl*>(d)->on_menu_event(kWorkspaceBackId);
                    return TRUE;
                  }),
                  this, nullptr);
              gtk_accel_group_connect(accel, key, mods, GTK_ACCEL_VISIBLE, closure);
            }
          }
          fn = [](GtkMenuItem*, gpointer d) {
            static_cast<Impl*>(d)->on_menu_event(kWorkspaceBackId);
          };
          break;
        }
        case MenuItemKind::undo:
          fn = [](GtkMenuItem*, gpointer d) {
            static_cast<Impl*>(d)->editing_command(WEBKIT_EDITING_COMMAND_UNDO);
          };
          break;
        case MenuItemKind::redo:
          fn = [](GtkMenuItem*, gpointer d) {
            static_cast<Impl*>(d)->editing_command(WEBKIT_EDITING_COMMAND_REDO);
          };
          break;
        case MenuItemKind::cut:
          fn = [](GtkMenuItem*, gpointer d) {
            static_cast<Impl*>(d)->editing_command(WEBKIT_EDITING_COMMAND_CUT);
          };
          break;
        case MenuItemKind::copy:
          fn = [](GtkMenuItem*, gpointer d) {
            static_cast<Impl*>(d)->editing_command(WEBKIT_EDITING_COMMAND_COPY);
          };
          break;
        case MenuItemKind::paste:
          fn = [](GtkMenuItem*, gpointer d) {
            static_cast<Impl*>(d)->editing_command(WEBKIT_EDITING_COMMAND_PASTE);
          };
          break;
        case MenuItemKind::select_all:
          fn = [](GtkMenuItem*, gpointer d) {
            static_cast<Impl*>(d)->editing_command(WEBKIT_EDITING_COMMAND_SELECT_ALL);
          };
          break;
        case MenuItemKind::minimize:
          fn = [](GtkMenuItem*, gpointer d) {
            auto* impl = static_cast<Impl*>(d);
            if (impl->window) gtk_window_iconify(GTK_WINDOW(impl->window));
          };
          break;
        case MenuItemKind::maximize:
          fn = [](GtkMenuItem*, gpointer d) {
            auto* impl = static_cast<Impl*>(d);
            if (!impl->window) return;
            if (gtk_window_is_maximized(GTK_WINDOW(impl->window))) {
              gtk_window_unmaximize(GTK_WINDOW(impl->window));
            } else {
              gtk_window_maximize(GTK_WINDOW(impl->window));
            }
          };
          break;
        case MenuItemKind::separator:
          break;
      }
      if (fn) g_signal_connect(w, "activate", G_CALLBACK(fn), this);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  return bar;
}

void DesktopShell::Impl::create_main_window() {
  const WindowConfig* config = nullptr;
  for (const auto& w : context->config.windows)
    if (w.label == kMainWindowLabel) config = &w;
  const std::string title = config ? config->title : std::string(kProductName);
  const int width = config ? static_cast<int>(config->width) : 800;
  const int height = config ? static_cast<int>(config->height) : 600;
  std::string url = config ? config->url : "index.html";
  if (url.find("://") == std::string::npos)
    url = std::string(kPackagedUiAddress) + (url.starts_with('/') ? url.substr(1) : url);
  if (hooks.start_url.starts_with(kPackagedUiAddress) ||
      hooks.start_url.starts_with(kAlphaUiAddress))
    url = hooks.start_url;

  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  const WindowIcon& icon = context->default_window_icon;
  if (icon.width > 0 && icon.rgba.size() == std::size_t{icon.width} * icon.height * 4) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
        icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
        static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
    g_object_unref(pixbuf);
  }
  GtkAccelGroup* accel = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(window), accel);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  if (want_menu) {
    menubar = build_menu_bar(accel);
    gtk_box_pack_start(GTK_BOX(box), menubar, FALSE, FALSE, 0);
  }
  g_object_unref(accel);

  char* token = g_uuid_string_random();
  bridge_token = token;
  g_free(token);
  std::string bridge = kBridgeScript;
  bridge.replace(bridge.find(kBridgeTokenPlaceholder), kBridgeTokenPlaceholder.size(),
                 bridge_token);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  for (const char* source : {bridge.c_str(), static_cast<const char*>(kOpenerScript)}) {
    WebKitUserScript* script =
        webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content, std::string(kBridgeHandlerName).c_str(), nullptr);
  g_signal_connect(content, "script-message-with-reply-received", G_CALLBACK(on_script_message),
                   this);

  main_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                           "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(main_view);
  webkit_settings_set_enable_developer_extras(settings, g_getenv("TAVLO_DEVTOOLS") != nullptr);
  // Without a GPU, accelerated compositing runs through a software GL renderer and costs more
  // than it saves: the first paint alone takes several hundred milliseconds longer.
  if (!has_gpu_render_node())
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (!hooks.e2e_script.empty())
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  g_signal_connect(main_view, "decide-policy", G_CALLBACK(on_main_decide_policy), this);
  g_signal_connect(main_view, "load-changed", G_CALLBACK(on_main_load_changed), this);
  g_signal_connect(main_view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                   this);
  g_signal_connect(main_view, "script-dialog", G_CALLBACK(on_script_dialog), this);

  overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(main_view));
  gtk_box_pack_start(GTK_BOX(box), overlay, TRUE, TRUE, 0);

  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), this);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window, "notify::is-active", G_CALLBACK(on_active_changed), this);

  trace("web view created");
  webkit_web_view_load_uri(main_view, url.c_str());
  gtk_widget_show_all(window);
  trace("window shown");
}

// ---------------------------------------------------------------------------------------------
// First paint, screenshot and end-to-end hooks

void DesktopShell::Impl::wait_for_first_paint() {
  // Two animation frames after the load: the first frame of the page has been painted.
  static const char kBody[] =
      "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return 1;";
  webkit_web_view_call_async_javascript_function(
      main_view, kBody, -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        JSCValue* v =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (v) g_object_unref(v);
        if (error) g_error_free(error);
        static_cast<Impl*>(data)->after_first_paint();
      },
      this);
}

void DesktopShell::Impl::after_first_paint() {
  if (hooks.trace_startup) {
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::fprintf(stderr, "tavlo: first paint %.1f ms after start (realtime %lld.%09ld)\n", ms,
                 static_cast<long long>(now.tv_sec), now.tv_nsec);
  }
  if (!hooks.screenshot.empty()) take_screenshot();
  if (hooks.exit_after_first_paint) {
    quit_loop(0);
    return;
  }
  if (!hooks.e2e_script.empty() && main_view) {
    std::ifstream in(hooks.e2e_script);
    std::string script((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    webkit_web_view_evaluate_javascript(main_view, script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
}

void DesktopShell::Impl::take_screenshot() {
  if (!window) return;
  while (gtk_events_pending()) gtk_main_iteration();
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(gdk_window, 0, 0, gdk_window_get_width(gdk_window),
                                                 gdk_window_get_height(gdk_window));
  if (!pixbuf) {
    std::fprintf(stderr, "tavlo: screenshot failed: the window has no pixels\n");
    return;
  }
  GError* error = nullptr;
  if (!gdk_pixbuf_save(pixbuf, hooks.screenshot.c_str(), "png", &error, nullptr))
    std::fprintf(stderr, "tavlo: screenshot failed: %s\n", take_gerror(error).c_str());
  g_object_unref(pixbuf);
}

void DesktopShell::Impl::install_e2e_hooks() {
  hub.listen("e2e:report",
             [this](std::string_view payload) { report("page " + std::string(payload)); });
  hub.listen("e2e:ping", [this](std::string_view payload) {
    // Native events come from any thread; this one from a thread of its own.
    std::thread([this, p = std::string(payload)] {
      (void)self->emit_to_main("e2e:pong", p);
    }).detach();
  });
  hub.listen("e2e:request-close", [this](std::string_view) {
    post_to_main([this] {
      if (window) gtk_window_close(GTK_WINDOW(window));
    });
  });
  hub.listen("e2e:press-back-accelerator", [this](std::string_view) {
    post_to_main([this] {
      if (!window) return;
      GdkDisplay* display = gtk_widget_get_display(window);
      GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
      event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
      event->key.send_event = TRUE;
      event->key.time = GDK_CURRENT_TIME;
      event->key.state = GDK_CONTROL_MASK;
      event->key.keyval = GDK_KEY_w;
      GdkKeymapKey* keys = nullptr;
      gint n = 0;
      if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), GDK_KEY_w, &keys,
                                            &n) &&
          n > 0)
        event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
      g_free(keys);
      gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
      gtk_main_do_event(event);
      gdk_event_free(event);
    });
  });
  hub.listen("e2e:open-foreign-child", [this](std::string_view) {
    post_to_main([this] {
      ChildWebViewOptions options;
      options.url = "";
      options.navigation_policy = [this](const std::string& url) {
        constexpr std::string_view kReport = "tavlo-e2e://report?";
        if (url.starts_with(kReport)) {
          char* decoded = g_uri_unescape_string(url.c_str() + kReport.size(), nullptr);
          (void)emit("e2e:child-report", decoded ? decoded : "null");
          g_free(decoded);
          return false;
        }
        return url.starts_with("http:") || url.starts_with("https:");
      };
      if (auto made = create_child(std::move(options)); !made) {
        (void)emit("e2e:child-report", json_string(made.error()));
        return;
      }
      static const char kPage[] = R"HTML(<!doctype html><title>foreign</title><script>
        const result = {bridge: typeof window.__TAVLO_IPC__,
                        channel: !!(window.webkit && window.webkit.messageHandlers &&
                                    window.webkit.messageHandlers.tavlo)};
        location.href = 'tavlo-e2e://report?' + encodeURIComponent(JSON.stringify(result));
      </script>)HTML";
      webkit_web_view_load_html(find_view(kWebBrowserLabel), kPage, "http://foreign.invalid/");
    });
  });
}

// ---------------------------------------------------------------------------------------------
// DesktopShell

DesktopShell::DesktopShell(int* argc, char*** argv) : impl_(std::make_unique<Impl>()) {
  impl_->self = this;
  impl_->hooks.trace_startup = g_getenv("TAVLO_TRACE_STARTUP") != nullptr;
  impl_->gtk_ok = gtk_init_check(argc, argv);
  impl_->trace("toolkit ready");
}

DesktopShell::~DesktopShell() {
  if (shell_services() == this) set_shell_services(nullptr);
}

bool DesktopShell::available() const { return impl_->gtk_ok; }

void DesktopShell::manage_states(std::shared_ptr<StateRegistry> states) {
  impl_->states = std::move(states);
  impl_->gate = impl_->states->get<LifecycleGate>();
  impl_->shortcut_status = impl_->states->get<GlobalShortcutStatus>();
  impl_->auto_sync = impl_->states->get<AutoSyncCoordinator>();
}

void DesktopShell::register_scheme(std::string scheme, SchemeHandler handler) {
  impl_->schemes.emplace_back(std::move(scheme), std::move(handler));
}

void DesktopShell::install_menu() { impl_->want_menu = true; }
void DesktopShell::register_global_shortcut_service() { impl_->shortcut_service = true; }
void DesktopShell::install_ipc_gate(Dispatcher* dispatcher) { impl_->dispatcher = dispatcher; }
void DesktopShell::add_setup_step(SetupStep step) { impl_->setup.push_back(std::move(step)); }
void DesktopShell::set_test_hooks(ShellTestHooks hooks) { impl_->hooks = std::move(hooks); }

void DesktopShell::build(AppContext context) {
  Impl& m = *impl_;
  m.trace("context built");
  m.context.emplace(std::move(context));
  m.web_context = webkit_web_context_get_default();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(m.web_context);
  // The packaged UI is served from the asset map of the context.
  m.schemes.insert(
      m.schemes.begin(),
      {std::string(kPackagedUiScheme), [&m](const SchemeRequest& request, SchemeResponder respond) {
         respond(serve_packaged_asset(m.context->assets, request.url, kPackagedUiOrigin));
       }});
  for (auto& [scheme, handler] : m.schemes) {
    auto* entry = new Impl::SchemeEntry{&m, std::move(handler)};  // lives for the process
    webkit_web_context_register_uri_scheme(m.web_context, scheme.c_str(), Impl::on_scheme_request,
                                           entry, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  }
  if (!m.hooks.e2e_report.empty() || !m.hooks.e2e_script.empty()) m.install_e2e_hooks();
  set_shell_services(this);
}

int DesktopShell::run() {
  Impl& m = *impl_;
  m.trace("event loop starting");
  m.create_main_window();
  for (auto& step : m.setup) {
    if (auto done = step(*this); !done) {
      std::fprintf(stderr, "Failed to setup app: %s\n", done.error().c_str());
      return 1;
    }
  }
  gtk_main();
  return m.exit_status;
}

std::expected<void, std::string> DesktopShell::hide_main_menu_bar() {
  return impl_->on_main([this]() -> std::expected<void, std::string> {
    if (impl_->window && impl_->menubar) {
      gtk_widget_hide(impl_->menubar);
      gtk_widget_set_no_show_all(impl_->menubar, TRUE);
    }
    return {};
  });
}

void DesktopShell::register_global_shortcut() {
  Impl& m = *impl_;
  auto accel = parse_accelerator(kGlobalShortcut);
  if (!accel) return m.shortcut_failed(accel.error());
  if (!m.shortcut_service) return m.shortcut_failed("The global shortcut service is not attached");
  const std::string name = toolkit_accelerator_name(*accel);
  const bool ok = m.on_main([&m, &name]() {
#ifdef GDK_WINDOWING_X11
    if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) return false;
#endif
    if (!m.keybinder_ready) {
      keybinder_init();
      m.keybinder_ready = true;
    }
    return static_cast<bool>(keybinder_bind(name.c_str(), Impl::on_global_shortcut, &m));
  });
  if (!ok)
    m.shortcut_failed("Failed to register the global shortcut " + std::string(kGlobalShortcut) +
                      ": the desktop refused it (it may be held by another application, or the "
                      "session is not X11)");
}

void DesktopShell::listen_lifecycle_answers() {
  Impl& m = *impl_;
  m.hub.listen(std::string(kCancelLifecycleEvent), [&m](std::string_view payload) {
    if (auto done = m.gate->on_cancel(payload); !done)
      std::fprintf(stderr, "%s\n", done.error().c_str());
  });
  m.hub.listen(std::string(kCompleteLifecycleEvent), [&m](std::string_view payload) {
    auto action = m.gate->on_complete(payload);
    if (!action) {
      std::fprintf(stderr, "%s\n", action.error().c_str());
      return;
    }
    if (*action == CompletionAction::exit) {
      Impl::post_to_main([&m] { m.request_exit(0); });
    } else if (*action == CompletionAction::close_main) {
      Impl::post_to_main([&m] {
        if (!m.window) return;  // the completed close stays recorded
        gtk_window_close(GTK_WINDOW(m.window));
      });
    }
  });
}

std::expected<void, std::string> DesktopShell::emit_to_main(std::string_view event,
                                                            std::string payload_json) {
  return impl_->emit(event, std::move(payload_json));
}

std::uint64_t DesktopShell::listen(std::string event, EventHub::NativeHandler handler) {
  return impl_->hub.listen(std::move(event), std::move(handler));
}

std::expected<void, std::string> DesktopShell::create_child_web_view(ChildWebViewOptions options) {
  return impl_->on_main(
      [this, o = std::move(options)]() mutable { return impl_->create_child(std::move(o)); });
}

bool DesktopShell::child_web_view_exists(std::string_view label) {
  return impl_->on_main([this, label] { return impl_->children.contains(label); });
}

namespace {
std::string no_view(std::string_view label) {
  return "webview `" + std::string(label) + "` not found";
}
}  // namespace

std::expected<void, std::string> DesktopShell::navigate_child(std::string_view label,
                                                              std::string url) {
  return impl_->on_main([&]() -> std::expected<void, std::string> {
    WebKitWebView* view = impl_->find_view(label);
    if (!view) return std::unexpected(no_view(label));
    webkit_web_view_load_uri(view, url.c_str());
    return {};
  });
}

std::expected<void, std::string> DesktopShell::show_child(std::string_view label, bool visible) {
  return impl_->on_main([&]() -> std::expected<void, std::string> {
    WebKitWebView* view = impl_->find_view(label);
    if (!view) return std::unexpected(no_view(label));
    gtk_widget_set_visible(GTK_WIDGET(view), visible);
    return {};
  });
}

std::expected<void, std::string> DesktopShell::set_child_position(std::string_view label, double x,
                                                                  double y) {
  return impl_->on_main([&]() -> std::expected<void, std::string> {
    auto it = impl_->children.find(label);
    if (it == impl_->children.end()) return std::unexpected(no_view(label));
    Impl::place_child(it->second.get(), x, y);
    return {};
  });
}

std::expected<void, std::string> DesktopShell::set_child_size(std::string_view label, double width,
                                                              double height) {
  return impl_->on_main([&]() -> std::expected<void, std::string> {
    auto it = impl_->children.find(label);
    if (it == impl_->children.end()) return std::unexpected(no_view(label));
    Impl::size_child(it->second.get(), width, height);
    return {};
  });
}

std::expected<void, std::string> DesktopShell::close_child(std::string_view label) {
  return impl_->on_main([&]() -> std::expected<void, std::string> {
    auto it = impl_->children.find(label);
    if (it == impl_->children.end()) return {};
    gtk_widget_destroy(GTK_WIDGET(it->second->view));
    impl_->children.erase(it);
    return {};
  });
}

std::expected<void, std::string> DesktopShell::run_script(std::string_view label,
                                                          std::string script) {
  return impl_->on_main([&]() -> std::expected<void, std::string> {
    WebKitWebView* view = impl_->find_view(label);
    if (!view) return std::unexpected(no_view(label));
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
    return {};
  });
}

std::expected<std::string, std::string> DesktopShell::evaluate_script(
    std::string_view label, std::string script, std::chrono::milliseconds timeout,
    std::string timeout_message) {
  if (impl_->on_main_thread())
    return std::unexpected(std::string("A script result cannot be awaited on the GUI thread"));
  using Result = std::expected<std::string, std::string>;
  auto promise = std::make_shared<std::promise<Result>>();
  auto result = promise->get_future();
  Impl::post_to_main([this, label = std::string(label), script = std::move(script), promise] {
    WebKitWebView* view = impl_->find_view(label);
    if (!view) {
      promise->set_value(std::unexpected(no_view(label)));
      return;
    }
    auto* holder = new std::shared_ptr<std::promise<Result>>(promise);
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          std::unique_ptr<std::shared_ptr<std::promise<Result>>> p(
              static_cast<std::shared_ptr<std::promise<Result>>*>(data));
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error);
          if (!value) {
            (*p)->set_value(std::unexpected(take_gerror(error)));
            return;
          }
          char* text = jsc_value_to_json(value, 0);
          (*p)->set_value(std::string(text ? text : "null"));
          g_free(text);
          g_object_unref(value);
        },
        holder);
  });
  if (result.wait_for(timeout) != std::future_status::ready)
    return std::unexpected(std::move(timeout_message));
  return result.get();
}

std::expected<std::vector<std::string>, std::string> DesktopShell::choose_files(
    FileDialogOptions options) {
  return impl_->on_main([&]() -> std::expected<std::vector<std::string>, std::string> {
    const bool dir = options.directory;
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        options.title.empty() ? (dir ? "Choose a folder" : "Choose a file") : options.title.c_str(),
        impl_->window ? GTK_WINDOW(impl_->window) : nullptr,
        dir ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Open",
        "_Cancel");
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), options.multiple);
    if (!options.default_path.empty())
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), options.default_path.c_str());
    std::vector<std::string> out;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
      GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(chooser));
      for (GSList* f = files; f; f = f->next) {
        out.emplace_back(static_cast<char*>(f->data));
        g_free(f->data);
      }
      g_slist_free(files);
    }
    g_object_unref(chooser);
    return out;
  });
}

std::expected<void, std::string> DesktopShell::reveal_in_file_manager(std::string path) {
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  GFile* parent = g_file_get_parent(file);
  char* parent_uri = parent ? g_file_get_uri(parent) : g_strdup(uri);
  std::expected<void, std::string> result;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  bool shown = false;
  if (bus) {
    const char* uris[] = {uri, nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (reply) {
      shown = true;
      g_variant_unref(reply);
    }
    g_object_unref(bus);
  }
  if (!shown && !g_app_info_launch_default_for_uri(parent_uri, nullptr, &error))
    result = std::unexpected(take_gerror(error));
  g_free(parent_uri);
  g_free(uri);
  if (parent) g_object_unref(parent);
  g_object_unref(file);
  return result;
}

std::expected<void, std::string> DesktopShell::open_url(std::string url) {
  if (!opener_url_allowed(url)) return std::unexpected("Not allowed to open url " + url);
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error))
    return std::unexpected(take_gerror(error));
  return {};
}

std::expected<void, std::string> DesktopShell::register_service(std::string name,
                                                                ServiceHandler handler) {
  return impl_->services.register_service(std::move(name), std::move(handler));
}

bool DesktopShell::main_window_exists() {
  return impl_->on_main([this] { return impl_->window != nullptr; });
}

}  // namespace tavlo::app
