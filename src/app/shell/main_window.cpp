// The window "main": its web view with the bridge, the bridge's messages, the application
// menu, close and focus, and the global shortcut's effect.

#include <cstdio>

#include "app/assets/ui_addresses.h"
#include "app/config/permission_tables.h"
#include "app/lifecycle/app_menu.h"
#include "app/shell/auto_sync_signals.h"
#include "app/shell/bridge_router.h"
#include "app/shell/bridge_script.h"
#include "app/shell/desktop_shell_impl.h"
#include "app/shell/e2e_hooks.h"
#include "app/shell/glib_owners.h"
#include "app/shell/window_paper.h"

namespace tavlo::app {

namespace {

using ShellImpl = DesktopShell::Impl;

constexpr std::string_view kShortcutUnavailableEvent = "editor-session:global-shortcut-unavailable";

// True when the machine has a GPU render node (/dev/dri/renderD*).
bool has_gpu_render_node() {
  // A missing or unreadable directory counts as no GPU. A name such as "renderD128" matches,
  // "card0" does not.
  glib::Owned<GDir, g_dir_close> dir(g_dir_open("/dev/dri", 0, nullptr));
  if (!dir) return false;
  while (const char* name = g_dir_read_name(dir.get()))
    if (g_str_has_prefix(name, "renderD")) return true;
  return false;
}

// ---- close and focus ----

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* impl = static_cast<ShellImpl*>(data);
  const bool proceed = impl->apply_verdict(
      impl->gate->on_close_requested(kMainWindowLabel, impl->ui_listens(), ShellImpl::Clock::now()),
      LifecycleRequest::close);
  // GTK destroys the window when this handler answers FALSE and keeps it when it answers TRUE,
  // hence the inversion.
  return proceed ? FALSE : TRUE;
}

void on_destroy(GtkWidget*, gpointer data) {
  // The widgets are going away, so the pointers are cleared first: later callbacks, such as the
  // global shortcut's, test them for null. The child views belong to the overlay, so clearing the
  // map drops only their records. The exit is requested last, when no window is left to ask.
  auto* impl = static_cast<ShellImpl*>(data);
  impl->window = nullptr;
  impl->main_view = nullptr;
  impl->menubar = nullptr;
  impl->overlay = nullptr;
  impl->children.clear();
  impl->hub.clear_page_listeners();
  impl->request_exit(0);  // no window "main": the exit goes ahead
}

// GTK sets "is-active" when the window gains or loses the keyboard focus.
void on_active_changed(GObject* object, GParamSpec*, gpointer data) {
  // The signal comes for both directions, so the new state is read from the window.
  signal_focus_change(*static_cast<ShellImpl*>(data)->auto_sync,
                      gtk_window_is_active(GTK_WINDOW(object)));
}

// ---- the bridge ----

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* impl = static_cast<ShellImpl*>(data);
  // Read where the conversion put it: a save of a long note posts megabytes, and a copy of them
  // here would hold up the thread that also takes the keys.
  glib::Chars chars(jsc_value_is_string(message) ? jsc_value_to_string(message) : nullptr);
  // A view into `chars`, which has to stay alive while the message is read. A message that is not
  // a string leaves it empty, and read_bridge_message() decides about that too.
  std::optional<std::string_view> text;
  if (chars) text = std::string_view(chars.get());
  // The page's address is asked of the web view and not taken from the message, so the message
  // cannot claim another one.
  const char* page = impl->main_view ? webkit_web_view_get_uri(impl->main_view) : nullptr;
  auto read = read_bridge_message(text, impl->bridge_token,
                                  page ? std::optional<std::string_view>(page) : std::nullopt);
  if (!read) {
    webkit_script_message_reply_return_error_message(reply, read.error().message.c_str());
    return TRUE;
  }
  // End-to-end runs check which commands a page invoked.
  e2e_hooks::report("native invoke " + read->command);
  using Reply = glib::Owned<WebKitScriptMessageReply, webkit_script_message_reply_unref>;
  // The command may be answered long after this handler has returned and from another thread, so
  // the responder holds references of its own to the reply and to the script context in which the
  // answer's value is made.
  Responder responder(
      [reply = Reply(webkit_script_message_reply_ref(reply)),
       ctx = glib::share(jsc_value_get_context(message))](CommandAnswer answer) mutable {
        // WebKit objects belong to the GUI thread. The task takes both references along, so they
        // are used there and released there once the answer is sent.
        ShellImpl::post_to_main(
            [reply = std::move(reply), ctx = std::move(ctx), a = std::move(answer)] {
              // The first character tells success from failure: the result null goes out as
              // "1null", the error "denied" as "0denied". Both are returned as ordinary values.
              const std::string out = a ? "1" + *a : "0" + a.error();
              auto value = glib::adopt(jsc_value_new_string(ctx.get(), out.c_str()));
              webkit_script_message_reply_return_value(reply.get(), value.get());
            });
      });
  // The message is moved away here, so its command had to be reported before.
  route_bridge_call(std::move(*read), impl->services, impl->dispatcher, std::move(responder));
  return TRUE;
}

// ---- the web view of "main" ----

gboolean on_main_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                               WebKitPolicyDecisionType type, gpointer data) {
  auto* impl = static_cast<ShellImpl*>(data);
  // A response decision is not a navigation decision, and navigation_of() casts to the latter, so
  // this test has to come first. FALSE leaves the decision to WebKit.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  const auto [action, url] = navigation_of(decision);
  // Only navigations in place pass. A request for a new window falls through even for a local
  // address. The two "about:" addresses are those of empty frames and of frames with inline
  // documents.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      (is_local_ui_address(url) || url == "about:blank" || url == "about:srcdoc")) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Links leave "main" only through the opener, within its scope; everything else (dropped
  // files, other schemes) is refused.
  if (webkit_navigation_action_is_user_gesture(action) && opener_url_allowed(url))
    (void)impl->self->open_url(url);
  // Also reached when the opener has taken the link, so that "main" stays on its page.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  auto* impl = static_cast<ShellImpl*>(data);
  const auto type = webkit_script_dialog_get_dialog_type(dialog);
  // Other kinds, such as prompts, are left to WebKit's own dialog.
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  // The message is passed through "%s", so that a percent sign in the page's text is not read as a
  // format.
  GtkWidget* box = gtk_message_dialog_new(
      impl->window ? GTK_WINDOW(impl->window) : nullptr, GTK_DIALOG_MODAL,
      type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION,
      type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_BUTTONS_OK : GTK_BUTTONS_OK_CANCEL, "%s",
      webkit_script_dialog_get_message(dialog));
  // This runs a nested event loop, so posted tasks and other events are handled while the page's
  // script waits. Closing the dialog gives an answer other than OK and so counts as a refusal.
  const int answer = gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
  if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM)
    webkit_script_dialog_confirm_set_confirmed(dialog, answer == GTK_RESPONSE_OK);
  return TRUE;
}

void on_main_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* impl = static_cast<ShellImpl*>(data);
  // A new document starts without listeners: the old page's died with it.
  if (event == WEBKIT_LOAD_COMMITTED) {
    impl->hub.clear_page_listeners();
    e2e_hooks::trace("load committed");
  }
  if (event == WEBKIT_LOAD_FINISHED) e2e_hooks::load_finished(*impl);
}

gboolean on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                   gpointer data) {
  // The listeners died with the page's process; left in place, they would make ui_listens() count
  // a page that can no longer answer.
  static_cast<ShellImpl*>(data)->hub.clear_page_listeners();
  return FALSE;
}

// ---- the menu ----

using MenuAction = void (*)(GtkMenuItem*, gpointer);

// The signal passes a single data pointer, which the shell takes up, so the command is a template
// argument and each command gets a plain function of its own.
template <const char* Command>
void editing_action(GtkMenuItem*, gpointer data) {
  static_cast<ShellImpl*>(data)->editing_command(Command);
}
// A string literal cannot be a template argument, but an array with static storage can, so the
// commands are given names here.
constexpr char kUndo[] = WEBKIT_EDITING_COMMAND_UNDO;
constexpr char kRedo[] = WEBKIT_EDITING_COMMAND_REDO;
constexpr char kCut[] = WEBKIT_EDITING_COMMAND_CUT;
constexpr char kCopy[] = WEBKIT_EDITING_COMMAND_COPY;
constexpr char kPaste[] = WEBKIT_EDITING_COMMAND_PASTE;
constexpr char kSelectAll[] = WEBKIT_EDITING_COMMAND_SELECT_ALL;

void workspace_back_action(GtkMenuItem*, gpointer data) {
  static_cast<ShellImpl*>(data)->on_menu_event(kWorkspaceBackId);
}

// The handlers capture nothing, which lets them convert to plain function pointers; they get the
// shell as the data of the signal. Null means that there is nothing to connect.
MenuAction menu_action(MenuItemKind kind) {
  switch (kind) {
    case MenuItemKind::about:
      return [](GtkMenuItem*, gpointer d) {
        auto* impl = static_cast<ShellImpl*>(d);
        gtk_show_about_dialog(impl->window ? GTK_WINDOW(impl->window) : nullptr, "program-name",
                              "Tavlo", nullptr);
      };
    case MenuItemKind::quit:
      return [](GtkMenuItem*, gpointer d) { static_cast<ShellImpl*>(d)->request_exit(0); };
    // Each custom item leads to the same action, so a second one with another effect needs a way
    // to tell them apart.
    case MenuItemKind::custom:
      return workspace_back_action;
    case MenuItemKind::undo:
      return editing_action<kUndo>;
    case MenuItemKind::redo:
      return editing_action<kRedo>;
    case MenuItemKind::cut:
      return editing_action<kCut>;
    case MenuItemKind::copy:
      return editing_action<kCopy>;
    case MenuItemKind::paste:
      return editing_action<kPaste>;
    case MenuItemKind::select_all:
      return editing_action<kSelectAll>;
    case MenuItemKind::minimize:
      return [](GtkMenuItem*, gpointer d) {
        auto* impl = static_cast<ShellImpl*>(d);
        if (impl->window) gtk_window_iconify(GTK_WINDOW(impl->window));
      };
    case MenuItemKind::maximize:
      return [](GtkMenuItem*, gpointer d) {
        auto* impl = static_cast<ShellImpl*>(d);
        if (!impl->window) return;
        if (gtk_window_is_maximized(GTK_WINDOW(impl->window))) {
          gtk_window_unmaximize(GTK_WINDOW(impl->window));
        } else {
          gtk_window_maximize(GTK_WINDOW(impl->window));
        }
      };
    case MenuItemKind::separator:
      break;
  }
  return nullptr;
}

// The accelerator belongs to the window, not to the item, so that it fires exactly once whether
// or not the menu bar is shown; the item only displays it.
void add_back_accelerator(ShellImpl* impl, GtkWidget* item, std::string_view accelerator,
                          GtkAccelGroup* accel) {
  // The text is parsed twice: into the application's own form, and from its toolkit name into a
  // key and modifiers. If either step fails, the item stays without an accelerator; the toolkit
  // reports failure as key 0.
  auto parsed = parse_accelerator(accelerator);
  if (!parsed) return;
  guint key = 0;
  GdkModifierType mods{};
  gtk_accelerator_parse(toolkit_accelerator_name(*parsed).c_str(), &key, &mods);
  // Letters are registered in lower case: "W" becomes "w", and Shift is carried by the modifiers.
  key = gdk_keyval_to_lower(key);
  if (key == 0) return;
  // The child of an item made from a label is a GtkAccelLabel, which draws the keys beside the
  // text.
  gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(item))), key, mods);
  // Answering TRUE marks the key as handled, so it does not go on to the web view.
  GClosure* closure =
      g_cclosure_new(G_CALLBACK(+[](GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer d) {
                       static_cast<ShellImpl*>(d)->on_menu_event(kWorkspaceBackId);
                       return TRUE;
                     }),
                     impl, nullptr);
  // The group takes over the new closure's floating reference, so it is not released here.
  gtk_accel_group_connect(accel, key, mods, GTK_ACCEL_VISIBLE, closure);
}

}  // namespace

void composite_in_software_without_gpu(WebKitWebView* view) {
  // Without a GPU, accelerated compositing runs through a software GL renderer and costs more
  // than it saves: the first paint alone takes several hundred milliseconds longer.
  static const bool gpu = has_gpu_render_node();
  // The machine is probed once per process. With a render node the view keeps WebKit's own policy.
  if (!gpu)
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

void DesktopShell::Impl::on_menu_event(std::string_view id) {
  // An id without an event does nothing. The payload is JSON, so "no data" is the text "null".
  if (auto event = menu_event_for(id)) (void)emit(*event, "null");
}

void DesktopShell::Impl::editing_command(const char* command) {
  if (main_view) webkit_web_view_execute_editing_command(main_view, command);
}

void DesktopShell::Impl::shortcut_failed(std::string message) {
  // Recorded before the event goes out, so that a listener that looks at the status finds the
  // failure there. If recording fails, that is printed and the event is still sent.
  if (auto recorded = shortcut_status->record(message); !recorded)
    std::fprintf(stderr, "%s\n", recorded.error().c_str());
  (void)emit(kShortcutUnavailableEvent, json_string(message));
}

// The three calls cover a hidden, a minimised and a covered window; the last one also asks for the
// keyboard focus.
void DesktopShell::Impl::on_global_shortcut(const char*, void* data) {
  auto* impl = static_cast<ShellImpl*>(data);
  if (!impl->window) return;
  gtk_widget_show(impl->window);
  gtk_window_deiconify(GTK_WINDOW(impl->window));
  gtk_window_present(GTK_WINDOW(impl->window));
}

GtkWidget* DesktopShell::Impl::build_menu_bar(GtkAccelGroup* accel) {
  // Returned with a floating reference, which the box that packs the bar takes over. The handlers
  // connected below hold a plain pointer to the shell, so it has to outlive the bar.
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
      if (item.kind == MenuItemKind::custom) add_back_accelerator(this, w, item.accelerator, accel);
      if (MenuAction action = menu_action(item.kind))
        g_signal_connect(w, "activate", G_CALLBACK(action), this);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  return bar;
}

void DesktopShell::Impl::paint_window(const std::string& colour) {
  GdkRGBA rgba;
  // A text that is not a colour changes nothing, and so never becomes part of the style sheet
  // below.
  if (!gdk_rgba_parse(&rgba, colour.c_str())) return;
  // The web view covers the window with a background of its own, so it needs the colour as well.
  if (main_view) webkit_web_view_set_background_color(main_view, &rgba);
  if (!window) return;
  // The provider is made and added once. Later calls load a new rule into it, which replaces the
  // old one, so rules do not pile up as the theme changes.
  if (!paper_style) {
    paper_style = glib::adopt(gtk_css_provider_new());
    gtk_style_context_add_provider(gtk_widget_get_style_context(window),
                                   GTK_STYLE_PROVIDER(paper_style.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  const std::string css = "window { background-color: " + colour + "; }";
  gtk_css_provider_load_from_data(paper_style.get(), css.c_str(), -1, nullptr);
  // The X server fills a newly mapped window with the native window's own background (black
  // unless set) before the toolkit draws anything; that fill is the window's very first frame.
  if (GdkWindow* native = gtk_widget_get_window(window)) {
    // GTK 3 marks this call as deprecated; the two macros silence the warning for it alone.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gdk_window_set_background_rgba(native, &rgba);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
}

void DesktopShell::Impl::create_main_window() {
  const WindowConfig* config = nullptr;
  // The search does not stop at a match, so the last window with this label wins. Without one the
  // defaults below apply.
  for (const auto& w : context->config.windows)
    if (w.label == kMainWindowLabel) config = &w;
  const std::string title = config ? config->title : std::string(kProductName);
  const int width = config ? static_cast<int>(config->width) : 800;
  const int height = config ? static_cast<int>(config->height) : 600;
  std::string url = config ? config->url : "index.html";
  // An address without a scheme is a path in the packaged UI: "/index.html" and "index.html" give
  // the same address.
  if (url.find("://") == std::string::npos)
    url = std::string(kPackagedUiAddress) + (url.starts_with('/') ? url.substr(1) : url);
  if (is_local_ui_address(e2e_hooks::start_url())) url = e2e_hooks::start_url();

  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  const WindowIcon& icon = context->default_window_icon;
  // Each pixel takes four bytes and rows have no padding, so an icon of 32 by 32 needs exactly
  // 4096 bytes. Any other size is skipped, because the toolkit would read past the end or misplace
  // the rows.
  if (icon.width > 0 && icon.rgba.size() == std::size_t{icon.width} * icon.height * 4) {
    // The pixbuf borrows the bytes and does not copy them, so the context has to keep the icon
    // unchanged while the window uses it.
    auto pixbuf = glib::adopt(gdk_pixbuf_new_from_data(
        icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
        static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr));
    gtk_window_set_icon(GTK_WINDOW(window), pixbuf.get());
  }
  // The window takes a reference of its own, so this one may end with the function.
  auto accel = glib::adopt(gtk_accel_group_new());
  gtk_window_add_accel_group(GTK_WINDOW(window), accel.get());

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  if (want_menu) {
    menubar = build_menu_bar(accel.get());
    gtk_box_pack_start(GTK_BOX(box), menubar, FALSE, FALSE, 0);
  }

  // Made before the page loads, because the script below carries it and on_script_message() passes
  // it on to be checked against each message.
  bridge_token = glib::Chars(g_uuid_string_random()).get();
  std::string bridge = kBridgeScript;
  // The script has to contain the placeholder: without it find() gives npos and replace() throws
  // std::out_of_range. Only the first occurrence is replaced.
  bridge.replace(bridge.find(kBridgeTokenPlaceholder), kBridgeTokenPlaceholder.size(),
                 bridge_token);
  auto content = glib::adopt(webkit_user_content_manager_new());
  // Injected at document start, so that the bridge is there before the page's own scripts run, and
  // into the top frame only, so that embedded frames do not get the token.
  for (const char* source : {bridge.c_str(), static_cast<const char*>(kOpenerScript)}) {
    glib::Owned<WebKitUserScript, webkit_user_script_unref> script(
        webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(content.get(), script.get());
  }
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content.get(), std::string(kBridgeHandlerName).c_str(), nullptr);
  g_signal_connect(content.get(), "script-message-with-reply-received",
                   G_CALLBACK(on_script_message), this);

  // Both properties can be set only at construction, so the content manager has to be ready before
  // the view is made.
  main_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                           "user-content-manager", content.get(), nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(main_view);
  // Only the variable's presence counts; an empty value also turns the tools on.
  webkit_settings_set_enable_developer_extras(settings, g_getenv("TAVLO_DEVTOOLS") != nullptr);
  composite_in_software_without_gpu(main_view);
  if (e2e_hooks::echo_console())
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  g_signal_connect(main_view, "decide-policy", G_CALLBACK(on_main_decide_policy), this);
  g_signal_connect(main_view, "load-changed", G_CALLBACK(on_main_load_changed), this);
  g_signal_connect(main_view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                   this);
  g_signal_connect(main_view, "script-dialog", G_CALLBACK(on_script_dialog), this);

  // The main view is the overlay's base and fills it; child web views lie above it, placed by the
  // "get-child-position" handler.
  overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(main_view));
  g_signal_connect(overlay, "get-child-position", G_CALLBACK(on_overlay_child_position), this);
  gtk_box_pack_start(GTK_BOX(box), overlay, TRUE, TRUE, 0);

  // Until the page paints, the window shows the paper of the theme applied last: realized
  // first, so that its native window exists and is given that colour before it is mapped.
  gtk_widget_realize(window);
  if (!paper_file.empty()) paint_window(read_window_paper(paper_file));

  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), this);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window, "notify::is-active", G_CALLBACK(on_active_changed), this);

  e2e_hooks::trace("web view created");
  // The load starts only now, with the signal handlers of the view and the window connected, so
  // none of its events is missed.
  webkit_web_view_load_uri(main_view, url.c_str());
  // Shows everything inside the window too, the menu bar included.
  gtk_widget_show_all(window);
  e2e_hooks::trace("window shown");
}

}  // namespace tavlo::app
