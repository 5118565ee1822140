/*
 * Runs the GTK window and its WebKit views, and carries out for the rest of the program what
 * ShellServices promises. The owner constructs the shell, gives it states, menu, schemes and setup
 * steps, then calls build and run; run creates the main window, performs the steps and stays in
 * the GTK loop until quit_loop ends it. Work on widgets is moved to the GUI thread, through
 * on_main where the caller needs the result and post_to_main where it does not. Events pass
 * through one hub to native handlers and the page, and requests to close or quit are decided by
 * the lifecycle gate.
 */
#include "app/shell/desktop_shell.h"

#include <gdk/gdkx.h>
#include <keybinder.h>
#include <libsoup/soup.h>

#include <cstdio>

#include "app/config/permission_tables.h"
#include "app/lifecycle/app_menu.h"
#include "app/shell/bridge_script.h"
#include "app/shell/builtin_services.h"
#include "app/shell/desktop_shell_impl.h"
#include "app/shell/e2e_hooks.h"
#include "app/shell/glib_owners.h"
#include "app/shell/window_paper.h"
#include "records/json/writer.h"

namespace tavlo::app {

namespace {

constexpr std::string_view kGlobalShortcut = "CommandOrControl+Shift+K";

// The shared error for a label that matches no view, so the different calls report it in the same
// words.
std::string no_view(std::string_view label) {
  return "webview `" + std::string(label) + "` not found";
}

}  // namespace

std::string json_string(std::string_view text) {
  std::string out;
  records::json::append_string(out, text);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Events, close and quit

void DesktopShell::Impl::deliver_event(const std::string& event, const std::string& payload_json) {
  // Native handlers come first and get the payload as JSON text, whether or not there is a main
  // view.
  for (auto& handler : hub.native_handlers(event)) handler(payload_json);
  if (main_view && hub.page_listens(event)) {
    // The test before && makes the script do nothing in a document that lacks the bridge. The name
    // is quoted here but the payload is pasted in as it stands, so it must already be valid JSON:
    // event "saved" with payload [1] ends in ("saved",[1]).
    std::string script = "window." + std::string(kBridgeDispatchFunction) + "&&window." +
                         std::string(kBridgeDispatchFunction) + "(" + json_string(event) + "," +
                         payload_json + ")";
    webkit_web_view_evaluate_javascript(main_view, script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
}

std::expected<void, std::string> DesktopShell::Impl::emit(std::string_view event,
                                                          std::string payload_json) {
  // The name is checked at once, on the caller's thread, so the caller learns of a bad one.
  // Success means that delivery was queued, not that a listener has run.
  if (!is_valid_event_name(event)) return std::unexpected(illegal_event_name_message(event));
  // The task owns copies of both texts, because the caller's view may be gone by the time the loop
  // gets to it.
  post_to_main(
      [this, e = std::string(event), p = std::move(payload_json)] { deliver_event(e, p); });
  return {};
}

// Returns true if the user chose to leave in spite of unfinished saving. The dialog is modal and
// runs a nested loop, so other GUI events go on being handled before this returns.
bool DesktopShell::Impl::ask_user_to_go_ahead(LifecycleRequest request) {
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
  // Closing the dialog with Escape or its title bar gives another response code and counts as
  // keeping the program open. The pending request is abandoned after consent alone, so a refusal
  // leaves the gate as it was.
  if (answer != GTK_RESPONSE_ACCEPT) return false;
  (void)gate->abandon_pending();
  return true;
}

// Turns the gate's verdict into a yes or no: true means that the caller may close or quit now,
// false that the window stays for the time being.
bool DesktopShell::Impl::apply_verdict(std::expected<GateVerdict, std::string> verdict,
                                       LifecycleRequest request) {
  if (!verdict) {
    // A poisoned gate cannot keep the user from leaving.
    std::fprintf(stderr, "%s\n", verdict.error().c_str());
    return true;
  }
  // Indexed by the enum's number, so the order here must match GateVerdict; a verdict added there
  // needs a name here and a case below.
  static constexpr const char* kNames[] = {"proceed", "hold", "hold_and_ask_ui", "ask_user"};
  e2e_hooks::report(std::string("native ") + std::string(lifecycle_request_name(request)) +
                    "-verdict " + kNames[static_cast<int>(*verdict)]);
  switch (*verdict) {
    case GateVerdict::proceed:
      return true;
    case GateVerdict::hold:
      return false;
    // The request stays held while the UI is asked. Its reply comes in later as a cancel or
    // complete event, which listen_lifecycle_answers takes up.
    case GateVerdict::hold_and_ask_ui:
      (void)emit(kGuardTransitionEvent, guard_transition_payload(request));
      return false;
    case GateVerdict::ask_user:
      return ask_user_to_go_ahead(request);
  }
  return false;
}

// Ends the loop without asking the gate. The status is stored first because run returns it once
// gtk_main is left; outside a running loop there is nothing to quit and the status is all that
// changes.
void DesktopShell::Impl::quit_loop(int code) {
  exit_status = code;
  e2e_hooks::report("native exit " + std::to_string(code));
  if (gtk_main_level() > 0) gtk_main_quit();
}

void DesktopShell::Impl::request_exit(int code) {
  // The gate is told whether a window exists and whether the UI is listening, as well as the time.
  // It has to have been set by manage_states before this is called.
  const bool proceed =
      apply_verdict(gate->on_exit_requested(window != nullptr, ui_listens(), Clock::now()),
                    LifecycleRequest::quit);
  if (proceed) quit_loop(code);
}

// ---------------------------------------------------------------------------------------------
// DesktopShell: start-up and run

DesktopShell::DesktopShell(int* argc, char*** argv) : impl_(std::make_unique<Impl>()) {
  impl_->self = this;
  e2e_hooks::read_environment();
  // Unlike gtk_init, this reports a missing display by returning false and does not end the
  // process; available() passes the result on.
  impl_->gtk_ok = gtk_init_check(argc, argv);
  e2e_hooks::trace("toolkit ready");
  // The services are the shell's own and come first; a later registration of the same name
  // is refused.
  (void)register_builtin_services(*this);
}

DesktopShell::~DesktopShell() {
  // Clears the global pointer if it still names this shell, so that destroying one shell does not
  // unhook another that has taken its place.
  if (shell_services() == this) set_shell_services(nullptr);
}

bool DesktopShell::available() const { return impl_->gtk_ok; }

void DesktopShell::manage_states(std::shared_ptr<StateRegistry> states) {
  // The argument is moved from here, so the lookups below go through the stored registry. The gate
  // pointer is used unchecked by the close and quit code, which makes this call a precondition for
  // run.
  impl_->states = std::move(states);
  impl_->gate = impl_->states->get<LifecycleGate>();
  impl_->shortcut_status = impl_->states->get<GlobalShortcutStatus>();
  impl_->auto_sync = impl_->states->get<AutoSyncCoordinator>();
}

void DesktopShell::register_scheme(std::string scheme, SchemeHandler handler) {
  impl_->schemes.emplace_back(std::move(scheme), std::move(handler));
}

// This and the three setters after it just record what is wanted; nothing is shown, bound or
// executed until later.
void DesktopShell::install_menu() { impl_->want_menu = true; }
void DesktopShell::register_global_shortcut_service() { impl_->shortcut_service = true; }
void DesktopShell::install_ipc_gate(Dispatcher* dispatcher) { impl_->dispatcher = dispatcher; }
void DesktopShell::add_setup_step(SetupStep step) { impl_->setup.push_back(std::move(step)); }

void DesktopShell::build(AppContext context) {
  e2e_hooks::trace("context built");
  impl_->context.emplace(std::move(context));
  impl_->register_schemes();
  e2e_hooks::install(*impl_);
  // Published last, so code that finds the shell through shell_services() sees it with its context
  // and schemes in place.
  set_shell_services(this);
}

int DesktopShell::run() {
  e2e_hooks::trace("event loop starting");
  // The window comes before the setup steps because steps act on it: hide_main_menu_bar, for one,
  // does nothing while there is no menu bar.
  impl_->create_main_window();
  for (auto& step : impl_->setup) {
    // The first step that fails ends the run with status 1 before the loop starts, and the steps
    // after it are not tried.
    if (auto done = step(*this); !done) {
      std::fprintf(stderr, "Failed to setup app: %s\n", done.error().c_str());
      return 1;
    }
  }
  gtk_main();
  return impl_->exit_status;
}

// ---------------------------------------------------------------------------------------------
// Setup steps the shell provides

std::expected<void, std::string> DesktopShell::hide_main_menu_bar() {
  return impl_->on_main([this]() -> std::expected<void, std::string> {
    if (impl_->window && impl_->menubar) {
      gtk_widget_hide(impl_->menubar);
      // Hiding alone would be undone by a later gtk_widget_show_all on the window; this flag keeps
      // the bar out of such a call.
      gtk_widget_set_no_show_all(impl_->menubar, TRUE);
    }
    return {};
  });
}

// A failure is passed to shortcut_failed and not returned, so as a setup step this cannot stop the
// program from starting.
void DesktopShell::register_global_shortcut() {
  Impl& m = *impl_;
  auto accel = parse_accelerator(kGlobalShortcut);
  if (!accel) return m.shortcut_failed(accel.error());
  if (!m.shortcut_service) return m.shortcut_failed("The global shortcut service is not attached");
  const std::string name = toolkit_accelerator_name(*accel);
  const bool ok = m.on_main([&m, &name]() {
#ifdef GDK_WINDOWING_X11
    // Key grabbing through keybinder needs X11, so on another display, such as Wayland, this gives
    // up before the library is touched.
    if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) return false;
#endif
    // The library is initialised once, at the first attempt, and the flag keeps later calls from
    // repeating it.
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

// Connects the UI's replies to the gate. The handlers hold a reference to Impl, so they must not
// be run after the shell is gone.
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
      // The exit goes through the gate a second time, which can now see the completed request; it
      // is not a direct quit.
      Impl::post_to_main([&m] { m.request_exit(0); });
    } else if (*action == CompletionAction::close_main) {
      Impl::post_to_main([&m] {
        if (!m.window) return;  // the completed close stays recorded
        // Asks the window to close as its title bar button would, so the usual close handling runs
        // and not a bare destroy.
        gtk_window_close(GTK_WINDOW(m.window));
      });
    }
  });
}

void DesktopShell::keep_window_paper(std::filesystem::path file) {
  Impl& m = *impl_;
  // Set before the listener is added, because the handler reads the path whenever a colour
  // arrives.
  m.paper_file = std::move(file);
  m.hub.listen(std::string(kWindowPaperEvent), [&m](std::string_view payload) {
    auto colour = window_paper_from_event(payload);
    // A payload that yields no colour is ignored, leaving both the window and the kept file as
    // they were.
    if (!colour) return;
    Impl::post_to_main([&m, c = *colour] { m.paint_window(c); });
    // Keeping the colour is independent of painting it: a failed write is logged and the window
    // still changes.
    if (auto kept = write_window_paper(m.paper_file, *colour); !kept)
      std::fprintf(stderr, "The window colour could not be kept: %s\n",
                   kept.error().message.c_str());
  });
}

// ---------------------------------------------------------------------------------------------
// ShellServices

std::expected<void, std::string> DesktopShell::emit_to_main(std::string_view event,
                                                            std::string payload_json) {
  return impl_->emit(event, std::move(payload_json));
}

std::uint64_t DesktopShell::listen(std::string event, EventHub::NativeHandler handler) {
  return impl_->hub.listen(std::move(event), std::move(handler));
}

void DesktopShell::listen_page(std::string event, std::uint64_t id) {
  impl_->hub.listen_page(std::move(event), id);
}

void DesktopShell::unlisten_page(std::uint64_t id) { impl_->hub.unlisten_page(id); }

std::expected<void, std::string> DesktopShell::create_child_web_view(ChildWebViewOptions options) {
  // The lambda is mutable so that the options can be moved on into create_child and not copied
  // again.
  return impl_->on_main(
      [this, o = std::move(options)]() mutable { return impl_->create_child(std::move(o)); });
}

bool DesktopShell::child_web_view_exists(std::string_view label) {
  // The label is captured as a view, which works because on_main hands back a result and so does
  // not return before the lambda has run.
  return impl_->on_main([this, label] { return impl_->children.contains(label); });
}

std::expected<void, std::string> DesktopShell::navigate_child(std::string_view label,
                                                              std::string url) {
  return impl_->on_main([&]() -> std::expected<void, std::string> {
    // The lookup is done on the GUI thread, in the same task as its use, so the view cannot be
    // closed between the two.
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
    // Changes visibility alone; the view keeps its page and its place in the children map.
    gtk_widget_set_visible(GTK_WIDGET(view), visible);
    return {};
  });
}

std::expected<void, std::string> DesktopShell::set_child_position(std::string_view label, double x,
                                                                  double y) {
  return impl_->on_main([&]() -> std::expected<void, std::string> {
    // Placing and sizing need the child's own record and not just its view, so the label is looked
    // up among the children and the main view does not match.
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
    // An unknown label counts as success, so closing a child twice is no error.
    if (it == impl_->children.end()) return {};
    // The widget is destroyed first because its pointer is read from the record that erase
    // removes.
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
    // No callback is given, so the script's value and any exception it throws are dropped; success
    // means that the engine was handed the script. Callers who need the value use evaluate_script.
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                        impl_->script_world_of(label), nullptr, nullptr, nullptr,
                                        nullptr);
    return {};
  });
}

std::expected<std::string, std::string> DesktopShell::cookies_for_url(std::string url) {
  // The engine's answer is delivered by the GUI thread's loop. Waiting on that thread would block
  // the very loop that has to bring the answer, and would end in the timeout.
  if (impl_->on_main_thread())
    return std::unexpected(std::string("Cookies cannot be awaited on the GUI thread"));
  using Result = std::expected<std::string, std::string>;
  using Promise = std::shared_ptr<std::promise<Result>>;
  // Shared between this call and the engine's callback, since the callback may still come after
  // the wait has given up and must then find a live promise.
  auto promise = std::make_shared<std::promise<Result>>();
  auto result = promise->get_future();
  Impl::post_to_main([this, url = std::move(url), promise] {
    if (!impl_->web_context) {
      promise->set_value(std::unexpected(std::string("Browser is unavailable")));
      return;
    }
    webkit_cookie_manager_get_cookies(
        webkit_web_context_get_cookie_manager(impl_->web_context), url.c_str(), nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          // Takes back the heap copy made with `new` below, so it is freed on the error path as
          // well as on success.
          std::unique_ptr<Promise> p(static_cast<Promise*>(data));
          glib::ErrorSlot error;
          GList* cookies = webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source),
                                                                    res, error.out());
          if (error) return (*p)->set_value(std::unexpected(error.message()));
          std::string header;
          // Builds the text of a Cookie request header: a=1 and b=2 become "a=1; b=2". With no
          // cookies the result is an empty string and not an error.
          for (GList* item = cookies; item != nullptr; item = item->next) {
            auto* cookie = static_cast<SoupCookie*>(item->data);
            if (!header.empty()) header += "; ";
            header += soup_cookie_get_name(cookie);
            header += '=';
            header += soup_cookie_get_value(cookie);
          }
          // The finish call hands over the list and its cookies, so both are freed here, after the
          // names and values have been copied.
          g_list_free_full(cookies, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
          (*p)->set_value(std::move(header));
        },
        new Promise(promise));
  });
  // The engine answers from its own store; a stuck answer must not hold a capture for ever.
  if (result.wait_for(std::chrono::seconds(2)) != std::future_status::ready)
    return std::unexpected(std::string("Browser cookies could not be read in time"));
  return result.get();
}

void DesktopShell::evaluate_script_then(
    std::string_view label, std::string script,
    std::function<void(std::expected<std::string, std::string>)> done) {
  using Done = std::function<void(std::expected<std::string, std::string>)>;
  // The label is copied because the task runs after this call may have returned. `done` is then
  // called on the GUI thread, so it should be brief and must not wait for that thread.
  Impl::post_to_main([this, label = std::string(label), script = std::move(script),
                      done = std::move(done)]() mutable {
    WebKitWebView* view = impl_->find_view(label);
    // The view is looked up when the task runs, so one closed in the meantime is reported through
    // `done`.
    if (!view) return done(std::unexpected(no_view(label)));
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), static_cast<gssize>(script.size()), impl_->script_world_of(label),
        nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          // Owns the callback from here on and frees it after whichever of the calls below is
          // made.
          std::unique_ptr<Done> d(static_cast<Done*>(data));
          glib::ErrorSlot error;
          auto value = glib::adopt(webkit_web_view_evaluate_javascript_finish(
              WEBKIT_WEB_VIEW(source), res, error.out()));
          if (!value) return (*d)(std::unexpected(error.message()));
          // The value travels as JSON text. A result with no JSON form, such as undefined, gives a
          // null pointer here and is reported as null.
          glib::Chars text(jsc_value_to_json(value.get(), 0));
          (*d)(std::string(text ? text.get() : "null"));
        },
        new Done(std::move(done)));
  });
}

std::expected<std::string, std::string> DesktopShell::evaluate_script(
    std::string_view label, std::string script, std::chrono::milliseconds timeout,
    std::string timeout_message) {
  // Refused for the same reason as in cookies_for_url: the result arrives through the loop that
  // this wait would block.
  if (impl_->on_main_thread())
    return std::unexpected(std::string("A script result cannot be awaited on the GUI thread"));
  using Result = std::expected<std::string, std::string>;
  auto promise = std::make_shared<std::promise<Result>>();
  auto result = promise->get_future();
  // A value that arrives after the wait is dropped with its promise.
  evaluate_script_then(label, std::move(script),
                       [promise](Result value) { promise->set_value(std::move(value)); });
  // The timeout ends the wait and not the script, which may go on running and still change the
  // page. Time spent queued for the GUI thread counts towards it.
  if (result.wait_for(timeout) != std::future_status::ready)
    return std::unexpected(std::move(timeout_message));
  return result.get();
}

// Returns the chosen paths, or an empty list if the user cancels; the dialog service turns that
// empty list into null.
std::expected<std::vector<std::string>, std::string> DesktopShell::choose_files(
    FileDialogOptions options) {
  return impl_->on_main([&]() -> std::expected<std::vector<std::string>, std::string> {
    const bool dir = options.directory;
    auto chooser = glib::adopt(gtk_file_chooser_native_new(
        options.title.empty() ? (dir ? "Choose a folder" : "Choose a file") : options.title.c_str(),
        impl_->window ? GTK_WINDOW(impl_->window) : nullptr,
        dir ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Open",
        "_Cancel"));
    GtkFileChooser* files = GTK_FILE_CHOOSER(chooser.get());
    gtk_file_chooser_set_select_multiple(files, options.multiple);
    // The default path is used as the folder to start in, not as a file to select.
    if (!options.default_path.empty())
      gtk_file_chooser_set_current_folder(files, options.default_path.c_str());
    std::vector<std::string> out;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser.get())) == GTK_RESPONSE_ACCEPT) {
      // The list and its strings are freed separately: this owner releases the list cells, while
      // each name is owned and released inside the loop.
      glib::Owned<GSList, g_slist_free> names(gtk_file_chooser_get_filenames(files));
      for (GSList* f = names.get(); f; f = f->next) {
        glib::Chars name(static_cast<char*>(f->data));
        out.emplace_back(name.get());
      }
    }
    return out;
  });
}

std::expected<void, std::string> DesktopShell::reveal_in_file_manager(std::string path) {
  auto file = glib::adopt(g_file_new_for_path(path.c_str()));
  glib::Chars uri(g_file_get_uri(file.get()));
  auto parent = glib::adopt(g_file_get_parent(file.get()));
  glib::Chars parent_uri(parent ? g_file_get_uri(parent.get()) : g_strdup(uri.get()));
  // The file manager's own interface selects the item; without it the folder is opened.
  if (auto bus = glib::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr))) {
    // The array must end in a null pointer, because the ^as format below reads strings until it
    // meets one.
    const char* uris[] = {uri.get(), nullptr};
    glib::Owned<GVariant, g_variant_unref> reply(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr));
    // No reply means that the call failed or took longer than 2000 ms, and control falls through
    // to opening the folder. The call is synchronous, so the calling thread waits for that long at
    // most here.
    if (reply) return {};
  }
  glib::ErrorSlot error;
  if (!g_app_info_launch_default_for_uri(parent_uri.get(), nullptr, error.out()))
    return std::unexpected(error.message());
  return {};
}

std::expected<void, std::string> DesktopShell::open_url(std::string url) {
  // The scope check comes before the launch, so a refused URL is not passed to the desktop.
  if (!opener_url_allowed(url)) return std::unexpected("Not allowed to open url " + url);
  glib::ErrorSlot error;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, error.out()))
    return std::unexpected(error.message());
  return {};
}

std::expected<void, std::string> DesktopShell::start_window_drag() {
  return impl_->on_main([this]() -> std::expected<void, std::string> {
    GtkWidget* window = impl_->window;
    if (!window) return std::unexpected(std::string("Main window is unavailable"));
    GdkDisplay* display = gtk_widget_get_display(window);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    int x = 0, y = 0;
    // The position is in screen coordinates, as begin_move_drag expects. The page's request
    // carries no GTK event to take it from, so the pointer is asked directly, button 1 is assumed
    // and the current time is used.
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(window), 1, x, y, GDK_CURRENT_TIME);
    return {};
  });
}

std::expected<void, std::string> DesktopShell::start_new_instance() {
  // The link leads to the executable now running, whatever name or folder it was started from. The
  // program path is the whole argument list, so the new instance gets none of this one's
  // arguments.
  char* argv[] = {const_cast<char*>("/proc/self/exe"), nullptr};
  glib::ErrorSlot error;
  if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr,
                     error.out()))
    return std::unexpected(error.message());
  return {};
}

// Skips the lifecycle gate, unlike request_exit, so nothing can hold it back. The quit is posted,
// which lets the current call return first.
void DesktopShell::exit_now(int code) {
  Impl::post_to_main([this, code] { impl_->quit_loop(code); });
}

std::string DesktopShell::web_engine_version() {
  // Asks the WebKit library that is loaded at run time, so the answer can differ from the headers
  // the program was built with.
  return std::to_string(webkit_get_major_version()) + "." +
         std::to_string(webkit_get_minor_version()) + "." +
         std::to_string(webkit_get_micro_version());
}

std::expected<void, std::string> DesktopShell::register_service(std::string name,
                                                                ServiceHandler handler) {
  return impl_->services.register_service(std::move(name), std::move(handler));
}

bool DesktopShell::main_window_exists() {
  // Read on the GUI thread, where the window is created; the answer describes that moment and may
  // be out of date once the caller has it.
  return impl_->on_main([this] { return impl_->window != nullptr; });
}

}  // namespace tavlo::app
